// Two devices on loopback: the requester asks from its Devices view, the other device's pairing dialog shows
// the same code; the grant travels back and the requester's coordinator stores it, and a rejection reaches
// the requester as its own message.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/screens/devices_state.hpp"
#include "app/screens/trust_pairing_state.hpp"
#include "app/services/deferred_transfer_coordinator.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/store/task_repository.hpp"
#include "tools/loopback_pair.hpp"
#include "unit/screens/trust_pairing_support.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel {
namespace {

namespace asio = boost::asio;
using harness::LoopbackPair;
using namespace std::chrono_literals;

// The coordinator needs a sender, but these tests move no files: there is no active task, the
// progress is zero and both operations finish at once.
class NoSending final : public CoordinatorSender {
 public:
  std::optional<TransferTask> activeTask() const override { return std::nullopt; }
  bool awaitingReceiverResponse() const override { return false; }
  std::optional<std::string> preparationLabel() const override { return std::nullopt; }
  std::int64_t preparationCompleted() const override { return 0; }
  std::int64_t preparationTotal() const override { return 0; }
  std::int64_t displayAcknowledgedBytes() const override { return 0; }
  // The interface hands out a reference, so a real notifier has to stand behind it. Nothing in
  // this class ever fires it.
  ChangeNotifier& changes() override { return notifier; }
  // The co_return is what makes the body a coroutine; an empty body would return no awaitable at
  // all.
  asio::awaitable<void> startOrResume(TransferTask) override { co_return; }
  asio::awaitable<void> handleBackgroundExecutionExpired(std::string) override { co_return; }
  ChangeNotifier notifier;
};

// The receiving counterpart, idle in the same way.
class NoReceiving final : public CoordinatorReceiver {
 public:
  std::optional<TransferTask> activeTask() const override { return std::nullopt; }
  std::int64_t displayAcknowledgedBytes() const override { return 0; }
  ChangeNotifier& changes() override { return notifier; }
  asio::awaitable<void> handleBackgroundExecutionExpired(std::string) override { co_return; }
  ChangeNotifier notifier;
};

// A platform that serves no channel method: invoking one fails with MissingPluginError, and the
// handler for calls in the other direction is dropped.
class UnservedPlatform final : public CoordinatorPlatform {
 public:
  asio::awaitable<void> invokeMethod(std::string method, MethodValue) override {
    throw MissingPluginError("No implementation found for method " + method);
    // Never reached, yet needed: it makes the function a coroutine, so the error is raised when
    // the result is awaited and not at the call itself.
    co_return;
  }
  void setMethodCallHandler(MethodChannelBus::LibraryHandler) override {}
};

// The pair's sender plays the requester, with the Devices presenter and the coordinator; its
// receiver plays the decider, with the pairing state. Each has its own trusted devices, and trust
// passes between them only as messages over the loopback connection. Both run on the pair's loop,
// so a test drives the two at once.
class TrustPairingPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.connect());
    // The requester has heard the other device's discovery answer.
    ASSERT_TRUE(pair.runUntil([&] { return !pair.sender().receivers().empty(); }));
    // start() only launches the coroutine; its outcome turns done once the loop has run it to the
    // end. The task store is loaded before the coordinator that works on it is built.
    auto outcome = testing::start(pair.io, store->load());
    ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
    requesterTrusted.load();
    deciderTrusted.load();
    // The coordinator is what writes an incoming grant into requesterTrusted, so it must be in
    // place before a test asks for trust. The presenter below only needs to read the result.
    coordinator = std::make_unique<DeferredTransferCoordinator>(
        pair.io.get_executor(), pair.clock, *store, requesterTrusted, peers, sending, receiving, platform);
    // The callback for new models is left empty: the tests call build() when they want to see the
    // view's current state.
    requester = std::make_unique<DevicesPresenter>(pair.clock, DisplayContext{Locale{"en", ""}},
                                                   DevicesServices{.trustedDevices = requesterTrusted,
                                                                   .signaling = pair.sender(),
                                                                   .prompts = requesterPrompts,
                                                                   .pages = requesterPages},
                                                   [](std::shared_ptr<const DevicesViewModel>) {});
    decider = std::make_unique<TrustPairingState>(pair.io.get_executor(), DisplayContext{Locale{"en", ""}},
                                                  TrustPairingServices{.messenger = pair.receiver(),
                                                                       .identity = pair.receiverIdentity(),
                                                                       .trustedDevices = deciderTrusted,
                                                                       .prompts = deciderPrompts,
                                                                       .pages = deciderPages,
                                                                       .dialogs = dialogs});
    // Keeps a copy of every event the requester receives, so a test can still ask about a message
    // that came while it was waiting for something else.
    requesterEvents =
        pair.sender().messages().subscribe([this](const PeerEvent& e) { seenByRequester.push_back(e); });
  }
  // The subscription goes first, as its callback writes into this fixture. The states and the
  // coordinator follow while the connection and the repositories they refer to still exist, and
  // settle() then runs what they left on the loop.
  void TearDown() override {
    requesterEvents.cancel();
    decider.reset();
    requester.reset();
    coordinator->dispose();
    coordinator.reset();
    pair.settle();
  }
  // Runs an operation on the pair's loop to its end.
  void finish(asio::awaitable<void> operation) {
    auto outcome = testing::start(pair.io, std::move(operation));
    ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
    // Without this an operation that threw would look like one that finished, since done alone
    // does not tell them apart.
    if (outcome->error) std::rethrow_exception(outcome->error);
  }
  // Looks through everything received so far, not just the latest event, so it stays true once it
  // has become true.
  template <typename Event>
  bool requesterSaw() const {
    for (const auto& e : seenByRequester)
      if (std::holds_alternative<Event>(e)) return true;
    return false;
  }
  // Asks for trust from the requester's Devices view until the other device's dialog is open.
  void requestFromDevicesView(int dialogsBefore) {
    // The end of requestTrust() does not mean that the other device has handled the request, hence
    // the separate wait.
    finish(requester->requestTrust(LoopbackPair::kReceiverId));
    // Comparing counts tells a new dialog from an earlier one: pass 0 for the first request and 1
    // after one dialog has been opened.
    ASSERT_TRUE(pair.runUntil([&] { return dialogs.opened > dialogsBefore; }));
  }

  // Declared first and so destroyed last: the clock, the loop and both clients that other members
  // refer to live in here.
  LoopbackPair pair;
  testing::TempDir dir;
  // Each device has its own file, so what one stores cannot leak into the other's view of trust.
  std::shared_ptr<PreferenceStore> requesterPreferences = PreferenceStore::open(dir / "requester.json");
  std::shared_ptr<PreferenceStore> deciderPreferences = PreferenceStore::open(dir / "decider.json");
  // Both repositories take their time from the pair's clock and not from the system.
  NowSource now = [this] { return toDateTime(pair.clock.systemNow()); };
  TrustedDeviceRepository requesterTrusted{*requesterPreferences, now};
  TrustedDeviceRepository deciderTrusted{*deciderPreferences, now};
  std::unique_ptr<TaskRepository> store =
      std::make_unique<TaskRepository>(requesterPreferences, dir / "support" / "marrobel.sqlite", pair.clock);
  SignalingClientPeers peers{pair.sender()};
  NoSending sending;
  NoReceiving receiving;
  UnservedPlatform platform;
  std::unique_ptr<DeferredTransferCoordinator> coordinator;
  testing::Steps steps;
  testing::DevicePrompts requesterPrompts;
  testing::FakePages requesterPages{steps};
  testing::DevicePrompts deciderPrompts;
  testing::FakePages deciderPages{steps};
  // No Qt dialog is involved here. The host records the models it is given and counts the dialogs
  // opened, and the tests call the dialog's state directly.
  testing::RecordingDialogHost dialogs;
  std::unique_ptr<DevicesPresenter> requester;
  std::unique_ptr<TrustPairingState> decider;
  std::vector<PeerEvent> seenByRequester;
  Subscription requesterEvents;
};

