/*
 * Turns transfer tasks and their files into JSON and back, keeps long file lists in shared chunks,
 * and derives a task's totals, progress and labels. Data enters from stored JSON through
 * TransferTask::fromJson, or from a sender's header through the incoming factories, which stamp
 * the sender's identity and a waiting status on the task. The file list is immutable once
 * published, so task copies share it by pointer. A change goes through TransferFileEdit, which
 * copies just the touched chunks and publishes a new list in finish(); copyWith then puts that
 * list into a new task. Enumerations are stored as text through tables indexed by enumerator
 * value, and unknown text falls back to a default.
 */
#include "app/models/transfer_task.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"

namespace marrobel::models {

namespace json = boost::json;

namespace {

// Indexed by the numeric value of TransferTaskStatus, so the order here must follow the
// enumerators. These spellings go into stored tasks; changing one makes tasks already stored with
// it read back as incomplete.
constexpr std::array<std::string_view, 13> kStatusWire = {
    "preparing", "waiting_connection", "waiting_receiver", "deduplicating", "connecting", "transferring",
    "paused",    "incomplete",         "verifying",        "saving",        "completed",  "canceled",
    "failed"};
// The same order as kStatusWire, but used for toString alone; parse does not accept these
// spellings where the two tables differ.
constexpr std::array<std::string_view, 13> kStatusNames = {
    "preparing", "waitingConnection", "waitingReceiver", "deduplicating", "connecting", "transferring",
    "paused",    "incomplete",        "verifying",       "saving",        "completed",  "canceled",
    "failed"};
// Indexed by TransferFileDisposition in the same way. The text serves both stored files and the
// source states of a manifest, so a new spelling affects both forms.
constexpr std::array<std::string_view, 8> kDispositionWire = {
    "pending",      "partial",        "received",       "completed",
    "deduplicated", "source_deleted", "source_changed", "failed"};
constexpr std::array<std::string_view, 8> kDispositionNames = {
    "pending",      "partial",       "received",      "completed",
    "deduplicated", "sourceDeleted", "sourceChanged", "failed"};

// Sizes read from outside must add up without overflow, so that every derived figure is exact.
// Adds the files' sizes to `total`; FormatError when the sum leaves 64 bits.
void addTotalSize(const std::vector<TransferFile>& files, std::int64_t& total) {
  // `total` is carried on from the caller's value, which lets incomingTask sum several parts as
  // one list.
  for (const TransferFile& file : files) {
    // The builtin stores the wrapped sum in `total` even when it reports overflow, so after a
    // throw the caller's total means nothing.
    if (__builtin_add_overflow(total, file.size, &total)) throw FormatError("invalid_total_size");
  }
}

// Run for its exception alone; the sum is discarded and recomputed by totalBytes when needed.
void checkTotalSize(const std::vector<TransferFile>& files) {
  std::int64_t total = 0;
  addTotalSize(files, total);
}

// Reads all the items or none: one that is not an object, or a size sum that overflows, throws and
// drops the files read so far. `read` selects the stored form or a manifest form.
std::vector<TransferFile> readFileObjects(const json::array& items,
                                          TransferFile (*read)(const json::object&)) {
  std::vector<TransferFile> files;
  files.reserve(items.size());
  for (const json::value& item : items) {
    if (!item.is_object()) throw FormatError("invalid_files");
    files.push_back(read(item.get_object()));
  }
  // Checked on the finished list, since sizes that are each valid can still overflow together.
  checkTotalSize(files);
  return files;
}

// Entries written before dispositions existed derive one from the skipped flag and the acknowledged bytes.
TransferFileDisposition storedDisposition(const json::object& object, bool skipped, std::int64_t size,
                                          std::int64_t acknowledged) {
  // A stored disposition wins over the skipped flag and the byte counts. Unknown text gives
  // pending, without falling through to the rules below.
  if (auto text = jsonOptionalString(object, "disposition"))
    return TransferFileDispositionValue::parse(*text);
  // Tested before the byte counts, so a skipped file counts as deduplicated even with nothing
  // acknowledged.
  if (skipped) return TransferFileDisposition::deduplicated;
  // For a size of 100, 100 acknowledged bytes give completed, 40 give partial and 0 give pending.
  // The size test keeps an empty file with 0 acknowledged bytes from passing as completed; it
  // becomes pending.
  if (size > 0 && acknowledged >= size) return TransferFileDisposition::completed;
  if (acknowledged < 1) return TransferFileDisposition::pending;
  return TransferFileDisposition::partial;
}

}  // namespace

// --- enumerations
// ----------------------------------------------------------------------------------------------

std::string_view TransferTaskStatusValue::value(TransferTaskStatus status) {
  // No bounds check: the status must be one of the declared enumerators.
  return kStatusWire[static_cast<std::size_t>(status)];
}

// Missing or unknown text gives incomplete, so a task with an unrecognised status still loads, and
// an outgoing one can be continued.
TransferTaskStatus TransferTaskStatusValue::parse(std::optional<std::string_view> text) {
  if (text) {
    for (std::size_t i = 0; i < kStatusWire.size(); ++i) {
      // The position in the table is the enumerator's value: "saving" is found at index 9 and
      // becomes the status numbered 9.
      if (kStatusWire[i] == *text) return static_cast<TransferTaskStatus>(i);
    }
  }
  return TransferTaskStatus::incomplete;
}

// The statuses in which work with the peer is under way. Waiting for a connection, paused,
// incomplete and the finished statuses give false, and so does any status added later unless it is
// listed here.
bool TransferTaskStatusValue::requiresLiveSession(TransferTaskStatus status) {
  switch (status) {
    case TransferTaskStatus::preparing:
    case TransferTaskStatus::waitingReceiver:
    case TransferTaskStatus::deduplicating:
    case TransferTaskStatus::connecting:
    case TransferTaskStatus::transferring:
    case TransferTaskStatus::verifying:
    case TransferTaskStatus::saving:
      return true;
    default:
      return false;
  }
}

std::string TransferTaskStatusValue::toString(TransferTaskStatus status) {
  return "TransferTaskStatus." + std::string(kStatusNames[static_cast<std::size_t>(status)]);
}

std::string_view TransferDirectionValue::value(TransferDirection direction) {
  return direction == TransferDirection::incoming ? "incoming" : "outgoing";
}
// Just the exact text "incoming" gives incoming; missing, unknown or differently cased text reads
// as outgoing.
TransferDirection TransferDirectionValue::parse(std::optional<std::string_view> text) {
  return (text && *text == "incoming") ? TransferDirection::incoming : TransferDirection::outgoing;
}
// The wire text and the display name are the same for directions, so value() serves both. Delivery
// modes differ ("when_available" against "whenAvailable") and spell their names out.
std::string TransferDirectionValue::toString(TransferDirection direction) {
  return "TransferDirection." + std::string(value(direction));
}

std::string_view TransferDeliveryModeValue::value(TransferDeliveryMode mode) {
  return mode == TransferDeliveryMode::whenAvailable ? "when_available" : "immediate";
}
// Missing or unknown text reads as immediate, so tasks stored without the key load with that mode.
TransferDeliveryMode TransferDeliveryModeValue::parse(std::optional<std::string_view> text) {
  return (text && *text == "when_available") ? TransferDeliveryMode::whenAvailable
                                             : TransferDeliveryMode::immediate;
}
std::string TransferDeliveryModeValue::toString(TransferDeliveryMode mode) {
  return mode == TransferDeliveryMode::whenAvailable ? "TransferDeliveryMode.whenAvailable"
                                                     : "TransferDeliveryMode.immediate";
}

std::string_view TransferFileDispositionValue::value(TransferFileDisposition disposition) {
  return kDispositionWire[static_cast<std::size_t>(disposition)];
}
// Pending is the fallback. A manifest relies on it: "available", which appendManifestJson writes
// for a usable source, matches no table entry and so becomes pending.
TransferFileDisposition TransferFileDispositionValue::parse(std::optional<std::string_view> text) {
  if (text) {
    for (std::size_t i = 0; i < kDispositionWire.size(); ++i) {
      if (kDispositionWire[i] == *text) return static_cast<TransferFileDisposition>(i);
    }
  }
  return TransferFileDisposition::pending;
}
std::string TransferFileDispositionValue::toString(TransferFileDisposition disposition) {
  return "TransferFileDisposition." + std::string(kDispositionNames[static_cast<std::size_t>(disposition)]);
}

namespace {

// A template so that a plain vector and a chunked list follow one rule. A single file with a
// deleted or changed source makes the whole task incomplete; an empty list counts as completed.
template <typename Files>
TransferTaskStatus statusAfterCompletionOf(const Files& files) {
  for (const TransferFile& file : files) {
    if (file.sourceUnavailable()) return TransferTaskStatus::incomplete;
  }
  return TransferTaskStatus::completed;
}

}  // namespace

TransferTaskStatus statusAfterTransferCompletion(const std::vector<TransferFile>& files) {
  return statusAfterCompletionOf(files);
}

TransferTaskStatus statusAfterTransferCompletion(const TransferFiles& files) {
  return statusAfterCompletionOf(files);
}

// Each side holds its own pause, and transfer resumes when both are released: with the local pause
// lifted but the peer's still set, the status stays paused.
TransferTaskStatus statusAfterPauseChange(bool pausedLocally, bool pausedByPeer) {
  return (pausedLocally || pausedByPeer) ? TransferTaskStatus::paused : TransferTaskStatus::transferring;
}

// --- TransferFile
// ----------------------------------------------------------------------------------------------

TransferFile TransferFile::copyWith(const Changes& changes) const {
  TransferFile copy = *this;
  // An unset entry in `changes` keeps the present value. Fields not handled here, such as the
  // identifier, size and relative path, carry over unchanged.
  if (changes.acknowledgedBytes) copy.acknowledgedBytes = *changes.acknowledgedBytes;
  if (changes.disposition) copy.disposition = *changes.disposition;
  if (changes.fingerprint) copy.fingerprint = *changes.fingerprint;
  if (changes.localPath) copy.localPath = *changes.localPath;
  if (changes.outputName) copy.outputName = *changes.outputName;
  if (changes.sha256) copy.sha256 = *changes.sha256;
  if (changes.skipped) copy.skipped = *changes.skipped;
  // The clear flag wins over a label given in the same changes. It is a separate flag because an
  // unset label already means "keep".
  if (changes.clearStorageLabel) {
    copy.storageLabel.reset();
  } else if (changes.storageLabel) {
    copy.storageLabel = *changes.storageLabel;
  }
  return copy;
}

// Reads the stored form, which holds local state such as the path and acknowledged bytes.
// Identifier, name, local path and size are required; the other fields have fallbacks.
TransferFile TransferFile::fromJson(const json::object& object) {
  TransferFile file;
  file.id = jsonRequireString(object, "id");
  file.name = jsonRequireString(object, "name");
  file.localPath = jsonRequireString(object, "localPath");
  file.size = jsonRequireInt64(object, "size");
  file.mimeType = jsonOptionalString(object, "mimeType").value_or(std::string(kDefaultMimeType));
  file.sha256 = jsonOptionalString(object, "sha256").value_or("");
  file.fingerprint = jsonOptionalString(object, "fingerprint").value_or("");
  file.modifiedAt = jsonOptionalInt64(object, "modifiedAt").value_or(0);
  file.acknowledgedBytes = jsonOptionalInt64(object, "acknowledgedBytes").value_or(0);
  file.skipped = jsonIsLiteralTrue(object, "skipped");
  // Must follow the reads of skipped, size and acknowledgedBytes, because an entry without a
  // disposition derives it from those three.
  file.disposition = storedDisposition(object, file.skipped, file.size, file.acknowledgedBytes);
  file.outputName = jsonOptionalString(object, "outputName");
  file.storageLabel = jsonOptionalString(object, "storageLabel");
  file.relativePath = jsonOptionalString(object, "relativePath");
  file.resourceGroupId = jsonOptionalString(object, "resourceGroupId");
  file.resourceRole = jsonOptionalString(object, "resourceRole");
  return file;
}

// The counterpart of fromJson: a key added or renamed here needs the same change there, or the
// value is lost on the next load.
json::object TransferFile::toJson() const {
  json::object out;
  out.reserve(16);
  out.emplace("id", id);
  out.emplace("name", name);
  out.emplace("localPath", localPath);
  out.emplace("size", size);
  out.emplace("mimeType", mimeType);
  out.emplace("sha256", sha256);
  out.emplace("fingerprint", fingerprint);
  out.emplace("modifiedAt", modifiedAt);
  out.emplace("acknowledgedBytes", acknowledgedBytes);
  out.emplace("skipped", skipped);
  // Written beside "skipped" although the two overlap; on reading, this value takes precedence.
  out.emplace("disposition", TransferFileDispositionValue::value(disposition));
  out.emplace("outputName", jsonStringOrNull(outputName));
  out.emplace("storageLabel", jsonStringOrNull(storageLabel));
  out.emplace("relativePath", jsonStringOrNull(relativePath));
  out.emplace("resourceGroupId", jsonStringOrNull(resourceGroupId));
  out.emplace("resourceRole", jsonStringOrNull(resourceRole));
  return out;
}

// Reads the sender's form of a file. The local path, storage label and acknowledged bytes belong
// to this device, so they are not taken from the object and keep their defaults.
TransferFile TransferFile::fromManifestJson(const json::object& object) {
  TransferFile file;
  file.id = jsonRequireString(object, "id");
  file.name = jsonRequireString(object, "name");
  file.size = jsonRequireInt64(object, "size");
  file.mimeType = jsonOptionalString(object, "mimeType").value_or(std::string(kDefaultMimeType));
  file.sha256 = jsonOptionalString(object, "sha256").value_or("");
  file.fingerprint = jsonOptionalString(object, "fingerprint").value_or("");
  file.modifiedAt = jsonOptionalInt64(object, "modifiedAt").value_or(0);
  file.relativePath = jsonOptionalString(object, "relativePath");
  file.resourceGroupId = jsonOptionalString(object, "resourceGroupId");
  file.resourceRole = jsonOptionalString(object, "resourceRole");
  const std::optional<std::string> source = jsonOptionalString(object, "sourceDisposition");
  // Both unavailable states also set skipped. A missing source state compares unequal to either
  // text, so the file is not skipped.
  file.skipped = source == "source_deleted" || source == "source_changed";
  file.disposition = TransferFileDispositionValue::parse(source);
  // The announced name is the initial output name; unnamedManifestFile clears it again for offers.
  file.outputName = file.name;
  return file;
}

json::object TransferFile::toManifestJson() const {
  json::object out;
  out.reserve(11);
  appendManifestJson(out);
  return out;
}

// Separate from toManifestJson so that a caller can put keys of its own first, such as a page
// item's "index". emplace leaves an existing key alone, so `out` must not already hold any of
// these keys.
void TransferFile::appendManifestJson(json::object& out) const {
  out.emplace("id", id);
  out.emplace("name", name);
  out.emplace("size", size);
  out.emplace("mimeType", mimeType);
  out.emplace("sha256", sha256);
  out.emplace("fingerprint", fingerprint);
  out.emplace("modifiedAt", modifiedAt);
  // Local progress stays out of the manifest: a partial or completed file is announced as
  // "available", and just the two unavailable states go out under their own names.
  out.emplace("sourceDisposition", sourceUnavailable() ? TransferFileDispositionValue::value(disposition)
                                                       : std::string_view("available"));
  out.emplace("relativePath", jsonStringOrNull(relativePath));
  out.emplace("resourceGroupId", jsonStringOrNull(resourceGroupId));
  out.emplace("resourceRole", jsonStringOrNull(resourceRole));
}

bool TransferFile::sourceUnavailable() const {
  return disposition == TransferFileDisposition::sourceDeleted ||
         disposition == TransferFileDisposition::sourceChanged;
}

// Needs both a non-empty group identifier and one of the two roles. An absent role compares
// unequal to both texts, so it needs no check of its own.
bool TransferFile::isLivePhotoResource() const {
  return resourceGroupId && !resourceGroupId->empty() &&
         (resourceRole == "photo" || resourceRole == "pairedVideo");
}

// --- TransferFiles
// ----------------------------------------------------------------------------------------------

namespace {
// Uses push_back because a braced list would copy the files: the elements of an initializer list
// are const and cannot be moved from.
std::vector<std::vector<TransferFile>> onePart(std::vector<TransferFile> files) {
  std::vector<std::vector<TransferFile>> parts;
  parts.push_back(std::move(files));
  return parts;
}
}  // namespace

TransferFiles::TransferFiles(std::vector<TransferFile> files) : TransferFiles(onePart(std::move(files))) {}

// Joins the parts, in order, into chunks that are all full except perhaps the last. Finding a file
// by dividing its index by kChunkFiles depends on this. Parts of half a chunk and one whole chunk,
// for instance, become one full chunk and one half chunk.
TransferFiles::TransferFiles(std::vector<std::vector<TransferFile>> parts) {
  for (const auto& part : parts) size_ += part.size();
  // Rounds up: exactly kChunkFiles files need one chunk, one file more needs two.
  chunks_.reserve((size_ + kChunkFiles - 1) / kChunkFiles);
  // The chunk being filled; null means that none is open.
  std::shared_ptr<Chunk> chunk;
  std::size_t placed = 0;
  for (auto& part : parts) {
    // Adopting a part is possible just when no chunk is open, otherwise the files before it would
    // leave a gap. An empty part must not open a chunk, since that could leave an empty one at the
    // end.
    if (!chunk && !part.empty() && part.size() <= kChunkFiles) {
      // A part that begins a chunk becomes that chunk, its files left where they are.
      placed += part.size();
      chunk = std::make_shared<Chunk>(std::move(part));
      // Makes room for the files still to come, up to a full chunk. A part that already has this
      // capacity is not reallocated.
      chunk->reserve(std::min(kChunkFiles, chunk->size() + (size_ - placed)));
      // Moving from the pointer leaves it null, which is what makes the next part or file open a
      // new chunk.
      if (chunk->size() == kChunkFiles) chunks_.push_back(std::move(chunk));
      continue;
    }
    for (TransferFile& file : part) {
      if (!chunk) {
        chunk = std::make_shared<Chunk>();
        // `placed` does not yet count the current file, so at least one place is reserved.
        chunk->reserve(std::min(kChunkFiles, size_ - placed));
      }
      chunk->push_back(std::move(file));
      ++placed;
      if (chunk->size() == kChunkFiles) chunks_.push_back(std::move(chunk));
    }
  }
  // Adds the last, partly filled chunk. A full one was handed over in the loop, and an empty list
  // gets no chunk at all.
  if (chunk) chunks_.push_back(std::move(chunk));
}

// The checked form of access; the subscript operator it ends in relies on the index being in
// range.
const TransferFile& TransferFiles::at(std::size_t index) const {
  if (index >= size_) {
    throw std::out_of_range("File index " + std::to_string(index) + " outside a list of " +
                            std::to_string(size_) + " files");
  }
  return (*this)[index];
}

std::vector<TransferFile> TransferFiles::toVector() const {
  std::vector<TransferFile> files;
  files.reserve(size_);
  for (const auto& chunk : chunks_) files.insert(files.end(), chunk->begin(), chunk->end());
  return files;
}

// Compares pointers, not contents: true means that one chunk serves both lists, while false can
// still mean equal files. An index beyond either list gives false.
bool TransferFiles::sharesChunk(const TransferFiles& other, std::size_t chunk) const {
  return chunk < chunks_.size() && chunk < other.chunks_.size() && chunks_[chunk] == other.chunks_[chunk];
}

// Equal sizes imply equal chunk boundaries, because all chunks but the last are full, so comparing
// chunk by chunk is enough. A shared chunk is equal without looking at its files, which makes
// comparing a list with its edited copy cheap.
bool TransferFiles::operator==(const TransferFiles& other) const {
  if (size_ != other.size_) return false;
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    if (chunks_[c] != other.chunks_[c] && *chunks_[c] != *other.chunks_[c]) return false;
  }
  return true;
}

