/*
 * Serves a task's file list as JSON pages, checks file items in their wire form and computes the
 * digest that identifies a list. The digest is SHA-256 over a length-prefixed encoding of the task
 * identifier and selected file fields. Locking a task stores that digest in it, and for long lists
 * a small mutex-guarded cache is asked first, so the same list need not be hashed on each call.
 * The validators report failure by returning false rather than throwing.
 */
#include "app/models/transfer_manifest.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"

namespace marrobel::models {

namespace json = boost::json;

namespace {

bool hasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isSchemeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "^[A-Za-z0-9._-]{1,64}:[0-9a-f]{64}$"
bool matchesFingerprint(std::string_view text) {
  // Splitting at the first colon is enough, since neither the prefix nor the digest may contain
  // one.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 64) return false;
  if (!std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) return false;
  const std::string_view digest = text.substr(colon + 1);
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), isLowerHex);
}

// Strings (texts of JSON) whose UTF-8 length and content are bounded.
const json::string* stringValue(const json::value* value) {
  return value ? value->if_string() : nullptr;
}

// A missing key, a null and a non-string value all fail here; callers with optional fields test
// isAbsent first. The limit counts bytes, not characters.
bool isBoundedText(const json::value* value, std::size_t maxBytes, bool allowEmpty) {
  const json::string* text = stringValue(value);
  if (text == nullptr) return false;
  if (!allowEmpty && text->empty()) return false;
  return text->size() <= maxBytes && !hasNul(*text);
}

bool isAbsent(const json::value* value) {
  return value == nullptr || value->is_null();
}

// A JSON integer (not a real number) in the signed 64-bit range.
std::optional<std::int64_t> integerValue(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  // Boost.JSON keeps signed, unsigned and real numbers as separate kinds, so 5 is accepted but 5.0
  // is not, and an unsigned value above INT64_MAX is refused rather than wrapped negative.
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

// SHA-256 over the canonical encoding, fed through a local buffer so that a 100,000-file manifest costs a
// few hundred digest updates instead of a million.
class DigestWriter {
 public:
  void addUint64(std::uint64_t value) {
    if (size_ + 8 > buffer_.size()) flush();
    putU64(buffer_.data() + size_, value);
    size_ += 8;
  }

  void addInt64(std::int64_t value) { addUint64(static_cast<std::uint64_t>(value)); }

  // The length goes in first so that neighbouring fields cannot run together: "ab", "c" and "a",
  // "bc" give different input to the hash.
  void addString(std::string_view text) {
    addUint64(text.size());
    if (size_ + text.size() > buffer_.size()) {
      flush();
      if (text.size() > buffer_.size()) {
        // A text larger than the whole buffer goes straight to the hash. The flush above must come
        // first, or its bytes would overtake the length already buffered.
        hash_.update(asBytes(text));
        return;
      }
    }
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(buffer_.data()) + size_);
    size_ += text.size();
  }

  std::string finishHex() {
    // Hashes the bytes still waiting in the buffer; without this the end of the list would be
    // missing from the digest.
    flush();
    return hash_.finishHex();
  }

 private:
  void flush() {
    hash_.update(ByteSpan(buffer_.data(), size_));
    size_ = 0;
  }

  Sha256 hash_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  std::size_t size_ = 0;
};

}  // namespace

std::int64_t TransferManifest::pageCount(std::int64_t fileCount) {
  if (fileCount <= 0) return 0;
  // Rounds up by testing the remainder rather than adding to the count first, which could overflow
  // near the 64-bit limit. Two full pages and one more file give 2 + 1 = 3.
  return fileCount / kPageSize + (fileCount % kPageSize != 0 ? 1 : 0);
}

json::array TransferManifest::page(const TransferTask& task, std::int64_t pageIndex) {
  json::array items;
  const auto& files = task.fileList();
  const auto count = static_cast<std::int64_t>(files.size());
  // Bounding the page index before the multiplication below keeps that product from overflowing.
  // When the count is an exact multiple of the page size, the index just past the last page passes
  // here and is caught by the `start >= count` test.
  if (pageIndex < 0 || pageIndex > count / kPageSize) return items;
  const std::int64_t start = pageIndex * kPageSize;
  if (start >= count) return items;
  const std::int64_t end = std::min(start + kPageSize, count);
  items.reserve(static_cast<std::size_t>(end - start));
  for (std::int64_t i = start; i < end; ++i) {
    json::object item;
    item.reserve(12);
    // The index is the file's position in the whole list, not within the page.
    item.emplace("index", i);
    files[static_cast<std::size_t>(i)].appendManifestJson(item);
    items.emplace_back(std::move(item));
  }
  return items;
}

bool TransferManifest::isValidWireTaskId(std::string_view taskId) {
  return !taskId.empty() && taskId.size() <= kMaxTaskIdBytes && !hasNul(taskId);
}

