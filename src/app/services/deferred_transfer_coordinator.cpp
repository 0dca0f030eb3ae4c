/*
 * Starts waiting outgoing transfers once their receiver is online, one at a time, and repeats
 * grants and revocations of trust to online peers. Changes in peers, sender, receiver, store or
 * trusted devices are gathered into one posted pass, which compares receiver signatures, sets or
 * clears due times and starts a delayed scheduling run; timers cover the times when nothing
 * changes. The run hands the oldest due task to the sender, and a failure gives that task a later
 * due time. The coordinator's coroutines share life_ and check it after a wait before touching
 * members, because disposal does not wait for them.
 */
#include "app/services/deferred_transfer_coordinator.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <variant>

#include "app/l10n/locale.hpp"
#include "app/models/trusted_device.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/imports.hpp"

namespace marrobel::services {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Identifies a receiver together with how it is reached, so a change in any part makes it count as
// new. For example, "A|k|p|" without an endpoint becomes "A|k|p|e" once one is known, and the
// tasks waiting for A become due at once.
std::string receiverSignature(const ReceiverInstance& receiver, const std::optional<std::string>& endpoint) {
  return receiver.instanceId + "|" + receiver.deviceKey + "|" + receiver.identityPublicKey + "|" +
         endpoint.value_or("");
}

bool isWaitingOutgoing(const TransferTask& task) {
  return task.direction == TransferDirection::outgoing &&
         task.status == TransferTaskStatus::waitingConnection;
}

// A present member that is not text makes the whole grant unreadable.
std::optional<std::string> textMember(const json::object& object, std::string_view key, bool& invalid) {
  // An absent member is allowed and leaves the flag alone, while a JSON null is present but not
  // text and sets it. The flag is never cleared here, so one flag can collect the result of
  // several calls.
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (!found->value().is_string()) {
    invalid = true;
    return std::nullopt;
  }
  return std::string(found->value().as_string());
}

// Answers platform calls that arrive after disposal; as a free function it needs nothing from the
// coordinator.
asio::awaitable<MethodResult> ignoredPlatformCall() {
  co_return MethodResult::success();
}

}  // namespace

// The method's result is dropped, so the caller learns only of completion or an exception.
asio::awaitable<void> DeferredTasksChannel::invokeMethod(std::string method, MethodValue arguments) {
  co_await channel_.invokeMethod(std::move(method), std::move(arguments));
}

void DeferredTasksChannel::setMethodCallHandler(MethodChannelBus::LibraryHandler handler) {
  channel_.setMethodCallHandler(std::move(handler));
}

// ---------------------------------------------------------------------------------------------------------------
// Adapters over the real services.

std::vector<ReceiverInstance> SignalingClientPeers::receivers() const {
  return client_.receivers();
}
std::optional<std::string> SignalingClientPeers::peerEndpoint(const std::string& instanceId) const {
  return client_.peerEndpoint(instanceId);
}
ChangeNotifier& SignalingClientPeers::changes() {
  return client_.changes();
}
Broadcast<PeerEvent>& SignalingClientPeers::messages() {
  return client_.messages();
}
asio::awaitable<bool> SignalingClientPeers::grantTrust(json::array folders, std::string peer) {
  return client_.grantTrust(std::move(folders), std::move(peer));
}
asio::awaitable<bool> SignalingClientPeers::revokeTrust(std::string peer) {
  return client_.revokeTrust(std::move(peer));
}
asio::awaitable<bool> SignalingClientPeers::acknowledgeTrustState(std::string operation, std::string peer) {
  return client_.acknowledgeTrustState(std::move(operation), std::move(peer));
}

std::optional<TransferTask> TransferSenderPort::activeTask() const {
  return sender_.activeTask;
}
bool TransferSenderPort::awaitingReceiverResponse() const {
  return sender_.awaitingReceiverResponse;
}
std::optional<std::string> TransferSenderPort::preparationLabel() const {
  return sender_.preparationLabel;
}
std::int64_t TransferSenderPort::preparationCompleted() const {
  return sender_.preparationCompleted;
}
std::int64_t TransferSenderPort::preparationTotal() const {
  return sender_.preparationTotal;
}
std::int64_t TransferSenderPort::displayAcknowledgedBytes() const {
  return sender_.displayAcknowledgedBytes();
}
ChangeNotifier& TransferSenderPort::changes() {
  return sender_;
}
asio::awaitable<void> TransferSenderPort::startOrResume(TransferTask task) {
  return sender_.startOrResume(std::move(task));
}
// This platform runs no background uploads whose time could expire: nothing to checkpoint.
asio::awaitable<void> TransferSenderPort::handleBackgroundExecutionExpired(std::string) {
  co_return;
}

