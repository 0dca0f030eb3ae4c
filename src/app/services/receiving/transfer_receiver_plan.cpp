/*
 * Decides, window by window, what the receiver still needs from the sender. prepareDestination
 * takes a slice of the task's files and settles each as finished, matched to a file already in the
 * folder, held in part or still to be received, and returns the changed copies with a plan of
 * bitmaps and offsets. prepareRemainingWindows repeats this in file order behind the first window:
 * it merges the result into activeTask, stores it, advances preparedThrough_ and then sends the
 * plan to the sender. Reception goes on during the awaits, so results are merged into the task as
 * it is at that moment, after checks that session and task are still the same.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_publisher.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// These two limit how many deletions and availability checks mapWithConcurrency runs at a time.
constexpr long long kPreviousPartDeletions = 8;
constexpr long long kAvailabilityChecks = 24;
// The longest that planning of the later windows is held back for the first file.
constexpr Duration kFirstFilePriority = std::chrono::seconds(1);
// The SHA-256 of no bytes: a zero-byte file needs no data to be verified.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A file that is merely received does not count, so prepareDestination plans it again from its
// part file.
bool isFinished(const TransferFile& file) {
  return file.disposition == TransferFileDisposition::completed ||
         file.disposition == TransferFileDisposition::deduplicated;
}

// Never started: no part file, nothing acknowledged, not a file that was held in part or whose source is
// gone.
bool isFresh(const TransferFile& file) {
  return file.localPath.empty() && file.acknowledgedBytes == 0 &&
         file.disposition != TransferFileDisposition::partial && !file.sourceUnavailable();
}

// The bitmaps span the whole task, not the window, so bits are set by the file's index in the
// task. The range is half open: preparedThrough is the first index not covered.
ReceiverTransferPlan emptyPlan(const TransferTask& task, std::int64_t start, std::int64_t end) {
  const auto fileCount = static_cast<std::int64_t>(task.fileList().size());
  ReceiverTransferPlan plan;
  plan.manifestDigest = task.manifestDigest;
  plan.fileCount = fileCount;
  plan.completedBitmap = TransferBitmap(fileCount);
  plan.deduplicatedBitmap = TransferBitmap(fileCount);
  plan.rangeStart = start;
  plan.preparedThrough = end;
  return plan;
}

std::vector<std::int64_t> windowIndices(std::int64_t start, std::int64_t end) {
  std::vector<std::int64_t> indices;
  // The max keeps a negative difference from turning into a huge size_t. Start 512 and end 515
  // give 512, 513, 514; an end at or below start gives an empty list.
  indices.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, end - start)));
  for (std::int64_t i = start; i < end; ++i) indices.push_back(i);
  return indices;
}

}  // namespace

boost::asio::awaitable<bool> TransferReceiver::existingTaskPublicationIsAvailable(TransferFile file) {
  if (file.localPath.empty()) co_return false;
  co_return co_await storage_.isPublishedAvailable(file.localPath, file.size);
}

// Plans the files from windowStart up to, but not including, windowEnd. The task itself is not
// changed: the edited copies come back in the ReceivePlan for applyTo. There are side effects all
// the same, since part files are deleted or prepared, names are reserved, receive offsets are
// seeded and empty files may be published.
boost::asio::awaitable<TransferReceiver::ReceivePlan> TransferReceiver::prepareDestination(
    TransferTask task, std::int64_t windowEnd, std::set<std::string> excludedPaths,
    std::shared_ptr<const ReceiveDirectoryScanResult> directoryScan,
    std::shared_ptr<const std::set<std::int64_t>> directoryScanSizes,
    std::optional<std::string> previousSaveDirectory, std::int64_t windowStart,
    bool trustInitialDirectoryScan) {
  if (!task.saveDirectory) throw StateError("The receive task has no save folder");
  const std::string saveDirectory = *task.saveDirectory;
  const TransferFiles& taskFiles = task.fileList();
  const auto fileCount = static_cast<std::int64_t>(taskFiles.size());
  // Out-of-range windows shrink instead of failing: with 1000 files, 900 to 1412 becomes 900 to
  // 1000. The end is clamped against start, so it cannot fall below it.
  const std::int64_t start = std::clamp<std::int64_t>(windowStart, 0, fileCount);
  const std::int64_t end = std::clamp<std::int64_t>(windowEnd, start, fileCount);
  // Only the window's files are copied: a task of 100,000 files is planned 512 at a time.
  std::vector<TransferFile> files(taskFiles.begin() + start, taskFiles.begin() + end);
  const std::vector<std::int64_t> window = windowIndices(start, end);

  co_await ensureReceiveDirectory(saveDirectory, saveDirectory);
  // Both paths are normalized, so two spellings of one folder are equal. Without a previous folder
  // this is false and the deletion pass below runs too.
  const bool sameFolder = previousSaveDirectory && normalizedAbsolutePath(*previousSaveDirectory) ==
                                                       normalizedAbsolutePath(saveDirectory);
  if (!sameFolder) {
    // The task moved: its part files in the earlier folder will never be continued.
    const std::string taskId = task.taskId;
    auto deleteOne = [&files, start, previousSaveDirectory, saveDirectory, taskId](
                         std::int64_t index, std::size_t) -> boost::asio::awaitable<bool> {
      // The files vector begins at the window, so a task index needs start subtracted: index 515
      // in a window starting at 512 is element 3.
      const TransferFile& file = files[static_cast<std::size_t>(index - start)];
      co_return co_await deletePreviousReceivePart(file.id, file.localPath, previousSaveDirectory,
                                                   saveDirectory, taskId);
    };
    co_await mapWithConcurrency(window, kPreviousPartDeletions, std::move(deleteOne));
  }

  std::vector<std::int64_t> finished;
  for (std::int64_t index : window) {
    if (isFinished(files[static_cast<std::size_t>(index - start)])) finished.push_back(index);
  }
  auto checkOne = [this, &files, start](std::int64_t index, std::size_t) -> boost::asio::awaitable<bool> {
    co_return co_await existingTaskPublicationIsAvailable(files[static_cast<std::size_t>(index - start)]);
  };
  const std::vector<bool> available =
      co_await mapWithConcurrency(finished, kAvailabilityChecks, std::move(checkOne));

  ReceiverTransferPlan plan = emptyPlan(task, start, end);
  CandidateIndex fingerprintIndex;
  CandidateIndex digestIndex;
  std::set<std::string> protectedPaths;
  std::vector<bool> settled(files.size(), false);
  // Walks available in step with the loop below. This works because finished was filled in the
  // same window order with the same isFinished test, and a file is changed only after its own
  // test.
  std::size_t nextFinished = 0;
  for (std::int64_t index : window) {
    TransferFile& file = files[static_cast<std::size_t>(index - start)];
    if (isFinished(file)) {
      if (available[nextFinished++]) {
        if (file.localPath.find("://") == std::string::npos) {
          protectedPaths.insert(normalizedAbsolutePath(file.localPath));
        }
        if (file.disposition == TransferFileDisposition::deduplicated) {
          plan.deduplicatedBitmap.set(index);
        } else {
          plan.completedBitmap.set(index);
        }
        settled[static_cast<std::size_t>(index - start)] = true;
        // A finished file stands in for other files of the task with its content.
        const ReceiveExistingCandidate existing{file.localPath, file.outputName.value_or(file.name),
                                                file.storageLabel};
        if (!file.fingerprint.empty()) {
          fingerprintIndex[dedupeKey(file.size, file.fingerprint)].push_back(existing);
        }
        if (!file.sha256.empty()) digestIndex[dedupeKey(file.size, file.sha256)].push_back(existing);
        continue;
      }
      // Its published copy is gone or changed: received again under the name it had.
      file = file.copyWith({.acknowledgedBytes = 0,
                            .clearStorageLabel = true,
                            .disposition = TransferFileDisposition::pending,
                            .skipped = false});
    } else if (file.sourceUnavailable()) {
      // The source can no longer deliver the rest, so the part is dropped. The later loops pass
      // over the file because sourceUnavailable still holds.
      co_await deletePartialFile(file.localPath);
      file = file.copyWith({.acknowledgedBytes = 0, .clearStorageLabel = true, .skipped = true});
    }
  }

  // The files that may still be matched against the folder, with their keys: by SHA-256 when known, else by
  // sample fingerprint, which covers every byte only of a small file. Files of a transferred folder tree are
  // never matched.
  std::map<std::int64_t, std::string> keys;
  std::vector<std::int64_t> matchable;
  std::map<std::int64_t, std::set<std::string>> wantedDigests;
  for (std::int64_t index : window) {
    const TransferFile& file = files[static_cast<std::size_t>(index - start)];
    if (settled[static_cast<std::size_t>(index - start)] || file.sourceUnavailable() || file.relativePath)
      continue;
    // A larger file without a SHA-256 is listed here but gets no key: equal samples would not
    // prove equal content.
    matchable.push_back(index);
    if (!file.sha256.empty()) {
      keys[index] = dedupeKey(file.size, file.sha256);
      wantedDigests[file.size].insert(file.sha256);
    } else if (!file.fingerprint.empty() && file.size <= kWholeSampleBytes) {
      keys[index] = dedupeKey(file.size, file.fingerprint);
    }
  }
  // The index must have an entry in keys, since keys.at throws otherwise. Callers either walk keys
  // or test contains first.
  auto hasCandidate = [&](std::int64_t index) {
    const TransferFile& file = files[static_cast<std::size_t>(index - start)];
    const CandidateIndex& byKey = file.sha256.empty() ? fingerprintIndex : digestIndex;
    auto entry = byKey.find(keys.at(index));
    return entry != byKey.end() && !entry->second.empty();
  };
  // Worked out anew at each call, because the index gains entries between the passes and keys
  // already matched need no more hashing. Files with a SHA-256 are left out; they are matched
  // through digestIndex.
  auto fingerprintKeysWithoutCandidate = [&]() {
    std::set<std::string> wanted;
    for (const auto& [index, key] : keys) {
      if (files[static_cast<std::size_t>(index - start)].sha256.empty() && !hasCandidate(index)) {
        wanted.insert(key);
      }
    }
    return wanted;
  };

  // Publications of this task's finished files are already in the indexes, so the folder search
  // need not look at them again.
  excludedPaths.insert(protectedPaths.begin(), protectedPaths.end());
  // Files of the same name are looked at first: a re-sent file usually still has its name.
  std::set<std::string> fingerprinted;
  {
    std::vector<TransferFile> named;
    for (const auto& [index, key] : keys) {
      const TransferFile& file = files[static_cast<std::size_t>(index - start)];
      if (file.sha256.empty() && !hasCandidate(index)) named.push_back(file);
    }
    if (!named.empty()) {
      std::vector<ReceiveDirectoryCandidate> direct =
          co_await findDirectReceiveCandidates(saveDirectory, excludedPaths, std::move(named));
      // The returned paths are remembered so that the pass over the full listing does not
      // fingerprint the same files twice.
      fingerprinted = co_await indexFingerprintCandidates(std::move(direct), fingerprintIndex,
                                                          fingerprintKeysWithoutCandidate());
    }
  }

  // Sizes for which a folder listing is still needed. Files without a key count as well. If all
  // matchable files have found a candidate, the set stays empty and the folder is not scanned.
  std::set<std::int64_t> neededSizes;
  for (std::int64_t index : matchable) {
    if (!keys.contains(index) || !hasCandidate(index)) {
      neededSizes.insert(files[static_cast<std::size_t>(index - start)].size);
    }
  }
  ReceiveDirectoryScanResult listing;
  if (!neededSizes.empty()) {
    // An earlier scan is of use only if it looked for all the sizes needed now: one made for 10,
    // 20 and 30 covers 10 and 30, but not 10 and 40. std::includes needs sorted ranges, which
    // std::set provides.
    const bool covered = directoryScan && directoryScanSizes &&
                         std::includes(directoryScanSizes->begin(), directoryScanSizes->end(),
                                       neededSizes.begin(), neededSizes.end());
    // With trustInitialDirectoryScan the check against the folder is skipped by short circuit.
    // prepareRemainingWindows asks for this, so its single listing is not checked again for each
    // window.
    if (covered && (trustInitialDirectoryScan ||
                    co_await isReceiveDirectoryScanCurrent(saveDirectory, *directoryScan))) {
      listing = reuseReceiveDirectoryScan(excludedPaths, neededSizes, *directoryScan);
    } else {
      listing = co_await scanReceiveDirectory(saveDirectory, excludedPaths, neededSizes);
    }
  }
  {
    std::vector<ReceiveDirectoryCandidate> rest;
    for (const ReceiveDirectoryCandidate& candidate : listing.candidates) {
      if (!fingerprinted.contains(normalizedAbsolutePath(candidate.file))) rest.push_back(candidate);
    }
    co_await indexFingerprintCandidates(std::move(rest), fingerprintIndex, fingerprintKeysWithoutCandidate());
  }
  // Takes the complete listing, including files left out of the pass above: having been
  // fingerprinted says nothing about their SHA-256.
  co_await indexDigestCandidates(listing.candidates, wantedDigests, digestIndex);
  co_await fingerprints_.flush();

  ReceivePublisher publisher(fingerprints_.sha256(), fingerprints_);
  bool publishedAny = false;
  // Second pass over the window, for the files not settled yet. Each gets one of four outcomes:
  // matched to an existing file, fresh, empty and published at once, or continued from a part
  // file.
  for (std::int64_t index : window) {
    TransferFile& file = files[static_cast<std::size_t>(index - start)];
    if (settled[static_cast<std::size_t>(index - start)] || file.sourceUnavailable()) continue;
    if (keys.contains(index) && hasCandidate(index)) {
      const CandidateIndex& byKey = file.sha256.empty() ? fingerprintIndex : digestIndex;
      const ReceiveExistingCandidate& existing = byKey.at(keys.at(index)).front();
      plan.deduplicatedBitmap.set(index);
      // The file now points at the existing copy and counts as fully acknowledged, so a match of
      // 5000 bytes is entered with 5000 although nothing was transferred.
      file =
          file.copyWith({.acknowledgedBytes = file.size,
                         .disposition = TransferFileDisposition::deduplicated,
                         .localPath = existing.path,
                         .outputName = existing.name,
                         .skipped = true,
                         .storageLabel = existing.storageLabel ? existing.storageLabel : file.storageLabel});
      continue;
    }
    // For a file of a folder tree the last path component is proposed, so a/b/c.txt proposes
    // c.txt. Otherwise a name given out earlier wins over the sender's name.
    const std::optional<std::string> relativePath = normalizeReceiveRelativePath(file.relativePath);
    std::string proposed = relativePath ? std::filesystem::path(*relativePath).filename().string()
                                        : file.outputName.value_or(file.name);
    // Names given out stay taken for the later windows of the task. The listing's names are checked where
    // they are, not copied: every window that names a file of the save folder itself takes a listing.
    const std::string folder = receiveRelativeFolder(relativePath);
    const std::string outputName =
        folder.empty() ? uniqueReceiveName(proposed, reservedNames_[folder], *listing.lowerCaseNames)
                       : uniqueReceiveName(proposed, reservedNames_[folder]);

    if (isFresh(file)) {
      // Its part file is made when its first bytes arrive.
      seedReceiveOffset(index, file.id, 0);
      file = file.copyWith({.acknowledgedBytes = 0,
                            .disposition = TransferFileDisposition::pending,
                            .outputName = outputName,
                            .skipped = false});
      continue;
    }
    // A part that cannot be reused is replaced by a path built from file id and task id, which
    // keeps parts of different tasks in one folder apart.
    const bool reusable = canReuseReceivePart(file.localPath, previousSaveDirectory, saveDirectory);
    const std::string partPath = reusable ? file.localPath
                                          : (std::filesystem::path(normalizedAbsolutePath(saveDirectory)) /
                                             receivePartFileName(file.id, task.taskId))
                                                .string();
    // The offset returned here, not the stored acknowledgedBytes, is what counts from now on: it
    // seeds reception, goes into the plan and decides between partial and pending.
    const std::int64_t offset = co_await prepareReceivePartFile(file.acknowledgedBytes, reusable, partPath);
    // Fresh files have left the loop above, so what arrives here is an empty file with some
    // earlier state, such as a part path.
    if (file.size == 0) {
      // Nothing to receive: published now, so the sender can skip it.
      const std::string digest = file.sha256.empty() ? std::string(kEmptySha256) : file.sha256;
      PublishedReceiveFile published =
          co_await publisher.publishVerifiedFile(digest, file, outputName, partPath, task);
      // Deleted after publication, because publishVerifiedFile is handed this path as its source.
      co_await storage_.deletePart(partPath);
      plan.completedBitmap.set(index);
      file = file.copyWith({.acknowledgedBytes = 0,
                            .disposition = TransferFileDisposition::completed,
                            .localPath = published.source,
                            .outputName = published.displayName,
                            .skipped = false,
                            .storageLabel = published.storageLabel});
      publishedAny = true;
      continue;
    }
    seedReceiveOffset(index, file.id, offset);
    // An offset of 4096 enters the file as partial, and the sender learns where to go on; an
    // offset of 0 leaves it pending with no entry.
    if (offset > 0) plan.partialFiles.push_back({index, file.id, offset});
    file = file.copyWith(
        {.acknowledgedBytes = offset,
         .disposition = offset > 0 ? TransferFileDisposition::partial : TransferFileDisposition::pending,
         .localPath = partPath,
         .outputName = outputName,
         .skipped = false});
  }
  // One flush for the window instead of one per published file.
  if (publishedAny) co_await fingerprints_.flush();

  co_return ReceivePlan{start, std::move(files), std::move(plan)};
}

// The target is passed in, not remembered from planning: the caller hands over the task as it is
// now, so changes made to files outside the window during planning survive.
TransferTask TransferReceiver::ReceivePlan::applyTo(const TransferTask& onto, DateTime now) const {
  // Only the window's files change: the rest of the list stays shared, so a window of a large task costs
  // the window, not the task.
  TransferFileEdit files(onto.files);
  for (std::size_t i = 0; i < windowFiles.size(); ++i) {
    const std::size_t index = static_cast<std::size_t>(windowStart) + i;
    // Unchanged files are not touched, so they stay shared as well. With windowStart 512, element
    // 3 is compared with file 515.
    if (files[index] != windowFiles[i]) files.change(index) = windowFiles[i];
  }
  return onto.copyWith({.files = files.finish()}, now);
}

// True once the session was replaced or closed, or another task or none is active. Planning asks
// this after suspensions, before it writes results back.
bool TransferReceiver::planningStopped(std::uint64_t epoch, const std::string& taskId) const {
  return !isCurrent(epoch) || sessionClosed_ || !activeTask || activeTask->taskId != taskId;
}

// Runs the later windows in the background. activeTask must be set, as its id is read here.
// remainingWindows_ is assigned before the coroutine is spawned, so a waiter can find it at once.
void TransferReceiver::startRemainingWindows(std::uint64_t epoch, bool resume,
                                             std::optional<std::string> previousSaveDirectory,
                                             bool prioritizeFirstFile) {
  Completer<void> done;
  remainingWindows_ = done;
  const std::string taskId = activeTask->taskId;
  const std::weak_ptr<bool> alive = alive_;
  auto windows = [this, alive, epoch, done, taskId, resume, previousSaveDirectory,
                  prioritizeFirstFile]() mutable -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await prepareRemainingWindows(epoch, resume, previousSaveDirectory, prioritizeFirstFile);
    } catch (...) {
      failure = std::current_exception();
    }
    // Done on success and on failure, and before the check below: done belongs to the coroutine,
    // so waiters are released even if the receiver is gone.
    done.tryComplete();
    // The weak pointer is asked first, because disposed_ is itself a member and may not be read
    // after the receiver is destroyed.
    if (alive.expired() || disposed_) co_return;
    // A waiter for a window that will not come learns it.
    if (epoch == sessionEpoch_) {
      remainingWindows_.reset();
      notifyPreparedWindow();
    }
    // A failure after planning was stopped is dropped, since it concerns a task or session that is
    // no longer current.
    if (failure && !planningStopped(epoch, taskId)) handleReceiveError(failure);
  };
  spawn(std::move(windows), "Receive windows");
}

// Continues from preparedThrough_, which the first window must have set. With resume each window
// is checked against the task's earlier state; otherwise fingerprints are negotiated with the
// sender before the destination is prepared.
boost::asio::awaitable<void> TransferReceiver::prepareRemainingWindows(
    std::uint64_t epoch, bool resume, std::optional<std::string> previousSaveDirectory,
    bool prioritizeFirstFile) {
  if (!activeTask) co_return;
  const std::string taskId = activeTask->taskId;
  const std::weak_ptr<bool> alive = alive_;
  if (prioritizeFirstFile) {
    co_await giveFirstReceivePriority(taskId);
    // The await may outlast the receiver, so this comes before the members are read again.
    ensureAlive(alive);
    if (planningStopped(epoch, taskId)) co_return;
  }

  // One listing of the folder serves every later window of a new destination.
  // Shared, not copied, by every window.
  std::shared_ptr<const ReceiveDirectoryScanResult> listing;
  std::shared_ptr<const std::set<std::int64_t>> listingSizes;
  if (!resume) {
    // Sizes of all files not yet planned that could match something in the folder, gathered once
    // so that the listing covers each later window.
    std::set<std::int64_t> sizes;
    const TransferFiles& files = activeTask->fileList();
    for (std::size_t i = static_cast<std::size_t>(preparedThrough_); i < files.size(); ++i) {
      if (!files[i].sourceUnavailable() && !files[i].relativePath) sizes.insert(files[i].size);
    }
    ReceiveDirectoryScanResult scanned =
        co_await scanReceiveDirectory(activeTask->saveDirectory.value_or(""), {}, sizes);
    ensureAlive(alive);
    // sizes is moved on the next line, after the scan that was given it has ended.
    listing = std::make_shared<const ReceiveDirectoryScanResult>(std::move(scanned));
    listingSizes = std::make_shared<const std::set<std::int64_t>>(std::move(sizes));
  }

  while (!planningStopped(epoch, taskId)) {
    const auto fileCount = static_cast<std::int64_t>(activeTask->fileList().size());
    if (preparedThrough_ >= fileCount) co_return;
    const std::int64_t start = preparedThrough_;
    // With kLaterWindowFiles at 512, a task of 1300 files and 512 prepared gives the windows 512
    // to 1024 and 1024 to 1300, then the loop ends.
    const std::int64_t end = std::min(start + kLaterWindowFiles, fileCount);
    ReceivePlan planned;
    if (resume) {
      planned = co_await prepareResumeDestination(*activeTask, end, previousSaveDirectory, start);
    } else {
      FingerprintNegotiationResult negotiated =
          co_await negotiateFingerprints(*activeTask, activeTask->saveDirectory.value_or(""), end, start,
                                         livePhotoDigest_, listing, listingSizes);
      if (planningStopped(epoch, taskId)) co_return;
      planned =
          co_await prepareDestination(std::move(negotiated.task), end, std::move(negotiated.excludedPaths),
                                      listing, listingSizes, previousSaveDirectory, start, true);
    }
    ensureAlive(alive);
    if (planningStopped(epoch, taskId)) co_return;
    // Windows must join without gap or overlap. If something else moved preparedThrough_ during
    // the awaits, this plan no longer fits and must not be applied.
    if (preparedThrough_ != start) throw StateError("The receiver returned an unexpected file order");

    // Only the window's files are taken: files of earlier windows keep what reception did to them meanwhile.
    activeTask = planned.applyTo(*activeTask, now());
    {
      // A copy is handed to the store, because activeTask can change while the write is suspended.
      TransferTask stored = *activeTask;
      co_await store_.persistFileUpdates(std::move(stored), windowIndices(start, end));
    }
    ensureAlive(alive);
    if (planningStopped(epoch, taskId)) co_return;
    // Advanced after the window is stored, so that whoever relies on preparedThrough_ does not
    // find files whose plan could still be lost. The plan goes to the sender later still.
    preparedThrough_ = end;
    co_await restorePendingPublications();
    ensureAlive(alive);
    if (planningStopped(epoch, taskId)) co_return;
    windowPlans_[start] = planned.plan;
    if (senderClientId_) signaling_.sendReceiverPlanUpdate(planned.plan, *senderClientId_, taskId);
    notifyPreparedWindow();
    notifyChange();
    // With the last window prepared no further one will follow, so completion is looked at here.
    if (end >= fileCount) queueBackgroundUploadCompletionCheck(taskId);
    // Reception and the sender's messages get their turn between windows.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    ensureAlive(alive);
  }
}

// Holds later planning back until the first file that still needs bytes has arrived, or until
// kFirstFilePriority has passed. It returns at once if the task is no longer active or no such
// file is prepared.
boost::asio::awaitable<void> TransferReceiver::giveFirstReceivePriority(std::string taskId) {
  if (!activeTask || activeTask->taskId != taskId) co_return;
  const TransferFiles& files = activeTask->fileList();
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TransferFile& file = files[i];
    if (file.size > 0 && !file.sourceUnavailable() && !file.skipped &&
        file.disposition != TransferFileDisposition::completed &&
        file.disposition != TransferFileDisposition::received) {
      first = i;
      break;
    }
  }
  // A first file outside the prepared range cannot arrive before its window is planned, so waiting
  // for it would just waste the time.
  if (!first || static_cast<std::int64_t>(*first) >= preparedThrough_) co_return;
  const std::size_t index = *first;
  Completer<void> settled;
  auto checkFirstFile = [this, taskId, index, settled]() mutable {
    const std::optional<TransferTask> stored = store_.find(taskId);
    // If the task is gone, paused or canceled, the file will not arrive soon, so the wait ends as
    // if it had.
    if (!stored || index >= stored->fileList().size() || stored->status == TransferTaskStatus::paused ||
        stored->status == TransferTaskStatus::canceled) {
      settled.tryComplete();
      return;
    }
    switch (stored->fileList()[index].disposition) {
      case TransferFileDisposition::sourceDeleted:
      case TransferFileDisposition::sourceChanged:
      case TransferFileDisposition::completed:
      case TransferFileDisposition::received:
        settled.tryComplete();
        break;
      default:
        break;
    }
  };
  ListenerHandle listening = store_.addListener(checkFirstFile);
  // Called once by hand after the listener is in place: a file that settled before that would
  // otherwise go unnoticed until the timeout.
  checkFirstFile();
  try {
    co_await settled.wait(kFirstFilePriority, clock_);
  } catch (const TimeoutError&) {
    // The first file had its second: planning goes on.
  }
  listening.cancel();
}

// Rebuilds a plan for the same range from the files' present dispositions. Received files get a
// bitmap of their own, apart from completed ones, and partial offsets are not carried over.
ReceiverTransferPlan TransferReceiver::currentBackgroundUploadPlan(const TransferTask& task,
                                                                   const ReceiverTransferPlan& plan) const {
  ReceiverTransferPlan current = emptyPlan(task, plan.rangeStart, plan.preparedThrough);
  TransferBitmap received(current.fileCount);
  const TransferFiles& files = task.fileList();
  // Both ends are held inside the file list, so a plan reaching to 1024 over a task of 600 files
  // stops after index 599.
  const std::int64_t end = std::min<std::int64_t>(plan.preparedThrough, current.fileCount);
  for (std::int64_t i = std::max<std::int64_t>(0, plan.rangeStart); i < end; ++i) {
    switch (files[static_cast<std::size_t>(i)].disposition) {
      case TransferFileDisposition::completed:
        current.completedBitmap.set(i);
        break;
      case TransferFileDisposition::received:
        received.set(i);
        break;
      case TransferFileDisposition::deduplicated:
        current.deduplicatedBitmap.set(i);
        break;
      default:
        break;
    }
  }
  current.receivedBitmap = std::move(received);
  return current;
}

}  // namespace marrobel::receiving