TEST_F(TrustPairingPairTest, TheGrantReachesTheRequesterWhichThenShowsTheDeviceAsTrusted) {
  ASSERT_NO_FATAL_FAILURE(requestFromDevicesView(0));
  // Both devices show the same code: the requester in its waiting dialog, the other in its pairing dialog.
  const std::string code = dialogs.last().code;
  // Searching for an empty string always succeeds, so without this check the search in the
  // question's text below could pass without any code being shown.
  ASSERT_FALSE(code.empty());
  // The dialog's code was made on the receiving side, while this one is computed from the
  // requester's identity and the other public key. Both ends must arrive at the same text, or the
  // users could not compare them.
  EXPECT_EQ(code, pair.sender().identity().pairingCode(pair.receiverIdentity().publicKey()));
  ASSERT_EQ(requesterPrompts.questions.size(), 1u);
  EXPECT_EQ(requesterPrompts.questions[0].title, "Waiting for Receiving device to confirm");
  EXPECT_NE(requesterPrompts.questions[0].message.find(code), std::string::npos);
  EXPECT_EQ(dialogs.last().title, "Sending device wants to establish trust");

  // Taken into a local once, so that isOpen() after trust() asks this very dialog and not whatever
  // the host then holds as current.
  auto dialog = dialogs.current;
  dialog->setConfirmed(true);
  // The prompt's answer is set before chooseFolder() asks for it. With the confirmation given
  // above, both conditions for trusting are then met.
  deciderPrompts.folder = (dir / "From the sender").string();
  finish(dialog->chooseFolder());
  ASSERT_TRUE(dialogs.last().trustEnabled);
  finish(dialog->trust());
  EXPECT_FALSE(dialog->isOpen());
  EXPECT_TRUE(deciderTrusted.matchIncoming(LoopbackPair::kSenderId, pair.senderIdentity().keyId(),
                                           pair.senderIdentity().publicKey()));
  ASSERT_TRUE(pair.runUntil([&] { return !deciderPages.notices.empty(); }));
  EXPECT_EQ(deciderPages.notices, (std::vector<std::string>{"Sending device can now send automatically"}));

  // The requester's coordinator stores the grant with the folder's name; the Devices view moves the device
  // from the nearby section to the trusted one.
  ASSERT_TRUE(pair.runUntil([&] { return requesterTrusted.find(LoopbackPair::kReceiverId).has_value(); }));
  // The optional may be dereferenced because the wait above ended only once the entry existed. The
  // grant has to cross the connection first, so it is not there right when trust() returns.
  const auto stored = *requesterTrusted.find(LoopbackPair::kReceiverId);
  EXPECT_TRUE(stored.canSendDeferred);
  ASSERT_EQ(stored.remoteFolders.size(), 1u);
  // The requester learns only the last part of the path: the folder lies in the decider's
  // temporary directory, but the stored name is just "From the sender".
  EXPECT_EQ(stored.remoteFolders[0].name, "From the sender");
  const auto model = requester->build();
  ASSERT_EQ(model->trusted.rows.size(), 1u);
  EXPECT_EQ(model->trusted.rows[0].instanceId, LoopbackPair::kReceiverId);
  EXPECT_TRUE(model->nearby.rows.empty());
  EXPECT_FALSE(requesterSaw<TrustPairingRejected>());

  // Asked again, the device that now trusts the requester answers with the grant and no dialog.
  const auto grantsBefore = std::count_if(seenByRequester.begin(), seenByRequester.end(), [](const auto& e) {
    // A grant from the first round may already be in the list, so asking whether one was seen
    // could succeed at once. Counting makes the wait end only on a further one.
    return std::holds_alternative<TrustGranted>(e);
  });
  finish(requester->requestTrust(LoopbackPair::kReceiverId));
  ASSERT_TRUE(pair.runUntil([&] {
    return std::count_if(seenByRequester.begin(), seenByRequester.end(), [](const auto& e) {
             return std::holds_alternative<TrustGranted>(e);
           }) > grantsBefore;
  }));
  // Still one, from the first request: the repeated one was answered from the stored trust.
  EXPECT_EQ(dialogs.opened, 1);
}

