/*
 * Feeds awkward os-release lines to the parser, then reads the real machine and checks facts that
 * do not depend on its particular name or version.
 */
#include "app/platform/device_info.hpp"

#include <gtest/gtest.h>

namespace marrobel::platform {}
namespace marrobel {
using namespace marrobel::platform;
}  // namespace marrobel

namespace marrobel {
namespace {

TEST(DeviceInfoTest, ParsesOsReleaseQuotingAndSkipsJunk) {
  auto values = parseOsRelease(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "VERSION_ID=\"12\"\r\n"
      "ID=debian\n"
      "NAME='Single Quoted'\n"
      "ESCAPED=\"a \\\"b\\\" \\\\c\"\n"
      "BROKEN=\"unterminated\n"
      "no equals sign\n"
      "=novalue\n"
      "EMPTY=\n");
  EXPECT_EQ(values["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  // This line ends in CR LF, and the carriage return must not reach the value.
  EXPECT_EQ(values["VERSION_ID"], "12");
  EXPECT_EQ(values["ID"], "debian");
  EXPECT_EQ(values["NAME"], "Single Quoted");
  EXPECT_EQ(values["ESCAPED"], "a \"b\" \\c");
  // Asked with count, since operator[] would insert the key and upset the size below.
  EXPECT_EQ(values.count("BROKEN"), 0u);
  EXPECT_EQ(values["EMPTY"], "");
  // Ten lines leave six names: the comment, the unterminated quote, the line without an equals
  // sign and the one without a name are dropped.
  EXPECT_EQ(values.size(), 6u);
}

TEST(DeviceInfoTest, ReadsThisMachine) {
  DeviceInfo info = readDeviceInfo();
  EXPECT_EQ(info.platform, "Linux");
  EXPECT_FALSE(info.systemName.empty());
  EXPECT_FALSE(info.systemVersion.empty());
  EXPECT_EQ(info.hostName, readHostName());
}

}  // namespace
}  // namespace marrobel