// The sizes must be compared first, since std::equal with three iterators would read past the end
// of a shorter `files`.
bool operator==(const TransferFiles& list, const std::vector<TransferFile>& files) {
  return list.size() == files.size() && std::equal(list.begin(), list.end(), files.begin());
}

// One empty list, created on first use and shared by all callers; its contents are const, so no
// holder can alter it for the others.
const TransferFileList& emptyTransferFileList() {
  static const TransferFileList empty = std::make_shared<const TransferFiles>();
  return empty;
}

TransferFileList makeTransferFileList(std::vector<TransferFile> files) {
  return std::make_shared<const TransferFiles>(std::move(files));
}

// Opens a new part at each multiple of the chunk size, so the constructor can adopt every part
// whole. Fill the returned file before the next call: if more files come than expected, a part can
// outgrow its reservation and move its files.
TransferFile& TransferFileListBuilder::add() {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  if (size_ % kChunk == 0) {
    parts_.emplace_back().reserve(size_ < expected_ ? std::min(kChunk, expected_ - size_) : kChunk);
  }
  ++size_;
  return parts_.back().emplace_back();
}

// Callable on an rvalue only, because it empties the builder. The count is not reset, so no file
// may be added afterwards.
TransferFileList TransferFileListBuilder::finish() && {
  return std::make_shared<const TransferFiles>(std::move(parts_));
}

