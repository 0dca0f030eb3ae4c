/*
 * Sends files and packs over one TCP connection, opened on first use, and matches the receiver's
 * answers to them. A send writes a start record, data records and a finish record with the digest,
 * then returns a receipt that the response reader completes later, so several files can be in
 * flight. Receipts are answered oldest first; packs and the end signal go out only after all of
 * them have arrived. The first failure is stored, ends the waits in progress and makes later calls
 * fail, so a failed client is not reused.
 */
#include "app/services/transport/large_file_tcp_client.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/platform/file_io.hpp"
#include "app/services/transport/large_file_tcp_connection.hpp"
#include "app/utils/async.hpp"
#include "app/utils/log.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

using boost::asio::awaitable;

namespace {

constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// How long a failed write waits for the response reader to take a failure the receiver already sent.
constexpr auto kServerFailureGrace = std::chrono::seconds(2);
constexpr auto kResumeHashPausePoll = std::chrono::milliseconds(20);

// Completes `done` with the outcome of `operation`.
awaitable<void> forwardOutcome(awaitable<void> operation, Completer<void> done) {
  // The outcome is kept until the handler has ended. The try variants matter because two
  // forwarders can share one completer, and the one that comes second must change nothing.
  std::exception_ptr failure;
  try {
    co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    done.tryCompleteError(failure);
  } else {
    done.tryComplete();
  }
}

// Fails `done` when `signal` fails; a signal that goes away unused changes nothing.
awaitable<void> forwardFailure(awaitable<void> signal, Completer<void> done) {
  std::exception_ptr failure;
  try {
    co_await std::move(signal);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) done.tryCompleteError(failure);
}

}  // namespace

// Shared between the queue of files in flight and the receipt handed to the caller. The digest
// stays empty until the whole file has been hashed.
struct TcpFileReceipt::State {
  std::int64_t fileIndex = 0;
  std::int64_t size = 0;
  std::string expectedSha256;
  Completer<std::string> acknowledged;
};

// The coroutines are static and take a shared pointer, so this state outlives the public client
// while one of them is suspended. Fields are changed without a lock, so everything must run on one
// thread of control.
struct LargeFileTcpClientImpl : std::enable_shared_from_this<LargeFileTcpClientImpl> {
  LargeFileTcpClientImpl(boost::asio::any_io_executor executor, Clock& clock, std::string peerAddress,
                         LargeFileTcpOffer offer, std::string taskId, Sha256Service& sha256)
      : executor(std::move(executor)),
        clock(clock),
        peerAddress(std::move(peerAddress)),
        offer(std::move(offer)),
        taskId(std::move(taskId)),
        sha256(sha256) {}

  boost::asio::any_io_executor executor;
  Clock& clock;
  std::string peerAddress;
  LargeFileTcpOffer offer;
  std::string taskId;
  Sha256Service& sha256;

  // Set before the connection is established, while "connected" turns true only after the
  // receiver's ready record has been parsed.
  std::shared_ptr<TcpSocket> socket;
  std::shared_ptr<LargeFileTcpRecordReader> reader;
  std::shared_ptr<LargeFileTcpRecordWriter> writer;
  bool connected = false;
  bool closed = false;
  bool paused = false;
  std::deque<std::shared_ptr<TcpFileReceipt::State>> receipts;  // files in flight, oldest first
  // Sum of the full sizes of the queued receipts. A resumed file counts with its whole size, not
  // just the part still to be sent.
  std::int64_t inFlightBytes = 0;
  // Both limits are defaults until the ready record replaces them.
  std::uint32_t maxFilesInFlight = kLargeFileTcpMaxFilesInFlight;
  std::uint64_t windowBytes = kLargeFileTcpWindowBytes;
  std::exception_ptr failure;
  // Each of these holds at most one pending wait. An acknowledgement that arrives without its
  // waiter is treated as a protocol error.
  std::optional<Completer<void>> packWaiter;
  std::optional<Completer<void>> endWaiter;
  // Completed when the response reader coroutine has ended, however it ended.
  std::optional<Completer<void>> responseReaderDone;
  // Lets close() wait for a resume hash that is still running.
  std::optional<Completer<std::string>> currentResumeHash;

  // ---- failure bookkeeping ----

