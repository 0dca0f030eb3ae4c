/*
 * Turns a fully received part into a saved file and, at the end, winds up the whole task.
 * completeFile checks a part's length and digest, then publishes it at once, adds it to the pack
 * that publishPackFiles handles, or stores it as received and queues it; queued jobs end in
 * publishReceivedFile. A flush of batched files stores their records before it acknowledges them
 * to the sender. completeTask drains the queue, flushes what is pending and requires the files to
 * be settled before the final acknowledgement. The coroutines share the receiver's members, so
 * after a suspension they check again that the receiver lives and the task is still the same.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_part_writer.hpp"
#include "app/services/receiving/receive_publication_queue.hpp"
#include "app/services/receiving/receive_publisher.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// The largest part read into memory in one go for its digest: 65536 bytes still qualify, 65537 go
// through hashPart.
constexpr std::int64_t kWholeReadBytes = 65536;
// With 70 batched files, flushes happen at the 32nd and the 64th; the last 6 wait for a later
// flush, at the latest the one in completeTask.
constexpr std::size_t kBatchAcknowledgementFiles = 32;
// Counts fingerprints remembered since the last write of the cache, so that a run of small files
// does not write it once per file.
constexpr int kFingerprintFlushCount = 32;
// How long a finished task's connection waits for the sender to close it after the final acknowledgement.
constexpr Duration kSenderFarewellWait = std::chrono::seconds(5);

// Such a file needs no more work: a repeated completion is only acknowledged again, and a repeated
// publication returns without effect.
bool isFinished(TransferFileDisposition disposition) {
  return disposition == TransferFileDisposition::completed ||
         disposition == TransferFileDisposition::deduplicated;
}

// The condition completeTask sets for ending the task. A file whose source was deleted or changed
// counts, since no more bytes of it are expected; a file in the state received does not, because
// its publication is still due.
bool isSettled(TransferFileDisposition disposition) {
  return isFinished(disposition) || disposition == TransferFileDisposition::sourceDeleted ||
         disposition == TransferFileDisposition::sourceChanged;
}

}  // namespace

// Created on first use and held by shared_ptr, so that a coroutine can take its own reference
// before it suspends. Callers run this first and then copy publisher_.
ReceivePublisher& TransferReceiver::publisher() {
  if (!publisher_) publisher_ = std::make_shared<ReceivePublisher>(fingerprints_.sha256(), fingerprints_);
  return *publisher_;
}

// Verifies one part and passes it on. A digest that matches leads to one of three routes: deferred
// (stored, then queued), packed (published with its pack) or immediate. One that does not match
// discards the part, resets the file to offset 0, tells the sender and throws. A file that is
// already finished is merely acknowledged, so a repeated completion message does no harm.
boost::asio::awaitable<void> TransferReceiver::completeFile(std::int64_t fileIndex, std::string fileId,
                                                            std::optional<std::string> expectedSha256,
                                                            CompleteFileOptions options) {
  // This weak reference lives in the coroutine frame, so it stays readable after a suspension even
  // if the receiver is gone. It has to be checked before members are used again.
  const std::weak_ptr<bool> alive = alive_;
  // Comes before the length and digest checks, which have to see the bytes still waiting to be
  // written.
  co_await flushPendingWrite();
  ensureAlive(alive);
  if (!activeTask) co_return;
  if (!receivableIndex(fileIndex) ||
      activeTask->fileList()[static_cast<std::size_t>(fileIndex)].id != fileId) {
    throw StateError(std::string(receiver_text::kIndexMismatch));
  }
  // Kept as a copy because activeTask can be reset or replaced during the awaits below; comparing
  // it later shows whether the results still belong to the current task.
  const std::string taskId = activeTask->taskId;
  auto acknowledge = [&]() -> boost::asio::awaitable<void> {
    if (options.sendAcknowledgement) co_await acknowledgeCompletedFile(fileIndex, fileId, options.batched);
  };
  {
    // The reference into the file list is confined to this block: the list may change while the
    // preparation below is suspended, and the code after it works on a returned copy instead.
    const TransferFile& current = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
    if (isFinished(current.disposition)) {
      co_await acknowledge();
      co_return;
    }
    if (current.sourceUnavailable()) throw StateError("The source for " + current.name + " is unavailable");
  }
  const TransferFile file = co_await ensureReceivePartPrepared(fileIndex);
  ensureAlive(alive);
  if (!activeTask) co_return;
  // Asked a second time because the file may have become finished while its part was being
  // prepared.
  if (isFinished(file.disposition)) {
    co_await acknowledge();
    co_return;
  }
  // The writer is moved out of the member before the first await, so other code that runs
  // meanwhile no longer finds it there. It is closed before the part is measured and read.
  if (partWriter_ && partWriterFileId_ == fileId) {
    std::shared_ptr<ReceivePartWriter> writer = std::move(partWriter_);
    partWriterFileId_.clear();
    // A file stored as received is published later from its part, possibly after a restart: the part is
    // durable first. A file published now is synced by its publication.
    if (options.deferPublication) co_await writer->flush();
    co_await writer->close();
    ensureAlive(alive);
  }
  // A length noted earlier saves a query to the storage. It is used once and erased, so another
  // attempt at the same file does not rely on an old value.
  std::optional<std::int64_t> length;
  if (auto known = wholePartLengths_.find(fileId); known != wholePartLengths_.end()) {
    length = known->second;
    wholePartLengths_.erase(known);
  } else {
    length = co_await storage_.partLength(file.localPath);
    ensureAlive(alive);
  }
  // The length must match exactly: for a file of 1000 bytes, both 999 and 1001 are refused, and so
  // is a part without a length.
  if (!length || *length != file.size) throw StateError(file.name + " was not fully written");
  // Only a file completed on its own shows the verifying state; batched and deferred files skip
  // it, which spares a status update for each of them.
  if (!options.batched && !options.deferPublication && options.reportVerificationStatus) {
    co_await updateStatus(TransferTaskStatus::verifying);
    ensureAlive(alive);
  }
  // The digest passed in wins over the one in the record, and an empty one counts as absent. With
  // neither, the file cannot be verified and is not published.
  const std::string expected = expectedSha256 && !expectedSha256->empty() ? *expectedSha256 : file.sha256;
  if (expected.empty()) throw StateError(file.name + " has no integrity value");

  std::string actual;
  // A digest that is already known spares reading the part again. Like the length, it serves one
  // attempt only.
  if (auto known = verifiedDigests_.find(fileId); known != verifiedDigests_.end()) {
    actual = std::move(known->second);
    verifiedDigests_.erase(known);
  } else if (file.size >= 1 && file.size <= kWholeReadBytes &&
             file.localPath.find("://") == std::string::npos) {
    std::shared_ptr<SourceReader> reader = co_await storage_.openPartForRead(file.localPath);
    Bytes bytes;
    // C++ allows no co_await inside a catch handler, so the error is carried out of it, the reader
    // is closed in either case, and only then is the error thrown again.
    std::exception_ptr failure;
    try {
      // One byte more than the size shows a part that grew meanwhile.
      while (static_cast<std::int64_t>(bytes.size()) <= file.size) {
        // For a size of 1000 the first request is for 1001 bytes. If 600 arrive, the next asks for
        // 401; at 1000 it asks for 1 more, and an empty answer ends the loop. If that byte does
        // arrive, the total of 1001 fails the comparison below.
        Bytes chunk = co_await reader->read(static_cast<std::size_t>(file.size) + 1 - bytes.size());
        if (chunk.empty()) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_await reader->close();
    ensureAlive(alive);
    if (failure) std::rethrow_exception(failure);
    if (static_cast<std::int64_t>(bytes.size()) != file.size) {
      throw StateError(file.name + " changed size during verification");
    }
    actual = Sha256::hex(bytes);
    if (auto fingerprint = FileFingerprintService::fingerprintFromWholeSmallFile(bytes)) {
      wholeFileFingerprints_[fileId] = *fingerprint;
    }
  } else {
    // Bytes that were on disk before this session (a resumed part) are only trusted once the whole part is
    // read again.
    actual = co_await storage_.hashPart(file.localPath);
    ensureAlive(alive);
  }
  // Hashing can take long, so the session is checked before the result is acted on. Without this,
  // a task interrupted meanwhile could have its part published, or deleted as a mismatch.
  if (canceled_ || sessionClosed_ || !activeTask || activeTask->taskId != taskId) {
    throw StateError("The receive task was interrupted");
  }

  // The digests are compared as text, so both must use the same letter case.
  if (actual == expected) {
    if (options.deferPublication) {
      // The state received and the digest are stored before the job is queued. After a restart
      // restorePendingPublications finds the file by that state, and the queued job takes its
      // digest from the record. No file_complete_ack goes out on this route, since the job runs
      // with acknowledgements off.
      TransferFile& record = mutableFile(static_cast<std::size_t>(fileIndex));
      record = record.copyWith({.acknowledgedBytes = record.size,
                                .disposition = TransferFileDisposition::received,
                                .sha256 = expected});
      {
        // The store receives a task object of its own, so the write does not depend on activeTask
        // staying set while it is pending.
        TransferTask stored = *activeTask;
        co_await store_.persistFileUpdate(std::move(stored), fileIndex);
      }
      ensureAlive(alive);
      if (!activeTask || activeTask->taskId != taskId) co_return;
      co_await queuePublication(fileIndex);
    } else if (packing_ && options.batched) {
      // The files of a pack are published together at its end: their parts synced side by side, each
      // folder once.
      packPublications_.push_back({fileIndex, fileId, expected, options.sendAcknowledgement});
    } else {
      co_await publishReceivedFile(fileIndex, fileId, expected, options.batched, options.sendAcknowledgement);
    }
    co_return;
  }

  // A mismatch: what was received is worthless, and the next attempt starts from nothing.
  wholeFileFingerprints_.erase(fileId);
  co_await storage_.deletePart(file.localPath);
  ensureAlive(alive);
  // Both offsets go back to 0 together with the deleted part; if either kept its old value, the
  // next attempt would count bytes that no longer exist.
  setWrittenOffset(fileIndex, fileId, 0);
  receivedOffsets_[fileId] = 0;
  if (activeTask && activeTask->taskId == taskId) {
    TransferFile& record = mutableFile(static_cast<std::size_t>(fileIndex));
    // Clearing the digest means that a new attempt needs one from the sender or from a freshly
    // filled record; otherwise it stops at the missing integrity value.
    record = record.copyWith(
        {.acknowledgedBytes = 0, .disposition = TransferFileDisposition::pending, .sha256 = std::string()});
    TransferTask stored = *activeTask;
    co_await store_.persistFileUpdate(std::move(stored), fileIndex);
    ensureAlive(alive);
    notifyChange();
  }
  boost::json::object failed{
      {"type", "verification_failed"},
      {"taskId", taskId},
      {"fileId", fileId},
      {"message", "Integrity check failed for " + file.name + ". Resume to try again."}};
  // A failure to send is only logged, so that the caller still gets the integrity error thrown
  // below and not a connection error.
  try {
    co_await sendControlAndWait(std::move(failed));
  } catch (const std::exception& error) {
    logDebug(std::string("verification_failed not sent: ") + errorText(error));
  }
  throw StateError("Integrity check failed for " + file.name);
}

// Publishes one verified part and updates its record. It serves the immediate route as well as the
// queued jobs. The finished check at the start is what makes a second job for the same file
// harmless.
boost::asio::awaitable<void> TransferReceiver::publishReceivedFile(std::int64_t fileIndex, std::string fileId,
                                                                   std::string sha256, bool batched,
                                                                   bool sendAcknowledgement) {
  if (!receivableIndex(fileIndex) ||
      activeTask->fileList()[static_cast<std::size_t>(fileIndex)].id != fileId) {
    throw StateError("The file index does not match the file to save");
  }
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  if (isFinished(file.disposition)) co_return;
  const std::weak_ptr<bool> alive = alive_;
  const std::string taskId = activeTask->taskId;
  std::string remembered;
  if (auto entry = wholeFileFingerprints_.find(fileId); entry != wholeFileFingerprints_.end()) {
    remembered = std::move(entry->second);
    wholeFileFingerprints_.erase(entry);
  }
  // Taken before publication, while the bytes are still at the part's path. A fingerprint in the
  // record comes first, then the one from the whole read, and only without either is it computed.
  const std::string fingerprint = co_await fingerprintVerifiedReceiveSource(
      !file.fingerprint.empty() ? file.fingerprint : remembered, file.size, file.localPath);
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId) co_return;
  const std::string outputName = file.outputName.value_or(file.name);
  // The publisher outlives this step even if the receiver does not.
  publisher();
  const std::shared_ptr<ReceivePublisher> keptPublisher = publisher_;
  const PublishedReceiveFile published =
      co_await keptPublisher->publishVerifiedFile(sha256, file, outputName, file.localPath, *activeTask);
  ensureAlive(alive);
  // Failing to cache the fingerprint is logged inside and does not undo a publication that has
  // already succeeded.
  co_await rememberCompletedFingerprint(published.source, fingerprint);
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId) co_return;

  TransferFile& record = mutableFile(static_cast<std::size_t>(fileIndex));
  // From here localPath names the published file and no longer the part. The copy in file keeps
  // the part's path for the deletion at the end.
  record = record.copyWith({.acknowledgedBytes = record.size,
                            .disposition = TransferFileDisposition::completed,
                            .fingerprint = fingerprint,
                            .localPath = published.source,
                            .outputName = published.displayName,
                            .sha256 = sha256,
                            .skipped = false,
                            .storageLabel = published.storageLabel});
  // Takes back the verifying state completeFile may have set; any other status is left alone.
  if (activeTask->status == TransferTaskStatus::verifying)
    activeTask->status = TransferTaskStatus::transferring;
  setWrittenOffset(fileIndex, fileId, file.size);
  // A batched file changes only in memory here; its record is stored when the batch is flushed. An
  // unbatched one is stored at once and acknowledged afterwards, so the sender does not hear of a
  // completion that a restart would forget.
  if (batched) {
    pendingBatchAckIndices_.push_back(fileIndex);
    pendingBatchAckFileIds_.push_back(fileId);
    if (pendingBatchAckFileIds_.size() >= kBatchAcknowledgementFiles) {
      co_await flushCompletedFileBatch(sendAcknowledgement);
      ensureAlive(alive);
    }
  } else {
    {
      TransferTask stored = *activeTask;
      std::vector<std::int64_t> indices(1, fileIndex);
      co_await store_.persistFileUpdates(std::move(stored), std::move(indices));
    }
    ensureAlive(alive);
    if (sendAcknowledgement && activeTask && activeTask->taskId == taskId) {
      sendControl(boost::json::object{{"type", "file_complete_ack"}, {"taskId", taskId}, {"fileId", fileId}});
    }
    notifyChange();
  }
  if (published.partKept) co_await storage_.deletePart(file.localPath);
}

// Publishes the collected files of a pack in stages: fingerprints first, then one joint
// publication, one joint metadata query, and finally the records one by one. A file that fails
// does not hold up the others; the first error is thrown after the rest have been recorded.
boost::asio::awaitable<void> TransferReceiver::publishPackFiles() {
  // Taking the list out before the first await means that files added during the suspensions
  // belong to the next pack and are not lost or published twice.
  std::vector<PackPublication> pending = std::move(packPublications_);
  packPublications_.clear();
  if (pending.empty() || !activeTask) co_return;
  const std::weak_ptr<bool> alive = alive_;
  const std::string taskId = activeTask->taskId;
  std::vector<ReceivePublication> publications;
  // publications, kept and fingerprints share one index. A finished file is skipped before
  // anything is added to them: with A, B and C pending and B finished, index 1 means C in all
  // three. The outcomes are read by the same index.
  std::vector<PackPublication> kept;
  std::vector<std::string> fingerprints;
  for (const PackPublication& item : pending) {
    if (!receivableIndex(item.fileIndex) ||
        activeTask->fileList()[static_cast<std::size_t>(item.fileIndex)].id != item.fileId) {
      throw StateError("The file index does not match the file to save");
    }
    const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(item.fileIndex)];
    if (isFinished(file.disposition)) continue;
    std::string remembered;
    if (auto entry = wholeFileFingerprints_.find(item.fileId); entry != wholeFileFingerprints_.end()) {
      remembered = std::move(entry->second);
      wholeFileFingerprints_.erase(entry);
    }
    fingerprints.push_back(co_await fingerprintVerifiedReceiveSource(
        !file.fingerprint.empty() ? file.fingerprint : remembered, file.size, file.localPath));
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return;
    publications.push_back({item.sha256, file, file.outputName.value_or(file.name), file.localPath});
    kept.push_back(item);
  }
  if (publications.empty()) co_return;
  publisher();
  const std::shared_ptr<ReceivePublisher> keptPublisher = publisher_;
  const std::vector<ReceivePublicationOutcome> outcomes =
      co_await keptPublisher->publishVerifiedFiles(publications, *activeTask);
  ensureAlive(alive);
  // The published files' metadata for their fingerprints is read in one job rather than a round trip each.
  std::vector<std::string> remembered;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].error && !fingerprints[i].empty()) remembered.push_back(outcomes[i].published->source);
  }
  std::vector<std::optional<SourceFileMetadata>> metadata;
  if (!remembered.empty()) metadata = co_await sourceFiles_.statMany(std::move(remembered));
  ensureAlive(alive);
  // Metadata exists only for published files with a fingerprint, so it needs its own counter. If
  // file 0 succeeds, 1 fails, 2 has no fingerprint and 3 succeeds, the query covers 0 and 3, and
  // file 3 reads metadata[1]. The conditions in this loop must match those that built the query.
  std::size_t nextMetadata = 0;
  std::exception_ptr failure;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].error) {
      if (!failure) failure = outcomes[i].error;
      continue;
    }
    const PublishedReceiveFile& published = *outcomes[i].published;
    if (!fingerprints[i].empty())
      rememberStattedFingerprint(published.source, fingerprints[i], metadata[nextMetadata++]);
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return;
    const PackPublication& item = kept[i];
    TransferFile& record = mutableFile(static_cast<std::size_t>(item.fileIndex));
    record = record.copyWith({.acknowledgedBytes = record.size,
                              .disposition = TransferFileDisposition::completed,
                              .fingerprint = fingerprints[i],
                              .localPath = published.source,
                              .outputName = published.displayName,
                              .sha256 = item.sha256,
                              .skipped = false,
                              .storageLabel = published.storageLabel});
    setWrittenOffset(item.fileIndex, item.fileId, record.size);
    // The path comes from the publication, because the record's localPath already names the
    // published file.
    if (published.partKept) co_await storage_.deletePart(publications[i].partPath);
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return;
    // The file joins the pending batch after its record is complete, so a flush stores the final
    // state. Fewer than 32 files stay pending for a later flush.
    pendingBatchAckIndices_.push_back(item.fileIndex);
    pendingBatchAckFileIds_.push_back(item.fileId);
    if (pendingBatchAckFileIds_.size() >= kBatchAcknowledgementFiles) {
      co_await flushCompletedFileBatch(item.sendAcknowledgement);
      ensureAlive(alive);
    }
  }
  // The cache of fingerprints is written beside the next pack rather than before this one is answered.
  if (unflushedFingerprints_ >= kFingerprintFlushCount) {
    // Reset before the write is started, so that a pack finishing while it runs does not start
    // another for the same entries.
    unflushedFingerprints_ = 0;
    spawn(
        [this]() -> boost::asio::awaitable<void> {
          try {
            co_await fingerprints_.flush();
          } catch (const std::exception& error) {
            logDebug(std::string("Received files' fingerprints were not written: ") + errorText(error));
          }
        },
        "Writing received files' fingerprints");
  }
  if (failure) std::rethrow_exception(failure);
}

// Returns the given fingerprint or computes one from the part. An empty result means there is none
// and is not an error: a failed query, a size that differs or an empty file without a fingerprint
// all lead there, and publication goes on.
boost::asio::awaitable<std::string> TransferReceiver::fingerprintVerifiedReceiveSource(
    std::string fingerprint, std::int64_t size, std::string partPath) {
  if (!fingerprint.empty() || size == 0) co_return fingerprint;
  const std::weak_ptr<bool> alive = alive_;
  try {
    const std::optional<SourceFileMetadata> metadata = co_await sourceFiles_.stat(partPath);
    // A vanished receiver also gives an empty string here; both callers check for that themselves
    // right after the await.
    if (alive.expired() || !metadata || metadata->size != size) co_return std::string();
    std::vector<SourceFingerprintInput> inputs(1,
                                               SourceFingerprintInput{partPath, size, metadata->modifiedAt});
    std::vector<std::optional<std::string>> computed =
        co_await fingerprints_.computeSources(std::move(inputs), 1, {}, false, false);
    if (computed.empty() || !computed.front()) co_return std::string();
    co_return *computed.front();
  } catch (const std::exception& error) {
    logDebug(std::string("No fingerprint of a received file: ") + errorText(error));
  }
  co_return std::string();
}

// Hands a file to the save queue with its size as the weight. The record must already carry the
// verified digest, because the job copies it from there.
boost::asio::awaitable<void> TransferReceiver::queuePublication(std::int64_t fileIndex) {
  if (!activeTask || !publicationQueue_) throw StateError("The save queue is unavailable");
  if (!receivableIndex(fileIndex)) throw StateError("The file index does not match the file to save");
  const std::string taskId = activeTask->taskId;
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  auto job = [this, taskId, fileIndex, fileId = file.id, sha256 = file.sha256,
              alive = std::weak_ptr<bool>(alive_)]() -> boost::asio::awaitable<void> {
    // The job may run much later, so it checks the task again: the same index in another task
    // would name a different file.
    if (alive.expired() || !activeTask || activeTask->taskId != taskId) {
      throw StateError("The receiving task has changed");
    }
    co_await publishReceivedFile(fileIndex, fileId, sha256, false, false);
  };
  // A negative size counts as 0, so it cannot lower the queue's total.
  co_await publicationQueue_->enqueue(std::max<std::int64_t>(file.size, 0), std::move(job), true);
}

// Queues the files that were verified but not yet published. Only prepared indices are searched:
// with preparedThrough_ at 5 and 8 files these are 0 to 4, with 10 they are 0 to 7. The matches
// are gathered first, since queueing suspends and the list may change meanwhile.
boost::asio::awaitable<void> TransferReceiver::restorePendingPublications() {
  if (!activeTask) co_return;
  const std::weak_ptr<bool> alive = alive_;
  const std::string taskId = activeTask->taskId;
  std::vector<std::int64_t> received;
  const auto& files = activeTask->fileList();
  const std::int64_t end = std::min<std::int64_t>(preparedThrough_, static_cast<std::int64_t>(files.size()));
  for (std::int64_t index = 0; index < end; ++index) {
    if (files[static_cast<std::size_t>(index)].disposition == TransferFileDisposition::received) {
      received.push_back(index);
    }
  }
  // A file queued twice is published once: the second job finds it completed.
  for (std::int64_t index : received) {
    ensureAlive(alive);
    if (!activeTask || activeTask->taskId != taskId) co_return;
    co_await queuePublication(index);
  }
}

// Answers for a file that is already finished. Unbatched, it sends at once and stores nothing;
// batched, it joins the pending list, where a repeated index is removed by the flush.
boost::asio::awaitable<void> TransferReceiver::acknowledgeCompletedFile(std::int64_t fileIndex,
                                                                        std::string fileId, bool batched) {
  if (!activeTask) co_return;
  if (batched) {
    pendingBatchAckIndices_.push_back(fileIndex);
    pendingBatchAckFileIds_.push_back(fileId);
    if (pendingBatchAckFileIds_.size() >= kBatchAcknowledgementFiles) co_await flushCompletedFileBatch(true);
    co_return;
  }
  sendControl(
      boost::json::object{{"type", "file_complete_ack"}, {"taskId", activeTask->taskId}, {"fileId", fileId}});
}

// Stores the pending files in one write and then acknowledges them in one message. Without
// sendAcknowledgement the records are still stored and only the message is left out.
boost::asio::awaitable<void> TransferReceiver::flushCompletedFileBatch(bool sendAcknowledgement) {
  if (!activeTask || pendingBatchAckFileIds_.empty()) co_return;
  // Both lists are emptied before the await, so files completed during the write start a new
  // batch.
  std::vector<std::int64_t> indices = std::move(pendingBatchAckIndices_);
  std::vector<std::string> fileIds = std::move(pendingBatchAckFileIds_);
  pendingBatchAckIndices_.clear();
  pendingBatchAckFileIds_.clear();
  // std::unique removes only neighbouring duplicates, hence the sort: 5, 3, 5 becomes 3, 5. The
  // ids keep their order of arrival, as they go only into the message.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  const std::string taskId = activeTask->taskId;
  const std::weak_ptr<bool> alive = alive_;
  {
    TransferTask stored = *activeTask;
    co_await store_.persistFileUpdates(std::move(stored), std::move(indices));
  }
  ensureAlive(alive);
  if (sendAcknowledgement && activeTask && activeTask->taskId == taskId) {
    boost::json::array ids;
    for (const std::string& id : fileIds) ids.emplace_back(id);
    sendControl(boost::json::object{
        {"type", "file_complete_batch_ack"}, {"taskId", taskId}, {"fileIds", std::move(ids)}});
  }
  notifyChange();
}

boost::asio::awaitable<void> TransferReceiver::rememberCompletedFingerprint(std::string path,
                                                                            std::string fingerprint) {
  if (fingerprint.empty()) co_return;
  const std::weak_ptr<bool> alive = alive_;
  try {
    const std::optional<SourceFileMetadata> metadata = co_await sourceFiles_.stat(path);
    if (alive.expired()) co_return;
    rememberStattedFingerprint(path, fingerprint, metadata);
    if (unflushedFingerprints_ >= kFingerprintFlushCount) {
      // Set to 0 before the await, so fingerprints remembered during the write count towards the
      // next one.
      unflushedFingerprints_ = 0;
      co_await fingerprints_.flush();
    }
  } catch (const std::exception& error) {
    logDebug(std::string("A received file's fingerprint was not remembered: ") + errorText(error));
  }
}

// Size and modification time are stored with the fingerprint and tie it to this state of the file.
// Without metadata nothing is remembered, and the counter stays as it was.
void TransferReceiver::rememberStattedFingerprint(const std::string& path, const std::string& fingerprint,
                                                  const std::optional<SourceFileMetadata>& metadata) {
  if (fingerprint.empty() || !metadata) return;
  fingerprints_.rememberSource(path, metadata->size, metadata->modifiedAt, fingerprint);
  ++unflushedFingerprints_;
}

// Writes what is left below the threshold of 32. The counter is cleared only after success, so a
// failed write leaves it set for a later call.
boost::asio::awaitable<void> TransferReceiver::flushCompletedFingerprints() {
  if (unflushedFingerprints_ <= 0) co_return;
  const std::weak_ptr<bool> alive = alive_;
  try {
    co_await fingerprints_.flush();
    if (!alive.expired()) unflushedFingerprints_ = 0;
  } catch (const std::exception& error) {
    logDebug(std::string("Received files' fingerprints were not written: ") + errorText(error));
  }
}

// Ends the task in a fixed order: saves finish, pending records are stored, each file is checked,
// the final status is stored, and only then does the sender get all_complete_ack. Told earlier,
// the sender could finish while a file here was still unsaved.
boost::asio::awaitable<void> TransferReceiver::completeTask() {
  if (canceled_ || !activeTask) co_return;
  // Every file that direct TCP handed over is verified and queued only once its session has ended.
  if (tcpDataSeen_ && !tcpReceptionFinished_) throw FormatError("tcp_publication_barrier_missing");
  const std::string taskId = activeTask->taskId;
  const std::weak_ptr<bool> alive = alive_;
  auto drain = [this, alive]() -> boost::asio::awaitable<void> {
    if (publicationQueue_) co_await publicationQueue_->drain();
    ensureAlive(alive);
  };
  if (publicationQueue_ && publicationQueue_->jobCount() > 0) {
    co_await updateStatus(TransferTaskStatus::saving);
    ensureAlive(alive);
    co_await drain();
  }
  // Files whose jobs the queue dropped are still marked received, so they are queued and waited
  // for once more. There is no further round: if one is still unpublished, the settled check below
  // throws.
  if (publicationQueue_ && publicationQueue_->dropped() && !sessionClosed_ && !canceled_ && activeTask &&
      activeTask->taskId == taskId) {
    const auto& files = activeTask->fileList();
    std::vector<std::int64_t> received;
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (files[index].disposition == TransferFileDisposition::received) {
        received.push_back(static_cast<std::int64_t>(index));
      }
    }
    for (std::int64_t index : received) {
      co_await queuePublication(index);
      ensureAlive(alive);
    }
    co_await drain();
  }
  // Sends the acknowledgements of the last, incomplete batch and stores its records before the
  // task's final status is written.
  co_await flushCompletedFileBatch(true);
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId) co_return;
  // One file still pending or received is enough to withhold the completion, even if all the
  // others are done.
  for (const TransferFile& file : activeTask->fileList()) {
    if (!isSettled(file.disposition)) throw StateError("Some files have not been fully received");
  }
  co_await flushCompletedFingerprints();
  ensureAlive(alive);
  co_await drain();
  if (sessionClosed_ || canceled_ || !activeTask || activeTask->taskId != taskId) co_return;
  activeTask = activeTask->copyWith({.status = statusAfterTransferCompletion(activeTask->fileList())}, now());
  {
    TransferTask stored = *activeTask;
    co_await store_.persistTaskState(std::move(stored));
  }
  ensureAlive(alive);
  // Channel and epoch are noted before the acknowledgement is sent, because the session can close
  // or be replaced during that await. The epoch check below then keeps a newer session from being
  // closed.
  const bool overControlChannel = !signalingControl_ && controlChannel_ != nullptr;
  const std::uint64_t epoch = sessionEpoch_;
  try {
    boost::json::object acknowledgement;
    acknowledgement["type"] = "all_complete_ack";
    acknowledgement["taskId"] = taskId;
    if (backgroundUploadStarted_) {
      // An uploading sender may be in the background: the acknowledgement goes only over a connection that
      // is already open, and nothing waits for it.
      if (senderClientId_) signaling_.trySendTransferControl(acknowledgement, *senderClientId_, taskId);
    } else {
      co_await sendControlAndWait(std::move(acknowledgement));
    }
  } catch (...) {
    ensureAlive(alive);
    // With backgroundOffer_ set, a failed acknowledgement does not fail the task, whose final
    // status is already stored; otherwise the error goes to the caller.
    if (!backgroundOffer_) throw;
  }
  ensureAlive(alive);
  if (overControlChannel) {
    co_await awaitSenderFarewell();
  } else if (epoch == sessionEpoch_) {
    // Over signaling the acknowledgement has been handed over by now and no connection of the sender's is
    // left to wait for: the session ends here, as it does once a data-channel sender has closed.
    co_await closePeer(true);
    ensureAlive(alive);
  }
  notifyChange();
}

boost::asio::awaitable<void> TransferReceiver::awaitSenderFarewell() {
  // The sender completes on the acknowledgement and then closes the connection; a close of ours before the
  // acknowledgement arrived would leave it waiting for a reconnection. The wait is bounded: a sender that
  // never closes gets the close after a few seconds.
  const std::weak_ptr<bool> alive = alive_;
  const std::uint64_t epoch = sessionEpoch_;
  senderFarewell_.emplace();
  // The local copy keeps the wait independent of the member, which may be reset or replaced while
  // this coroutine is suspended.
  const Completer<void> farewell = *senderFarewell_;
  try {
    co_await farewell.wait(kSenderFarewellWait, clock_);
  } catch (const TimeoutError&) {
    logDebug("The sender kept the finished task's connection open; it is closed here");
  }
  ensureAlive(alive);
  senderFarewell_.reset();
  // A close meanwhile (the sender's, a cancel, another task's session) already ended this session.
  if (epoch == sessionEpoch_) co_await closePeer(true);
}

}  // namespace marrobel::receiving