// A null base is replaced by the shared empty list, so base_ can be dereferenced without a check.
TransferFileEdit::TransferFileEdit(TransferFileList base)
    : base_(base ? std::move(base) : emptyTransferFileList()) {}

// Reads through the edited list once there is one, so earlier changes are visible. The index is
// not checked here.
const TransferFile& TransferFileEdit::operator[](std::size_t index) const {
  return edited_ ? (*edited_)[index] : (*base_)[index];
}

// Copies in two steps: the first change copies the list of chunk pointers, and the first change
// within a chunk copies that chunk's files. The base list and anyone holding it see no difference.
TransferFile& TransferFileEdit::change(std::size_t index) {
  if (index >= base_->size())
    throw std::out_of_range("File index " + std::to_string(index) + " outside the list");
  if (!edited_) {
    edited_ = std::make_shared<TransferFiles>(*base_);
    own_.assign(edited_->chunks_.size(), nullptr);
  }
  const std::size_t chunk = index / TransferFiles::kChunkFiles;
  // own_ marks the chunks already private to this edit. A second change in the same chunk reuses
  // the copy, so earlier changes in it are kept.
  if (!own_[chunk]) {
    own_[chunk] = std::make_shared<TransferFiles::Chunk>(*edited_->chunks_[chunk]);
    edited_->chunks_[chunk] = own_[chunk];
  }
  // The reference is for use before finish(); after that it would write into a published list.
  return (*own_[chunk])[index % TransferFiles::kChunkFiles];
}