  void checkFailure() const {
    // The stored failure comes before the closed flag, so callers learn the cause and not merely
    // that the client is closed.
    if (failure) std::rethrow_exception(failure);
    if (closed) throw SocketError(std::string(kLargeFileTcpClientClosed));
  }

  // Only the first error is kept, and waiters receive that one even when a later call brings
  // another. Calling it again is harmless and also settles waits added since.
  void abort(std::exception_ptr error) {
    if (!failure) failure = std::move(error);
    for (const auto& receipt : receipts) receipt->acknowledged.tryCompleteError(failure);
    receipts.clear();
    inFlightBytes = 0;
    if (packWaiter) {
      packWaiter->tryCompleteError(failure);
      packWaiter.reset();
    }
    if (endWaiter) {
      endWaiter->tryCompleteError(failure);
      endWaiter.reset();
    }
  }

  // Leaves the socket pointer in place; operations pending on the socket end, and their coroutines
  // do the rest.
  void destroyConnection() {
    if (socket) destroyLargeFileTcpSocket(*socket);
  }

  // The reader field is cleared before the socket is destroyed, which tells readResponses that the
  // connection is no longer its own. This waits for that coroutine to end, so it must not be
  // called from within it.
  static awaitable<void> disposeConnection(std::shared_ptr<LargeFileTcpClientImpl> self) {
    self->connected = false;
    self->reader.reset();
    self->writer.reset();
    if (auto socket = std::move(self->socket)) destroyLargeFileTcpSocket(*socket);
    if (self->responseReaderDone) {
      Completer<void> done = *self->responseReaderDone;
      co_await done.wait();
    }
  }

  // ---- the stall clock ----

  // Runs `operation` under a stall clock of its own: a 100-ms tick adds up the time that passes unpaused
  // since the wait began; at 300 seconds the client fails with the time-out and its connection is destroyed,
  // which ends the operation. One ticker serves every wait in progress and stops once none is left.
  struct StallWatch {
    // "previous" is the elapsed time at the last tick, and "stalled" adds up only unpaused
    // differences. With ticks at 100, 200 and 300 ms and a pause seen at the second, it ends at
    // 200 ms.
    SteadyTime start;
    Duration previous{};
    Duration stalled{};
  };
  std::vector<std::shared_ptr<StallWatch>> stallWatches;
  TimerHandle stallTicker;

  void tickStallClock() {
    if (stallWatches.empty()) {
      stallTicker.cancel();
      return;
    }
    const SteadyTime now = clock.steadyNow();
    bool expired = false;
    for (const auto& watch : stallWatches) {
      const Duration elapsed = now - watch->start;
      if (!paused) watch->stalled += elapsed - watch->previous;
      // Updated during a pause too; otherwise the whole pause would be added at the first tick
      // after it.
      watch->previous = elapsed;
      if (watch->stalled >= kLargeFileTcpAckStallLimit) expired = true;
    }
    // Acted on after the loop, because a wait that ends removes its watch from the list being
    // walked.
    if (expired && !failure) {
      abort(std::make_exception_ptr(TimeoutError(std::string(kLargeFileTcpAckTimeout))));
      destroyConnection();
    }
  }

  // Removes the watch on every way out of the wait, including an exception, so a finished wait can
  // no longer expire.
  struct StallRegistration {
    std::shared_ptr<LargeFileTcpClientImpl> impl;
    std::shared_ptr<StallWatch> watch;
    ~StallRegistration() { std::erase(impl->stallWatches, watch); }
  };

  // Each wait gets a fresh watch, so the limit applies to a single wait and not to the whole
  // transfer.
  template <typename T>
  static awaitable<T> underStallClock(std::shared_ptr<LargeFileTcpClientImpl> self, awaitable<T> operation) {
    StallRegistration registration{self, std::make_shared<StallWatch>(StallWatch{self->clock.steadyNow()})};
    self->stallWatches.push_back(registration.watch);
    if (!self->stallTicker.isActive()) {
      // The ticker is owned by the client state; a strong pointer in its callback would keep that
      // state alive in a cycle.
      std::weak_ptr<LargeFileTcpClientImpl> weak = self;
      self->stallTicker = self->clock.startPeriodic(kLargeFileTcpStallTick, [weak] {
        if (auto impl = weak.lock()) impl->tickStallClock();
      });
    }
    co_return co_await std::move(operation);
  }

