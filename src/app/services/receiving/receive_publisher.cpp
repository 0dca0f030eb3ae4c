#include "app/services/receiving/receive_publisher.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "app/platform/file_io.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_file_hash.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

constexpr std::size_t kSyncConcurrency = 4;
// A peer cannot make a folder hold this many files of one name between our checks; past it something is
// wrong and the publication fails instead of spinning.
constexpr int kMaxMoveAttempts = 1000;

// Makes the part's data durable before it becomes visible under its final name.
void syncPart(const std::string& path) {
  FileDescriptor fd = openFile(path, O_RDONLY | O_NONBLOCK);
  if (statFd(fd.get(), path).type != FileType::file)
    throw FileSystemError("Not a regular file", path, EINVAL);
  fsyncFile(fd.get(), path);
}

void syncFolder(const std::string& folder) {
  try {
    fsyncDirectory(folder);
  } catch (const std::exception& error) {
    // The file is in place; only its survival across a power loss is weaker.
    logWarning("Folder sync after publishing a received file failed: " + errorText(error));
  }
}

std::string freeName(const std::string& normal, const std::filesystem::path& folder) {
  if (!statIfExists(folder / normal)) return normal;
  auto [stem, extension] = splitReceiveNameExtension(normal);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!statIfExists(folder / candidate)) return candidate;
  }
}

bool isNameTaken(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileSystemError& fileError) {
    return fileError.errnoValue() == EEXIST;
  } catch (...) {
    return false;
  }
}

// A publication of a batch for the quick path: its place in the batch, the folder and normal name it goes to.
struct QuickPlacement {
  std::size_t index = 0;
  std::string outputDirectory;
  std::string name;
  std::string partPath;
  std::int64_t modifiedAt = 0;
};

struct QuickPlacementResult {
  std::vector<std::pair<std::size_t, PublishedReceiveFile>> published;
  std::vector<std::pair<std::size_t, std::exception_ptr>> failed;
  // The first publication whose name was taken; the ones after it were not tried.
  std::optional<std::size_t> taken;
};

// On an I/O worker: moves each synced part to its free name, in order, until one finds its name taken.
QuickPlacementResult placeWhileFree(const std::string& saveDirectory, std::vector<QuickPlacement> placements,
                                    const std::function<void(const std::string&)>& beforeMove) {
  QuickPlacementResult result;
  std::set<std::string> ensured;
  for (QuickPlacement& placement : placements) {
    const std::string target = (std::filesystem::path(placement.outputDirectory) / placement.name).string();
    try {
      if (!ensured.contains(placement.outputDirectory)) {
        ensureReceiveDirectoryNow(saveDirectory, placement.outputDirectory);
        ensured.insert(placement.outputDirectory);
      }
      if (statIfExists(target)) {
        result.taken = placement.index;
        return result;
      }
      if (beforeMove) beforeMove(target);
      try {
        renameNoReplace(placement.partPath, target);
      } catch (const FileSystemError& error) {
        if (error.errnoValue() != EEXIST) throw;
        result.taken = placement.index;
        return result;
      }
    } catch (...) {
      result.failed.emplace_back(placement.index, std::current_exception());
      continue;
    }
    if (placement.modifiedAt > 0) {
      try {
        setModifiedTime(target, placement.modifiedAt);
      } catch (const FileSystemError&) {
        // The file keeps the time of its arrival.
      }
    }
    result.published.emplace_back(placement.index,
                                  PublishedReceiveFile{target, placement.name, placement.outputDirectory});
  }
  return result;
}

}  // namespace

boost::asio::awaitable<std::string> availableReceiveOutputName(std::string name, std::string folder) {
  auto work = [normal = normalizeReceiveFileName(name), folder]() { return freeName(normal, folder); };
  co_return co_await runOnFileIo(std::move(work));
}

ReceivePublisher::ReceivePublisher(Sha256Service& sha256, FileFingerprintService& fingerprints)
    : sha256_(sha256), fingerprints_(fingerprints) {}