// Without changes this returns the very base pointer, so callers can recognise an untouched list
// by identity. Otherwise the edited list also becomes the new base.
TransferFileList TransferFileEdit::finish() {
  // Gives up the writable chunks, so a later change() copies again instead of altering the list
  // returned here.
  own_.clear();
  if (edited_) {
    base_ = std::move(edited_);
    edited_.reset();
  }
  return base_;
}

// --- TransferTask
// ----------------------------------------------------------------------------------------------

TransferTask TransferTask::copyWith(const Changes& changes, DateTime now) const {
  TransferTask copy = *this;
  // Set even when nothing else changes; copyWith() without arguments serves to renew the update
  // time.
  copy.updatedAt = now;
  // Clearing wins over a new message, as with the storage label of a file.
  if (changes.clearError) {
    copy.errorMessage.reset();
  } else if (changes.errorMessage) {
    copy.errorMessage = *changes.errorMessage;
  }
  // A null pointer keeps the present list. To remove all files, pass an empty list.
  if (changes.files) copy.files = changes.files;
  if (changes.manifestDigest) copy.manifestDigest = *changes.manifestDigest;
  if (changes.saveDirectory) copy.saveDirectory = *changes.saveDirectory;
  if (changes.status) copy.status = *changes.status;
  return copy;
}

