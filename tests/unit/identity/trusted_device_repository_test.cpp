/*
 * Checks the list of trusted devices and the revocations still to be delivered, from the calls
 * that change them to the JSON text in the preference store. Each test drives one repository over
 * a temporary file with a manual clock, counts listener calls, and often opens a second repository
 * on the same file to see what a restart would load. Two directions of trust meet in one record:
 * accepting files from the peer with local folders, and the peer's grant to send with remote
 * folders. Most changes are therefore checked for what they leave alone as well as for what they
 * alter.
 */
#include "app/services/identity/trusted_device_repository.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>

#include "app/platform/preference_store.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "identity_test_support.hpp"

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kDevicesKey(TrustedDeviceRepository::devicesKey);
const std::string kRevocationsKey(TrustedDeviceRepository::revocationsKey);

// The key id and public key come from the same seed and so belong together; tests break that link
// by mixing the fields of two peers.
struct Peer {
  std::string instanceId;
  std::string publicKey;
  std::string deviceKey;
  std::string name;

  ReceiverInstance receiver() const {
    ReceiverInstance r;
    r.instanceId = instanceId;
    r.deviceKey = deviceKey;
    r.identityPublicKey = publicKey;
    r.name = name;
    r.platform = "Linux";
    return r;
  }
};

// The seed byte alone decides the keys. Calling this with a known instance id and another byte, as
// in makePeer("peer-a", 9), gives a device that claims the same id with a different identity.
Peer makePeer(const std::string& instanceId, std::uint8_t seedByte) {
  const auto identity = DeviceIdentityService::fromSeed(Bytes(32, seedByte));
  return {instanceId, identity.publicKey(), identity.keyId(), "Device " + instanceId};
}

// The order of the members matters, since each initializer uses earlier ones: the clock needs the
// io context, the repository needs the store and clock, and the listener needs the repository and
// its counter. Destruction runs the other way round.
class TrustedDeviceRepositoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::filesystem::path prefsFile = dir.path() / "prefs.json";
  std::shared_ptr<PreferenceStore> prefs = PreferenceStore::open(prefsFile);
  std::unique_ptr<TrustedDeviceRepository> repo = makeRepository(*prefs);
  int notifications = 0;
  ListenerHandle listener = repo->addListener([this] { ++notifications; });

  const Peer a = makePeer("peer-a", 1);
  const Peer b = makePeer("peer-b", 2);
  const Peer c = makePeer("peer-c", 3);

  std::unique_ptr<TrustedDeviceRepository> makeRepository(PreferenceStore& store) {
    // The time is read at each call, so clock.advance affects a repository that already exists.
    return std::make_unique<TrustedDeviceRepository>(store, [this] { return toDateTime(clock.systemNow()); });
  }
  DateTime now() { return toDateTime(clock.systemNow()); }

  // A fresh repository over a fresh store opened from the same file: what the next start would see.
  std::unique_ptr<TrustedDeviceRepository> reloaded() {
    // The store writes behind, so pending changes must reach the file before it is opened again.
    prefs->flushBlocking();
    reopened = PreferenceStore::open(prefsFile);
    auto fresh = makeRepository(*reopened);
    fresh->load();
    return fresh;
  }
  // Owns the store that the repository returned by reloaded() refers to. Another call replaces it,
  // so use one result before asking for the next.
  std::shared_ptr<PreferenceStore> reopened;

  // Without a folder the call passes nullopt, which keeps the folders already recorded.
  TrustedDevice trust(const Peer& peer, std::optional<std::string> folder = std::nullopt) {
    return repo->trustIncomingPeer(peer.deviceKey, peer.publicKey, peer.instanceId, peer.name, "Linux",
                                   folder);
  }
  TrustedDevice grant(const Peer& peer, std::vector<TrustedFolder> folders) {
    return repo->applyRemoteGrant(peer.deviceKey, peer.publicKey, peer.instanceId, peer.name, "Linux",
                                  std::move(folders));
  }
  std::vector<std::string> order(const TrustedDeviceRepository& r) const {
    std::vector<std::string> ids;
    for (const auto& d : r.devices()) ids.push_back(d.instanceId);
    return ids;
  }
  // Going through toJson gives the stored format, and fields not set here keep their defaults.
  json::object storedDevice(const Peer& peer) const {
    auto d = TrustedDevice{};
    d.instanceId = peer.instanceId;
    d.deviceKey = peer.deviceKey;
    d.identityPublicKey = peer.publicKey;
    d.name = peer.name;
    return d.toJson();
  }
};

