/*
 * Pins down the bitmap of file indices and the receiver plan that carries three such bitmaps as
 * base64 text. A plan covers the half-open window from rangeStart to preparedThrough, and each
 * bitmap is encoded relative to that window's start. The plan tests therefore build on the bitmap
 * tests: text cut for one window fits another only if the byte count agrees. Failures are compared
 * by error code, with "<no error>" standing for success, so the tests also fix which check reports
 * a bad input.
 */
#include "app/models/receiver_transfer_plan.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <string>
#include <vector>

#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "unit/utils/format_error_code.hpp"

namespace marrobel::models {}
namespace marrobel {
using namespace marrobel::models;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;

using testing::formatErrorCode;

// Collects the indices in the order the bitmap yields them, so comparing with a sorted list also
// checks that iteration is ascending.
std::vector<std::int64_t> setIndices(const TransferBitmap& bitmap) {
  std::vector<std::int64_t> out;
  for (std::int64_t i : bitmap.indices()) out.push_back(i);
  return out;
}

TEST(TransferBitmap, BitLayoutAndIndexChecks) {
  // Thirteen bits need two bytes, with three bits of the second byte left over.
  TransferBitmap b(13);
  EXPECT_EQ(b.bytes().size(), 2u);
  EXPECT_TRUE(setIndices(b).empty());
  b.set(0);
  b.set(9);
  // Index i lives in byte i / 8 at bit i % 8, counted from the lowest bit. Index 0 gives 0x01 in
  // the first byte, and index 9 gives bit 1 of the second byte, 0x02.
  EXPECT_EQ(b.bytes(), (Bytes{0x01, 0x02}));
  EXPECT_TRUE(b.isSet(9));
  EXPECT_FALSE(b.isSet(8));
  EXPECT_EQ(setIndices(b), (std::vector<std::int64_t>{0, 9}));
  b.set(12);
  EXPECT_EQ(setIndices(b), (std::vector<std::int64_t>{0, 9, 12}));
  // The search runs upward from the given index. Starting at the count itself, 13, is allowed and
  // finds nothing, whereas set and isSet reject 13 as out of range.
  EXPECT_EQ(b.nextSetIndex(10), 12);
  EXPECT_EQ(b.nextSetIndex(13), std::nullopt);
  // The last value, 1 << 40, would become 0 if it were narrowed to 32 bits and would then pass as
  // a valid index, so the range check has to happen on the full 64-bit value.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{13}, std::int64_t{1} << 40}) {
    EXPECT_THROW(b.set(bad), ArgumentError) << bad;
    EXPECT_THROW(static_cast<void>(b.isSet(bad)), ArgumentError) << bad;
  }
  EXPECT_TRUE(setIndices(TransferBitmap(0)).empty());
  EXPECT_THROW(TransferBitmap(-1), ArgumentError);
}

TEST(TransferBitmap, WindowEncoding) {
  TransferBitmap b(13);
  b.set(3);
  b.set(12);
  b.set(2);  // outside the window
  // The window 3..13 holds ten bits, hence two bytes. Index 3 becomes bit 0 (0x01) and index 12
  // becomes bit 9, which is bit 1 of the second byte (0x02).
  const std::string text = b.toBase64Range(3, 13);
  EXPECT_EQ(base64Decode(text), (Bytes{0x01, 0x02}));
  EXPECT_EQ(text, "AQI=");
  // Decoding adds the window start back, so the result holds the absolute indices 3 and 12
  // whatever the total count is, as long as the window fits inside it.
  for (std::int64_t count : {13, 14, 100}) {
    EXPECT_EQ(setIndices(TransferBitmap::fromBase64Range(count, 3, 13, text)),
              (std::vector<std::int64_t>{3, 12}));
  }
  // A one-file window with no bit set is one zero byte; an empty window is empty text.
  EXPECT_EQ(base64Decode(TransferBitmap(5).toBase64Range(4, 5)), (Bytes{0x00}));
  EXPECT_EQ(b.toBase64Range(5, 5), "");
  // Aligned windows drop the bits beyond the window's end.
  TransferBitmap full(16);
  // With all sixteen bits set, a wrong shift or a missing mask shows up as extra or lost bits. The
  // window 5..16 has eleven bits, so it must give 0xff and then 0x07.
  for (int i = 0; i < 16; ++i) full.set(i);
  EXPECT_EQ(base64Decode(full.toBase64Range(0, 3)), (Bytes{0x07}));
  EXPECT_EQ(base64Decode(full.toBase64Range(8, 16)), (Bytes{0xff}));
  EXPECT_EQ(base64Decode(full.toBase64Range(5, 16)), (Bytes{0xff, 0x07}));
  // These are a negative start, a start after the end, and an end beyond the 16 files.
  for (auto [start, end] : {std::pair{-1, 3}, std::pair{4, 3}, std::pair{0, 17}}) {
    EXPECT_THROW(full.toBase64Range(start, end), ArgumentError);
  }
}

