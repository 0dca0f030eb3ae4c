#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/platform/file_io.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

// A plain file of the receive folder with its status as the scan found it.
struct ReceiveDirectoryCandidate {
  std::string file;  // normalised absolute path
  FileStat stat;
};

// One listing of the receive folder: the files of the wanted sizes, in listing order, the lower-case name of
// every entry (the program's internal files left out) and the folder's modification time when the listing
// ended (none when the folder could not be examined, so the listing is never taken as current).
struct ReceiveDirectoryScanResult {
  std::vector<ReceiveDirectoryCandidate> candidates;
  // Shared between a listing and its reuses: never changed once the listing is made.
  std::shared_ptr<const std::set<std::string>> lowerCaseNames =
      std::make_shared<const std::set<std::string>>();
  std::optional<std::int64_t> directoryModifiedMs;

  // No candidates, no names, no time: what planning uses when no size is wanted.
  static const ReceiveDirectoryScanResult& empty();
};

// Lists `folder` (not recursively, links not followed) on the file I/O workers. A plain file is a candidate
// when its size is wanted and its normalised absolute path is not in `excludedPaths`; a file whose status
// cannot be taken is none. A failure of the listing itself passes on.
boost::asio::awaitable<ReceiveDirectoryScanResult> scanReceiveDirectory(std::string folder,
                                                                        std::set<std::string> excludedPaths,
                                                                        std::set<std::int64_t> wantedSizes);

// The earlier listing narrowed to the wanted sizes and without the excluded paths, in its order, with its
// names and time. Reads nothing from disk.
ReceiveDirectoryScanResult reuseReceiveDirectoryScan(const std::set<std::string>& excludedPaths,
                                                     const std::set<std::int64_t>& wantedSizes,
                                                     const ReceiveDirectoryScanResult& earlier);

// Whether `folder` is still a folder with the modification time the listing recorded; false when it recorded
// none and on any failure.
boost::asio::awaitable<bool> isReceiveDirectoryScanCurrent(std::string folder,
                                                           const ReceiveDirectoryScanResult& earlier);

}  // namespace marrobel::receiving
