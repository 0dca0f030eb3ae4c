/*
 * Connects a direct-TCP listener to the receiver's write and completion path. bindDirectTcp
 * creates the server and turns its records into steps on the receive chain, where tcpFileStart,
 * tcpFileData and tcpFileFinish handle large files and tcpPack handles small ones. tcpSessionEnd
 * waits for outstanding publications before it marks reception as finished. Callbacks carry the
 * session's epoch and a weak liveness token, so those of an earlier session have no effect on the
 * current one. armListenerWatchdog covers the case where no sender connects.
 */
#include <string>
#include <utility>

#include "app/services/receiving/receive_publication_queue.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

// Binds the session's listener for the sender's address. Every record goes through the receive chain, in
// wire order, tagged with the session it belongs to; the callbacks wait for their step, so the server's
// byte views stay valid while the step runs.
void TransferReceiver::bindDirectTcp(const std::string& address,
                                     std::optional<boost::json::object>& tcpOffer) {
  // Both are copied into the callbacks, which can run after the session or the receiver has ended.
  // The token must be tested first, because the epoch check already reads a member of this object.
  const std::uint64_t epoch = sessionEpoch_;
  std::weak_ptr<bool> alive = alive_;
  auto onChain = [this, alive,
                  epoch](std::function<boost::asio::awaitable<void>()> step) -> boost::asio::awaitable<void> {
    if (alive.expired() || !isCurrent(epoch)) throw StateError("The receive task was interrupted");
    tcpSessionSeen_ = true;
    noteSenderActivity();
    auto guarded = [this, alive, epoch, step = std::move(step)]() -> boost::asio::awaitable<void> {
      // Checked again when the step's turn comes: the session may have closed while the step
      // waited behind others.
      if (alive.expired() || !isCurrent(epoch) || sessionClosed_) {
        throw SocketError("The receiving session is closed");
      }
      co_await step();
    };
    co_await receiveChain_.enqueue(std::move(guarded));
  };
  LargeFileTcpServerCallbacks callbacks;
  callbacks.onFileStart = [onChain, this](std::int64_t index, std::int64_t offset,
                                          std::int64_t size) -> boost::asio::awaitable<void> {
    auto step = [this, index, offset, size]() { return tcpFileStart(index, offset, size); };
    co_await onChain(std::move(step));
  };
  callbacks.onFileData = [onChain, this](std::int64_t index, std::int64_t offset,
                                         ByteSpan bytes) -> boost::asio::awaitable<void> {
    auto step = [this, index, offset, bytes]() { return tcpFileData(index, offset, bytes); };
    co_await onChain(std::move(step));
  };
  callbacks.onFileFinish = [onChain, this](std::int64_t index,
                                           std::string senderSha256) -> boost::asio::awaitable<std::string> {
    // The chain's steps return nothing, so the digest travels through a shared string that the
    // step and the callback both own.
    auto digest = std::make_shared<std::string>();
    auto step = [this, index, senderSha256, digest]() -> boost::asio::awaitable<void> {
      *digest = co_await tcpFileFinish(index, senderSha256);
    };
    co_await onChain(std::move(step));
    co_return *digest;
  };
  callbacks.onPack = [onChain, this](ByteSpan frame) -> boost::asio::awaitable<void> {
    auto step = [this, frame]() { return tcpPack(frame); };
    co_await onChain(std::move(step));
  };
  callbacks.onSessionEnd = [onChain, this]() -> boost::asio::awaitable<void> {
    auto step = [this]() { return tcpSessionEnd(); };
    co_await onChain(std::move(step));
  };
  // Runs outside the chain, so the byte count and speed advance even while steps are queued. The
  // rate is fed the running total, not the increment: 1000 bytes and then 500 are recorded as 1000
  // and 1500.
  callbacks.onNetworkBytes = [this, alive, epoch](std::int64_t bytes) {
    if (alive.expired() || epoch != sessionEpoch_) return;
    tcpDataSeen_ = true;
    tcpSessionSeen_ = true;
    noteSenderActivity();
    networkBytes_ += bytes;
    networkBytesPerSecond_ = networkRate_.record(networkBytes_);
  };
  callbacks.onSessionError = [this, alive, epoch](std::exception_ptr failure) {
    if (alive.expired() || epoch != sessionEpoch_) return;
    handleReceiveError(failure);
  };
  // A failure here is not passed to the caller: the receive goes on without a TCP offer. The reset
  // also drops a server that was bound before its offer could be built.
  try {
    LargeFileTcpServer::Options options;
    options.bindAddress = tcpBindAddress;
    tcpServer_ = LargeFileTcpServer::bind(executor_, clock_, address, activeTask->taskId,
                                          std::move(callbacks), options);
    tcpOffer = tcpServer_->offer().toJson();
  } catch (const std::exception& error) {
    logWarning(std::string("No direct-TCP listener for the receive: ") + errorText(error));
    tcpServer_.reset();
  }
}