TransferTask TransferTask::copyWith(const Changes& changes) const {
  return copyWith(changes, systemNow());
}

TransferTask TransferTask::copyWith() const {
  return copyWith(Changes{}, systemNow());
}

TransferTask TransferTask::fromJson(const json::object& object) {
  TransferTask task;
  task.taskId = jsonRequireString(object, "taskId");
  // The dates stay text until the required fields have been read, so a missing field is reported
  // ahead of a malformed date.
  const std::string createdAt = jsonRequireString(object, "createdAt");
  const std::string updatedAt = jsonRequireString(object, "updatedAt");
  task.destinationInstanceId = jsonRequireString(object, "destinationInstanceId");
  task.destinationName = jsonRequireString(object, "destinationName");
  const json::array& items = jsonRequireArray(object, "files");

  const auto created = parseIsoDateTime(createdAt);
  if (!created) throw FormatError("invalid_created_at");
  const auto updated = parseIsoDateTime(updatedAt);
  if (!updated) throw FormatError("invalid_updated_at");
  task.createdAt = *created;
  task.updatedAt = *updated;
  // Files are read in the stored form, with local paths and progress. One bad entry fails the
  // whole task.
  task.files = makeTransferFileList(readFileObjects(items, &TransferFile::fromJson));

  task.destinationDeviceKey = jsonOptionalString(object, "destinationDeviceKey").value_or("");
  task.destinationIdentityPublicKey = jsonOptionalString(object, "destinationIdentityPublicKey").value_or("");
  task.status = TransferTaskStatusValue::parse(jsonOptionalString(object, "status"));
  task.direction = TransferDirectionValue::parse(jsonOptionalString(object, "direction"));
  task.saveDirectory = jsonOptionalString(object, "saveDirectory");
  task.errorMessage = jsonOptionalString(object, "errorMessage");
  task.manifestDigest = jsonOptionalString(object, "manifestDigest").value_or("");
  task.deliveryMode = TransferDeliveryModeValue::parse(jsonOptionalString(object, "deliveryMode"));
  task.destinationFolderId = jsonOptionalString(object, "destinationFolderId");
  task.destinationFolderName = jsonOptionalString(object, "destinationFolderName");
  return task;
}

