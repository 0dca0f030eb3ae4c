/*
 * Checks how a pairing request becomes a dialog, and how the user's answer becomes stored trust,
 * an outgoing message and a notice. Each test first calls state(), then feeds requests through
 * deliver() and works the open dialog through dialogs.current. Coroutine actions such as trust()
 * go through run(), while reject() and dismiss() are plain calls followed by settle() before
 * anything is checked. Outcomes are read from the recorded dialog models, messenger, pages.notices
 * and the trusted store.
 */
#include "app/screens/trust_pairing_state.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/identity/trusted_device_repository.hpp"
#include "app/utils/errors.hpp"
#include "unit/screens/trust_pairing_support.hpp"

namespace marrobel {
namespace {

using testing::pairingRequest;
using testing::TrustPairingFixture;

class TrustPairingStateTest : public TrustPairingFixture {
 protected:
  // The usual requester. Its seed differs from the fixture's own identity (bytes of 7) and from
  // the 2, 3, 4 and 9 used below, so that no two devices share keys.
  DeviceIdentityService kitchen = DeviceIdentityService::fromSeed(Bytes(32, 1));
};

TEST_F(TrustPairingStateTest, TrustNeedsTheConfirmationAndAFolderAndStoresAndSendsTheGrant) {
  // The fixture builds the watcher on first use, so a request delivered before this call would
  // find nobody listening.
  state();
  deliver(pairingRequest(kitchen, "kitchen"));
  ASSERT_EQ(dialogs.opened, 1);
  EXPECT_EQ(state().pairingClientId(), "kitchen");
  // Holding the shared pointer lets the test still ask isOpen() after the dialog has closed.
  auto dialog = dialogs.current;
  // This reference outlives later updates: the host keeps a shared pointer to every model it was
  // given, so growth of the list moves the pointers and not the models.
  const auto& first = dialogs.last();
  EXPECT_EQ(first.title, "Kitchen laptop wants to establish trust");
  EXPECT_EQ(
      first.message,
      "After authorization, files from Kitchen laptop will be received automatically in the folder below.");
  EXPECT_EQ(first.codeLabel, "Pairing code");
  EXPECT_EQ(first.code, identity.pairingCode(kitchen.publicKey()));
  // Each side combines its own identity with the other's public key and must reach the same code,
  // or the users could not compare the two screens.
  EXPECT_EQ(first.code, kitchen.pairingCode(identity.publicKey()));  // what the requester shows
  EXPECT_EQ(first.folderButton, "Choose receive folder");
  EXPECT_EQ(first.trustButton, "Trust device");
  EXPECT_FALSE(first.trustEnabled);

  // Neither the confirmation alone nor the folder alone enables "Trust device"; trusting before does nothing.
  dialog->setConfirmed(true);
  EXPECT_FALSE(dialogs.last().trustEnabled);
  // Confirmed but without a folder, trust() has to finish quietly: run() would rethrow an error,
  // and the next lines check that the dialog stays open and nothing is sent.
  run(dialog->trust());
  EXPECT_TRUE(dialog->isOpen());
  EXPECT_TRUE(sentTypes().empty());
  // The confirmation is withdrawn first, so that the folder is tested on its own.
  dialog->setConfirmed(false);
  prompts.folder = (dir / "From kitchen").string();
  run(dialog->chooseFolder());
  EXPECT_EQ(prompts.labels, (std::vector<std::string>{"Allow this folder"}));
  EXPECT_EQ(dialogs.last().folderButton, "Change receive folder");
  EXPECT_EQ(dialogs.last().folderPath, (dir / "From kitchen").string());
  EXPECT_FALSE(dialogs.last().trustEnabled);
  // Cancelling the panel keeps the folder.
  prompts.folder.reset();
  run(dialog->chooseFolder());
  EXPECT_EQ(dialog->folder(), (dir / "From kitchen").string());
  dialog->setConfirmed(true);
  EXPECT_TRUE(dialogs.last().trustEnabled);

  // The count before the call is the index of the first model the call adds: with five models
  // recorded, the busy one is models[5]. Looking at last() afterwards would miss this passing
  // state.
  const auto shownBefore = dialogs.models.size();
  run(dialog->trust());
  // It was busy in between: "Creating…", everything disabled.
  ASSERT_GT(dialogs.models.size(), shownBefore);
  const auto& busy = *dialogs.models[shownBefore];
  EXPECT_TRUE(busy.busy);
  EXPECT_EQ(busy.trustButton, "Creating…");
  EXPECT_FALSE(busy.trustEnabled);
  EXPECT_FALSE(dialog->isOpen());
  EXPECT_EQ(dialogs.closed, 1);

  const auto device = trusted.find("kitchen");
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->acceptIncoming);
  ASSERT_EQ(device->localFolders.size(), 1u);
  // The folder's name is the last part of the chosen path.
  EXPECT_EQ(device->localFolders[0].name, "From kitchen");
  const auto grants = messenger.sentOf("trust_granted");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].peer, "kitchen");
  // The grant must carry the public view of the folders just stored, so both are compared as
  // serialized JSON.
  EXPECT_EQ(boost::json::serialize(grants[0].message.at("folders")),
            boost::json::serialize(trusted.publicLocalFoldersFor("kitchen")));
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Kitchen laptop can now send automatically"}));
  EXPECT_FALSE(state().pairingClientId());
  EXPECT_FALSE(state().dialog());
}

