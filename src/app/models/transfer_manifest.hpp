#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/models/transfer_task.hpp"

namespace marrobel::models {

// The manifest of a task: its files as the sender announces them, in pages of 250 items. Stateless, pure
// operations: paging, validation of received identifiers and items, the manifest digest and locking.
struct TransferManifest {
  static constexpr std::int64_t kPageSize = 250;
  // The largest manifest: larger selections and plans are refused.
  static constexpr std::int64_t kMaxFiles = 100000;
  static constexpr std::size_t kMaxTaskIdBytes = 128;
  static constexpr std::size_t kMaxFileIdBytes = 192;
  static constexpr std::size_t kMaxNameBytes = 255;
  static constexpr std::size_t kMaxMimeTypeBytes = 255;
  static constexpr std::size_t kMaxFingerprintBytes = 192;
  static constexpr std::size_t kMaxResourceGroupIdBytes = 512;
  static constexpr std::size_t kMaxRelativePathBytes = 4096;
  static constexpr std::size_t kMaxPathSegmentBytes = 255;
  // The last millisecond of the year 9999, and its negative.
  static constexpr std::int64_t kMaxModifiedAt = 253402300799999;

  // 0 for no files, else ceil(fileCount / 250). A negative count gives 0.
  static std::int64_t pageCount(std::int64_t fileCount);

  // The manifest items of page `pageIndex` (from 0): objects beginning with "index", followed by the keys of
  // TransferFile::toManifestJson. Empty when the page lies beyond the files.
  static boost::json::array page(const TransferTask& task, std::int64_t pageIndex);

  // Non-empty, no NUL, at most 128 UTF-8 bytes.
  static bool isValidWireTaskId(std::string_view taskId);

  // Whether a received manifest item meets every item rule ("index" is checked by the page reassembly).
  static bool isValidWireFileItem(const boost::json::object& item);

  // A folder-transfer path: non-empty, relative, "/"-separated, no backslash, NUL or drive prefix, at most
  // 4096 UTF-8 bytes, every segment non-empty, not "." or "..", at most 255 UTF-8 bytes.
  static bool isValidRelativePath(std::string_view path);

  // The manifest digest: SHA-256 (64 lowercase hex digits) over the task identifier and, per file in order,
  // its position, identifier, name, size, MIME type, modification time and, in folder-tree form, relative
  // path.
  static std::string digestFor(const TransferTask& task);

  // The task stamped with its digest. A task whose digest is already right comes back unchanged (same update
  // time, same file list); otherwise the copy's update time is `now`.
  static TransferTask lock(const TransferTask& task, DateTime now);
  static TransferTask lock(const TransferTask& task);
};

}  // namespace marrobel::models
