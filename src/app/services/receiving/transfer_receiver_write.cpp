/*
 * Takes the bytes of incoming files from data frames to part files on disk, hashing them on the
 * way and telling the sender how far each file has come. A payload is checked against the next
 * expected offset, gathered in one pending buffer, and handed to a background job that writes and
 * hashes it. Settling that job records the written offset and, when due, sends progress and stores
 * a checkpoint. One write is in flight at a time, so bytes land in order. Packs of small files
 * skip the buffer where they can and are written as whole parts in one storage call. Since the
 * task can be replaced during a suspension, methods compare its id again before they go on.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_part_writer.hpp"
#include "app/services/receiving/receive_publication_queue.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// Bytes of one file gathered before a write, and the longest they wait.
constexpr std::size_t kCoalesceBytes = 4194304;
// Counted from the first byte that starts the timer, not from the latest one, so a slow sender
// cannot postpone the write.
constexpr Duration kCoalesceDelay = std::chrono::milliseconds(200);
constexpr Duration kProgressInterval = std::chrono::milliseconds(200);
// Small files are hashed at once from memory when they arrive whole; larger ones stream through a session.
constexpr std::int64_t kWholeSmallFileBytes = 65536;
// 8 MiB: the largest file a batch frame may complete, and with batching on the largest whose last
// write goes without a checkpoint.
constexpr std::int64_t kBatchedFileBytes = 8388608;
// 128 MiB beyond the acknowledged bytes forces a checkpoint however little time has passed.
constexpr std::int64_t kCheckpointEveryBytes = 134217728;
// 32 MiB is the least advance for a checkpoint by time; below it, a slow file waits for its end.
constexpr std::int64_t kTimedCheckpointBytes = 33554432;
constexpr Duration kTimedCheckpointDelay = std::chrono::seconds(5);
// In a background offer, files under 32 MiB send no progress from their writes.
constexpr std::int64_t kBackgroundProgressBytes = 33554432;

std::string resumeOffsetMessage(const TransferFile& file, std::int64_t offset, std::int64_t expected) {
  return "The resume offset for " + file.name + " was " + std::to_string(offset) + ", expected " +
         std::to_string(expected);
}

// A file in the received state does not count as finished here, so callers that must not write to
// it test that state separately.
bool isFinished(TransferFileDisposition disposition) {
  return disposition == TransferFileDisposition::completed ||
         disposition == TransferFileDisposition::deduplicated;
}

}  // namespace

// Decides from the distance to the last acknowledged byte. With nothing acknowledged in a 1 GiB
// file, 40 MiB written gives no checkpoint after 3 seconds but gives one after 5, while 128 MiB
// gives one at once. Reaching the size gives one regardless of both.
bool TransferReceiver::shouldPersistReceiveCheckpoint(std::int64_t acknowledgedBytes, std::int64_t size,
                                                      Duration sinceLastCheckpoint, std::int64_t offset) {
  if (offset >= size) return true;
  const std::int64_t ahead = offset - acknowledgedBytes;
  if (ahead >= kCheckpointEveryBytes) return true;
  return ahead >= kTimedCheckpointBytes && sinceLastCheckpoint >= kTimedCheckpointDelay;
}

// Forgets the write state without suspending, so it waits for nothing. A job still on the workers
// keeps its own bytes and writer, and on ending finds that it is no longer the write in flight and
// records nothing. The open part writer is left alone; closeWriteState deals with that.
void TransferReceiver::resetWriteState() {
  pendingWrite_.clear();
  pendingWriteTimer_.cancel();
  pendingWriteFileIndex_.reset();
  pendingWriteFileId_.clear();
  pendingWriteEnd_ = 0;
  writeInFlight_.reset();
  // Disposal is a coroutine and this method cannot await, so it runs on its own with the session
  // handed over.
  if (inlineHashSession_) spawnLogged(executor_, inlineHashSession_->dispose(), "Inline hash disposal");
  inlineHashSession_.reset();
  inlineHashFileId_.clear();
  verifiedDigests_.clear();
  wholePartLengths_.clear();
  wholeFileFingerprints_.clear();
  receivedOffsets_.clear();
  checkpointTimes_.clear();
  progressTimes_.clear();
  packing_ = false;
  largeTcpFileActive_ = false;
  pendingBatchAckIndices_.clear();
  packPublications_.clear();
  pendingBatchAckFileIds_.clear();
}

// Drops bytes not yet handed to a job, waits for the write in flight, then closes the part. Flush
// and close errors are logged and do not stop the remaining cleanup, so the digests and
// fingerprints are cleared even when the disk fails.
boost::asio::awaitable<void> TransferReceiver::closeWriteState(bool flushOpenFile) {
  pendingWrite_.clear();
  pendingWriteTimer_.cancel();
  pendingWriteFileIndex_.reset();
  pendingWriteFileId_.clear();
  largeTcpFileActive_ = false;
  // The part is flushed and closed only after the write still on the workers.
  co_await abandonWriteInFlight();
  // Moved out before the first suspension, so that code running meanwhile finds no open part
  // instead of one being closed.
  std::shared_ptr<ReceivePartWriter> writer = std::move(partWriter_);
  partWriterFileId_.clear();
  if (writer) {
    try {
      // Flush and close have separate try blocks: a failed flush must not leave the part open.
      if (flushOpenFile) co_await writer->flush();
    } catch (const std::exception& error) {
      logDebug(std::string("Part flush at close failed: ") + errorText(error));
    }
    try {
      co_await writer->close();
    } catch (const std::exception& error) {
      logDebug(std::string("Part close failed: ") + errorText(error));
    }
  }
  co_await discardInlineHash();
  verifiedDigests_.clear();
  wholePartLengths_.clear();
  wholeFileFingerprints_.clear();
}

// Forgets one file so that it can start over, and leaves the state of other files as it is. Each
// shared slot (write in flight, open writer, pending buffer, hash session) is cleared only if it
// belongs to this file id.
boost::asio::awaitable<void> TransferReceiver::dropFileWriteState(std::int64_t fileIndex,
                                                                  const std::string& fileId) {
  // This wait comes first because a write that lands sets the file's written offset again; the
  // erase further down then removes it. In the other order a stale offset would remain.
  if (writeInFlight_ && writeInFlight_->fileId == fileId) co_await abandonWriteInFlight();
  if (partWriterFileId_ == fileId && partWriter_) {
    std::shared_ptr<ReceivePartWriter> writer = std::move(partWriter_);
    partWriterFileId_.clear();
    try {
      co_await writer->close();
    } catch (const std::exception& error) {
      logDebug(std::string("Part close failed: ") + errorText(error));
    }
  }
  if (pendingWriteFileIndex_ && pendingWriteFileId_ == fileId) {
    pendingWrite_.clear();
    pendingWriteTimer_.cancel();
    pendingWriteFileIndex_.reset();
    pendingWriteFileId_.clear();
  }
  eraseWrittenOffset(fileIndex, fileId);
  receivedOffsets_.erase(fileId);
  checkpointTimes_.erase(fileId);
  progressTimes_.erase(fileId);
  verifiedDigests_.erase(fileId);
  wholePartLengths_.erase(fileId);
  wholeFileFingerprints_.erase(fileId);
  if (inlineHashFileId_ == fileId) co_await discardInlineHash();
}

boost::asio::awaitable<void> TransferReceiver::discardInlineHash() {
  // The member is emptied before the wait, so no new write job can pick up a session that is being
  // disposed of.
  std::shared_ptr<Sha256Session> session = std::move(inlineHashSession_);
  inlineHashFileId_.clear();
  if (!session) co_return;
  try {
    co_await session->dispose();
  } catch (const std::exception& error) {
    logDebug(std::string("Inline hash disposal failed: ") + errorText(error));
  }
}

// Guards the direct list accesses in this code. The index must also lie below preparedThrough_:
// with 10 files and a value of 4, indices 0 to 3 pass and 4 is refused although the file exists.
bool TransferReceiver::receivableIndex(std::int64_t fileIndex) const {
  return activeTask && fileIndex >= 0 &&
         fileIndex < static_cast<std::int64_t>(activeTask->fileList().size()) && fileIndex < preparedThrough_;
}

// The received offset includes bytes that are still in memory, so it can be ahead of the part.
// Without an entry, the file continues from the acknowledged bytes in its record.
std::int64_t TransferReceiver::expectedOffset(const TransferFile& file) const {
  if (auto found = receivedOffsets_.find(file.id); found != receivedOffsets_.end()) return found->second;
  return file.acknowledgedBytes;
}

// Reception changes one file record at a time, thousands of times for a task of many small files: each change
// copies only the chunk of the list that holds the record, never the whole list.
TransferFile& TransferReceiver::mutableFile(std::size_t index) {
  TransferFileEdit files(activeTask->files);
  TransferFile& record = files.change(index);
  activeTask->files = files.finish();
  activeTask->updatedAt = now();
  // Use the reference before suspending: a later change to the list may copy the chunk again, and
  // the reference would then no longer be the current record.
  return record;
}

// Sets both offsets to the same start, which states that nothing of this file is waiting in
// memory. A negative offset becomes 0.
void TransferReceiver::seedReceiveOffset(std::int64_t fileIndex, const std::string& fileId,
                                         std::int64_t offset) {
  const std::int64_t start = std::max<std::int64_t>(offset, 0);
  receivedOffsets_[fileId] = start;
  setWrittenOffset(fileIndex, fileId, start);
}

// Written offsets count bytes that have landed in the part, unlike received offsets. The stamp
// marks the index as changed; a negative index stores the offset without a stamp.
void TransferReceiver::setWrittenOffset(std::int64_t fileIndex, const std::string& fileId,
                                        std::int64_t offset) {
  writtenOffsets_[fileId] = offset;
  if (fileIndex >= 0) writtenStamps_.mark(static_cast<std::size_t>(fileIndex));
}

void TransferReceiver::eraseWrittenOffset(std::int64_t fileIndex, const std::string& fileId) {
  // The stamp is set only when an entry was really removed, so erasing twice marks one change.
  if (writtenOffsets_.erase(fileId) > 0 && fileIndex >= 0) {
    writtenStamps_.mark(static_cast<std::size_t>(fileIndex));
  }
}

void TransferReceiver::clearWrittenOffsets() {
  writtenOffsets_.clear();
  // The offsets are keyed by file id, so the indices that lose one are not known here and all are
  // marked.
  writtenStamps_.markAll();
}

// Accepts the next run of bytes of a file. Take a 10 MiB file in 1 MiB frames that arrive quickly:
// frame 4 fills the buffer and starts a write without waiting for it, frames 5 to 8 gather the
// next 4 MiB, and frame 10 reaches the end, so the call waits until everything has landed and then
// finishes the hash.
boost::asio::awaitable<void> TransferReceiver::processFilePayload(
    std::int64_t fileIndex, std::int64_t offset, ByteSpan bytes,
    std::optional<std::string> preverifiedSha256) {
  if (!receivableIndex(fileIndex)) throw FormatError("The data frame contents are invalid");
  const std::string taskId = activeTask->taskId;
  const std::weak_ptr<bool> alive = alive_;
  // A copy, because the list can change or go away while this coroutine is suspended.
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  const std::int64_t expected = expectedOffset(file);
  const auto length = static_cast<std::int64_t>(bytes.size());
  // offset + length is never formed before both are known to fit below the size.
  if (offset != expected) throw StateError(resumeOffsetMessage(file, offset, expected));
  // The length is compared with the room left: with size 100 and offset 90, a length of 20 fails
  // because 20 is more than 10.
  if (offset < 0 || offset > file.size || length > file.size - offset) {
    throw StateError(resumeOffsetMessage(file, offset, offset));
  }

  // Another file's bytes, or a file starting over, wait until everything before them has landed.
  if ((pendingWriteFileIndex_ && (*pendingWriteFileIndex_ != fileIndex || pendingWriteFileId_ != file.id)) ||
      (writeInFlight_ && (writeInFlight_->fileId != file.id || offset == 0))) {
    // The buffer and the write slot carry one file id each, so mixing files would put bytes into
    // the wrong part.
    co_await flushPendingWrite();
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return;
  }

  // A file starting at 0 loses the results of an earlier attempt. An empty first frame leaves the
  // next one at 0 too; the session it started is then kept. A file resumed above 0 starts no
  // session, since the hash would lack the earlier bytes.
  if (offset == 0 && (preverifiedSha256 || inlineHashFileId_ != file.id)) {
    wholeFileFingerprints_.erase(file.id);
    verifiedDigests_.erase(file.id);
    wholePartLengths_.erase(file.id);
    co_await discardInlineHash();
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return;
    if (preverifiedSha256) {
      verifiedDigests_[file.id] = *preverifiedSha256;
    } else if (length == file.size && length <= kWholeSmallFileBytes) {
      // The whole file is here: hashing it now costs less than a session's round trips.
      verifiedDigests_[file.id] = Sha256::hex(bytes);
    } else {
      std::shared_ptr<Sha256Session> session = co_await fingerprints_.sha256().start();
      if (alive.expired()) {
        // Until it is stored in the member, the new session belongs to this coroutine, so each
        // early exit has to dispose of it.
        co_await session->dispose();
        ensureAlive(alive);
      }
      if (!activeTask || activeTask->taskId != taskId) {
        co_await session->dispose();
        co_return;
      }
      // Stored before these bytes are queued, so that the job for the first write already finds it
      // and the hash begins at byte 0.
      inlineHashSession_ = std::move(session);
      inlineHashFileId_ = file.id;
    }
  }

  const std::int64_t end = offset + length;
  if (!pendingWriteFileIndex_) {
    pendingWriteFileIndex_ = fileIndex;
    pendingWriteFileId_ = file.id;
  }
  // Only the end is kept; the start follows later from the buffer's length, as the gathered bytes
  // are contiguous.
  pendingWriteEnd_ = end;
  if (pendingWrite_.empty()) {
    // Reserves what the file can still need, at most 4 MiB: a 100 KiB file takes 100 KiB.
    pendingWrite_.reserve(
        static_cast<std::size_t>(std::min<std::int64_t>(file.size - offset, kCoalesceBytes)));
  }
  pendingWrite_.insert(pendingWrite_.end(), bytes.begin(), bytes.end());
  // Advances before the bytes are written, because the next frame is checked against it and may
  // arrive while the write still runs.
  receivedOffsets_[file.id] = end;

  if (pendingWrite_.size() < kCoalesceBytes && end < file.size) {
    schedulePendingWriteFlush();
  } else if (end < file.size) {
    // Written and hashed on the workers while the next bytes arrive.
    co_await startPendingWrite();
    ensureAlive(alive);
  } else {
    // The last bytes are waited for: the session must have taken every byte before finish is
    // called, and a failed write must surface here.
    co_await flushPendingWrite();
    ensureAlive(alive);
  }

  if (end >= file.size && inlineHashFileId_ == file.id && inlineHashSession_) {
    // Taken out of the member first, so that nobody else disposes of the session or feeds it while
    // it finishes.
    std::shared_ptr<Sha256Session> session = std::move(inlineHashSession_);
    inlineHashFileId_.clear();
    const std::string digest = co_await session->finish();
    ensureAlive(alive);
    if (activeTask && activeTask->taskId == taskId) verifiedDigests_[file.id] = digest;
  }
}

// Makes sure that a buffer below 4 MiB is written even if no more bytes come. A running timer is
// not restarted, and a timer from an earlier session does nothing because its epoch no longer
// matches.
void TransferReceiver::schedulePendingWriteFlush() {
  if (pendingWriteTimer_.isActive()) return;
  const std::uint64_t epoch = sessionEpoch_;
  pendingWriteTimer_ = clock_.startTimer(kCoalesceDelay, [this, epoch] {
    if (!isCurrent(epoch)) return;
    auto flush = [this]() -> boost::asio::awaitable<void> {
      // The flush goes through the receive chain, in turn with the other work there, rather than
      // straight from the timer.
      co_await enqueueOnChain([this]() { return flushPendingWrite(); });
    };
    spawn(std::move(flush), "Timed write");
  });
}

// Returns once the pending bytes have landed and been recorded. With nothing pending it still
// waits for the write in flight.
boost::asio::awaitable<void> TransferReceiver::flushPendingWrite() {
  const std::weak_ptr<bool> alive = alive_;
  co_await startPendingWrite();
  ensureAlive(alive);
  co_await settleWriteInFlight();
}

// Takes over the pending buffer and starts its write, returning before the bytes have landed. It
// does wait for the previous write, which limits memory to about one buffer being written and one
// being gathered when data comes faster than the disk takes it.
boost::asio::awaitable<void> TransferReceiver::startPendingWrite() {
  if (!pendingWriteFileIndex_) co_return;
  pendingWriteTimer_.cancel();
  // One write at a time: each lands where the one before it ended.
  const std::weak_ptr<bool> alive = alive_;
  co_await settleWriteInFlight();
  ensureAlive(alive);
  // Asked again because another caller may have taken the buffer during the wait; the timer may
  // have been started again as well.
  if (!pendingWriteFileIndex_) co_return;
  pendingWriteTimer_.cancel();
  // Shared and constant, since the job reads it for writing and hashing and recordWrite reads it
  // afterwards. The member is free for new bytes.
  auto bytes = std::make_shared<const Bytes>(std::move(pendingWrite_));
  pendingWrite_ = Bytes();
  const std::int64_t fileIndex = *pendingWriteFileIndex_;
  const std::string fileId = std::move(pendingWriteFileId_);
  const std::int64_t end = pendingWriteEnd_;
  // The pending fields are cleared before the next suspension, so that bytes arriving from then on
  // begin a buffer of their own.
  pendingWriteFileIndex_.reset();
  pendingWriteFileId_.clear();
  pendingWriteEnd_ = 0;

  if (!receivableIndex(fileIndex) || activeTask->fileList()[static_cast<std::size_t>(fileIndex)].id != fileId)
    co_return;
  const std::string taskId = activeTask->taskId;
  // Creates the part if the record has no path yet.
  const TransferFile file = co_await ensureReceivePartPrepared(fileIndex);
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId) co_return;
  // A finished file's record points at its published copy: nothing is ever written there.
  if (isFinished(file.disposition) || file.disposition == TransferFileDisposition::received) {
    // The bytes are dropped and the full size is reported, so the sender learns that this file
    // needs nothing more.
    sendProgress(fileIndex, fileId, file.size);
    co_return;
  }
  if (!partWriter_ || partWriterFileId_ != fileId) {
    // One part is open at a time: the previous one is closed before the next is opened.
    std::shared_ptr<ReceivePartWriter> previous = std::move(partWriter_);
    partWriterFileId_.clear();
    if (previous) co_await previous->close();
    std::shared_ptr<ReceivePartWriter> writer = co_await storage_.openPartForAppend(file.localPath);
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) {
      co_await writer->close();
      co_return;
    }
    partWriter_ = std::move(writer);
    partWriterFileId_ = fileId;
  }
  // The bytes land where the part ends; a part of another length would put them at the wrong place.
  const std::int64_t start = end - static_cast<std::int64_t>(bytes->size());
  if (auto* local = dynamic_cast<LocalReceivePartWriter*>(partWriter_.get())) {
    if (static_cast<std::int64_t>(local->length()) != start) {
      throw StateError(resumeOffsetMessage(file, start, static_cast<std::int64_t>(local->length())));
    }
  }
  auto write = std::make_shared<WriteInFlight>();
  write->taskId = taskId;
  write->fileIndex = fileIndex;
  write->fileId = fileId;
  write->end = end;
  write->bytes = bytes;
  write->writer = partWriter_;
  // Set before the job is spawned, because the job compares itself with this member when it ends.
  writeInFlight_ = write;
  // A session for another file must not take these bytes; without one, the job writes without
  // hashing.
  std::shared_ptr<Sha256Session> session = inlineHashFileId_ == fileId ? inlineHashSession_ : nullptr;
  // The job holds everything it touches; once the bytes have landed it records them on the receive chain,
  // so that a sender falling silent still gets its progress and checkpoint, and a failure is reported.
  const std::uint64_t epoch = sessionEpoch_;
  auto job = [this, alive, epoch, write, session]() -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await writeReceiveBytesAndHash(*write->bytes, session, *write->writer);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The result is published before the job queues on the chain. Work already on the chain may
      // be waiting for it, and would otherwise wait for a job that stands behind it.
      write->done.tryCompleteError(failure);
    } else {
      write->done.tryComplete();
    }
    // If somebody else has settled this write already, there is nothing left to record.
    if (alive.expired() || !isCurrent(epoch) || writeInFlight_ != write) co_return;
    co_await enqueueOnChain([this]() { return settleWriteInFlight(); });
  };
  spawn(std::move(job), "Part write");
}

// Waits for the write in flight and records it exactly once, though several callers may wait
// together. The first to resume empties the slot; the others find it changed and loop, either to a
// newer write or to the end. A failed write is rethrown by the caller that took it.
boost::asio::awaitable<void> TransferReceiver::settleWriteInFlight() {
  const std::weak_ptr<bool> alive = alive_;
  while (std::shared_ptr<WriteInFlight> write = writeInFlight_) {
    std::exception_ptr failure;
    try {
      co_await write->done.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    ensureAlive(alive);
    // Another caller recorded it meanwhile.
    if (writeInFlight_ != write) continue;
    // Emptied before recordWrite, which can suspend: a second waiter would otherwise record the
    // same bytes again.
    writeInFlight_.reset();
    if (failure) {
      // The bytes behind a failed write would leave a hole in the part: none of them is written.
      if (pendingWriteFileId_ == write->fileId) {
        pendingWrite_.clear();
        pendingWriteTimer_.cancel();
        pendingWriteFileIndex_.reset();
        pendingWriteFileId_.clear();
        pendingWriteEnd_ = 0;
      }
      std::rethrow_exception(failure);
    }
    co_await recordWrite(*write);
    ensureAlive(alive);
  }
}

// Waits for the write in flight without sending progress or a checkpoint, for use when the file or
// session is being given up. A failure is logged instead of thrown.
boost::asio::awaitable<void> TransferReceiver::abandonWriteInFlight() {
  // Emptying the slot first keeps the ending job and other waiters from settling this write as
  // well.
  std::shared_ptr<WriteInFlight> write = std::move(writeInFlight_);
  if (!write) co_return;
  const std::weak_ptr<bool> alive = alive_;
  bool landed = false;
  try {
    co_await write->done.wait();
    landed = true;
  } catch (const std::exception& error) {
    logDebug(std::string("Part write failed: ") + errorText(error));
  }
  ensureAlive(alive);
  // Bytes that did land are still counted, provided the task is the one they were written for.
  if (landed && activeTask && activeTask->taskId == write->taskId)
    setWrittenOffset(write->fileIndex, write->fileId, write->end);
}

// Does the bookkeeping for bytes that have landed: fingerprint, written offset, speed, then
// progress and checkpoint. It leaves quietly if the task or the file at this index has changed
// since the write began.
boost::asio::awaitable<void> TransferReceiver::recordWrite(const WriteInFlight& write) {
  if (!activeTask || activeTask->taskId != write.taskId || !receivableIndex(write.fileIndex)) co_return;
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(write.fileIndex)];
  if (file.id != write.fileId) co_return;
  const std::string& fileId = write.fileId;
  const std::int64_t fileIndex = write.fileIndex;
  const std::int64_t end = write.end;
  const Bytes& bytes = *write.bytes;
  ReceivePartWriter* writer = write.writer.get();
  const std::weak_ptr<bool> alive = alive_;

  // A fingerprint can be taken from memory only if this single write holds the file from its first
  // byte to its last.
  if (end == file.size && static_cast<std::int64_t>(bytes.size()) == file.size) {
    if (auto fingerprint = FileFingerprintService::fingerprintFromWholeSmallFile(bytes)) {
      wholeFileFingerprints_[fileId] = *fingerprint;
    }
  }
  setWrittenOffset(fileIndex, fileId, end);
  writtenBytes_ += static_cast<std::int64_t>(bytes.size());
  updateSpeed();

  const bool digestKnown = verifiedDigests_.contains(fileId);
  // Packs send no progress from here, nor do background files that are small or whose digest is
  // known. Otherwise it goes out for the first write, at the end, and in between at most once
  // every 200 ms.
  if (!packing_ && !(backgroundOffer_ && digestKnown) &&
      (!backgroundOffer_ || file.size >= kBackgroundProgressBytes)) {
    auto sent = progressTimes_.find(fileId);
    if (end >= file.size || sent == progressTimes_.end() ||
        clock_.steadyNow() - sent->second >= kProgressInterval) {
      sendProgress(fileIndex, fileId, end);
    }
  }

  const bool atEnd = end >= file.size;
  // These cases leave out the checkpoint at the end of the file. With batching on, a 5 MiB file
  // therefore gets none from here, as it is also too short for one on the way.
  if (atEnd && (largeTcpFileActive_ || (backgroundOffer_ && digestKnown) ||
                (smallFileBatching_ && file.size <= kBatchedFileBytes))) {
    co_return;
  }
  auto last = checkpointTimes_.find(fileId);
  // Without a recorded time the elapsed time is zero, so the timed rule cannot apply yet; 40 MiB
  // of a resumed file then waits for the 128 MiB rule or the end.
  const Duration since =
      last == checkpointTimes_.end() ? Duration::zero() : clock_.steadyNow() - last->second;
  if (shouldPersistReceiveCheckpoint(file.acknowledgedBytes, file.size, since, end)) {
    // A checkpoint promises the sender that these bytes survive: they reach the disk first.
    co_await writer->flush();
    ensureAlive(alive);
    co_await persistCheckpoint(fileIndex, fileId, end);
    ensureAlive(alive);
    checkpointTimes_[fileId] = clock_.steadyNow();
  }
}

// Reports an offset without flushing or storing anything. It also restarts the 200 ms interval
// that recordWrite observes for this file.
void TransferReceiver::sendProgress(std::int64_t fileIndex, const std::string& fileId, std::int64_t offset) {
  if (!activeTask) return;
  progressTimes_[fileId] = clock_.steadyNow();
  boost::json::object message{{"type", "receive_progress"},
                              {"taskId", activeTask->taskId},
                              {"fileIndex", fileIndex},
                              {"fileId", fileId},
                              {"offset", offset}};
  addDirectTcpProgressMetrics(message);
  sendControl(std::move(message));
}

void TransferReceiver::addDirectTcpProgressMetrics(boost::json::object& message) const {
  if (!tcpDataSeen_ && !signalingControl_) return;
  message["networkBytesPerSecond"] = networkBytesPerSecond_;
  message["writeBytesPerSecond"] = writeBytesPerSecond_;
  message["pendingReceiveBytes"] = tcpServer_ ? tcpServer_->pendingReceiveBytes() : 0;
}

// The rate is fed the running total, not the size of the last write, so writtenBytes_ has to be
// raised before this call.
void TransferReceiver::updateSpeed() {
  lastWriteAt_ = clock_.steadyNow();
  writeBytesPerSecond_ = writeRate_.record(writtenBytes_);
}

// Stores the offset in the task record and then tells the sender. The caller must have flushed the
// part first. The message goes out after the store has returned, so a failed store sends none.
boost::asio::awaitable<void> TransferReceiver::persistCheckpoint(std::int64_t fileIndex, std::string fileId,
                                                                 std::int64_t offset) {
  if (!receivableIndex(fileIndex)) co_return;
  if (activeTask->fileList()[static_cast<std::size_t>(fileIndex)].id != fileId) co_return;
  const std::string taskId = activeTask->taskId;
  const std::weak_ptr<bool> alive = alive_;
  TransferFile& record = mutableFile(static_cast<std::size_t>(fileIndex));
  // The stored value is kept between 0 and the file size. The file stays partial even at its full
  // size, since completion is a separate step.
  record = record.copyWith({.acknowledgedBytes = std::clamp<std::int64_t>(offset, 0, record.size),
                            .disposition = TransferFileDisposition::partial});
  {
    // The store gets its own copy of the task, as the active one may change while it is being
    // saved.
    TransferTask stored = *activeTask;
    co_await store_.persistFileUpdate(std::move(stored), fileIndex);
  }
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId) co_return;
  sendControl(boost::json::object{{"type", "checkpoint"},
                                  {"taskId", taskId},
                                  {"fileIndex", fileIndex},
                                  {"fileId", fileId},
                                  {"offset", offset}});
  notifyChange();
}

// Returns the file's record with a part path. A record that has one is returned unchanged;
// otherwise an empty part is made in the save folder and the record starts over at 0 acknowledged
// bytes.
boost::asio::awaitable<TransferFile> TransferReceiver::ensureReceivePartPrepared(std::int64_t fileIndex) {
  if (!receivableIndex(fileIndex)) throw StateError("The receive file index is invalid");
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  if (!file.localPath.empty()) co_return file;
  if (!activeTask->saveDirectory) throw StateError("The receive folder is not ready");
  const std::string taskId = activeTask->taskId;
  const std::string path =
      (std::filesystem::path(*activeTask->saveDirectory) / receivePartFileName(file.id, taskId)).string();
  co_await prepareReceivePartFile(0, false, path);
  if (!activeTask || activeTask->taskId != taskId || canceled_ ||
      static_cast<std::int64_t>(activeTask->fileList().size()) <= fileIndex) {
    throw StateError(std::string(receiver_text::kCanceledOrReplaced));
  }
  // The first bytes are usually in memory before the part exists, so the received offset is kept
  // while the written one becomes 0. With 4 MiB gathered, resetting both would make the next
  // frame, at 4 MiB, look out of place.
  const std::int64_t expected = expectedOffset(file);
  TransferFile& record = mutableFile(static_cast<std::size_t>(fileIndex));
  record = record.copyWith({.acknowledgedBytes = 0,
                            .disposition = TransferFileDisposition::pending,
                            .localPath = path,
                            .outputName = record.outputName.value_or(record.name),
                            .skipped = false});
  setWrittenOffset(fileIndex, file.id, 0);
  receivedOffsets_[file.id] = expected;
  // Starts the clock for the timed checkpoint rule, so a new file can have its first one after 5
  // seconds.
  checkpointTimes_[file.id] = clock_.steadyNow();
  co_return record;
}

// Handles one control or data frame of the small-file protocol. An enable frame has to come before
// the other kinds, which are refused until then.
boost::asio::awaitable<void> TransferReceiver::processSmallFileBatchFrame(ByteSpan frame,
                                                                          bool sendBatchAcknowledgement) {
  const SmallFileBatchFrame decoded = decodeSmallFileBatchFrame(frame);
  switch (decoded.kind) {
    case SmallFileBatchFrameKind::enable:
      smallFileBatching_ = true;
      co_return;
    case SmallFileBatchFrameKind::fileComplete: {
      if (!smallFileBatching_) throw FormatError("small_file_batch_not_enabled");
      // A missing index becomes -1, which receivableIndex refuses, so it needs no check of its
      // own.
      const std::int64_t index = decoded.fileIndex.value_or(-1);
      if (!receivableIndex(index) ||
          activeTask->fileList()[static_cast<std::size_t>(index)].size > kBatchedFileBytes) {
        throw FormatError("invalid_small_file_batch_index");
      }
      const std::string fileId = activeTask->fileList()[static_cast<std::size_t>(index)].id;
      co_await completeFile(index, fileId, decoded.sha256, {.batched = true});
      co_return;
    }
    case SmallFileBatchFrameKind::flush:
      if (!smallFileBatching_) throw FormatError("small_file_batch_not_enabled");
      co_await flushCompletedFileBatch(sendBatchAcknowledgement);
      co_return;
    case SmallFileBatchFrameKind::pack:
      if (!smallFileBatching_) throw FormatError("small_file_batch_not_enabled");
      if (!activeTask || decoded.entries.empty()) throw FormatError("invalid_small_file_pack");
      // Silences the progress messages of recordWrite while the pack is applied, including for
      // entries that take the general path.
      packing_ = true;
      std::exception_ptr failure;
      try {
        co_await applySmallFilePack(decoded.entries, sendBatchAcknowledgement);
      } catch (...) {
        // The exception is kept and rethrown later, because C++ does not allow co_await inside a
        // catch handler and publishing has to be awaited.
        failure = std::current_exception();
      }
      packing_ = false;
      // The entries before a fault stay applied: their files are published all the same.
      try {
        co_await publishPackFiles();
      } catch (...) {
        // The first failure is the one reported; an error while publishing does not replace it.
        if (!failure) failure = std::current_exception();
      }
      if (failure) std::rethrow_exception(failure);
      co_return;
  }
}

// Checks the entries, writes the eligible ones together, then completes them in order. Failures
// are held back until the entries before them are complete.
boost::asio::awaitable<void> TransferReceiver::applySmallFilePack(
    const std::vector<SmallFilePackEntry>& entries, bool sendBatchAcknowledgement) {
  if (!activeTask) co_return;
  const std::weak_ptr<bool> alive = alive_;
  const std::string taskId = activeTask->taskId;
  // The entries before the first malformed one are applied; that one then fails the frame.
  std::size_t valid = 0;
  std::exception_ptr malformed;
  std::int64_t previous = -1;
  for (const SmallFilePackEntry& entry : entries) {
    // Indices must rise strictly, which also rules out duplicates. For 3, 5, 5 the first two
    // entries are valid and applied, and the third then fails the frame.
    if (entry.fileIndex <= previous || !receivableIndex(entry.fileIndex)) {
      malformed = std::make_exception_ptr(FormatError("invalid_small_file_pack_index"));
      break;
    }
    previous = entry.fileIndex;
    const TransferFile& file = activeTask->fileList()[static_cast<std::size_t>(entry.fileIndex)];
    // Each entry has to carry its whole file, of at most 64 KiB; a pack has no offsets, so a
    // fragment could not be placed.
    if (file.size > kWholeSmallFileBytes || file.size != static_cast<std::int64_t>(entry.bytes.size()) ||
        file.sourceUnavailable()) {
      malformed = std::make_exception_ptr(FormatError("invalid_small_file_pack_entry"));
      break;
    }
    ++valid;
  }

  const SmallPackPartsWritten parts = co_await writeSmallPackParts(entries, valid);
  ensureAlive(alive);
  for (std::size_t k = 0; k < valid; ++k) {
    if (!activeTask || activeTask->taskId != taskId) co_return;
    // Thrown when its turn comes, so the entries before the failed one have been completed by
    // then.
    if (parts.failedAt == k) std::rethrow_exception(parts.failure);
    const SmallFilePackEntry& entry = entries[k];
    const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(entry.fileIndex)];
    // Entries the joint write passed over go through the general path from offset 0. Finished
    // files and empty ones have no bytes to write and go straight to completion.
    if (!parts.written[k] && !isFinished(file.disposition) && !entry.bytes.empty()) {
      co_await processFilePayload(entry.fileIndex, 0, entry.bytes);
      ensureAlive(alive);
    }
    co_await completeFile(entry.fileIndex, file.id, entry.sha256,
                          {.batched = true, .sendAcknowledgement = sendBatchAcknowledgement});
    ensureAlive(alive);
  }
  if (malformed) std::rethrow_exception(malformed);
}

// Writes the eligible entries among the first count in one storage call. An entry with written
// still false has not been recorded here and is left to the caller; failedAt and failure name the
// first entry whose write went wrong.
boost::asio::awaitable<TransferReceiver::SmallPackPartsWritten> TransferReceiver::writeSmallPackParts(
    const std::vector<SmallFilePackEntry>& entries, std::size_t count) {
  SmallPackPartsWritten out;
  out.written.assign(count, false);
  if (!activeTask || !smallFileBatching_) co_return out;
  const std::weak_ptr<bool> alive = alive_;
  const std::string taskId = activeTask->taskId;
  // A pack's small files are written all in one job instead of each opening, writing and closing its part
  // through the part writer: those round trips to the file workers were most of a small file's time. Only
  // new bytes for an empty local part (or one still to be made) go this way; anything else takes the general
  // write path.
  if (!activeTask->saveDirectory) co_return out;
  // Reads the current record each time, so it can be asked again after a suspension. A path
  // containing "://" is not treated as a local file and is left to the general path.
  auto eligible = [this](const SmallFilePackEntry& entry) {
    const TransferFile& file = activeTask->fileList()[static_cast<std::size_t>(entry.fileIndex)];
    return !isFinished(file.disposition) && file.disposition != TransferFileDisposition::received &&
           !entry.bytes.empty() && expectedOffset(file) == 0 &&
           file.localPath.find("://") == std::string::npos;
  };
  // Asked before anything is disturbed: with no eligible entry the pending bytes, the open part
  // and the hash session stay as they are.
  if (std::none_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), eligible)) {
    co_return out;
  }
  // Bytes still pending or in flight land first and the open part is closed, so that no two writes overlap;
  // a hash running for an earlier file's bytes is given up, as a file starting over gives it up.
  co_await flushPendingWrite();
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId) co_return out;
  if (std::shared_ptr<ReceivePartWriter> writer = std::move(partWriter_)) {
    partWriterFileId_.clear();
    co_await writer->close();
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return out;
  }
  if (inlineHashSession_) {
    co_await discardInlineHash();
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return out;
  }

  // chosen maps a write back to its entry. If entry 1 of four is empty, chosen holds 0, 2, 3, and
  // writes[1] belongs to entry 2.
  std::vector<std::size_t> chosen;
  std::vector<WholePartWrite> writes;
  for (std::size_t k = 0; k < count; ++k) {
    // Eligibility is tested again because the waits above may have changed offsets or records
    // since the first test.
    if (!eligible(entries[k])) continue;
    const TransferFile& file = activeTask->fileList()[static_cast<std::size_t>(entries[k].fileIndex)];
    chosen.push_back(k);
    // A file's part is made when its first bytes arrive, under the name ensureReceivePartPrepared gives it.
    const bool fresh = file.localPath.empty();
    writes.push_back(
        {fresh ? (std::filesystem::path(*activeTask->saveDirectory) / receivePartFileName(file.id, taskId))
                     .string()
               : file.localPath,
         std::make_shared<const Bytes>(entries[k].bytes.begin(), entries[k].bytes.end()), fresh});
  }
  const std::vector<WholePartWritten> results = co_await storage_.writeWholeParts(writes);
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId || canceled_) co_return out;

  std::int64_t total = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::size_t k = chosen[i];
    const auto fileIndex = static_cast<std::size_t>(entries[k].fileIndex);
    // A part that was just made gets its path into the record even if its length turns out wrong
    // below. A path set by other code meanwhile is kept.
    if (writes[i].fresh && !results[i].error && activeTask->fileList()[fileIndex].localPath.empty()) {
      TransferFile& record = mutableFile(fileIndex);
      record = record.copyWith({.acknowledgedBytes = 0,
                                .disposition = TransferFileDisposition::pending,
                                .localPath = writes[i].path,
                                .outputName = record.outputName.value_or(record.name),
                                .skipped = false});
      checkpointTimes_[record.id] = clock_.steadyNow();
    }
    const TransferFile& file = activeTask->fileList()[fileIndex];
    if (results[i].error || results[i].lengthBefore != 0) {
      // The part held bytes already: the new ones would not land where the file starts.
      out.failedAt = k;
      out.failure =
          results[i].error
              ? results[i].error
              : std::make_exception_ptr(StateError(resumeOffsetMessage(file, 0, results[i].lengthBefore)));
      // Later results are not recorded even if their writes succeeded; the caller throws at this
      // entry before it reaches them.
      break;
    }
    // An old fingerprint is removed first, since the storage may return none for this file and the
    // old one would then describe other bytes.
    wholeFileFingerprints_.erase(file.id);
    if (results[i].fingerprint) wholeFileFingerprints_[file.id] = *results[i].fingerprint;
    verifiedDigests_[file.id] = results[i].sha256;
    wholePartLengths_[file.id] = file.size;
    // Both offsets jump to the full size together, as no byte of this file ever waited in the
    // pending buffer.
    receivedOffsets_[file.id] = file.size;
    setWrittenOffset(static_cast<std::int64_t>(fileIndex), file.id, file.size);
    total += file.size;
    out.written[k] = true;
  }
  // The speed is updated once for the whole pack. These files get no progress message and no
  // checkpoint here.
  if (total > 0) {
    writtenBytes_ += total;
    updateSpeed();
  }
  co_return out;
}

}  // namespace marrobel::receiving
