/*
 * Listens on a port chosen by the system, lets one connection prove that it holds the offered key,
 * and turns that sender's records into callbacks. Every admitted socket gets its own coroutine,
 * which reads the handshake and then the session, while file steps wait in a bounded queue that
 * runs them in order. The coroutines share one Impl and keep it alive. No lock guards that state,
 * so code touching it must not run in parallel. Closing destroys the open sockets, and close()
 * then waits until their coroutines have ended.
 */
#include "app/services/transport/large_file_tcp_server.hpp"

#include <deque>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/services/transport/large_file_tcp_connection.hpp"
#include "app/utils/async.hpp"
#include "app/utils/log.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {
namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so the accept
// loop can carry on after a failed accept.
constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
using boost::asio::awaitable;

// Runs the session's file steps one at a time, in the order added, while the session loop reads ahead. Holds
// at most 32 operations and 28 MiB of operation weight (file bytes); add() waits at those limits, which stops
// the session loop from reading and lets TCP flow control slow the sender. The first failing operation kills
// the queue: the failure action runs once and every later add or drain fails with that failure.
class BoundedAsyncPipeline : public std::enable_shared_from_this<BoundedAsyncPipeline> {
 public:
  using Operation = std::function<awaitable<void>()>;

  BoundedAsyncPipeline(boost::asio::any_io_executor executor, std::function<void()> onFailure)
      : executor_(std::move(executor)), onFailure_(std::move(onFailure)) {}

  awaitable<void> add(Operation operation, std::int64_t weight) {
    // An operation heavier than the whole limit could never fit, and would wait below for ever.
    if (weight < 0 || weight > LargeFileTcpServer::kMaxPendingWeight) {
      throw FormatError("invalid_large_file_tcp_queue_operation");
    }
    // Any change wakes the waiters, so the condition is tested again each time. With a limit of 28
    // MiB and 26 MiB pending, a 4 MiB chunk waits until at most 24 MiB are left.
    while (!failure_ && (count_ >= LargeFileTcpServer::kMaxPendingOperations ||
                         weight_ + weight > LargeFileTcpServer::kMaxPendingWeight)) {
      waitingForRoom_ = true;
      co_await waitForChange();
      waitingForRoom_ = false;
    }
    // A failure also ends the wait above. Without this check the operation would be queued and a
    // new runner started on a dead queue.
    throwIfFailed();
    operations_.push_back({std::move(operation), weight});
    weight_ += weight;
    ++count_;
    // The runner exists only while there is work. The flag is set before the spawn so that no
    // second runner can start beside it and break the order.
    if (!running_) {
      running_ = true;
      spawnLogged(executor_, run(shared_from_this()), "direct TCP session queue");
    }
  }

  // The count falls only after an operation has completed, so returning means the queued steps
  // have finished, not merely started. A failure ends the wait early and is rethrown.
  awaitable<void> drain() {
    while (!failure_ && count_ > 0) co_await waitForChange();
    throwIfFailed();
  }

  std::int64_t pendingWeight() const { return weight_; }
  bool waitingForRoom() const { return waitingForRoom_; }

  void throwIfFailed() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Queued {
    Operation operation;
    std::int64_t weight;
  };

  // Hands the exception back as a value, so run() can deal with it outside a catch block. Taking
  // the operation by value keeps its captures alive in this frame until it has finished.
  static awaitable<std::exception_ptr> runOne(Operation operation) {
    std::exception_ptr failure;
    try {
      co_await operation();
    } catch (...) {
      failure = std::current_exception();
    }
    co_return failure;
  }

