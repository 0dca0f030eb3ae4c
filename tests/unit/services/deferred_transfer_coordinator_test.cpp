/*
 * Runs a DeferredTransferCoordinator against a real task store and trust repository, with doubles
 * for peers, sender, receiver and host platform, and checks the starts, trust messages and
 * monitoring hints that come out. Tests change a double or a repository, notify its listeners and
 * let the loop run; the coordinator's answers are then read from the recorded calls. Time comes
 * from a ManualClock, so debounce, back-off and replay intervals can be checked to the
 * millisecond. The doubles hold references to one another, so the fixture's member order matters.
 * The first tests need no fixture and check the pure decision functions.
 */
#include "app/services/deferred_transfer_coordinator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/time.hpp"
#include "core_runner.hpp"
#include "recording_messenger.hpp"
#include "temp_dir.hpp"

#include "app/services/imports.hpp"
namespace marrobel {
using namespace marrobel::services;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// ---- Doubles behind the coordinator's narrow interfaces.

// Who is online and their endpoints, with the trust sends recorded by the messenger double.
class FakePeers final : public CoordinatorPeers {
 public:
  // The messenger must outlive this object, because only a reference is kept. Trust calls and
  // incoming peer events both go through it, so one recorder sees both directions.
  explicit FakePeers(testing::RecordingMessenger& messenger) : messenger_(messenger) {}
  std::vector<ReceiverInstance> receivers() const override { return online; }
  // An instance without an entry yields nullopt, which is distinct from an entry holding an empty
  // string. The lookup ignores the online list, so a peer can be offline and still have an
  // endpoint.
  std::optional<std::string> peerEndpoint(const std::string& instanceId) const override {
    auto found = endpoints.find(instanceId);
    if (found == endpoints.end()) return std::nullopt;
    return found->second;
  }
  ChangeNotifier& changes() override { return notifier; }
  Broadcast<PeerEvent>& messages() override { return messenger_.messages(); }
  asio::awaitable<bool> grantTrust(json::array folders, std::string peer) override {
    return messenger_.grantTrust(std::move(folders), std::move(peer));
  }
  asio::awaitable<bool> revokeTrust(std::string peer) override {
    return messenger_.revokeTrust(std::move(peer));
  }
  asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer) override {
    return messenger_.acknowledgeTrustState(std::move(operation), std::move(peer));
  }

  std::vector<ReceiverInstance> online;
  std::map<std::string, std::string> endpoints;
  ChangeNotifier notifier;

 private:
  testing::RecordingMessenger& messenger_;
};

// A sender whose starts either fail or make the task live at once.
class FakeSender final : public CoordinatorSender {
 public:
  // Takes the fixture's clock so that each recorded start carries the same time the coordinator's
  // timers run on. That lets tests compute exact gaps between attempts.
  explicit FakeSender(Clock& clock) : clock_(clock) {}
  std::optional<TransferTask> activeTask() const override { return active; }
  bool awaitingReceiverResponse() const override { return awaiting; }
  std::optional<std::string> preparationLabel() const override { return label; }
  std::int64_t preparationCompleted() const override { return prepared; }
  std::int64_t preparationTotal() const override { return preparing; }
  std::int64_t displayAcknowledgedBytes() const override { return acknowledged; }
  ChangeNotifier& changes() override { return notifier; }
  // The order of the steps matters. The attempt is recorded first, so held and failing starts
  // count too; the hold comes before the failure check, so a test can dispose of the coordinator
  // in between and let the start fail afterwards. A successful start changes only this sender's
  // copy of the task: the stored task stays waitingConnection until the test updates it.
  asio::awaitable<void> startOrResume(TransferTask task) override {
    starts.push_back({task.taskId, clock_.steadyNow()});
    if (hold) co_await hold->wait();
    if (failStarts) throw StateError("Finish or pause the current transfer first");
    active = task.copyWith({.status = TransferTaskStatus::transferring});
    notifier.notifyListeners();
  }
  // An awaitable coroutine runs its body only once it is awaited, so an entry here shows that the
  // coordinator awaited the call and did not merely create it.
  asio::awaitable<void> handleBackgroundExecutionExpired(std::string taskId) override {
    expired.push_back("sender:" + taskId);
    co_return;
  }

  // Moves the active task to `status` and tells the listeners.
  void moveTo(TransferTaskStatus status) {
    // Needs an active task, since the optional is dereferenced without a check. A finished task
    // stays in the field with its new status, so the coordinator has to judge by status and not by
    // presence.
    active = active->copyWith({.status = status});
    notifier.notifyListeners();
  }

  struct Start {
    std::string taskId;
    SteadyTime at;
  };
  std::optional<TransferTask> active;
  bool awaiting = false;
  bool failStarts = false;
  // Empty by default, so starts run straight through. Once a test emplaces a completer,
  // startOrResume stays suspended until that completer is completed.
  std::optional<Completer<void>> hold;
  std::optional<std::string> label;
  std::int64_t prepared = 0;
  std::int64_t preparing = 0;
  std::int64_t acknowledged = 0;
  ChangeNotifier notifier;
  std::vector<Start> starts;
  std::vector<std::string> expired;

 private:
  Clock& clock_;
};

class FakeReceiver final : public CoordinatorReceiver {
 public:
  // Writes into a list owned by someone else. The fixture passes the sender's list, so one vector
  // shows the order in which sender and receiver were told, such as "sender:t9" before
  // "receiver:t9".
  explicit FakeReceiver(std::vector<std::string>& expired) : expired_(expired) {}
  std::optional<TransferTask> activeTask() const override { return active; }
  std::int64_t displayAcknowledgedBytes() const override { return acknowledged; }
  ChangeNotifier& changes() override { return notifier; }
  asio::awaitable<void> handleBackgroundExecutionExpired(std::string taskId) override {
    expired_.push_back("receiver:" + taskId);
    co_return;
  }