json::object TransferTask::toJson() const {
  json::object out;
  out.reserve(16);
  out.emplace("taskId", taskId);
  out.emplace("createdAt", formatIsoLocal(createdAt));
  out.emplace("updatedAt", formatIsoLocal(updatedAt));
  out.emplace("destinationInstanceId", destinationInstanceId);
  out.emplace("destinationName", destinationName);
  out.emplace("destinationDeviceKey", destinationDeviceKey);
  out.emplace("destinationIdentityPublicKey", destinationIdentityPublicKey);
  out.emplace("status", TransferTaskStatusValue::value(status));
  json::array list;
  // `files` must not be null: it is dereferenced without a check here, in the totals below and in
  // the comparison.
  list.reserve(files->size());
  for (const TransferFile& file : *files) list.emplace_back(file.toJson());
  out.emplace("files", std::move(list));
  out.emplace("direction", TransferDirectionValue::value(direction));
  out.emplace("saveDirectory", jsonStringOrNull(saveDirectory));
  out.emplace("errorMessage", jsonStringOrNull(errorMessage));
  out.emplace("manifestDigest", manifestDigest);
  out.emplace("deliveryMode", TransferDeliveryModeValue::value(deliveryMode));
  out.emplace("destinationFolderId", jsonStringOrNull(destinationFolderId));
  out.emplace("destinationFolderName", jsonStringOrNull(destinationFolderName));
  return out;
}

namespace {

// An offered file has no output name yet, so the one preset by fromManifestJson is removed.
TransferFile unnamedManifestFile(const json::object& item) {
  TransferFile file = TransferFile::fromManifestJson(item);
  file.outputName.reset();
  return file;
}

// Shared by the incoming factories. With `readAhead` the files come from the caller, and neither
// the header's "files" nor `readFile` is used. The sender's identity comes from the arguments and
// not from the header.
TransferTask incomingTask(const json::object& header, std::string_view senderInstanceId,
                          std::string_view senderName, DateTime now, std::string_view senderDeviceKey,
                          std::string_view senderIdentityPublicKey,
                          TransferFile (*readFile)(const json::object&),
                          std::vector<std::vector<TransferFile>>* readAhead = nullptr) {
  TransferTask task;
  task.createdAt = now;
  if (auto text = jsonStringIfString(header, "createdAt")) {
    // An absent or unreadable creation time leaves `now` in place, whereas fromJson rejects such a
    // task.
    if (auto parsed = parseIsoDateTime(*text)) task.createdAt = *parsed;
  }
  task.taskId = jsonRequireString(header, "taskId");
  task.updatedAt = now;
  if (readAhead != nullptr) {
    std::int64_t total = 0;
    // One running sum over all parts: parts that each fit in 64 bits may overflow together. It
    // must run before the parts are moved away on the next line.
    for (const auto& part : *readAhead) addTotalSize(part, total);
    task.files = std::make_shared<const TransferFiles>(std::move(*readAhead));
  } else if (const json::array* items = jsonOptionalArray(header, "files")) {
    task.files = makeTransferFileList(readFileObjects(*items, readFile));
  }
  task.manifestDigest = jsonOptionalString(header, "manifestDigest").value_or("");
  task.deliveryMode = TransferDeliveryModeValue::parse(jsonOptionalString(header, "deliveryMode"));
  task.destinationFolderId = jsonOptionalString(header, "destinationFolderId");
  task.destinationFolderName = jsonOptionalString(header, "destinationFolderName");
  // For an incoming task the destination fields describe the sender, which is why displayTitle
  // reads "From" followed by this name.
  task.destinationInstanceId = std::string(senderInstanceId);
  task.destinationName = std::string(senderName);
  task.destinationDeviceKey = std::string(senderDeviceKey);
  task.destinationIdentityPublicKey = std::string(senderIdentityPublicKey);
  // Status and direction are fixed here whatever the header says; a received task starts by
  // waiting for the user's confirmation.
  task.status = TransferTaskStatus::waitingReceiver;
  task.direction = TransferDirection::incoming;
  return task;
}

}  // namespace

