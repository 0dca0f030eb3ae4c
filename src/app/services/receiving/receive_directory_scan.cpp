#include "app/services/receiving/receive_directory_scan.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "app/services/receiving/receive_names.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

std::optional<std::int64_t> folderModifiedMs(const std::string& folder) {
  try {
    // The folder itself may be reached through a link the user chose: its target's time counts.
    std::error_code error;
    auto target = std::filesystem::canonical(folder, error);
    if (error) return std::nullopt;
    auto st = statIfExists(target);
    if (!st || st->type != FileType::directory) return std::nullopt;
    return st->modifiedMs;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

const ReceiveDirectoryScanResult& ReceiveDirectoryScanResult::empty() {
  static const ReceiveDirectoryScanResult none;
  return none;
}

boost::asio::awaitable<ReceiveDirectoryScanResult> scanReceiveDirectory(std::string folder,
                                                                        std::set<std::string> excludedPaths,
                                                                        std::set<std::int64_t> wantedSizes) {
  // One job on the file I/O workers for the whole listing: a folder of a hundred thousand entries costs one
  // round trip, and the core loop never waits on the disk.
  auto work = [folder = std::move(folder), excludedPaths = std::move(excludedPaths),
               wantedSizes = std::move(wantedSizes)]() {
    ReceiveDirectoryScanResult result;
    auto names = std::make_shared<std::set<std::string>>();
    const std::string root = normalizedAbsolutePath(folder);
    for (const DirectoryEntry& entry : listDirectory(root)) {
      if (isMarrobelInternalFileName(entry.path)) continue;
      names->insert(lowerCaseReceiveName(entry.path));
      if (entry.type != FileType::file) continue;
      // The listing's size only narrows the work; the candidate's own status is taken afresh.
      if (!wantedSizes.contains(static_cast<std::int64_t>(entry.size))) continue;
      std::string path = (std::filesystem::path(root) / entry.path).string();
      if (excludedPaths.contains(path)) continue;
      try {
        auto st = statIfExists(path);
        if (!st || st->type != FileType::file) continue;
        if (!wantedSizes.contains(static_cast<std::int64_t>(st->size))) continue;
        result.candidates.push_back({std::move(path), *st});
      } catch (const std::exception&) {
        // A file whose status cannot be taken is no candidate.
      }
    }
    result.lowerCaseNames = std::move(names);
    result.directoryModifiedMs = folderModifiedMs(root);
    return result;
  };
  co_return co_await runOnFileIo(std::move(work));
}

ReceiveDirectoryScanResult reuseReceiveDirectoryScan(const std::set<std::string>& excludedPaths,
                                                     const std::set<std::int64_t>& wantedSizes,
                                                     const ReceiveDirectoryScanResult& earlier) {
  ReceiveDirectoryScanResult result;
  for (const ReceiveDirectoryCandidate& candidate : earlier.candidates) {
    if (!wantedSizes.contains(static_cast<std::int64_t>(candidate.stat.size))) continue;
    if (excludedPaths.contains(normalizedAbsolutePath(candidate.file))) continue;
    result.candidates.push_back(candidate);
  }
  result.lowerCaseNames = earlier.lowerCaseNames;
  result.directoryModifiedMs = earlier.directoryModifiedMs;
  return result;
}

boost::asio::awaitable<bool> isReceiveDirectoryScanCurrent(std::string folder,
                                                           const ReceiveDirectoryScanResult& earlier) {
  if (!earlier.directoryModifiedMs) co_return false;
  const std::int64_t recorded = *earlier.directoryModifiedMs;
  try {
    auto work = [folder = std::move(folder)]() { return folderModifiedMs(normalizedAbsolutePath(folder)); };
    const std::optional<std::int64_t> now = co_await runOnFileIo(std::move(work));
    co_return now&&* now == recorded;
  } catch (const std::exception&) {
  }
  co_return false;
}

}  // namespace marrobel::receiving
