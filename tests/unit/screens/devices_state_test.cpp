/*
 * Turns grants and announced peers into the three device sections, and follows folder changes and
 * trust removal from a prompt's answer to the trusted store. Tests write to the fixture's
 * `trusted` store and get the presenter through `state()`, which makes it on first use. They then
 * read a model directly with `build()`, or run a coroutine with `run()` and look at the store, the
 * recorded prompts and the notices. The last test instead moves the manual clock and counts the
 * models in `published`.
 */
#include "app/screens/devices_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/identity/trusted_device_repository.hpp"
#include "unit/screens/devices_support.hpp"

namespace marrobel {
namespace {

using testing::Steps;

using testing::DevicesFixture;
using testing::peer;

class DevicesStateTest : public DevicesFixture {};

TEST_F(DevicesStateTest, PeersSplitIntoNearbyTrustedOnlineAndOfflineByMatchingKeys) {
  auto kitchen = peer(1, "kitchen", "Kitchen laptop", "linux");
  auto phone = peer(2, "phone", "Pocket", "android");
  auto moved = peer(3, "moved", "Old tablet", "iOS");
  auto stranger = peer(4, "stranger", "Hall PC", "windows");
  auto away = peer(5, "away", "Attic", "linux");
  // The stranger gets no grant, so it can be nearby only. Attic gets one but is left out of the
  // announced list below, which makes it offline.
  for (auto* p : {&kitchen, &phone, &moved, &away}) {
    trusted.applyRemoteGrant(p->instance.deviceKey, p->instance.identityPublicKey, p->instance.instanceId,
                             p->instance.name, p->instance.platform, {});
  }
  // The moved device now announces another key: offline among the trusted, and nearby as a new peer.
  auto movedNow = peer(9, "moved", "Old tablet", "iOS");
  const auto sections =
      deriveDeviceSections({kitchen.instance, phone.instance, movedNow.instance, stranger.instance}, trusted);
  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.instanceId);
    return out;
  };
  // Compared unsorted: nearby peers keep the order in which they were passed in. The two trusted
  // lists are sorted first, so their order is left open.
  EXPECT_EQ(ids(sections.nearby), (std::vector<std::string>{"moved", "stranger"}));
  auto online = ids(sections.trustedOnline);
  std::sort(online.begin(), online.end());
  EXPECT_EQ(online, (std::vector<std::string>{"kitchen", "phone"}));
  auto offline = ids(sections.offline);
  std::sort(offline.begin(), offline.end());
  EXPECT_EQ(offline, (std::vector<std::string>{"away", "moved"}));
}

TEST_F(DevicesStateTest, RowsShowDetailAndFolderLinesAndTheEmptySections) {
  auto model = state().build();
  EXPECT_EQ(model->nearby.count, "0 devices");
  EXPECT_EQ(model->nearby.emptyText, "Local network service temporarily unavailable");
  EXPECT_EQ(model->trusted.emptyText, "No trusted devices are online");
  EXPECT_EQ(model->offline.emptyText, "No offline trusted devices");

  auto kitchen = peer(1, "kitchen", "Kitchen <b>laptop</b>", "linux");
  trusted.applyRemoteGrant(kitchen.instance.deviceKey, kitchen.instance.identityPublicKey, "kitchen",
                           kitchen.instance.name, "linux", {});
  // A second call for the same device adds this side's permission and folder to the remote grant.
  // Pocket below gets the grant alone, so the two rows differ in their folder texts.
  trusted.trustIncomingPeer(kitchen.instance.deviceKey, kitchen.instance.identityPublicKey, "kitchen",
                            kitchen.instance.name, "linux", (dir / "Inbox").string());
  auto pocket = peer(2, "pocket", "Pocket", "android");
  trusted.applyRemoteGrant(pocket.instance.deviceKey, pocket.instance.identityPublicKey, "pocket", "Pocket",
                           "android", {});
  // `build()` reads the store afresh, so the same presenter shows the new grants without moving
  // the clock.
  model = state().build();
  ASSERT_EQ(model->offline.rows.size(), 2u);
  EXPECT_EQ(model->offline.count, "2 devices");
  const auto& rows = model->offline.rows;
  // Returns a copy of the row. The id must be present, because the search result is dereferenced
  // without comparing it to the end.
  auto byId = [&](const std::string& id) {
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.instanceId == id; });
  };
  const auto k = byId("kitchen");
  EXPECT_EQ(k.name, "Kitchen <b>laptop</b>");  // shown as it is, as plain text
  EXPECT_EQ(k.subtitle, "linux · Offline");
  EXPECT_EQ(k.detailLine,
            "Transfers can be queued while offline · The other device allows automatic receiving · "
            "This device allows automatic receiving · Public-key fingerprint " +
                DeviceIdentityService::fingerprint(kitchen.instance.identityPublicKey));
  // The row shows just the last part of the stored path: `dir / "Inbox"` becomes "Inbox".
  EXPECT_EQ(k.folderLine, "Always receive to Inbox");
  EXPECT_EQ(k.folderButton, "Change");
  const auto p = byId("pocket");
  EXPECT_TRUE(p.phone);
  EXPECT_FALSE(k.phone);
  EXPECT_EQ(p.folderLine, "No receive folder selected");
  EXPECT_EQ(p.folderButton, "Choose folder");
}