// Accepts only "/"-separated relative paths, so that a path cannot name a root or climb out of its
// folder: leading slashes, backslashes, NUL and drive prefixes such as "C:" are refused before the
// segments are checked.
bool TransferManifest::isValidRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.find('\\') != std::string_view::npos || hasNul(path)) return false;
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment comes from a doubled or trailing slash, so "a//b" and "a/" both fail, as
    // does "a/../b".
    if (segment.empty() || segment == "." || segment == ".." || segment.size() > kMaxPathSegmentBytes)
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Required fields must be present with the right type, while optional ones may be missing or null.
// Keys not looked up here do not affect the result.
bool TransferManifest::isValidWireFileItem(const json::object& item) {
  if (!isBoundedText(item.if_contains("id"), kMaxFileIdBytes, false)) return false;
  if (!isBoundedText(item.if_contains("name"), kMaxNameBytes, false)) return false;

  const auto size = integerValue(item.if_contains("size"));
  if (!size || *size < 0) return false;

  if (!isBoundedText(item.if_contains("mimeType"), kMaxMimeTypeBytes, true)) return false;

  if (const json::value* sha = item.if_contains("sha256"); !isAbsent(sha)) {
    const json::string* text = sha->if_string();
    if (text == nullptr) return false;
    // An empty string passes, as a missing digest does; other text must be a full lowercase
    // digest. The fingerprint below follows the same pattern.
    if (!text->empty() && !isLowerHexDigest(*text)) return false;
  }

  if (const json::value* fingerprint = item.if_contains("fingerprint"); !isAbsent(fingerprint)) {
    const json::string* text = fingerprint->if_string();
    if (text == nullptr) return false;
    if (!text->empty() && (text->size() > kMaxFingerprintBytes || !matchesFingerprint(*text))) return false;
  }

  // Required, unlike the digest and fingerprint, and may be negative, within the same bound on
  // either side of zero.
  const auto modifiedAt = integerValue(item.if_contains("modifiedAt"));
  if (!modifiedAt || *modifiedAt < -kMaxModifiedAt || *modifiedAt > kMaxModifiedAt) return false;

  const json::string* source = stringValue(item.if_contains("sourceDisposition"));
  if (source == nullptr ||
      (*source != "available" && *source != "source_deleted" && *source != "source_changed")) {
    return false;
  }

  if (const json::value* path = item.if_contains("relativePath"); !isAbsent(path)) {
    const json::string* text = path->if_string();
    if (text == nullptr || !isValidRelativePath(*text)) return false;
  }

  const json::value* group = item.if_contains("resourceGroupId");
  if (!isAbsent(group) && !isBoundedText(group, kMaxResourceGroupIdBytes, false)) return false;

  const json::value* role = item.if_contains("resourceRole");
  if (!isAbsent(role)) {
    const json::string* text = role->if_string();
    if (text == nullptr || (*text != "photo" && *text != "pairedVideo")) return false;
  }

  // Group and role belong together: an item carries both or neither.
  return isAbsent(group) == isAbsent(role);
}

namespace {

// Covers identifier, name, size, MIME type, modification time and position of each file. Content
// digests, fingerprints, source state and resource groups are left out, so a change to those keeps
// the digest. Both sides of a transfer must feed the same fields in the same order to agree.
std::string computeDigest(const TransferTask& task) {
  const auto& files = task.fileList();
  const bool folderTree = std::any_of(files.begin(), files.end(), [](const TransferFile& file) {
    return file.relativePath && !file.relativePath->empty();
  });
  DigestWriter writer;
  // One non-empty relative path switches the whole list to the folder form, where each file adds
  // its path, empty if it has none. The differing label keeps the two encodings apart.
  writer.addString(folderTree ? "marrobel-manifest-v3-folder-tree" : "marrobel-manifest-v2");
  writer.addString(task.taskId);
  writer.addUint64(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TransferFile& file = files[i];
    writer.addUint64(i);
    writer.addString(file.id);
    writer.addString(file.name);
    writer.addInt64(file.size);
    writer.addString(file.mimeType);
    writer.addInt64(file.modifiedAt);
    if (folderTree) writer.addString(file.relativePath.value_or(std::string()));
  }
  return writer.finishHex();
}

// The digests of the last few lists hashed. A list never changes once built, so a task with the identifier
// and the very list of a recent one has its digest: a large task is locked several times on its way to an
// offer, and each pass over 100,000 files holds the core loop for tens of milliseconds.
class RecentDigests {
 public:
  std::optional<std::string> find(const TransferTask& task) {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      // Compares list pointers, not contents. An unused slot or a list already freed locks to
      // null, which cannot equal the non-null list digestFor requires before it asks.
      if (entry.taskId == task.taskId && entry.files.lock() == task.files) {
        return entry.digest;
      }
    }
    return std::nullopt;
  }

  void remember(const TransferTask& task, const std::string& digest) {
    std::lock_guard lock(mutex_);
    // The slots are used in turn, so a fifth entry replaces the oldest. The weak pointer avoids
    // keeping a large file list alive just for the cache.
    entries_[next_] = Entry{task.files, task.taskId, digest};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<const TransferFiles> files;  // never taken for another list built where this one was
    std::string taskId;
    std::string digest;
  };
  std::mutex mutex_;
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

RecentDigests& recentDigests() {
  // Built on first use, which C++ makes thread-safe for a local static, and shared by callers on
  // all threads.
  static RecentDigests digests;
  return digests;
}

// Lists shorter than this are hashed again: quicker than remembering them.
constexpr std::size_t kRememberedDigestFiles = 1000;

}  // namespace

std::string TransferManifest::digestFor(const TransferTask& task) {
  // The pointer is tested before the size: a task without a list skips the cache, which relies on
  // a non-null pointer.
  const bool remembered = task.files && task.fileList().size() >= kRememberedDigestFiles;
  if (remembered) {
    if (std::optional<std::string> digest = recentDigests().find(task)) return *digest;
  }
  // Runs without the cache's mutex, so other threads can look up digests meanwhile. Two threads
  // that miss together both compute the same value.
  std::string digest = computeDigest(task);
  if (remembered) recentDigests().remember(task, digest);
  return digest;
}

TransferTask TransferManifest::lock(const TransferTask& task, DateTime now) {
  std::string digest = digestFor(task);
  // An up-to-date task is returned as it is and `now` goes unused. The digest does not cover the
  // stored digest itself, so locking again gives the same value.
  if (digest == task.manifestDigest) return task;
  return task.copyWith({.manifestDigest = std::move(digest)}, now);
}

TransferTask TransferManifest::lock(const TransferTask& task) {
  return lock(task, systemNow());
}

}  // namespace marrobel::models