// The cases share one watcher, so each answer must also leave it able to show the next request
// from the same device.
TEST_F(TrustPairingStateTest, AnswersDecideTheRejectionAndTheNotice) {
  struct Case {
    const char* name;
    // Becomes messenger.result. With false the grant is still recorded as sent and the dialog
    // still closes, but the notice says that the trust will sync later.
    bool sentResult;
    // The test is passed in as well because the trusting case needs its folder prompt and its
    // loop.
    std::function<void(PairingDialogState&, TrustPairingStateTest&)> answer;
    std::vector<std::string> types;
    std::string notice;
  };
  const std::vector<Case> cases{
      {"reject",
       true,
       [](auto& d, auto&) { d.reject(); },
       {"trust_pairing_rejected"},
       "Trust request from Kitchen laptop rejected"},
      {"dismiss",
       true,
       [](auto& d, auto&) { d.dismiss(); },
       {"trust_pairing_rejected"},
       "Trust request closed"},
      {"trusted while unreachable",
       false,
       [](auto& d, TrustPairingStateTest& test) {
         test.prompts.folder = (test.dir / "Inbox").string();
         test.run(d.chooseFolder());
         d.setConfirmed(true);
         test.run(d.trust());
       },
       {"trust_granted"},
       "Trust saved and will sync when the device reconnects"},
  };
  state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records start empty for each case, since the checks below compare whole lists.
    messenger.sent.clear();
    pages.notices.clear();
    messenger.result = c.sentResult;
    deliver(pairingRequest(kitchen, "kitchen"));
    ASSERT_TRUE(dialogs.current && dialogs.current->isOpen());
    c.answer(*dialogs.current, *this);
    settle();
    EXPECT_EQ(sentTypes(), c.types);
    if (!c.types.empty()) {
      EXPECT_EQ(messenger.sent[0].peer, "kitchen");
    }
    EXPECT_EQ(pages.notices, std::vector<std::string>{c.notice});
    EXPECT_FALSE(state().pairingClientId());
    // A trust left in the store would have the next request from kitchen granted at once, without
    // a dialog, so a case added after the trusting one would fail.
    trusted.revoke("kitchen");
  }
}

TEST_F(TrustPairingStateTest, OneDialogAtATimeAndANewRequestAfterItClosesIsShown) {
  state();
  const auto hall = DeviceIdentityService::fromSeed(Bytes(32, 2));
  deliver(pairingRequest(kitchen, "kitchen"));
  deliver(pairingRequest(kitchen, "kitchen"));
  // A different device is turned away just like a repeat from the same one; the open dialog stays
  // with kitchen.
  deliver(pairingRequest(hall, "hall", "Hall PC"));
  EXPECT_EQ(dialogs.opened, 1);
  EXPECT_EQ(state().pairingClientId(), "kitchen");
  EXPECT_TRUE(sentTypes().empty());  // dropped unanswered

  dialogs.current->reject();
  settle();
  // Hall has to ask again, as its earlier request was dropped while kitchen's dialog was open.
  deliver(pairingRequest(hall, "hall", "Hall PC"));
  EXPECT_EQ(dialogs.opened, 2);
  EXPECT_EQ(dialogs.last().title, "Hall PC wants to establish trust");
  EXPECT_EQ(state().pairingClientId(), "hall");
}

