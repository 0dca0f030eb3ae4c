/*
 * Finds files already in the receive folder that may equal the files of an incoming transfer, so
 * that their content need not be sent again. negotiateFingerprints works on one window of the
 * task: it groups folder files by size, asks the sender for probes, then for full fingerprints or
 * SHA-256 digests, and returns a task with the answers filled in. Requests go out in pages through
 * requestSignatures, and handleSignatureResponse completes the waiter that each page has left in
 * signatureWaiters_. The index functions turn wanted keys into lists of local files, rechecking
 * each match against its scanned stat because the folder can change at any time.
 */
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
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_publisher.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/utils/async.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// Upper bound on stat checks in flight at once, used both for lookups by name and for rechecks
// after fingerprinting.
constexpr long long kStatusChecks = 24;
// Counts sizes, not files: the files of one size are hashed one after another, so this is also the
// number of files hashed at once.
constexpr long long kHashedSizes = 2;

// The file at `path` is still the regular file (never a link) the scan saw: same size, modification time and
// change time.
boost::asio::awaitable<bool> stillAsScanned(std::string path, FileStat seen) {
  // The stat runs on the file I/O executor. A missing file, a stat error and a failure to run the
  // job all give false, so callers treat doubt as a changed file and drop the candidate.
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

// Looks up files that already bear the name an offered file would be stored under, without
// scanning the folder. A candidate must be a regular file, have one of the sizes offered under
// that name and not be in excludedPaths. Content is not compared here; the index functions do
// that.
boost::asio::awaitable<std::vector<ReceiveDirectoryCandidate>> findDirectReceiveCandidates(
    std::string folder, std::set<std::string> excludedPaths, std::vector<TransferFile> files) {
  std::vector<std::string> names;
  std::map<std::string, std::set<std::int64_t>> sizes;
  for (const TransferFile& file : files) {
    // The key is the normalized output name, or the source name where no output name is set, so
    // lookups use the form the folder would hold.
    std::string name = normalizeReceiveFileName(file.outputName.value_or(file.name));
    if (isMarrobelInternalFileName(name)) continue;
    // Several offered files may share a name with different sizes. The name is then examined once
    // and each of those sizes is accepted: two files "a.jpg" of 10 and 20 bytes give one lookup
    // with the set {10, 20}.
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
    // Both sides of this test must be normalized absolute paths, otherwise an excluded file would
    // slip through under another spelling.
    if (excludedPaths.contains(path)) co_return candidate;
    // Copied so that the job on the file I/O executor owns its data and does not reach into the
    // map of this coroutine.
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

// The size is part of the key, so equal values of files with different sizes never match. Size
// 1024 and value "abc" give "1024|abc"; indexFingerprintCandidates reads the size back from the
// part before the first bar.
std::string TransferReceiver::dedupeKey(std::int64_t size, std::string_view value) {
  return std::to_string(size) + "|" + std::string(value);
}

// Fingerprints the candidates whose size occurs in wantedKeys and adds the matching ones to
// fingerprintIndex. The returned set is wider than the matches: it holds the normalized path of
// each file whose fingerprint settled the question, with or without a match. Files that could not
// be fingerprinted, or that changed before a match was confirmed, are left out of it.
boost::asio::awaitable<std::set<std::string>> TransferReceiver::indexFingerprintCandidates(
    std::vector<ReceiveDirectoryCandidate> candidates, CandidateIndex& fingerprintIndex,
    std::set<std::string> wantedKeys) {
  std::set<std::string> indexed;
  if (candidates.empty() || wantedKeys.empty()) co_return indexed;
  std::set<std::int64_t> wantedSizes;
  for (const std::string& key : wantedKeys) {
    // A key without a readable number in front adds no size and is passed over, so one malformed
    // key does not stop the rest.
    try {
      wantedSizes.insert(std::stoll(key.substr(0, key.find('|'))));
    } catch (const std::exception&) {
    }
  }
  std::vector<ReceiveDirectoryCandidate> kept;
  for (ReceiveDirectoryCandidate& candidate : candidates) {
    // Filtering by size comes first because it costs nothing, while a fingerprint means reading
    // the file.
    if (wantedSizes.contains(static_cast<std::int64_t>(candidate.stat.size)))
      kept.push_back(std::move(candidate));
  }
  if (kept.empty()) co_return indexed;

  std::vector<FingerprintInput> inputs;
  inputs.reserve(kept.size());
  for (const ReceiveDirectoryCandidate& candidate : kept) inputs.push_back({candidate.file, candidate.stat});
  const std::vector<std::optional<std::string>> values =
      co_await fingerprints_.computeMany(std::move(inputs));

  // Maps the dense list of usable fingerprints back to kept. If the second of three values is
  // missing, positions is {0, 2} and the check below can dereference values[i] without testing it.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < kept.size() && i < values.size(); ++i) {
    if (values[i]) positions.push_back(i);
  }
  auto check = [&kept, &values, &wantedKeys](std::size_t i, std::size_t) -> boost::asio::awaitable<bool> {
    const ReceiveDirectoryCandidate& candidate = kept[i];
    // A file that matches nothing will not be used as a source, so it passes without another stat.
    // A match is trusted only if the file still looks as it did when it was scanned.
    if (!wantedKeys.contains(dedupeKey(static_cast<std::int64_t>(candidate.stat.size), *values[i]))) {
      co_return true;
    }
    co_return co_await stillAsScanned(candidate.file, candidate.stat);
  };
  const std::vector<bool> passed = co_await mapWithConcurrency(positions, kStatusChecks, std::move(check));
  // passed runs parallel to positions, not to kept, hence the double index below.
  for (std::size_t p = 0; p < positions.size(); ++p) {
    if (!passed[p]) continue;
    const ReceiveDirectoryCandidate& candidate = kept[positions[p]];
    indexed.insert(normalizedAbsolutePath(candidate.file));
    std::string key = dedupeKey(static_cast<std::int64_t>(candidate.stat.size), *values[positions[p]]);
    if (wantedKeys.contains(key)) {
      // Each matching file is appended, so one key can list several identical copies.
      fingerprintIndex[key].push_back({candidate.file, baseName(candidate.file), std::nullopt});
    }
  }
  co_return indexed;
}

// Finds local files by whole SHA-256. wantedDigests maps a size to the digests sought at that
// size, and files of other sizes are not read. For each digest one confirmed file is enough, so
// hashing within a size ends as soon as nothing is left to find.
boost::asio::awaitable<void> TransferReceiver::indexDigestCandidates(
    std::vector<ReceiveDirectoryCandidate> candidates,
    std::map<std::int64_t, std::set<std::string>> wantedDigests, CandidateIndex& digestIndex) {
  if (wantedDigests.empty() || candidates.empty()) co_return;
  std::map<std::int64_t, std::vector<ReceiveDirectoryCandidate>> bySize;
  std::vector<std::int64_t> sizes;
  for (ReceiveDirectoryCandidate& candidate : candidates) {
    const auto size = static_cast<std::int64_t>(candidate.stat.size);
    if (!wantedDigests.contains(size)) continue;
    // bySize groups the files, while sizes keeps each size once in order of first appearance and
    // serves as the work list.
    auto [at, added] = bySize.try_emplace(size);
    if (added) sizes.push_back(size);
    at->second.push_back(std::move(candidate));
  }
  ReceivePublisher publisher(fingerprints_.sha256(), fingerprints_);
  // The coroutines for different sizes share digestIndex, but each key begins with its size, so
  // two of them do not write to the same entry.
  auto hashSize = [&](std::int64_t size, std::size_t) -> boost::asio::awaitable<bool> {
    std::set<std::string> stillWanted;
    // Digests that already have a file in the index, for example from an earlier call, are not
    // searched for again. If that covers all of them, no file of this size is hashed.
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
        // Hashing a large file takes time. Without this second look, a file altered meanwhile
        // would be indexed under a digest that no longer describes it.
        if (!co_await stillAsScanned(candidate.file, candidate.stat)) continue;
        // Erased only after the recheck, so that a changed file leaves its digest open for the
        // next candidate of the same size.
        stillWanted.erase(digest);
        digestIndex[dedupeKey(size, digest)].push_back(
            {candidate.file, baseName(candidate.file), std::nullopt});
      } catch (const std::exception& error) {
        // One unreadable file costs only its own chance to match; the loop goes on with the next.
        logWarning("Could not hash a candidate file of the receive folder: " + std::string(error.what()));
      }
    }
    co_return true;
  };
  co_await mapWithConcurrency(sizes, kHashedSizes, std::move(hashSize));
}