boost::asio::awaitable<PublishedReceiveFile> ReceivePublisher::publishVerifiedFile(
    std::string sha256, TransferFile file, std::string outputName, std::string partPath, TransferTask task) {
  ReceivePublication publication{std::move(sha256), std::move(file), std::move(outputName),
                                 std::move(partPath)};
  co_return co_await place(publication, task, true);
}

boost::asio::awaitable<std::vector<ReceivePublicationOutcome>> ReceivePublisher::publishVerifiedFiles(
    std::vector<ReceivePublication> publications, TransferTask task) {
  std::vector<ReceivePublicationOutcome> outcomes(publications.size());
  if (publications.empty()) co_return outcomes;
  if (!task.saveDirectory) {
    for (auto& outcome : outcomes)
      outcome.error = std::make_exception_ptr(StateError("The receive task has no save folder"));
    co_return outcomes;
  }

  // The parts are synced in a few contiguous runs, one I/O job each: a job per part would cost every part a
  // round trip through the core loop, which is most of a small file's time on a busy machine.
  std::vector<std::string> parts;
  parts.reserve(publications.size());
  for (const ReceivePublication& publication : publications) parts.push_back(publication.partPath);
  const std::vector<std::exception_ptr> syncFailures = co_await mapInRuns(
      std::move(parts), kSyncConcurrency,
      [](const std::vector<std::string>& run) -> boost::asio::awaitable<std::vector<std::exception_ptr>> {
        auto work = [run]() {
          std::vector<std::exception_ptr> failures(run.size());
          for (std::size_t i = 0; i < run.size(); ++i) {
            try {
              syncPart(run[i]);
            } catch (...) {
              failures[i] = std::current_exception();
            }
          }
          return failures;
        };
        co_return co_await runOnFileIo(std::move(work));
      });
  for (std::size_t i = 0; i < syncFailures.size(); ++i) outcomes[i].error = syncFailures[i];

  // Then the moves, in order, in one I/O job for as long as each target name is free; a taken name (where the
  // existing file may be the same content, or a free name must be found) goes through the single-file path,
  // and the job resumes after it, so names are handed out exactly in the batch's order.
  std::set<std::string> folders;
  std::size_t next = 0;
  while (next < publications.size()) {
    std::vector<QuickPlacement> quick;
    for (std::size_t i = next; i < publications.size(); ++i) {
      if (outcomes[i].error) continue;
      const TransferFile& file = publications[i].file;
      quick.push_back({i, receiveOutputDirectoryPath(file.relativePath, *task.saveDirectory),
                       normalizeReceiveFileName(publications[i].outputName), publications[i].partPath,
                       file.modifiedAt});
    }
    if (quick.empty()) break;
    auto work = [save = *task.saveDirectory, quick = std::move(quick), hook = beforeMove]() mutable {
      return placeWhileFree(save, std::move(quick), hook);
    };
    QuickPlacementResult placed = co_await runOnFileIo(std::move(work));
    for (auto& [index, published] : placed.published) {
      folders.insert(published.storageLabel);
      outcomes[index].published = std::move(published);
    }
    for (auto& [index, error] : placed.failed) outcomes[index].error = error;
    if (!placed.taken) break;
    const std::size_t taken = *placed.taken;
    try {
      auto published = co_await place(publications[taken], task, false);
      folders.insert(published.storageLabel);
      outcomes[taken].published = std::move(published);
    } catch (...) {
      outcomes[taken].error = std::current_exception();
    }
    next = taken + 1;
  }
  if (!folders.empty()) {
    auto work = [folders = std::move(folders)]() {
      for (const auto& folder : folders) syncFolder(folder);
    };
    co_await runOnFileIo(std::move(work));
  }
  co_return outcomes;
}