  std::optional<TransferTask> active;
  std::int64_t acknowledged = 0;
  ChangeNotifier notifier;

 private:
  std::vector<std::string>& expired_;
};

// Records the calls on the loop; by default answers as a host that serves nothing on the channel.
class FakePlatform final : public CoordinatorPlatform {
 public:
  // The call is recorded before the error is thrown, so tests can check hints that the host then
  // rejects. With served left false, a coordinator that let this error escape would break off its
  // own work.
  asio::awaitable<void> invokeMethod(std::string method, MethodValue arguments) override {
    calls.emplace_back(method, arguments);
    if (!served) throw MissingPluginError("No implementation found for method " + method);
    co_return;
  }
  // The previous handler is replaced, and an empty one clears it. The dispose test relies on this
  // to see that the coordinator has unregistered itself.
  void setMethodCallHandler(MethodChannelBus::LibraryHandler next) override { handler = std::move(next); }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.first);
    return out;
  }

  bool served = false;
  std::vector<std::pair<std::string, MethodValue>> calls;
  MethodChannelBus::LibraryHandler handler;
};

struct Peer {
  std::string instanceId;
  std::string publicKey;
  std::string deviceKey;
  std::string name;

  // Carries the same keys that waitingTask copies into a task, so a task and a receiver made from
  // one Peer match unless a test alters one of them.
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

// Keys are derived from a seed of 32 equal bytes, so the same seed byte gives the same identity in
// each run. Using the same instance identifier with another byte, as in makePeer("peer-a", 9),
// gives a peer with the right identifier but the wrong keys.
Peer makePeer(const std::string& instanceId, std::uint8_t seedByte) {
  const auto identity = DeviceIdentityService::fromSeed(Bytes(32, seedByte));
  return {instanceId, identity.publicKey(), identity.keyId(), "Device " + instanceId};
}

double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Members are built in declaration order and destroyed in reverse. The clock needs io, the store
// needs the preferences and the clock, peers needs the messenger, and receiver needs the sender's
// list. The coordinator comes after everything it refers to, so it is destroyed first; moving it
// up would leave it with dangling references during teardown.
class DeferredTransferCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::await(io, store->load()); }
  // Disposes first and then runs the loop, so that work already posted ends while the doubles
  // still exist. Tests that loop over cases also call this directly to end one coordinator before
  // the next; the null check covers their first round.
  void TearDown() override {
    if (coordinator) coordinator->dispose();
    clock.runReady();
  }

  // Running the ready work lets the first pass and the first platform calls happen before the test
  // goes on. No time passes, so timers set here still have their full delay ahead.
  void startCoordinator() {
    coordinator = std::make_unique<DeferredTransferCoordinator>(io.get_executor(), clock, *store, trusted,
                                                                peers, sender, receiver, platform);
    clock.runReady();
  }

  // By default the task is eligible as far as its keys go, because they are copied from the peer.
  // The age moves createdAt into the past, and that decides which task goes first: 60s is older
  // than 10s. Tasks made with the default age at the same clock time have equal creation times.
  TransferTask waitingTask(const std::string& taskId, const Peer& peer, TransferDeliveryMode mode,
                           std::chrono::seconds age = 0s) {
    TransferTask task;
    task.taskId = taskId;
    task.createdAt = toDateTime(clock.systemNow()) - age;
    task.updatedAt = task.createdAt;
    task.destinationInstanceId = peer.instanceId;
    task.destinationName = peer.name;
    task.destinationDeviceKey = peer.deviceKey;
    task.destinationIdentityPublicKey = peer.publicKey;
    task.status = TransferTaskStatus::waitingConnection;
    task.direction = TransferDirection::outgoing;
    task.deliveryMode = mode;
    return task;
  }

  // Blocks until the write has finished by running the loop. Other work that is ready may run
  // meanwhile, but the manual clock does not move.
  void store_(TransferTask task) { testing::await(io, store->upsert(std::move(task))); }

  // Records this device's own trust in the peer, with an inbox folder to offer it. This is the
  // local side only; a grant received from the peer is stored through the messenger events
  // instead.
  void trust(const Peer& peer) {
    trusted.trustIncomingPeer(peer.deviceKey, peer.publicKey, peer.instanceId, peer.name, "Linux",
                              (dir / "inbox").string());
  }

  // The receiver is appended without a check for duplicates, so a peer that is already online
  // would be listed twice. The clock stays put, so the debounce counts from this very moment.
  void goOnline(const Peer& peer, const std::string& endpoint = "10.0.0.2:8787") {
    peers.online.push_back(peer.receiver());
    peers.endpoints[peer.instanceId] = endpoint;
    peers.notifier.notifyListeners();
    clock.runReady();
  }

  // Endpoints are kept, so a peer that returns unchanged shows its old endpoint. Running the loop
  // matters: notifications with no turn between them share one pass, and the coordinator would not
  // see the gap if the peer returned first.
  void goOffline() {
    peers.online.clear();
    peers.notifier.notifyListeners();
    clock.runReady();
  }

  // Returns a copy, so a result taken earlier does not follow later updates. Several callers
  // dereference it directly and therefore need the task to be in the store.
  std::optional<TransferTask> storedTask(const std::string& taskId) const {
    for (const auto& task : store->tasks()) {
      if (task.taskId == taskId) return task;
    }
    return std::nullopt;
  }

  // Holds one entry per attempt and not per task, so a retried task appears repeatedly.
  std::vector<std::string> startedIds() const {
    std::vector<std::string> ids;
    for (const auto& start : sender.starts) ids.push_back(start.taskId);
    return ids;
  }

  testing::TempDir dir;
  asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "preferences.json");
  std::unique_ptr<TaskRepository> store =
      std::make_unique<TaskRepository>(preferences, dir / "store" / "marrobel.sqlite", clock);
  TrustedDeviceRepository trusted{*preferences, [this] { return toDateTime(clock.systemNow()); }};
  testing::RecordingMessenger messenger{io.get_executor()};
  FakePeers peers{messenger};
  FakeSender sender{clock};
  FakeReceiver receiver{sender.expired};
  FakePlatform platform;
  std::unique_ptr<DeferredTransferCoordinator> coordinator;

  const Peer a = makePeer("peer-a", 1);
  const Peer b = makePeer("peer-b", 2);
};