TEST(TransferBitmap, DecodingChecks) {
  // Bits of the last byte beyond the window are ignored.
  EXPECT_EQ(setIndices(TransferBitmap::fromBase64Range(10, 2, 5, base64Encode(Bytes{0xff}))),
            (std::vector<std::int64_t>{2, 3, 4}));
  struct Case {
    std::int64_t count, start, end;
    std::string text;
    const char* code;
  };
  // Encodes to "AQ==", a valid text of one byte. Used with a bad window it shows that the window
  // is to blame, and with a good window it tests the length.
  const std::string one = base64Encode(Bytes{0x01});
  // The order of checks matters here. Joining two padded texts is not valid base64, yet the window
  // 0..11 of 10 files must still be reported as a range error. An empty window is refused on
  // decoding although encoding one gives empty text. The decoded size must match the window
  // exactly: 0..8 takes one byte and 0..9 takes two. Missing padding and the URL-safe alphabet are
  // base64 errors.
  const Case cases[] = {
      {10, 0, 0, "", "invalid_bitmap_range"},
      {10, -1, 3, one, "invalid_bitmap_range"},
      {10, 5, 3, one, "invalid_bitmap_range"},
      {10, 0, 11, one + one, "invalid_bitmap_range"},
      {10, 0, 8, base64Encode(Bytes{0x01, 0x00}), "invalid_bitmap_length"},
      {10, 0, 9, one, "invalid_bitmap_length"},
      {10, 0, 9, "", "invalid_bitmap_length"},
      {10, 0, 8, "AQ", "invalid_base64"},
      {10, 0, 8, "A*==", "invalid_base64"},
      {10, 0, 8, "_w==", "invalid_base64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatErrorCode([&] { TransferBitmap::fromBase64Range(c.count, c.start, c.end, c.text); }),
              c.code)
        << c.start << ".." << c.end << " " << c.text;
  }
}

// A digest in the accepted form is 64 lowercase hex digits; the error cases below refuse 63 digits
// and uppercase ones.
const std::string kDigest(64, 'a');

// A valid plan for 20 files with the window 4..14 and no bit set. Each bitmap covers ten bits and
// so takes two bytes; a test that changes the window has to keep the bitmap lengths in step or it
// will meet a length error instead.
json::object basePlan() {
  json::object o;
  o["manifestDigest"] = kDigest;
  o["fileCount"] = 20;
  o["completedBitmap"] = TransferBitmap(20).toBase64Range(4, 14);
  o["receivedBitmap"] = TransferBitmap(20).toBase64Range(4, 14);
  o["deduplicatedBitmap"] = TransferBitmap(20).toBase64Range(4, 14);
  o["partialFiles"] = json::array{};
  o["rangeStart"] = 4;
  o["preparedThrough"] = 14;
  return o;
}

