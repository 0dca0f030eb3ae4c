#pragma once

#include <boost/json/object.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/time.hpp"

namespace marrobel::models {

// ---------------------------------------------------------------------------------------------------------------
// Enumerations. Members are in declaration order; the index of a member is its position. Wire names outside
// the tables never fail to parse: each enumeration has a fallback member.

enum class TransferTaskStatus {
  preparing,
  waitingConnection,
  waitingReceiver,
  deduplicating,
  connecting,
  transferring,
  paused,
  incomplete,
  verifying,
  saving,
  completed,
  canceled,
  failed,
};

enum class TransferDirection { outgoing, incoming };

enum class TransferDeliveryMode { immediate, whenAvailable };

enum class TransferFileDisposition {
  pending,
  partial,
  received,
  completed,
  deduplicated,
  sourceDeleted,
  sourceChanged,
  failed,
};

struct TransferTaskStatusValue {
  // The wire name ("waiting_connection").
  static std::string_view value(TransferTaskStatus status);
  // The member with that wire name; none or any other text gives `incomplete`.
  static TransferTaskStatus parse(std::optional<std::string_view> text);
  // The statuses during which a session with the peer is under way.
  static bool requiresLiveSession(TransferTaskStatus status);
  // "TransferTaskStatus.waitingConnection".
  static std::string toString(TransferTaskStatus status);
  static int index(TransferTaskStatus status) { return static_cast<int>(status); }
};

struct TransferDirectionValue {
  static std::string_view value(TransferDirection direction);
  // Exactly "incoming" gives `incoming`; anything else `outgoing`.
  static TransferDirection parse(std::optional<std::string_view> text);
  static std::string toString(TransferDirection direction);
};

struct TransferDeliveryModeValue {
  static std::string_view value(TransferDeliveryMode mode);
  // Exactly "when_available" gives `whenAvailable`; anything else `immediate`.
  static TransferDeliveryMode parse(std::optional<std::string_view> text);
  static std::string toString(TransferDeliveryMode mode);
};

struct TransferFileDispositionValue {
  static std::string_view value(TransferFileDisposition disposition);
  // The member with that wire name; none or any other text gives `pending`.
  static TransferFileDisposition parse(std::optional<std::string_view> text);
  static std::string toString(TransferFileDisposition disposition);
};

// `incomplete` when any file's source is unavailable, else `completed`.
struct TransferFile;
class TransferFiles;
TransferTaskStatus statusAfterTransferCompletion(const std::vector<TransferFile>& files);
TransferTaskStatus statusAfterTransferCompletion(const TransferFiles& files);
// `paused` when either side paused, else `transferring`.
TransferTaskStatus statusAfterPauseChange(bool pausedLocally, bool pausedByPeer);

inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";
inline constexpr std::string_view kReceiverBusyMessage = "Receiver busy";

// ---------------------------------------------------------------------------------------------------------------
// One file of a task, known by its position in the task's list (its file index). Immutable by convention:
// change it with copyWith.
struct TransferFile {
  std::string id;
  std::string name;
  std::string localPath;
  std::int64_t size = 0;
  std::string mimeType = std::string(kDefaultMimeType);
  std::string sha256;
  std::string fingerprint;
  std::int64_t modifiedAt = 0;
  std::int64_t acknowledgedBytes = 0;
  bool skipped = false;
  TransferFileDisposition disposition = TransferFileDisposition::pending;
  std::optional<std::string> outputName;
  std::optional<std::string> storageLabel;
  std::optional<std::string> relativePath;
  std::optional<std::string> resourceGroupId;
  std::optional<std::string> resourceRole;

  // The fields that can change. Designated initializers must name them in this order; every member has a
  // default so that partial initialization is warning-free.
  struct Changes {
    std::optional<std::int64_t> acknowledgedBytes = {};
    bool clearStorageLabel = false;  // wins over storageLabel
    std::optional<TransferFileDisposition> disposition = {};
    std::optional<std::string> fingerprint = {};
    std::optional<std::string> localPath = {};
    std::optional<std::string> outputName = {};
    std::optional<std::string> sha256 = {};
    std::optional<bool> skipped = {};
    std::optional<std::string> storageLabel = {};
  };
  TransferFile copyWith(const Changes& changes) const;

  // Stored form: every key written, none as null. fromJson raises FormatError on a missing required key, a
  // wrong type or an out-of-range number.
  static TransferFile fromJson(const boost::json::object& json);
  boost::json::object toJson() const;

  // Manifest item form (without "index"). fromManifestJson expects an item the manifest check accepted; it
  // still refuses wrong types and out-of-range numbers with FormatError rather than misreading them.
  static TransferFile fromManifestJson(const boost::json::object& json);
  boost::json::object toManifestJson() const;
  // Appends the item form's keys, in order, to `out` (the manifest pages put "index" in front).
  void appendManifestJson(boost::json::object& out) const;

