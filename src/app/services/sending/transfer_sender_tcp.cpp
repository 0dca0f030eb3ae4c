/*
 * Sends a session's files over a direct TCP client and records what the receiver confirms.
 * configureLargeFileTcp builds the client from an offer; files then go out singly or in packs, and
 * false from a send method means that this path did not carry the data and another may.
 * Confirmations gather in tcpConfirmedFiles, move in batches into activeTask and are stored while
 * sending goes on; drainTcpReceipts waits for the outstanding ones. After an await, the weak
 * tcpLife pointer is tested before members are touched, and the session number tells whether the
 * result still applies.
 */
#include "app/services/sending/transfer_sender.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_client.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {
namespace {

constexpr std::string_view kConfirmationMismatch =
    "The completed-file confirmation does not match the manifest";
constexpr std::string_view kTransferInterrupted = "Transfer interrupted";
constexpr std::string_view kResumeInterrupted = "Resume verification interrupted";

// Whether a failed direct-TCP call leaves the session free to use another transport: the client never
// completed its handshake and no file byte went out.
bool neverConnected(const LargeFileTcpSendException& error) {
  return !error.connected() && error.bytesSent() == 0;
}

// Runs spawned beside the send loop, so it owns its task and indices; only the store is a
// reference and has to outlive it. A failure goes into `done` and surfaces where
// awaitTcpFilesWrite waits for it.
boost::asio::awaitable<void> storeFiles(TaskRepository& store, TransferTask task,
                                        std::vector<std::int64_t> indices, Completer<void> done) {
  try {
    co_await store.persistFileUpdates(std::move(task), std::move(indices));
    done.tryComplete();
  } catch (const std::exception& error) {
    logWarning("Storing files confirmed over direct TCP failed: " + errorText(error));
    done.tryCompleteError(std::current_exception());
  }
}

}  // namespace

boost::asio::awaitable<bool> TransferSender::configureLargeFileTcp(
    const std::optional<boost::json::object>& offer, std::string receiver) {
  // One client per session: a second offer never drops the client the session already sends through.
  if (tcpClient) {
    logInfo("Direct TCP offer ignored: the session already has its connection");
    co_return true;
  }
  if (!offer || receiver.empty() || !activeTask) co_return false;
  // File data goes only to the address the receiver's authenticated connection comes from; an address that
  // discovery alone reported may belong to anyone on the network.
  const std::optional<std::string> address = signaling.authenticatedPeerAddress(receiver);
  if (!address) {
    logInfo("Direct TCP offer not used: no authenticated connection to the receiver");
    co_return false;
  }
  std::optional<LargeFileTcpOffer> parsed;
  try {
    parsed = LargeFileTcpOffer::fromJson(*offer);
  } catch (const std::exception& error) {
    logInfo("Direct TCP offer not used: " + errorText(error));
    co_return false;
  }
  auto client = std::make_shared<LargeFileTcpClient>(executor, clock, *address, std::move(*parsed),
                                                     activeTask->taskId, fingerprints.sha256());
  // Hands on a pause that began before the client existed, since setTcpPaused reaches only a
  // client that is already there.
  client->setPaused(pausedLocally || pausedByReceiver);
  tcpClient = std::move(client);
  co_return true;
}

void TransferSender::startDirectTcpSession() {
  // The flags are set before the loop starts, so its first step already sees the session as direct
  // TCP.
  chosenTransport = "direct_tcp";
  directTcpControl = true;
  batchMode = true;
  startSendLoopForTcp();
}

void TransferSender::startSendLoopForTcp() {
  logInfo("Direct TCP session configured");
  startSendingFiles();
  startPerformanceMonitor();
}

