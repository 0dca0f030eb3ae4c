/*
 * Checks how a trusted device record is written to JSON, read back, queried and copied. One sample
 * device feeds the round trip and the lookups, while the reading tests start from raw JSON text.
 * Those tests separate two outcomes: null or absent members take defaults, and a scalar of the
 * wrong type ends the read with FormatError. Times hang on one fixed instant, so the expected
 * values don't depend on the clock.
 */
#include "app/models/trusted_device.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/utils/errors.hpp"

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const DateTime kNow = fromEpochMillis(1'781'000'000'000);

TrustedDevice sampleDevice() {
  TrustedDevice device;
  device.instanceId = "peer-1";
  device.deviceKey = "key";
  device.identityPublicKey = "public";
  device.name = "Studio";
  device.platform = "Linux";
  // The extra 123 microseconds would be lost if the stored time stopped at milliseconds.
  device.trustedAt = kNow - 1h + 123us;
  device.lastSeenAt = kNow;
  device.acceptIncoming = true;
  device.canSendDeferred = true;
  // One folder has a path and one has none, so both stored forms of the path occur.
  device.localFolders = {{"aaaa", "Inbox", "/srv/inbox"}, {"bbbb", "Other", std::nullopt}};
  device.remoteFolders = {{"cccc", "Receive files", std::nullopt}};
  return device;
}

TEST(TrustedDeviceTest, StoredFormHasTheMembersInOrderAndRoundTrips) {
  const TrustedDevice device = sampleDevice();
  const json::object stored = device.toJson();
  // A vector keeps the iteration order, so a moved member fails the comparison as well as a
  // renamed one.
  std::vector<std::string> keys;
  for (const auto& member : stored) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instanceId", "deviceKey", "identityPublicKey", "name",
                                            "platform", "trustedAt", "lastSeenAt", "acceptIncoming",
                                            "canSendDeferred", "localFolders", "remoteFolders"}));
  EXPECT_EQ(json::serialize(stored.at("localFolders")),
            R"([{"id":"aaaa","name":"Inbox","path":"/srv/inbox"},{"id":"bbbb","name":"Other","path":null}])");
  // Unlike a local folder, which writes a missing path as null, a remote folder has no path member
  // at all.
  EXPECT_EQ(json::serialize(stored.at("remoteFolders")), R"([{"id":"cccc","name":"Receive files"}])");
  EXPECT_EQ(stored.at("lastSeenAt").as_string(), formatIsoLocal(kNow));

  // The fallback time differs from both sample times, so a reader that used it in place of a
  // stored time would be noticed.
  const TrustedDevice back =
      TrustedDevice::fromJson(json::parse(json::serialize(stored)).as_object(), kNow + 5h);
  EXPECT_EQ(back, device);
}

TEST(TrustedDeviceTest, ReadingFillsDefaultsAndSkipsBadFolders) {
  const auto device = TrustedDevice::fromJson(
      json::parse(R"({"instanceId":null,"acceptIncoming":null,"localFolders":"x","trustedAt":"yesterday",
                      "remoteFolders":[1,{"id":""},{"id":"r1","path":"/their/path"},{"name":"no id"},{"id":"r2"}]})")
          .as_object(),
      kNow);
  EXPECT_EQ(device.instanceId, "");
  EXPECT_EQ(device.name, "Unnamed device");
  EXPECT_EQ(device.platform, "unknown");
  // "yesterday" is a string but no date, so the time passed in is used instead of an error.
  EXPECT_EQ(device.trustedAt, kNow);
  EXPECT_EQ(device.lastSeenAt, kNow);
  EXPECT_FALSE(device.acceptIncoming);
  EXPECT_FALSE(device.canSendDeferred);
  EXPECT_TRUE(device.localFolders.empty());
  // The number, the empty id and the absent id are dropped. The path sent for r1 is dropped too,
  // though its entry stays.
  EXPECT_EQ(device.remoteFolders, (std::vector<TrustedFolder>{{"r1", "Receive files", std::nullopt},
                                                              {"r2", "Receive files", std::nullopt}}));
}

TEST(TrustedDeviceTest, MembersOfAnotherTypeFailTheRead) {
  const char* bad[] = {
      R"({"instanceId":5})",
      R"({"name":true})",
      R"({"acceptIncoming":"yes"})",
      R"({"trustedAt":1781000000})",
      R"({"canSendDeferred":1})",
      R"({"localFolders":[{"id":7}]})",
      R"({"remoteFolders":[{"id":"x","name":[]}]})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(TrustedDevice::fromJson(json::parse(text).as_object(), kNow), FormatError) << text;
  }
}

TEST(TrustedDeviceTest, FolderLookups) {
  TrustedDevice device = sampleDevice();
  EXPECT_EQ(device.localFolder("bbbb")->id, "bbbb");
  // An unknown id falls back to the first folder, and only an empty list gives no result.
  EXPECT_EQ(device.localFolder("unknown")->id, "aaaa");
  EXPECT_EQ(device.localFolder("")->id, "aaaa");
  EXPECT_EQ(device.localFolder()->id, "aaaa");
  EXPECT_EQ(device.defaultRemoteFolder()->id, "cccc");
  device.localFolders.clear();
  device.remoteFolders.clear();
  EXPECT_FALSE(device.localFolder("aaaa"));
  EXPECT_FALSE(device.defaultRemoteFolder());

  // Designated initializers must follow the declaration order of the fields, so canSendDeferred
  // has to come before name.
  const auto copy = sampleDevice().copyWith({.canSendDeferred = false, .name = "Renamed"});
  EXPECT_FALSE(copy.canSendDeferred);
  EXPECT_EQ(copy.name, "Renamed");
  EXPECT_EQ(copy.trustedAt, sampleDevice().trustedAt);
  EXPECT_TRUE(copy.acceptIncoming);

  EXPECT_EQ(json::serialize(TrustedFolder{"i", "n", "/p"}.toJson(false)), R"({"id":"i","name":"n"})");
  // A folder read alone accepts an absent id as empty; within a device's list such an entry is
  // skipped.
  EXPECT_EQ(TrustedFolder::fromJson(json::parse(R"({"path":null})").as_object()),
            (TrustedFolder{"", "Receive files", std::nullopt}));
}

}  // namespace
}  // namespace marrobel