TEST(ReceiverTransferPlan, RoundTripWithKeysInOrder) {
  ReceiverTransferPlan plan;
  plan.manifestDigest = kDigest;
  plan.fileCount = 20;
  plan.completedBitmap = TransferBitmap(20);
  plan.completedBitmap.set(4);
  plan.deduplicatedBitmap = TransferBitmap(20);
  plan.deduplicatedBitmap.set(4);  // completed and deduplicated together is allowed here
  plan.deduplicatedBitmap.set(13);
  plan.receivedBitmap = TransferBitmap(20);
  // Received index 5 is kept apart from the completed, deduplicated and partial indices, because
  // fromJson refuses a received file that also appears in one of those.
  plan.receivedBitmap->set(5);
  // An offset of 0 is a legal partial file and must survive the round trip.
  plan.partialFiles = {{6, "task-6", 1024}, {7, "task-7", 0}};
  plan.rangeStart = 4;
  plan.preparedThrough = 14;
  const json::object j = plan.toJson();
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  // Compares the keys as a list, so their order in the JSON object is part of what is checked and
  // not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"manifestDigest", "fileCount", "completedBitmap",
                                            "receivedBitmap", "deduplicatedBitmap", "partialFiles",
                                            "rangeStart", "preparedThrough"}));
  EXPECT_EQ(json::serialize(j.at("partialFiles")),
            R"([{"index":6,"fileId":"task-6","offset":1024},{"index":7,"fileId":"task-7","offset":0}])");
  EXPECT_EQ(ReceiverTransferPlan::fromJson(json::parse(json::serialize(j)).as_object()), plan);

  // Bits outside the window do not travel.
  ReceiverTransferPlan wider = plan;
  // Index 0 lies below the window start 4 and index 19 lies past its end 14. Both are dropped on
  // writing, so the plan read back equals the one that never had them.
  wider.completedBitmap.set(0);
  wider.completedBitmap.set(19);
  EXPECT_EQ(ReceiverTransferPlan::fromJson(wider.toJson()), plan);

  // Without a received bitmap an all-zero one is written and read back.
  ReceiverTransferPlan none = plan;
  none.receivedBitmap.reset();
  const ReceiverTransferPlan back = ReceiverTransferPlan::fromJson(none.toJson());
  ASSERT_TRUE(back.receivedBitmap.has_value());
  EXPECT_EQ(*back.receivedBitmap, TransferBitmap(20));
}

TEST(ReceiverTransferPlan, DefaultsForOptionalKeys) {
  json::object o = basePlan();
  o.erase("rangeStart");
  o.erase("preparedThrough");
  o.erase("partialFiles");
  o.erase("receivedBitmap");
  // Without range keys the window becomes 0..20, which needs three bytes. The two-byte bitmaps of
  // basePlan would fail the length check, so they are encoded again for the full range.
  o["completedBitmap"] = TransferBitmap(20).toBase64Range(0, 20);
  o["deduplicatedBitmap"] = TransferBitmap(20).toBase64Range(0, 20);
  const ReceiverTransferPlan plan = ReceiverTransferPlan::fromJson(o);
  EXPECT_EQ(plan.rangeStart, 0);
  EXPECT_EQ(plan.preparedThrough, 20);
  EXPECT_TRUE(plan.partialFiles.empty());
  EXPECT_FALSE(plan.receivedBitmap.has_value());

  json::object fromMiddle = basePlan();
  fromMiddle.erase("preparedThrough");
  fromMiddle["completedBitmap"] = TransferBitmap(20).toBase64Range(4, 20);
  // A null received bitmap counts as absent, just like the erased key above. The other two bitmaps
  // have no such default, as the missing-key cases in the next test show.
  fromMiddle["receivedBitmap"] = nullptr;
  fromMiddle["deduplicatedBitmap"] = TransferBitmap(20).toBase64Range(4, 20);
  const ReceiverTransferPlan middle = ReceiverTransferPlan::fromJson(fromMiddle);
  EXPECT_EQ(middle.rangeStart, 4);
  // A missing end defaults to fileCount even when the start is given. The window 4..20 then has
  // sixteen bits, which still fill two bytes.
  EXPECT_EQ(middle.preparedThrough, 20);
  EXPECT_FALSE(middle.receivedBitmap.has_value());
}

