/*
 * Handles the disk side of incoming transfers: it works out which paths tasks still need, readies,
 * fills and measures part files, and deletes leftovers. Free functions hold the path rules, and
 * ReceiveStorageService applies them; blocking steps go to runOnFileIo as lambdas that own their
 * inputs. Deletion takes two steps: protectedReceivePaths builds a set of path keys, then
 * deleteReceiveTaskPartFiles removes part-named files whose keys are not in it. A part must be
 * readied before it is continued, since that step fixes the offset and cuts off whatever lies
 * beyond it. The class keeps no record of tasks or parts, so callers pass current ones each time.
 */
#include "app/services/receiving/receive_storage_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <iterator>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_file_hash.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"
#include "app/utils/text.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// Step for continuing a part whose acknowledged length is unknown: a 70 MiB part restarts at 64
// MiB, and one shorter than 32 MiB restarts at 0.
constexpr std::int64_t kPartReuseGranule = 32LL * 1024 * 1024;
constexpr long long kDeleteConcurrency = 8;
constexpr std::string_view kSaveLocationUnavailable = "The original save location is unavailable";

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// True while a Live Photo resource still lies under one of its part names instead of its final
// name. Such a file can be marked completed and yet be only staging data, so protectedReceivePaths
// does not count it as finished until its whole task is completed. A name equal to the file's own
// or output name is ruled out first, even if it would also match a part name.
bool isStagedLivePhotoResource(const TransferFile& file, const std::string& taskId) {
  if (!file.isLivePhotoResource() || !std::filesystem::path(file.localPath).is_absolute()) return false;
  std::string name = baseName(file.localPath);
  if (name == file.name || (file.outputName && name == *file.outputName)) return false;
  return contains(receivePartFileNames(file.id, taskId), name);
}

// Follows links, so a link to a folder counts as a folder. An error while looking, such as a
// denied parent, reads as "no folder" rather than being raised.
bool isRegularDirectory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

// Empties or trims the part at `path` to `offset` bytes; creates it (and its folder) when missing. Runs on
// the I/O workers.
std::int64_t readyPart(const std::filesystem::path& path, std::int64_t acknowledgedBytes, bool reusable) {
  auto st = statIfExists(path);
  if (!st) {
    if (path.has_parent_path()) createDirectories(path.parent_path(), 0755);
    createExclusive(path, 0644);
    return 0;
  }
  // A link or anything else at a part's name is never written through; the recovery replaces it.
  if (st->type != FileType::file) throw FileSystemError("Not a regular file", path.string(), EINVAL);
  auto length = static_cast<std::int64_t>(st->size);
  std::int64_t offset = 0;
  // The offset never exceeds the length just measured, so the truncation is meant to cut and not
  // to pad with zeros. With a length of 40, 50 acknowledged bytes give 40 and 25 give 25; zero or
  // negative acknowledged bytes select the rounded length. A part that is not reusable keeps
  // offset 0 and loses everything.
  if (reusable) {
    offset = acknowledgedBytes >= 1 ? std::clamp<std::int64_t>(acknowledgedBytes, 0, length)
                                    : length - length % kPartReuseGranule;
  }
  // The name may have come to mean something else since the stat above, so the type is checked
  // again on the open descriptor before anything is cut. O_NONBLOCK makes opening a FIFO without a
  // reader fail at once instead of hanging the worker.
  FileDescriptor fd = openFile(path, O_WRONLY | O_NONBLOCK);
  if (statFd(fd.get(), path).type != FileType::file) {
    throw FileSystemError("Not a regular file", path.string(), EINVAL);
  }
  if (::ftruncate(fd.get(), offset) != 0) throw FileSystemError("Cannot truncate file", path.string(), errno);
  return offset;
}