TEST_F(TrustedDeviceRepositoryTest, LoadKeepsEveryGoodRecordAroundBadOnes) {
  json::array list;
  list.push_back(storedDevice(a));
  // The key id of c does not belong to the public key of b, so the record must be dropped.
  json::object wrongKey = storedDevice(b);
  wrongKey["deviceKey"] = c.deviceKey;
  list.push_back(wrongKey);
  json::object noPublicKey = storedDevice(b);
  noPublicKey.erase("identityPublicKey");
  list.push_back(noPublicKey);
  json::object badType = storedDevice(b);
  badType["name"] = 5;
  list.push_back(badType);  // unreadable: must not cost the records after it
  list.push_back(7);
  // Wrong types in these two fields do not cost the record: they read as false and as an empty
  // list. This is the only record of b that survives, so its presence in the result shows the
  // fallback at work.
  json::object nulls = storedDevice(b);
  nulls["acceptIncoming"] = nullptr;
  nulls["localFolders"] = "x";
  list.push_back(nulls);
  list.push_back(storedDevice(c));
  prefs->setString(kDevicesKey, json::serialize(list));
  // Only peer-x has both a non-empty id and a non-empty string key; the other three entries are
  // skipped one by one.
  prefs->setString(kRevocationsKey, R"({"peer-x":"key-x","":"k","peer-y":"","peer-z":5})");

  repo->load();
  EXPECT_EQ(order(*repo), (std::vector<std::string>{"peer-a", "peer-b", "peer-c"}));
  EXPECT_FALSE(repo->find("peer-b")->acceptIncoming);
  EXPECT_TRUE(repo->find("peer-b")->localFolders.empty());
  EXPECT_EQ(repo->pendingRevocations(), (std::map<std::string, std::string>{{"peer-x", "key-x"}}));
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(prefs->getString(kDevicesKey), json::serialize(list));  // nothing written back
}

TEST_F(TrustedDeviceRepositoryTest, LoadIgnoresTextThatIsNotTheRightKindOfJson) {
  for (const char* text : {"not json", "{}", "\"x\"", ""}) {
    prefs->setString(kDevicesKey, text);
    // An object is valid for revocations and an array is valid for devices, so in the "{}" round
    // the revocations get "[]" to make both wrong. Comparing with std::string compares the
    // characters, not the pointers.
    prefs->setString(kRevocationsKey, text == std::string("{}") ? "[]" : text);
    repo->load();
    EXPECT_TRUE(repo->devices().empty()) << text;
    EXPECT_TRUE(repo->pendingRevocations().empty()) << text;
  }
}

