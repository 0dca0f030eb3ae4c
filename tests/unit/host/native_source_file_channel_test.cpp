/*
 * Checks which photo and movie items a channel marks as the two halves of one Live Photo. A
 * fixture puts real files into a temporary folder, sends item maps that name them over the bus,
 * and compares the answer with what was sent: a paired item gains a group id and a role, and
 * everything else must come back as it was, in the same order. Malformed requests must fail with
 * an error. The last two tests call the pairing policy directly, without files or a bus.
 */
#include "host/native_source_file_channel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "host/live_photo_metadata_reader.hpp"
#include "host/live_photo_pairing_policy.hpp"
#include "unit/platform/platform_test_support.hpp"

#include "host/imports.hpp"
namespace marrobel {
using namespace marrobel::host;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "marrobel/source_documents";
// Default content identifier of the cases below; its hash gives the group id that a marked pair
// must carry.
constexpr const char* kIdentifier = "5C1B6A2E-3F4D-4E8A-9B7C-0D1E2F3A4B5C";
const fs::path kFixtures = fs::path(MARROBEL_FIXTURES_DIR) / "live_photo";

// An item map as the library sends it: every key present, the ones without a value as null.
MethodValue item(MethodValue uri, MethodValue groupId = {}) {
  // Name, size and date are the same in every item, whatever file the uri leads to, so a pair
  // can't be told by them. Only the uri and the group id vary.
  return MethodMap{{"uri", std::move(uri)},       {"name", "file"},        {"size", 10},
                   {"modifiedAt", 1700000000000}, {"mimeType", "image/x"}, {"relativePath", {}},
                   {"resourceGroupId", groupId},  {"resourceRole", {}}};
}

// Runs one bus call to its end and returns the answer. An error from the channel comes out as an
// exception, which the tests for refused requests catch. Both the method and the arguments are
// moved from, so the coroutine can be started only once.
MethodValue call(boost::asio::io_context& io, MethodChannelBus& bus, std::string method,
                 MethodValue arguments) {
  auto invoke = [&]() -> boost::asio::awaitable<MethodValue> {
    co_return co_await bus.invokeMethod(kChannel, std::move(method), std::move(arguments));
  };
  return testing::runToEnd(io, invoke());
}

struct ChannelFixture : ::testing::Test {
  // The members are already initialised when this body runs, so bus can be used here.
  ChannelFixture() { NativeSourceFileChannel::install(*bus, std::make_shared<NativeSourceFileChannel>()); }