// ---------------------------------------------------------------------------------------------------------------
// The free functions.

TEST(DeferredTransferCoordinatorFunctions, RetryDelayDoublesFromOneSecondUpToFifteen) {
  // The delay is 2^count seconds, capped at 15: count 3 gives 8 s, and count 4 would give 16 s and
  // becomes 15 s. Negative counts act like 0. The count of 1000 guards against a plain shift or
  // power that overflows before the cap applies.
  const std::vector<std::pair<std::int64_t, Duration>> cases = {{-3, 1s}, {0, 1s},  {1, 2s},  {2, 4s},
                                                                {3, 8s},  {4, 15s}, {5, 15s}, {1000, 15s}};
  for (const auto& [count, delay] : cases) EXPECT_EQ(deferredRetryDelay(count), delay) << count;
}

TEST(DeferredTransferCoordinatorFunctions, AutomaticResumeNeedsTrustOrBothKnownKeys) {
  const auto peer = makePeer("peer-a", 1);
  const auto other = makePeer("peer-a", 9);  // same instance, other keys
  auto base = [&](TransferDeliveryMode mode) {
    TransferTask task;
    task.taskId = "t";
    task.destinationInstanceId = peer.instanceId;
    task.destinationDeviceKey = peer.deviceKey;
    task.destinationIdentityPublicKey = peer.publicKey;
    task.status = TransferTaskStatus::waitingConnection;
    task.deliveryMode = mode;
    return task;
  };
  struct Case {
    std::string what;
    TransferTask task;
    ReceiverInstance receiver;
    bool trusted;
    bool expected;
  };
  auto immediate = base(TransferDeliveryMode::immediate);
  auto deferred = base(TransferDeliveryMode::whenAvailable);
  auto noDeviceKey = immediate;
  noDeviceKey.destinationDeviceKey.clear();
  auto noIdentityKey = immediate;
  noIdentityKey.destinationIdentityPublicKey.clear();
  auto bothEmpty = noDeviceKey;
  bothEmpty.destinationIdentityPublicKey.clear();
  // With both sides empty, a plain equality test would call the keys equal. The expected result is
  // false, so an empty key has to count as unknown and never as a match.
  auto emptyReceiver = peer.receiver();
  emptyReceiver.deviceKey.clear();
  emptyReceiver.identityPublicKey.clear();
  auto incoming = immediate;
  incoming.direction = TransferDirection::incoming;
  auto paused = immediate;
  paused.status = TransferTaskStatus::paused;
  auto elsewhere = immediate;
  elsewhere.destinationInstanceId = "peer-z";
  // Most refusals are listed with trusted set to true, which shows that trust cannot make up for a
  // wrong key, direction, status or receiver. The deferred pair differs in the trust flag alone:
  // matching keys are not enough in that mode.
  const std::vector<Case> cases = {
      {"immediate, keys match", immediate, peer.receiver(), false, true},
      {"immediate, other keys", immediate, other.receiver(), true, false},
      {"immediate, empty device key", noDeviceKey, peer.receiver(), true, false},
      {"immediate, empty identity key", noIdentityKey, peer.receiver(), true, false},
      {"immediate, empty keys on both sides", bothEmpty, emptyReceiver, true, false},
      {"deferred, trusted", deferred, peer.receiver(), true, true},
      {"deferred, not trusted", deferred, peer.receiver(), false, false},
      {"incoming", incoming, peer.receiver(), true, false},
      {"not waiting", paused, peer.receiver(), true, false},
      {"other receiver", elsewhere, peer.receiver(), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receiverMatchesAutomaticResumeTask(c.task, c.receiver, c.trusted), c.expected) << c.what;
  }
}