TEST_F(DevicesStateTest, FolderChangeIsStoredWhileOfflineAndCancellingChangesNothing) {
  auto pocket = peer(2, "pocket", "Pocket", "android");
  trusted.applyRemoteGrant(pocket.instance.deviceKey, pocket.instance.identityPublicKey, "pocket", "Pocket",
                           "android", {});
  // `prompts.folder` is still empty, which stands for a cancelled panel. The label is recorded all
  // the same, proving that the panel was opened.
  run(state().changeFolder("pocket"));
  EXPECT_EQ(prompts.labels, (std::vector<std::string>{"Allow this folder"}));
  EXPECT_TRUE(trusted.find("pocket")->localFolders.empty());
  EXPECT_TRUE(pages.notices.empty());

  prompts.folder = (dir / "Phone photos").string();
  run(state().changeFolder("pocket"));
  const auto device = trusted.find("pocket");
  ASSERT_EQ(device->localFolders.size(), 1u);
  EXPECT_EQ(device->localFolders[0].name, "Phone photos");
  // Choosing a folder also turns on automatic receiving; the remote grant came with no local
  // folder.
  EXPECT_TRUE(device->acceptIncoming);
  EXPECT_EQ(pages.notices,
            (std::vector<std::string>{"Folder saved and will sync when the device reconnects"}));
}

TEST_F(DevicesStateTest, RemoveTrustAsksAndRemovesOnlyOnConfirmationAlsoWhileOffline) {
  auto pocket = peer(2, "pocket", "Pocket", "android");
  trusted.applyRemoteGrant(pocket.instance.deviceKey, pocket.instance.identityPublicKey, "pocket", "Pocket",
                           "android", {});
  // The answer is an index into the question's buttons: 0 is "Cancel" and 1 is "Remove trust".
  prompts.answer = 0;
  run(state().revoke("pocket"));
  ASSERT_EQ(prompts.questions.size(), 1u);
  EXPECT_EQ(prompts.questions[0].title, "Remove trust?");
  EXPECT_EQ(
      prompts.questions[0].message,
      "After trust is removed, Pocket cannot queue transfers or receive automatically to the fixed folder.");
  EXPECT_EQ(prompts.questions[0].buttons, (std::vector<std::string>{"Cancel", "Remove trust"}));
  EXPECT_TRUE(trusted.find("pocket"));
  prompts.answer = std::nullopt;  // dismissed
  run(state().revoke("pocket"));
  EXPECT_TRUE(trusted.find("pocket"));
  prompts.answer = 1;
  run(state().revoke("pocket"));
  EXPECT_FALSE(trusted.find("pocket"));
  // The device is gone from the store, but its id stays among the pending revocations, as no
  // connection exists here to tell the other side.
  EXPECT_TRUE(trusted.pendingRevocations().contains("pocket"));
}

TEST_F(DevicesStateTest, ChangesAreCoalescedAndStopAfterDispose) {
  // Creates the presenter before the changes; without this call nothing would be listening to the
  // store.
  state();
  auto pocket = peer(2, "pocket", "Pocket", "android");
  // Ten changes with no time passing between them must give one model after the interval. They
  // share one id, so that model has one row.
  for (int i = 0; i < 10; ++i) {
    trusted.applyRemoteGrant(pocket.instance.deviceKey, pocket.instance.identityPublicKey, "pocket",
                             "Pocket " + std::to_string(i), "android", {});
  }
  clock.advance(DevicesPresenter::kMinInterval);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]->offline.rows.size(), 1u);
  presenter->dispose();
  // This is a real change to the store, and three full intervals follow, so a presenter still
  // listening would publish a second model.
  trusted.revoke("pocket");
  clock.advance(DevicesPresenter::kMinInterval * 3);
  EXPECT_EQ(published.size(), 1u);
}

}  // namespace
}  // namespace marrobel
