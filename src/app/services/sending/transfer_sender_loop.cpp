/*
 * Sends the files of the active task in index order and ends the transfer once the receiver has
 * confirmed them. startSendingFiles runs one loop at a time; for each file runSendLoop skips it,
 * packs it with its small neighbours in sendPack, or sends it alone in sendSingleFile, over TCP
 * where that works and else as frames on the data channel. Files sent as frames wait in
 * pendingCompletions until the drain methods see their acknowledgement and store them as
 * completed. The session number passed along is checked after suspensions, because pausing,
 * closing or a new session can change the shared members meanwhile. finishTransfer requires the
 * queue to be drained before it announces the end.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/sending/transfer_sender_data_path.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {
namespace {

// The text stored for a failure that ends the loop: the message itself for the failures the loop raises.
std::string failureText(std::exception_ptr failure) {
  try {
    // Rethrown only to choose by type. The specific handlers stand first because handlers are
    // tried in order and the first match wins.
    std::rethrow_exception(failure);
  } catch (const StateError& error) {
    return error.message();
  } catch (const FormatError& error) {
    return error.code();
  } catch (const std::exception& error) {
    return errorText(error);
  } catch (...) {
    return "Unknown error";
  }
}

// Reads the sources of a pack whole in a few jobs on the file I/O workers, each job a contiguous run of at
// least kPackReadBatch files, so that a pack costs a handful of round trips rather than several per file.
boost::asio::awaitable<std::vector<SmallSourceContent>> readSmallFilePackSources(
    SourceFileService& sources, std::vector<std::pair<std::string, std::int64_t>> reads) {
  // Computed before reads is moved away. 20 files make (20 + 7) / 8 = 3 runs; 100 files would make
  // 13 and are held to 8.
  const std::size_t runs =
      std::min<std::size_t>(static_cast<std::size_t>(data_path::kPackReadConcurrency),
                            (reads.size() + data_path::kPackReadBatch - 1) / data_path::kPackReadBatch);
  co_return co_await mapInRuns(std::move(reads), runs,
                               [&sources](const std::vector<std::pair<std::string, std::int64_t>>& run) {
                                 return sources.readSmallFiles(run);
                               });
}

// Waits until reads started ahead have ended, whatever they came to: nobody takes them any more.
boost::asio::awaitable<void> settleReadAhead(TransferSender::PackReadAhead ahead) {
  try {
    co_await ahead.contents.wait();
  } catch (const std::exception&) {
  }
}

// Dispositions that leave nothing to send. Both the loop and canPackSmallFile ask here, so a file
// the loop passes over never enters a new pack.
bool skippedWhileSending(TransferFileDisposition disposition) {
  return disposition == TransferFileDisposition::completed ||
         disposition == TransferFileDisposition::received ||
         disposition == TransferFileDisposition::deduplicated ||
         disposition == TransferFileDisposition::sourceDeleted ||
         disposition == TransferFileDisposition::sourceChanged;
}

// The state a resumed file's whole-source hash shares with the file's frame loop.
struct ResumeHash {
  // Makes a second start do nothing, and tells the cleanup whether there is a result to wait for.
  bool started = false;
  // Set by the frame loop when it fails or stops; the job sees it at its next checkpoint and ends.
  bool aborted = false;
  // Completed by the job with a digest or with its error, so a wait on it ends in both cases.
  Completer<std::string> result;
};

}  // namespace

bool canPackSmallFile(const TransferFile& file) {
  // Nothing may be acknowledged yet, because a pack entry carries the file's bytes from the
  // beginning. The limit is inclusive: 65536 bytes fit, 65537 do not.
  return file.size >= 0 && file.size <= data_path::kPackFileLimit && file.acknowledgedBytes == 0 &&
         !file.skipped && !skippedWhileSending(file.disposition);
}

boost::asio::awaitable<void> waitForTransferAcknowledgement(Completer<void> waiter, std::string message,
                                                            Clock& clock, Duration timeout) {
  // Only a timeout is replaced by the caller's message. An error set on the waiter itself, as
  // abortPendingAcknowledgements does, passes through unchanged.
  bool timedOut = false;
  try {
    co_await waiter.wait(timeout, clock);
  } catch (const TimeoutError&) {
    timedOut = true;
  }
  if (timedOut) throw TimeoutError(std::move(message));
}

// ---- The loop and its session.

void TransferSender::startSendingFiles() {
  // A set sendLoop means that a loop is running, which keeps two loops from sending the same
  // files.
  if (disposed || sessionClosed || sendLoop) return;
  const std::uint64_t session = sessionGeneration;
  Completer<void> done;
  sendLoop = done;
  auto run = [this, session, done]() mutable -> boost::asio::awaitable<void> {
    co_await sendFiles(session);
    // Cleared before done is completed, so that whoever waits in finishSendLoop finds the place
    // free and may start the next loop.
    if (sendLoop) sendLoop.reset();
    done.tryComplete();
  };
  spawnLogged(executor, std::move(run), "Send loop");
}

boost::asio::awaitable<void> TransferSender::finishSendLoop() {
  if (!sendLoop) co_return;
  // Waits on a copy, because the loop resets the member before it completes.
  const Completer<void> loop = *sendLoop;
  co_await loop.wait();
}

boost::asio::awaitable<void> TransferSender::sendFiles(std::uint64_t session) {
  if (!activeTask || (!dataChannel && !hasTcpClient())) co_return;
  // The exception is kept and handled after the try block, since the steps that follow it must be
  // awaited and a catch block cannot do that.
  std::exception_ptr failure;
  try {
    co_await runSendLoop(session);
  } catch (...) {
    failure = std::current_exception();
  }
  // No read started for a pack outlives the loop.
  co_await settlePackReadAhead();
  // A failure of a loop whose session has ended says nothing about the current one and must not
  // change the task.
  if (!failure || disposed || sessionClosed || !isCurrent(session)) co_return;
  logInfo("Send loop stopped: " + errorText(failure));
  // A transport failure leaves the task to be continued later; other failures end it with their
  // own text.
  if (isRecoverableTransferTransportError(failure)) {
    co_await transitionAfterRecoverableInterruption(std::string(data_path::text::kConnectionInterrupted));
  } else {
    co_await fail(failureText(failure), true);
  }
}

// Expects activeTask to be set. The status is stored and shown before the first file; after that
// each round looks at activeTask afresh, since the methods it awaits replace it.
boost::asio::awaitable<void> TransferSender::runSendLoop(std::uint64_t session) {
  activeTask =
      activeTask->copyWith({.status = statusAfterPauseChange(pausedLocally, pausedByReceiver)}, now());
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (!isCurrent(session)) co_return;
  notifyListeners();
  std::int64_t index = 0;
  while (true) {
    if (!activeTask) co_return;
    // An empty list goes straight to the end of the transfer.
    if (index >= static_cast<std::int64_t>(activeTask->fileList().size())) {
      co_await finishTransfer(session);
      co_return;
    }
    if (stopRequested(session)) co_return;
    co_await waitUntilFilePrepared(index);
    if (stopRequested(session) || !activeTask) co_return;
    // A copy, because a reference into the list would not survive activeTask being replaced.
    const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(index)];
    if (skippedWhileSending(file.disposition)) {
      ++index;
      continue;
    }
    if (batchMode && canPackSmallFile(file)) {
      // No value means that the file at index could not be packed. It then goes through
      // sendSingleFile, which also finds out whether its source is gone or changed.
      const std::optional<std::int64_t> next = co_await sendPack(session, index);
      if (stopRequested(session)) co_return;
      if (next) {
        index = *next;
        continue;
      }
    }
    co_await sendSingleFile(session, index);
    if (stopRequested(session)) co_return;
    ++index;
  }
}

// ---- One file as frames.

boost::asio::awaitable<void> TransferSender::sendSingleFile(std::uint64_t session, std::int64_t index) {
  // The steps run in a fixed order: check the source, try TCP, send the frames while the digest is
  // made, wait for the write confirmation, announce the file as complete, and queue its
  // acknowledgement.
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(index)];
  const std::optional<SourceFileMetadata> metadata = co_await sourceFiles.stat(file.localPath);
  if (stopRequested(session)) co_return;
  if (!metadata) {
    co_await markSourceUnavailable(index, TransferFileDisposition::sourceDeleted);
    co_return;
  }
  // A modification time below 1 on either side counts as unknown, and then the size alone decides.
  // With both known they must be equal.
  const bool unchanged = metadata->size == file.size && (metadata->modifiedAt < 1 || file.modifiedAt < 1 ||
                                                         metadata->modifiedAt == file.modifiedAt);
  if (!unchanged) {
    co_await markSourceUnavailable(index, TransferFileDisposition::sourceChanged);
    co_return;
  }
  if (hasTcpClient()) {
    // Files already sent as frames are settled before the transport changes.
    if (dataChannel) {
      co_await drainAllFileCompletions(session);
      if (stopRequested(session)) co_return;
    }
    // True ends the work for this file. False falls back to frames on the data channel below.
    if (co_await trySendFileOverTcp(index, file)) co_return;
    if (stopRequested(session)) co_return;
  }
  // The local shared pointer keeps the channel alive through the suspensions below, even if the
  // member is reset.
  const std::shared_ptr<SendChannel> channel = dataChannel;
  if (!channel) throw SocketError(std::string(data_path::text::kTcpNotReady));
  const std::int64_t size = file.size;
  const bool small = size >= 0 && size <= data_path::kSmallFileLimit;
  const bool batched = batchMode && small;
  // A large file starts only after the earlier files are acknowledged; small ones may overlap
  // within the window.
  if (!small) {
    co_await drainAllFileCompletions(session);
    if (stopRequested(session)) co_return;
  }
  // Keeps a resume point inside the file: 10 bytes acknowledged of a file of 4 give 4, so nothing
  // is sent, and a negative size gives 0.
  const std::int64_t start =
      std::clamp<std::int64_t>(file.acknowledgedBytes, 0, std::max<std::int64_t>(size, 0));
  std::optional<Completer<void>> writeConfirmation;
  // Registered before the first frame leaves, so a quick confirmation finds its entry. A batched
  // file, or one with no bytes left to send, has nothing to wait for here.
  if (start < size && !batched) {
    writeConfirmation.emplace();
    writeConfirmations.insert_or_assign(file.id, *writeConfirmation);
  }
  windowOvershootUsed = false;

  OpenedSource source = co_await sourceFiles.openForTransfer(file.localPath, start);
  std::shared_ptr<Sha256Session> stream;
  // The digest comes from one of three places: the task if it has one, a running hash when sending
  // from byte 0, or a separate hash of the whole source when resuming, because the frames then
  // hold only the tail.
  const bool knownDigest = !file.sha256.empty();
  const bool resumeHashNeeded = !knownDigest && start > 0;
  auto resume = std::make_shared<ResumeHash>();
  // Called after each frame and once more after the loop. The second place matters when start
  // equals size and no frame is sent.
  auto startResumeHash = [&] {
    if (!resumeHashNeeded || resume->started) return;
    resume->started = true;
    // The job holds the shared state and copies of path and size, not references to this method's
    // locals.
    auto job = [this, resume, session, path = file.localPath,
                fileSize = size]() -> boost::asio::awaitable<void> {
      FileFingerprintService::OpenSource openSource = [this, path]() { return sourceFiles.open(path); };
      FileFingerprintService::ReadCheckpoint readCheckpoint = [this, resume,
                                                               session]() -> boost::asio::awaitable<void> {
        // Moves to the sender's executor before the pause and stop flags are read, which the frame
        // loop uses as well.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        // Hashing rests while the transfer is paused and looks again every 20 ms; an abort or a
        // stop ends the rest at once at the next look.
        while ((pausedLocally || pausedByReceiver) && !resume->aborted && !stopRequested(session)) {
          co_await clock.sleep(data_path::kResumeHashPoll);
        }
        if (resume->aborted || stopRequested(session)) {
          throw StateError(std::string(data_path::text::kResumeInterrupted));
        }
      };
      try {
        std::string digest = co_await fingerprints.hashResumedSource(std::move(openSource),
                                                                     std::move(readCheckpoint), fileSize);
        resume->result.tryComplete(std::move(digest));
      } catch (...) {
        // Without this the waits on result in this method would not end after a failed hash.
        resume->result.tryCompleteError(std::current_exception());
      }
    };
    spawnLogged(executor, std::move(job), "Resume hash");
  };

  std::exception_ptr failure;
  bool stopped = false;
  std::optional<std::string> streamDigest;
  std::optional<std::string> resumeDigest;
  try {
    if (!knownDigest && start == 0) stream = co_await fingerprints.sha256().start();
    std::int64_t offset = start;
    // One buffer serves all frames, with the payload read in directly behind the header. It is no
    // larger than the rest of the file needs, and at most 20 + 262124 = 262144 bytes.
    Bytes buffer(data_path::kFrameHeaderBytes +
                 static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(size - start, 0),
                                                                 data_path::kMaxFramePayload)));
    // A file of 300000 bytes sent from 0 makes two frames: 262124 bytes at offset 0 and 37876 at
    // offset 262124.
    while (offset < size) {
      if (stopRequested(session)) {
        stopped = true;
        break;
      }
      // Three gates before each frame: the pause, the receiver's window and the channel's own
      // buffer. Each may suspend, hence the second look at the stop state after them.
      co_await waitWhilePaused();
      co_await waitForReceiverWindow(start, file.id, offset);
      co_await waitForBackpressure(*channel);
      if (stopRequested(session)) {
        stopped = true;
        break;
      }
      const auto n =
          static_cast<std::size_t>(std::min<std::int64_t>(size - offset, data_path::kMaxFramePayload));
      // The read may return less than asked, so the header, the hash and the offset below use the
      // count really read. Zero means that the source has ended.
      const std::size_t read = co_await source.reader->readInto(
          std::span<std::uint8_t>(buffer).subspan(data_path::kFrameHeaderBytes, n));
      if (read == 0) break;
      data_path::writeFrameHeader(buffer, static_cast<std::uint32_t>(index),
                                  static_cast<std::uint64_t>(offset), static_cast<std::uint32_t>(read));
      co_await sendDataMessage(*channel, ByteSpan(buffer.data(), data_path::kFrameHeaderBytes + read));
      bufferedAmount = channel->bufferedAmount();
      // Hashes the payload without its header, and before the next read overwrites the buffer.
      if (stream) co_await stream->add(ByteSpan(buffer.data() + data_path::kFrameHeaderBytes, read));
      sentBytes += static_cast<std::int64_t>(read);
      updateSpeed();
      startResumeHash();
      offset += static_cast<std::int64_t>(read);
    }
    if (!stopped) {
      // A source that ends early changed under us: what was read is not the file that was offered.
      if (offset < size) throw StateError(file.name + std::string(data_path::text::kChangedSize));
      if (stream) streamDigest = co_await stream->finish();
      startResumeHash();
      // The frames may be out before the hash is done; the file cannot be announced without its
      // digest.
      if (resume->started) resumeDigest = co_await resume->result.wait();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || stopped) {
    // Set before the wait, so that the job gives up at its next checkpoint. The job is waited for
    // because it reads the source on its own and must not outlast this method; its error adds
    // nothing to the failure already held.
    resume->aborted = true;
    if (resume->started) {
      try {
        co_await resume->result.wait();
      } catch (const std::exception&) {
      }
    }
  }
  // Session and source are released on success, failure and stop alike. An error in doing so is
  // logged only, so that it does not hide the real outcome.
  if (stream) {
    try {
      co_await stream->dispose();
    } catch (const std::exception& error) {
      logDebug("SHA-256 session not disposed: " + errorText(error));
    }
  }
  try {
    co_await source.close();
  } catch (const std::exception& error) {
    logDebug("Source not closed: " + errorText(error));
  }
  // Thrown again only now, after the cleanup that had to be awaited.
  if (failure) std::rethrow_exception(failure);
  if (stopped || stopRequested(session)) co_return;

  // A digest the task already has wins and is not computed again.
  std::string digest = knownDigest ? file.sha256 : streamDigest ? *streamDigest : resumeDigest.value_or("");
  if (digest.empty()) throw StateError(std::string(data_path::text::kNoDigestPrefix) + file.name);
  if (batched) {
    // Held back for flushSmallFileCompletionBatch, which puts many digests into the task at once;
    // outside a batch the file is stored right here.
    batchDigests[index] = digest;
  } else if (digest != file.sha256) {
    TransferFileEdit files(activeTask->files);
    TransferFile& changed = files.change(static_cast<std::size_t>(index));
    changed = changed.copyWith({.sha256 = digest});
    activeTask = activeTask->copyWith({.files = files.finish()}, now());
    TransferTask task = *activeTask;
    co_await store.persistFileUpdate(std::move(task), index);
    if (stopRequested(session)) co_return;
  }
  if (writeConfirmation) {
    // The entry leaves the map whether the confirmation came or not, so it cannot be matched to a
    // later attempt.
    const Completer<void> waiter = *writeConfirmation;
    try {
      co_await waitForTransferAcknowledgement(waiter, std::string(data_path::text::kWriteTimeout), clock,
                                              data_path::kAcknowledgementWait);
    } catch (...) {
      failure = std::current_exception();
    }
    writeConfirmations.erase(file.id);
    if (failure) std::rethrow_exception(failure);
  }
  if (stopRequested(session)) co_return;
  Completer<void> completion;
  // Registered before the completion message is sent, since the acknowledgement may arrive while
  // the send is still being awaited.
  completionAcks.insert_or_assign(file.id, completion);
  if (batched) {
    // A batched file is announced by a binary frame on the data channel, the others by a JSON
    // control message.
    Bytes frame = encodeSmallFileCompleteFrame(index, digest);
    co_await sendSmallFileBatchFrame(session, std::move(frame));
  } else {
    boost::json::object message;
    message["type"] = "file_complete";
    message["taskId"] = activeTask->taskId;
    message["fileIndex"] = index;
    message["fileId"] = file.id;
    message["sha256"] = digest;
    co_await sendLoopControl(std::move(message));
  }
  if (stopRequested(session)) co_return;
  pendingCompletions.push_back(PendingFileCompletion{index, file.id, size, completion});
  // The whole size is added even for a resumed file, because drainOldestFileCompletion subtracts
  // the whole size again.
  unacknowledgedBytes += size;
  // A small file lets the loop go on while the window has room; a large one is acknowledged before
  // the next file starts.
  if (small) {
    co_await drainFileCompletionsToWindow(session);
  } else {
    co_await drainAllFileCompletions(session);
  }
}

// ---- Packs of small files.

boost::asio::awaitable<std::optional<std::int64_t>> TransferSender::sendPack(std::uint64_t session,
                                                                             std::int64_t index) {
  // A copy, as the reads below suspend and activeTask may be replaced.
  const TransferTask task = *activeTask;
  std::vector<SmallFilePackEntry> entries = co_await prepareSmallFilePack(task, index);
  if (entries.empty()) co_return std::nullopt;
  // The entries are consecutive, so files 4, 5 and 6 give 7. This is also returned on a stop,
  // where the caller tests the stop first and does not use it.
  const std::int64_t next = entries.back().fileIndex + 1;
  co_await waitWhilePaused();
  if (stopRequested(session)) co_return next;
  if (hasTcpClient()) {
    if (dataChannel) {
      co_await drainAllFileCompletions(session);
      if (stopRequested(session)) co_return next;
    }
    // The next pack's sources are read while the receiver stores this one.
    startPackReadAhead(next);
    // When TCP does not take the pack, the same entries are sent as one frame below.
    if (co_await trySendSmallFilePackOverTcp(entries)) co_return next;
    if (stopRequested(session)) co_return next;
  }
  if (!dataChannel) throw SocketError(std::string(data_path::text::kTcpNotReady));
  // The whole pack is registered before its frame is sent, so that no acknowledgement can come too
  // early. Nothing suspends inside the loop, which keeps the reference into activeTask valid.
  for (const SmallFilePackEntry& entry : entries) {
    const TransferFile& file = activeTask->fileList()[static_cast<std::size_t>(entry.fileIndex)];
    Completer<void> completion;
    completionAcks.insert_or_assign(file.id, completion);
    batchDigests[entry.fileIndex] = entry.sha256;
    pendingCompletions.push_back(PendingFileCompletion{entry.fileIndex, file.id, file.size, completion});
    unacknowledgedBytes += file.size;
    sentBytes += file.size;
  }
  Bytes frame = encodeSmallFilePackFrame(entries);
  co_await sendSmallFileBatchFrame(session, std::move(frame));
  updateSpeed();
  co_await drainFileCompletionsToWindow(session);
  co_return next;
}

boost::asio::awaitable<std::vector<SmallFilePackEntry>> TransferSender::prepareSmallFilePack(
    const TransferTask& task, std::int64_t startIndex, bool allowPreviouslyTransferred,
    std::optional<std::int64_t> endIndexExclusive, std::int64_t maximumFileBytes, std::int64_t maximumFiles,
    std::int64_t maximumFrameBytes, std::optional<std::int64_t> preparedThroughOverride) {
  // The run of files the pack may hold is known from the task alone; their sources are then read a few at
  // a time, and the pack keeps them in order up to the first one that cannot be packed.
  const std::vector<std::pair<TransferFile, std::int64_t>> candidates =
      smallFilePackCandidates(task, startIndex, allowPreviouslyTransferred, endIndexExclusive,
                              maximumFileBytes, maximumFiles, maximumFrameBytes, preparedThroughOverride);
  std::vector<std::pair<std::string, std::int64_t>> reads;
  for (const auto& [file, index] : candidates) reads.emplace_back(file.localPath, file.size);
  std::vector<SmallSourceContent> contents;
  // Taken out of the member before anything is awaited, so the result has one user and
  // startPackReadAhead finds the place free.
  std::optional<PackReadAhead> ahead = std::move(packReadAhead);
  packReadAhead.reset();
  // Paths and sizes must match exactly. If the candidates have changed since, the early reads are
  // waited out and dropped, and the sources are read again.
  if (ahead && ahead->reads == reads) {
    contents = co_await ahead->contents.wait();
  } else {
    if (ahead) co_await settleReadAhead(std::move(*ahead));
    contents = co_await readSmallFilePackSources(sourceFiles, std::move(reads));
  }
  std::vector<SmallFilePackEntry> entries;
  for (std::size_t position = 0; position < candidates.size() && position < contents.size(); ++position) {
    const auto& [file, index] = candidates[position];
    std::optional<SmallFilePackEntry> entry =
        packEntryFromContent(file, index, std::move(contents[position]));
    // The pack ends at the first file that no longer fits its record; the entries before it are
    // still sent, and the next round begins at that file.
    if (!entry) co_return entries;
    entries.push_back(std::move(*entry));
  }
  co_return entries;
}

// Works from the task alone and opens no file. The result is one unbroken run from startIndex,
// which sendPack relies on when it takes the last index plus one as the next file.
std::vector<std::pair<TransferFile, std::int64_t>> TransferSender::smallFilePackCandidates(
    const TransferTask& task, std::int64_t startIndex, bool allowPreviouslyTransferred,
    std::optional<std::int64_t> endIndexExclusive, std::int64_t maximumFileBytes, std::int64_t maximumFiles,
    std::int64_t maximumFrameBytes, std::optional<std::int64_t> preparedThroughOverride) const {
  std::vector<std::pair<TransferFile, std::int64_t>> candidates;
  const TransferFiles& files = task.fileList();
  const std::int64_t prepared = preparedThroughOverride.value_or(preparedThrough);
  std::int64_t estimate = static_cast<std::int64_t>(kSmallFileBatchHeaderBytes);
  for (std::int64_t index = startIndex; index < static_cast<std::int64_t>(files.size()); ++index) {
    if (endIndexExclusive && index >= *endIndexExclusive) break;
    // Files from the prepared mark on are not ready yet and end the run.
    if (index >= prepared || static_cast<std::int64_t>(candidates.size()) >= maximumFiles) break;
    const TransferFile& file = files[static_cast<std::size_t>(index)];
    // This variant also admits files that are already acknowledged or completed; only skipped,
    // deleted, changed or oversized ones end the run.
    if (allowPreviouslyTransferred) {
      if (file.size < 0 || file.size > maximumFileBytes || file.skipped ||
          file.disposition == TransferFileDisposition::sourceDeleted ||
          file.disposition == TransferFileDisposition::sourceChanged) {
        break;
      }
    } else if (!canPackSmallFile(file)) {
      break;
    }
    estimate += file.size + static_cast<std::int64_t>(kSmallFilePackEntryHeaderBytes);
    // The first file is taken even if it exceeds the frame limit by itself, as otherwise the run
    // would be empty and the pack could not advance.
    if (!candidates.empty() && estimate > maximumFrameBytes) break;
    candidates.emplace_back(file, index);
  }
  return candidates;
}

void TransferSender::startPackReadAhead(std::int64_t startIndex) {
  // At most one set of reads is held at a time.
  if (packReadAhead || !activeTask) return;
  std::vector<std::pair<std::string, std::int64_t>> reads;
  for (const auto& [file, index] : smallFilePackCandidates(*activeTask, startIndex))
    reads.emplace_back(file.localPath, file.size);
  if (reads.empty()) return;
  // The list is copied here and moved into the job below: prepareSmallFilePack compares the copy
  // with what it needs.
  PackReadAhead ahead{reads, {}};
  Completer<std::vector<SmallSourceContent>> contents = ahead.contents;
  packReadAhead = std::move(ahead);
  // Only the source service, which outlives every sender, and the completer are used.
  spawnLogged(
      executor,
      [&sources = sourceFiles, reads = std::move(reads), contents]() mutable -> boost::asio::awaitable<void> {
        try {
          contents.complete(co_await readSmallFilePackSources(sources, std::move(reads)));
        } catch (...) {
          // The error is kept for whoever takes the contents, so a failed early read surfaces only
          // when its pack is prepared.
          contents.completeError(std::current_exception());
        }
      },
      "Reading the next pack ahead");
}

// The member is emptied first, so a second call has nothing to wait for.
boost::asio::awaitable<void> TransferSender::settlePackReadAhead() {
  std::optional<PackReadAhead> ahead = std::move(packReadAhead);
  packReadAhead.reset();
  if (ahead) co_await settleReadAhead(std::move(*ahead));
}

// A file read for a pack becomes an entry when it is still the file the task recorded; none ends the pack
// there.
std::optional<SmallFilePackEntry> TransferSender::packEntryFromContent(const TransferFile& file,
                                                                       std::int64_t index,
                                                                       SmallSourceContent content) {
  // A source that is missing or has changed is tested before the read error. It gives no entry,
  // and sendSingleFile later marks the file; a read error on an unchanged source ends the loop
  // instead.
  if (!content.metadata || content.metadata->size != file.size) return std::nullopt;
  if (file.modifiedAt > 0 && content.metadata->modifiedAt > 0 &&
      file.modifiedAt != content.metadata->modifiedAt) {
    return std::nullopt;
  }
  if (content.error) std::rethrow_exception(content.error);
  if (!content.bytes ||
      content.bytes->size() < static_cast<std::size_t>(std::max<std::int64_t>(file.size, 0))) {
    throw StateError(std::string(data_path::text::kNoDigestPrefix) + file.name);
  }
  // Size and time agree but the content does not match the recorded digest, so the file is not
  // sent under it.
  if (!file.sha256.empty() && file.sha256 != content.sha256) {
    throw StateError(file.name + std::string(data_path::text::kChangedWhilePacking));
  }
  SmallFilePackEntry entry;
  entry.fileIndex = index;
  entry.sha256 = std::move(content.sha256);
  // The entry holds only a view of the bytes, so their owner travels with it. The view is taken
  // first, while content.bytes still leads to the buffer.
  entry.bytes = ByteSpan(*content.bytes);
  entry.owner = std::move(content.bytes);
  return entry;
}

// ---- Sources that went away.

boost::asio::awaitable<void> TransferSender::markSourceUnavailable(std::int64_t index,
                                                                   TransferFileDisposition disposition) {
  // Other dispositions are not reasons for a missing source and change nothing.
  if (disposition != TransferFileDisposition::sourceDeleted &&
      disposition != TransferFileDisposition::sourceChanged) {
    co_return;
  }
  if (!activeTask || index < 0 || index >= static_cast<std::int64_t>(activeTask->fileList().size()))
    co_return;
  const std::uint64_t session = sessionGeneration;
  TransferFileEdit files(activeTask->files);
  TransferFile& file = files.change(static_cast<std::size_t>(index));
  // Progress goes back to 0 because bytes acknowledged from the old source say nothing about the
  // file any more.
  file = file.copyWith({.acknowledgedBytes = 0, .disposition = disposition, .skipped = true});
  // Copied out, since the reference belongs to the edit that finish ends.
  const std::string fileId = file.id;
  activeTask = activeTask->copyWith({.files = files.finish()}, now());
  TransferTask task = *activeTask;
  // Stored before the receiver is told, so a failed message does not lose the mark.
  co_await store.persistFileUpdate(std::move(task), index);
  if (!isCurrent(session)) co_return;
  boost::json::object message;
  message["type"] = "source_unavailable";
  message["taskId"] = activeTask->taskId;
  message["fileIndex"] = index;
  message["fileId"] = fileId;
  message["reason"] = TransferFileDispositionValue::value(disposition);
  co_await sendLoopControl(std::move(message));
  if (!isCurrent(session)) co_return;
  notifyListeners();
}

// ---- The completion queue.

boost::asio::awaitable<void> TransferSender::drainFileCompletionsToWindow(std::uint64_t session) {
  // Returns at once while there is room. In batch mode the 32nd waiting file, or 16 MiB not yet
  // acknowledged, starts a drain that lasts until both are below their limits; otherwise the 8th
  // file does.
  const std::size_t window = batchMode ? data_path::kBatchWindow : data_path::kWindow;
  auto full = [&] {
    return !pendingCompletions.empty() &&
           (pendingCompletions.size() >= window || unacknowledgedBytes >= data_path::kUnacknowledgedLimit);
  };
  if (!full()) co_return;
  // The held digests and the flush frame go out before the wait for the acknowledgements.
  co_await flushSmallFileCompletionBatch(session);
  while (full()) co_await drainOldestFileCompletion(session);
}

// On a normal return the queue is empty; a timeout or an ended session leaves by exception.
boost::asio::awaitable<void> TransferSender::drainAllFileCompletions(std::uint64_t session) {
  co_await flushSmallFileCompletionBatch(session);
  while (!pendingCompletions.empty()) co_await drainOldestFileCompletion(session);
}

// Waits for the head alone, then retires every finished entry that follows it without a gap. With
// 5, 6 and 8 acknowledged and 7 open, 5 and 6 are retired and 8 stays.
boost::asio::awaitable<void> TransferSender::drainOldestFileCompletion(std::uint64_t session) {
  if (pendingCompletions.empty()) co_return;
  // A copy, because the queue may be cleared during the wait.
  const PendingFileCompletion head = pendingCompletions.front();
  co_await waitForTransferAcknowledgement(head.completer, std::string(data_path::text::kCompletionTimeout),
                                          clock, data_path::completionWait(head.size));
  // Throws instead of returning, so that the drain loops calling this end too.
  if (sessionClosed || !isCurrent(session)) throwSessionEnded();
  if (!activeTask) throw FormatError(std::string(data_path::text::kAckMismatch));
  TransferFileEdit files(activeTask->files);
  std::vector<std::int64_t> retired;
  while (!pendingCompletions.empty() && pendingCompletions.front().completer.isCompleted()) {
    const PendingFileCompletion done = pendingCompletions.front();
    pendingCompletions.pop_front();
    // Index and id must still name the same file in the current list, or the wrong file would be
    // marked completed.
    if (done.fileIndex < 0 || done.fileIndex >= static_cast<std::int64_t>(files.size()) ||
        files[static_cast<std::size_t>(done.fileIndex)].id != done.fileId) {
      throw FormatError(std::string(data_path::text::kAckMismatch));
    }
    TransferFile& file = files.change(static_cast<std::size_t>(done.fileIndex));
    file = file.copyWith({.acknowledgedBytes = done.size,
                          .disposition = TransferFileDisposition::completed,
                          .skipped = false});
    unacknowledgedBytes -= done.size;
    completionAcks.erase(done.fileId);
    retired.push_back(done.fileIndex);
  }
  unacknowledgedBytes = std::max<std::int64_t>(unacknowledgedBytes, 0);
  activeTask = activeTask->copyWith({.files = files.finish()}, now());
  TransferTask task = *activeTask;
  // One write covers all the files retired in this round.
  co_await store.persistFileUpdates(std::move(task), std::move(retired));
  if (!isCurrent(session)) co_return;
  notifyListeners();
}

boost::asio::awaitable<void> TransferSender::flushSmallFileCompletionBatch(std::uint64_t session) {
  // With no digest gathered since the last flush there is nothing to announce, so repeated drains
  // send no empty flush.
  if (!batchMode || batchDigests.empty() || !activeTask) co_return;
  TransferFileEdit files(activeTask->files);
  for (const auto& [index, digest] : batchDigests) {
    if (index >= 0 && index < static_cast<std::int64_t>(files.size())) {
      TransferFile& file = files.change(static_cast<std::size_t>(index));
      file = file.copyWith({.sha256 = digest});
    }
  }
  // Emptied before the send is awaited, so that digests gathered later belong to the next flush.
  // The task is changed in memory only; its next write to the store carries the digests.
  batchDigests.clear();
  activeTask = activeTask->copyWith({.files = files.finish()}, now());
  Bytes frame = encodeSmallFileBatchFlushFrame();
  co_await sendSmallFileBatchFrame(session, std::move(frame));
}

// The frame is owned by this coroutine, because the send works on a view of it and suspends.
boost::asio::awaitable<void> TransferSender::sendSmallFileBatchFrame(std::uint64_t session, Bytes frame) {
  const std::shared_ptr<SendChannel> channel = dataChannel;
  if (!channel) {
    // A missing channel is reported as an ended session if the session has changed, and as a
    // transport failure otherwise.
    if (!isCurrent(session)) throwSessionEnded();
    throw SocketError(std::string(data_path::text::kTcpNotReady));
  }
  co_await waitForBackpressure(*channel);
  co_await sendDataMessage(*channel, frame);
  bufferedAmount = channel->bufferedAmount();
}

// The message is only a view: its buffer must stay alive and unchanged until this returns.
boost::asio::awaitable<void> TransferSender::sendDataMessage(SendChannel& channel, ByteSpan message) {
  bool timedOut = false;
  try {
    co_await withTimeout(channel.sendBinary(message), data_path::kSendTimeout, clock);
  } catch (const TimeoutError&) {
    timedOut = true;
  }
  if (timedOut) throw TimeoutError(std::string(data_path::text::kSendTimeout));
}

boost::asio::awaitable<void> TransferSender::sendLoopControl(boost::json::object message) {
  if (!activeTask) co_return;
  // Control messages travel through signaling when TCP carries the control or there is no control
  // channel, and that needs a known receiver.
  if (directTcpControl || !controlChannel) {
    if (!receiverClientId) throw SocketError(std::string(data_path::text::kTcpNotReady));
    const std::string peer = *receiverClientId;
    const std::string taskId = activeTask->taskId;
    co_await signaling.sendTransferControl(std::move(message), peer, taskId);
    co_return;
  }
  // Held locally, so the channel outlives a reset of the member during the send.
  const std::shared_ptr<SendChannel> channel = controlChannel;
  std::string text = boost::json::serialize(message);
  bool timedOut = false;
  try {
    co_await withTimeout(channel->sendText(std::move(text)), data_path::kSendTimeout, clock);
  } catch (const TimeoutError&) {
    timedOut = true;
  }
  if (timedOut) throw TimeoutError(std::string(data_path::text::kSendTimeout));
}

// ---- The end of the transfer.

boost::asio::awaitable<void> TransferSender::finishTransfer(std::uint64_t session) {
  // Files sent as frames, then TCP receipts, then the TCP connection itself are settled before the
  // end is announced, as all_complete speaks for every file.
  if (dataChannel) {
    co_await drainAllFileCompletions(session);
    if (sessionClosed || !isCurrent(session)) co_return;
  }
  co_await drainTcpReceipts();
  if (sessionClosed || !isCurrent(session)) co_return;
  co_await finishTcp();
  if (sessionClosed || !isCurrent(session)) co_return;
  if (hasTcpClient() && !pausedLocally && !pausedByReceiver) {
    activeTask = activeTask->copyWith({.status = TransferTaskStatus::saving}, now());
    TransferTask stored = *activeTask;
    co_await store.persistTaskState(std::move(stored));
    if (!isCurrent(session)) co_return;
    notifyListeners();
  }
  co_await waitWhilePaused();
  if (stopRequested(session)) co_return;
  // Set before the message is sent, so the answer has somewhere to arrive. The copy below stays
  // usable when abortPendingAcknowledgements resets the member.
  allCompleteAck.emplace();
  const Completer<void> waiter = *allCompleteAck;
  boost::json::object message;
  message["type"] = "all_complete";
  message["taskId"] = activeTask->taskId;
  co_await sendLoopControl(std::move(message));
  co_await waitForTransferAcknowledgement(waiter, std::string(data_path::text::kAllCompleteTimeout), clock,
                                          data_path::kAcknowledgementWait);
  allCompleteAck.reset();
  if (stopRequested(session) || !activeTask) co_return;

  TransferFileEdit files(activeTask->files);
  std::vector<std::int64_t> changed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Files the receiver already had count as completed only now that it has confirmed the whole
    // transfer.
    if (files[i].disposition == TransferFileDisposition::received) {
      TransferFile& file = files.change(i);
      file = file.copyWith({.disposition = TransferFileDisposition::completed});
      changed.push_back(static_cast<std::int64_t>(i));
    }
  }
  TransferFileList updated = files.finish();
  // Derived from the updated list, so the files just completed are counted.
  const TransferTaskStatus status = statusAfterTransferCompletion(*updated);
  activeTask = activeTask->copyWith({.files = std::move(updated), .status = status}, now());
  TransferTask task = *activeTask;
  co_await store.persistFileUpdates(std::move(task), std::move(changed));
  if (!isCurrent(session)) co_return;
  if (status == TransferTaskStatus::completed) {
    // Paths that other unfinished outgoing tasks still use are passed along as sources to keep.
    std::set<std::string> keep;
    for (const TransferTask& other : store.tasks()) {
      if (other.taskId == activeTask->taskId || other.direction != TransferDirection::outgoing ||
          other.status == TransferTaskStatus::completed || other.status == TransferTaskStatus::canceled) {
        continue;
      }
      for (const TransferFile& file : other.fileList()) keep.insert(file.localPath);
    }
    // Failing to release sources does not undo a finished transfer, so it is only logged.
    try {
      TransferTask finished = *activeTask;
      co_await sourceFiles.cleanupTaskSources(std::move(finished), std::move(keep));
    } catch (const std::exception& error) {
      logDebug("Task sources not released: " + errorText(error));
    }
    if (!isCurrent(session)) co_return;
  }
  logInfo("Transfer " + activeTask->taskId +
          " finished: " + std::string(TransferTaskStatusValue::value(status)));
  closePeer();
  notifyListeners();
}

// Wakes the coroutines waiting on the receiver. They hold copies of the completers, so the error
// reaches them although the maps are cleared at once; tryCompleteError leaves those already
// completed as they are.
void TransferSender::abortPendingAcknowledgements(const std::string& message) {
  const auto error = std::make_exception_ptr(StateError(message));
  for (auto& [id, waiter] : writeConfirmations) waiter.tryCompleteError(error);
  for (auto& [id, waiter] : completionAcks) waiter.tryCompleteError(error);
  writeConfirmations.clear();
  completionAcks.clear();
  pendingCompletions.clear();
  // Reset together with the queue, since it is the sum of the sizes queued there.
  unacknowledgedBytes = 0;
  // Completed without an error, unlike the others.
  if (receiverProgressWaiter) {
    receiverProgressWaiter->tryComplete();
    receiverProgressWaiter.reset();
  }
  if (allCompleteAck) {
    allCompleteAck->tryCompleteError(error);
    allCompleteAck.reset();
  }
}

}  // namespace marrobel::sending
