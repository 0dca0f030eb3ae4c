/*
 * Identifies files by a SHA-256 over their size and a few samples, so that a large file need not
 * be read in full. computeSources looks in memory, then in the store, and reads only what is left.
 * New results with a known time go to memory_ and unsaved_, and flush writes the latter to the
 * store. Probes take fewer samples and bypass both caches. A source that cannot be read yields
 * none for its own entry instead of failing the batch, whereas hashResumedSource covers every byte
 * and lets errors through.
 */
#include "app/services/hashing/file_fingerprint_service.hpp"

#include <algorithm>
#include <exception>
#include <span>

#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/hashing/imports.hpp"

namespace marrobel::hashing {
namespace {

// The distinct sample offsets for a size, ascending: start, middle and end for samples, start and end for
// probes.
std::vector<std::int64_t> sampleOffsets(std::int64_t size, std::int64_t sampleBytes, bool withMiddle) {
  // With samples of 40, a size of 100 gives 0, 30 and 60, and a size of 50 gives the overlapping
  // 0, 5 and 10. A size of 30 gives 0 three times, which the duplicate removal reduces to one.
  std::vector<std::int64_t> offsets{0};
  if (withMiddle) offsets.push_back(std::max<std::int64_t>(0, (size - sampleBytes) / 2));
  offsets.push_back(std::max<std::int64_t>(0, size - sampleBytes));
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

// The hash covers the size, then for each sample its offset, its length and its bytes, so equal
// bytes at other places give another result. The reader must stand at the start of the source,
// since no seek is made for offset 0.
boost::asio::awaitable<std::string> sampledFingerprint(SourceReader& reader, std::int64_t size,
                                                       std::int64_t sampleBytes, bool withMiddle,
                                                       std::string_view prefix) {
  if (size < 0) throw ArgumentError("size", "must not be negative");
  Sha256 hasher;
  Bytes header;
  appendU64(header, static_cast<std::uint64_t>(size));
  hasher.update(header);
  std::int64_t expectedPosition = 0;
  for (std::int64_t offset : sampleOffsets(size, sampleBytes, withMiddle)) {
    // Seeks only when the next sample does not begin where the last one ended, which happens with
    // gaps, overlapping samples and short reads.
    if (offset != expectedPosition) co_await reader.setPosition(offset);
    auto length = static_cast<std::size_t>(std::min(sampleBytes, size - offset));
    Bytes sample = co_await reader.read(length);
    if (sample.size() > length) sample.resize(length);  // never hash bytes beyond the announced size
    Bytes sampleHeader;
    appendU64(sampleHeader, static_cast<std::uint64_t>(offset));
    // The length hashed is the one really read, so a source that ends early does not pass for a
    // full sample.
    appendU64(sampleHeader, static_cast<std::uint64_t>(sample.size()));
    hasher.update(sampleHeader);
    hasher.update(sample);
    expectedPosition = offset + static_cast<std::int64_t>(sample.size());
  }
  co_return std::string(prefix) + hasher.finishHex();
}

std::string cacheKey(const SourceFingerprintInput& input) {
  std::string key = input.source;
  // The separators keep the fields apart: without them source "a1" with size 2 and source "a" with
  // size 12 would both begin with "a12".
  key.push_back('\0');
  key += std::to_string(input.size);
  key.push_back('\0');
  key += std::to_string(input.modifiedAt);
  return key;
}

bool matchesKind(std::string_view value, std::string_view prefix) {
  // A SHA-256 digest has 64 hex digits. The length and prefix are tested first, so the substr
  // stays within the value.
  return value.size() == prefix.size() + 64 && value.starts_with(prefix) &&
         isLowerHexDigest(value.substr(prefix.size()));
}

}  // namespace

// A source still without a fingerprint. The key travels along so that its result can be filed
// under the same entry that the inputs look up.
struct FileFingerprintService::Pending {
  std::string key;
  SourceFingerprintInput input;
};

FileFingerprintService::FileFingerprintService(TaskRepository& store, SourceFileService& sourceFiles,
                                               Sha256Service& sha256)
    : store_(store), sourceFiles_(sourceFiles), sha256_(sha256) {}

boost::asio::awaitable<std::string> FileFingerprintService::fingerprintOpenedSource(SourceReader& reader,
                                                                                    std::int64_t size) {
  // This is not a coroutine itself: nothing is read until the returned awaitable is awaited, and
  // the reader has to live until it is done.
  return sampledFingerprint(reader, size, kSampleBytes, true, kSamplePrefix);
}

boost::asio::awaitable<std::string> FileFingerprintService::probeOpenedSource(SourceReader& reader,
                                                                              std::int64_t size) {
  return sampledFingerprint(reader, size, kProbeBytes, false, kProbePrefix);
}

std::optional<std::string> FileFingerprintService::fingerprintFromWholeSmallFile(ByteSpan bytes) {
  // A larger file has more than one sample and cannot be handled here; an empty one gives none.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(kSampleBytes)) return std::nullopt;
  Bytes header;
  // Must match sampledFingerprint byte for byte. Up to kSampleBytes all offsets fall together at
  // 0, so five bytes are hashed as size 5, offset 0, length 5 and then the bytes.
  appendU64(header, bytes.size());
  appendU64(header, 0);
  appendU64(header, bytes.size());
  Sha256 hasher;
  hasher.update(header);
  hasher.update(bytes);
  return std::string(kSamplePrefix) + hasher.finishHex();
}

bool FileFingerprintService::isSampleFingerprint(std::string_view value) {
  return matchesKind(value, kSamplePrefix);
}

bool FileFingerprintService::isProbeFingerprint(std::string_view value) {
  return matchesKind(value, kProbePrefix);
}

// Returns a copy found by location alone. The caller has to compare size and time before relying
// on the fingerprint.
std::optional<FingerprintRecord> FileFingerprintService::memoryRecord(const std::string& source) const {
  auto it = memory_.find(source);
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

void FileFingerprintService::remember(const FingerprintRecord& record, bool unsaved) {
  memory_[record.source] = record;
  if (!unsaved) return;
  auto [it, inserted] = unsaved_.insert_or_assign(record.source, record);
  // A source joins the order only when it is new to unsaved_, so both hold the same sources, each
  // once. flush relies on this when it calls at().
  if (inserted) unsavedOrder_.push_back(record.source);
}

void FileFingerprintService::rememberSource(const std::string& source, std::int64_t size,
                                            std::int64_t modifiedAt, const std::string& fingerprint) {
  // Without a modification time a later change could not be noticed, so nothing is kept. What is
  // kept reaches the store only with the next flush.
  if (fingerprint.empty() || modifiedAt <= 0) return;
  remember(FingerprintRecord{source, size, modifiedAt, fingerprint}, true);
}

boost::asio::awaitable<void> FileFingerprintService::flush() {
  if (unsaved_.empty()) co_return;
  std::vector<FingerprintRecord> records;
  records.reserve(unsavedOrder_.size());
  for (const auto& source : unsavedOrder_) records.push_back(unsaved_.at(source));
  // A copy stays behind because the store takes the records, while the loop below still has to
  // know what was written.
  std::vector<FingerprintRecord> written = records;
  // Other work may call remember during this wait. If the write throws, unsaved_ is untouched and
  // the next flush tries the same records again.
  co_await store_.upsertFingerprints(std::move(records));
  // A record that replaced a written one meanwhile stays for the next flush.
  for (const auto& record : written) {
    auto it = unsaved_.find(record.source);
    if (it != unsaved_.end() && it->second == record) unsaved_.erase(it);
  }
  // The order follows the map without a suspension in between, so no other coroutine sees the two
  // disagree.
  std::erase_if(unsavedOrder_, [this](const std::string& source) { return !unsaved_.contains(source); });
}

// Every failure, from opening to the check afterwards, is logged and becomes none. Errors are
// carried in an exception_ptr because co_await is not allowed inside a catch handler and the
// reader still has to be closed.
boost::asio::awaitable<std::optional<FingerprintRecord>> FileFingerprintService::computeOne(
    SourceFingerprintInput input, bool verifyAfterRead) {
  std::exception_ptr failure;
  std::optional<std::string> fingerprint;
  try {
    std::shared_ptr<SourceReader> reader = co_await sourceFiles_.open(input.source);
    try {
      fingerprint = co_await fingerprintOpenedSource(*reader, input.size);
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      co_await reader->close();
    } catch (...) {
      // An error while reading is the more telling one, so a failed close is recorded only when
      // there is none. It still costs the fingerprint.
      if (!failure) failure = std::current_exception();
    }
    if (!failure && verifyAfterRead) {
      std::optional<SourceFileMetadata> status = co_await sourceFiles_.stat(input.source);
      // Times are compared only when both are known. With an input time of 0, only a missing
      // source or another size counts as changed.
      bool changed =
          !status || status->size != input.size ||
          (input.modifiedAt > 0 && status->modifiedAt > 0 && status->modifiedAt != input.modifiedAt);
      if (changed) throw FileSystemError("file changed while fingerprinting", input.source);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logDebug("No fingerprint for a source: " + errorText(failure));
    co_return std::nullopt;
  }
  if (!fingerprint) co_return std::nullopt;
  co_return FingerprintRecord{input.source, input.size, input.modifiedAt, *fingerprint};
}

boost::asio::awaitable<std::optional<FingerprintRecord>> FileFingerprintService::computeCounted(
    SourceFingerprintInput input, bool verifyAfterRead, std::shared_ptr<std::size_t> done, std::size_t total,
    Progress onProgress) {
  std::optional<FingerprintRecord> record = co_await computeOne(std::move(input), verifyAfterRead);
  // Failed sources count as done too, so progress still reaches the total. The counter is plain,
  // so the jobs sharing it must not run at the same time on different threads.
  ++*done;
  if (onProgress) onProgress(*done, total);
  co_return record;
}

boost::asio::awaitable<std::optional<std::string>> FileFingerprintService::probeCounted(
    SourceFingerprintInput input, std::shared_ptr<std::size_t> done, std::size_t total, Progress onProgress) {
  std::optional<std::string> fingerprint;
  try {
    std::shared_ptr<SourceReader> reader = co_await sourceFiles_.open(input.source);
    std::exception_ptr failure;
    try {
      fingerprint = co_await probeOpenedSource(*reader, input.size);
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs after a failed read as well. If closing throws too, its error is the one that gets
    // logged, and the earlier one is dropped.
    co_await reader->close();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    logDebug("No probe fingerprint for a source: " + errorText(error));
    fingerprint.reset();
  }
  ++*done;
  if (onProgress) onProgress(*done, total);
  co_return fingerprint;
}

// The output has one entry per input, in input order, with none where no fingerprint could be had.
// Inputs that agree in location, size and time share one computation.
boost::asio::awaitable<std::vector<std::optional<std::string>>> FileFingerprintService::computeSources(
    std::vector<SourceFingerprintInput> inputs, long long concurrency, Progress onProgress, bool persist,
    bool verifyAfterRead) {
  std::vector<std::optional<std::string>> output;
  if (inputs.empty()) co_return output;
  const std::size_t total = inputs.size();

  // Memory pass.
  std::vector<std::string> keys;
  keys.reserve(total);
  std::unordered_map<std::string, std::string> results;
  std::vector<Pending> pending;
  std::unordered_map<std::string, std::size_t> pendingIndex;
  for (const auto& input : inputs) {
    std::string key = cacheKey(input);
    keys.push_back(key);
    // A record without a known time could be stale, so such inputs skip the cache and are always
    // read.
    if (input.modifiedAt > 0) {
      auto cached = memory_.find(input.source);
      if (cached != memory_.end() && cached->second.size == input.size &&
          cached->second.modifiedAt == input.modifiedAt &&
          cached->second.fingerprint.starts_with(kSamplePrefix)) {
        results[key] = cached->second.fingerprint;
        continue;
      }
    }
    // pending.size() is the index the new entry is about to get; for a repeated key the existing
    // index is kept instead.
    auto [it, inserted] = pendingIndex.try_emplace(key, pending.size());
    if (inserted) {
      pending.push_back(Pending{key, input});
    } else {
      pending[it->second].input = input;
    }
  }

  // Persistent pass: a location's later lookup replaces its earlier one, so only an entry with that lookup's
  // size and time may take the stored fingerprint.
  std::vector<FingerprintLookup> lookups;
  std::unordered_map<std::string, FingerprintLookup> lastLookup;
  for (const auto& entry : pending) {
    if (entry.input.modifiedAt <= 0) continue;
    FingerprintLookup lookup{entry.input.source, entry.input.size, entry.input.modifiedAt};
    lookups.push_back(lookup);
    // If one location is asked for with size 10 and then with size 12, only the entry with size 12
    // can take what the store found; the other is read.
    lastLookup[lookup.source] = lookup;
  }
  if (!lookups.empty()) {
    std::unordered_map<std::string, std::string> found = co_await store_.findFingerprints(std::move(lookups));
    std::vector<Pending> remaining;
    for (auto& entry : pending) {
      auto hit = found.find(entry.input.source);
      auto lookup = lastLookup.find(entry.input.source);
      if (hit != found.end() && lookup != lastLookup.end() && lookup->second.size == entry.input.size &&
          lookup->second.modifiedAt == entry.input.modifiedAt && hit->second.starts_with(kSamplePrefix)) {
        // This record came from the store, so it goes into memory without being marked for saving.
        remember(FingerprintRecord{entry.input.source, entry.input.size, entry.input.modifiedAt, hit->second},
                 false);
        results[entry.key] = hit->second;
      } else {
        remaining.push_back(std::move(entry));
      }
    }
    pending = std::move(remaining);
  }

  // Duplicates count as done from the start: three inputs of which two are equal, with nothing
  // cached, leave two pending and begin at 1 of 3.
  auto done = std::make_shared<std::size_t>(total - pending.size());
  if (onProgress) onProgress(*done, total);

  // computeCounted copies its arguments into its own frame, so neither this lambda nor the entry
  // has to outlive the call.
  auto mapper = [this, verifyAfterRead, done, total, onProgress](const Pending& entry, std::size_t) {
    return computeCounted(entry.input, verifyAfterRead, done, total, onProgress);
  };
  // The work list is a copy because computed[i] is matched with pending[i].key afterwards.
  std::vector<Pending> work = pending;
  std::vector<std::optional<FingerprintRecord>> computed =
      co_await mapWithConcurrency(std::move(work), concurrency, std::move(mapper));

  for (std::size_t i = 0; i < computed.size(); ++i) {
    if (!computed[i]) continue;
    results[pending[i].key] = computed[i]->fingerprint;
    if (computed[i]->modifiedAt > 0) remember(*computed[i], true);
  }
  // Writes all unsaved records, including those left by earlier calls. If that fails, the error
  // goes to the caller even though the fingerprints were computed. Without persist they wait in
  // memory for a later flush.
  if (persist) co_await flush();

  output.reserve(total);
  for (const auto& key : keys) {
    auto it = results.find(key);
    output.push_back(it == results.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  co_return output;
}

boost::asio::awaitable<std::vector<std::optional<std::string>>> FileFingerprintService::computeProbeSources(
    std::vector<SourceFingerprintInput> inputs, long long concurrency, Progress onProgress) {
  std::vector<std::optional<std::string>> output;
  if (inputs.empty()) co_return output;
  const std::size_t total = inputs.size();
  // With no cache and no merging of duplicates every input is read, so the count starts at zero.
  auto done = std::make_shared<std::size_t>(0);
  auto mapper = [this, done, total, onProgress](const SourceFingerprintInput& input, std::size_t) {
    return probeCounted(input, done, total, onProgress);
  };
  output = co_await mapWithConcurrency(std::move(inputs), concurrency, std::move(mapper));
  co_return output;
}

boost::asio::awaitable<std::vector<std::optional<std::string>>> FileFingerprintService::computeMany(
    std::vector<FingerprintInput> inputs) {
  std::vector<SourceFingerprintInput> sources;
  sources.reserve(inputs.size());
  for (const auto& input : inputs) {
    sources.push_back(SourceFingerprintInput{input.file, static_cast<std::int64_t>(input.stat.size),
                                             input.stat.modifiedMs});
  }
  Progress noProgress;
  // Runs four at a time, without saving or checking for changes. Memory and the store are still
  // consulted, and new results stay marked as unsaved.
  co_return co_await computeSources(std::move(sources), 4, std::move(noProgress), false, false);
}

boost::asio::awaitable<std::string> FileFingerprintService::hashResumedSource(OpenSource openSource,
                                                                              ReadCheckpoint readCheckpoint,
                                                                              std::int64_t fileSize) {
  if (fileSize < 0) throw ArgumentError("fileSize", "must not be negative: " + std::to_string(fileSize));
  // The checkpoint is awaited before opening and around each read, so it can hold or end the work
  // there. If it throws here, no reader is open yet and nothing needs closing.
  co_await readCheckpoint();
  std::shared_ptr<SourceReader> reader = co_await openSource();
  std::shared_ptr<Sha256Session> session;
  std::exception_ptr failure;
  std::string digest;
  try {
    session = co_await sha256_.start();
    std::vector<std::uint8_t> buffer(kResumeReadBytes);
    std::int64_t remaining = fileSize;
    // A size of 0 skips the loop and goes straight to the test for the end of the source.
    while (remaining > 0) {
      co_await readCheckpoint();
      auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(remaining, kResumeReadBytes));
      std::size_t count = co_await reader->readInto(std::span<std::uint8_t>(buffer.data(), wanted));
      co_await readCheckpoint();
      // A count of 0 means the source ended before fileSize bytes were read. The upper bound keeps
      // the next line from passing on more than the buffer was asked to hold.
      if (count < 1 || count > wanted) throw FileSystemError(std::string(kResumeSizeChanged));
      co_await session->add(ByteSpan(buffer.data(), count));
      remaining -= static_cast<std::int64_t>(count);
    }
    co_await readCheckpoint();
    // -1 stands for the end of the source. Any other value means it is longer than fileSize, and a
    // digest of its first part must not pass for the whole.
    if (co_await reader->readByte() != -1) throw FileSystemError(std::string(kResumeSizeChanged));
    co_await readCheckpoint();
    digest = co_await session->finish();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The session is null when start itself failed. Errors from disposing and closing are
    // swallowed so that the caller sees the one that ended the hashing.
    if (session) {
      try {
        co_await session->dispose();
      } catch (...) {
      }
    }
    try {
      co_await reader->close();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  // Closing is not guarded on this path, so a failure here reaches the caller in place of the
  // digest.
  co_await reader->close();
  co_return digest;
}

}  // namespace marrobel::hashing