// An empty path means there is no partial file, and storage is not called for it.
boost::asio::awaitable<void> TransferReceiver::deletePartialFile(std::string path) {
  if (path.empty()) co_return;
  co_await storage_.deletePart(std::move(path));
}

namespace {

// A group is the set of files whose pages are requested together, and a page is what one request
// carries. The next group starts once the previous one is answered. Here that means up to two
// pages of 250 at a time.
constexpr std::size_t kSignatureGroup = 500;
constexpr std::size_t kSignaturePage = 250;
// Digest rounds use much smaller portions because the sender has to read whole files to answer
// them. Two pages of 16 are in flight at most.
constexpr std::size_t kDigestGroup = 32;
constexpr std::size_t kDigestPage = 16;
// Limits how many fingerprints are offered for one size, which keeps a digest request small even
// in a folder full of equally sized files.
constexpr std::size_t kMaxCandidateFingerprints = 32;
constexpr long long kFingerprintsInFlight = 4;
constexpr long long kLiveProbesInFlight = 8;
constexpr std::string_view kDigestKind = "live_photo_sha256";

// Both a non-empty group and one of the two known roles are required; a group identifier alone
// does not make a file part of a live photo.
bool isLivePhotoResource(const TransferFile& file) {
  return file.resourceGroupId && !file.resourceGroupId->empty() && file.resourceRole &&
         (*file.resourceRole == "photo" || *file.resourceRole == "pairedVideo");
}

// The local path is required as well as the disposition: a file marked completed without a path
// has nothing on disk to point to and is still negotiated.
bool isFinishedFile(const TransferFile& file) {
  return !file.localPath.empty() && (file.disposition == TransferFileDisposition::completed ||
                                     file.disposition == TransferFileDisposition::deduplicated);
}

// Uppercase digits are refused because digests are compared as plain strings further on, where
// "AB" and "ab" would differ.
bool isLowerHex64(std::string_view value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The form expected depends on the kind that was asked for, so a sender cannot answer a full
// request with a probe. Any kind other than the digest and "probe" is held to the sample prefix.
bool valueHasForm(std::string_view kind, std::string_view value) {
  if (kind == kDigestKind) return isLowerHex64(value);
  if (kind == "probe") return value.starts_with(FileFingerprintService::kProbePrefix);
  return value.starts_with(FileFingerprintService::kSamplePrefix);
}

// Candidates of a negotiation as fingerprint inputs.
template <typename Candidate>
std::vector<SourceFingerprintInput> inputsOf(const std::vector<Candidate>& candidates) {
  // The order of the result is that of the candidates, on which callers rely when they pair
  // fingerprints with candidates by index.
  std::vector<SourceFingerprintInput> inputs;
  inputs.reserve(candidates.size());
  for (const auto& candidate : candidates)
    inputs.push_back({candidate.path, candidate.size, candidate.modifiedMs});
  return inputs;
}

}  // namespace

// A file that already carries a fingerprint or a SHA-256 needs no question, and files with a
// relative path are left out of this negotiation altogether.
bool TransferReceiver::shouldNegotiateSourceFingerprint(const TransferFile& file) {
  return !file.sourceUnavailable() && !file.relativePath && file.fingerprint.empty() && file.sha256.empty();
}

// Unlike shouldNegotiateSourceFingerprint, this ignores an existing fingerprint: a live-photo
// resource still needs its digest when only the fingerprint is known.
bool TransferReceiver::needsLivePhotoDigest(const TransferFile& file) {
  return isLivePhotoResource(file) && !file.sourceUnavailable() && !file.relativePath && file.sha256.empty();
}

// Releases each pending requestSignaturePage with an empty answer, which reads as "no signature
// known". The waiters stay in the map, since each page removes its own.
void TransferReceiver::completeSignatureWaiters() {
  for (auto& [id, waiter] : signatureWaiters_) waiter.completion.tryComplete({});
}

// Checks a response completely before it completes the waiter, so a page is taken whole or not at
// all. A rejected response leaves the waiter open, and a later valid one can still answer until
// the wait runs out.
void TransferReceiver::handleSignatureResponse(const SignatureResponse& response) {
  auto found = signatureWaiters_.find(response.requestId);
  if (found == signatureWaiters_.end() || found->second.completion.isCompleted() || !activeTask) return;
  SignatureRequestWaiter& waiter = found->second;
  // Only the task's sender, on a connection that proved the task's keys, answers for it.
  if (response.taskId != activeTask->taskId || !fromActiveSender(response) || response.kind != waiter.kind) {
    return;
  }
  if (!response.items.is_array()) return;
  const boost::json::array& items = response.items.as_array();
  // Together with the tests for known and unrepeated indices below, an equal count means that each
  // requested index is answered exactly once.
  if (items.size() != waiter.pendingIndices.size()) return;
  const TransferFiles& files = activeTask->fileList();
  SignatureValues values;
  for (const boost::json::value& entry : items) {
    if (!entry.is_object()) return;
    const boost::json::object& item = entry.as_object();
    const boost::json::value* index = item.if_contains("index");
    if (!index || !index->is_number()) return;
    boost::system::error_code error;
    const auto number = index->to_number<std::int64_t>(error);
    if (error || !waiter.pendingIndices.contains(number) || number < 0 ||
        number >= static_cast<std::int64_t>(files.size()) || values.contains(number)) {
      return;
    }
    // The index alone is not enough: the file identifier must agree too, otherwise a signature
    // could be attached to a different file.
    const boost::json::value* fileId = item.if_contains("fileId");
    if (!fileId || !fileId->is_string() ||
        fileId->as_string() != files[static_cast<std::size_t>(number)].id) {
      return;
    }
    const boost::json::value* value = item.if_contains("value");
    // A missing or null value is a valid answer meaning that the sender has no signature for this
    // file. A value of the wrong form rejects the whole response.
    if (!value || value->is_null()) {
      values[number] = std::nullopt;
    } else if (value->is_string() && valueHasForm(waiter.kind, value->as_string())) {
      values[number] = std::string(value->as_string());
    } else {
      return;
    }
  }
  waiter.completion.tryComplete(std::move(values));
}

// Sends one page and waits for its answer. offset and total place the page within the complete
// list of requestSignatures; page holds indices into the task's file list, which also are the keys
// of the returned map.
boost::asio::awaitable<TransferReceiver::SignatureValues> TransferReceiver::requestSignaturePage(
    const std::map<std::int64_t, std::vector<std::string>>& candidateFingerprints,
    std::vector<std::int64_t> page, std::string kind, std::int64_t offset, std::int64_t total,
    std::string senderClientId, const TransferTask& task) {
  // The counter keeps identifiers apart when several pages of the same task and kind are open at
  // once.
  const std::string requestId = task.taskId + "-" + kind + "-" + std::to_string(signatureRequestCounter_++);
  SignatureRequestWaiter waiter{kind, std::set<std::int64_t>(page.begin(), page.end()), {}};
  Completer<SignatureValues> completion = waiter.completion;
  // Registered before the request is sent, so that a response finds its waiter however fast it
  // arrives. The completion was copied first because the waiter is moved into the map here.
  signatureWaiters_[requestId] = std::move(waiter);
  const TransferFiles& files = task.fileList();
  boost::json::array items;
  for (std::int64_t index : page) {
    const TransferFile& file = files.at(static_cast<std::size_t>(index));
    boost::json::object item{{"index", index}, {"fileId", file.id}};
    if (kind == kDigestKind) {
      // Fingerprints are offered per file size. A size without an entry is sent without the member
      // rather than with an empty list.
      auto fingerprints = candidateFingerprints.find(file.size);
      if (fingerprints != candidateFingerprints.end() && !fingerprints->second.empty()) {
        boost::json::array list;
        for (const std::string& fingerprint : fingerprints->second) list.emplace_back(fingerprint);
        item["candidateFingerprints"] = std::move(list);
      }
    }
    items.push_back(std::move(item));
  }
  SignatureValues values;
  std::exception_ptr failure;
  try {
    signaling_.requestFileSignatures(items, kind, offset, total, requestId, senderClientId, task.taskId);
    values = co_await completion.wait(kSignatureWait, clock_);
  } catch (const TimeoutError&) {
    // A digest that does not arrive in time only costs a chance to skip a file, so the page yields
    // an empty map. For the other kinds a timeout is passed on to the caller as a failure.
    if (kind != kDigestKind) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive_) co_return values;
  // The waiter is removed before a failure is rethrown, so a failed page leaves no entry behind
  // that a late response could complete.
  signatureWaiters_.erase(requestId);
  if (failure) std::rethrow_exception(failure);
  co_return values;
}

// Splits the indices into groups and pages, and merges the answers into one map keyed by file
// index. Indices without an answer are absent, and a null answer is present without a value;
// callers must handle both. Throws StateError if the sender is not connected.
boost::asio::awaitable<TransferReceiver::SignatureValues> TransferReceiver::requestSignatures(
    std::vector<std::int64_t> indices, std::string kind, TransferTask task,
    std::map<std::int64_t, std::vector<std::string>> candidateFingerprints) {
  if (!senderClientId_) throw StateError("The sending device disconnected");
  const std::string sender = *senderClientId_;
  const bool digest = kind == kDigestKind;
  const std::size_t group = digest ? kDigestGroup : kSignatureGroup;
  const std::size_t pageSize = digest ? kDigestPage : kSignaturePage;
  const auto total = static_cast<std::int64_t>(indices.size());
  SignatureValues result;
  // With 600 indices and a kind other than the digest, the first group requests 0-249 and 250-499
  // together and the second requests 500-599. With 40 digests the pages are 0-15 and 16-31, then
  // 32-39.
  for (std::size_t start = 0; start < indices.size(); start += group) {
    // A cancellation is noticed between groups. What has been answered so far is returned, so the
    // result can be partial without an error.
    if (canceled_ || sessionClosed_) break;
    std::vector<std::vector<std::int64_t>> pages;
    std::vector<std::int64_t> offsets;
    const std::size_t end = std::min(indices.size(), start + group);
    for (std::size_t p = start; p < end; p += pageSize) {
      pages.emplace_back(indices.begin() + static_cast<std::ptrdiff_t>(p),
                         indices.begin() + static_cast<std::ptrdiff_t>(std::min(end, p + pageSize)));
      offsets.push_back(static_cast<std::int64_t>(p));
    }
    std::vector<std::size_t> order(pages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto one = [&](std::size_t i, std::size_t) -> boost::asio::awaitable<SignatureValues> {
      co_return co_await requestSignaturePage(candidateFingerprints, pages[i], kind, offsets[i], total,
                                              sender, task);
    };
    const std::vector<SignatureValues> answers =
        co_await mapWithConcurrency(order, static_cast<long long>(pages.size()), std::move(one));
    for (const SignatureValues& answer : answers) result.insert(answer.begin(), answer.end());
  }
  co_return result;
}

// Computes, for each size, the distinct probes of the local files, to be offered along with a
// digest request. A size is left out when it has no candidates, more than
// kMaxCandidateFingerprints of them, or one whose probe could not be computed.
boost::asio::awaitable<std::map<std::int64_t, std::vector<std::string>>>
TransferReceiver::livePhotoCandidateFingerprints(
    std::set<std::int64_t> sizes, const std::map<std::int64_t, std::vector<SignatureCandidate>>& candidates) {
  std::map<std::int64_t, std::vector<std::string>> result;
  std::vector<SignatureCandidate> all;
  std::vector<std::int64_t> kept;
  for (std::int64_t size : sizes) {
    auto found = candidates.find(size);
    if (found == candidates.end() || found->second.size() > kMaxCandidateFingerprints) continue;
    kept.push_back(size);
    all.insert(all.end(), found->second.begin(), found->second.end());
  }
  if (all.empty()) co_return result;
  const std::vector<std::optional<std::string>> probes =
      co_await fingerprints_.computeProbeSources(inputsOf(all), kLiveProbesInFlight);
  // Keyed by path so that the loop below can rebuild the lists per size from one combined run over
  // all files.
  std::map<std::string, std::optional<std::string>> byPath;
  for (std::size_t i = 0; i < all.size() && i < probes.size(); ++i) byPath[all[i].path] = probes[i];
  for (std::int64_t size : kept) {
    std::vector<std::string> list;
    bool complete = true;
    for (const SignatureCandidate& candidate : candidates.at(size)) {
      const std::optional<std::string>& probe = byPath[candidate.path];
      if (!probe) {
        // A shortened list would claim to describe all local files of the size while one is
        // missing from it. The size is therefore dropped as a whole.
        complete = false;
        break;
      }
      // Identical files share a probe, which is listed once.
      if (std::find(list.begin(), list.end(), *probe) == list.end()) list.push_back(*probe);
    }
    if (complete && !list.empty()) result[size] = std::move(list);
  }
  co_return result;
}

// Negotiates signatures for the files from windowStart up to requestedWindowEnd. The result
// carries the task with new fingerprints and digests, the window end actually used, paths that
// later matching can ignore and the folder scan for reuse by the next window. Each early return
// hands back the task unchanged, which means that nothing was learned, not that something failed.
boost::asio::awaitable<TransferReceiver::FingerprintNegotiationResult>
TransferReceiver::negotiateFingerprints(
    TransferTask task, std::string folder, std::int64_t requestedWindowEnd, std::int64_t windowStart,
    bool livePhotoDigest, std::shared_ptr<const ReceiveDirectoryScanResult> directoryScanSnapshot,
    std::shared_ptr<const std::set<std::int64_t>> directoryScanSnapshotRelevantSizes,
    bool startReadyFilesEarly) {
  const TransferFiles& files = task.fileList();
  const auto fileCount = static_cast<std::int64_t>(files.size());
  // Both bounds are forced into the file list, and the end never lies before the start. With 3
  // files, a window from 5 to 8 becomes 3 to 3 and is empty.
  const std::int64_t start = std::clamp<std::int64_t>(windowStart, 0, fileCount);
  std::int64_t end = std::clamp<std::int64_t>(requestedWindowEnd, start, fileCount);
  auto fileAt = [&files](std::int64_t index) -> const TransferFile& {
    return files[static_cast<std::size_t>(index)];
  };
  auto negotiable = [&](std::int64_t index) {
    const TransferFile& file = fileAt(index);
    return shouldNegotiateSourceFingerprint(file) || (livePhotoDigest && needsLivePhotoDigest(file));
  };
  // A function rather than a single loop because the window may be shortened below, after which
  // the list has to be rebuilt for the new end.
  auto toNegotiate = [&](std::int64_t windowEnd) {
    std::vector<std::int64_t> indices;
    for (std::int64_t i = start; i < windowEnd; ++i) {
      if (!isFinishedFile(fileAt(i)) && negotiable(i)) indices.push_back(i);
    }
    return indices;
  };
  std::vector<std::int64_t> negotiated = toNegotiate(end);

  FingerprintNegotiationResult result{task,
                                      end,
                                      {},
                                      false,
                                      directoryScanSnapshot,
                                      directoryScanSnapshot ? directoryScanSnapshotRelevantSizes : nullptr};
  // A snapshot without its sizes gets an empty set, which covers no size that is needed, so a
  // later window scans again instead of relying on it.
  if (directoryScanSnapshot && !result.directoryScanSnapshotRelevantSizes) {
    result.directoryScanSnapshotRelevantSizes = std::make_shared<const std::set<std::int64_t>>();
  }
  if (negotiated.empty()) co_return result;

  std::set<std::int64_t> relevantSizes;
  for (std::int64_t index : negotiated) relevantSizes.insert(fileAt(index).size);
  ReceiveDirectoryScanResult scan;
  // A snapshot is reused only if it was taken for all sizes needed now. One taken for {10, 20, 30}
  // serves {10, 30}, but {10, 40} needs a scan, since files of 40 bytes would be missing from it.
  if (directoryScanSnapshot && directoryScanSnapshotRelevantSizes &&
      std::includes(directoryScanSnapshotRelevantSizes->begin(), directoryScanSnapshotRelevantSizes->end(),
                    relevantSizes.begin(), relevantSizes.end())) {
    scan = reuseReceiveDirectoryScan({}, relevantSizes, *directoryScanSnapshot);
  } else {
    scan = co_await scanReceiveDirectory(folder, {}, relevantSizes);
    // Only the first scan becomes the snapshot. If one was passed in but did not suffice, the new
    // scan serves this window and the old snapshot is handed on.
    if (!directoryScanSnapshot) {
      result.directoryScanSnapshot = std::make_shared<const ReceiveDirectoryScanResult>(scan);
      result.directoryScanSnapshotRelevantSizes =
          std::make_shared<const std::set<std::int64_t>>(relevantSizes);
    }
  }
  std::map<std::int64_t, std::vector<SignatureCandidate>> bySize;
  for (const ReceiveDirectoryCandidate& candidate : scan.candidates) {
    const auto size = static_cast<std::int64_t>(candidate.stat.size);
    bySize[size].push_back({candidate.file, baseName(candidate.file), size, candidate.stat.modifiedMs});
  }
  // No file in the folder has a size in question, so nothing can match and the sender is not
  // asked.
  if (bySize.empty()) co_return result;
  auto hasCandidates = [&](std::int64_t index) { return bySize.contains(fileAt(index).size); };

  // Live-photo resources that have a local file of equal size; these are the ones that would make
  // the window wait for digests.
  std::set<std::int64_t> liveCandidates;
  if (livePhotoDigest) {
    for (std::int64_t i = start; i < end; ++i) {
      const TransferFile& file = fileAt(i);
      if (!isFinishedFile(file) && isLivePhotoResource(file) && !file.sourceUnavailable() &&
          hasCandidates(i)) {
        liveCandidates.insert(i);
      }
    }
  }
  // Files with nothing to compare start moving while live-photo digests, which the sender hashes in full,
  // wait for a later window.
  if (startReadyFilesEarly && !liveCandidates.empty()) {
    bool readySeen = false;
    bool liveBeforeReady = false;
    for (std::int64_t i = start; i < end; ++i) {
      // The window is cut at the first live-photo candidate that follows a ready file. For ready,
      // live it ends after the first file and prioritizeFirstFiles is true. For live, ready, live
      // it ends after the second and the flag is false, because a live photo still stands in
      // front.
      if (liveCandidates.contains(i)) {
        if (readySeen) {
          end = i;
          result.windowEnd = end;
          result.prioritizeFirstFiles = !liveBeforeReady;
          negotiated = toNegotiate(end);
          break;
        }
        liveBeforeReady = true;
        continue;
      }
      const TransferFile& file = fileAt(i);
      // Ready means that there is content to move and no local file of that size to compare it
      // with.
      if (file.size > 0 && !file.sourceUnavailable() && !isFinishedFile(file) && !hasCandidates(i))
        readySeen = true;
    }
  }

  std::vector<std::int64_t> probeList;
  std::vector<std::int64_t> fullList;
  std::vector<std::int64_t> digestList;
  for (std::int64_t index : negotiated) {
    const TransferFile& file = fileAt(index);
    auto found = bySize.find(file.size);
    if (found == bySize.end()) continue;
    // Chooses the cheapest question that settles each file. Live-photo resources go to the digest
    // round if it is enabled, otherwise to the full round. A sole candidate with the same name,
    // ignoring case, is a likely match and skips the probe. The others are probed first, so that
    // full fingerprints are spent only on files whose probes agree.
    if (livePhotoDigest && isLivePhotoResource(file)) {
      digestList.push_back(index);
    } else if ((found->second.size() == 1 &&
                lowerCaseReceiveName(normalizeReceiveFileName(found->second.front().name)) ==
                    lowerCaseReceiveName(normalizeReceiveFileName(file.name))) ||
               isLivePhotoResource(file)) {
      fullList.push_back(index);
    } else {
      probeList.push_back(index);
    }
  }
  // Sizes at which a local file may still be matched by SHA-256. Such files must not be excluded
  // merely because their probe disagrees.
  std::set<std::int64_t> digestSizes;
  for (std::int64_t index : digestList) digestSizes.insert(fileAt(index).size);
  for (std::int64_t i = start; i < end; ++i) {
    if (!isFinishedFile(fileAt(i)) && !fileAt(i).sha256.empty()) digestSizes.insert(fileAt(i).size);
  }
  // Local files that will get a full fingerprint. Files of fullList claim all candidates of their
  // size at once; probed files claim theirs after the probes have been compared.
  std::set<std::string> claimed;
  for (std::int64_t index : fullList) {
    for (const SignatureCandidate& candidate : bySize.at(fileAt(index).size)) claimed.insert(candidate.path);
  }

  if (!probeList.empty()) {
    std::vector<SignatureCandidate> probeCandidates;
    std::set<std::string> seen;
    for (std::int64_t index : probeList) {
      for (const SignatureCandidate& candidate : bySize.at(fileAt(index).size)) {
        // Files of equal size share their candidates, and each path is probed once.
        if (seen.insert(candidate.path).second) probeCandidates.push_back(candidate);
      }
    }
    SignatureValues senderProbes;
    std::vector<std::optional<std::string>> candidateProbes;
    {
      SharedOperation<SignatureValues> asking(executor_);
      // The lambda holds copies of the list and the task. The answer is awaited after the local
      // probes are computed, and the inner block keeps the operation alive until then.
      auto answered =
          asking.run([this, probeList, task]() { return requestSignatures(probeList, "probe", task); });
      candidateProbes =
          co_await fingerprints_.computeProbeSources(inputsOf(probeCandidates), kFingerprintsInFlight);
      senderProbes = co_await std::move(answered);
    }
    std::set<std::string> senderKeys;
    for (std::int64_t index : probeList) {
      auto answer = senderProbes.find(index);
      if (answer != senderProbes.end() && answer->second && !answer->second->empty()) {
        senderKeys.insert(dedupeKey(fileAt(index).size, *answer->second));
      }
    }
    std::set<std::string> matched;
    for (std::size_t i = 0; i < probeCandidates.size(); ++i) {
      const SignatureCandidate& candidate = probeCandidates[i];
      const std::optional<std::string>& probe =
          i < candidateProbes.size() ? candidateProbes[i] : std::nullopt;
      // The comparison uses size and probe together. A mismatch excludes the path unless a digest
      // or another claim still needs it.
      if (probe && senderKeys.contains(dedupeKey(candidate.size, *probe))) {
        matched.insert(dedupeKey(candidate.size, *probe));
        claimed.insert(candidate.path);
      } else if (!digestSizes.contains(candidate.size) && !claimed.contains(candidate.path)) {
        result.excludedPaths.insert(candidate.path);
      }
    }
    // Only files whose probe equals that of a local file advance to the full round.
    for (std::int64_t index : probeList) {
      auto answer = senderProbes.find(index);
      if (answer != senderProbes.end() && answer->second &&
          matched.contains(dedupeKey(fileAt(index).size, *answer->second))) {
        fullList.push_back(index);
      }
    }
    // Probed files were appended behind the direct ones; sorting restores file order for the
    // requests.
    std::sort(fullList.begin(), fullList.end());
  }
  // A path may have been excluded before a later probe claimed it.
  for (const std::string& path : claimed) result.excludedPaths.erase(path);

  if (fullList.empty() && digestList.empty()) co_return result;
  std::vector<SignatureCandidate> claimedCandidates;
  // Walking bySize gives a fixed order without duplicates, which localFull follows index by index.
  for (const auto& [size, candidates] : bySize) {
    for (const SignatureCandidate& candidate : candidates) {
      if (claimed.contains(candidate.path)) claimedCandidates.push_back(candidate);
    }
  }
  SignatureValues senderFull;
  SignatureValues senderDigests;
  std::vector<std::optional<std::string>> localFull;
  {
    SharedOperation<SignatureValues> fullRound(executor_);
    SharedOperation<SignatureValues> digestRound(executor_);
    // Optional because either round may be empty, and an empty round sends no request.
    std::optional<boost::asio::awaitable<SignatureValues>> full;
    std::optional<boost::asio::awaitable<SignatureValues>> digests;
    if (!fullList.empty()) {
      full.emplace(
          fullRound.run([this, fullList, task]() { return requestSignatures(fullList, "full", task); }));
    }
    if (!digestList.empty()) {
      // The probes offered with the digest request are computed first, since the request itself
      // carries them.
      std::set<std::int64_t> sizes;
      for (std::int64_t index : digestList) sizes.insert(fileAt(index).size);
      std::map<std::int64_t, std::vector<std::string>> offered =
          co_await livePhotoCandidateFingerprints(sizes, bySize);
      digests.emplace(digestRound.run([this, digestList, task, offered]() {
        return requestSignatures(digestList, std::string(kDigestKind), task, offered);
      }));
    }
    localFull = co_await fingerprints_.computeSources(inputsOf(claimedCandidates), kFingerprintsInFlight, {},
                                                      false, false);
    if (full) senderFull = co_await std::move(*full);
    if (digests) senderDigests = co_await std::move(*digests);
  }
  // The cache is written in the background; the negotiation neither waits for it nor fails with
  // it.
  spawnLogged(executor_, fingerprints_.flush(), "Fingerprint cache write");

  // The task's file list stays as it is; the answers go into a copy, from which a new list is made
  // at the end. Missing, null and empty answers leave the file's fields untouched.
  std::vector<TransferFile> updated = files.toVector();
  for (std::int64_t index : fullList) {
    auto answer = senderFull.find(index);
    if (answer != senderFull.end() && answer->second && !answer->second->empty()) {
      updated[static_cast<std::size_t>(index)].fingerprint = *answer->second;
    }
  }
  for (std::int64_t index : digestList) {
    auto answer = senderDigests.find(index);
    if (answer != senderDigests.end() && answer->second && !answer->second->empty()) {
      updated[static_cast<std::size_t>(index)].sha256 = *answer->second;
    }
  }

  // A sample fingerprint covers a large file only in part: a large file whose fingerprint equals a folder
  // file's is confirmed by its whole SHA-256, which the sender computes only when its own fingerprint is
  // among the ones offered.
  std::map<std::int64_t, std::vector<std::string>> confirming;
  std::vector<std::int64_t> toConfirm;
  {
    std::map<std::int64_t, std::set<std::string>> localBySize;
    for (std::size_t i = 0; i < claimedCandidates.size() && i < localFull.size(); ++i) {
      if (localFull[i]) localBySize[claimedCandidates[i].size].insert(*localFull[i]);
    }
    for (std::int64_t index : fullList) {
      const TransferFile& file = updated[static_cast<std::size_t>(index)];
      // Files up to kWholeSampleBytes need no confirmation, nor do files whose SHA-256 is already
      // known. Without a fingerprint there is nothing to confirm.
      if (file.size <= kWholeSampleBytes || file.fingerprint.empty() || !file.sha256.empty()) continue;
      auto local = localBySize.find(file.size);
      // If no local file of this size has the same fingerprint, no match is possible and the
      // sender is spared hashing the whole file.
      if (local == localBySize.end() || !local->second.contains(file.fingerprint)) continue;
      toConfirm.push_back(index);
      std::vector<std::string>& offered = confirming[file.size];
      // Files of equal size share one list, and a fingerprint they have in common is offered once.
      if (std::find(offered.begin(), offered.end(), file.fingerprint) == offered.end() &&
          offered.size() < kMaxCandidateFingerprints) {
        offered.push_back(file.fingerprint);
      }
    }
  }
  if (!toConfirm.empty() && !canceled_ && !sessionClosed_) {
    const SignatureValues confirmed =
        co_await requestSignatures(toConfirm, std::string(kDigestKind), task, std::move(confirming));
    // A file without an answer keeps its fingerprint but gets no SHA-256, so its match remains
    // unconfirmed.
    for (std::int64_t index : toConfirm) {
      auto answer = confirmed.find(index);
      if (answer != confirmed.end() && answer->second && !answer->second->empty()) {
        updated[static_cast<std::size_t>(index)].sha256 = *answer->second;
      }
    }
  }
  result.task = task.copyWith({.files = makeTransferFileList(std::move(updated))}, now());
  co_return result;
}

}  // namespace marrobel::receiving