boost::asio::awaitable<bool> TransferSender::trySendFileOverTcp(std::int64_t fileIndex, TransferFile file) {
  if (!tcpClient) co_return false;
  const std::uint64_t session = sessionGeneration;
  // Holding this weakly does not prolong the life it tracks. It is tested before isCurrent after a
  // wait, because isCurrent itself needs the sender.
  const std::weak_ptr<const bool> life = tcpLife;
  // The receiver verifies at most that many files at once: the next file waits for the oldest receipt.
  while (tcpReceiptHandlings.size() >= kMaxTcpReceiptHandlings) {
    // The entry leaves the queue before the wait, and an error stored by its receipt is thrown
    // here, into the sending of a later file. If the limit were 4, the fifth file would wait for
    // the first one's receipt.
    Completer<void> oldest = tcpReceiptHandlings.front();
    tcpReceiptHandlings.pop_front();
    co_await oldest.wait();
    if (life.expired()) throw StateError(std::string(kTransferInterrupted));
  }
  if (!isCurrent(session) || canceled || sessionClosed || !activeTask) {
    throw StateError(sessionEndMessage.value_or(std::string(kTransferInterrupted)));
  }
  // The client may have been dropped during the wait above. From here on the local pointer keeps
  // it alive, even if the member is reset while the file is being sent.
  if (!tcpClient) co_return false;
  std::shared_ptr<LargeFileTcpClient> client = tcpClient;
  // The resume callback gets a weak pointer: with a shared one, a client holding the source would
  // also hold itself.
  const std::weak_ptr<LargeFileTcpClient> weakClient = client;
  const std::string taskId = activeTask->taskId;

  OpenedSource opened = co_await sourceFiles.openForTransfer(file.localPath, file.acknowledgedBytes);
  std::shared_ptr<SourceReader> reader = opened.reader;

  LargeFileTcpFileSource source;
  source.fileIndex = fileIndex;
  source.size = file.size;
  // Sending starts behind the acknowledged bytes: with 300 of 1000 acknowledged the offset is 300,
  // while the size stays 1000, that of the whole file.
  source.offset = file.acknowledgedBytes;
  // The callback shares ownership of the reader, so the reader lives as long as the source that
  // uses it.
  source.read = [reader](std::span<std::uint8_t> out) { return reader->readInto(out); };
  // This lambda is not a coroutine itself. It passes its captures by value to beforeTcpChunk and
  // returns that awaitable, so the running coroutine does not depend on the lambda object.
  source.beforeChunk = [this, session, life]() -> boost::asio::awaitable<void> {
    if (life.expired()) throw StateError(std::string(kTransferInterrupted));
    return beforeTcpChunk(session, life);
  };
  source.onBytesSent = [this, session, life](std::int64_t bytes) {
    if (!life.expired() && isCurrent(session)) noteTcpBytesSent(bytes);
  };
  if (file.acknowledgedBytes >= 1) {
    source.resumeHashProvider =
        [this, session, weakClient, taskId, path = file.localPath, size = file.size,
         life](ResumeHashCheckpoint checkpoint) -> boost::asio::awaitable<std::string> {
      if (life.expired()) throw StateError(std::string(kResumeInterrupted));
      return hashResumedTcpSource(std::move(checkpoint), session, weakClient, taskId, path, size, life);
    };
  }

  std::optional<TcpFileReceipt> receipt;
  // The outcome is kept in locals because the source has to be closed after success and failure
  // alike, and a catch handler cannot await. A client that connected but sent 0 bytes counts as a
  // failure, not as a fallback.
  std::exception_ptr failure;
  bool fallBack = false;
  try {
    receipt = co_await client->enqueueFile(std::move(source));
  } catch (const LargeFileTcpSendException& error) {
    fallBack = neverConnected(error);
    if (!fallBack) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await opened.close();
  } catch (const std::exception& error) {
    logDebug("Closing a sent source failed: " + errorText(error));
  }
  if (life.expired()) throw StateError(std::string(kTransferInterrupted));
  if (fallBack) {
    co_await dropTcpClient(std::move(client));
    co_return false;
  }
  if (failure) std::rethrow_exception(failure);

  // The receipt is handled beside the loop; its failure reaches the loop when the loop drains it, and is
  // dropped when the session ends first.
  Completer<void> handling;
  // Queued before the spawn, so a drain cannot miss it. The queue and the coroutine hold copies of
  // one completer, through which the coroutine's result reaches the waiting loop.
  tcpReceiptHandlings.push_back(handling);
  spawnLogged(
      executor,
      handleTcpReceipt(std::move(*receipt), fileIndex, file.id, weakClient, taskId, session, handling, life),
      "Direct TCP receipt");
  // True means that the client took the file and gave a receipt, not that the receiver has
  // confirmed it.
  co_return true;
}

