/*
 * Works out, for one window of a stored receive task, what an earlier run left on the device that
 * can be kept. prepareResumeDestination copies the window's files, has
 * validateFinishedReceiveFiles judge those recorded as finished, then walks the window once. In
 * that walk a file is marked in one of the plan's bitmaps, listed as partial, reset to pending, or
 * left alone when its source is unavailable. Write offsets are seeded along the way for files that
 * still need bytes or publication. The updated copies and the plan are returned together, and the
 * task's own list is not changed here.
 */
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_publisher.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// The limits fall as the work per file grows: 24 availability or metadata checks at once, 4
// fingerprint computations, 2 hashes that read whole files.
constexpr long long kMetadataChecks = 24;
constexpr long long kFingerprintComputations = 4;
constexpr long long kWholeFileHashes = 2;

// A received file does not count: it is verified but not yet published, and
// prepareResumeDestination handles it separately.
bool isFinished(const TransferFile& file) {
  return file.disposition == TransferFileDisposition::completed ||
         file.disposition == TransferFileDisposition::deduplicated;
}

bool isPhotoLibraryLocation(const std::string& location) {
  return location.starts_with("ph://") || location.starts_with("ph-live-video://");
}

}  // namespace

// Gives each requested file the cheapest check its record allows: the library's answer for
// photo-library items, otherwise size first, then fingerprint, then SHA-256. The indices are
// positions in files, not in the task. Both vectors are taken by value because the lambdas below
// refer to files across suspensions.
boost::asio::awaitable<std::map<std::int64_t, TransferReceiver::FinishedReceiveValidation>>
TransferReceiver::validateFinishedReceiveFiles(std::vector<TransferFile> files,
                                               std::vector<std::int64_t> indices) {
  std::map<std::int64_t, FinishedReceiveValidation> verdicts;
  std::vector<std::int64_t> photoLibrary;
  std::vector<std::int64_t> local;
  for (std::int64_t index : indices) {
    // Every index gets an entry up front, and the steps below only turn it valid when a check
    // passes. A file that drops out on the way therefore reads as not valid.
    verdicts[index] = {};
    (isPhotoLibraryLocation(files[static_cast<std::size_t>(index)].localPath) ? photoLibrary : local)
        .push_back(index);
  }
  auto askLibrary = [this, &files](std::int64_t index, std::size_t) -> boost::asio::awaitable<bool> {
    co_return co_await existingTaskPublicationIsAvailable(files[static_cast<std::size_t>(index)]);
  };
  const std::vector<bool> libraryAnswers =
      co_await mapWithConcurrency(photoLibrary, kMetadataChecks, std::move(askLibrary));
  for (std::size_t i = 0; i < photoLibrary.size(); ++i) verdicts[photoLibrary[i]].valid = libraryAnswers[i];

  // A missing, unreadable or resized file is received again; nothing here fails the planning.
  auto readMetadata = [this, &files](
                          std::int64_t index,
                          std::size_t) -> boost::asio::awaitable<std::optional<SourceFileMetadata>> {
    const TransferFile& file = files[static_cast<std::size_t>(index)];
    try {
      // A finished file without a path cannot be checked, so it yields no metadata and is received
      // again.
      if (file.localPath.empty()) co_return std::nullopt;
      if (file.localPath.starts_with("content://") &&
          !co_await storage_.isPublishedAvailable(file.localPath, file.size)) {
        co_return std::nullopt;
      }
      co_return co_await sourceFiles_.stat(file.localPath);
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  };
  const std::vector<std::optional<SourceFileMetadata>> metadata =
      co_await mapWithConcurrency(local, kMetadataChecks, std::move(readMetadata));

  std::vector<std::int64_t> byFingerprint;
  std::vector<std::int64_t> byDigest;
  std::map<std::int64_t, std::int64_t> modifiedAt;
  for (std::size_t i = 0; i < local.size(); ++i) {
    const std::int64_t index = local[i];
    const TransferFile& file = files[static_cast<std::size_t>(index)];
    // Size is compared before any content is read: a file recorded with 1000 bytes that now has
    // 999 stops here without being hashed.
    if (!metadata[i] || metadata[i]->size != file.size) continue;
    modifiedAt[index] = metadata[i]->modifiedAt;
    // The fingerprint wins when both values are recorded, so the whole-file hash is left to files
    // that have only a digest.
    if (!file.fingerprint.empty()) {
      byFingerprint.push_back(index);
    } else if (!file.sha256.empty()) {
      byDigest.push_back(index);
    } else {
      // Nothing to compare beyond the size.
      verdicts[index].valid = true;
    }
  }

  // Results come back by position in which, not by file index. Each index passed in must have gone
  // through the size check above, since that is where its modification time is stored.
  auto fingerprintsOf = [&](const std::vector<std::int64_t>& which) {
    std::vector<SourceFingerprintInput> inputs;
    for (std::int64_t index : which) {
      const TransferFile& file = files[static_cast<std::size_t>(index)];
      inputs.push_back({file.localPath, file.size, modifiedAt[index]});
    }
    return fingerprints_.computeSources(std::move(inputs), kFingerprintComputations);
  };
  if (!byFingerprint.empty()) {
    const std::vector<std::optional<std::string>> computed = co_await fingerprintsOf(byFingerprint);
    for (std::size_t i = 0; i < byFingerprint.size(); ++i) {
      // A fingerprint that could not be computed counts as a mismatch.
      verdicts[byFingerprint[i]].valid =
          computed[i] && *computed[i] == files[static_cast<std::size_t>(byFingerprint[i])].fingerprint;
    }
  }
  if (!byDigest.empty()) {
    ReceivePublisher publisher(fingerprints_.sha256(), fingerprints_);
    auto hashOne = [&publisher, &files](std::int64_t index,
                                        std::size_t) -> boost::asio::awaitable<std::optional<std::string>> {
      const TransferFile& file = files[static_cast<std::size_t>(index)];
      // A failed read becomes an empty result, so one unreadable file does not end the checks of
      // the others.
      try {
        co_return co_await publisher.hashPublishedSource(file.localPath, file.size);
      } catch (const std::exception&) {
      }
      co_return std::nullopt;
    };
    const std::vector<std::optional<std::string>> digests =
        co_await mapWithConcurrency(byDigest, kWholeFileHashes, std::move(hashOne));
    std::vector<std::int64_t> matching;
    for (std::size_t i = 0; i < byDigest.size(); ++i) {
      if (digests[i] && *digests[i] == files[static_cast<std::size_t>(byDigest[i])].sha256) {
        matching.push_back(byDigest[i]);
      }
    }
    if (!matching.empty()) {
      // Kept with the file, so that the next resume checks it by a few samples instead of a whole hash.
      const std::vector<std::optional<std::string>> computed = co_await fingerprintsOf(matching);
      for (std::size_t i = 0; i < matching.size(); ++i) {
        // The digest already proved the file, so it is valid even if computed[i] is empty; the
        // caller then simply has no fingerprint to store.
        verdicts[matching[i]] = {true, computed[i]};
      }
    }
  }
  co_return verdicts;
}

boost::asio::awaitable<TransferReceiver::ReceivePlan> TransferReceiver::prepareResumeDestination(
    TransferTask task, std::int64_t windowEnd, std::optional<std::string> previousSaveDirectory,
    std::int64_t windowStart) {
  if (!task.saveDirectory) throw StateError("The receive task has no save folder");
  const std::string saveDirectory = *task.saveDirectory;
  const TransferFiles& taskFiles = task.fileList();
  const auto fileCount = static_cast<std::int64_t>(taskFiles.size());
  const std::int64_t start = std::clamp<std::int64_t>(windowStart, 0, fileCount);
  // The lower bound is start, so the window can be empty but never negative. With 10 files, a
  // window of 4 to 20 becomes 4 to 10, and one of 4 to 2 becomes 4 to 4.
  const std::int64_t end = std::clamp<std::int64_t>(windowEnd, start, fileCount);
  // Only the window's files are copied; indices below count from the window's start.
  std::vector<TransferFile> files(taskFiles.begin() + start, taskFiles.begin() + end);
  co_await ensureReceiveDirectory(saveDirectory, saveDirectory);

  std::vector<std::int64_t> finished;
  for (std::int64_t i = start; i < end; ++i) {
    if (isFinished(files[static_cast<std::size_t>(i - start)])) finished.push_back(i - start);
  }
  std::map<std::int64_t, FinishedReceiveValidation> verdicts =
      co_await validateFinishedReceiveFiles(files, std::move(finished));

  ReceiverTransferPlan plan;
  plan.manifestDigest = task.manifestDigest;
  plan.fileCount = fileCount;
  // The bitmaps span the whole task and take task indices, while files and verdicts count from the
  // window. With start 4, task index 6 is files[2] but bit 6.
  plan.completedBitmap = TransferBitmap(fileCount);
  plan.deduplicatedBitmap = TransferBitmap(fileCount);
  plan.receivedBitmap = TransferBitmap(fileCount);
  plan.rangeStart = start;
  plan.preparedThrough = end;
  const std::string folder = normalizedAbsolutePath(saveDirectory);

  for (std::int64_t index = start; index < end; ++index) {
    TransferFile& file = files[static_cast<std::size_t>(index - start)];
    if (isFinished(file)) {
      const FinishedReceiveValidation& verdict = verdicts[index - start];
      if (verdict.valid) {
        // Only a file checked by its digest gets here without a fingerprint; one already on record
        // is not replaced.
        if (file.fingerprint.empty() && verdict.fingerprint && !verdict.fingerprint->empty()) {
          file = file.copyWith({.fingerprint = *verdict.fingerprint});
        }
        if (file.disposition == TransferFileDisposition::completed) {
          plan.completedBitmap.set(index);
        } else {
          plan.deduplicatedBitmap.set(index);
        }
        continue;
      }
    }
    // Tested after the verdict, so a valid copy is kept even when its source is gone. Without such
    // a copy there is nothing to receive, and the record stays as it was.
    if (file.sourceUnavailable()) continue;
    // Still finished at this point means the check failed. The path is not cleared, so a file that
    // had one skips the never-started branch and canReuseReceivePart decides about that path.
    if (isFinished(file)) {
      // Changed or gone since it was finished: received again under the name it had.
      file = file.copyWith({.acknowledgedBytes = 0,
                            .clearStorageLabel = true,
                            .disposition = TransferFileDisposition::pending,
                            .skipped = false});
    }
    if (file.localPath.empty() && file.acknowledgedBytes == 0 &&
        file.disposition != TransferFileDisposition::partial) {
      // Never started: its part file is made when its first bytes arrive.
      seedReceiveOffset(index, file.id, 0);
      file = file.copyWith(
          {.acknowledgedBytes = 0, .disposition = TransferFileDisposition::pending, .skipped = false});
      continue;
    }

    const bool reusable = canReuseReceivePart(file.localPath, previousSaveDirectory, saveDirectory);
    const std::string partPath =
        reusable ? file.localPath
                 : (std::filesystem::path(folder) / receivePartFileName(file.id, task.taskId)).string();
    const std::string displayName = file.outputName.value_or(file.name);
    // From here on the returned offset counts, not the acknowledged bytes in the record.
    const std::int64_t offset = co_await prepareReceivePartFile(file.acknowledgedBytes, reusable, partPath);

    if (file.disposition == TransferFileDisposition::received) {
      // Verified before the stop but not published: only a whole part with the right digest is kept.
      bool correct = offset == file.size && !file.sha256.empty();
      if (correct) {
        const std::string digest = co_await storage_.hashPart(partPath);
        correct = digest == file.sha256;
      }
      if (correct) {
        plan.receivedBitmap->set(index);
        seedReceiveOffset(index, file.id, file.size);
        file =
            file.copyWith({.acknowledgedBytes = file.size, .localPath = partPath, .outputName = displayName});
      } else {
        co_await storage_.deletePart(partPath);
        seedReceiveOffset(index, file.id, 0);
        // Path and digest are cleared along with the part, so a later planning takes the
        // never-started branch for this file.
        file = file.copyWith({.acknowledgedBytes = 0,
                              .disposition = TransferFileDisposition::pending,
                              .localPath = std::string(),
                              .sha256 = std::string()});
      }
      continue;
    }

    // The bytes kept here are continued, never trusted alone: the whole part is hashed when the file ends.
    seedReceiveOffset(index, file.id, offset);
    // A file at offset 0 is in neither the partial list nor a bitmap; it stays pending, though its
    // part path is already recorded.
    if (offset > 0) plan.partialFiles.push_back({index, file.id, offset});
    file = file.copyWith(
        {.acknowledgedBytes = offset,
         .disposition = offset > 0 ? TransferFileDisposition::partial : TransferFileDisposition::pending,
         .localPath = partPath,
         .outputName = displayName,
         .skipped = false});
  }
  co_return ReceivePlan{start, std::move(files), std::move(plan)};
}

}  // namespace marrobel::receiving