TEST_F(TrustedDeviceRepositoryTest, TrustIncomingPeerRecordsFoldersAndClearsRevocations) {
  const auto first = trust(a, "/srv/inbox/");
  EXPECT_TRUE(first.acceptIncoming);
  EXPECT_FALSE(first.canSendDeferred);
  ASSERT_EQ(first.localFolders.size(), 1u);
  EXPECT_EQ(first.localFolders[0].name, "inbox");
  // The path is kept as given, with its trailing slash, while the id is computed from the
  // normalized path.
  EXPECT_EQ(first.localFolders[0].path, "/srv/inbox/");
  EXPECT_EQ(first.localFolders[0].id, TrustedDeviceRepository::folderId("peer-a", "/srv/inbox"));
  EXPECT_EQ(notifications, 1);

  // Moving the clock separates trustedAt, which must stay, from lastSeenAt, which must follow.
  clock.advance(10s);
  const auto again = trust(a);  // no path: keeps the folder
  EXPECT_EQ(again.localFolders, first.localFolders);
  EXPECT_EQ(again.trustedAt, first.trustedAt);
  EXPECT_EQ(again.lastSeenAt, now());
  const auto moved = trust(a, "/data/other");
  // A new path replaces the earlier folder instead of adding a second one.
  ASSERT_EQ(moved.localFolders.size(), 1u);
  EXPECT_EQ(moved.localFolders[0].name, "other");

  repo->revoke("peer-a");
  EXPECT_EQ(repo->pendingRevocations().count("peer-a"), 1u);
  // Trusting the peer again cancels the waiting revocation; otherwise it would later be told that
  // the renewed trust had ended.
  trust(a, "/x");
  EXPECT_TRUE(repo->pendingRevocations().empty());
  EXPECT_TRUE(reloaded()->pendingRevocations().empty());

  // A root folder and a blank base name.
  EXPECT_EQ(trust(b, "/").localFolders[0].name, "/");
  // The last path component is two spaces, so the fixed name is used instead of a blank one.
  EXPECT_EQ(trust(b, "/srv/  /").localFolders[0].name, "Receive files");
}

TEST_F(TrustedDeviceRepositoryTest, TrustIncomingPeerReplacesARecordOfAnotherIdentity) {
  grant(a, {{"r1", "Their inbox", std::nullopt}});
  // Same instance id, other keys. Trust given locally replaces the old record, whereas a remote
  // grant in this situation is refused.
  const Peer impostor = makePeer("peer-a", 9);
  clock.advance(1s);
  const auto device = trust(impostor);
  EXPECT_EQ(device.deviceKey, impostor.deviceKey);
  EXPECT_FALSE(device.canSendDeferred);
  // Nothing granted by the old identity may pass to the new one, so the grant, its folders and the
  // trust date all start afresh.
  EXPECT_TRUE(device.remoteFolders.empty());
  EXPECT_EQ(device.trustedAt, now());
  EXPECT_EQ(repo->devices().size(), 1u);
}

TEST_F(TrustedDeviceRepositoryTest, UnverifiableIdentitiesAreRefused) {
  // The fields are device key, public key and instance id. Each row spoils one thing: an empty
  // field, a key id of another public key, or text that is no key.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {a.deviceKey, a.publicKey, ""},           {a.deviceKey, "", a.instanceId},
      {b.deviceKey, a.publicKey, a.instanceId}, {"", a.publicKey, a.instanceId},
      {a.deviceKey, "not-a-key", a.instanceId},
  };
  for (const auto& [deviceKey, publicKey, instanceId] : cases) {
    // A try block is used in place of EXPECT_THROW so that the message can be checked as well.
    try {
      repo->trustIncomingPeer(deviceKey, publicKey, instanceId, "n", "p");
      FAIL();
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.message(), "The trusted device has no verifiable public-key identity");
    }
    EXPECT_THROW(repo->applyRemoteGrant(deviceKey, publicKey, instanceId, "n", "p", {}), ArgumentError);
  }
  EXPECT_TRUE(repo->devices().empty());
  EXPECT_EQ(notifications, 0);
  // The entry was never created, so refusal happens before any write.
  EXPECT_FALSE(prefs->containsKey(kDevicesKey));
}

