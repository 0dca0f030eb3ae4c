/*
 * Checks how JSON text becomes a ReceiverInstance and how a picked file becomes a SelectedSource.
 * The receiver tests go through parse, which hands the top-level JSON object to fromJson. Missing
 * fields take defaults, while a name or capabilities value of the wrong type raises FormatError.
 */
#include "app/models/receiver_instance.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "app/models/selected_source.hpp"
#include "app/utils/errors.hpp"

namespace marrobel::models {}
namespace marrobel {
using namespace marrobel::models;
}  // namespace marrobel

namespace marrobel {
namespace {

ReceiverInstance parse(std::string_view text) {
  return ReceiverInstance::fromJson(boost::json::parse(text).as_object());
}

TEST(ReceiverInstance, DefaultsForMissingFields) {
  const ReceiverInstance r = parse("{}");
  EXPECT_EQ(r.instanceId, "");
  EXPECT_EQ(r.deviceKey, "");
  EXPECT_EQ(r.identityPublicKey, "");
  EXPECT_EQ(r.browser, "");
  EXPECT_EQ(r.name, "Unnamed device");
  EXPECT_EQ(r.platform, "desktop");
  EXPECT_FALSE(r.supportsResume || r.supportsContentDedupe || r.supportsStandaloneTrustedPairing ||
               r.supportsFolderTree);
  // A null capabilities value must read the same as a missing one, so the whole result equals the
  // one from an empty object.
  EXPECT_EQ(parse(R"({"capabilities": null})"), r);
}

TEST(ReceiverInstance, CapabilitiesNeedTheLiteralTrue) {
  const ReceiverInstance r = parse(R"({"instanceId": "i", "deviceKey": "k", "identityPublicKey": "p",
      "name": "Mac", "platform": "macOS", "browser": "b",
      "capabilities": {"resume": true, "contentDedupe": "true", "standaloneTrustedPairing": 1,
                       "folderTreeV1": true, "somethingElse": true}})");
  EXPECT_EQ(r.instanceId, "i");
  EXPECT_EQ(r.deviceKey, "k");
  EXPECT_EQ(r.identityPublicKey, "p");
  EXPECT_EQ(r.name, "Mac");
  EXPECT_EQ(r.platform, "macOS");
  EXPECT_EQ(r.browser, "b");
  EXPECT_TRUE(r.supportsResume);
  // Inside capabilities a wrong type is not an error: the text "true" and the number 1 both read
  // as false, and the unknown key is ignored.
  EXPECT_FALSE(r.supportsContentDedupe);
  EXPECT_FALSE(r.supportsStandaloneTrustedPairing);
  EXPECT_TRUE(r.supportsFolderTree);
}

TEST(ReceiverInstance, WrongTypesAreFormatErrors) {
  EXPECT_THROW(parse(R"({"name": 7})"), FormatError);
  EXPECT_THROW(parse(R"({"capabilities": [true]})"), FormatError);
}

TEST(SelectedSource, FromPickedFile) {
  const SelectedSource s = SelectedSource::fromXFile({"/home/u/a.jpg", "a.jpg", "image/jpeg"}, "Trip/a.jpg");
  EXPECT_EQ(s.uri, "/home/u/a.jpg");
  EXPECT_EQ(s.name, "a.jpg");
  EXPECT_EQ(s.mimeType, "image/jpeg");
  EXPECT_EQ(s.relativePath, "Trip/a.jpg");
  // Size and modification time stay unset, since the picked file supplies a path, a name and a
  // MIME type here.
  EXPECT_EQ(s.size, std::nullopt);
  EXPECT_EQ(s.modifiedAt, std::nullopt);
  EXPECT_EQ(SelectedSource::fromXFile({"/x", "x", std::nullopt}).relativePath, std::nullopt);
}

}  // namespace
}  // namespace marrobel