  // Puts fixture `source` (or a FIFO for "fifo", a folder for "dir") at `name` inside the temporary folder.
  void place(const std::string& name, const std::string& source) {
    fs::path target = dir / name;
    // Names such as "a/IMG.MOV" need their folder first.
    fs::create_directories(target.parent_path());
    if (source == "fifo") {
      // mkfifo fails if the name exists, so a case that places a FIFO depends on the folder having
      // been emptied before it.
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    } else if (source == "dir") {
      fs::create_directories(target);
    } else {
      fs::copy_file(kFixtures / source, target, fs::copy_options::overwrite_existing);
    }
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  // Declared after io because its initialiser takes io's executor; the reverse order of
  // destruction also releases this pointer before io goes.
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(io.get_executor());
};

// One selection and its expected outcome. uris and roles run in parallel and must be equally long,
// while groupIds may be shorter. files is independent of both: a file may be placed without being
// selected, and a selected one may not exist.
struct PairingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path in the folder, fixture
  std::vector<std::string> uris;                           // "/" prefixed: as is; else inside the folder
  std::vector<const char*> roles;                          // per item: the role given, or nullptr (unchanged)
  std::string groupIdentifier = kIdentifier;
  std::vector<MethodValue> groupIds = {};  // per item, when not null
};

TEST_F(ChannelFixture, PairsLivePhotosByPlaceAndContentIdentifier) {
  // The longest identifier that still pairs; the case with 513 bytes stays unmarked. It has to
  // equal the identifier inside the max_id fixtures, or the expected group id would differ.
  const std::string longId(512, 'y');
  // A pair needs one folder after ".." is resolved, one base name regardless of case, and one
  // identifier shared by exactly one photo and one movie in the whole selection. Two folders with
  // the same Live Photo thus leave all four items unmarked, though either folder alone would pair.
  // The dot cases follow from how names split: ".HEIC" is a base name without an extension, while
  // "..HEIC" is the base name "." with the extension ".HEIC".
  const std::vector<PairingCase> cases = {
      {"a HEIC and its movie",
       {{"a/IMG_0001.HEIC", "live.heic"}, {"a/IMG_0001.MOV", "live.mov"}},
       {"a/IMG_0001.HEIC", "a/IMG_0001.MOV"},
       {"photo", "pairedVideo"}},
      {"the movie first, names in other cases",
       {{"a/img_0001.jpg", "live.jpg"}, {"a/IMG_0001.mov", "live.mov"}},
       {"a/IMG_0001.mov", "a/img_0001.jpg"},
       {"pairedVideo", "photo"}},
      {"non-ASCII names differing in case",
       {{"a/BILD_ÄÖ.HEIC", "live.heic"}, {"a/bild_äö.mov", "live.mov"}},
       {"a/BILD_ÄÖ.HEIC", "a/bild_äö.mov"},
       {"photo", "pairedVideo"}},
      {"folders resolved lexically",
       {{"a/sub", "dir"}, {"a/IMG.HEIC", "live.heic"}, {"a/IMG.MOV", "live.mov"}},
       {"a/sub/../IMG.HEIC", "a/IMG.MOV"},
       {"photo", "pairedVideo"}},
      {"other items keep their places",
       {{"a/IMG.HEIC", "live.heic"}, {"a/IMG.MOV", "live.mov"}, {"a/IMG.txt", "live.jpg"}},
       {"a/IMG.txt", "a/IMG.HEIC", "a/IMG", "a/IMG.MOV"},
       {nullptr, "photo", nullptr, "pairedVideo"}},
      {"different base names",
       {{"a/IMG_0001.HEIC", "live.heic"}, {"a/IMG_0002.MOV", "live.mov"}},
       {"a/IMG_0001.HEIC", "a/IMG_0002.MOV"},
       {nullptr, nullptr}},
      {"different folders",
       {{"a/IMG.HEIC", "live.heic"}, {"b/IMG.MOV", "live.mov"}},
       {"a/IMG.HEIC", "b/IMG.MOV"},
       {nullptr, nullptr}},
      {"one live photo from two folders",
       {{"a/IMG.HEIC", "live.heic"},
        {"a/IMG.MOV", "live.mov"},
        {"b/IMG.HEIC", "live.heic"},
        {"b/IMG.MOV", "live.mov"}},
       {"a/IMG.HEIC", "a/IMG.MOV", "b/IMG.HEIC", "b/IMG.MOV"},
       {nullptr, nullptr, nullptr, nullptr}},
      {"two photos of one identifier in a place",
       {{"a/IMG.heic", "live.heic"}, {"a/IMG.jpg", "live.jpg"}, {"a/IMG.mov", "live.mov"}},
       {"a/IMG.heic", "a/IMG.jpg", "a/IMG.mov"},
       {nullptr, nullptr, nullptr}},
      {"a movie without the still-image time",
       {{"a/IMG.HEIC", "live.heic"}, {"a/IMG.MOV", "no_still_time.mov"}},
       {"a/IMG.HEIC", "a/IMG.MOV"},
       {nullptr, nullptr}},
      {"a photo already in a group",
       {{"a/IMG.HEIC", "live.heic"}, {"a/IMG.MOV", "live.mov"}},
       {"a/IMG.HEIC", "a/IMG.MOV"},
       {nullptr, nullptr},
       kIdentifier,
       {"group-1", {}}},
      {"a URI instead of a path",
       {{"a/IMG.HEIC", "live.heic"}, {"a/IMG.MOV", "live.mov"}},
       {"file://a/IMG.HEIC", "a/IMG.MOV"},
       {nullptr, nullptr}},
      {"a blank identifier",
       {{"a/IMG.JPG", "blank_id.jpg"}, {"a/IMG.MOV", "live.mov"}},
       {"a/IMG.JPG", "a/IMG.MOV"},
       {nullptr, nullptr}},
      {"a NUL-holding identifier",
       {{"b/IMG.JPG", "nul_id.jpg"}, {"b/IMG.MOV", "live.mov"}},
       {"b/IMG.JPG", "b/IMG.MOV"},
       {nullptr, nullptr}},
      {"a 513-byte identifier",
       {{"c/IMG.JPG", "long_id.jpg"}, {"c/IMG.MOV", "live.mov"}},
       {"c/IMG.JPG", "c/IMG.MOV"},
       {nullptr, nullptr}},
      {"the next tag 17 after an unusable one",
       {{"a/IMG.JPG", "second_id.jpg"}, {"a/IMG.MOV", "second_id.mov"}},
       {"a/IMG.JPG", "a/IMG.MOV"},
       {"photo", "pairedVideo"}},
      {"the next HEIC tag 17 after an empty one",
       {{"a/IMG.HEIC", "second_id.heic"}, {"a/IMG.MOV", "live.mov"}},
       {"a/IMG.HEIC", "a/IMG.MOV"},
       {"photo", "pairedVideo"}},
      {"a 512-byte identifier",
       {{"a/IMG.JPG", "max_id.jpg"}, {"a/IMG.MOV", "max_id.mov"}},
       {"a/IMG.JPG", "a/IMG.MOV"},
       {"photo", "pairedVideo"},
       longId},
      {"a FIFO named like the movie",
       {{"a/IMG.HEIC", "live.heic"}, {"a/IMG.MOV", "fifo"}},
       {"a/IMG.HEIC", "a/IMG.MOV"},
       {nullptr, nullptr}},
      {"photos without any movie",
       {{"a/IMG.HEIC", "live.heic"}, {"a/IMG.JPG", "live.jpg"}},
       {"a/IMG.HEIC", "a/IMG.JPG"},
       {nullptr, nullptr}},
      {"hidden names, whose only dot starts them",
       {{"a/.HEIC", "live.heic"}, {"a/.MOV", "live.mov"}},
       {"a/.HEIC", "a/.MOV"},
       {nullptr, nullptr}},
      {"a last name of two dots and an extension",
       {{"a/..HEIC", "live.heic"}, {"a/..MOV", "live.mov"}},
       {"a/..HEIC", "a/..MOV"},
       {"photo", "pairedVideo"}},
      {"files that do not exist", {}, {"a/IMG.HEIC", "a/IMG.MOV"}, {nullptr, nullptr}},
      {"nothing selected", {}, {}, {}},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse names such as "a/IMG.MOV", so a file left by an earlier case could form a pair
    // or stand where a FIFO must go.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    for (const auto& [name, source] : c.files) place(name, source);
    MethodList items;
    for (std::size_t i = 0; i < c.uris.size(); ++i) {
      const std::string& uri = c.uris[i];
      // A uri with a scheme is sent untouched to show that it isn't treated as a path. Others
      // become paths inside the temporary folder, with ".." kept for the channel to resolve.
      std::string path = uri.find("://") != std::string::npos ? uri : (dir / uri).string();
      // Items past the end of groupIds get a null group id, which counts as not yet grouped.
      items.push_back(item(path, i < c.groupIds.size() ? c.groupIds[i] : MethodValue()));
    }
    // The request holds a copy of items, so the originals remain for comparison.
    MethodValue answer = call(io, *bus, "expandLivePhotoSelections", MethodMap{{"items", items}});
    const MethodList* answered = answer.getIf<MethodList>();
    ASSERT_NE(answered, nullptr);
    // Stops before the loop below could index past the end of a shorter answer.
    ASSERT_EQ(answered->size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(c.uris[i]);
      // Starting from the item as sent means that a change to any key other than the two set below
      // fails the comparison, and so does a swapped order.
      MethodMap expected = *items[i].getIf<MethodMap>();
      if (c.roles[i] != nullptr) {
        // Computed with the policy's own function, so this shows only that the channel uses it;
        // the exact text of a group id is fixed in a separate test below.
        expected["resourceGroupId"] = LivePhotoPairingPolicy::stableGroupId(c.groupIdentifier);
        expected["resourceRole"] = c.roles[i];
      }
      EXPECT_EQ((*answered)[i], MethodValue(expected));
    }
  }
}

TEST_F(ChannelFixture, RefusesMalformedArgumentsAtOnce) {
  // The arguments must be a map whose "items" is a list made up solely of maps. One null after a
  // good item is enough to refuse the whole request.
  const std::vector<MethodValue> malformed = {
      {},
      MethodList{},
      MethodMap{},
      MethodMap{{"items", "a.heic"}},
      MethodMap{{"items", MethodMap{}}},
      MethodMap{{"items", MethodList{item("a.heic"), MethodValue()}}},
      MethodMap{{"items", MethodList{MethodList{}}}},
  };
  for (const MethodValue& arguments : malformed) {
    try {
      call(io, *bus, "expandLivePhotoSelections", arguments);
      // Records a failure without throwing, so the handler below can't hide it. An exception of
      // another type would leave the loop and fail the test.
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), "invalid_live_photo_selection");
      EXPECT_EQ(error.message(), std::optional<std::string>("Invalid Live Photo selection"));
    }
  }
  // An unknown method is reported as a missing plugin even though its arguments are well formed.
  EXPECT_THROW(call(io, *bus, "expandSelections", MethodMap{{"items", MethodList{}}}), MissingPluginError);
  // An item map that is empty, or whose "uri" is not text, passes the check and comes back unchanged.
  MethodList odd = {MethodMap{}, MethodMap{{"uri", 5}}};
  // The check looks at the shape of the list and not inside the maps, so odd items are passed
  // through and not refused.
  EXPECT_EQ(call(io, *bus, "expandLivePhotoSelections", MethodMap{{"items", odd}}), MethodValue(odd));
}