// Wraps readyPart with one recovery attempt. The managed-name test stands between a failure and
// the deletion: a path with a foreign name keeps its file and the caller gets the error.
std::int64_t prepareReceivePartFileBlocking(const std::filesystem::path& path, std::int64_t acknowledgedBytes,
                                            bool reusable) {
  try {
    return readyPart(path, acknowledgedBytes, reusable);
  } catch (const std::exception&) {
    if (!isManagedReceivePartFileName(path.filename().string())) throw;
    // Saved before the nested try, because a failing recovery raises an error of its own. The
    // caller then gets the original cause and not the follow-up failure.
    auto first = std::current_exception();
    try {
      // Our own part, broken or replaced by something else: start it again, empty.
      removeFile(path);
      createExclusive(path, 0644);
    } catch (const std::exception&) {
      std::rethrow_exception(first);
    }
    return 0;
  }
}

}  // namespace

// The keys depend on the state of each task. A running task protects its local paths and all its
// possible part names; a completed one protects its local paths only; a canceled or deleting one
// protects just finished and deduplicated files. So after a cancel, a file already received in
// full stays, while the part of a half-received one becomes deletable. Outgoing tasks add nothing.
std::set<std::string> protectedReceivePaths(const std::vector<TransferTask>& tasks,
                                            const std::optional<std::string>& deletingTaskId) {
  std::set<std::string> keys;
  for (const auto& task : tasks) {
    if (task.direction != TransferDirection::incoming) continue;
    bool deleting = deletingTaskId && task.taskId == *deletingTaskId;
    bool canceled = task.status == TransferTaskStatus::canceled;
    bool completed = task.status == TransferTaskStatus::completed;
    for (const auto& file : *task.files) {
      if (!file.localPath.empty() && file.localPath.find("://") == std::string::npos) {
        // Within an unfinished task, a completed Live Photo resource still under a part name is
        // not finished, so canceling the task releases it for deletion.
        bool finished = file.disposition == TransferFileDisposition::completed &&
                        (completed || !isStagedLivePhotoResource(file, task.taskId));
        if (finished || file.disposition == TransferFileDisposition::deduplicated ||
            (!deleting && !canceled)) {
          keys.insert(receivePathKey(file.localPath));
        }
      }
      // Every candidate name is reserved, whether or not such a file exists, because the task may
      // still write to any of them.
      if (!deleting && !canceled && !completed && task.saveDirectory) {
        for (const auto& name : receivePartFileNames(file.id, task.taskId)) {
          keys.insert(receivePathKey((std::filesystem::path(*task.saveDirectory) / name).string()));
        }
      }
    }
  }
  return keys;
}

boost::asio::awaitable<std::size_t> deleteReceiveTaskPartFiles(TransferTask task,
                                                               std::set<std::string> protectedKeys) {
  if (task.direction != TransferDirection::incoming || task.status == TransferTaskStatus::completed) {
    co_return 0;
  }
  std::optional<std::string> saveDirectory;
  if (task.saveDirectory && !trimWhiteSpace(*task.saveDirectory).empty()) saveDirectory = task.saveDirectory;
  // Checked before any deletion so that a missing folder, for example on a detached drive, is
  // reported as an error instead of looking like a clean-up that found nothing.
  if (saveDirectory) {
    auto work = [folder = *saveDirectory]() { return isRegularDirectory(folder); };
    bool exists = co_await runOnFileIo(std::move(work));
    if (!exists) throw FileSystemError(std::string(kSaveLocationUnavailable), *saveDirectory);
  }
  // The task's own finished files are added even when the caller's set lacks them. Passing its own
  // id as the deleting task keeps its part names out of this addition, otherwise nothing could be
  // deleted.
  auto own = protectedReceivePaths({task}, task.taskId);
  protectedKeys.insert(own.begin(), own.end());

  // One group of paths per file. A recorded local path inside the save folder can appear twice in
  // its group; since a group is worked through in order by a single job, the two attempts never
  // run at the same time.
  std::vector<std::vector<std::string>> candidates;
  for (const auto& file : *task.files) {
    auto names = receivePartFileNames(file.id, task.taskId);
    std::vector<std::string> paths;
    if (saveDirectory) {
      for (const auto& name : names) paths.push_back((std::filesystem::path(*saveDirectory) / name).string());
    }
    // The recorded path may lie outside the current save folder, so it is taken separately, but
    // only when it is absolute and carries one of this file's part names. A published file's
    // ordinary name does not pass.
    if (std::filesystem::path(file.localPath).is_absolute() && contains(names, baseName(file.localPath))) {
      paths.push_back(file.localPath);
    }
    std::erase_if(paths,
                  [&](const std::string& path) { return protectedKeys.contains(receivePathKey(path)); });
    if (!paths.empty()) candidates.push_back(std::move(paths));
  }
  auto deleted = co_await mapWithConcurrency(
      std::move(candidates), kDeleteConcurrency,
      [](const std::vector<std::string>& paths, std::size_t) -> boost::asio::awaitable<std::size_t> {
        auto work = [paths]() {
          std::size_t count = 0;
          for (const auto& path : paths) {
            if (removeRegularFile(path)) ++count;
          }
          return count;
        };
        co_return co_await runOnFileIo(std::move(work));
      });
  std::size_t total = 0;
  for (auto n : deleted) total += n;
  co_return total;
}