std::optional<TransferTask> TransferReceiverPort::activeTask() const {
  return receiver_.activeTask;
}
std::int64_t TransferReceiverPort::displayAcknowledgedBytes() const {
  return receiver_.displayAcknowledgedBytes();
}
ChangeNotifier& TransferReceiverPort::changes() {
  return receiver_;
}
// The receiver's handler is an ordinary call. Wrapped in a coroutine it fits the port's interface,
// and it runs when the result is awaited, not when this method is called.
asio::awaitable<void> TransferReceiverPort::handleBackgroundExecutionExpired(std::string taskId) {
  receiver_.handleBackgroundExecutionExpired(taskId);
  co_return;
}

// The adapters made by the constructor that takes the real services. A shared pointer holds them,
// because the calls sent at disposal still use the platform adapter when the coordinator may be
// gone.
struct DeferredTransferCoordinator::Owned {
  SignalingClientPeers peers;
  TransferSenderPort sender;
  TransferReceiverPort receiver;
  DeferredTasksChannel platform;
};

// ---------------------------------------------------------------------------------------------------------------
// Free functions.

Duration deferredRetryDelay(std::int64_t attemptCount) {
  // The delay doubles from one second up to a cap: counts 0, 1, 2 and 3 give 1, 2, 4 and 8
  // seconds, and 4 gives 16, cut to 15. Clamping first keeps the shift in range for negative or
  // large counts.
  auto exponent = std::clamp<std::int64_t>(attemptCount, 0, 4);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exponent, 15));
}

// Decides whether a waiting task may start without the user. A whenAvailable task relies on the
// trust passed in and not on keys saved in the task; any other mode needs both saved keys to equal
// the receiver's. An empty saved key never matches, even if the receiver's is empty as well,
// because two missing keys prove no identity.
bool receiverMatchesAutomaticResumeTask(const TransferTask& task, const ReceiverInstance& receiver,
                                        bool receiverTrusted) {
  if (!isWaitingOutgoing(task)) return false;
  if (task.destinationInstanceId != receiver.instanceId) return false;
  if (task.deliveryMode == TransferDeliveryMode::whenAvailable) return receiverTrusted;
  return !task.destinationDeviceKey.empty() && !task.destinationIdentityPublicKey.empty() &&
         task.destinationDeviceKey == receiver.deviceKey &&
         task.destinationIdentityPublicKey == receiver.identityPublicKey;
}

// ---------------------------------------------------------------------------------------------------------------
// Construction and disposal.

DeferredTransferCoordinator::DeferredTransferCoordinator(asio::any_io_executor executor, Clock& clock,
                                                         TaskRepository& store,
                                                         TrustedDeviceRepository& trustedDevices,
                                                         SignalingClient& signaling, TransferSender& sender,
                                                         TransferReceiver& receiver, MethodChannel platform)
    : executor_(std::move(executor)),
      clock_(clock),
      store_(store),
      trustedDevices_(trustedDevices),
      owned_(std::make_shared<Owned>(Owned{SignalingClientPeers(signaling), TransferSenderPort(sender),
                                           TransferReceiverPort(receiver),
                                           DeferredTasksChannel(std::move(platform))})),
      peers_(owned_->peers),
      sender_(owned_->sender),
      receiver_(owned_->receiver),
      platform_(owned_->platform),
      languageCode_([] { return platformLanguageCode(); }) {
  construct();
}