  // Disposition sourceDeleted or sourceChanged.
  bool sourceUnavailable() const;
  // A non-empty resource group and the role "photo" or "pairedVideo".
  bool isLivePhotoResource() const;

  bool operator==(const TransferFile&) const = default;
};

// Files in consecutive parts, as an offer's pages are read.
using TransferFileParts = std::vector<std::vector<TransferFile>>;

// A task's files, read like a constant vector. The files are held in fixed-size chunks that lists share: a
// list with some files changed (TransferFileEdit) copies only the chunks holding them, so one change to a
// task of 100,000 files does not copy the other files. A list is never changed once built.
class TransferFiles {
 public:
  static constexpr std::size_t kChunkFiles = 64;
  using Chunk = std::vector<TransferFile>;
  using value_type = TransferFile;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const TransferFile&;
  using const_reference = const TransferFile&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = TransferFile;
    using difference_type = std::ptrdiff_t;
    using pointer = const TransferFile*;
    using reference = const TransferFile&;

    const_iterator() = default;
    reference operator*() const { return (*files_)[index_]; }
    pointer operator->() const { return &(*files_)[index_]; }
    reference operator[](difference_type n) const { return (*files_)[offset(n)]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --index_;
      return before;
    }
    const_iterator& operator+=(difference_type n) {
      index_ = offset(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ = offset(-n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class TransferFiles;
    const_iterator(const TransferFiles* files, std::size_t index) : files_(files), index_(index) {}
    std::size_t offset(difference_type n) const {
      return static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
    }
    const TransferFiles* files_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  TransferFiles() = default;
  explicit TransferFiles(std::vector<TransferFile> files);
  // The files of `parts` one after the other, each moved at most once: a part that begins a chunk and is no
  // longer than one becomes that chunk as it is.
  explicit TransferFiles(std::vector<std::vector<TransferFile>> parts);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TransferFile& operator[](std::size_t index) const {
    return (*chunks_[index / kChunkFiles])[index % kChunkFiles];
  }
  // Raises std::out_of_range outside the list.
  const TransferFile& at(std::size_t index) const;
  const TransferFile& front() const { return (*this)[0]; }
  const TransferFile& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // A vector of copies of every file.
  std::vector<TransferFile> toVector() const;
  // The chunks: chunk c holds the files from c * kChunkFiles on.
  std::size_t chunkCount() const { return chunks_.size(); }
  // Whether the two lists hold the very same chunk at `chunk` (so its files are equal without comparing).
  bool sharesChunk(const TransferFiles& other, std::size_t chunk) const;

  // By content; chunks the lists share are not compared file by file.
  bool operator==(const TransferFiles& other) const;
  friend bool operator==(const TransferFiles& list, const std::vector<TransferFile>& files);

 private:
  friend class TransferFileEdit;
  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::size_t size_ = 0;
};

// A task's files: shared between copies of the task and never changed in place. A change builds a new list.
using TransferFileList = std::shared_ptr<const TransferFiles>;
// The shared empty list.
const TransferFileList& emptyTransferFileList();
TransferFileList makeTransferFileList(std::vector<TransferFile> files);

// Builds a list file by file straight into its chunks: a large list made as a vector would have every file
// moved once more into the chunks.
class TransferFileListBuilder {
 public:
  // Room is made for `expected` files, a chunk at a time.
  explicit TransferFileListBuilder(std::size_t expected) : expected_(expected) {}
  // A new file at the end of the list, to fill in.
  TransferFile& add();
  std::size_t size() const { return size_; }
  TransferFileList finish() &&;

 private:
  TransferFileParts parts_;
  std::size_t size_ = 0;
  std::size_t expected_ = 0;
};

// Builds a list from another with some files changed; the new list shares every chunk of files it leaves as
// they were. Changing a file copies its chunk once per edit, not the list.
class TransferFileEdit {
 public:
  explicit TransferFileEdit(TransferFileList base);

  std::size_t size() const { return base_->size(); }
  // The file as it is in this edit.
  const TransferFile& operator[](std::size_t index) const;
  // The file at `index` (which must be inside the list), to change in place.
  TransferFile& change(std::size_t index);
  // Whether any file was taken for a change.
  bool changed() const { return edited_ != nullptr; }
  // The list with the changes; the very same base list when no file was taken for a change. Later changes
  // start from the list returned.
  TransferFileList finish();

 private:
  TransferFileList base_;
  std::shared_ptr<TransferFiles> edited_;
  // The chunks this edit copied, by chunk; null for chunks still shared with the base.
  std::vector<std::shared_ptr<TransferFiles::Chunk>> own_;
};

// The sum of two byte counts, held at the 64-bit limits where it would leave them.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------------------------
// One transfer as both sides hold it. Immutable by convention: change it with copyWith, which stamps
// updatedAt.
struct TransferTask {
  std::string taskId;
  DateTime createdAt{};
  DateTime updatedAt{};
  std::string destinationInstanceId;
  std::string destinationName;
  std::string destinationDeviceKey;
  std::string destinationIdentityPublicKey;
  TransferTaskStatus status = TransferTaskStatus::waitingReceiver;
  TransferFileList files = emptyTransferFileList();  // never null
  TransferDirection direction = TransferDirection::outgoing;
  std::optional<std::string> saveDirectory;
  std::optional<std::string> errorMessage;
  std::string manifestDigest;
  TransferDeliveryMode deliveryMode = TransferDeliveryMode::immediate;
  std::optional<std::string> destinationFolderId;
  std::optional<std::string> destinationFolderName;

  // The fields that can change. Designated initializers must name them in this order; every member has a
  // default so that partial initialization is warning-free.
  struct Changes {
    bool clearError = false;  // wins over errorMessage
    std::optional<std::string> errorMessage = {};
    TransferFileList files = {};  // null keeps the very same list
    std::optional<std::string> manifestDigest = {};
    std::optional<std::string> saveDirectory = {};
    std::optional<TransferTaskStatus> status = {};
  };
  // A copy with the changes applied and updatedAt set to now (even when nothing else changed).
  TransferTask copyWith(const Changes& changes, DateTime now) const;
  // The same, stamped with the system clock.
  TransferTask copyWith(const Changes& changes) const;
  TransferTask copyWith() const;

  // The files (never null).
  const TransferFiles& fileList() const { return *files; }

  // Stored form; fromJson raises FormatError on a missing required key, a wrong type, an unparsable time, an
  // out-of-range number or file sizes whose sum does not fit in 64 bits.
  static TransferTask fromJson(const boost::json::object& json);
  boost::json::object toJson() const;

  // The receiver's task for a received manifest header (the offer's task object with the items under
  // "files"). Raises FormatError when "taskId" is missing or an item has wrong types, out-of-range numbers or
  // sizes whose sum does not fit in 64 bits.
  static TransferTask fromIncomingManifest(const boost::json::object& header,
                                           std::string_view senderInstanceId, std::string_view senderName,
                                           DateTime now, std::string_view senderDeviceKey = {},
                                           std::string_view senderIdentityPublicKey = {});
  // The receiver's task for an offer it has yet to plan: as fromIncomingManifest, but no file has an output
  // name yet. A name is settled only when a window plans its file into the chosen folder; building the list
  // without them spares copying every file of a large offer to drop them.
  static TransferTask fromIncomingOffer(const boost::json::object& header, std::string_view senderInstanceId,
                                        std::string_view senderName, DateTime now,
                                        std::string_view senderDeviceKey = {},
                                        std::string_view senderIdentityPublicKey = {});
  // The same for a header whose items were read ahead with offeredFiles, a share at a time in list order;
  // its "files" are not read again.
  static TransferTask fromIncomingOffer(const boost::json::object& header,
                                        std::vector<std::vector<TransferFile>> files,
                                        std::string_view senderInstanceId, std::string_view senderName,
                                        DateTime now, std::string_view senderDeviceKey = {},
                                        std::string_view senderIdentityPublicKey = {});
  // A share of an offer's items read as fromIncomingOffer reads them (a manifest page, read as it arrives),
  // its first item at `firstIndex` of the list. The files come in parts cut where the list's chunks begin,
  // so that the list takes each part as (the start of) a chunk instead of moving its files again. Raises
  // FormatError for an item fromIncomingManifest refuses.
  static TransferFileParts offeredFiles(const boost::json::array& items, std::size_t firstIndex = 0);

  // Derived byte counts. Sums saturate at the 64-bit limits (inputs read from outside are checked on
  // reading).
  std::int64_t totalBytes() const;
  std::int64_t unavailableBytes() const;
  std::int64_t unavailableCount() const;
  std::int64_t transferableBytes() const;
  std::int64_t acknowledgedBytes() const;
  std::int64_t transferableAcknowledgedBytes() const;
  std::int64_t skippedBytes() const;
  // 1.0 when totalBytes is 0, else acknowledgedBytes / totalBytes.
  double progress() const;
  bool canContinue() const;
  bool waitingForBusyReceiver() const;
  // "Send to <name>" / "From <name>".
  std::string displayTitle() const;
  // English status text, translated by the screens.
  std::string_view statusLabel() const;

  // Field-wise equality; the file lists compare by content (the very same list is equal at once).
  bool operator==(const TransferTask& other) const;
};

}  // namespace marrobel::models
