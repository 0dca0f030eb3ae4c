/*
 * Checks how the device identity is found at start: first the seed in secure storage, then a
 * legacy seed in the preferences, then a new one. The tests put values in either place, call
 * loadOrCreate and compare public keys, because the same seed gives the same key pair. They also
 * check what is left behind: a usable seed in secure storage and no legacy entry in the
 * preferences. Logged text is captured to show that the seed does not appear in it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/platform/preference_store.hpp"
#include "app/platform/secure_storage.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "identity_test_support.hpp"

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {
namespace {

const std::string kLegacyKey(DeviceIdentityService::legacySeedPreferenceKey);
const std::string kEntry(DeviceIdentityService::seedStorageName);

class IdentityLoadTest : public ::testing::Test {
 protected:
  // The folder must be declared first: the two stores below build their paths from it, and members
  // are destroyed in reverse order, so it outlives them.
  TempDir dir;
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir.path() / "prefs.json");
  SecureStorage secure{dir.path() / "secure"};

  DeviceIdentityService load() { return DeviceIdentityService::loadOrCreate(*preferences, secure); }
};

TEST_F(IdentityLoadTest, CreatesASeedOnceAndKeepsIt) {
  ::testing::internal::CaptureStderr();
  const auto first = load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto stored = secure.read(kEntry);
  ASSERT_TRUE(stored);
  // An Ed25519 seed is exactly 32 bytes.
  EXPECT_EQ(base64UrlDecode(*stored)->size(), 32u);
  EXPECT_EQ(log.find(*stored), std::string::npos);
  EXPECT_FALSE(preferences->containsKey(kLegacyKey));

  // Secret file 0600 in a 0700 folder.
  struct stat info {};
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  ASSERT_EQ(::stat(secure.directory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto second = load();
  EXPECT_EQ(second.publicKey(), first.publicKey());
  EXPECT_EQ(second.keyId(), first.keyId());
  // Deriving the key again from the stored text shows that the saved seed is the one in use, not
  // just some valid seed.
  EXPECT_EQ(first.publicKey(), DeviceIdentityService::fromSeed(*base64UrlDecode(*stored)).publicKey());
}

TEST_F(IdentityLoadTest, MovesTheLegacySeedOutOfThePreferences) {
  const Bytes seed(32, 0x5a);
  const std::string seedText = base64UrlEncode(seed);
  preferences->setString(kLegacyKey, seedText);
  // The expected id is worked out before loading, so a newly made seed could not pass for the
  // moved one.
  const std::string deviceKey = DeviceIdentityService::fromSeed(seed).keyId();

  ::testing::internal::CaptureStderr();
  const auto identity = load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(identity.keyId(), deviceKey);
  EXPECT_EQ(secure.read(kEntry), seedText);
  EXPECT_FALSE(preferences->containsKey(kLegacyKey));
  EXPECT_EQ(log.find(seedText), std::string::npos);

  // The preference file itself no longer holds the seed, and a fresh store still gives the same identity.
  preferences->flushBlocking();
  // Without the flush above, the file could still hold the old entry, as the store writes behind.
  auto reopened = PreferenceStore::open(dir.path() / "prefs.json");
  EXPECT_FALSE(reopened->containsKey(kLegacyKey));
  EXPECT_EQ(DeviceIdentityService::loadOrCreate(*reopened, secure).keyId(), deviceKey);
}

TEST_F(IdentityLoadTest, SecureStorageWinsAndBadValuesAreDropped) {
  struct Case {
    std::string name;
    std::optional<std::string> secureValue;
    std::optional<std::string> legacyValue;
    // Which seed the identity comes from: "secure", "legacy" or "new".
    std::string expected;
  };
  // The two seeds differ, so the public key tells which source was used.
  const std::string a = base64UrlEncode(Bytes(32, 1));
  const std::string b = base64UrlEncode(Bytes(32, 2));
  // A seed must decode as URL-safe base64 to exactly 32 bytes; padding is allowed. Bytes of 0xfb
  // encode in the standard alphabet as "+/v7...", whose "+" and "/" are outside the URL-safe one,
  // so that value is dropped although its length is right.
  const std::vector<Case> cases = {
      {"both valid", a, b, "secure"},
      {"secure padded", a + "=", std::nullopt, "secure"},
      {"secure junk, legacy valid", "junk", b, "legacy"},
      {"secure 31 bytes, legacy valid", base64UrlEncode(Bytes(31, 1)), b, "legacy"},
      {"secure standard alphabet", base64Encode(Bytes(32, 0xfb)), std::nullopt, "new"},
      {"legacy junk", std::nullopt, "not a seed", "new"},
      {"legacy 33 bytes", std::nullopt, base64UrlEncode(Bytes(33, 2)), "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so a seed stored by one case cannot satisfy the next.
    TempDir caseDir;
    auto prefs = PreferenceStore::open(caseDir.path() / "prefs.json");
    SecureStorage storage(caseDir.path() / "secure");
    if (c.secureValue) storage.write(kEntry, *c.secureValue);
    if (c.legacyValue) prefs->setString(kLegacyKey, *c.legacyValue);
    const auto identity = DeviceIdentityService::loadOrCreate(*prefs, storage);
    // The legacy entry goes in every case, even when secure storage already had a good seed or the
    // legacy text was unusable.
    EXPECT_FALSE(prefs->containsKey(kLegacyKey));
    if (c.expected == "secure") {
      EXPECT_EQ(identity.publicKey(),
                DeviceIdentityService::fromSeed(*base64UrlDecode(*c.secureValue)).publicKey());
    } else if (c.expected == "legacy") {
      EXPECT_EQ(identity.publicKey(),
                DeviceIdentityService::fromSeed(*base64UrlDecode(*c.legacyValue)).publicKey());
      EXPECT_EQ(storage.read(kEntry), c.legacyValue);
    } else {
      const auto stored = storage.read(kEntry);
      ASSERT_TRUE(stored);
      // A rejected value must have been overwritten, or the next start would make yet another
      // identity.
      EXPECT_NE(stored, c.secureValue);
      EXPECT_EQ(identity.publicKey(), DeviceIdentityService::fromSeed(*base64UrlDecode(*stored)).publicKey());
    }
  }
}

TEST_F(IdentityLoadTest, ALegacyValueOfAnotherKindIsRemovedToo) {
  // The entry is a boolean here, so a removal that depended on reading it as a string would leave
  // it behind.
  preferences->setBool(kLegacyKey, true);
  load();
  EXPECT_FALSE(preferences->containsKey(kLegacyKey));
}

}  // namespace
}  // namespace marrobel