TEST_F(TrustPairingStateTest, ATrustedRequesterWithTheSameKeysGetsTheGrantAtOnceOthersAreAsked) {
  state();
  const auto other = DeviceIdentityService::fromSeed(Bytes(32, 3));
  // Stores the trust directly, with the same key id and public key that the request will carry.
  trusted.trustIncomingPeer(kitchen.keyId(), kitchen.publicKey(), "kitchen", "Kitchen laptop", "Linux",
                            (dir / "Inbox").string());
  deliver(pairingRequest(kitchen, "kitchen"));
  EXPECT_EQ(dialogs.opened, 0);
  EXPECT_FALSE(state().pairingClientId());
  ASSERT_EQ(messenger.sentOf("trust_granted").size(), 1u);
  const auto grant = messenger.sentOf("trust_granted")[0];
  EXPECT_EQ(grant.peer, "kitchen");
  EXPECT_EQ(boost::json::serialize(grant.message.at("folders")),
            boost::json::serialize(trusted.publicLocalFoldersFor("kitchen")));
  // The user did nothing here, so the automatic grant shows no notice.
  EXPECT_TRUE(pages.notices.empty());

  // The same identifier with other keys is a new device: the user decides.
  messenger.sent.clear();
  deliver(pairingRequest(other, "kitchen"));
  EXPECT_EQ(dialogs.opened, 1);
  EXPECT_TRUE(sentTypes().empty());
  // Closes this dialog first; while it is open, the phone's request below would be dropped.
  dialogs.current->dismiss();
  settle();

  // A device that only lets this one deliver to it is not trusted to deliver here: asked too.
  const auto phone = DeviceIdentityService::fromSeed(Bytes(32, 4));
  trusted.applyRemoteGrant(phone.keyId(), phone.publicKey(), "phone", "Pocket", "android", {});
  messenger.sent.clear();
  deliver(pairingRequest(phone, "phone", "Pocket"));
  EXPECT_EQ(dialogs.opened, 2);
  EXPECT_TRUE(sentTypes().empty());
}

TEST_F(TrustPairingStateTest, RequestsMissingAnIdentityValueOrACodeAreDroppedUnanswered) {
  state();
  auto noSender = pairingRequest(kitchen, "kitchen");
  noSender.fromClientId.clear();
  auto noDeviceKey = pairingRequest(kitchen, "kitchen");
  noDeviceKey.deviceKey.clear();
  auto noPublicKey = pairingRequest(kitchen, "kitchen");
  noPublicKey.identityPublicKey.clear();
  // Each request lacks exactly one value, so a failure points to the check for that value.
  for (const auto& request : {noSender, noDeviceKey, noPublicKey}) {
    deliver(request);
    EXPECT_EQ(dialogs.opened, 0);
    EXPECT_FALSE(state().pairingClientId());
  }
  // Other message types are not the watcher's.
  TrustPairingRejected rejected;
  // The sender is filled in so that a missing one cannot be the reason the event is ignored.
  rejected.fromClientId = "kitchen";
  deliver(rejected);
  EXPECT_EQ(dialogs.opened, 0);
  EXPECT_TRUE(sentTypes().empty());
  EXPECT_TRUE(pages.notices.empty());

  // Without a name or platform the dialog still opens, with "Unnamed device".
  deliver(pairingRequest(kitchen, "kitchen", ""));
  ASSERT_EQ(dialogs.opened, 1);
  EXPECT_EQ(dialogs.last().title, "Unnamed device wants to establish trust");
}