  static awaitable<void> write(std::shared_ptr<LargeFileTcpClientImpl> self,
                               LargeFileTcpRecordWriter::Payload payload, bool flush) {
    // The local copy keeps the writer alive during the wait even if disposeConnection clears the
    // field.
    auto writer = self->writer;
    // Without a writer, a recorded failure is reported first; the plain "socket closed" error is
    // only the fallback.
    if (!writer) self->checkFailure();
    if (!writer) throw SocketError(std::string(kLargeFileTcpSocketClosed));
    // Only a flush waits for the network, and only then does the stall clock run.
    if (writer->enqueue(std::move(payload)) || flush) co_await underStallClock(self, writer->flush());
  }

  static awaitable<void> flush(std::shared_ptr<LargeFileTcpClientImpl> self) {
    auto writer = self->writer;
    if (!writer) throw SocketError(std::string(kLargeFileTcpSocketClosed));
    co_await underStallClock(self, writer->flush());
  }

  // ---- connection ----

  static awaitable<void> ensureConnected(std::shared_ptr<LargeFileTcpClientImpl> self) {
    self->checkFailure();
    // An existing socket is enough to return, even if its handshake is still running, so the first
    // send must have connected before another one starts.
    if (self->socket) co_return;
    std::exception_ptr error;
    try {
      co_await connect(self);
    } catch (...) {
      // The error is carried out of the handler because co_await is not allowed inside one.
      error = std::current_exception();
    }
    if (error) {
      // A failed connection attempt is final: the error is stored, and the next call fails in
      // checkFailure instead of connecting again.
      self->abort(error);
      co_await disposeConnection(self);
      std::rethrow_exception(self->failure);
    }
  }

  static awaitable<void> connect(std::shared_ptr<LargeFileTcpClientImpl> self) {
    boost::system::error_code addressError;
    const auto address = boost::asio::ip::make_address(self->peerAddress, addressError);
    if (addressError) throw SocketError("Invalid peer address", addressError.value());
    // Built first: an invalid task identifier fails before any connection is made.
    const Bytes handshake = buildLargeFileTcpHandshake(self->offer.key, self->taskId);

    auto socket = std::make_shared<TcpSocket>(self->executor);
    // Stored before the first wait so that close() or the destructor can destroy it and thereby
    // end a pending connect.
    self->socket = socket;
    const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(self->offer.port));
    auto [connectError] = co_await socket->async_connect(endpoint, kAsTuple);
    // Checked before the connect result: when the socket was destroyed on purpose, the stored
    // cause is reported rather than the canceled operation.
    self->checkFailure();
    if (connectError) throw SocketError("Connection failed: " + connectError.message(), connectError.value());
    configureLargeFileTcpSocket(*socket);

    auto [writeError, written] =
        co_await boost::asio::async_write(*socket, boost::asio::buffer(handshake), kAsTuple);
    (void)written;
    self->checkFailure();
    if (writeError) std::rethrow_exception(largeFileTcpSocketFailure(writeError));