// A pack has no separate receipt: once sendPack returns, its entries count as completed and are
// queued for recording right here.
boost::asio::awaitable<bool> TransferSender::trySendSmallFilePackOverTcp(
    std::vector<SmallFilePackEntry> entries) {
  if (!tcpClient) co_return false;
  const std::uint64_t session = sessionGeneration;
  const std::weak_ptr<const bool> life = tcpLife;
  std::shared_ptr<LargeFileTcpClient> client = tcpClient;
  const Bytes frame = encodeSmallFilePackFrame(entries);

  std::exception_ptr failure;
  bool fallBack = false;
  try {
    co_await client->sendPack(frame);
  } catch (const LargeFileTcpSendException& error) {
    fallBack = neverConnected(error);
    if (!fallBack) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) throw StateError(std::string(kTransferInterrupted));
  if (fallBack) {
    co_await dropTcpClient(std::move(client));
    co_return false;
  }
  if (failure) std::rethrow_exception(failure);
  // The session ended while the pack was on its way: the next session's plan tells what the receiver has.
  if (!isCurrent(session)) throw StateError(sessionEndMessage.value_or(std::string(kTransferInterrupted)));
  if (!activeTask) throw FormatError(std::string(kConfirmationMismatch));

  const TransferFiles& files = activeTask->fileList();
  // Adds up file sizes from the task rather than the length of the frame: files of 100 and 250
  // bytes count as 350.
  std::int64_t bytes = 0;
  for (const SmallFilePackEntry& entry : entries) {
    if (entry.fileIndex < 0 || entry.fileIndex >= static_cast<std::int64_t>(files.size())) {
      throw FormatError(std::string(kConfirmationMismatch));
    }
    const TransferFile& packed = files[static_cast<std::size_t>(entry.fileIndex)];
    tcpConfirmedFiles.push_back({entry.fileIndex, entry.sha256, TransferFileDisposition::completed});
    bytes += packed.size;
    raiseConfirmedOffset(entry.fileIndex, packed.id, packed.size);
  }
  noteTcpBytesSent(bytes);
  co_await recordTcpConfirmedFiles(true);
  co_return true;
}

boost::asio::awaitable<void> TransferSender::awaitTcpFilesWrite() {
  if (!tcpFilesWrite) co_return;
  const Completer<void> write = *tcpFilesWrite;
  // Emptied before the wait, so one caller takes the write and its error, and a write registered
  // meanwhile is not wiped out by a late reset.
  tcpFilesWrite.reset();
  co_await write.wait();
}

boost::asio::awaitable<void> TransferSender::recordTcpConfirmedFiles(bool due) {
  if (tcpConfirmedFiles.empty()) co_return;
  // With `due` set, recording is limited to once per interval: if that were 2 s and the last
  // record 0.5 s old, the confirmations would stay queued. The first batch has no earlier time and
  // passes; `due` false skips the limit.
  if (due && tcpFilesRecordedAt && clock.steadyNow() - *tcpFilesRecordedAt < kTcpRecordInterval) co_return;
  const std::uint64_t session = sessionGeneration;
  const std::weak_ptr<const bool> life = tcpLife;
  // Waiting for the previous write first means that its failure is thrown here, while the newer
  // confirmations are still in the queue.
  co_await awaitTcpFilesWrite();
  // Another record may have taken the files meanwhile, or the session ended.
  if (life.expired() || !isCurrent(session) || tcpConfirmedFiles.empty()) co_return;
  // Takes the whole batch at once. No await follows until the new write is registered, so later
  // confirmations land in the emptied list and wait for the next round.
  const std::vector<TcpConfirmedFile> confirmed = std::exchange(tcpConfirmedFiles, {});
  tcpFilesRecordedAt = clock.steadyNow();
  if (!activeTask) throw FormatError(std::string(kConfirmationMismatch));
  TransferFileEdit files(activeTask->files);
  std::vector<std::int64_t> indices;
  indices.reserve(confirmed.size());
  for (const TcpConfirmedFile& entry : confirmed) {
    if (entry.index < 0 || entry.index >= static_cast<std::int64_t>(files.size())) {
      throw FormatError(std::string(kConfirmationMismatch));
    }
    TransferFile& file = files.change(static_cast<std::size_t>(entry.index));
    file = file.copyWith({.acknowledgedBytes = file.size,
                          .disposition = entry.disposition,
                          .sha256 = entry.sha256,
                          .skipped = false});
    indices.push_back(entry.index);
  }
  activeTask = activeTask->copyWith({.files = files.finish()}, now());
  // The store writes in submission order: the write runs beside the next files.
  Completer<void> write;
  tcpFilesWrite = write;
  spawnLogged(executor, storeFiles(store, *activeTask, std::move(indices), write), "Storing confirmed files");
  notifyListeners();
}

