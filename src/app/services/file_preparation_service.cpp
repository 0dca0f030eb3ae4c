/*
 * Turns a selection into a locked, stored outgoing task. createImplicitTask refuses a bad
 * selection before prepare starts reading metadata. The steps of prepare build on each other:
 * metadata first, then the question about unreadable sources, then the records and the manifest on
 * a worker, and the store last, so a failure or refusal before that leaves nothing stored.
 * Selection and metadata are parallel lists joined by index throughout. The progress counters are
 * members that a new preparation resets, while the helpers at the top touch no member.
 */
#include "app/services/file_preparation_service.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include "app/models/transfer_manifest.hpp"
#include "app/platform/file_io.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/time.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/imports.hpp"

namespace marrobel::services {
namespace {

std::string toBase36(std::uint64_t value) {
  // The loop below yields no digit for zero, so zero has its own answer.
  if (value == 0) return "0";
  std::string digits;
  // Digits come out lowest first and are reversed at the end: 71 gives 71 % 36 = 35, which is "z",
  // then 1, and so "1z".
  while (value > 0) {
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
    value /= 36;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The time in microseconds since the epoch and a secure random number below 2^32, both in base 36.
std::string newTaskId(DateTime now) {
  // A time before the epoch counts as zero, since a negative count cast to unsigned would turn
  // into a huge number.
  auto micros = now.time_since_epoch().count();
  return toBase36(static_cast<std::uint64_t>(micros < 0 ? 0 : micros)) + "-" + toBase36(secureRandomU32());
}

// Where a name's extension starts: at its last dot, unless that dot is the first character (a hidden name
// such as ".jpg" has no extension); the name's length when there is none.
std::size_t extensionStart(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// White space as the Unicode White_Space property has it, plus the byte-order mark.
bool isWhiteSpace(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// The code point of the well-formed UTF-8 sequence text[at, at + length), or none.
std::optional<char32_t> decodeAt(std::string_view text, std::size_t at, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) {
    // A lone byte from 0x80 up is a continuation byte or the start of a cut-off sequence, not a
    // character of its own.
    return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
  }
  unsigned char lead = byte(0);
  char32_t value = 0;
  // The leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // would be overlong.
  if (length == 2 && lead >= 0xC2 && lead <= 0xDF) {
    value = lead & 0x1F;
  } else if (length == 3 && (lead & 0xF0) == 0xE0) {
    value = lead & 0x0F;
  } else {
    return std::nullopt;  // the white space above needs at most three bytes
  }
  // Each continuation byte adds six bits. For E3 80 80 the lead gives 3, the next byte makes it
  // 0xC0 and the last one 0x3000, the ideographic space.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (length == 3 && value < 0x800) return std::nullopt;  // overlong
  return value;
}

// Judges by the lead byte alone. A stray continuation byte also gives 4, which decodeAt answers
// with none, so trimming stops there instead of eating into malformed text.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// The result is a view into the caller's text and must not outlive it. Both loops stop at the
// first sequence that is malformed or not white space.
std::string_view trimUnicodeWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    // A sequence cut off by the end of the text would reach past it, so the length is capped. Lead
    // and length then disagree, decodeAt gives none and the loop ends.
    std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(text.front())), text.size());
    auto c = decodeAt(text, 0, length);
    if (!c || !isWhiteSpace(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to find the lead, taking three bytes at most. The tail of
    // a four-byte character then begins with a continuation byte, decodes to none and is kept.
    while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto c = decodeAt(text, start, text.size() - start);
    if (!c || !isWhiteSpace(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The folder part of a "/"-separated relative path as POSIX dirname gives it ("." when it has none).
std::string_view folderOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a/b/c.txt" gives "a/b" and "c.txt" gives ".", while "/c.txt" leaves an empty folder, which is
  // returned as "/".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view folder = path.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder.empty() ? std::string_view("/") : folder;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for most negative values, which a plain char from UTF-8
           // text can have, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Works on its own copy, so the receiver's platform text stays as it was.
bool isPhonePlatform(std::string platform) {
  std::transform(platform.begin(), platform.end(), platform.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return platform == "android" || platform == "ios";
}

// An empty string counts as absent, so callers can fall through to their next choice.
bool hasText(const std::optional<std::string>& value) {
  return value && !value->empty();
}

}  // namespace

FilePreparationService::FilePreparationService(TaskRepository& store, SourceFileService& sourceFiles,
                                               const Clock& clock)
    : store_(store), sourceFiles_(sourceFiles), clock_(clock) {}

FilePreparationService::~FilePreparationService() = default;

// The parameters are held by value in this coroutine's frame across every suspension, which is why
// prepare can borrow receiver by reference while it is awaited here.
boost::asio::awaitable<std::optional<TransferTask>> FilePreparationService::createImplicitTask(
    ConfirmUnreadableFiles confirmUnreadableFiles, TransferDeliveryMode deliveryMode,
    ReceiverInstance receiver, std::optional<std::string> destinationFolderId,
    std::optional<std::string> destinationFolderName, std::vector<SelectedSource> sources) {
  if (sources.empty()) throw ArgumentError("sources", std::string(kEmptySelectionMessage));
  if (sources.size() > static_cast<std::size_t>(kMaxFiles))
    throw StateError(std::string(kTooManyFilesMessage));

  // A phone receiver gets every file flat, named uniquely across the whole selection.
  const bool hasFolderStructure = std::any_of(
      sources.begin(), sources.end(), [](const SelectedSource& s) { return hasText(s.relativePath); });
  const bool folderMode = hasFolderStructure && !isPhonePlatform(receiver.platform);
  // Folder support matters only when folders would really be sent, so a phone without it still
  // gets its files flat.
  if (folderMode && !receiver.supportsFolderTree) throw StateError(std::string(kFoldersUnsupportedMessage));

  std::vector<SelectedSource> prepared = co_await sourceFiles_.expandLivePhotoSelections(std::move(sources));
  // Pairing may change the number of sources, so the limit is checked again on the list that will
  // really be sent.
  if (prepared.size() > static_cast<std::size_t>(kMaxFiles))
    throw StateError(std::string(kTooManyFilesMessage));

  // The counters are reset only once every check has passed, so a refused selection leaves the
  // progress of an earlier one standing.
  totalSources_ = static_cast<std::int64_t>(prepared.size());
  completedSources_ = 0;
  notifyPreparationProgress(true);

  std::exception_ptr failure;
  try {
    co_return co_await prepare(std::move(confirmUnreadableFiles), deliveryMode, receiver,
                               std::move(destinationFolderId), std::move(destinationFolderName),
                               std::move(prepared), folderMode);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a failure gets here, as success returns from within the try block. Listeners get a last
  // unthrottled notice before the error goes on to the caller.
  notifyPreparationProgress(true);
  std::rethrow_exception(failure);
}

boost::asio::awaitable<std::optional<TransferTask>> FilePreparationService::prepare(
    ConfirmUnreadableFiles confirmUnreadableFiles, TransferDeliveryMode deliveryMode,
    const ReceiverInstance& receiver, std::optional<std::string> destinationFolderId,
    std::optional<std::string> destinationFolderName, std::vector<SelectedSource> sources, bool folderMode) {
  // The metadata reads, at most 16 at a time. A large selection is read in runs of consecutive sources, each
  // looked at in one job on the file I/O workers, so that 100,000 files do not cost 100,000 round trips; a
  // small one still reads every source on its own.
  auto selection = std::make_shared<std::vector<SelectedSource>>(std::move(sources));
  // 100 sources give 100 / 64 = 1, so each is read alone; 1,000 give runs of 15, 67 in all;
  // 100,000 would give 1,562 and are held to 256, which makes 391 runs.
  const std::size_t runLength =
      std::clamp<std::size_t>(selection->size() / kMetadataRunsPerSelection, 1, kMaxMetadataRunLength);
  std::vector<std::size_t> runStarts;
  for (std::size_t start = 0; start < selection->size(); start += runLength) runStarts.push_back(start);
  // A lambda coroutine reads its captures through the closure and start through a reference, so
  // both have to stay alive until the coroutine has finished. The shared pointer keeps the
  // selection itself alive.
  auto readRun = [this, selection, runLength](
                     const std::size_t& start,
                     std::size_t) -> boost::asio::awaitable<std::vector<std::optional<SourceFileMetadata>>> {
    // The last run may be asked for past the end of the selection: with 1,000 sources it starts at
    // 990 and still names 15. Progress therefore advances by the entries returned, not by
    // runLength.
    std::vector<std::optional<SourceFileMetadata>> found =
        co_await sourceFiles_.prepareSources(selection, start, runLength);
    completedSources_ += static_cast<std::int64_t>(found.size());
    notifyPreparationProgress(completedSources_ >= totalSources_);
    co_return found;
  };
  std::vector<std::vector<std::optional<SourceFileMetadata>>> runs =
      co_await mapWithConcurrency(std::move(runStarts), kMetadataConcurrency, std::move(readRun));
  std::vector<std::optional<SourceFileMetadata>> metadata;
  metadata.reserve(selection->size());
  // The runs are joined in selection order, because from here on metadata[i] has to describe
  // source i.
  for (auto& run : runs) std::move(run.begin(), run.end(), std::back_inserter(metadata));
  runs.clear();

  std::vector<std::string> unreadableNames;
  std::unordered_set<std::string> unreadableGroups;
  // One unreadable member breaks up its whole group: the members that can be read are still sent,
  // but as plain files without group or role.
  for (std::size_t i = 0; i < selection->size(); ++i) {
    if (metadata[i]) continue;
    const SelectedSource& source = (*selection)[i];
    unreadableNames.push_back(source.name);
    if (source.resourceGroupId) unreadableGroups.insert(*source.resourceGroupId);
  }
  const auto readableCount = static_cast<std::int64_t>(selection->size() - unreadableNames.size());
  if (!unreadableNames.empty()) {
    bool confirmed = false;
    // Without a callback confirmed stays false and preparation ends. With one, the question is put
    // even when nothing is readable, but then a yes does not help.
    if (confirmUnreadableFiles) {
      confirmed = co_await confirmUnreadableFiles(readableCount, std::move(unreadableNames));
    }
    if (readableCount == 0 || !confirmed) {
      notifyPreparationProgress(true);
      co_return std::nullopt;
    }
  }

  notifyPreparationProgress(true);
  // The time is taken after the answer, so a long wait at the question does not make the task look
  // older than it is.
  const DateTime now = toDateTime(clock_.systemNow());
  const std::string taskId = newTaskId(now);

  // Building the records of a large selection and its manifest digest takes long enough to stall the core
  // loop: it runs on a file I/O worker, which also frees the selection and its metadata.
  auto build = [selection = std::move(selection), metadata = std::move(metadata),
                unreadableGroups = std::move(unreadableGroups), readableCount, folderMode, now, taskId,
                deliveryMode, receiver, destinationFolderId = std::move(destinationFolderId),
                destinationFolderName = std::move(destinationFolderName)]() mutable -> TransferTask {
    // readableCount equals the number of add calls below, as both leave out exactly the sources
    // without metadata.
    TransferFileListBuilder files(static_cast<std::size_t>(readableCount));
    // The reads are over, so the records take the selection's texts. Consecutive files mostly share a folder.
    std::unordered_map<std::string, FolderNames> folders;
    std::string folderKey;
    // Pointers to elements of an unordered_map survive rehashing, so this one stays valid while
    // folders grows. The null test is needed because folderKey starts empty and would match a
    // first file without a folder.
    FolderNames* folder = nullptr;
    for (std::size_t p = 0; p < selection->size(); ++p) {
      if (!metadata[p]) continue;
      SelectedSource& source = (*selection)[p];
      const SourceFileMetadata& meta = *metadata[p];
      TransferFile& file = files.add();
      // An empty relative path names no folder: it is sent as none, which the receiver reads as "no folder".
      if (folderMode && hasText(source.relativePath)) file.relativePath = std::move(source.relativePath);
      const std::string_view key = file.relativePath ? folderOf(*file.relativePath) : std::string_view();
      if (folder == nullptr || key != folderKey) {
        folderKey.assign(key);
        folder = &folders[folderKey];
      }
      // The position counts unreadable sources too, while the id below counts only files that are
      // sent. With the second of three unreadable, the third has position 3 but an id ending in
      // "-1".
      file.name = uniqueName(safeFileName(source.name, static_cast<std::int64_t>(p) + 1), *folder);
      if (!source.resourceGroupId || !unreadableGroups.contains(*source.resourceGroupId)) {
        file.resourceGroupId = std::move(source.resourceGroupId);
        file.resourceRole = std::move(source.resourceRole);
      }
      const std::string number = std::to_string(files.size() - 1);
      file.id.reserve(taskId.size() + 1 + number.size());
      file.id.append(taskId).append("-").append(number);
      // A type from the source wins over one from the metadata, and the name's extension is the
      // last resort. uniqueName puts its counter before the extension, so a renamed file keeps its
      // type.
      if (hasText(source.mimeType)) {
        file.mimeType = std::move(*source.mimeType);
      } else if (hasText(meta.mimeType)) {
        file.mimeType = *meta.mimeType;
      } else {
        file.mimeType = mimeType(file.name);
      }
      file.localPath = std::move(source.uri);
      file.size = meta.size;
      file.modifiedAt = meta.modifiedAt;
    }
    folders.clear();

    TransferTask task;
    task.taskId = taskId;
    task.createdAt = now;
    task.updatedAt = now;
    task.destinationInstanceId = receiver.instanceId;
    task.destinationName = receiver.name;
    task.destinationDeviceKey = receiver.deviceKey;
    task.destinationIdentityPublicKey = receiver.identityPublicKey;
    task.status = deliveryMode == TransferDeliveryMode::whenAvailable ? TransferTaskStatus::waitingConnection
                                                                      : TransferTaskStatus::waitingReceiver;
    task.files = std::move(files).finish();
    task.direction = TransferDirection::outgoing;
    task.deliveryMode = deliveryMode;
    task.destinationFolderId = std::move(destinationFolderId);
    task.destinationFolderName = std::move(destinationFolderName);
    selection.reset();
    // Swapping with an empty temporary gives the memory back, which clear() would keep, before the
    // manifest is locked.
    std::vector<std::optional<SourceFileMetadata>>().swap(metadata);
    return TransferManifest::lock(task, now);
  };
  TransferTask locked = co_await runOnFileIo(std::move(build));

  // The task is returned only after it has been stored; if storing throws, the caller gets the
  // error and no task.
  co_await store_.upsert(locked);
  logInfo("Prepared outgoing task " + locked.taskId + " with " + std::to_string(locked.fileList().size()) +
          " files");
  notifyPreparationProgress(true);
  co_return locked;
}

void FilePreparationService::notifyPreparationProgress(bool force) {
  const SteadyTime now = clock_.steadyNow();
  // The first call has no earlier time and goes through. Forced calls also restart the interval,
  // so an unforced one right after them is held back.
  if (!force && lastProgressNotification_ && now - *lastProgressNotification_ < kProgressInterval) return;
  lastProgressNotification_ = now;
  notifyListeners();
}

std::string FilePreparationService::safeFileName(std::string_view name, std::int64_t position) {
  auto slash = name.rfind('/');
  std::string safe(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // Works byte by byte, which cannot split a UTF-8 character, as its bytes are all 0x80 or above.
  // "dir/a:b?.txt" becomes "a_b_.txt". A tab turns into "_" here and so is no longer white space
  // for the trim below.
  for (char& c : safe) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x1F || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  std::string_view trimmed = trimUnicodeWhiteSpace(safe);
  // This also catches a name ending in "/", whose last part is empty.
  if (trimmed.empty()) return "File_" + std::to_string(position);
  if (trimmed.size() == safe.size()) return safe;
  return std::string(trimmed);
}

std::string FilePreparationService::uniqueName(std::string name, FolderNames& folder) {
  // A name without a counter counts from 1.
  if (folder.used.insert(name).second) return name;
  const std::size_t split = extensionStart(name);
  const std::string_view stem = std::string_view(name).substr(0, split);
  const std::string_view extension = std::string_view(name).substr(split);
  // Three requests for "a.jpg" give "a.jpg", "a (1).jpg" and "a (2).jpg". The stored counter lets
  // the third start at 2, so many equal names do not each search from 1 again.
  auto counter = folder.counters.find(name);
  std::int64_t number = counter == folder.counters.end() ? 1 : counter->second;
  std::string candidate;
  // A number may already be taken by a file that was really called "a (1).jpg", so the loop goes
  // on until the insertion succeeds.
  for (;; ++number) {
    candidate.assign(stem);
    candidate.append(" (").append(std::to_string(number)).append(")").append(extension);
    if (folder.used.insert(candidate).second) break;
  }
  folder.counters[name] = number + 1;
  return candidate;
}

std::string FilePreparationService::mimeType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},     {".png", "image/png"},
      {".heic", "image/heic"}, {".heif", "image/heic"},     {".webp", "image/webp"},
      {".gif", "image/gif"},   {".mov", "video/quicktime"}, {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"}, {".avi", "video/x-msvideo"},
  };
  // A name without an extension gives an empty view here, which matches no entry and gets the
  // default type.
  const std::string_view extension = name.substr(extensionStart(name));
  for (const auto& [known, type] : kTypes) {
    if (equalsIgnoringAsciiCase(extension, known)) return std::string(type);
  }
  return std::string(kDefaultMimeType);
}

}  // namespace marrobel::services