// A listener that no sender reached within kListenerPatience after the answer is given up: the task waits for
// the sender's next offer instead of holding the receiver.
void TransferReceiver::armListenerWatchdog() {
  const std::uint64_t epoch = sessionEpoch_;
  listenerWatchdog_ = clock_.startTimer(kListenerPatience, [this, epoch] {
    // The state is judged when the timer fires. A session that was seen, closed or replaced in the
    // meantime makes the time-out do nothing.
    if (!isCurrent(epoch) || sessionClosed_ || tcpSessionSeen_ || !tcpServer_) return;
    // A pause on either side also explains the silence, so the task is not marked incomplete, and
    // the timer is not started again here.
    if (localPaused_ || remotePaused_) return;
    logInfo("No direct-TCP session reached the receiver: waiting for a reconnection");
    spawn([this] { return markIncomplete(); }, "Direct-TCP listener time-out");
  });
}

// A record for a file reception cannot touch: outside the prepared windows, or not what the manifest says.
boost::asio::awaitable<void> TransferReceiver::tcpFileStart(std::int64_t fileIndex, std::int64_t offset,
                                                            std::int64_t size) {
  if (sessionClosed_ || canceled_) throw SocketError("The receiving session is closed");
  if (!receivableIndex(fileIndex)) throw FormatError("invalid_large_file_tcp_index");
  const TransferFile& file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  const TransferFileDisposition disposition = file.disposition;
  // The start must match the record exactly. If 400 of 1000 bytes are expected to be present, only
  // offset 400 with size 1000 passes; 0 would overlap and 500 would leave a gap.
  if (size != file.size || file.skipped || file.sourceUnavailable() ||
      disposition == TransferFileDisposition::completed || disposition == TransferFileDisposition::received ||
      disposition == TransferFileDisposition::deduplicated || offset != expectedOffset(file)) {
    throw FormatError("invalid_large_file_tcp_start");
  }
  // Held in the coroutine's frame, since alive_ itself may be gone after a suspension. It is
  // checked after each await, before members are used again.
  const std::weak_ptr<bool> alive = alive_;
  // Completed small files and buffered bytes are flushed before the large file is marked active.
  co_await flushCompletedFileBatch(true);
  ensureAlive(alive);
  co_await flushPendingWrite();
  ensureAlive(alive);
  tcpDataSeen_ = true;
  largeTcpFileActive_ = true;
}

boost::asio::awaitable<void> TransferReceiver::tcpFileData(std::int64_t fileIndex, std::int64_t offset,
                                                           ByteSpan bytes) {
  if (sessionClosed_ || canceled_) throw SocketError("The receiving session is closed");
  co_await processFilePayload(fileIndex, offset, bytes);
}

boost::asio::awaitable<std::string> TransferReceiver::tcpFileFinish(std::int64_t fileIndex,
                                                                    std::string senderSha256) {
  const std::weak_ptr<bool> alive = alive_;
  // The failure is held back so that the active flag is cleared on success and on error alike, and
  // only then rethrown.
  std::exception_ptr failure;
  try {
    // Buffered bytes must be written before completeFile runs, or it would work on a part that
    // lacks its tail.
    co_await flushPendingWrite();
    ensureAlive(alive);
    if (!receivableIndex(fileIndex)) throw FormatError("invalid_large_file_tcp_index");
    const std::string fileId = activeTask->fileList()[static_cast<std::size_t>(fileIndex)].id;
    // Publication is left for later, and no acknowledgement is sent from here: the digest returned
    // below goes back through the server's callback.
    co_await completeFile(fileIndex, fileId, senderSha256,
                          {.deferPublication = true, .sendAcknowledgement = false});
  } catch (...) {
    failure = std::current_exception();
  }
  ensureAlive(alive);
  largeTcpFileActive_ = false;
  if (failure) std::rethrow_exception(failure);
  co_return senderSha256;
}

boost::asio::awaitable<void> TransferReceiver::tcpPack(ByteSpan frame) {
  // Publications queued before the pack end first, so packed files complete after them.
  const std::weak_ptr<bool> alive = alive_;
  if (publicationQueue_) co_await publicationQueue_->drain();
  ensureAlive(alive);
  tcpDataSeen_ = true;
  smallFileBatching_ = true;
  co_await processSmallFileBatchFrame(frame, false);
  ensureAlive(alive);
  co_await flushCompletedFileBatch(false);
}

boost::asio::awaitable<void> TransferReceiver::tcpSessionEnd() {
  tcpDataSeen_ = true;
  const std::weak_ptr<bool> alive = alive_;
  // The status changes before the wait, so the task shows as saving while the queue empties.
  co_await updateStatus(TransferTaskStatus::saving);
  ensureAlive(alive);
  if (publicationQueue_) co_await publicationQueue_->drain();
  ensureAlive(alive);
  // Cancellation is tested before closure, so a canceled task ends quietly even if its session is
  // closed too.
  if (canceled_) co_return;
  if (sessionClosed_) throw SocketError("The receiving session is closed");
  // Set last: by now the queued publications have drained and the session is still open.
  tcpReceptionFinished_ = true;
}

}  // namespace marrobel::receiving
