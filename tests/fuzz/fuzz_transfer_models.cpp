// The transfer models a peer's messages carry or the store reads back: receiver plans and their bitmaps,
// tasks in stored and manifest form, and the strict text codecs and date-times under them.
//
// Input: one selector byte, then:
//   0: a receiver plan (JSON);   1: file count, start, end (one byte each), then bitmap base64;
//   2: a stored task (JSON);     3: a manifest header with its items under "files" (JSON);
//   4: text for base64, base64url and hex;   5: an ISO-8601 date-time.
// Each value that reads back is written again and must read back as the same value (and, where the form
// is canonical, as the same text).

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_bitmap.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/time.hpp"
#include "fuzz_support.hpp"

namespace json = boost::json;
using namespace marrobel;
using namespace marrobel::models;

namespace {

std::optional<json::object> parseObject(std::string_view text) {
  boost::system::error_code error;
  json::value value = jsonParse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

void plan(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return;
  try {
    const ReceiverTransferPlan parsed = ReceiverTransferPlan::fromJson(*json);
    FUZZ_CHECK(parsed.rangeStart >= 0 && parsed.rangeStart <= parsed.preparedThrough &&
               parsed.preparedThrough <= parsed.fileCount);
    const json::object written = parsed.toJson();
    // A plan without a received bitmap is written with an all-zero one, so the written form is what must
    // read back as itself.
    FUZZ_CHECK(json::serialize(ReceiverTransferPlan::fromJson(written).toJson()) == json::serialize(written));
  } catch (const FormatError& error) {
    FUZZ_CHECK(!error.code().empty());
  }
}

void bitmap(fuzz::FuzzReader& in) {
  const std::int64_t fileCount = in.byte();
  const std::int64_t start = in.byte();
  const std::int64_t end = in.byte();
  const std::string_view text = in.rest();
  try {
    const TransferBitmap parsed = TransferBitmap::fromBase64Range(fileCount, start, end, text);
    FUZZ_CHECK(parsed.fileCount() == fileCount);
    for (std::int64_t i : parsed.indices()) FUZZ_CHECK(i >= start && i < end && parsed.isSet(i));
    const std::string written = parsed.toBase64Range(start, end);
    FUZZ_CHECK(TransferBitmap::fromBase64Range(fileCount, start, end, written) == parsed);
  } catch (const FormatError& error) {
    FUZZ_CHECK(!error.code().empty());
  }
}

void storedTask(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return;
  try {
    const TransferTask task = TransferTask::fromJson(*json);
    const json::object written = task.toJson();
    const TransferTask again = TransferTask::fromJson(written);
    FUZZ_CHECK(again == task);
    FUZZ_CHECK(json::serialize(again.toJson()) == json::serialize(written));
  } catch (const FormatError& error) {
    FUZZ_CHECK(!error.code().empty());
  }
}

void manifest(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return;
  try {
    const TransferTask task =
        TransferTask::fromIncomingManifest(*json, "peer", "Peer", fromEpochMillis(1'700'000'000'000));
    for (const TransferFile& file : task.fileList()) {
      const TransferFile again = TransferFile::fromManifestJson(file.toManifestJson());
      FUZZ_CHECK(json::serialize(again.toManifestJson()) == json::serialize(file.toManifestJson()));
    }
    FUZZ_CHECK(TransferTask::fromJson(task.toJson()) == task);
  } catch (const FormatError& error) {
    FUZZ_CHECK(!error.code().empty());
  }
}

void codecs(std::string_view text) {
  if (const auto bytes = base64Decode(text)) FUZZ_CHECK(base64Encode(*bytes) == text);
  if (const auto bytes = base64UrlDecode(text)) {
    const std::string written = base64UrlEncode(*bytes);
    // Unpadded is the written form; an exactly padded text reads the same bytes.
    FUZZ_CHECK(written == text.substr(0, written.size()) && base64UrlDecode(written) == bytes);
    for (char c : text.substr(written.size())) FUZZ_CHECK(c == '=');
  }
  if (const auto bytes = fromHex(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    FUZZ_CHECK(toHex(*bytes) == lower);
  }
}

void dateTime(std::string_view text) {
  const auto parsed = parseIsoDateTime(text);
  if (!parsed) return;
  const LocalDateTime local = toLocal(*parsed);
  if (local.year < 1 || local.year > 9999) return;  // an offset can move the instant outside four digits
  const std::string written = formatIsoLocal(*parsed);
  const auto again = parseIsoDateTime(written);
  FUZZ_CHECK(again && *again == *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Local time is UTC, so that every local date-time names exactly one instant.
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzReader in(data, size);
  switch (in.byte() % 6) {
    case 0:
      plan(in.rest());
      break;
    case 1:
      bitmap(in);
      break;
    case 2:
      storedTask(in.rest());
      break;
    case 3:
      manifest(in.rest());
      break;
    case 4:
      codecs(in.rest());
      break;
    default:
      dateTime(in.rest());
      break;
  }
  return 0;
}
