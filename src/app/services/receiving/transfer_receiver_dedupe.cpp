#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/file_io.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_publisher.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

constexpr long long kStatusChecks = 24;
constexpr long long kHashedSizes = 2;

// The file at `path` is still the regular file (never a link) the scan saw: same size, modification time and
// change time.
boost::asio::awaitable<bool> stillAsScanned(std::string path, FileStat seen) {
  auto look = [path = std::move(path), seen]() {
    try {
      const std::optional<FileStat> now = statIfExists(path);
      return now && now->type == FileType::file && now->size == seen.size &&
             now->modifiedMs == seen.modifiedMs && now->changedMs == seen.changedMs;
    } catch (const std::exception&) {
      return false;
    }
  };
  bool same = false;
  try {
    same = co_await runOnFileIo(std::move(look));
  } catch (const std::exception&) {
    same = false;
  }
  co_return same;
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

boost::asio::awaitable<std::vector<ReceiveDirectoryCandidate>> findDirectReceiveCandidates(
    std::string folder, std::set<std::string> excludedPaths, std::vector<TransferFile> files) {
  std::vector<std::string> names;
  std::map<std::string, std::set<std::int64_t>> sizes;
  for (const TransferFile& file : files) {
    std::string name = normalizeReceiveFileName(file.outputName.value_or(file.name));
    if (isMarrobelInternalFileName(name)) continue;
    auto [at, added] = sizes.try_emplace(name);
    if (added) names.push_back(name);
    at->second.insert(file.size);
  }
  const std::string root = normalizedAbsolutePath(folder);
  auto examine = [&root, &excludedPaths, &sizes](
                     const std::string& name,
                     std::size_t) -> boost::asio::awaitable<std::optional<ReceiveDirectoryCandidate>> {
    std::string path = normalizedAbsolutePath((std::filesystem::path(root) / name).string());
    std::optional<ReceiveDirectoryCandidate> candidate;
    if (excludedPaths.contains(path)) co_return candidate;
    const std::set<std::int64_t> offered = sizes.at(name);
    // A link is never a candidate: what it points at may lie outside the folder and change under it.
    auto look = [path, offered]() -> std::optional<ReceiveDirectoryCandidate> {
      try {
        const std::optional<FileStat> st = statIfExists(path);
        if (!st || st->type != FileType::file || !offered.contains(static_cast<std::int64_t>(st->size))) {
          return std::nullopt;
        }
        return ReceiveDirectoryCandidate{path, *st};
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    try {
      candidate = co_await runOnFileIo(std::move(look));
    } catch (const std::exception&) {
      // No candidate.
    }
    co_return candidate;
  };
  const std::vector<std::optional<ReceiveDirectoryCandidate>> found =
      co_await mapWithConcurrency(names, kStatusChecks, std::move(examine));
  std::vector<ReceiveDirectoryCandidate> candidates;
  for (const auto& candidate : found) {
    if (candidate) candidates.push_back(*candidate);
  }
  co_return candidates;
}

std::string TransferReceiver::dedupeKey(std::int64_t size, std::string_view value) {
  return std::to_string(size) + "|" + std::string(value);
}

boost::asio::awaitable<std::set<std::string>> TransferReceiver::indexFingerprintCandidates(
    std::vector<ReceiveDirectoryCandidate> candidates, CandidateIndex& fingerprintIndex,
    std::set<std::string> wantedKeys) {
  std::set<std::string> indexed;
  if (candidates.empty() || wantedKeys.empty()) co_return indexed;
  std::set<std::int64_t> wantedSizes;
  for (const std::string& key : wantedKeys) {
    try {
      wantedSizes.insert(std::stoll(key.substr(0, key.find('|'))));
    } catch (const std::exception&) {
    }
  }
  std::vector<ReceiveDirectoryCandidate> kept;
  for (ReceiveDirectoryCandidate& candidate : candidates) {
    if (wantedSizes.contains(static_cast<std::int64_t>(candidate.stat.size)))
      kept.push_back(std::move(candidate));
  }
  if (kept.empty()) co_return indexed;

  std::vector<FingerprintInput> inputs;
  inputs.reserve(kept.size());
  for (const ReceiveDirectoryCandidate& candidate : kept) inputs.push_back({candidate.file, candidate.stat});
  const std::vector<std::optional<std::string>> values =
      co_await fingerprints_.computeMany(std::move(inputs));

  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < kept.size() && i < values.size(); ++i) {
    if (values[i]) positions.push_back(i);
  }
  auto check = [&kept, &values, &wantedKeys](std::size_t i, std::size_t) -> boost::asio::awaitable<bool> {
    const ReceiveDirectoryCandidate& candidate = kept[i];
    if (!wantedKeys.contains(dedupeKey(static_cast<std::int64_t>(candidate.stat.size), *values[i]))) {
      co_return true;
    }
    co_return co_await stillAsScanned(candidate.file, candidate.stat);
  };
  const std::vector<bool> passed = co_await mapWithConcurrency(positions, kStatusChecks, std::move(check));
  for (std::size_t p = 0; p < positions.size(); ++p) {
    if (!passed[p]) continue;
    const ReceiveDirectoryCandidate& candidate = kept[positions[p]];
    indexed.insert(normalizedAbsolutePath(candidate.file));
    std::string key = dedupeKey(static_cast<std::int64_t>(candidate.stat.size), *values[positions[p]]);
    if (wantedKeys.contains(key)) {
      fingerprintIndex[key].push_back({candidate.file, baseName(candidate.file), std::nullopt});
    }
  }
  co_return indexed;
}

boost::asio::awaitable<void> TransferReceiver::indexDigestCandidates(
    std::vector<ReceiveDirectoryCandidate> candidates,
    std::map<std::int64_t, std::set<std::string>> wantedDigests, CandidateIndex& digestIndex) {
  if (wantedDigests.empty() || candidates.empty()) co_return;
  std::map<std::int64_t, std::vector<ReceiveDirectoryCandidate>> bySize;
  std::vector<std::int64_t> sizes;
  for (ReceiveDirectoryCandidate& candidate : candidates) {
    const auto size = static_cast<std::int64_t>(candidate.stat.size);
    if (!wantedDigests.contains(size)) continue;
    auto [at, added] = bySize.try_emplace(size);
    if (added) sizes.push_back(size);
    at->second.push_back(std::move(candidate));
  }
  ReceivePublisher publisher(fingerprints_.sha256(), fingerprints_);
  auto hashSize = [&](std::int64_t size, std::size_t) -> boost::asio::awaitable<bool> {
    std::set<std::string> stillWanted;
    for (const std::string& digest : wantedDigests.at(size)) {
      auto entry = digestIndex.find(dedupeKey(size, digest));
      if (entry == digestIndex.end() || entry->second.empty()) stillWanted.insert(digest);
    }
    for (const ReceiveDirectoryCandidate& candidate : bySize.at(size)) {
      if (stillWanted.empty()) break;
      try {
        // Checked before hashing too: a link put in a candidate's place is never read.
        if (!co_await stillAsScanned(candidate.file, candidate.stat)) continue;
        const std::string digest = co_await publisher.hashPublishedSource(candidate.file, size);
        if (!stillWanted.contains(digest)) continue;
        if (!co_await stillAsScanned(candidate.file, candidate.stat)) continue;
        stillWanted.erase(digest);
        digestIndex[dedupeKey(size, digest)].push_back(
            {candidate.file, baseName(candidate.file), std::nullopt});
      } catch (const std::exception& error) {
        logWarning("Could not hash a candidate file of the receive folder: " + std::string(error.what()));
      }
    }
    co_return true;
  };
  co_await mapWithConcurrency(sizes, kHashedSizes, std::move(hashSize));
}

boost::asio::awaitable<void> TransferReceiver::deletePartialFile(std::string path) {
  if (path.empty()) co_return;
  co_await storage_.deletePart(std::move(path));
}

}  // namespace marrobel::receiving
