#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/transfer_bitmap.hpp"

namespace marrobel::models {

// A file the receiver holds in part: the sender resumes it at `offset`.
struct PartialTransferFile {
  std::int64_t index = 0;
  std::string fileId;
  std::int64_t offset = 0;

  // Reads "index" and "offset" (numbers, truncated) and "fileId"; a missing key, a wrong type or a number
  // outside the 64-bit range raises FormatError("invalid_receiver_plan"). Values are not checked against a
  // task here.
  static PartialTransferFile fromJson(const boost::json::object& json);
  boost::json::object toJson() const;

  bool operator==(const PartialTransferFile&) const = default;
};

// The receiver's resume plan for one window [rangeStart, preparedThrough) of file indices: which files it
// holds complete, found identical, received but not yet finished, or holds in part. Every other file of the
// window is needed from its start.
struct ReceiverTransferPlan {
  std::string manifestDigest;
  std::int64_t fileCount = 0;
  TransferBitmap completedBitmap;
  TransferBitmap deduplicatedBitmap;
  std::optional<TransferBitmap> receivedBitmap;
  std::vector<PartialTransferFile> partialFiles;
  std::int64_t rangeStart = 0;
  std::int64_t preparedThrough = 0;

  // Parses and checks a plan. Raises FormatError with one of "invalid_receiver_plan" (also for a missing key
  // or a wrong type), "invalid_bitmap_range", "invalid_bitmap_length", "invalid_base64",
  // "receiver_plan_outside_window" or "overlapping_receiver_plan". Bits outside the window are zero
  // afterwards.
  static ReceiverTransferPlan fromJson(const boost::json::object& json);
  // Keys in order; a plan without a received bitmap writes an all-zero one.
  boost::json::object toJson() const;

  bool operator==(const ReceiverTransferPlan&) const = default;
};

}  // namespace marrobel::models
