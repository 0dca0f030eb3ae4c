#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/selected_source.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/file_io.hpp"
#include "app/platform/method_channel.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/hashing/imports.hpp"

namespace marrobel::hashing {

// Size and modification time of one source.
struct SourceFileMetadata {
  std::int64_t size = 0;
  std::int64_t modifiedAt = 0;  // whole milliseconds since the epoch (floor)
  std::optional<std::string> mimeType;

  bool operator==(const SourceFileMetadata&) const = default;
};

// A small local file read whole in one go, for a pack of small files.
struct SmallSourceContent {
  // Size and time found before the read; none when the location is not a regular local file now.
  std::optional<SourceFileMetadata> metadata;
  // The content (read only when the size found is the size asked for; shorter when the file shrank meanwhile)
  // and its SHA-256 in lowercase hex.
  std::shared_ptr<Bytes> bytes;
  std::string sha256;
  // The failure of opening or reading a file that was found.
  std::exception_ptr error;
};

// A random-access byte reader. It belongs to the one user that opened it, who awaits each call before the
// next and closes it exactly once, on success and on failure.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // Up to `count` bytes from the current position; fewer at the end, none at the end.
  virtual boost::asio::awaitable<Bytes> read(std::size_t count) = 0;
  // Fills `buffer` from the current position; the number of bytes stored, 0 at the end. `buffer` stays valid
  // until the call completes.
  virtual boost::asio::awaitable<std::size_t> readInto(std::span<std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<void> setPosition(std::int64_t position) = 0;
  // The next byte (0 to 255), or -1 at the end.
  virtual boost::asio::awaitable<int> readByte() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// The SourceReader over one local file; every read runs on the file I/O workers.
class RandomAccessSourceReader final : public SourceReader {
 public:
  // Opens a regular file for reading, following links as the user's own selection may hold them. Anything
  // else (a folder, a FIFO, a device) is refused, so that no open or read can block a worker.
  static boost::asio::awaitable<std::shared_ptr<RandomAccessSourceReader>> open(std::string path);
  // A reader over a file the caller opened itself.
  RandomAccessSourceReader(FileDescriptor file, std::string path);
  ~RandomAccessSourceReader() override;

  boost::asio::awaitable<Bytes> read(std::size_t count) override;
  boost::asio::awaitable<std::size_t> readInto(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<void> setPosition(std::int64_t position) override;
  boost::asio::awaitable<int> readByte() override;
  boost::asio::awaitable<void> close() override;

  std::int64_t position() const { return position_; }
  const std::string& path() const { return path_; }

 private:
  void requireOpen() const;

  std::shared_ptr<FileDescriptor> file_;
  std::string path_;
  std::int64_t position_ = 0;
};

// A source opened for sending: its reader, already at the start offset.
struct OpenedSource {
  std::shared_ptr<SourceReader> reader;
  boost::asio::awaitable<void> close() { return reader->close(); }
};

// The one access point to source files: metadata, random-access readers, live-photo expansion through the
// host
// ("marrobel/source_documents") and the release of selected sources that no unfinished task uses (nothing is
// deleted on this platform). Keeps no state besides the channel; lives on the core loop.
class SourceFileService {
 public:
  explicit SourceFileService(MethodChannel channel) : channel_(std::move(channel)) {}

  // Photo-library asset locations ("ph://", "ph-live-video://").
  static bool isPhotoAsset(std::string_view location);
  static bool isBookmark(std::string_view location);
  static bool isAndroidDocument(std::string_view location);

  // Size and time of a regular file (links followed), or none: phone locations, anything else, any failure.
  boost::asio::awaitable<std::optional<SourceFileMetadata>> stat(std::string location);
  // stat() of each location, in order, all in one job on the file I/O workers.
  boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> statMany(
      std::vector<std::string> locations);
  // A reader at offset 0. UnsupportedError for phone locations; the file system's error otherwise.
  boost::asio::awaitable<std::shared_ptr<SourceReader>> open(std::string location);
  // A reader positioned at `startOffset` (0 or below: at 0).
  boost::asio::awaitable<OpenedSource> openForTransfer(std::string location, std::int64_t startOffset);
  // The selection's own size, time and MIME type for a URI location with a known size, else stat().
  boost::asio::awaitable<std::optional<SourceFileMetadata>> prepareSource(SelectedSource source);
  // prepareSource of `count` sources from `first` on (fewer where the selection ends first), in order; they
  // are read and looked at one after another in one job on the file I/O workers (a few side by side for a
  // large range), which saves a round trip per file for large selections.
  boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> prepareSources(
      std::shared_ptr<const std::vector<SelectedSource>> sources, std::size_t first, std::size_t count);
  // Reads small local files whole, each only when its size is the one given, and hashes them, all in one job
  // on the file I/O workers: a pack of small files costs one round trip instead of several per file.
  boost::asio::awaitable<std::vector<SmallSourceContent>> readSmallFiles(
      std::vector<std::pair<std::string, std::int64_t>> locationsAndSizes);
  // Asks the host to pair live-photo halves; the selection is kept unchanged whenever the host gives nothing.
  boost::asio::awaitable<std::vector<SelectedSource>> expandLivePhotoSelections(
      std::vector<SelectedSource> sources);
  // The probe fingerprint of a live photo's paired video: never known on this platform.
  std::optional<std::string> cachedLivePhotoVideoProbe() const { return std::nullopt; }

  // Releases picker copies of the sources not in `keep`; on this platform there are none.
  boost::asio::awaitable<void> releaseSelectedSources(std::vector<SelectedSource> sources,
                                                      std::set<std::string> keep);
  boost::asio::awaitable<void> cleanupTaskSources(TransferTask task, std::set<std::string> keep);
  // Releases the sources of completed and canceled outgoing tasks, keeping every path an unfinished one uses.
  boost::asio::awaitable<void> cleanupFinishedTaskSources(std::vector<TransferTask> tasks);

  // One answered item as a selected source (a present value of the wrong kind is a FormatError).
  static SelectedSource selectedSourceFromMap(const MethodMap& map);

 private:
  MethodChannel channel_;
};

}  // namespace marrobel::hashing