TEST(LivePhotoPairingPolicy, GroupIdentifierIsTheHexSha256OfTheIdentifier) {
  EXPECT_EQ(LivePhotoPairingPolicy::stableGroupId("abc"),
            "live-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Five characters of "live-" plus 64 hex digits make 69.
  EXPECT_EQ(LivePhotoPairingPolicy::stableGroupId("abc").size(), 69u);
  EXPECT_EQ(livePhotoResourceRole("pairedVideo"), LivePhotoResourceRole::pairedVideo);
  // Text that isn't a role name gives no value; "video" alone doesn't stand for "pairedVideo".
  EXPECT_EQ(livePhotoResourceRole("video"), std::nullopt);
}

TEST(LivePhotoPairingPolicy, PairsOnlyOnePhotoWithOneMovie) {
  using enum LivePhotoResourceRole;
  // Each entry is an item's index, its identifier and its role. A has photo 0 and movie 2 and
  // pairs. B has movie 4 but two photos, 1 and 3, so none of its items is assigned. C has only
  // movie 5.
  auto assignments = LivePhotoPairingPolicy::assignments({{0, "A", photo},
                                                          {1, "B", photo},
                                                          {2, "A", pairedVideo},
                                                          {3, "B", photo},
                                                          {4, "B", pairedVideo},
                                                          {5, "C", pairedVideo}});
  std::string groupA = LivePhotoPairingPolicy::stableGroupId("A");
  // Keyed by the index given in the input, not by position in the result. Unpaired items have no
  // entry at all.
  std::map<std::size_t, LivePhotoPairAssignment> expected = {{0, {groupA, photo}},
                                                             {2, {groupA, pairedVideo}}};
  EXPECT_EQ(assignments, expected);
}

}  // namespace
}  // namespace marrobel