TransferTask TransferTask::fromIncomingManifest(const json::object& header, std::string_view senderInstanceId,
                                                std::string_view senderName, DateTime now,
                                                std::string_view senderDeviceKey,
                                                std::string_view senderIdentityPublicKey) {
  return incomingTask(header, senderInstanceId, senderName, now, senderDeviceKey, senderIdentityPublicKey,
                      &TransferFile::fromManifestJson);
}

TransferTask TransferTask::fromIncomingOffer(const json::object& header, std::string_view senderInstanceId,
                                             std::string_view senderName, DateTime now,
                                             std::string_view senderDeviceKey,
                                             std::string_view senderIdentityPublicKey) {
  return incomingTask(header, senderInstanceId, senderName, now, senderDeviceKey, senderIdentityPublicKey,
                      &unnamedManifestFile);
}

// `files` is taken by value because incomingTask moves the parts out of it through the pointer.
TransferTask TransferTask::fromIncomingOffer(const json::object& header,
                                             std::vector<std::vector<TransferFile>> files,
                                             std::string_view senderInstanceId, std::string_view senderName,
                                             DateTime now, std::string_view senderDeviceKey,
                                             std::string_view senderIdentityPublicKey) {
  return incomingTask(header, senderInstanceId, senderName, now, senderDeviceKey, senderIdentityPublicKey,
                      &unnamedManifestFile, &files);
}

// Converts one share of an offer, whose first item has position `firstIndex` in the full list,
// into parts cut at chunk boundaries. A share starting 10 files into a chunk first yields a part
// of at most kChunkFiles - 10 files. The size sum is not checked here; incomingTask does that over
// all the parts.
TransferFileParts TransferTask::offeredFiles(const json::array& items, std::size_t firstIndex) {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  TransferFileParts parts;
  // The extra two cover an incomplete part at each end of the share.
  parts.reserve(items.size() / kChunk + 2);
  std::size_t index = firstIndex;
  for (const json::value& item : items) {
    if (!item.is_object()) throw FormatError("invalid_files");
    // The first item opens a part even when it lies in the middle of a chunk.
    if (parts.empty() || index % kChunk == 0) {
      // Room for the whole chunk: the next share's first files complete it without moving these.
      parts.emplace_back().reserve(kChunk - index % kChunk);
    }
    parts.back().push_back(unnamedManifestFile(item.get_object()));
    ++index;
  }
  return parts;
}

// Saturates, so a sum too large for 64 bits stays at the limit and does not wrap. The readers
// check size sums, but not tasks put together in other ways.
std::int64_t TransferTask::totalBytes() const {
  std::int64_t total = 0;
  for (const TransferFile& file : *files) total = saturatingAdd(total, file.size);
  return total;
}

std::int64_t TransferTask::unavailableBytes() const {
  std::int64_t total = 0;
  for (const TransferFile& file : *files) {
    if (file.sourceUnavailable()) total = saturatingAdd(total, file.size);
  }
  return total;
}

std::int64_t TransferTask::unavailableCount() const {
  std::int64_t count = 0;
  for (const TransferFile& file : *files) {
    if (file.sourceUnavailable()) ++count;
  }
  return count;
}

// The complement of unavailableBytes: unless a sum saturates, the two add up to totalBytes.
std::int64_t TransferTask::transferableBytes() const {
  std::int64_t total = 0;
  for (const TransferFile& file : *files) {
    if (!file.sourceUnavailable()) total = saturatingAdd(total, file.size);
  }
  return total;
}

// Saturation matters more here than for sizes, because the readers check the sum of the sizes but
// not that of the acknowledged bytes.
std::int64_t TransferTask::acknowledgedBytes() const {
  std::int64_t total = 0;
  for (const TransferFile& file : *files) total = saturatingAdd(total, file.acknowledgedBytes);
  return total;
}