TEST_F(TrustPairingStateTest, AStoringOrSendingFailureKeepsTheDialogOpenWithTheErrorLine) {
  state();
  // A device key that is not the key's own cannot be stored.
  auto forged = pairingRequest(kitchen, "kitchen");
  // The public key still belongs to seed 1 while the device key is now that of seed 9. Neither is
  // empty, so the dialog opens and the mismatch only surfaces when trust() stores the device.
  forged.deviceKey = DeviceIdentityService::fromSeed(Bytes(32, 9)).keyId();
  deliver(forged);
  ASSERT_EQ(dialogs.opened, 1);
  auto dialog = dialogs.current;
  prompts.folder = (dir / "Inbox").string();
  run(dialog->chooseFolder());
  dialog->setConfirmed(true);
  run(dialog->trust());
  EXPECT_TRUE(dialog->isOpen());
  EXPECT_EQ(dialogs.last().error, "Could not save trust. Try again.");
  EXPECT_FALSE(dialogs.last().busy);
  // Folder and confirmation survive the failure, so the user can try again straight away.
  EXPECT_TRUE(dialogs.last().trustEnabled);
  EXPECT_EQ(dialogs.closed, 0);
  EXPECT_FALSE(trusted.find("kitchen"));
  EXPECT_TRUE(pages.notices.empty());
  dialog->reject();
  settle();
  EXPECT_EQ(sentTypes(), (std::vector<std::string>{"trust_pairing_rejected"}));

  // A failed send: the trust stays stored, the dialog open; a second try that goes through closes it and
  // clears the error line on the way.
  messenger.sent.clear();
  pages.notices.clear();
  // An exception while sending keeps the dialog open with an error, unlike a false result, which
  // closes it with the sync-later notice.
  messenger.grantFailure = std::make_exception_ptr(StateError("The signaling client is disposed"));
  deliver(pairingRequest(kitchen, "kitchen"));
  dialog = dialogs.current;
  // The prompt still answers with the Inbox folder set above.
  run(dialog->chooseFolder());
  dialog->setConfirmed(true);
  run(dialog->trust());
  EXPECT_TRUE(dialog->isOpen());
  EXPECT_EQ(dialogs.last().error, "Could not save trust. Try again.");
  EXPECT_TRUE(sentTypes().empty());
  messenger.grantFailure = nullptr;
  const auto shownBefore = dialogs.models.size();
  // Retries on the same dialog without choosing or confirming again.
  run(dialog->trust());
  EXPECT_EQ(dialogs.models[shownBefore]->error, "");
  EXPECT_FALSE(dialog->isOpen());
  EXPECT_EQ(sentTypes(), (std::vector<std::string>{"trust_granted"}));
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Kitchen laptop can now send automatically"}));
}

TEST_F(TrustPairingStateTest, DisposalClosesTheDialogAndNothingMoreIsSentOrShown) {
  state();
  deliver(pairingRequest(kitchen, "kitchen"));
  ASSERT_EQ(dialogs.opened, 1);
  auto dialog = dialogs.current;
  state().dispose();
  settle();
  EXPECT_FALSE(dialog->isOpen());
  EXPECT_EQ(dialogs.closed, 1);
  // Disposal is no answer by the user, so the requester gets no rejection.
  EXPECT_TRUE(sentTypes().empty());
  EXPECT_TRUE(pages.notices.empty());
  deliver(pairingRequest(kitchen, "kitchen"));
  EXPECT_EQ(dialogs.opened, 1);

  // A request queued for the next turn finds the window gone and opens nothing.
  watcher.reset();
  // Builds a fresh watcher, since the disposed one no longer reacts to requests.
  state();
  // Emitted directly because deliver() would run the loop until the dialog had opened.
  messenger.emit(pairingRequest(kitchen, "kitchen"));
  io.restart();
  // Runs a single handler, leaving the follow-up that opens the dialog still queued when dispose()
  // is called.
  io.run_one();  // the event reaches the watcher; its dialog is due in a later turn
  state().dispose();
  settle();
  // Still the one dialog from the first half of the test.
  EXPECT_EQ(dialogs.opened, 1);
  EXPECT_FALSE(state().pairingClientId());
}

TEST_F(TrustPairingStateTest, TextsAreShownInChinese) {
  // The language counts only in the call that creates the watcher, so it has to be given here.
  state("zh");
  deliver(pairingRequest(kitchen, "kitchen"));
  ASSERT_EQ(dialogs.opened, 1);
  EXPECT_EQ(dialogs.last().title, "Kitchen laptop 请求建立信任");
  EXPECT_EQ(dialogs.last().trustButton, "信任设备");
  EXPECT_EQ(dialogs.last().rejectButton, "拒绝");
  dialogs.current->reject();
  settle();
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"已拒绝 Kitchen laptop 的信任请求"}));
}

}  // namespace
}  // namespace marrobel