  // The shared_ptr parameter keeps the queue alive while the runner is suspended, even if the
  // session has already let go of it.
  static awaitable<void> run(std::shared_ptr<BoundedAsyncPipeline> self) {
    while (!self->operations_.empty() && !self->failure_) {
      const std::int64_t weight = self->operations_.front().weight;
      std::exception_ptr failure = co_await runOne(std::move(self->operations_.front().operation));
      // The entry leaves the deque only after it has run, and its weight and count are given back
      // after that. Work in progress thus still counts against the limits and still holds up
      // drain().
      self->operations_.pop_front();
      if (failure) {
        self->fail(failure);
      } else {
        self->weight_ -= weight;
        --self->count_;
        self->notifyChanged();
      }
    }
    // Nothing suspends between the loop's last test and this line, so add() cannot leave an
    // operation behind with a runner that is already ending.
    self->running_ = false;
  }

  void fail(std::exception_ptr failure) {
    // Stored before the failure action and the wake-up, so that code resumed by either already
    // sees it. The loop in run() stops on it, which is why this function is reached once at most.
    failure_ = failure;
    operations_.clear();
    weight_ = 0;
    count_ = 0;
    if (onFailure_) onFailure_();
    notifyChanged();
  }

  void notifyChanged() {
    if (!change_) return;
    // Taken out and reset before completion, so a waiter that resumes and waits again gets a new
    // completer, not the finished one.
    Completer<void> change = std::move(*change_);
    change_.reset();
    change.tryComplete();
  }

  awaitable<void> waitForChange() {
    // Everyone waiting for the same change shares one completer. A local copy is awaited because
    // notifyChanged() empties the member before completing it.
    if (!change_) change_.emplace();
    Completer<void> change = *change_;
    co_await change.wait();
  }

  boost::asio::any_io_executor executor_;
  std::function<void()> onFailure_;
  std::deque<Queued> operations_;
  std::int64_t weight_ = 0;
  std::size_t count_ = 0;
  bool running_ = false;
  bool waitingForRoom_ = false;
  std::exception_ptr failure_;
  std::optional<Completer<void>> change_;
};

bool sameAddress(const std::string& a, const std::string& b) {
  boost::system::error_code e1, e2;
  auto x = boost::asio::ip::make_address(a, e1);
  auto y = boost::asio::ip::make_address(b, e2);
  // Text that does not parse as an address is compared as it stands.
  if (e1 || e2) return a == b;
  // An IPv6 socket can report an IPv4 peer in IPv4-mapped form. Both sides are reduced to plain
  // IPv4 first, since the two forms would otherwise compare as different.
  if (x.is_v6() && x.to_v6().is_v4_mapped())
    x = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, x.to_v6());
  if (y.is_v6() && y.to_v6().is_v4_mapped())
    y = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, y.to_v6());
  return x == y;
}

}  // namespace