// Takes ports that belong to the caller, so owned_ stays empty. The ports must outlive the
// coordinator, and the platform port must also outlive the calls spawned in dispose(), which then
// hold only a plain pointer to it. An empty languageCode falls back to the platform's language.
DeferredTransferCoordinator::DeferredTransferCoordinator(
    asio::any_io_executor executor, Clock& clock, TaskRepository& store,
    TrustedDeviceRepository& trustedDevices, CoordinatorPeers& peers, CoordinatorSender& sender,
    CoordinatorReceiver& receiver, CoordinatorPlatform& platform, std::function<std::string()> languageCode)
    : executor_(std::move(executor)),
      clock_(clock),
      store_(store),
      trustedDevices_(trustedDevices),
      peers_(peers),
      sender_(sender),
      receiver_(receiver),
      platform_(platform),
      languageCode_(languageCode ? std::move(languageCode) : [] { return platformLanguageCode(); }) {
  construct();
}

DeferredTransferCoordinator::~DeferredTransferCoordinator() {
  dispose();
}

// Listeners are added first and the first pass runs last, so receivers that are already online are
// handled without waiting for a change.
void DeferredTransferCoordinator::construct() {
  _messageSubscription =
      peers_.messages().subscribe([this](const PeerEvent& event) { _handleMessage(event); });
  auto onChange = [this] { _handleStateChanged(); };
  listeners_.push_back(peers_.changes().addListener(onChange));
  listeners_.push_back(sender_.changes().addListener(onChange));
  listeners_.push_back(receiver_.changes().addListener(onChange));
  listeners_.push_back(store_.addListener(onChange));
  listeners_.push_back(trustedDevices_.addListener([this] { _handleTrustedDevicesChanged(); }));
  // life_ is captured on its own, so the handler can test for disposal before it touches this.
  platform_.setMethodCallHandler(
      [this, life = life_](std::string method, MethodValue arguments) -> asio::awaitable<MethodResult> {
        if (life->disposed) return ignoredPlatformCall();
        return _handlePlatformCall(std::move(method), std::move(arguments));
      });
  _monitoringPollTimer = clock_.startPeriodic(kMonitoringPoll, [this] { startMonitoringSync(); });
  // Covers what no notification announces, such as a replay time that has come.
  _schedulePollTimer = clock_.startPeriodic(kSchedulePoll, [this] {
    startSchedulingRun();
    spawn([this] { return _replayTrustState(); }, "Trust replay");
    startMonitoringSync();
  });
  runStateChangePass();
}

void DeferredTransferCoordinator::dispose() {
  if (_disposed) return;
  _disposed = true;
  // Running coroutines and posted steps can outlive the object, so they read this shared flag,
  // while _disposed serves calls on the object itself.
  life_->disposed = true;
  _scheduleTimer.cancel();
  _retryTimer.cancel();
  _schedulePollTimer.cancel();
  _monitoringPollTimer.cancel();
  listeners_.clear();
  _messageSubscription.cancel();
  platform_.setMethodCallHandler({});
  // Not waited for, failures ignored: the platform drops its indication and lets the device sleep. The
  // adapters this coordinator owns go with the calls, so the answers never reach a destroyed object.
  for (const char* method : {"setMonitoring", "setKeepAwake"}) {
    // Captures what it needs and not this, because the call can still be running after the
    // coordinator is destroyed.
    auto farewell = [platform = &platform_, keep = owned_, method]() -> asio::awaitable<void> {
      try {
        MethodMap off{{"enabled", false}};
        co_await platform->invokeMethod(method, std::move(off));
      } catch (const std::exception&) {
      }
    };
    spawnLogged(executor_, std::move(farewell), "Monitoring hint at disposal");
  }
}

// The check inside covers only the start. An operation that waits must hold its own copy of life_
// and test it again after the wait, before it uses a member.
void DeferredTransferCoordinator::spawn(std::function<asio::awaitable<void>()> operation, std::string what) {
  if (_disposed) return;
  // Started from outside the loop, the operation begins in a later turn: by then the coordinator may be gone.
  auto guarded = [life = life_, operation = std::move(operation)]() -> asio::awaitable<void> {
    if (life->disposed) co_return;
    co_await operation();
  };
  spawnLogged(executor_, std::move(guarded), std::move(what));
}

// ---------------------------------------------------------------------------------------------------------------
// State-change pass.