TEST_F(TrustedDeviceRepositoryTest, ApplyRemoteGrantKeepsIncomingTrustAndRefusesConflicts) {
  trust(a, "/srv/inbox");
  const auto before = repo->find("peer-a").value();
  // The first folder carries a path on the peer's side, which must be dropped: only its id and
  // name are recorded.
  grant(a, {{"r1", "One", "/their/path"}, {"r2", "Two", std::nullopt}});
  auto device = repo->find("peer-a").value();
  EXPECT_TRUE(device.acceptIncoming);
  EXPECT_EQ(device.localFolders, before.localFolders);
  EXPECT_TRUE(device.canSendDeferred);
  EXPECT_EQ(device.remoteFolders,
            (std::vector<TrustedFolder>{{"r1", "One", std::nullopt}, {"r2", "Two", std::nullopt}}));
  // A later grant is the full new list, so r1 and r2 disappear instead of being merged with r3.
  grant(a, {{"r3", "Three", std::nullopt}});
  EXPECT_EQ(repo->find("peer-a")->remoteFolders, (std::vector<TrustedFolder>{{"r3", "Three", std::nullopt}}));
  EXPECT_EQ(repo->find("peer-a")->trustedAt, before.trustedAt);

  // These snapshots let the refused grant below be checked for side effects in the stored text and
  // in the listener count.
  const auto storedBefore = prefs->getString(kDevicesKey);
  const int notificationsBefore = notifications;
  const Peer impostor = makePeer("peer-a", 9);
  try {
    grant(impostor, {});
    FAIL();
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "Trusted device identity conflict. Remove the old device first.");
  }
  EXPECT_EQ(repo->find("peer-a")->deviceKey, a.deviceKey);
  EXPECT_EQ(prefs->getString(kDevicesKey), storedBefore);
  EXPECT_EQ(notifications, notificationsBefore);

  // A grant from an unknown device records it without incoming trust.
  const auto fresh = grant(b, {});
  EXPECT_FALSE(fresh.acceptIncoming);
  EXPECT_TRUE(fresh.canSendDeferred);
}

TEST_F(TrustedDeviceRepositoryTest, AFolderNameWithALoneSurrogateIsStoredAsUtf8AndReadBack) {
  // A peer's grant may name a folder with an escaped lone surrogate, kept in its three-byte form; the stored
  // list escapes it again, so that it stays UTF-8 and the next start still reads every device.
  const std::string name = "Inbox \xED\xA0\x80";
  grant(a, {{"r1", name, std::nullopt}});
  trust(b);
  const auto stored = prefs->getString(kDevicesKey).value();
  // The byte 0xED starts the raw form of the surrogate, so its absence shows that the escape was
  // used instead.
  EXPECT_EQ(stored.find("\xED"), std::string::npos);
  EXPECT_NE(stored.find(R"(Inbox \ud800)"), std::string::npos);
  const auto fresh = reloaded();
  EXPECT_EQ(order(*fresh), (std::vector<std::string>{"peer-a", "peer-b"}));
  EXPECT_EQ(fresh->find("peer-a")->remoteFolders, (std::vector<TrustedFolder>{{"r1", name, std::nullopt}}));
}

TEST_F(TrustedDeviceRepositoryTest, RevokeRemoteGrant) {
  trust(a, "/srv/inbox");
  grant(a, {{"r1", "One", std::nullopt}});
  grant(b, {{"r2", "Two", std::nullopt}});

  // The keys belong together but are not those recorded for peer-a, so a device cannot withdraw
  // the grant of another.
  repo->revokeRemoteGrant("peer-a", b.deviceKey, b.publicKey);  // another identity: nothing
  EXPECT_TRUE(repo->find("peer-a")->canSendDeferred);

  repo->revokeRemoteGrant("peer-a", a.deviceKey, a.publicKey);
  // The record stays because incoming trust still needs it; only the sending half is cleared.
  const auto kept = repo->find("peer-a").value();
  EXPECT_TRUE(kept.acceptIncoming);
  EXPECT_FALSE(kept.canSendDeferred);
  EXPECT_TRUE(kept.remoteFolders.empty());
  EXPECT_EQ(kept.localFolders.size(), 1u);

  const int before = notifications;
  repo->revokeRemoteGrant("peer-b", b.deviceKey, b.publicKey);
  // This device had nothing but the grant, so with the grant gone the whole record is removed.
  EXPECT_FALSE(repo->find("peer-b"));
  EXPECT_EQ(notifications, before + 1);
  EXPECT_FALSE(reloaded()->find("peer-b"));
}