// State shared by the public object, the accept loop and the socket coroutines. The coroutines
// hold it by shared_ptr, so it can outlive the LargeFileTcpServer that created it.
struct LargeFileTcpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(boost::asio::any_io_executor executor, Clock& clock)
      : executor(executor), clock(clock), acceptor(executor) {}

  boost::asio::any_io_executor executor;
  // Held by reference, so the clock must outlive the coroutines as well as the server object.
  Clock& clock;
  boost::asio::ip::tcp::acceptor acceptor;
  LargeFileTcpOffer offer;
  std::string taskId;
  std::string peerAddress;
  LargeFileTcpServerCallbacks callbacks;

  // Set by closeNow(), which the destructor uses too; closeCalled records only that close() itself
  // has run.
  bool closed = false;
  bool closeCalled = false;
  // Set once and not reset, so a server serves a single session and refuses later handshakes even
  // with the right key.
  bool authenticated = false;
  // Connections whose handshake has not succeeded. Each coroutine gives back its place exactly
  // once, either on success or after its failure.
  std::size_t unauthenticated = 0;
  std::uint64_t connectionsAccepted = 0;
  std::set<std::shared_ptr<TcpSocket>> open;
  std::size_t handlings = 0;
  // Present only while close() waits for handlings to reach zero.
  std::optional<Completer<void>> handlingsEnded;
  std::shared_ptr<BoundedAsyncPipeline> sessionQueue;

  void closeNow() {
    if (closed) return;
    // Set before anything is closed, so that coroutines woken by the closing find the flag already
    // true.
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& socket : open) destroyLargeFileTcpSocket(*socket);
    open.clear();
  }

  void handlingEnded(const std::shared_ptr<TcpSocket>& socket) {
    // closeNow() may have emptied the set already; erasing an absent socket does nothing.
    open.erase(socket);
    destroyLargeFileTcpSocket(*socket);
    if (--handlings == 0 && handlingsEnded) {
      Completer<void> done = std::move(*handlingsEnded);
      handlingsEnded.reset();
      done.tryComplete();
    }
  }

  static awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      auto [error, accepted] = co_await self->acceptor.async_accept(kAsTuple);
      // The server may have been closed during the wait, so the flag is tested again before the
      // result is used.
      if (self->closed) break;
      if (error) {
        if (error == boost::asio::error::operation_aborted) break;
        // Listener errors are not fatal (for example too many open files); pause briefly instead of spinning.
        logWarning("direct TCP: accept failed: " + error.message());
        co_await self->clock.sleep(std::chrono::milliseconds(100));
        continue;
      }
      ++self->connectionsAccepted;
      boost::system::error_code endpointError;
      const auto remote = accepted.remote_endpoint(endpointError);
      // Reading the remote endpoint fails if the peer has already gone. Connections from other
      // addresses are dropped here, before they take a handshake place.
      if (endpointError || !sameAddress(remote.address().to_string(), self->peerAddress)) {
        destroyLargeFileTcpSocket(accepted);
        continue;
      }
      // Only connections still in their handshake count, so the running session does not use up a
      // place.
      if (self->unauthenticated >= kMaxUnauthenticatedConnections) {
        logDebug("direct TCP: too many connections awaiting their handshake; one refused");
        destroyLargeFileTcpSocket(accepted);
        continue;
      }
      configureLargeFileTcpSocket(accepted);
      auto socket = std::make_shared<TcpSocket>(std::move(accepted));
      self->open.insert(socket);
      // Both counts go up before the spawn, because the coroutine and its completion handler are
      // what lower them again.
      ++self->handlings;
      ++self->unauthenticated;
      // The completion handler runs whether the coroutine returns or throws, so handlingEnded() is
      // called once for each handling and close() cannot be left waiting for a lost count.
      boost::asio::co_spawn(self->executor, handleSocket(self, socket),
                            [self, socket](std::exception_ptr error) {
                              if (error)
                                logWarning("direct TCP: connection handling failed: " + errorText(error));
                              self->handlingEnded(socket);
                            });
    }
  }

  static awaitable<void> runFileStart(std::shared_ptr<Impl> self, LargeFileTcpStart start) {
    co_await self->callbacks.onFileStart(start.fileIndex, static_cast<std::int64_t>(start.offset),
                                         static_cast<std::int64_t>(start.size));
  }

  static awaitable<void> runFileData(std::shared_ptr<Impl> self, std::int64_t fileIndex, std::int64_t offset,
                                     std::shared_ptr<const Bytes> record) {
    // Skips the kind byte. The span points into the record, which this coroutine's shared_ptr
    // keeps alive until the callback has finished.
    co_await self->callbacks.onFileData(fileIndex, offset, ByteSpan(*record).subspan(1));
  }

  static awaitable<void> runFileFinish(std::shared_ptr<Impl> self,
                                       std::shared_ptr<LargeFileTcpRecordWriter> writer,
                                       std::uint32_t fileIndex, std::string senderSha256) {
    const std::string verified = co_await self->callbacks.onFileFinish(fileIndex, senderSha256);
    // The comparison is textual, so the callback must return hex in the same form as
    // encodeLargeFileTcpSha256. The receipt is written only after this match, and so confirms the
    // whole file.
    if (verified != senderSha256) throw FormatError("invalid_large_file_tcp_digest");
    co_await writer->write(encodeLargeFileTcpReceipt(fileIndex, verified));
  }

  void networkBytes(std::int64_t count) {
    if (!callbacks.onNetworkBytes) return;
    // Counting is a side matter: a callback that throws is logged and the transfer goes on.
    try {
      callbacks.onNetworkBytes(count);
    } catch (const std::exception& e) {
      logWarning(std::string("direct TCP: network byte count failed: ") + e.what());
    }
  }

  // The records of an authenticated session, from the first unit to endAck.
  static awaitable<void> runSession(std::shared_ptr<Impl> self, LargeFileTcpRecordReader& reader,
                                    std::shared_ptr<LargeFileTcpRecordWriter> writer,
                                    std::shared_ptr<BoundedAsyncPipeline> queue) {
    // Each turn takes one unit: a pack, a whole file from start to finish, or the end record that
    // leaves the loop.
    for (;;) {
      // The queue may have failed while this loop was not reading (its runner can run inside add()); the
      // cancellation of the failure action only reaches a read in progress.
      queue->throwIfFailed();
      Bytes record = co_await reader.read();
      const ByteSpan view(record);
      if (isLargeFileTcpKind(view, LargeFileTcpRecordKind::end) && record.size() == 1) break;
      if (isLargeFileTcpKind(view, LargeFileTcpRecordKind::pack) && record.size() >= 2) {
        self->networkBytes(static_cast<std::int64_t>(record.size() - 1));
        // The pack callback runs here and not in the queue, so earlier file steps must finish
        // first to keep the order in which the sender sent them.
        co_await queue->drain();
        co_await self->callbacks.onPack(view.subspan(1));
        co_await writer->write(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::packAck));
        continue;
      }
      if (!isLargeFileTcpKind(view, LargeFileTcpRecordKind::start) || record.size() != 21) {
        throw FormatError("invalid_large_file_tcp_start_record");
      }
      const LargeFileTcpStart start = parseLargeFileTcpStart(view);
      // Operations are named lambdas, not temporaries inside the co_await (the g++ 12 rule in
      // utils/async.hpp).
      BoundedAsyncPipeline::Operation startOperation = [self, start] { return runFileStart(self, start); };
      // A start holds no file bytes and weighs nothing, but it still counts towards the limit on
      // the number of operations.
      co_await queue->add(std::move(startOperation), 0);
      // Data records carry no offset of their own; this running position supplies it, which works
      // because they arrive in file order.
      std::uint64_t position = start.offset;
      for (;;) {
        queue->throwIfFailed();
        Bytes inner = co_await reader.read();
        const ByteSpan innerView(inner);
        if (isLargeFileTcpKind(innerView, LargeFileTcpRecordKind::data)) {
          const std::uint64_t count = inner.size() - 1;
          // The position never passes start.size, so the subtraction cannot wrap. With offset 40
          // and size 100, a chunk of 60 bytes is accepted and brings the position to 100; one more
          // byte is refused because 1 > 0.
          if (count == 0 || count > start.size - position) throw FormatError("invalid_large_file_tcp_data");
          self->networkBytes(static_cast<std::int64_t>(count));
          // std::function needs a copyable callable, so the lambda holds the bytes through a
          // shared_ptr, and copying it does not copy the chunk. The move takes the bytes out of
          // inner, which is why count was read before.
          auto shared = std::make_shared<const Bytes>(std::move(inner));
          const auto offset = static_cast<std::int64_t>(position);
          BoundedAsyncPipeline::Operation dataOperation = [self, shared,
                                                           index = std::int64_t{start.fileIndex}, offset] {
            return runFileData(self, index, offset, shared);
          };
          co_await queue->add(std::move(dataOperation), static_cast<std::int64_t>(count));
          position += count;
        } else if (isLargeFileTcpKind(innerView, LargeFileTcpRecordKind::finish)) {
          if (inner.size() != 33 || position != start.size)
            throw FormatError("incomplete_large_file_tcp_data");
          std::string senderSha256 = encodeLargeFileTcpSha256(innerView.subspan(1));
          BoundedAsyncPipeline::Operation finishOperation = [self, writer, index = start.fileIndex,
                                                             senderSha256] {
            return runFileFinish(self, writer, index, senderSha256);
          };
          // Queued behind the file's data, so the digest is asked for only after the last data
          // callback has finished. Reading goes on to the next file without waiting for the
          // receipt.
          co_await queue->add(std::move(finishOperation), 0);
          break;
        } else {
          throw FormatError("unknown_large_file_tcp_record");
        }
      }
    }
    // Receipts still in the queue go out before the session ends. A late failure is thrown here,
    // and then neither onSessionEnd nor endAck happens.
    co_await queue->drain();
    co_await self->callbacks.onSessionEnd();
    co_await writer->write(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::endAck));
  }

  static awaitable<void> handleSocket(std::shared_ptr<Impl> self, std::shared_ptr<TcpSocket> socket) {
    LargeFileTcpRecordReader reader(socket);
    // Tells the code after the catch block whether this connection still holds a place in
    // unauthenticated.
    bool countedUnauthenticated = true;
    bool sessionOwner = false;
    std::shared_ptr<BoundedAsyncPipeline> queue;
    std::shared_ptr<LargeFileTcpRecordWriter> writer;
    std::exception_ptr failure;
    try {
      // One deadline covers the whole handshake: header, identifier and authenticator.
      TimerHandle deadline = self->clock.startTimer(kLargeFileTcpHandshakeTimeout,
                                                    [socket] { destroyLargeFileTcpSocket(*socket); });
      // The handshake has no record framing, so it is read through the socket reader beneath the
      // record reader.
      auto& raw = reader.socketReader();
      const Bytes header = co_await raw.readExact(kLargeFileTcpHandshakeHeaderBytes);
      const std::size_t idLength = parseLargeFileTcpHandshakeHeader(header);
      const Bytes id = co_await raw.readExact(idLength);
      const Bytes authenticator = co_await raw.readExact(kLargeFileTcpAuthenticatorBytes);
      // Without this the timer would destroy the socket in the middle of the session.
      deadline.cancel();
      const bool valid =
          verifyLargeFileTcpHandshake(self->offer.key, self->taskId, header, id, authenticator);
      // Nothing suspends between this test and setting the flag, so two connections with valid
      // handshakes cannot both become the session.
      if (!valid || self->authenticated || self->closed) throw FormatError("unauthenticated_large_file_tcp");
      self->authenticated = true;
      sessionOwner = true;
      --self->unauthenticated;
      countedUnauthenticated = false;

      // A failed receiver step stops the session from reading at once. The connection itself stays open for
      // the error record, so the sender learns of the refusal instead of seeing a plain disconnection.
      queue = std::make_shared<BoundedAsyncPipeline>(self->executor, [socket] {
        boost::system::error_code ignored;
        socket->cancel(ignored);
      });
      // Published so that pendingReceiveBytes() and readingHeld() can look at the running session.
      self->sessionQueue = queue;
      writer = std::make_shared<LargeFileTcpRecordWriter>(socket);
      // Tells the sender the file and window limits before any file record is read.
      co_await writer->write(encodeLargeFileTcpReady());
      co_await runSession(self, reader, writer, queue);
    } catch (...) {
      failure = std::current_exception();
    }
    if (countedUnauthenticated) --self->unauthenticated;

    if (failure && sessionOwner) {
      // A failed receiver step stopped the session loop; its failure, not the interrupted read, is the cause.
      try {
        // If the connection failed and the queue did not, this waits for the steps already
        // received, so their callbacks finish before onSessionError is called.
        co_await queue->drain();
      } catch (...) {
        failure = std::current_exception();
      }
      try {
        co_await writer->write(encodeLargeFileTcpError(errorText(failure)));
      } catch (...) {
        // The connection may already be gone; the failure is reported below either way.
      }
      // Failures that follow from closing this server are not reported as session errors.
      if (!self->closed && self->callbacks.onSessionError) {
        try {
          self->callbacks.onSessionError(failure);
        } catch (const std::exception& e) {
          logWarning(std::string("direct TCP: session error handler failed: ") + e.what());
        }
      }
    } else if (failure) {
      logDebug("direct TCP: connection refused: " + errorText(failure));
    }
    // Once the session has ended, the pending figures go back to zero and false.
    if (sessionOwner && self->sessionQueue == queue) self->sessionQueue.reset();
  }
};

