/*
 * Reads and writes the plan in which a receiver reports the state of a transfer's files by index.
 * Reading checks the counts, the digest and the window [rangeStart, preparedThrough) first,
 * because the bitmaps are decoded against that window and the partial files must lie in it. It
 * then rejects a plan whose received files are also completed, deduplicated or partial. Writing
 * cuts the bitmaps to the same window.
 */
#include "app/models/receiver_transfer_plan.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

#include "app/models/transfer_manifest.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"

namespace marrobel::models {

namespace json = boost::json;

namespace {

// Shared by the field reads and the checks on shape; the window and overlap checks on files throw
// their own texts, so those cases can be told apart.
constexpr std::string_view kInvalidPlan = "invalid_receiver_plan";

}  // namespace

PartialTransferFile PartialTransferFile::fromJson(const json::object& object) {
  PartialTransferFile file;
  file.index = jsonRequireInt64(object, "index", kInvalidPlan);
  file.fileId = jsonRequireString(object, "fileId", kInvalidPlan);
  file.offset = jsonRequireInt64(object, "offset", kInvalidPlan);
  return file;
}

json::object PartialTransferFile::toJson() const {
  json::object out;
  out.reserve(3);
  out.emplace("index", index);
  out.emplace("fileId", fileId);
  out.emplace("offset", offset);
  return out;
}

ReceiverTransferPlan ReceiverTransferPlan::fromJson(const json::object& object) {
  ReceiverTransferPlan plan;
  plan.fileCount = jsonRequireInt64(object, "fileCount", kInvalidPlan);
  const json::value* digest = jsonFind(object, "manifestDigest");
  const json::array* partials = jsonOptionalArray(object, "partialFiles", kInvalidPlan);
  // Without window fields the plan covers the whole list: a fileCount of 10 gives [0, 10).
  plan.rangeStart = jsonOptionalInt64(object, "rangeStart", kInvalidPlan).value_or(0);
  plan.preparedThrough = jsonOptionalInt64(object, "preparedThrough", kInvalidPlan).value_or(plan.fileCount);

  // The order matters: digest is tested for null and type before it is read. The window may not be
  // empty, so with 10 files [4, 8) passes and [8, 8) fails.
  const bool valid = plan.fileCount >= 1 && plan.fileCount <= TransferManifest::kMaxFiles &&
                     digest != nullptr && digest->is_string() && isLowerHexDigest(digest->get_string()) &&
                     plan.rangeStart >= 0 && plan.rangeStart < plan.fileCount &&
                     plan.rangeStart < plan.preparedThrough && plan.preparedThrough <= plan.fileCount &&
                     (partials == nullptr || static_cast<std::int64_t>(partials->size()) <= plan.fileCount);
  if (!valid) throw FormatError(std::string(kInvalidPlan));
  plan.manifestDigest = std::string(digest->get_string());

  const auto decode = [&](std::string_view text) {
    return TransferBitmap::fromBase64Range(plan.fileCount, plan.rangeStart, plan.preparedThrough, text);
  };
  plan.completedBitmap = decode(jsonRequireString(object, "completedBitmap", kInvalidPlan));
  // When the key is absent the bitmap stays unset and the overlap check below is skipped.
  if (auto received = jsonOptionalString(object, "receivedBitmap", kInvalidPlan)) {
    plan.receivedBitmap = decode(*received);
  }
  plan.deduplicatedBitmap = decode(jsonRequireString(object, "deduplicatedBitmap", kInvalidPlan));

  if (partials != nullptr) {
    plan.partialFiles.reserve(partials->size());
    for (const json::value& element : *partials) {
      if (!element.is_object()) throw FormatError(std::string(kInvalidPlan));
      plan.partialFiles.push_back(PartialTransferFile::fromJson(element.get_object()));
    }
  }
  // Must run before the marker is filled, since an index outside the window would write outside
  // the vector.
  for (const PartialTransferFile& partial : plan.partialFiles) {
    if (partial.index < plan.rangeStart || partial.index >= plan.preparedThrough) {
      throw FormatError("receiver_plan_outside_window");
    }
  }

  if (plan.receivedBitmap) {
    // Partial indices all lie inside the window (checked above), so a window-sized marker finds them.
    std::vector<bool> partialInWindow(static_cast<std::size_t>(plan.preparedThrough - plan.rangeStart),
                                      false);
    for (const PartialTransferFile& partial : plan.partialFiles) {
      partialInWindow[static_cast<std::size_t>(partial.index - plan.rangeStart)] = true;
    }
    // Marker slots count from rangeStart: in the window [4, 8), index 6 reads slot 2.
    for (const std::int64_t index : plan.receivedBitmap->indices()) {
      if (plan.completedBitmap.isSet(index) || plan.deduplicatedBitmap.isSet(index) ||
          partialInWindow[static_cast<std::size_t>(index - plan.rangeStart)]) {
        throw FormatError("overlapping_receiver_plan");
      }
    }
  }
  return plan;
}

json::object ReceiverTransferPlan::toJson() const {
  json::object out;
  out.reserve(8);
  out.emplace("manifestDigest", manifestDigest);
  out.emplace("fileCount", fileCount);
  out.emplace("completedBitmap", completedBitmap.toBase64Range(rangeStart, preparedThrough));
  // The key is written even when the bitmap is unset, so a plan read back from this output has
  // receivedBitmap set.
  out.emplace("receivedBitmap", receivedBitmap
                                    ? receivedBitmap->toBase64Range(rangeStart, preparedThrough)
                                    : TransferBitmap(fileCount).toBase64Range(rangeStart, preparedThrough));
  out.emplace("deduplicatedBitmap", deduplicatedBitmap.toBase64Range(rangeStart, preparedThrough));
  json::array partials;
  partials.reserve(partialFiles.size());
  for (const PartialTransferFile& partial : partialFiles) partials.emplace_back(partial.toJson());
  out.emplace("partialFiles", std::move(partials));
  out.emplace("rangeStart", rangeStart);
  out.emplace("preparedThrough", preparedThrough);
  return out;
}

}  // namespace marrobel::models
