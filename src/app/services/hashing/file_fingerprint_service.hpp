#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/platform/file_io.hpp"
#include "app/services/store/fingerprint_record.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/hashing/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::hashing {

class SourceFileService;
class SourceReader;
class Sha256Service;

// One source to fingerprint: its location, the size the caller knows and its modification time in
// milliseconds (0 or below: unknown, never cached).
struct SourceFingerprintInput {
  std::string source;
  std::int64_t size = 0;
  std::int64_t modifiedAt = 0;
};

// A file found by a folder scan, with its status.
struct FingerprintInput {
  std::string file;
  FileStat stat;
};

// Content fingerprints of files for de-duplication. Sample fingerprints ("sample-sha256-v3": the size and up
// to three 64 KiB samples) are cached in memory and, through the task store, in the persistent fingerprint
// cache; probe fingerprints ("probe-sha256-v1": the size and up to two 4 KiB samples) are never cached. Lives
// on the core loop for the whole run; several calls may run at once and share the caches.
class FileFingerprintService {
 public:
  using Progress = std::function<void(std::size_t done, std::size_t total)>;
  using OpenSource = std::function<boost::asio::awaitable<std::shared_ptr<SourceReader>>()>;
  using ReadCheckpoint = std::function<boost::asio::awaitable<void>()>;

  static constexpr std::string_view kSamplePrefix = "sample-sha256-v3:";
  static constexpr std::string_view kProbePrefix = "probe-sha256-v1:";
  static constexpr std::int64_t kSampleBytes = 65536;
  static constexpr std::int64_t kProbeBytes = 4096;
  static constexpr std::size_t kResumeReadBytes = 262144;
  static constexpr std::string_view kResumeSizeChanged =
      "The source file size changed during resume verification";

  // `sha256` serves hashResumedSource.
  FileFingerprintService(TaskRepository& store, SourceFileService& sourceFiles, Sha256Service& sha256);

  // The sample fingerprint of every input, in input order; none where a source could not be read (or changed
  // while read, with `verifyAfterRead`). Cached results are reused for the exact size and time. With
  // `persist`, new records are written to the task store before returning. Fails only when the task store's
  // lookup or write fails.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> computeSources(
      std::vector<SourceFingerprintInput> inputs, long long concurrency, Progress onProgress = {},
      bool persist = true, bool verifyAfterRead = true);
  // The probe fingerprint of every input, in input order; none where reading failed. Never cached.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> computeProbeSources(
      std::vector<SourceFingerprintInput> inputs, long long concurrency, Progress onProgress = {});
  // Sample fingerprints of scanned files: 4 at a time, not persisted, not verified after reading.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> computeMany(
      std::vector<FingerprintInput> inputs);
  // Writes the unsaved records present at the call; records that replaced them meanwhile stay unsaved.
  boost::asio::awaitable<void> flush();
  // Remembers a fingerprint (not empty) for a known time (above 0) in memory and for the next flush.
  void rememberSource(const std::string& source, std::int64_t size, std::int64_t modifiedAt,
                      const std::string& fingerprint);

  // The fingerprints of an open reader at position 0 (read and positioned, never closed). Read failures pass
  // to the caller.
  static boost::asio::awaitable<std::string> fingerprintOpenedSource(SourceReader& reader, std::int64_t size);
  static boost::asio::awaitable<std::string> probeOpenedSource(SourceReader& reader, std::int64_t size);
  // The sample fingerprint of a whole file of 1 to 65536 bytes held in memory; none otherwise.
  static std::optional<std::string> fingerprintFromWholeSmallFile(ByteSpan bytes);
  static bool isSampleFingerprint(std::string_view value);
  static bool isProbeFingerprint(std::string_view value);

  // The SHA-256 of the whole source read again from its start, which must hold exactly `fileSize` bytes.
  // `readCheckpoint` is awaited between steps (it may wait or fail). Never leaves a session or a reader open.
  boost::asio::awaitable<std::string> hashResumedSource(OpenSource openSource, ReadCheckpoint readCheckpoint,
                                                        std::int64_t fileSize);

  // The SHA-256 provider it hashes with (the sender streams its files through the same one).
  Sha256Service& sha256() const { return sha256_; }

  // For tests: the records held in memory and those not yet written.
  std::optional<FingerprintRecord> memoryRecord(const std::string& source) const;
  std::size_t unsavedCount() const { return unsaved_.size(); }

 private:
  struct Pending;
  // Puts the record in the memory cache and, when `unsaved`, among the unsaved records.
  void remember(const FingerprintRecord& record, bool unsaved);
  boost::asio::awaitable<std::optional<FingerprintRecord>> computeOne(SourceFingerprintInput input,
                                                                      bool verifyAfterRead);
  // computeOne / a probe, then one more done and a progress report.
  boost::asio::awaitable<std::optional<FingerprintRecord>> computeCounted(SourceFingerprintInput input,
                                                                          bool verifyAfterRead,
                                                                          std::shared_ptr<std::size_t> done,
                                                                          std::size_t total,
                                                                          Progress onProgress);
  boost::asio::awaitable<std::optional<std::string>> probeCounted(SourceFingerprintInput input,
                                                                  std::shared_ptr<std::size_t> done,
                                                                  std::size_t total, Progress onProgress);

  TaskRepository& store_;
  SourceFileService& sourceFiles_;
  Sha256Service& sha256_;
  std::unordered_map<std::string, FingerprintRecord> memory_;
  // The unsaved records by location, with the order in which locations first became unsaved.
  std::unordered_map<std::string, FingerprintRecord> unsaved_;
  std::vector<std::string> unsavedOrder_;
};

}  // namespace marrobel::hashing