std::unique_ptr<LargeFileTcpServer> LargeFileTcpServer::bind(boost::asio::any_io_executor executor,
                                                             Clock& clock, std::string peerAddress,
                                                             std::string taskId,
                                                             LargeFileTcpServerCallbacks callbacks,
                                                             Options options) {
  auto impl = std::make_shared<Impl>(executor, clock);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(options.bindAddress, error);
  if (error) throw SocketError("invalid listen address", error.value());
  // Port 0 lets the system choose a free port; the real number is read back from the acceptor
  // below.
  const boost::asio::ip::tcp::endpoint endpoint(address, 0);
  impl->acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the ones before it succeeded, so error still holds the first failure
  // when it is tested.
  if (!error) impl->acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) throw SocketError("Failed to create server socket: " + error.message(), error.value());
  const auto port = impl->acceptor.local_endpoint(error).port();
  if (error) throw SocketError("Failed to create server socket: " + error.message(), error.value());

  impl->offer.port = port;
  // A fresh key for each server, so an offer made for one listener does not authenticate against
  // another.
  impl->offer.key = secureRandomBytes(kLargeFileTcpKeyBytes);
  impl->taskId = std::move(taskId);
  impl->peerAddress = std::move(peerAddress);
  impl->callbacks = std::move(callbacks);
  // Started last, because the accept loop and the handshakes read the offer, task identifier, peer
  // address and callbacks set above.
  spawnLogged(executor, Impl::acceptLoop(impl), "direct TCP listener");
  return std::unique_ptr<LargeFileTcpServer>(new LargeFileTcpServer(std::move(impl)));
}