boost::asio::awaitable<PublishedReceiveFile> ReceivePublisher::place(const ReceivePublication& publication,
                                                                     const TransferTask& task, bool durable) {
  if (!task.saveDirectory) throw StateError("The receive task has no save folder");
  const TransferFile& file = publication.file;
  std::string outputDirectory = receiveOutputDirectoryPath(file.relativePath, *task.saveDirectory);
  co_await ensureReceiveDirectory(*task.saveDirectory, outputDirectory);

  const std::string normal = normalizeReceiveFileName(publication.outputName);
  std::string name = normal;
  auto lookup = [target = (std::filesystem::path(outputDirectory) / name).string()]() {
    return statIfExists(target);
  };
  auto existing = co_await runOnFileIo(std::move(lookup));
  if (existing) {
    std::string existingPath = (std::filesystem::path(outputDirectory) / name).string();
    if (existing->type == FileType::file) {
      bool same = co_await publishedFileMatches(publication.sha256, file, existingPath);
      if (same) co_return PublishedReceiveFile{existingPath, name, outputDirectory, true};
    }
    name = co_await availableReceiveOutputName(normal, outputDirectory);
  }
  if (durable) {
    auto work = [part = publication.partPath]() { syncPart(part); };
    co_await runOnFileIo(std::move(work));
  }
  std::string target;
  for (int attempt = 1;; ++attempt) {
    target = (std::filesystem::path(outputDirectory) / name).string();
    std::exception_ptr failure;
    try {
      auto move = [part = publication.partPath, target, hook = beforeMove]() {
        if (hook) hook(target);
        renameNoReplace(part, target);
      };
      co_await runOnFileIo(std::move(move));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    // Someone took the name after our check: never replace, take the next free one.
    if (!isNameTaken(failure) || attempt >= kMaxMoveAttempts) std::rethrow_exception(failure);
    name = co_await availableReceiveOutputName(normal, outputDirectory);
  }
  if (durable) {
    auto work = [outputDirectory]() { syncFolder(outputDirectory); };
    co_await runOnFileIo(std::move(work));
  }
  if (file.modifiedAt > 0) {
    auto work = [target, modifiedAt = file.modifiedAt]() {
      try {
        setModifiedTime(target, modifiedAt);
      } catch (const FileSystemError&) {
        // The file keeps the time of its arrival.
      }
    };
    co_await runOnFileIo(std::move(work));
  }
  co_return PublishedReceiveFile{target, name, outputDirectory};
}

boost::asio::awaitable<bool> ReceivePublisher::publishedFileMatches(std::string sha256, TransferFile file,
                                                                    std::string path) {
  auto lookup = [path]() { return statIfExists(path); };
  std::optional<FileStat> st;
  try {
    st = co_await runOnFileIo(std::move(lookup));
  } catch (const std::exception&) {
  }
  // lstat: a link is never the same content, whatever it points to.
  if (!st || st->type != FileType::file || static_cast<std::int64_t>(st->size) != file.size) co_return false;
  if (!sha256.empty()) {
    try {
      co_return co_await hashPublishedSource(path, file.size) == sha256;
    } catch (const std::exception&) {
    }
    co_return false;
  }
  if (!file.fingerprint.empty()) {
    try {
      std::vector<SourceFingerprintInput> inputs{{path, file.size, st->modifiedMs}};
      auto values = co_await fingerprints_.computeSources(std::move(inputs), 1);
      co_return !values.empty() && values.front() && *values.front() == file.fingerprint;
    } catch (const std::exception&) {
    }
    co_return false;
  }
  co_return file.size == 0;
}

boost::asio::awaitable<std::string> ReceivePublisher::hashPublishedSource(std::string path,
                                                                          std::int64_t expectedSize) {
  if (path.find("://") == std::string::npos) {
    auto native = co_await sha256_.hashLocalFile(path, expectedSize);
    if (native) co_return *native;
  }
  co_return co_await hashRegularFile(sha256_, std::move(path), expectedSize);
}

}  // namespace marrobel::receiving