void DeferredTransferCoordinator::_handleStateChanged() {
  // One posted pass serves all changes that arrive before it runs: five notifications in one turn
  // give one pass.
  if (_disposed || passPending_) return;
  passPending_ = true;
  asio::post(executor_, [this, life = life_] {
    if (life->disposed) return;
    // Cleared before the pass, so a change made during the pass can ask for another one.
    passPending_ = false;
    runStateChangePass();
  });
}

// Brings the due times in line with who is online and what the sender is doing, then starts
// monitoring, replay and scheduling. The order matters: the active task's delay is set first, so
// that it can then be lifted for a receiver that has just appeared.
void DeferredTransferCoordinator::runStateChangePass() {
  if (_disposed) return;
  ++statePasses_;
  auto online = peers_.receivers();
  std::set<std::string> current;
  bool anyNew = false;
  std::set<std::string> newlySeen;  // instance identifiers whose signature is new
  for (const auto& receiver : online) {
    auto signature = receiverSignature(receiver, peers_.peerEndpoint(receiver.instanceId));
    if (!_receiverSignatures.contains(signature)) {
      anyNew = true;
      newlySeen.insert(signature);
    }
    current.insert(std::move(signature));
  }
  // Replaced and not merged: a receiver that goes offline drops out, so it counts as new when it
  // returns.
  _receiverSignatures = std::move(current);

  if (auto active = sender_.activeTask()) {
    if (active->status == TransferTaskStatus::waitingConnection) {
      // A due time already set is kept, otherwise frequent passes would keep pushing the attempt
      // back. A task with two attempts so far gets 4 seconds from now.
      if (!dueTime(active->taskId)) {
        auto found = _attemptCounts.find(active->taskId);
        auto count = found == _attemptCounts.end() ? 0 : found->second;
        setDueTime(active->taskId, clock_.steadyNow() + deferredRetryDelay(count));
      }
    } else {
      // A task past the wait for a connection needs no retry time. Its count is cleared as well,
      // so the next loss starts from the shortest delay. At waitingReceiver the count stays, so
      // the delays go on growing if the task falls back to waiting for a connection.
      removeDueTime(active->taskId);
      if (active->status != TransferTaskStatus::waitingReceiver) _attemptCounts.erase(active->taskId);
    }
  }

  // The task walk is needed only when a receiver came online or changed its keys or endpoint.
  if (anyNew) {
    for (const auto& task : store_.tasks()) {
      auto receiver = _receiverForTask(task, online);
      if (!receiver) continue;
      auto signature = receiverSignature(*receiver, peers_.peerEndpoint(receiver->instanceId));
      // No due time means eligible at once, so a long delay left from earlier failures does not
      // hold the task back now that its receiver is here.
      if (newlySeen.contains(signature)) removeDueTime(task.taskId);
    }
  }

  for (const auto& receiver : online) {
    // Caught for each receiver, so one that cannot be recorded does not stop the others or the
    // steps below.
    try {
      trustedDevices_.markSeen(receiver);
    } catch (const std::exception& error) {
      logWarning(std::string("Trusted device not marked seen: ") + errorText(error));
    }
  }

  startMonitoringSync();
  spawn([this] { return _replayTrustState(); }, "Trust replay");

  // Scheduling starts kDebounce later and not inside the pass, which gives closely spaced changes
  // time to settle.
  _scheduleTimer = clock_.startTimer(kDebounce, [this] { startSchedulingRun(); });
}

// Removed trust can end waiting tasks and new trust can make them eligible, so both the
// invalidation and a pass are started.
void DeferredTransferCoordinator::_handleTrustedDevicesChanged() {
  if (_disposed) return;
  spawn([this] { return _invalidateUntrustedWaitingTasks(); }, "Invalidating untrusted waiting tasks");
  _handleStateChanged();
}

bool DeferredTransferCoordinator::_senderBusy() const {
  if (sender_.awaitingReceiverResponse()) return true;
  auto active = sender_.activeTask();
  // An active task alone does not block: one whose status needs no live session leaves the sender
  // free for another start.
  return active && TransferTaskStatusValue::requiresLiveSession(active->status);
}