TEST_F(TrustedDeviceRepositoryTest, RevokeStoresThePendingRevocationAndAcknowledgementClearsIt) {
  trust(a);
  const int before = notifications;
  repo->revoke("peer-a");
  EXPECT_FALSE(repo->find("peer-a"));
  // The device has left the list, so the key id is kept with the revocation to tell later whether
  // an acknowledgement comes from the same identity.
  EXPECT_EQ(repo->pendingRevocations(), (std::map<std::string, std::string>{{"peer-a", a.deviceKey}}));
  EXPECT_EQ(notifications, before + 1);
  auto fresh = reloaded();
  EXPECT_EQ(fresh->pendingRevocations(), repo->pendingRevocations());
  EXPECT_TRUE(fresh->devices().empty());

  repo->markRevocationDelivered("peer-a", b.deviceKey);  // another key: nothing
  EXPECT_EQ(repo->pendingRevocations().size(), 1u);
  EXPECT_EQ(notifications, before + 1);
  repo->markRevocationDelivered("peer-a", a.deviceKey);
  EXPECT_TRUE(repo->pendingRevocations().empty());
  EXPECT_EQ(notifications, before + 2);
  EXPECT_TRUE(reloaded()->pendingRevocations().empty());

  // An unknown device: no revocation, both keys written, listeners told.
  prefs->remove(kDevicesKey);
  prefs->remove(kRevocationsKey);
  repo->revoke("nobody");
  EXPECT_TRUE(repo->pendingRevocations().empty());
  EXPECT_EQ(prefs->getString(kDevicesKey), "[]");
  EXPECT_EQ(prefs->getString(kRevocationsKey), "{}");
  EXPECT_EQ(notifications, before + 3);
}

TEST_F(TrustedDeviceRepositoryTest, ARevocationThatCannotBeWrittenYetIsWrittenByTheNextChange) {
  trust(a);
  prefs->flushBlocking();
  // The hook fails just before the new file would take the place of the old one, so the file on
  // disk keeps its earlier content.
  prefs->setBeforeRenameHookForTesting(
      [&](const std::filesystem::path&) { throw FileSystemError("disk full"); });
  repo->revoke("peer-a");  // the store writes behind: the failure is logged, not raised here
  EXPECT_THROW(prefs->flushBlocking(), FileSystemError);
  prefs->setBeforeRenameHookForTesting(nullptr);
  // Each save holds the complete state in memory, so this unrelated change also carries the
  // revocation that failed to reach the disk.
  trust(b);
  // The next start still knows it has to tell the peer.
  EXPECT_EQ(reloaded()->pendingRevocations(), (std::map<std::string, std::string>{{"peer-a", a.deviceKey}}));
}

TEST_F(TrustedDeviceRepositoryTest, MarkSeenWritesAtMostOncePerMinute) {
  trust(a);
  clock.advance(1s);
  trust(b);  // b is newer, so first
  ASSERT_EQ(order(*repo), (std::vector<std::string>{"peer-b", "peer-a"}));
  const DateTime aSeen = repo->find("peer-a")->lastSeenAt;
  const int before = notifications;

  clock.advance(58s);  // 59 s after a's last sighting
  repo->markSeen(a.receiver());
  // Below one minute even the value in memory stays as it was, so memory and file do not drift
  // apart.
  EXPECT_EQ(repo->find("peer-a")->lastSeenAt, aSeen);
  EXPECT_EQ(notifications, before);

  clock.advance(2s);  // 61 s
  repo->markSeen(a.receiver());
  EXPECT_EQ(repo->find("peer-a")->lastSeenAt, now());
  // The list is ordered by last sighting, newest first. Peer a was now seen at 61 s and b at 1 s,
  // so a moves to the front.
  EXPECT_EQ(order(*repo), (std::vector<std::string>{"peer-a", "peer-b"}));
  EXPECT_EQ(notifications, before + 1);
  EXPECT_EQ(order(*reloaded()), (std::vector<std::string>{"peer-a", "peer-b"}));

  // A receiver whose keys do not match, or that is unknown, changes nothing.
  clock.advance(2min);
  ReceiverInstance wrong = a.receiver();
  wrong.identityPublicKey = b.publicKey;
  repo->markSeen(wrong);
  repo->markSeen(c.receiver());
  EXPECT_EQ(notifications, before + 1);
}