TEST_F(TrustPairingPairTest, ARejectionReachesTheRequesterAndTheNextRequestIsShownAgain) {
  ASSERT_NO_FATAL_FAILURE(requestFromDevicesView(0));
  // A second request while the dialog is open is dropped.
  finish(requester->requestTrust(LoopbackPair::kReceiverId));
  // The expected result is that nothing happens, so there is no condition to wait for. settle()
  // gives the second request the chance to arrive before the count is checked.
  pair.settle();
  EXPECT_EQ(dialogs.opened, 1);

  dialogs.current->reject();
  ASSERT_TRUE(pair.runUntil([&] { return requesterSaw<TrustPairingRejected>(); }));
  // The rejection message and the decider's notice are separate results on different devices, so
  // each gets a wait of its own.
  ASSERT_TRUE(pair.runUntil([&] { return !deciderPages.notices.empty(); }));
  EXPECT_EQ(deciderPages.notices, (std::vector<std::string>{"Trust request from Sending device rejected"}));
  // A rejection leaves no entry on either side, not even a partial one.
  EXPECT_FALSE(requesterTrusted.find(LoopbackPair::kReceiverId));
  EXPECT_FALSE(deciderTrusted.find(LoopbackPair::kSenderId));

  // The rejection freed the decider for another dialog. The argument is 1 because one was opened
  // before, so the wait ends when the count reaches 2.
  ASSERT_NO_FATAL_FAILURE(requestFromDevicesView(1));
  EXPECT_EQ(dialogs.opened, 2);
}

}  // namespace
}  // namespace marrobel