// The order matters: a finishing receipt can add a confirmation, so receipts come first, then a
// record without the time limit, then the write it started. With the limit applied, the last
// confirmations could stay queued.
boost::asio::awaitable<void> TransferSender::drainTcpReceipts() {
  const std::weak_ptr<const bool> life = tcpLife;
  while (!tcpReceiptHandlings.empty()) {
    Completer<void> oldest = tcpReceiptHandlings.front();
    tcpReceiptHandlings.pop_front();
    co_await oldest.wait();
    if (life.expired()) co_return;
  }
  co_await recordTcpConfirmedFiles(false);
  if (life.expired()) co_return;
  co_await awaitTcpFilesWrite();
}

bool TransferSender::hasTcpClient() const {
  return tcpClient != nullptr;
}

void TransferSender::releaseTcp() {
  tcpReceiptHandlings.clear();
  // Confirmations of the released session not yet written stay out of the task: the receiver's next plan
  // reports the files it holds.
  tcpConfirmedFiles.clear();
  tcpFilesRecordedAt.reset();
  tcpFilesWrite.reset();
  tcpBytesSent = 0;
  // Frees a stream that a pause holds in beforeTcpChunk; that loop then tests the session again
  // instead of waiting for a resume.
  if (tcpPauseWaiter) {
    tcpPauseWaiter->tryComplete();
    tcpPauseWaiter.reset();
  }
  // The member is empty at once, so late receipts fail tcpWorkCurrent, while the lambda's copy
  // holds the client for the close.
  if (std::shared_ptr<LargeFileTcpClient> client = std::exchange(tcpClient, nullptr)) {
    spawnLogged(
        executor, [client] { return client->close(); }, "Closing the direct TCP connection");
  }
}

void TransferSender::setTcpPaused(bool paused) {
  if (tcpClient) tcpClient->setPaused(paused);
  // Wakes the stream on a pause as well as on a resume. The loop in beforeTcpChunk reads the pause
  // flags itself, so they need their new values by the time it runs.
  if (tcpPauseWaiter) {
    tcpPauseWaiter->tryComplete();
    tcpPauseWaiter.reset();
  }
}

boost::asio::awaitable<void> TransferSender::beforeTcpChunk(std::uint64_t session,
                                                            std::weak_ptr<const bool> life) {
  // Between records a pause holds the stream; the end of the session stops it.
  while (true) {
    if (life.expired()) throw StateError(std::string(kTransferInterrupted));
    if (!isCurrent(session) || canceled || sessionClosed) {
      throw StateError(sessionEndMessage.value_or(std::string(kTransferInterrupted)));
    }
    if (!pausedLocally && !pausedByReceiver) co_return;
    if (!tcpPauseWaiter) tcpPauseWaiter.emplace();
    Completer<void> waiter = *tcpPauseWaiter;
    co_await waiter.wait();
  }
}

// The session number alone is not enough, as dropTcpClient can remove the client within a running
// session. A destroyed client locks to null, which cannot equal tcpClient because that was found
// non-null just before.
bool TransferSender::tcpWorkCurrent(std::uint64_t session, const std::weak_ptr<LargeFileTcpClient>& client,
                                    const std::string& taskId) const {
  if (!isCurrent(session) || canceled || sessionClosed || !tcpClient) return false;
  if (client.lock() != tcpClient) return false;
  return activeTask && activeTask->taskId == taskId;
}

boost::asio::awaitable<void> TransferSender::resumeTcpCheckpoint(
    std::function<boost::asio::awaitable<void>()> clientCheckpoint, std::uint64_t session,
    std::weak_ptr<LargeFileTcpClient> client, std::string taskId, std::weak_ptr<const bool> life) {
  // The client's checkpoint may suspend, so the session, client and task are tested after it and
  // not before.
  co_await clientCheckpoint();
  if (life.expired() || !tcpWorkCurrent(session, client, taskId)) {
    throw StateError(std::string(kResumeInterrupted));
  }
}