TEST_F(TrustedDeviceRepositoryTest, MarkSeenTakesNamesOnlyFromAuthenticatedSources) {
  trust(a);
  clock.advance(5s);
  // Discovery is unsigned: anyone can announce a trusted device's public keys with another name.
  ReceiverInstance spoofed = a.receiver();
  spoofed.name = "Fake name";
  spoofed.platform = "Other";
  repo->markSeen(spoofed);
  EXPECT_EQ(repo->find("peer-a")->name, a.name);
  EXPECT_EQ(repo->find("peer-a")->platform, "Linux");

  // The name of a signed hello is taken at once.
  const int before = notifications;
  ReceiverInstance renamed = a.receiver();
  renamed.name = "New name";
  // Just 5 s have passed since the device was trusted, so the changed name must get past the
  // one-minute limit.
  repo->markSeenAuthenticated(renamed);
  EXPECT_EQ(repo->find("peer-a")->name, "New name");
  EXPECT_EQ(repo->find("peer-a")->lastSeenAt, now());
  EXPECT_EQ(notifications, before + 1);
  clock.advance(5s);
  repo->markSeenAuthenticated(renamed);  // unchanged and recent: nothing
  EXPECT_EQ(notifications, before + 1);
}

TEST_F(TrustedDeviceRepositoryTest, MarkSeenOfADeviceSeenInTheFutureWritesNothing) {
  clock.advance(1h);
  trust(a);
  json::array list;
  json::object stored = repo->find("peer-a")->toJson();
  // The time is written into the stored record and loaded, as a sighting through the repository
  // would use the current clock. The elapsed time is then minus 10 minutes, which is less than a
  // minute, so the sighting is ignored.
  stored["lastSeenAt"] = formatIsoLocal(now() + 10min);
  list.push_back(stored);
  prefs->setString(kDevicesKey, json::serialize(list));
  repo->load();
  const int before = notifications;
  repo->markSeen(a.receiver());
  EXPECT_EQ(notifications, before);
}

TEST_F(TrustedDeviceRepositoryTest, FolderIdentifiers) {
  // Independent values (Python hashlib): SHA-256 of "peer-1\0/srv/inbox", first 20 hex digits.
  EXPECT_EQ(TrustedDeviceRepository::folderId("peer-1", "/srv/inbox"), "0ccb01cbb55b0ed5daab");
  // The instance id is part of the hash, so the same folder gets a different id for each peer.
  EXPECT_EQ(TrustedDeviceRepository::folderId("peer-2", "/srv/inbox"), "f0cf6c0eb822919ccbfe");
  // These are spellings of one path. Repeated and trailing slashes, "." and ".." are resolved
  // before hashing, so the spelling cannot change the id.
  for (const char* same :
       {"/srv/inbox/", "/srv//inbox", "/srv/./inbox/.", "/srv/x/../inbox", "//srv/inbox///"}) {
    EXPECT_EQ(TrustedDeviceRepository::folderId("peer-1", same), "0ccb01cbb55b0ed5daab") << same;
  }
  const std::string cwd = std::filesystem::current_path().string();
  // A relative path is taken from the current working directory.
  EXPECT_EQ(TrustedDeviceRepository::folderId("peer-1", "inbox"),
            TrustedDeviceRepository::folderId("peer-1", cwd + "/inbox"));
  EXPECT_EQ(TrustedDeviceRepository::normalizeAbsolutePath("/../.."), "/");
  // The two ".." steps cancel b and then a, which leaves "/c". At the root a further ".." has no
  // effect, as the line above shows.
  EXPECT_EQ(TrustedDeviceRepository::normalizeAbsolutePath("/a/b/../../c/"), "/c");
}