    auto reader = std::make_shared<LargeFileTcpRecordReader>(socket);
    self->reader = reader;
    self->writer = std::make_shared<LargeFileTcpRecordWriter>(socket);
    // The receiver must answer the handshake within the time limit, or connecting fails.
    const Bytes ready = co_await withTimeout(reader->read(), kLargeFileTcpReadyTimeout, self->clock);
    self->checkFailure();
    const auto limits = parseLargeFileTcpReady(ready);
    self->maxFilesInFlight = limits.maxFilesInFlight;
    self->windowBytes = limits.windowBytes;
    self->connected = true;
    self->responseReaderDone.emplace();
    // The completion handler ignores the outcome and always completes the marker, as
    // disposeConnection would otherwise wait forever.
    boost::asio::co_spawn(
        self->executor, readResponses(self, reader),
        [done = *self->responseReaderDone](std::exception_ptr) mutable { done.tryComplete(); });
  }

  // Runs for as long as the connection and is the only reader of the socket after the ready
  // record. An unexpected record fails the whole client, since later answers could no longer be
  // matched.
  static awaitable<void> readResponses(std::shared_ptr<LargeFileTcpClientImpl> self,
                                       std::shared_ptr<LargeFileTcpRecordReader> reader) {
    std::exception_ptr error;
    try {
      for (;;) {
        const Bytes record = co_await reader->read();
        const ByteSpan view(record);
        // The text after the kind byte becomes the error message, and so the failure that callers
        // see.
        if (isLargeFileTcpKind(view, LargeFileTcpRecordKind::error)) {
          const ByteSpan text = view.subspan(1);
          if (!isValidUtf8(text)) throw FormatError("invalid_utf8");
          throw StateError(std::string(asText(text)));
        }
        if (isLargeFileTcpKind(view, LargeFileTcpRecordKind::receipt) && record.size() == 37) {
          const auto receipt = parseLargeFileTcpReceipt(view);
          // Receipts must arrive in sending order. The digest is still empty before the finish
          // record, so a receipt that comes too early is refused as well.
          if (self->receipts.empty() || self->receipts.front()->fileIndex != receipt.fileIndex ||
              self->receipts.front()->expectedSha256 != receipt.sha256) {
            throw FormatError("invalid_large_file_tcp_receipt");
          }
          auto state = self->receipts.front();
          // The queue and byte count shrink before the waiter is completed, so the admission loop
          // in sendFile finds the freed room when it resumes.
          self->receipts.pop_front();
          self->inFlightBytes -= state->size;
          state->acknowledged.tryComplete(receipt.sha256);
          continue;
        }
        if (isLargeFileTcpKind(view, LargeFileTcpRecordKind::packAck) && record.size() == 1 &&
            self->packWaiter) {
          // Taken out of the field before it is completed, so that the next pack can set a waiter
          // of its own.
          Completer<void> waiter = std::move(*self->packWaiter);
          self->packWaiter.reset();
          waiter.tryComplete();
          continue;
        }
        // The end is accepted only when no file is awaiting its receipt. It is the one normal way
        // out of this loop, without an abort.
        if (isLargeFileTcpKind(view, LargeFileTcpRecordKind::endAck) && record.size() == 1 &&
            self->endWaiter && self->receipts.empty()) {
          Completer<void> waiter = std::move(*self->endWaiter);
          self->endWaiter.reset();
          waiter.tryComplete();
          co_return;
        }
        throw FormatError("unexpected_large_file_tcp_response");
      }
    } catch (...) {
      error = std::current_exception();
    }
    self->abort(error);
    // After disposeConnection the field no longer holds this reader, and there is nothing left to
    // destroy.
    if (self->reader == reader) self->destroyConnection();
  }

  // ---- waits ----

  static awaitable<std::string> waitForReceipt(std::shared_ptr<LargeFileTcpClientImpl> self,
                                               std::shared_ptr<TcpFileReceipt::State> state) {
    co_return co_await underStallClock(self, state->acknowledged.wait());
  }

  static awaitable<void> waitFor(std::shared_ptr<LargeFileTcpClientImpl> self, Completer<void> waiter) {
    co_await underStallClock(self, waiter.wait());
  }

  static awaitable<void> drain(std::shared_ptr<LargeFileTcpClientImpl> self) {
    self->checkFailure();
    // readResponses removes a receipt before completing it, so each successful wait brings a new
    // front or an empty queue.
    while (!self->receipts.empty()) {
      co_await waitForReceipt(self, self->receipts.front());
      self->checkFailure();
    }
  }

  // The cause to report after a failure: the first failure recorded, which is the receiver's own report when
  // it sent one. A broken write often surfaces before the response reader has taken the receiver's error
  // record, so the reader gets a moment to take it.
  static awaitable<std::exception_ptr> settleFailure(std::shared_ptr<LargeFileTcpClientImpl> self,
                                                     std::exception_ptr error) {
    // Only a socket error can hide a report from the receiver; other errors are recorded without
    // the grace period.
    bool socketFailure = false;
    try {
      std::rethrow_exception(error);
    } catch (const SocketError&) {
      socketFailure = true;
    } catch (...) {
    }
    if (socketFailure && !self->failure && self->responseReaderDone &&
        !self->responseReaderDone->isCompleted()) {
      try {
        co_await self->responseReaderDone->wait(kServerFailureGrace, self->clock);
      } catch (...) {
        // The reader did not end in time; the write failure stands.
      }
    }
    // Changes nothing if the reader has recorded the receiver's report meanwhile, so that report
    // is what gets returned.
    self->abort(error);
    co_await disposeConnection(self);
    co_return self->failure;
  }

  // ---- files ----

  struct FileRun {
    bool done = false;                       // the file's send has ended
    std::shared_ptr<Sha256Session> session;  // open while a file from offset 0 is hashed
    // Makes the start a one-time event, although sendFile asks for it after the first resumed
    // chunk and again after the last.
    bool resumeStarted = false;
    std::optional<Completer<std::string>> resumeHash;
    // Completed only on failure, so that a send held at its gate can stop waiting.
    Completer<void> resumeFailure;
  };

  static awaitable<void> hashCheckpoint(std::weak_ptr<LargeFileTcpClientImpl> weak,
                                        std::shared_ptr<FileRun> run, boost::asio::any_io_executor executor) {
    // Goes through the executor on each checkpoint, which gives other work a turn during a long
    // hash.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    for (;;) {
      auto self = weak.lock();
      // Cancels the hash once the file's send has ended or the client is gone.
      if (!self || run->done) throw StateError(std::string(kResumeHashCanceled));
      self->checkFailure();
      if (!self->paused) break;
      Clock& clock = self->clock;
      // Dropped before the sleep so that this coroutine does not itself hold the client; the clock
      // must outlive the wait.
      self.reset();
      co_await clock.sleep(kResumeHashPausePoll);
    }
  }

  static awaitable<void> runResumeHash(std::shared_ptr<LargeFileTcpClientImpl> self,
                                       ResumeHashProvider provider, std::shared_ptr<FileRun> run) {
    std::weak_ptr<LargeFileTcpClientImpl> weak = self;
    auto executor = self->executor;
    ResumeHashCheckpoint checkpoint = [weak, run, executor] { return hashCheckpoint(weak, run, executor); };
    std::exception_ptr error;
    std::string digest;
    try {
      digest = co_await provider(checkpoint);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // The client is aborted first, so the hash error is already the stored failure when the
      // waiting send resumes.
      self->abort(error);
      run->resumeFailure.tryCompleteError(error);
      run->resumeHash->tryCompleteError(error);
    } else {
      run->resumeHash->tryComplete(digest);
    }
  }

  static void startResumeHash(const std::shared_ptr<LargeFileTcpClientImpl>& self,
                              const ResumeHashProvider& provider, const std::shared_ptr<FileRun>& run) {
    if (run->resumeStarted) return;
    run->resumeStarted = true;
    run->resumeHash.emplace();
    self->currentResumeHash = *run->resumeHash;
    spawnLogged(self->executor, runResumeHash(self, provider, run), "direct TCP resume hash");
  }

  // The gate is the caller's means of holding back a send. The client is checked after it, because
  // it may have failed while the gate was closed.
  static awaitable<void> waitBeforeChunk(std::shared_ptr<LargeFileTcpClientImpl> self,
                                         const LargeFileTcpFileSource& file, std::shared_ptr<FileRun> run) {
    if (file.beforeChunk) {
      if (!run->resumeStarted) {
        co_await file.beforeChunk();
      } else {
        // Whichever comes first: the sender's gate or the failure of the resume hash.
        Completer<void> done;
        spawnLogged(self->executor, forwardOutcome(file.beforeChunk(), done), "direct TCP chunk gate");
        spawnLogged(self->executor, forwardFailure(run->resumeFailure.wait(), done),
                    "direct TCP resume watch");
        co_await done.wait();
      }
    }
    self->checkFailure();
  }

  // The two references are updated along the way, so that enqueueFile can still report the
  // progress made when this throws.
  static awaitable<TcpFileReceipt> sendFile(std::shared_ptr<LargeFileTcpClientImpl> self,
                                            LargeFileTcpFileSource file, std::shared_ptr<FileRun> run,
                                            std::int64_t& bytesSent, bool& reachedConnected) {
    co_await ensureConnected(self);
    reachedConnected = true;
    // The index must fit in 32 bits, and a resumed file needs a hash provider. An offset equal to
    // the size is valid: no data follows, only the digest.
    if (file.fileIndex < 0 || file.fileIndex > 0xFFFFFFFFLL || file.size < 0 || file.offset < 0 ||
        file.offset > file.size || (file.offset > 0 && !file.resumeHashProvider) || !file.read) {
      throw FormatError("invalid_large_file_tcp_source");
    }
    // Admission: a file always goes when nothing is in flight; otherwise it waits for the oldest receipts
    // while the file count or the window would be exceeded.
    while (!self->receipts.empty() &&
           (self->receipts.size() >= self->maxFilesInFlight ||
            static_cast<std::uint64_t>(self->inFlightBytes) + static_cast<std::uint64_t>(file.size) >
                self->windowBytes)) {
      // With a window of 100 bytes and 60 in flight, a file of 50 waits because 110 exceeds 100. A
      // file of 150 waits until the queue is empty and then goes alone.
      co_await waitForReceipt(self, self->receipts.front());
      self->checkFailure();
    }
    self->checkFailure();
    co_await waitBeforeChunk(self, file, run);
    // Checked after the gate, as the queue may have changed during that wait; nothing suspends
    // between this check and the insertion.
    for (const auto& inFlight : self->receipts) {
      if (inFlight->fileIndex == file.fileIndex) throw FormatError("duplicate_large_file_tcp_index");
    }
    auto state = std::make_shared<TcpFileReceipt::State>();
    state->fileIndex = file.fileIndex;
    state->size = file.size;
    // Queued before the start record is written, so an abort during the send also reaches this
    // receipt.
    self->receipts.push_back(state);
    self->inFlightBytes += file.size;

    const auto index = static_cast<std::uint32_t>(file.fileIndex);
    co_await write(
        self,
        LargeFileTcpRecordWriter::payloadOf(encodeLargeFileTcpStart(
            index, static_cast<std::uint64_t>(file.offset), static_cast<std::uint64_t>(file.size))),
        false);
    // Only a file sent from the beginning can be hashed from its outgoing chunks; a resumed one
    // gets its digest from the provider.
    if (file.offset == 0) run->session = co_await self->sha256.start();
    const std::shared_ptr<Sha256Session> session = run->session;

    // The session hashes each chunk off the core loop, from the record the writer sends (an in-process
    // session keeps the record instead of copying it), while the next one is read.
    std::int64_t position = file.offset;
    while (position < file.size) {
      co_await waitBeforeChunk(self, file, run);
      const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(
          file.size - position, static_cast<std::int64_t>(kLargeFileTcpMaxChunkBytes)));
      // Not zero-filled: every byte is read from the source before it is used.
      std::shared_ptr<std::uint8_t[]> record = std::make_shared_for_overwrite<std::uint8_t[]>(1 + chunk);
      // The kind byte and the chunk share one allocation, so the writer and the hash session can
      // use the same memory.
      record[0] = static_cast<std::uint8_t>(LargeFileTcpRecordKind::data);
      std::size_t filled = 0;
      // A read may return less than asked for, so it is repeated until the chunk is full. Zero
      // means the source has ended, which is an error here because the announced size was not
      // reached.
      while (filled < chunk) {
        const std::size_t n =
            co_await file.read(std::span<std::uint8_t>(record.get() + 1 + filled, chunk - filled));
        if (n == 0) break;
        filled += std::min(n, chunk - filled);
      }
      if (filled < chunk) throw FileSystemError(std::string(kLargeFileSourceEndedEarly));
      const ByteSpan recordBytes(record.get(), 1 + chunk);
      // A named aggregate, not a braced temporary inside the co_await (the g++ 12 rule in utils/async.hpp).
      LargeFileTcpRecordWriter::Payload payload{record, recordBytes};
      co_await write(self, std::move(payload), false);
      if (session) co_await session->addShared(record, recordBytes.subspan(1));
      // Counts bytes handed to the writer, not bytes the receiver has acknowledged.
      bytesSent += static_cast<std::int64_t>(chunk);
      if (file.onBytesSent) file.onBytesSent(static_cast<std::int64_t>(chunk));
      // For a file resumed at 4 MiB this is true only for the chunk at 4 MiB. That chunk is
      // flushed before the hash starts, so the first new data does not wait for the hash.
      const bool firstResumedChunk = file.offset > 0 && position == file.offset;
      position += static_cast<std::int64_t>(chunk);
      if (firstResumedChunk) {
        co_await flush(self);
        startResumeHash(self, file.resumeHashProvider, run);
      }
    }
    std::string digest;
    if (session) {
      // Cleared so that enqueueFile does not dispose a session that is being finished.
      run->session.reset();
      digest = co_await session->finish();
    } else {
      co_await flush(self);
      // Starts the hash when the offset equals the size and no chunk was sent; otherwise it is
      // already running and this does nothing.
      startResumeHash(self, file.resumeHashProvider, run);
      Completer<std::string> resumeHash = *run->resumeHash;
      digest = co_await resumeHash.wait();
      // Hashing can take long, so the gate is passed once more before the file is completed.
      co_await waitBeforeChunk(self, file, run);
      self->checkFailure();
      if (!isLowerHexDigest(digest)) throw FormatError("invalid_resumed_sha256");
    }
    // Must be set before the finish record goes out, because readResponses compares the receipt
    // with it.
    state->expectedSha256 = digest;
    co_await write(self, LargeFileTcpRecordWriter::payloadOf(encodeLargeFileTcpFinish(digest)), true);
    self->checkFailure();
    // Returned after the finish record is flushed but before the receiver has confirmed the file;
    // the caller waits on the receipt for that.
    co_return TcpFileReceipt(state, self);
  }

  static awaitable<TcpFileReceipt> enqueueFile(std::shared_ptr<LargeFileTcpClientImpl> self,
                                               LargeFileTcpFileSource file) {
    bool reachedConnected = self->connected;
    std::int64_t bytesSent = 0;
    auto run = std::make_shared<FileRun>();
    std::optional<TcpFileReceipt> receipt;
    std::exception_ptr error;
    try {
      receipt.emplace(co_await sendFile(self, std::move(file), run, bytesSent, reachedConnected));
    } catch (...) {
      error = std::current_exception();
    }
    // Set before the wait for the hash below: it makes the next checkpoint throw, even during a
    // pause, so that wait can end.
    run->done = true;
    // Still present only when the send stopped before the digest was finished.
    if (auto session = std::move(run->session)) {
      try {
        co_await session->dispose();
      } catch (const std::exception& e) {
        logWarning(std::string("direct TCP: SHA-256 session not disposed: ") + e.what());
      }
    }
    if (run->resumeHash) {
      try {
        Completer<std::string> resumeHash = *run->resumeHash;
        co_await resumeHash.wait();
      } catch (...) {
        // Settled; its failure, if it matters, is already the client's.
      }
      self->currentResumeHash.reset();
    }
    if (error) {
      auto cause = co_await settleFailure(self, error);
      // Carries the settled cause with the bytes sent and whether a connection was reached.
      throw LargeFileTcpSendException(cause, bytesSent, reachedConnected);
    }
    co_return std::move(*receipt);
  }

  static awaitable<void> sendPack(std::shared_ptr<LargeFileTcpClientImpl> self, Bytes payload,
                                  std::size_t frameBytes) {
    bool reachedConnected = self->connected;
    std::exception_ptr error;
    try {
      // The original frame size is checked here rather than in the public method, so a bad size
      // takes the same failure path and also ends the client.
      if (frameBytes == 0 || frameBytes > kLargeFileTcpMaxChunkBytes)
        throw FormatError("invalid_large_file_tcp_pack");
      co_await ensureConnected(self);
      reachedConnected = true;
      // A pack travels alone: the files in flight must be confirmed first.
      co_await drain(self);
      // Set before the write, since the answer may arrive before the write returns. The copy stays
      // usable after the reader clears the field.
      self->packWaiter.emplace();
      Completer<void> waiter = *self->packWaiter;
      co_await write(self, LargeFileTcpRecordWriter::payloadOf(std::move(payload)), true);
      co_await waitFor(self, waiter);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      auto cause = co_await settleFailure(self, error);
      throw LargeFileTcpSendException(cause, 0, reachedConnected);
    }
  }

  static awaitable<void> finish(std::shared_ptr<LargeFileTcpClientImpl> self) {
    self->checkFailure();
    std::exception_ptr error;
    try {
      // A client that has sent nothing still connects here, so the receiver sees a complete
      // session with an end signal.
      co_await ensureConnected(self);
      co_await drain(self);
      self->endWaiter.emplace();
      Completer<void> waiter = *self->endWaiter;
      co_await write(
          self, LargeFileTcpRecordWriter::payloadOf(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::end)),
          true);
      co_await waitFor(self, waiter);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) std::rethrow_exception(co_await settleFailure(self, error));
    co_await disposeConnection(self);
    // The session is over; the client is not used again.
    self->closed = true;
  }

  static awaitable<void> close(std::shared_ptr<LargeFileTcpClientImpl> self) {
    // The flag and the failure are set before the connection goes, so a send in progress reports
    // the closing and not a broken socket.
    self->closed = true;
    self->abort(std::make_exception_ptr(SocketError(std::string(kLargeFileTcpClientClosed))));
    co_await disposeConnection(self);
    // The failure recorded above makes the hash's next checkpoint throw, even while paused, so
    // this wait does not depend on resuming.
    if (auto resumeHash = self->currentResumeHash) {
      try {
        co_await resumeHash->wait();
      } catch (...) {
      }
    }
  }
};

