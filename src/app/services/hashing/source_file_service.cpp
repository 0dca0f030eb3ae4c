#include "app/services/hashing/source_file_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/utils/async.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"

#include "app/services/hashing/imports.hpp"

namespace marrobel::hashing {
namespace {

// Selections are looked at in up to this many runs at once, each of at least this many files.
constexpr std::size_t kPrepareRuns = 4;
constexpr std::size_t kPrepareRunFiles = 2048;
constexpr std::string_view kPhotoAssetPrefix = "ph://";
constexpr std::string_view kLiveVideoPrefix = "ph-live-video://";
constexpr std::string_view kBookmarkPrefix = "ios-document-bookmark://";
constexpr std::string_view kAndroidDocumentPrefix = "content://";

bool isPhoneLocation(std::string_view location) {
  return SourceFileService::isPhotoAsset(location) || SourceFileService::isBookmark(location) ||
         SourceFileService::isAndroidDocument(location);
}

// Milliseconds since the epoch, rounded toward minus infinity (also before the epoch).
std::int64_t floorMilliseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

FileDescriptor openRegularForReading(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot hang the open; refused right after.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int error = errno;
    throw FileSystemError("Cannot open file", path, error);
  }
  FileDescriptor file(raw);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    int error = errno;
    throw FileSystemError("Cannot open file", path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    throw FileSystemError("Cannot open file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// The status of a regular file (links followed), or none; runs on the file I/O workers.
std::optional<SourceFileMetadata> statRegularFile(const std::string& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return SourceFileMetadata{static_cast<std::int64_t>(info.st_size), floorMilliseconds(info.st_mtim),
                            std::nullopt};
}

// prepareSource trusts a URI location's own size and time: nothing on this device could measure it.
std::optional<SourceFileMetadata> metadataFromSelection(const SelectedSource& source) {
  if (source.size && *source.size >= 0 && source.uri.find("://") != std::string::npos) {
    return SourceFileMetadata{*source.size, source.modifiedAt.value_or(0), source.mimeType};
  }
  return std::nullopt;
}

[[noreturn]] void throwWrongKind(const std::string& key) {
  throw FormatError("invalid_selected_source_" + key);
}

// The text at `key`, none when it is absent or null; taken out of a map that may be changed, copied
// otherwise.
template <typename Map>
std::optional<std::string> optionalText(Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.isNull()) return std::nullopt;
  auto* text = std::get_if<std::string>(&it->second.value);
  if (text == nullptr) throwWrongKind(key);
  return std::move(*text);
}

// A number truncated to an integer; a non-finite or out-of-range value counts as the wrong kind.
std::optional<std::int64_t> optionalInteger(const MethodMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.isNull()) return std::nullopt;
  if (const auto* integer = it->second.getIf<std::int64_t>()) return *integer;
  if (const auto* real = it->second.getIf<double>()) {
    if (std::isfinite(*real) && *real >= -9223372036854775808.0 && *real < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*real);
    }
  }
  throwWrongKind(key);
}

// A selected source from one answered map; the texts are taken out of a map that may be changed.
template <typename Map>
SelectedSource sourceFromMap(Map& map) {
  SelectedSource source;
  source.uri = optionalText(map, "uri").value_or("");
  source.name = optionalText(map, "name").value_or("Untitled file");
  source.size = optionalInteger(map, "size");
  if (source.size && *source.size < 0) source.size.reset();
  source.modifiedAt = optionalInteger(map, "modifiedAt");
  if (source.modifiedAt && *source.modifiedAt < 1) source.modifiedAt.reset();
  source.mimeType = optionalText(map, "mimeType");
  source.relativePath = optionalText(map, "relativePath");
  source.resourceGroupId = optionalText(map, "resourceGroupId");
  source.resourceRole = optionalText(map, "resourceRole");
  return source;
}

MethodValue optionalValue(const std::optional<std::string>& value) {
  return value ? MethodValue(*value) : MethodValue();
}
MethodValue optionalValue(const std::optional<std::int64_t>& value) {
  return value ? MethodValue(*value) : MethodValue();
}

// stat() of each location, in order, in up to `runs` jobs side by side on the file I/O workers; a failure
// to look leaves every location without metadata, as with stat().
boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> statInRuns(
    std::vector<std::string> locations, std::size_t runs) {
  const std::size_t count = locations.size();
  try {
    co_return co_await mapInRuns(
        std::move(locations), std::min(runs, kPrepareRuns),
        [](const std::vector<std::string>& run)
            -> boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> {
          auto job = [run] {
            std::vector<std::optional<SourceFileMetadata>> out(run.size());
            for (std::size_t i = 0; i < run.size(); ++i) {
              if (!isPhoneLocation(run[i])) out[i] = statRegularFile(run[i]);
            }
            return out;
          };
          co_return co_await runOnFileIo(std::move(job));
        });
  } catch (const std::exception&) {
  }
  co_return std::vector<std::optional<SourceFileMetadata>>(count);
}

// Large lists (a selection or a task holds up to 100,000 sources) are built or let go a slice at a time, with
// the core loop's other work let in between: in one go each such step held the loop for 10 to 25 ms.
constexpr std::size_t kListSlice = 1000;

template <typename Container>
boost::asio::awaitable<void> dropInSlices(Container items) {
  std::size_t dropped = 0;
  while (!items.empty()) {
    if constexpr (requires { items.pop_back(); }) {
      items.pop_back();
    } else {
      items.erase(items.begin());
    }
    if (++dropped % kListSlice == 0 && !items.empty()) co_await letOthersIn();
  }
}

}  // namespace