// Requires the same save folder before and now, a managed part name, and a part lying directly in
// that folder: with "/d" as the folder, a part in "/d/sub" is refused. Whether the part exists is
// not checked here; prepareReceivePartFile creates a missing one and gives offset 0.
bool canReuseReceivePart(const std::string& recordedPath,
                         const std::optional<std::string>& previousSaveDirectory,
                         const std::string& saveDirectory) {
  if (!previousSaveDirectory || recordedPath.empty()) return false;
  std::string save = normalizedAbsolutePath(saveDirectory);
  if (normalizedAbsolutePath(*previousSaveDirectory) != save) return false;
  if (!isManagedReceivePartFileName(baseName(recordedPath))) return false;
  return normalizedAbsolutePath(std::filesystem::path(recordedPath).parent_path().string()) == save;
}

boost::asio::awaitable<std::int64_t> prepareReceivePartFile(std::int64_t acknowledgedBytes, bool reusable,
                                                            std::string partPath) {
  auto work = [acknowledgedBytes, reusable, partPath]() {
    return prepareReceivePartFileBlocking(partPath, acknowledgedBytes, reusable);
  };
  co_return co_await runOnFileIo(std::move(work));
}

boost::asio::awaitable<bool> deletePreviousReceivePart(std::string fileId, std::string recordedPath,
                                                       std::optional<std::string> previousSaveDirectory,
                                                       std::string saveDirectory, std::string taskId) {
  if (!previousSaveDirectory || recordedPath.empty()) co_return false;
  std::string previous = normalizedAbsolutePath(*previousSaveDirectory);
  // With an unchanged folder the recorded part may be the one in use now, so it must stay.
  if (previous == normalizedAbsolutePath(saveDirectory)) co_return false;
  std::string recorded = normalizedAbsolutePath(recordedPath);
  // The recorded path must lie directly in the earlier folder and carry a part name of exactly
  // this file and task. A stale or foreign record therefore deletes nothing.
  if (normalizedAbsolutePath(std::filesystem::path(recorded).parent_path().string()) != previous)
    co_return false;
  if (!contains(receivePartFileNames(fileId, taskId), baseName(recorded))) co_return false;
  // A leftover in the old folder must not stop the transfer into the new one, so errors end here.
  // The job is awaited inside the try; handing its awaitable out would let the error escape this
  // handler.
  try {
    auto work = [recorded]() { return removeRegularFile(recorded); };
    co_return co_await runOnFileIo(std::move(work));
  } catch (const std::exception&) {
  }
  co_return false;
}

void ensureReceiveDirectoryNow(const std::string& saveDirectory, const std::string& outputDirectory) {
  std::string save = normalizedAbsolutePath(saveDirectory);
  std::string output = normalizedAbsolutePath(outputDirectory);
  // The comparison is purely textual and comes before anything is created. For the save folder
  // "/d", "/d/a/b" gives "a/b" and passes, while "/e" gives "../e" and is refused. Only a whole
  // first component ".." counts, so a folder named "..x" is allowed.
  auto relative = std::filesystem::path(output).lexically_relative(save);
  if (relative.empty() || *relative.begin() == "..") throw FormatError("relative_path_escape");
  // Both folders are the same, so no component is left to create below the save folder.
  if (relative == ".") relative.clear();
  // The save folder usually exists: only a missing one costs the walk from the root.
  if (!statIfExists(save)) createDirectories(save, 0755);
  createDirectoriesBelow(save, relative, 0755);
}