std::int64_t TransferTask::transferableAcknowledgedBytes() const {
  std::int64_t total = 0;
  for (const TransferFile& file : *files) {
    if (!file.sourceUnavailable()) total = saturatingAdd(total, file.acknowledgedBytes);
  }
  return total;
}

// Goes by the disposition and not the skipped flag, since files with a deleted or changed source
// are also flagged as skipped when read from a manifest.
std::int64_t TransferTask::skippedBytes() const {
  std::int64_t total = 0;
  for (const TransferFile& file : *files) {
    if (file.disposition == TransferFileDisposition::deduplicated) total = saturatingAdd(total, file.size);
  }
  return total;
}

// Acknowledged bytes over total bytes, unavailable files included in both: 75 of 300 gives 0.25.
double TransferTask::progress() const {
  const std::int64_t total = totalBytes();
  // A task without files, or with empty files only, counts as done; this also avoids dividing by
  // zero.
  if (total == 0) return 1.0;
  return static_cast<double>(acknowledgedBytes()) / static_cast<double>(total);
}

// Only the sending side can continue a task, and only from a status where it rests without being
// finished; completed and canceled tasks are excluded.
bool TransferTask::canContinue() const {
  if (direction != TransferDirection::outgoing) return false;
  switch (status) {
    case TransferTaskStatus::paused:
    case TransferTaskStatus::waitingConnection:
    case TransferTaskStatus::waitingReceiver:
    case TransferTaskStatus::incomplete:
    case TransferTaskStatus::failed:
      return true;
    default:
      return false;
  }
}

// The busy state has no status of its own and is recognised by the exact error text. Clearing or
// replacing the message ends it, and rewording the constant would make stored tasks lose it.
bool TransferTask::waitingForBusyReceiver() const {
  return direction == TransferDirection::outgoing && status == TransferTaskStatus::waitingConnection &&
         errorMessage == kReceiverBusyMessage;
}

std::string TransferTask::displayTitle() const {
  return (direction == TransferDirection::outgoing ? "Send to " : "From ") + destinationName;
}

std::string_view TransferTask::statusLabel() const {
  const bool outgoing = direction == TransferDirection::outgoing;
  // The two special cases come before the switch because they refine statuses that have a general
  // label there: a busy receiver would otherwise read "Waiting for device".
  if (outgoing && waitingForBusyReceiver()) return kReceiverBusyMessage;
  if (outgoing && deliveryMode == TransferDeliveryMode::whenAvailable &&
      status == TransferTaskStatus::waitingReceiver) {
    return "Waiting for receiving device";
  }
  // There is no default case, so a compiler that checks enum switches can report a status without
  // a label.
  switch (status) {
    case TransferTaskStatus::preparing:
      return outgoing ? "Preparing files" : "Preparing to receive";
    case TransferTaskStatus::waitingConnection:
      return "Waiting for device";
    case TransferTaskStatus::waitingReceiver:
      return outgoing ? "Waiting for confirmation" : "Waiting for your confirmation";
    case TransferTaskStatus::deduplicating:
      return "Checking for identical files";
    case TransferTaskStatus::connecting:
      return "Connecting over local network";
    case TransferTaskStatus::transferring:
      return outgoing ? "Sending" : "Receiving";
    case TransferTaskStatus::paused:
      return "Paused";
    case TransferTaskStatus::incomplete:
      return "Incomplete";
    case TransferTaskStatus::verifying:
      return "Verifying";
    case TransferTaskStatus::saving:
      return "Saving";
    case TransferTaskStatus::completed:
      return "Completed";
    case TransferTaskStatus::canceled:
      return "Canceled";
    case TransferTaskStatus::failed:
      return outgoing ? "Send failed" : "Receive failed";
  }
  // Reached only by a value outside the enumerators; the text matches the fallback of parse.
  return "Incomplete";
}

bool TransferTask::operator==(const TransferTask& other) const {
  // Tasks copied from one another often share the list, and equal pointers spare comparing the
  // files.
  const bool sameFiles = files == other.files || *files == *other.files;
  // The update time takes part, so a copy that differs in nothing but its time is not equal.
  return sameFiles && taskId == other.taskId && createdAt == other.createdAt &&
         updatedAt == other.updatedAt && destinationInstanceId == other.destinationInstanceId &&
         destinationName == other.destinationName && destinationDeviceKey == other.destinationDeviceKey &&
         destinationIdentityPublicKey == other.destinationIdentityPublicKey && status == other.status &&
         direction == other.direction && saveDirectory == other.saveDirectory &&
         errorMessage == other.errorMessage && manifestDigest == other.manifestDigest &&
         deliveryMode == other.deliveryMode && destinationFolderId == other.destinationFolderId &&
         destinationFolderName == other.destinationFolderName;
}

}  // namespace marrobel::models