// ---- RandomAccessSourceReader ----

boost::asio::awaitable<std::shared_ptr<RandomAccessSourceReader>> RandomAccessSourceReader::open(
    std::string path) {
  auto job = [path] { return std::make_shared<FileDescriptor>(openRegularForReading(path)); };
  std::shared_ptr<FileDescriptor> file = co_await runOnFileIo(std::move(job));
  auto reader = std::make_shared<RandomAccessSourceReader>(FileDescriptor(), std::move(path));
  reader->file_ = std::move(file);
  co_return reader;
}

RandomAccessSourceReader::RandomAccessSourceReader(FileDescriptor file, std::string path)
    : file_(std::make_shared<FileDescriptor>(std::move(file))), path_(std::move(path)) {}

RandomAccessSourceReader::~RandomAccessSourceReader() = default;

void RandomAccessSourceReader::requireOpen() const {
  if (!file_ || !file_->valid()) throw FileSystemError("File closed", path_);
}

boost::asio::awaitable<Bytes> RandomAccessSourceReader::read(std::size_t count) {
  requireOpen();
  auto job = [file = file_, path = path_, offset = position_, count] {
    Bytes bytes(count);
    bytes.resize(preadFull(file->get(), bytes, static_cast<std::uint64_t>(offset), path));
    return bytes;
  };
  Bytes bytes = co_await runOnFileIo(std::move(job));
  position_ += static_cast<std::int64_t>(bytes.size());
  co_return bytes;
}

boost::asio::awaitable<std::size_t> RandomAccessSourceReader::readInto(std::span<std::uint8_t> buffer) {
  requireOpen();
  if (buffer.empty()) co_return 0;
  auto job = [file = file_, path = path_, offset = position_, buffer] {
    return preadFull(file->get(), buffer, static_cast<std::uint64_t>(offset), path);
  };
  std::size_t count = co_await runOnFileIo(std::move(job));
  position_ += static_cast<std::int64_t>(count);
  co_return count;
}

boost::asio::awaitable<void> RandomAccessSourceReader::setPosition(std::int64_t position) {
  requireOpen();
  if (position < 0) throw FileSystemError("Cannot set a negative position", path_, EINVAL);
  position_ = position;
  co_return;
}

boost::asio::awaitable<int> RandomAccessSourceReader::readByte() {
  Bytes one = co_await read(1);
  co_return one.empty() ? -1 : static_cast<int>(one[0]);
}

boost::asio::awaitable<void> RandomAccessSourceReader::close() {
  requireOpen();
  // A read still in flight (misuse) keeps its own reference; the descriptor closes with the last one.
  auto job = [file = std::exchange(file_, nullptr)]() mutable { file.reset(); };
  co_await runOnFileIo(std::move(job));
}

// ---- SourceFileService ----

bool SourceFileService::isPhotoAsset(std::string_view location) {
  return location.starts_with(kPhotoAssetPrefix) || location.starts_with(kLiveVideoPrefix);
}

bool SourceFileService::isBookmark(std::string_view location) {
  return location.starts_with(kBookmarkPrefix);
}

bool SourceFileService::isAndroidDocument(std::string_view location) {
  return location.starts_with(kAndroidDocumentPrefix);
}