boost::asio::awaitable<void> ensureReceiveDirectory(std::string saveDirectory, std::string outputDirectory) {
  auto work = [save = std::move(saveDirectory), output = std::move(outputDirectory)]() {
    ensureReceiveDirectoryNow(save, output);
  };
  co_await runOnFileIo(std::move(work));
}

boost::asio::awaitable<void> verifyReceiveDirectoryWritable(std::string directory, std::string tag) {
  auto probe = std::filesystem::path(directory) / receiveWriteProbeFileName(tag);
  auto work = [probe]() {
    // One byte is written as well because creating an empty file can succeed where storing data
    // fails, for instance on a full disk. The descriptor closes at the end of this block, before
    // the probe is removed.
    try {
      FileDescriptor fd = createExclusive(probe, 0600);
      const std::array<std::uint8_t, 1> zero{0};
      pwriteFull(fd.get(), zero, 0, probe);
    } catch (const std::exception&) {
      try {
        removeFile(probe);
      } catch (const std::exception&) {
      }
      throw;
    }
    // The folder has already proved writable, so a probe that cannot be removed does not turn the
    // answer into a failure.
    try {
      removeFile(probe);
    } catch (const std::exception&) {
    }
  };
  co_await runOnFileIo(std::move(work));
}

boost::asio::awaitable<std::optional<std::string>> reusableReceiveDirectoryPath(
    std::optional<std::string> path, std::string tag) {
  if (!path) co_return std::nullopt;
  std::string trimmed(trimWhiteSpace(*path));
  if (trimmed.empty()) co_return std::nullopt;
  try {
    auto work = [trimmed]() { return isRegularDirectory(trimmed); };
    bool exists = co_await runOnFileIo(std::move(work));
    if (!exists) co_return std::nullopt;
    co_await verifyReceiveDirectoryWritable(trimmed, tag);
    co_return trimmed;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

namespace {

constexpr std::size_t kWholePartWriteRuns = 4;

// On an I/O worker: writes each small file's content into its empty part (see WholePartWritten).
std::vector<WholePartWritten> writeWholePartsNow(const std::vector<WholePartWrite>& writes) {
  // One slot per write, filled by index, so an error or a skipped part leaves the other answers in
  // their places.
  std::vector<WholePartWritten> out(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    try {
      const std::string& path = writes[i].path;
      FileDescriptor fd;
      if (writes[i].fresh) {
        // Nothing lies at a fresh part's name as a rule: the part is made exclusively at once, and only
        // anything else (a leftover, a missing folder) goes the long way.
        try {
          fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0644);
        } catch (const FileSystemError&) {
          prepareReceivePartFileBlocking(path, 0, false);
        }
      }
      // Reached for a part that is not fresh, and for a fresh one whose exclusive creation failed
      // and which was then readied the long way.
      if (!fd.valid()) {
        // O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
        fd = openFile(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
        const FileStat st = statFd(fd.get(), path);
        if (st.type != FileType::file) throw FileSystemError("Not a regular file", path, EINVAL);
        // A part that already holds data is left as it is: with 10 bytes present, the answer has
        // lengthBefore 10, no error, an empty sha256 and no fingerprint. Callers must look at the
        // length before using the digest.
        out[i].lengthBefore = static_cast<std::int64_t>(st.size);
        if (st.size != 0) continue;
      }
      pwriteFull(fd.get(), ByteSpan(writes[i].bytes->data(), writes[i].bytes->size()), 0, path);
      // The data starts for the disk now; the publication's sync then finds little left to do.
      ::sync_file_range(fd.get(), 0, static_cast<off64_t>(writes[i].bytes->size()), SYNC_FILE_RANGE_WRITE);
      // Both values come from the bytes in memory, not from reading the file back, and are set
      // only after the write succeeded.
      const ByteSpan bytes(writes[i].bytes->data(), writes[i].bytes->size());
      out[i].sha256 = Sha256::hex(bytes);
      out[i].fingerprint = FileFingerprintService::fingerprintFromWholeSmallFile(bytes);
    } catch (...) {
      out[i].error = std::current_exception();
    }
  }
  return out;
}

}  // namespace

// The hash service is held by reference and must outlive this object.
ReceiveStorageService::ReceiveStorageService(MethodChannel channel, Sha256Service& sha256)
    : channel_(std::move(channel)), sha256_(sha256) {}

boost::asio::awaitable<std::shared_ptr<ReceivePartWriter>> ReceiveStorageService::openPartForAppend(
    std::string path) {
  co_return co_await LocalReceivePartWriter::open(std::move(path));
}

boost::asio::awaitable<std::vector<WholePartWritten>> ReceiveStorageService::writeWholeParts(
    std::vector<WholePartWrite> writes) {
  // A few contiguous runs side by side, one I/O job each: most of a small part's time is the file system's
  // create, which runs in parallel well.
  co_return co_await mapInRuns(
      std::move(writes), kWholePartWriteRuns,
      [](const std::vector<WholePartWrite>& run) -> boost::asio::awaitable<std::vector<WholePartWritten>> {
        // The job gets its own copy of the run, since it works on another thread. The contents sit
        // behind shared pointers, so no file data is copied.
        auto work = [writes = run]() { return writeWholePartsNow(writes); };
        co_return co_await runOnFileIo(std::move(work));
      });
}

boost::asio::awaitable<std::shared_ptr<SourceReader>> ReceiveStorageService::openPartForRead(
    std::string path) {
  return openRegularFileForRead(std::move(path));
}

boost::asio::awaitable<std::string> ReceiveStorageService::hashPart(std::string path) {
  return hashRegularFile(sha256_, std::move(path));
}

// An empty part gives 0, which callers can tell apart from a missing one.
boost::asio::awaitable<std::optional<std::int64_t>> ReceiveStorageService::partLength(std::string path) {
  try {
    auto work = [path]() -> std::optional<std::int64_t> {
      auto st = statIfExists(path);
      if (!st || st->type != FileType::file) return std::nullopt;
      return static_cast<std::int64_t>(st->size);
    };
    co_return co_await runOnFileIo(std::move(work));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

boost::asio::awaitable<PreparedReceivePart> ReceiveStorageService::preparePart(std::string outputName,
                                                                               TransferFile file,
                                                                               std::string currentPartPath,
                                                                               std::string saveDirectory,
                                                                               std::string taskId) {
  auto names = receivePartFileNames(file.id, taskId);
  // The recorded part is used only if it has no scheme, bears one of this file's part names and
  // lies directly in the save folder. Otherwise a path left from another task or folder would be
  // emptied below.
  bool useCurrent = !currentPartPath.empty() && currentPartPath.find("://") == std::string::npos &&
                    contains(names, baseName(currentPartPath)) &&
                    normalizedAbsolutePath(std::filesystem::path(currentPartPath).parent_path().string()) ==
                        normalizedAbsolutePath(saveDirectory);
  std::string path = currentPartPath;
  if (useCurrent) {
    auto work = [path]() { return statIfExists(path).has_value(); };
    useCurrent = co_await runOnFileIo(std::move(work));
  }
  // Only this branch creates the folder; a recorded part that was found shows that the folder is
  // there.
  if (!useCurrent) {
    auto work = [saveDirectory]() { createDirectories(saveDirectory, 0755); };
    co_await runOnFileIo(std::move(work));
    path = (std::filesystem::path(saveDirectory) / names.front()).string();
  }
  // With nothing acknowledged and nothing reusable the offset is 0 on every path through the
  // preparation, so the result is not needed.
  co_await prepareReceivePartFile(0, false, path);
  co_return PreparedReceivePart{path, outputName};
}

boost::asio::awaitable<bool> ReceiveStorageService::deletePart(std::string path) {
  // The name test comes before any disk access and keeps a published file from being deleted
  // through this call.
  if (!isManagedReceivePartFileName(baseName(path))) co_return false;
  try {
    auto work = [path]() { return removeRegularFile(path); };
    co_return co_await runOnFileIo(std::move(work));
  } catch (const std::exception&) {
  }
  co_return false;
}

boost::asio::awaitable<std::size_t> ReceiveStorageService::deleteTaskParts(
    TransferTask task, std::vector<TransferTask> allTasks) {
  // The task is added so that its finished files are protected even if the list lacks it. If the
  // list already holds it, the duplicate does no harm: keys form a set, and entries with the same
  // id count as deleting too.
  allTasks.push_back(task);
  auto keys = protectedReceivePaths(allTasks, task.taskId);
  co_return co_await deleteReceiveTaskPartFiles(std::move(task), std::move(keys));
}

boost::asio::awaitable<void> ReceiveStorageService::cleanupCanceledTask(TransferTask task,
                                                                        std::vector<TransferTask> allTasks) {
  if (task.status != TransferTaskStatus::canceled || task.direction != TransferDirection::incoming) co_return;
  // Copied first, because the task has been moved away by the time the handler logs its id.
  std::string taskId = task.taskId;
  try {
    co_await deleteTaskParts(std::move(task), std::move(allTasks));
  } catch (const std::exception& error) {
    logWarning("Part files of canceled task " + taskId + " not removed: " + errorText(error));
  }
}

boost::asio::awaitable<void> ReceiveStorageService::cleanupFinishedStaging(std::vector<TransferTask> tasks) {
  auto isCanceledIncoming = [](const TransferTask& task) {
    return task.direction == TransferDirection::incoming && task.status == TransferTaskStatus::canceled;
  };
  // Without a canceled incoming task there is nothing to delete, so the key set is not built.
  if (std::none_of(tasks.begin(), tasks.end(), isCanceledIncoming)) co_return;
  // No deleting id is needed, as canceled tasks already lose the protection of their parts by
  // their status. One set built from all tasks serves every deletion below.
  auto keys = protectedReceivePaths(tasks);
  for (const auto& task : tasks) {
    if (!isCanceledIncoming(task)) continue;
    try {
      std::size_t deleted = co_await deleteReceiveTaskPartFiles(task, keys);
      if (deleted > 0)
        logInfo("Removed " + std::to_string(deleted) + " part files of canceled task " + task.taskId);
    } catch (const std::exception& error) {
      logWarning("Part files of canceled task " + task.taskId + " not removed: " + errorText(error));
    }
  }
}

boost::asio::awaitable<bool> ReceiveStorageService::isPublishedAvailable(std::string path, std::int64_t size,
                                                                         bool allowUnverifiedPhotoReceipt) {
  try {
    bool photoLibrary = path.starts_with("ph://") || path.starts_with("ph-live-video://");
    // Paths with these schemes cannot be checked through the file system, so the platform side is
    // asked over the channel.
    if (photoLibrary || path.starts_with("content://")) {
      MethodMap arguments{{"source", MethodValue(path)}};
      if (allowUnverifiedPhotoReceipt) arguments.emplace("allowUnverifiedPhotoReceipt", MethodValue(true));
      MethodValue answer = co_await channel_.invokeMethod("statPublished", MethodValue(std::move(arguments)));
      const MethodValue* exists = answer.find("exists");
      // A missing answer or one of the wrong type counts as not available.
      if (exists == nullptr || exists->getIf<bool>() == nullptr || !*exists->getIf<bool>()) co_return false;
      const MethodValue* reported = answer.find("size");
      const std::int64_t* value = reported != nullptr ? reported->getIf<std::int64_t>() : nullptr;
      if (photoLibrary && (value == nullptr || *value < 0)) co_return true;
      co_return value != nullptr&&* value == size;
    }
    auto work = [path, size]() {
      auto st = statIfExists(path);
      return st && st->type == FileType::file && static_cast<std::int64_t>(st->size) == size;
    };
    co_return co_await runOnFileIo(std::move(work));
  } catch (const std::exception&) {
  }
  co_return false;
}

}  // namespace marrobel::receiving