std::optional<ReceiverInstance> DeferredTransferCoordinator::_receiverForTask(
    const TransferTask& task, const std::vector<ReceiverInstance>& online) const {
  if (!isWaitingOutgoing(task)) return std::nullopt;
  // The search goes on after a mismatch, so if an instance identifier is listed twice with
  // different keys, the entry that fits is still found. Trust is looked up anew here, so its
  // removal takes effect at the next call.
  for (const auto& receiver : online) {
    if (receiver.instanceId != task.destinationInstanceId) continue;
    bool trusted = trustedDevices_.matchReceiver(receiver).has_value();
    if (receiverMatchesAutomaticResumeTask(task, receiver, trusted)) return receiver;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Scheduling.

std::optional<SteadyTime> DeferredTransferCoordinator::dueTime(const std::string& taskId) const {
  for (const auto& [id, time] : _nextAttemptAt) {
    if (id == taskId) return time;
  }
  return std::nullopt;
}

void DeferredTransferCoordinator::setDueTime(const std::string& taskId, SteadyTime time) {
  // Keeps one entry per task. dueTime() returns the first it finds, so an older entry left behind
  // would hide the new time.
  removeDueTime(taskId);
  _nextAttemptAt.emplace_back(taskId, time);
}

void DeferredTransferCoordinator::removeDueTime(const std::string& taskId) {
  std::erase_if(_nextAttemptAt, [&](const auto& entry) { return entry.first == taskId; });
}

void DeferredTransferCoordinator::startSchedulingRun() {
  spawn([this] { return _scheduleNext(); }, "Deferred delivery scheduling");
}

asio::awaitable<void> DeferredTransferCoordinator::_scheduleNext() {
  // _scheduling stays set through the wait on the sender, so timers and passes that fire meanwhile
  // cannot start a second task.
  if (_disposed || _scheduling || _senderBusy()) co_return;
  _scheduling = true;
  ++schedulingRuns_;
  auto life = life_;
  auto now = clock_.steadyNow();
  auto online = peers_.receivers();
  std::optional<TransferTask> chosen;
  for (const auto& task : store_.tasks()) {
    if (!_receiverForTask(task, online)) continue;
    // Due at or before now: a timer that fires exactly at the due time must find its task eligible.
    auto due = dueTime(task.taskId);
    if (due && *due > now) continue;
    // The oldest eligible task wins, and equal times keep the store's order. If the oldest is due
    // in 5 seconds and a newer one has no due time, the newer one starts now.
    if (!chosen || task.createdAt < chosen->createdAt) chosen = task;
  }
  if (!chosen) {
    _scheduling = false;
    _armRetryTimer();
    co_return;
  }
  auto taskId = chosen->taskId;
  // This attempt uses up the due time, and the count rises before the start, so a first failure
  // has count 1 and is retried after 2 seconds. The count is kept in a local copy, because a pass
  // during the start can erase the map entry.
  removeDueTime(taskId);
  auto count = ++_attemptCounts[taskId];
  try {
    co_await sender_.startOrResume(std::move(*chosen));
  } catch (const std::exception& error) {
    if (life->disposed) co_return;
    logInfo("Automatic start of a waiting transfer failed: " + errorText(error));
    setDueTime(taskId, clock_.steadyNow() + deferredRetryDelay(count));
    _armRetryTimer();
  }
  if (life->disposed) co_return;
  _scheduling = false;
  // Needed after a success too, because other tasks may still hold due times.
  _armRetryTimer();
}

// Arms one timer for the earliest due time among tasks whose receiver is online and matches. If A
// is due in 3 seconds but offline, and B is due in 8 and online, the timer is set for 8; a pass
// takes up A when its receiver appears.
void DeferredTransferCoordinator::_armRetryTimer() {
  _retryTimer.cancel();
  if (_disposed || _nextAttemptAt.empty()) return;
  auto tasks = store_.tasks();
  auto online = peers_.receivers();
  std::optional<SteadyTime> earliest;
  for (const auto& [taskId, time] : _nextAttemptAt) {
    auto task =
        std::find_if(tasks.begin(), tasks.end(), [&](const TransferTask& t) { return t.taskId == taskId; });
    if (task == tasks.end() || !_receiverForTask(*task, online)) continue;
    if (!earliest || time < *earliest) earliest = time;
  }
  if (!earliest) return;
  _retryTimer = clock_.startTimer(*earliest - clock_.steadyNow(), [this] {
    _retryTimer = TimerHandle();
    startSchedulingRun();
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Invalidation and trust replay.

asio::awaitable<void> DeferredTransferCoordinator::_invalidateUntrustedWaitingTasks() {
  if (_invalidatingUntrusted || _disposed) co_return;
  _invalidatingUntrusted = true;
  auto life = life_;
  // Copies are gathered before the first write, because the store can change while a write is
  // waited for. Tasks in other delivery modes are left out: they match by their saved keys and
  // need no entry among the trusted devices.
  std::vector<TransferTask> untrusted;
  for (const auto& task : store_.tasks()) {
    if (isWaitingOutgoing(task) && task.deliveryMode == TransferDeliveryMode::whenAvailable &&
        !trustedDevices_.find(task.destinationInstanceId)) {
      untrusted.push_back(task);
    }
  }
  try {
    for (auto& task : untrusted) {
      auto ended = task.copyWith(
          {.errorMessage = std::string(kTrustRemovedMessage), .status = TransferTaskStatus::incomplete});
      co_await store_.persistTaskState(std::move(ended));
      if (life->disposed) co_return;
      // Dropped only once the new status is stored, so a failed write leaves the retry time as it
      // was.
      removeDueTime(task.taskId);
    }
  } catch (...) {
    // Releasing the flag lets a later run try again. After disposal the member may no longer
    // exist, so it is left alone, and the exception is passed on either way.
    if (!life->disposed) _invalidatingUntrusted = false;
    throw;
  }
  _invalidatingUntrusted = false;
}

asio::awaitable<void> DeferredTransferCoordinator::_replayTrustState() {
  if (_disposed || _replayingTrust) co_return;
  _replayingTrust = true;
  auto life = life_;
  // A replay time that has come counts as passed: with timers that fire exactly on time, "strictly before"
  // would push every replay to the poll after it (75 s instead of 60).
  auto now = clock_.steadyNow();
  try {
    for (const auto& receiver : peers_.receivers()) {
      if (life->disposed) co_return;
      const auto& peer = receiver.instanceId;
      // Read again for each receiver, because an acknowledgement can remove an entry while the
      // previous send is waited for.
      auto revocations = trustedDevices_.pendingRevocations();
      auto pending = revocations.find(peer);
      if (pending != revocations.end() && pending->second == receiver.deviceKey) {
        auto next = _nextRevocationReplayAt.find(peer);
        if (next == _nextRevocationReplayAt.end() || next->second <= now) {
          bool delivered = co_await peers_.revokeTrust(peer);
          if (life->disposed) co_return;
          // Delivery only picks the interval; the pending entry stays until an acknowledgement
          // reaches handleTrustStateAck(). The interval counts from the start of the run: if that
          // was at 100 s and the send ended at 104 s, the next time is 100 s plus the interval.
          _nextRevocationReplayAt[peer] = now + (delivered ? kReplayDelivered : kReplayUndelivered);
        }
        // Reached even when the revocation is not due yet, so a peer whose trust is being
        // withdrawn is not sent a grant as well.
        continue;
      }
      auto trusted = trustedDevices_.matchIdentity(peer, receiver.deviceKey, receiver.identityPublicKey);
      // A grant is repeated only while the stored entry matches the peer's present keys and still
      // accepts its files.
      if (!trusted || !trusted->acceptIncoming) continue;
      auto next = _nextGrantReplayAt.find(peer);
      if (next != _nextGrantReplayAt.end() && next->second > now) continue;
      auto folders = trustedDevices_.publicLocalFoldersFor(peer);
      bool delivered = co_await peers_.grantTrust(std::move(folders), peer);
      if (life->disposed) co_return;
      _nextGrantReplayAt[peer] = now + (delivered ? kReplayDelivered : kReplayUndelivered);
    }
  } catch (...) {
    if (!life->disposed) _replayingTrust = false;
    throw;
  }
  _replayingTrust = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Peer messages.

void DeferredTransferCoordinator::_handleMessage(const PeerEvent& event) {
  if (_disposed) return;
  // Grants and revocations end in a reply that must be waited for, so they run as coroutines with
  // their own copy of the message, since the event is only lent for this call. An acknowledgement
  // needs no wait and is handled at once. Other events are ignored.
  std::visit(
      [this](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, TrustGranted>) {
          spawn([this, message] { return handleTrustGranted(message); }, "Handling a trust grant");
        } else if constexpr (std::is_same_v<T, TrustRevoked>) {
          spawn([this, message] { return handleTrustRevoked(message); }, "Handling a trust revocation");
        } else if constexpr (std::is_same_v<T, TrustStateAck>) {
          handleTrustStateAck(message);
        }
      },
      event);
}

asio::awaitable<void> DeferredTransferCoordinator::handleTrustGranted(TrustGranted message) {
  if (_disposed) co_return;
  auto life = life_;
  std::vector<TrustedFolder> folders;
  // A value that is not an array gives an empty list, and the grant still goes through. Among the
  // entries, {"id":"a"} becomes a folder named "Receive files" without a path, {"name":"x"} is
  // skipped for lack of an id, and {"id":5} drops the whole grant.
  if (message.folders.is_array()) {
    for (const auto& entry : message.folders.as_array()) {
      if (!entry.is_object()) continue;
      const auto& object = entry.as_object();
      bool invalid = false;
      auto id = textMember(object, "id", invalid);
      auto name = textMember(object, "name", invalid);
      auto path = textMember(object, "path", invalid);
      if (invalid) {
        logInfo("Trust grant dropped: a folder of it is malformed");
        co_return;
      }
      TrustedFolder folder;
      folder.id = id.value_or("");
      folder.name = name.value_or("Receive files");
      folder.path = std::move(path);
      if (!folder.id.empty()) folders.push_back(std::move(folder));
    }
  }
  auto name = message.name.empty() ? std::string("Unnamed device") : message.name;
  auto platform = message.platform.empty() ? std::string("unknown") : message.platform;
  try {
    trustedDevices_.applyRemoteGrant(message.deviceKey, message.identityPublicKey, message.fromClientId, name,
                                     platform, std::move(folders));
  } catch (const StateError&) {
    co_return;  // the instance identifier belongs to another identity here: stored nothing, say nothing
  } catch (const std::exception& error) {
    logInfo("Trust grant dropped: " + errorText(error));
    co_return;
  }
  // Sent only after applyRemoteGrant() has returned, so a grant that was refused or failed to be
  // stored is not acknowledged.
  co_await peers_.acknowledgeTrustState("grant", message.fromClientId);
  if (life->disposed) co_return;
  // The grant may have made tasks waiting for this peer eligible, so a pass is asked for.
  _handleStateChanged();
}

asio::awaitable<void> DeferredTransferCoordinator::handleTrustRevoked(TrustRevoked message) {
  if (_disposed) co_return;
  auto life = life_;
  // A peer without an entry is still acknowledged below, because there is nothing left to revoke.
  // An entry with other keys gets neither a change nor an answer, as the message does not come
  // from the identity stored under that identifier.
  if (auto entry = trustedDevices_.find(message.fromClientId)) {
    if (entry->deviceKey != message.deviceKey || entry->identityPublicKey != message.identityPublicKey) {
      co_return;
    }
    trustedDevices_.revokeRemoteGrant(message.fromClientId, message.deviceKey, message.identityPublicKey);
  }
  if (life->disposed) co_return;
  co_await peers_.acknowledgeTrustState("revoke", message.fromClientId);
}

void DeferredTransferCoordinator::handleTrustStateAck(const TrustStateAck& message) {
  // Only revocations are kept pending until acknowledged; grants are repeated by time alone.
  if (message.operation != "revoke") return;
  auto revocations = trustedDevices_.pendingRevocations();
  auto pending = revocations.find(message.fromClientId);
  // The key must be the one whose revocation is pending. An acknowledgement under another key
  // leaves the entry in place, and _replayTrustState() goes on repeating the revocation when the
  // right device is online.
  if (pending == revocations.end() || pending->second != message.deviceKey) return;
  trustedDevices_.markRevocationDelivered(message.fromClientId, message.deviceKey);
}

}  // namespace marrobel::services