boost::asio::awaitable<std::optional<SourceFileMetadata>> SourceFileService::stat(std::string location) {
  if (isPhoneLocation(location)) co_return std::nullopt;
  auto job = [location] { return statRegularFile(location); };
  try {
    co_return co_await runOnFileIo(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> SourceFileService::statMany(
    std::vector<std::string> locations) {
  return statInRuns(std::move(locations), 1);
}

boost::asio::awaitable<std::vector<SmallSourceContent>> SourceFileService::readSmallFiles(
    std::vector<std::pair<std::string, std::int64_t>> locationsAndSizes) {
  auto job = [reads = std::move(locationsAndSizes)] {
    std::vector<SmallSourceContent> contents(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto& [location, size] = reads[i];
      SmallSourceContent& content = contents[i];
      if (isPhoneLocation(location)) continue;
      content.metadata = statRegularFile(location);
      if (!content.metadata || content.metadata->size != size || size < 0) continue;
      try {
        FileDescriptor file = openRegularForReading(location);
        content.bytes = std::make_shared<Bytes>(static_cast<std::size_t>(size));
        content.bytes->resize(preadFull(file.get(), *content.bytes, 0, location));
        content.sha256 = Sha256::hex(*content.bytes);
      } catch (...) {
        content.bytes.reset();
        content.error = std::current_exception();
      }
    }
    return contents;
  };
  co_return co_await runOnFileIo(std::move(job));
}

boost::asio::awaitable<std::shared_ptr<SourceReader>> SourceFileService::open(std::string location) {
  if (isPhotoAsset(location)) throw UnsupportedError("This platform cannot read iOS photo assets");
  if (isBookmark(location)) throw UnsupportedError("This platform cannot read iOS security-scoped bookmarks");
  if (isAndroidDocument(location)) throw UnsupportedError("This platform cannot read Android document URIs");
  co_return co_await RandomAccessSourceReader::open(std::move(location));
}

boost::asio::awaitable<OpenedSource> SourceFileService::openForTransfer(std::string location,
                                                                        std::int64_t startOffset) {
  std::shared_ptr<SourceReader> reader = co_await open(std::move(location));
  if (startOffset > 0) {
    std::exception_ptr failure;
    try {
      co_await reader->setPosition(startOffset);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        co_await reader->close();
      } catch (...) {
      }
      std::rethrow_exception(failure);
    }
  }
  co_return OpenedSource{std::move(reader)};
}

boost::asio::awaitable<std::optional<SourceFileMetadata>> SourceFileService::prepareSource(
    SelectedSource source) {
  if (auto own = metadataFromSelection(source)) co_return own;
  co_return co_await stat(std::move(source.uri));
}

boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> SourceFileService::prepareSources(
    std::shared_ptr<const std::vector<SelectedSource>> sources, std::size_t first, std::size_t count) {
  if (!sources || first > sources->size()) throw ArgumentError("first", "lies beyond the selection");
  count = std::min(count, sources->size() - first);
  // The sources are read where they are looked at, on the workers: copying their locations on the core loop
  // cost it more than the looks themselves, and left it the memory to tidy up once the workers let go.
  auto look = [sources](std::size_t from, std::size_t to) {
    std::vector<std::optional<SourceFileMetadata>> found(to - from);
    for (std::size_t i = from; i < to; ++i) {
      const SelectedSource& source = (*sources)[i];
      if (auto own = metadataFromSelection(source)) {
        found[i - from] = std::move(own);
      } else if (!isPhoneLocation(source.uri)) {
        found[i - from] = statRegularFile(source.uri);
      }
    }
    return found;
  };
  // Large selections are looked at in a few runs side by side: a look is mostly the kernel's path walk.
  const std::size_t runs = std::clamp<std::size_t>(count / kPrepareRunFiles, 1, kPrepareRuns);
  const std::size_t perRun = std::max<std::size_t>(1, (count + runs - 1) / runs);
  std::vector<std::size_t> starts;
  for (std::size_t start = first; start < first + count; start += perRun) starts.push_back(start);
  auto lookAtRun = [look, perRun, end = first + count](const std::size_t& start, std::size_t)
      -> boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> {
    auto job = [look, start, to = std::min(end, start + perRun)] { return look(start, to); };
    co_return co_await runOnFileIo(std::move(job));
  };
  std::vector<std::vector<std::optional<SourceFileMetadata>>> found =
      co_await mapWithConcurrency(std::move(starts), static_cast<long long>(runs), std::move(lookAtRun));
  std::vector<std::optional<SourceFileMetadata>> results;
  results.reserve(count);
  for (auto& run : found) std::move(run.begin(), run.end(), std::back_inserter(results));
  co_return results;
}

SelectedSource SourceFileService::selectedSourceFromMap(const MethodMap& map) {
  return sourceFromMap(map);
}

boost::asio::awaitable<std::vector<SelectedSource>> SourceFileService::expandLivePhotoSelections(
    std::vector<SelectedSource> sources) {
  // A selection can hold 100,000 sources: their maps are a million small blocks. They are built, read back
  // and let go on a file I/O worker, in its own heap, and given to the host, which answers with them. Built
  // on the core loop, even a slice at a time, they held it up while it built them, and again, for tens of
  // milliseconds at once, when the allocator tidied up the blocks that a worker had let go. The selection
  // only passes through the worker, which reads it.
  struct Built {
    std::vector<SelectedSource> sources;
    MethodValue arguments;
  };
  auto build = [sources = std::move(sources)]() mutable {
    MethodList items;
    items.reserve(sources.size());
    for (const SelectedSource& source : sources) {
      // Built in place: a braced list would copy every value once more, which shows at 100,000 items.
      MethodMap item;  // keys in their sorted order, each placed at the end
      item.emplace_hint(item.end(), "mimeType", optionalValue(source.mimeType));
      item.emplace_hint(item.end(), "modifiedAt", optionalValue(source.modifiedAt));
      item.emplace_hint(item.end(), "name", source.name);
      item.emplace_hint(item.end(), "relativePath", optionalValue(source.relativePath));
      item.emplace_hint(item.end(), "resourceGroupId", optionalValue(source.resourceGroupId));
      item.emplace_hint(item.end(), "resourceRole", optionalValue(source.resourceRole));
      item.emplace_hint(item.end(), "size", optionalValue(source.size));
      item.emplace_hint(item.end(), "uri", source.uri);
      items.emplace_back(std::move(item));
    }
    MethodMap argumentMap;
    argumentMap.emplace("items", std::move(items));
    return Built{std::move(sources), MethodValue(std::move(argumentMap))};
  };
  Built built = co_await runOnFileIo(std::move(build));
  std::string method = "expandLivePhotoSelections";
  // Without a host or with its error the answer stays null, which keeps the selection as it is.
  MethodValue answer;
  try {
    answer = co_await channel_.invokeMethod(std::move(method), std::move(built.arguments));
  } catch (const PlatformError&) {
  } catch (const MissingPluginError&) {
  }
  auto readBack = [answer = std::move(answer)]() mutable {
    std::vector<SelectedSource> expanded;
    if (auto* list = std::get_if<MethodList>(&answer.value)) {
      expanded.reserve(list->size());
      for (MethodValue& value : *list) {
        if (auto* map = std::get_if<MethodMap>(&value.value)) expanded.push_back(sourceFromMap(*map));
      }
    }
    // What is left of the answer, a million small blocks, goes in a job of its own: the caller goes on.
    boost::asio::post(fileIoPool(), [rest = std::move(answer)] {});
    return expanded;
  };
  std::vector<SelectedSource> expanded = co_await runOnFileIo(std::move(readBack));
  // The selection stays as it is without a usable answer. One the answer replaced is let go here, a slice at
  // a time beside the caller's next steps: the core loop tidies up its own blocks as it goes.
  if (expanded.empty()) co_return std::move(built.sources);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, dropInSlices(std::move(built.sources)), boost::asio::detached);
  co_return expanded;
}

boost::asio::awaitable<void> SourceFileService::releaseSelectedSources(std::vector<SelectedSource> sources,
                                                                       std::set<std::string> keep) {
  // Only the copy a file panel made of a source is ever released, and never that of a kept, phone or empty
  // location. On this platform the panels hand out the user's own files, never copies: nothing is released,
  // whatever is kept, so the sources are not even walked (a 100,000-source walk held the core loop).
  co_await dropInSlices(std::move(sources));
  co_await dropInSlices(std::move(keep));
}

boost::asio::awaitable<void> SourceFileService::cleanupTaskSources(TransferTask task,
                                                                   std::set<std::string> keep) {
  std::vector<SelectedSource> sources;
  sources.reserve(task.fileList().size());
  for (const auto& file : task.fileList()) {
    if (!sources.empty() && sources.size() % kListSlice == 0) co_await letOthersIn();
    SelectedSource source;
    source.uri = file.localPath;
    source.name = file.name;
    sources.push_back(std::move(source));
  }
  co_await releaseSelectedSources(std::move(sources), std::move(keep));
}

boost::asio::awaitable<void> SourceFileService::cleanupFinishedTaskSources(std::vector<TransferTask> tasks) {
  auto finished = [](const TransferTask& task) {
    return task.status == TransferTaskStatus::completed || task.status == TransferTaskStatus::canceled;
  };
  std::set<std::string> keep;
  for (const auto& task : tasks) {
    if (task.direction != TransferDirection::outgoing || finished(task)) continue;
    for (const auto& file : task.fileList()) keep.insert(file.localPath);
  }
  for (auto& task : tasks) {
    if (task.direction != TransferDirection::outgoing || !finished(task)) continue;
    std::set<std::string> keepCopy = keep;
    co_await cleanupTaskSources(std::move(task), std::move(keepCopy));
  }
}

}  // namespace marrobel::hashing