boost::asio::awaitable<std::string> TransferSender::hashResumedTcpSource(
    std::function<boost::asio::awaitable<void>()> clientCheckpoint, std::uint64_t session,
    std::weak_ptr<LargeFileTcpClient> client, std::string taskId, std::string path, std::int64_t size,
    std::weak_ptr<const bool> life) {
  // The opener captures this service and the path instead of the sender, so opening the source
  // needs no test of `life`.
  SourceFileService& sources = sourceFiles;
  FileFingerprintService::OpenSource openSource = [&sources, path] { return sources.open(path); };
  // A checkpoint either lets the hashing go on or throws, which is how an ended session stops the
  // hash of a long file. `life` is tested before the member call, since that call needs the
  // sender.
  FileFingerprintService::ReadCheckpoint checkpoint = [this, clientCheckpoint, session, client, taskId,
                                                       life]() -> boost::asio::awaitable<void> {
    if (life.expired()) throw StateError(std::string(kResumeInterrupted));
    return resumeTcpCheckpoint(clientCheckpoint, session, client, taskId, life);
  };
  FileFingerprintService& service = fingerprints;
  co_return co_await service.hashResumedSource(std::move(openSource), std::move(checkpoint), size);
}

boost::asio::awaitable<void> TransferSender::handleTcpReceipt(TcpFileReceipt receipt, std::int64_t fileIndex,
                                                              std::string fileId,
                                                              std::weak_ptr<LargeFileTcpClient> client,
                                                              std::string taskId, std::uint64_t session,
                                                              Completer<void> handling,
                                                              std::weak_ptr<const bool> life) {
  try {
    const std::string digest = co_await receipt.acknowledged();
    // A receipt for a session that ended or was replaced changes nothing: the next session's plan says what
    // the receiver holds.
    if (life.expired() || !tcpWorkCurrent(session, client, taskId)) {
      // Completed without an error, so whoever waits for this receipt is released and makes its
      // own test of the session.
      handling.tryComplete();
      co_return;
    }
    // Index and id both have to match the current list, so a digest cannot be put on a different
    // file that now has the same index.
    const TransferFiles& current = activeTask->fileList();
    if (fileIndex < 0 || fileIndex >= static_cast<std::int64_t>(current.size()) ||
        current[static_cast<std::size_t>(fileIndex)].id != fileId) {
      throw FormatError(std::string(kConfirmationMismatch));
    }
    const TransferFile& received = current[static_cast<std::size_t>(fileIndex)];
    tcpConfirmedFiles.push_back({fileIndex, digest, TransferFileDisposition::received});
    raiseConfirmedOffset(fileIndex, received.id, received.size);
    // This may leave the file queued because of the time limit, so a completed `handling` does not
    // yet mean that the file is stored.
    co_await recordTcpConfirmedFiles(true);
    handling.tryComplete();
  } catch (const std::exception& error) {
    logDebug("Direct TCP receipt of file " + std::to_string(fileIndex) + " failed: " + errorText(error));
    // The waiter gets the error, either trySendFileOverTcp at its limit or drainTcpReceipts.
    handling.tryCompleteError(std::current_exception());
  }
}

boost::asio::awaitable<void> TransferSender::dropTcpClient(std::shared_ptr<LargeFileTcpClient> client) {
  logInfo("Direct TCP connection not available; the session goes on without it");
  // Cleared before the close is awaited, so sends that start meanwhile return false at once. If
  // the member already holds another client, that one stays.
  if (tcpClient == client) tcpClient.reset();
  co_await client->close();
}

// Direct TCP keeps its own count of the session's bytes and feeds the send loop's count and rate, which the
// monitor and the screens read.
void TransferSender::noteTcpBytesSent(std::int64_t bytes) {
  // Single files report here while their data goes out; a pack reports once, with the sum of its
  // files, after sendPack has returned.
  tcpBytesSent += bytes;
  sentBytes += bytes;
  usedDirectTcp = true;
  updateSpeed();
}

boost::asio::awaitable<void> TransferSender::finishTcp() {
  // The copy keeps the client alive through finish(), even if releaseTcp empties the member during
  // the wait.
  const std::shared_ptr<LargeFileTcpClient> client = tcpClient;
  // A client that never connected carried nothing: there is no connection to end.
  if (!client || !client->isConnected()) co_return;
  co_await client->finish();
}

}  // namespace marrobel::sending