TEST(DeferredTransferCoordinatorFunctions, MonitoringDecisions) {
  TransferTask task;
  task.taskId = "t";
  task.destinationDeviceKey = "dk";
  task.destinationIdentityPublicKey = "ik";
  struct Case {
    std::string what;
    TransferTaskStatus status;
    TransferDirection direction;
    TransferDeliveryMode mode;
    std::string deviceKey;
    std::optional<std::string> saveDirectory;
    bool trusted;
    bool expected;
  };
  using S = TransferTaskStatus;
  using D = TransferDirection;
  using M = TransferDeliveryMode;
  // A live task is monitored whatever its keys, trust or folder. A waiting one needs something to
  // resume with: a known device key for outgoing immediate, trust for outgoing deferred, a
  // non-empty save folder for incoming. Paused and completed tasks are refused even with a key and
  // trust.
  const std::vector<Case> cases = {
      {"live", S::transferring, D::outgoing, M::immediate, "", std::nullopt, false, true},
      {"outgoing immediate with keys",
       S::waitingConnection,
       D::outgoing,
       M::immediate,
       "dk",
       {},
       false,
       true},
      {"outgoing immediate, empty device key",
       S::waitingConnection,
       D::outgoing,
       M::immediate,
       "",
       {},
       true,
       false},
      {"outgoing deferred, trusted", S::waitingConnection, D::outgoing, M::whenAvailable, "", {}, true, true},
      {"outgoing deferred, untrusted",
       S::waitingConnection,
       D::outgoing,
       M::whenAvailable,
       "dk",
       {},
       false,
       false},
      {"incoming with folder", S::waitingConnection, D::incoming, M::immediate, "dk", "/srv/in", false, true},
      {"incoming, empty folder", S::waitingConnection, D::incoming, M::immediate, "dk", "", false, false},
      {"incoming, no folder", S::waitingConnection, D::incoming, M::immediate, "dk", std::nullopt, false,
       false},
      {"paused", S::paused, D::outgoing, M::immediate, "dk", {}, true, false},
      {"completed", S::completed, D::outgoing, M::immediate, "dk", {}, true, false},
  };
  for (const auto& c : cases) {
    auto t = task;
    t.status = c.status;
    t.direction = c.direction;
    t.deliveryMode = c.mode;
    t.destinationDeviceKey = c.deviceKey;
    t.saveDirectory = c.saveDirectory;
    EXPECT_EQ(shouldMonitorPersistedTransferTask(t, c.trusted), c.expected) << c.what;
  }

  // Distinct identifiers: a live task that is also monitored counts once; a paused live task not at all.
  auto live = task;
  live.status = S::transferring;
  auto other = task;
  other.taskId = "u";
  other.status = S::paused;
  // The listed task and the live task share the identifier "t" and count as one, while "u" is
  // paused and adds nothing. Once "u" is waitingConnection, further down, it counts as well and
  // the result is 2.
  EXPECT_EQ(backgroundMonitoringTaskCount({live}, live, other), 1);
  EXPECT_EQ(backgroundMonitoringTaskCount({}, std::nullopt, std::nullopt), 0);
  other.status = S::waitingConnection;
  EXPECT_EQ(backgroundMonitoringTaskCount({live}, std::nullopt, other), 2);

  struct Sync {
    bool active, progressChanged;
    Duration since;
    bool signatureChanged, expected;
  };
  // A changed signature syncs at once, even after 0 s and without a live transfer. Otherwise only
  // a live transfer syncs, after 1 s with progress or 5 s without; the rows sit on both sides of
  // each limit, 999 ms against 1 s and 4 s against 5 s.
  const std::vector<Sync> syncs = {
      {false, false, 0s, true, true}, {false, true, 100s, false, false}, {true, true, 999ms, false, false},
      {true, true, 1s, false, true},  {true, false, 4s, false, false},   {true, false, 5s, false, true},
      {true, false, 0s, true, true},
  };
  for (const auto& s : syncs) {
    EXPECT_EQ(shouldSyncPlatformMonitoring(s.active, s.progressChanged, s.since, s.signatureChanged),
              s.expected)
        << s.active << s.progressChanged << s.since.count() << s.signatureChanged;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Automatic starts.

TEST_F(DeferredTransferCoordinatorTest, TheOldestEligibleTaskStartsFirstAndTheNextWaitsForTheSender) {
  // The two tasks qualify in different ways: "newer" is deferred and needs this trust, while
  // "older" is immediate and qualifies through its matching keys. Their order must therefore come
  // from age, not from mode or from which was stored first.
  trust(a);
  store_(waitingTask("newer", a, TransferDeliveryMode::whenAvailable, 10s));
  store_(waitingTask("older", b, TransferDeliveryMode::immediate, 60s));
  startCoordinator();
  goOnline(a);
  goOnline(b);
  clock.advance(349ms);
  EXPECT_TRUE(sender.starts.empty()) << "the debounce runs 350 ms after the last change";
  clock.advance(1ms);
  EXPECT_EQ(startedIds(), std::vector<std::string>{"older"});

  // While the sender works on it, nothing else starts, however long.
  clock.advance(2min);
  EXPECT_EQ(startedIds(), std::vector<std::string>{"older"});

  // The session ends; the stored task is no longer waiting, and the other one starts.
  auto done = storedTask("older")->copyWith({.status = TransferTaskStatus::completed});
  // The sender double never writes to the store, so the test has to record the end itself. Without
  // this line "older" would still be waiting and, being the oldest, would be chosen again instead
  // of "newer".
  store_(done);
  sender.moveTo(TransferTaskStatus::completed);
  clock.advance(350ms);
  EXPECT_EQ(startedIds(), (std::vector<std::string>{"older", "newer"}));
}

TEST_F(DeferredTransferCoordinatorTest, FailedStartsBackOffTwoFourEightFifteenFromEachFailure) {
  sender.failStarts = true;
  store_(waitingTask("t1", a, TransferDeliveryMode::immediate));
  startCoordinator();
  goOnline(a);
  clock.advance(2min);
  // Starts fall at 0.35, 2.35, 6.35, 14.35, 29.35, 44.35 and 59.35 s, so seven fit well within the
  // two minutes. The first gap is 2 s and not 1 s, which is the delay deferredRetryDelay gives for
  // one failure.
  ASSERT_GE(sender.starts.size(), 7u);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < 7; ++i)
    gaps.push_back(secondsBetween(sender.starts[i - 1].at, sender.starts[i].at));
  EXPECT_EQ(gaps, (std::vector<double>{2, 4, 8, 15, 15, 15}));
}

TEST_F(DeferredTransferCoordinatorTest, AReceiverThatComesBackOrChangesMakesItsTasksDueAtOnce) {
  struct Case {
    std::string what;
    bool dropOut;
    std::string endpointAfter;
    bool dueAtOnce;
  };
  const std::vector<Case> cases = {
      {"drops out and returns unchanged", true, "10.0.0.2:8787", true},
      {"endpoint changes", false, "10.0.0.9:8787", true},
      {"unrelated change notification", false, "10.0.0.2:8787", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh coordinator, because failure counts and due times carry over within
    // one. The old one is destroyed before the next is built, and the task is removed at the end
    // of the round so that it cannot compete in the next case.
    TearDown();
    coordinator.reset();
    sender.starts.clear();
    peers.online.clear();
    sender.failStarts = true;
    store_(waitingTask("t-" + c.what, a, TransferDeliveryMode::immediate));
    startCoordinator();
    goOnline(a);
    // Three failures: the next attempt would be 8 s after the third.
    clock.advance(350ms + 2s + 4s);
    ASSERT_EQ(sender.starts.size(), 3u);
    const auto lastFailure = sender.starts.back().at;
    // Attempts ran at 0.35, 2.35 and 6.35 s, so the next is due at 14.35 s. The change comes at
    // 7.35 s; a fourth start at 7.70 s, after the debounce alone, shows that the back-off was
    // dropped.
    clock.advance(1s);
    if (c.dropOut) goOffline();
    peers.online = {a.receiver()};
    peers.endpoints[a.instanceId] = c.endpointAfter;
    peers.notifier.notifyListeners();
    clock.advance(350ms);
    ASSERT_EQ(sender.starts.size(), c.dueAtOnce ? 4u : 3u);
    // Moves to 15.70 s. For the unrelated notification the attempt due at 14.35 s has then run,
    // and the one after it is not due before 29.35 s, so the count is exactly four.
    clock.advance(8s);
    if (!c.dueAtOnce) {
      ASSERT_EQ(sender.starts.size(), 4u);
      EXPECT_EQ(secondsBetween(lastFailure, sender.starts.back().at), 8.0);
    }
    testing::await(io, store->remove("t-" + c.what));
  }
}

TEST_F(DeferredTransferCoordinatorTest, TasksWithoutBothKnownKeysOrTrustNeverStart) {
  auto noDeviceKey = waitingTask("no-device-key", a, TransferDeliveryMode::immediate);
  noDeviceKey.destinationDeviceKey.clear();
  auto noIdentityKey = waitingTask("no-identity-key", a, TransferDeliveryMode::immediate);
  noIdentityKey.destinationIdentityPublicKey.clear();
  store_(noDeviceKey);
  store_(noIdentityKey);
  store_(waitingTask("deferred-untrusted", b, TransferDeliveryMode::whenAvailable));
  startCoordinator();
  goOnline(a);
  goOnline(b);
  // Far longer than the debounce and the 15 s cap on retries, so a start that was merely delayed
  // would show up.
  clock.advance(5min);
  EXPECT_TRUE(sender.starts.empty());
}

TEST_F(DeferredTransferCoordinatorTest, RemovedTrustEndsWaitingDeferredTasksAsIncomplete) {
  trust(a);
  store_(waitingTask("deferred", a, TransferDeliveryMode::whenAvailable));
  store_(waitingTask("immediate", a, TransferDeliveryMode::immediate));
  startCoordinator();
  clock.advance(1min);
  EXPECT_EQ(storedTask("deferred")->status, TransferTaskStatus::waitingConnection);

  trusted.revoke(a.instanceId);
  // The new status is written asynchronously, so the test runs the loop until the store shows it.
  // The immediate task stays waiting because it rests on its keys and not on trust.
  ASSERT_TRUE(testing::runUntil(
      io, [&] { return storedTask("deferred")->status != TransferTaskStatus::waitingConnection; }));
  auto ended = *storedTask("deferred");
  EXPECT_EQ(ended.status, TransferTaskStatus::incomplete);
  EXPECT_EQ(ended.errorMessage, std::string(kTrustRemovedMessage));
  EXPECT_EQ(storedTask("immediate")->status, TransferTaskStatus::waitingConnection);

  // The peer comes online: the ended task does not start.
  goOnline(a);
  clock.advance(1s);
  EXPECT_EQ(startedIds(), std::vector<std::string>{"immediate"});
}

// ---------------------------------------------------------------------------------------------------------------
// Trust replay and trust messages.

TEST_F(DeferredTransferCoordinatorTest, GrantsReplayEverySixtySecondsOrFifteenWhenUndelivered) {
  struct Case {
    bool delivered;
    std::vector<int> sendSeconds;
  };
  // Delivery decides the interval: 60 s after a send that got through, 15 s after one that did
  // not. Over 180 s, with both ends included, that makes 4 sends against 13.
  const std::vector<Case> cases = {{true, {0, 60, 120, 180}},
                                   {false, {0, 15, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delivered);
    TearDown();
    coordinator.reset();
    messenger.sent.clear();
    peers.online.clear();
    messenger.result = c.delivered;
    trust(a);
    startCoordinator();
    const auto start = clock.steadyNow();
    goOnline(a);
    std::vector<int> seconds;
    std::size_t seen = 0;
    // Second 0 is checked before any time passes and catches the grant sent as the peer came
    // online. After that, the clock moves one second per round, and a grown count marks a send in
    // that second.
    for (int s = 0; s <= 180; ++s) {
      if (s > 0) clock.advance(1s);
      auto count = messenger.sentOf("trust_granted").size();
      if (count > seen) seconds.push_back(static_cast<int>(secondsBetween(start, clock.steadyNow())));
      seen = count;
    }
    EXPECT_EQ(seconds, c.sendSeconds);
    const auto grant = messenger.sentOf("trust_granted").front();
    EXPECT_EQ(grant.peer, a.instanceId);
    EXPECT_EQ(json::serialize(grant.message.at("folders")),
              json::serialize(trusted.publicLocalFoldersFor(a.instanceId)));
  }
}

TEST_F(DeferredTransferCoordinatorTest, RevocationsReplayUntilThePeerAcknowledges) {
  trust(a);
  // Revoking before the coordinator exists leaves a pending revocation in the repository. The
  // coordinator has to find it there at start, as no change notification will reach it.
  trusted.revoke(a.instanceId);
  startCoordinator();
  goOnline(a);
  clock.advance(125s);
  EXPECT_EQ(messenger.sentOf("trust_revoked").size(), 3u) << "at 0, 60 and 120 s";
  EXPECT_TRUE(messenger.sentOf("trust_granted").empty());

  // An acknowledgement of a grant, or one with another key, changes nothing.
  auto ack = [&](std::string operation, std::string deviceKey) {
    TrustStateAck event;
    event.fromClientId = a.instanceId;
    event.deviceKey = std::move(deviceKey);
    event.identityPublicKey = a.publicKey;
    event.operation = std::move(operation);
    messenger.emit(event);
    clock.runReady();
  };
  ack("grant", a.deviceKey);
  // Only the device key is wrong here; the identity key is still the right one. Both must match
  // before the pending revocation is cleared.
  ack("revoke", b.deviceKey);
  EXPECT_EQ(trusted.pendingRevocations().count(a.instanceId), 1u);
  ack("revoke", a.deviceKey);
  EXPECT_TRUE(trusted.pendingRevocations().empty());
  clock.advance(5min);
  EXPECT_EQ(messenger.sentOf("trust_revoked").size(), 3u);
}

TEST_F(DeferredTransferCoordinatorTest, ReceivedGrantsAreStoredAndAcknowledgedUnlessMalformedOrConflicting) {
  startCoordinator();
  // Plays a grant arriving from the peer. Running the loop afterwards lets the coordinator store
  // it and send its acknowledgement before the test looks.
  auto grant = [&](const Peer& peer, json::value folders) {
    TrustGranted event;
    event.fromClientId = peer.instanceId;
    event.deviceKey = peer.deviceKey;
    event.identityPublicKey = peer.publicKey;
    event.name = peer.name;
    event.platform = "Linux";
    event.folders = std::move(folders);
    messenger.emit(event);
    clock.runReady();
  };

  // A present folder member that is not text drops the whole grant.
  grant(a, json::array{json::object{{"id", "f1"}, {"name", "Inbox"}}, json::object{{"id", 7}}});
  EXPECT_FALSE(trusted.find(a.instanceId));
  EXPECT_TRUE(messenger.sentOf("trust_state_ack").empty());

  // Entries that are not objects are skipped, folders without identifier dropped, names defaulted.
  grant(a, json::array{json::object{{"id", "f1"}}, "junk", json::object{{"name", "No id"}}});
  auto stored = trusted.find(a.instanceId);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->remoteFolders.size(), 1u);
  EXPECT_EQ(stored->remoteFolders[0].id, "f1");
  EXPECT_EQ(stored->remoteFolders[0].name, "Receive files");
  ASSERT_EQ(messenger.sentOf("trust_state_ack").size(), 1u);
  EXPECT_EQ(messenger.sentOf("trust_state_ack")[0].message.at("operation"), "grant");

  // Another identity under the same instance identifier: nothing stored, no acknowledgement.
  auto impostor = makePeer(a.instanceId, 7);
  grant(impostor, json::array{});
  EXPECT_EQ(trusted.find(a.instanceId)->deviceKey, a.deviceKey);
  EXPECT_EQ(messenger.sentOf("trust_state_ack").size(), 1u);
}

TEST_F(DeferredTransferCoordinatorTest, ReceivedRevocations) {
  startCoordinator();
  // Builds the event from the peer's own keys, so passing a Peer with another seed is enough to
  // imitate a sender whose keys do not fit the stored entry.
  auto revoke = [&](const Peer& peer) {
    TrustRevoked event;
    event.fromClientId = peer.instanceId;
    event.deviceKey = peer.deviceKey;
    event.identityPublicKey = peer.publicKey;
    messenger.emit(event);
    clock.runReady();
  };
  // Unknown peer: acknowledged, nothing changes.
  revoke(b);
  EXPECT_EQ(messenger.sentOf("trust_state_ack").size(), 1u);
  EXPECT_TRUE(trusted.devices().empty());

  // Keys that differ from the stored entry: ignored without acknowledgement.
  trust(a);
  revoke(makePeer(a.instanceId, 7));
  EXPECT_TRUE(trusted.find(a.instanceId));
  EXPECT_EQ(messenger.sentOf("trust_state_ack").size(), 1u);

  // The peer's own revocation: this device trusts it, so the entry stays without the peer's grant.
  revoke(a);
  ASSERT_EQ(messenger.sentOf("trust_state_ack").size(), 2u);
  EXPECT_EQ(messenger.sentOf("trust_state_ack")[1].message.at("operation"), "revoke");
  EXPECT_EQ(messenger.sentOf("trust_state_ack")[1].peer, a.instanceId);
  EXPECT_TRUE(trusted.find(a.instanceId)->acceptIncoming);
}

// ---------------------------------------------------------------------------------------------------------------
// Coalescing and disposal.

TEST_F(DeferredTransferCoordinatorTest, ABurstOfNotificationsRunsOnePassAndOneSchedulingRunAfterTheLast) {
  startCoordinator();
  // Lets the start-up pass and its debounced scheduling run finish, so that the counters read next
  // are a stable base.
  clock.advance(1s);
  const auto passes = coordinator->statePasses();
  const auto runs = coordinator->schedulingRuns();
  for (int i = 0; i < 10000; ++i) store->notifyListeners();
  clock.runReady();
  EXPECT_EQ(coordinator->statePasses(), passes + 1);
  clock.advance(200ms);
  for (int i = 0; i < 10000; ++i) store->notifyListeners();
  // This is 549 ms after the first burst, so its 350 ms debounce would have fired by now had it
  // not been restarted. One millisecond more completes 350 ms after the second burst, and a single
  // run covers both.
  clock.advance(349ms);
  EXPECT_EQ(coordinator->statePasses(), passes + 2);
  EXPECT_EQ(coordinator->schedulingRuns(), runs) << "the second burst restarted the debounce";
  clock.advance(1ms);
  EXPECT_EQ(coordinator->schedulingRuns(), runs + 1);
}

TEST_F(DeferredTransferCoordinatorTest, NothingHappensAfterDispose) {
  trust(a);
  store_(waitingTask("held", a, TransferDeliveryMode::immediate));
  store_(waitingTask("other", b, TransferDeliveryMode::immediate));
  // Keeps the first start suspended, so the coordinator is disposed of in the middle of an
  // attempt. With failStarts also set, completing the hold later makes that attempt throw into a
  // coordinator that is already disposed of.
  sender.hold.emplace();
  sender.failStarts = true;
  startCoordinator();
  goOnline(a);
  goOnline(b);
  clock.advance(350ms);
  ASSERT_EQ(sender.starts.size(), 1u);  // a start is under way
  const auto sent = messenger.sent.size();
  platform.calls.clear();

  coordinator->dispose();
  clock.runReady();
  // Dispose switches monitoring off before keep-awake, the reverse of a normal sync, and each call
  // carries only the enabled flag.
  EXPECT_EQ(platform.methods(), (std::vector<std::string>{"setMonitoring", "setKeepAwake"}));
  for (const auto& call : platform.calls) EXPECT_EQ(call.second, MethodValue(MethodMap{{"enabled", false}}));
  EXPECT_FALSE(platform.handler);

  // The start under way fails afterwards; no back-off timer, no other start, no send, no platform call.
  sender.hold->complete();
  // Each source the coordinator listens to is triggered in turn. The peer's revocation is a good
  // probe, because a running coordinator would answer it with an acknowledgement and raise the
  // sent count.
  store->notifyListeners();
  trusted.revoke(b.instanceId);
  sender.notifier.notifyListeners();
  peers.notifier.notifyListeners();
  messenger.emit(TrustRevoked{{a.instanceId, a.deviceKey, a.publicKey}});
  clock.advance(10min);
  EXPECT_EQ(sender.starts.size(), 1u);
  EXPECT_EQ(messenger.sent.size(), sent);
  EXPECT_EQ(platform.calls.size(), 2u);
  // Covers each kind of timer at once: poll, debounce, trust replay and back-off. One left running
  // would fire later on a coordinator that no longer works.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
  coordinator->dispose();
  clock.runReady();
  EXPECT_EQ(platform.calls.size(), 2u) << "a second dispose does nothing";
}

TEST_F(DeferredTransferCoordinatorTest, ACoordinatorGoneBeforeItsWorkStartsLeavesNothingBehind) {
  // Made outside the loop, its first pass's work waits for a later turn; the coordinator is destroyed first.
  store_(waitingTask("t1", a, TransferDeliveryMode::immediate));
  peers.online = {a.receiver()};
  coordinator = std::make_unique<DeferredTransferCoordinator>(io.get_executor(), clock, *store, trusted,
                                                              peers, sender, receiver, platform);
  store->notifyListeners();
  // Destruction alone has to end the work, since dispose is not called here. The clock then runs
  // whatever was posted earlier, which must notice that the coordinator is gone. Only the two
  // closing calls appear, so the first sync never took place.
  coordinator.reset();
  clock.advance(1min);
  EXPECT_TRUE(sender.starts.empty());
  EXPECT_TRUE(messenger.sent.empty());
  EXPECT_EQ(platform.methods(), (std::vector<std::string>{"setMonitoring", "setKeepAwake"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Monitoring hints.

TEST_F(DeferredTransferCoordinatorTest, TheFirstSyncSendsBothCallsAndLaterSyncsOnlyChanges) {
  startCoordinator();
  ASSERT_EQ(platform.methods(), (std::vector<std::string>{"setKeepAwake", "setMonitoring"}));
  EXPECT_EQ(platform.calls[0].second, MethodValue(MethodMap{{"enabled", false}}));
  // The full set of keys is sent even when idle, with null for missing text and 0 for numbers. The
  // comparison covers the whole map, so a new or dropped key fails here.
  const MethodMap idle{{"enabled", false},        {"count", 0},
                       {"targetName", nullptr},   {"active", false},
                       {"receiveStandby", false}, {"recoverableWork", false},
                       {"statusLabel", nullptr},  {"taskId", nullptr},
                       {"progressTotal", 0},      {"progressCompleted", 0}};
  EXPECT_EQ(platform.calls[1].second, MethodValue(idle));
  store->notifyListeners();
  clock.advance(1min);
  EXPECT_EQ(platform.calls.size(), 2u) << "nothing changed";

  // A waiting immediate task with both keys is monitored; one without a device key is not.
  auto unknown = waitingTask("unknown-keys", b, TransferDeliveryMode::immediate);
  unknown.destinationDeviceKey.clear();
  store_(unknown);
  clock.advance(1s);
  EXPECT_EQ(platform.calls.size(), 2u);
  store_(waitingTask("known-keys", a, TransferDeliveryMode::immediate));
  clock.advance(1s);
  ASSERT_EQ(platform.methods(),
            (std::vector<std::string>{"setKeepAwake", "setMonitoring", "setKeepAwake", "setMonitoring"}));
  EXPECT_EQ(platform.calls[2].second, MethodValue(MethodMap{{"enabled", true}}));
  // The task is only waiting, so monitoring is enabled while active stays false. The count is 1
  // although two tasks are stored, because the one without a device key is left out.
  const auto& monitoring = *platform.calls[3].second.getIf<MethodMap>();
  EXPECT_EQ(monitoring.at("count"), MethodValue(1));
  EXPECT_EQ(monitoring.at("enabled"), MethodValue(true));
  EXPECT_EQ(monitoring.at("active"), MethodValue(false));
  EXPECT_EQ(monitoring.at("targetName"), MethodValue(a.name));
}

TEST_F(DeferredTransferCoordinatorTest, ALiveTransferSyncsProgressAtMostOncePerSecond) {
  startCoordinator();
  auto task = waitingTask("live", a, TransferDeliveryMode::immediate);
  task.status = TransferTaskStatus::transferring;
  sender.active = task;
  sender.notifier.notifyListeners();
  clock.runReady();
  platform.calls.clear();
  auto monitoringCalls = [&] {
    std::vector<std::int64_t> progress;
    for (const auto& [method, arguments] : platform.calls) {
      if (method == "setMonitoring")
        progress.push_back(*arguments.find("progressCompleted")->getIf<std::int64_t>());
    }
    return progress;
  };
  // Progress moves every 100 ms for 3 s; each notification asks for a sync.
  for (int i = 1; i <= 30; ++i) {
    // The clock moves first and the progress follows, so at 1 s the reported value is 1000 and not
    // 900. The sync made when the transfer went live is the starting point for the one-second
    // limit.
    clock.advance(100ms);
    sender.acknowledged = i * 100;
    sender.notifier.notifyListeners();
    clock.runReady();
  }
  EXPECT_EQ(monitoringCalls(), (std::vector<std::int64_t>{1000, 2000, 3000}));
  // Without progress, the 5-second poll still refreshes a live transfer.
  platform.calls.clear();
  // The last sync was at 3 s, and this runs the clock to 15 s. The poll at 5 s comes too early for
  // the 5 s limit; those at 10 s and 15 s follow gaps of 7 s and 5 s and do send.
  clock.advance(12s);
  EXPECT_EQ(monitoringCalls().size(), 2u) << "at 10 and 15 s; at 5 s only 2 s had passed";
}

TEST_F(DeferredTransferCoordinatorTest, PlatformCallsExpiredAndOthers) {
  startCoordinator();
  ASSERT_TRUE(platform.handler);
  platform.calls.clear();
  auto call = [&](std::string method, MethodValue arguments) {
    return testing::runToEnd(io, platform.handler(std::move(method), std::move(arguments)));
  };
  auto result = call("continuedTransferEvent", MethodMap{{"type", "expired"}, {"taskId", "t9"}});
  EXPECT_EQ(result.kind, MethodResult::Kind::success);
  EXPECT_TRUE(result.value.isNull());
  EXPECT_EQ(sender.expired, (std::vector<std::string>{"sender:t9", "receiver:t9"}));
  // The acknowledgement is sent although the host double rejects it, and the handler still reports
  // success. A failing hint must not turn into a failed reply to the platform.
  ASSERT_FALSE(platform.calls.empty());
  EXPECT_EQ(platform.calls[0].first, "acknowledgeBackgroundInterruption");
  EXPECT_EQ(platform.calls[0].second, MethodValue(MethodMap{{"taskId", "t9"}}));

  platform.calls.clear();
  sender.expired.clear();
  // Another event type, another method name and arguments that are not a map are ignored without
  // an error. An expired event whose task identifier is not text is different: it throws, and
  // neither sender nor receiver is told.
  call("continuedTransferEvent", MethodMap{{"type", "submissionFailed"}});
  call("somethingElse", MethodMap{{"type", "expired"}, {"taskId", "t9"}});
  call("continuedTransferEvent", "not a map");
  EXPECT_THROW(call("continuedTransferEvent", MethodMap{{"type", "expired"}, {"taskId", 5}}), ArgumentError);
  EXPECT_TRUE(sender.expired.empty());
  EXPECT_TRUE(platform.calls.empty());
}

TEST_F(DeferredTransferCoordinatorTest, OnTheBusAnUnservedChannelIsIgnored) {
  auto bus = std::make_shared<MethodChannelBus>(io.get_executor());
  // Local to the test, while the coordinator keeps using it. That is why the coordinator is reset
  // at the end of the body and the loop run once more: the fixture's TearDown would come after the
  // channel is gone.
  DeferredTasksChannel channel(MethodChannel(bus, std::string(kDeferredTasksChannel)));
  coordinator = std::make_unique<DeferredTransferCoordinator>(io.get_executor(), clock, *store, trusted,
                                                              peers, sender, receiver, channel);
  sender.failStarts = true;
  store_(waitingTask("t1", a, TransferDeliveryMode::immediate));
  goOnline(a);
  // Starts fall at 0.35 s and 2.35 s, and the third is not due before 6.35 s. A second start shows
  // that the retry timer survived the failed hints.
  clock.advance(3s);
  EXPECT_EQ(sender.starts.size(), 2u) << "the coordinator goes on although every hint fails";

  // A call from the platform reaches the handler through the bus.
  std::optional<MethodResult> reply;
  // The reply comes through a callback as the loop runs, so the test has to run the loop until it
  // is set.
  bus->invokeLibrary(std::string(kDeferredTasksChannel), "continuedTransferEvent",
                     MethodMap{{"type", "expired"}, {"taskId", "t1"}},
                     [&](MethodResult r) { reply = std::move(r); });
  ASSERT_TRUE(testing::runUntil(io, [&] { return reply.has_value(); }));
  EXPECT_EQ(reply->kind, MethodResult::Kind::success);
  EXPECT_EQ(sender.expired, (std::vector<std::string>{"sender:t1", "receiver:t1"}));
  coordinator.reset();
  clock.runReady();
}

}  // namespace
}  // namespace marrobel