TEST_F(TrustedDeviceRepositoryTest, LocalFoldersForPeersAndMatching) {
  trust(a, "/srv/inbox");
  grant(b, {});
  const auto folders = repo->publicLocalFoldersFor("peer-a");
  // Comparing the whole text shows that the local path is not sent to the peer: only the id and
  // the name appear.
  EXPECT_EQ(
      json::serialize(folders),
      R"([{"id":")" + TrustedDeviceRepository::folderId("peer-a", "/srv/inbox") + R"(","name":"inbox"}])");
  EXPECT_TRUE(repo->publicLocalFoldersFor("peer-b").empty());
  EXPECT_TRUE(repo->publicLocalFoldersFor("nobody").empty());

  repo->updateLocalFolder("peer-b", "/data/from-b");
  const auto updated = repo->find("peer-b").value();
  // Until now b had only a remote grant. Choosing a folder for it also turns on incoming trust.
  EXPECT_TRUE(updated.acceptIncoming);
  ASSERT_EQ(updated.localFolders.size(), 1u);
  EXPECT_EQ(updated.localFolders[0].path, "/data/from-b");
  const int before = notifications;
  repo->updateLocalFolder("nobody", "/x");
  EXPECT_EQ(notifications, before);
  EXPECT_FALSE(repo->find("nobody"));

  // A match needs the instance id, key id and public key to agree with the record. The next lines
  // spoil one of them at a time, and an empty value does not count as a wildcard.
  EXPECT_TRUE(repo->matchIdentity("peer-a", a.deviceKey, a.publicKey));
  EXPECT_FALSE(repo->matchIdentity("peer-a", b.deviceKey, a.publicKey));
  EXPECT_FALSE(repo->matchIdentity("peer-a", a.deviceKey, ""));
  EXPECT_FALSE(repo->matchIdentity("peer-a", "", a.publicKey));
  EXPECT_FALSE(repo->matchIdentity("peer-x", a.deviceKey, a.publicKey));
  EXPECT_TRUE(repo->matchReceiver(a.receiver()));
  // The record of b survives this because updateLocalFolder gave it incoming trust above, which is
  // what the matchIncoming check below relies on.
  repo->revokeRemoteGrant("peer-b", b.deviceKey, b.publicKey);  // b keeps incoming trust
  grant(c, {});
  EXPECT_TRUE(repo->matchIncoming("peer-b", b.deviceKey, b.publicKey));
  // The identity of c is right, but it only granted sending to us and was never accepted as a
  // sender.
  EXPECT_FALSE(repo->matchIncoming("peer-c", c.deviceKey, c.publicKey));
}

// The steps build on one another and must keep their order. The clock moves two minutes so that
// the sighting after it passes the one-minute limit, and trusting b again clears the revocation
// made two steps earlier.
TEST_F(TrustedDeviceRepositoryTest, TheStoreAlwaysHoldsTheLatestState) {
  // After every operation the next start would see exactly the state in memory.
  const std::vector<std::function<void()>> steps = {
      [&] { trust(a, "/srv/a"); },
      [&] {
        grant(b, {{"r", "R", std::nullopt}});
      },
      [&] { clock.advance(2min); },
      [&] { repo->markSeen(a.receiver()); },
      [&] {
        grant(a, {{"s", "S", std::nullopt}});
      },
      [&] { repo->revoke("peer-b"); },
      [&] { repo->updateLocalFolder("peer-a", "/srv/a2"); },
      [&] { trust(b); },
      [&] { repo->revokeRemoteGrant("peer-a", a.deviceKey, a.publicKey); },
      [&] { repo->revoke("peer-a"); },
      [&] { repo->markRevocationDelivered("peer-a", a.deviceKey); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    // Flushing and reopening after each step, not just at the end, shows which operation failed to
    // save, and the step index names it.
    const auto fresh = reloaded();
    EXPECT_EQ(fresh->devices(), repo->devices()) << "after step " << i;
    EXPECT_EQ(fresh->pendingRevocations(), repo->pendingRevocations()) << "after step " << i;
  }
}

}  // namespace
}  // namespace marrobel