// ---- TcpFileReceipt ----

std::int64_t TcpFileReceipt::size() const {
  return state_->size;
}
const std::string& TcpFileReceipt::expectedSha256() const {
  return state_->expectedSha256;
}
bool TcpFileReceipt::isAcknowledged() const {
  return state_->acknowledged.isCompleted();
}

awaitable<std::string> TcpFileReceipt::acknowledged() const {
  auto state = state_;
  // While the client state exists, the wait runs under the stall clock; afterwards only the stored
  // outcome is left to wait for.
  if (auto client = client_.lock()) co_return co_await LargeFileTcpClientImpl::waitForReceipt(client, state);
  co_return co_await state->acknowledged.wait();
}

// ---- LargeFileTcpClient ----

LargeFileTcpClient::LargeFileTcpClient(boost::asio::any_io_executor executor, Clock& clock,
                                       std::string peerAddress, LargeFileTcpOffer offer, std::string taskId,
                                       Sha256Service& sha256)
    : impl_(std::make_shared<LargeFileTcpClientImpl>(std::move(executor), clock, std::move(peerAddress),
                                                     std::move(offer), std::move(taskId), sha256)) {}

// A destructor cannot await, so it only fails the waits and destroys the socket. Suspended
// coroutines hold the state themselves and end on their own; close() is the call that waits for
// them.
LargeFileTcpClient::~LargeFileTcpClient() {
  impl_->closed = true;
  impl_->abort(std::make_exception_ptr(SocketError(std::string(kLargeFileTcpClientClosed))));
  impl_->destroyConnection();
}