TEST(ReceiverTransferPlan, EveryErrorCode) {
  // Builds a bitmap for the same 4..14 window as basePlan, so it can replace one of the bitmaps
  // there without a length error.
  const auto bitmapWith = [](std::initializer_list<int> bits) {
    TransferBitmap b(20);
    for (int i : bits) b.set(i);
    return json::value(b.toBase64Range(4, 14));
  };
  // Gives a well-formed partial entry, leaving the index as the one thing a case varies.
  const auto partial = [](std::int64_t index) {
    return json::value(json::object{{"index", index}, {"fileId", "f"}, {"offset", 1}});
  };
  struct Case {
    const char* description;
    std::function<void(json::object&)> change;
    const char* code;
  };
  // Each case makes a change to a valid plan and names the expected code. Malformed or missing
  // fields give invalid_receiver_plan, while bitmap decoding errors keep their own codes. A
  // fractional fileCount is truncated, so 20.7 is read as 20 and accepted, but 1e300 is refused
  // because it does not fit.
  const Case cases[] = {
      {"valid", [](json::object&) {}, "<no error>"},
      {"fileCount 0", [](json::object& o) { o["fileCount"] = 0; }, "invalid_receiver_plan"},
      {"fileCount 100001", [](json::object& o) { o["fileCount"] = 100001; }, "invalid_receiver_plan"},
      {"fileCount missing", [](json::object& o) { o.erase("fileCount"); }, "invalid_receiver_plan"},
      {"fileCount text", [](json::object& o) { o["fileCount"] = "20"; }, "invalid_receiver_plan"},
      {"fileCount huge", [](json::object& o) { o["fileCount"] = 1e300; }, "invalid_receiver_plan"},
      {"fileCount fractional", [](json::object& o) { o["fileCount"] = 20.7; }, "<no error>"},
      {"digest upper", [](json::object& o) { o["manifestDigest"] = std::string(64, 'A'); },
       "invalid_receiver_plan"},
      {"digest short", [](json::object& o) { o["manifestDigest"] = std::string(63, 'a'); },
       "invalid_receiver_plan"},
      {"digest missing", [](json::object& o) { o.erase("manifestDigest"); }, "invalid_receiver_plan"},
      {"digest number", [](json::object& o) { o["manifestDigest"] = 1; }, "invalid_receiver_plan"},
      {"rangeStart negative", [](json::object& o) { o["rangeStart"] = -1; }, "invalid_receiver_plan"},
      {"rangeStart = preparedThrough", [](json::object& o) { o["rangeStart"] = 14; },
       "invalid_receiver_plan"},
      {"rangeStart = fileCount",
       [](json::object& o) {
         // Raising the end to 21 keeps the start below it, so the case is not merely a repeat of
         // the empty window above.
         o["rangeStart"] = 20;
         o["preparedThrough"] = 21;
       },
       "invalid_receiver_plan"},
      {"preparedThrough beyond", [](json::object& o) { o["preparedThrough"] = 21; }, "invalid_receiver_plan"},
      {"rangeStart text", [](json::object& o) { o["rangeStart"] = "4"; }, "invalid_receiver_plan"},
      {"partialFiles not a list", [](json::object& o) { o["partialFiles"] = json::object{}; },
       "invalid_receiver_plan"},
      {"too many partial files",
       [&](json::object& o) {
         json::array list;
         // Makes 21 entries for a plan of 20 files. Index 4 is inside the window, so the expected
         // code cannot come from the window check.
         for (int i = 0; i < 21; ++i) list.push_back(partial(4));
         o["partialFiles"] = list;
       },
       "invalid_receiver_plan"},
      {"partial not an object", [](json::object& o) { o["partialFiles"] = json::array{1}; },
       "invalid_receiver_plan"},
      {"partial without fileId",
       [](json::object& o) {
         o["partialFiles"] = json::array{json::object{{"index", 5}, {"offset", 1}}};
       },
       "invalid_receiver_plan"},
      {"completed missing", [](json::object& o) { o.erase("completedBitmap"); }, "invalid_receiver_plan"},
      {"deduplicated missing", [](json::object& o) { o.erase("deduplicatedBitmap"); },
       "invalid_receiver_plan"},
      {"completed wrong length",
       [](json::object& o) {
         // Three bytes are given where the ten-bit window needs two.
         o["completedBitmap"] = base64Encode(Bytes{0, 0, 0});
       },
       "invalid_bitmap_length"},
      {"received wrong length", [](json::object& o) { o["receivedBitmap"] = base64Encode(Bytes{0}); },
       "invalid_bitmap_length"},
      {"deduplicated bad base64", [](json::object& o) { o["deduplicatedBitmap"] = "!!!!"; },
       "invalid_base64"},
      {"partial below window", [&](json::object& o) { o["partialFiles"] = json::array{partial(3)}; },
       "receiver_plan_outside_window"},
      {"partial at window end", [&](json::object& o) { o["partialFiles"] = json::array{partial(14)}; },
       "receiver_plan_outside_window"},
      {"partial at window edges",
       [&](json::object& o) {
         // The window is half-open: 4 and 13 are its first and last valid indices, while 3 and 14
         // are refused above.
         o["partialFiles"] = json::array{partial(4), partial(13)};
       },
       "<no error>"},
      {"received and completed",
       [&](json::object& o) {
         o["receivedBitmap"] = bitmapWith({6});
         o["completedBitmap"] = bitmapWith({6});
       },
       "overlapping_receiver_plan"},
      {"received and deduplicated",
       [&](json::object& o) {
         o["receivedBitmap"] = bitmapWith({13});
         o["deduplicatedBitmap"] = bitmapWith({13});
       },
       "overlapping_receiver_plan"},
      {"received and partial",
       [&](json::object& o) {
         // A file cannot be both fully received and partly transferred.
         o["receivedBitmap"] = bitmapWith({7});
         o["partialFiles"] = json::array{partial(7)};
       },
       "overlapping_receiver_plan"},
      {"completed and deduplicated",
       [&](json::object& o) {
         // A file may be completed and deduplicated at once. The received bit sits on another
         // index, 9, so the overlap check runs with data in all three bitmaps and still finds
         // nothing.
         o["completedBitmap"] = bitmapWith({8});
         o["deduplicatedBitmap"] = bitmapWith({8});
         o["receivedBitmap"] = bitmapWith({9});
       },
       "<no error>"},
  };
  for (const Case& c : cases) {
    // A fresh plan for each case keeps one change from leaking into the next.
    json::object o = basePlan();
    c.change(o);
    EXPECT_EQ(formatErrorCode([&] { ReceiverTransferPlan::fromJson(o); }), c.code) << c.description;
  }
}

TEST(PartialTransferFile, ReadsTruncatedNumbersWithoutFurtherChecks) {
  const PartialTransferFile p =
      PartialTransferFile::fromJson(json::parse(R"({"index": 3.9, "fileId": "", "offset": -5})").as_object());
  // Reading an entry by itself truncates 3.9 to 3 and accepts an empty fileId and a negative
  // offset. A missing offset is still an error.
  EXPECT_EQ(p, (PartialTransferFile{3, "", -5}));
  EXPECT_EQ(formatErrorCode([] {
              PartialTransferFile::fromJson(json::parse(R"({"index": 1, "fileId": "f"})").as_object());
            }),
            "invalid_receiver_plan");
}

}  // namespace
}  // namespace marrobel