// A destructor cannot wait, so this only starts the shutdown; coroutines still ending keep Impl
// alive themselves. Call close() first to know that they are done.
LargeFileTcpServer::~LargeFileTcpServer() {
  if (impl_) impl_->closeNow();
}

const LargeFileTcpOffer& LargeFileTcpServer::offer() const {
  return impl_->offer;
}

std::int64_t LargeFileTcpServer::pendingReceiveBytes() const {
  // Counts the file bytes of queued data steps, including the one now running; without a session
  // it is zero.
  return impl_->sessionQueue ? impl_->sessionQueue->pendingWeight() : 0;
}

bool LargeFileTcpServer::readingHeld() const {
  return impl_->sessionQueue && impl_->sessionQueue->waitingForRoom();
}

std::uint64_t LargeFileTcpServer::connectionsAccepted() const {
  return impl_->connectionsAccepted;
}

awaitable<void> LargeFileTcpServer::close() {
  // The local copy keeps Impl alive through the wait, even if the server object is destroyed
  // meanwhile.
  auto impl = impl_;
  // Only the first call waits; later calls return at once, even while connections are still
  // ending.
  if (impl->closeCalled) co_return;
  impl->closeCalled = true;
  impl->closeNow();
  // The count can no longer rise, because the accept loop admits nothing once closed is set.
  if (impl->handlings == 0) co_return;
  if (!impl->handlingsEnded) impl->handlingsEnded.emplace();
  // Awaits a copy, since handlingEnded() empties the member before completing it.
  Completer<void> ended = *impl->handlingsEnded;
  co_await ended.wait();
}

}  // namespace marrobel::transport