awaitable<TcpFileReceipt> LargeFileTcpClient::enqueueFile(LargeFileTcpFileSource file) {
  return LargeFileTcpClientImpl::enqueueFile(impl_, std::move(file));
}

awaitable<void> LargeFileTcpClient::sendPack(ByteSpan frame) {
  // The frame is copied when this is called, not when the result is awaited, so the caller's bytes
  // need not outlive the call. A frame of invalid size is left uncopied and refused in the
  // implementation.
  Bytes payload;
  if (!frame.empty() && frame.size() <= kLargeFileTcpMaxChunkBytes) {
    payload.reserve(1 + frame.size());
    payload.push_back(static_cast<std::uint8_t>(LargeFileTcpRecordKind::pack));
    payload.insert(payload.end(), frame.begin(), frame.end());
  }
  return LargeFileTcpClientImpl::sendPack(impl_, std::move(payload), frame.size());
}

awaitable<void> LargeFileTcpClient::drain() {
  return LargeFileTcpClientImpl::drain(impl_);
}
awaitable<void> LargeFileTcpClient::finish() {
  return LargeFileTcpClientImpl::finish(impl_);
}
awaitable<void> LargeFileTcpClient::close() {
  return LargeFileTcpClientImpl::close(impl_);
}

// Stops the stall clock and holds a resume hash at its next checkpoint. It does not hold back
// chunks; that is the job of the file's own gate.
void LargeFileTcpClient::setPaused(bool paused) {
  impl_->paused = paused;
}
bool LargeFileTcpClient::paused() const {
  return impl_->paused;
}
bool LargeFileTcpClient::isConnected() const {
  return impl_->connected;
}
// Counts the waits now running under the stall clock, whether for a flush, a receipt or an
// acknowledgement.
std::size_t LargeFileTcpClient::networkWaits() const {
  return impl_->stallWatches.size();
}

}  // namespace marrobel::transport
