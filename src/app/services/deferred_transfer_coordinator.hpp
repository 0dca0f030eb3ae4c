#pragma once

// Starts waiting outgoing transfers by itself when their receiver is online, keeps trust state flowing
// between paired devices, and tells the platform whether transfer work is live or waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/receiver_instance.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/method_channel.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/services/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::sending {
class TransferSender;
}  // namespace marrobel::sending

namespace marrobel::receiving {
class TransferReceiver;
}  // namespace marrobel::receiving

namespace marrobel::services {

inline constexpr std::string_view kDeferredTasksChannel = "marrobel/deferred_tasks";
inline constexpr std::string_view kTrustRemovedMessage =
    "Trust was removed. Choose the device again before sending.";

// ---- What the coordinator uses of the services it watches. Adapters over the real classes live in the
// coordinator's source; tests put doubles behind them.

// The signaling client: who is online, its changes and message stream, and the trust sends.
class CoordinatorPeers {
 public:
  virtual ~CoordinatorPeers() = default;
  virtual std::vector<ReceiverInstance> receivers() const = 0;
  virtual std::optional<std::string> peerEndpoint(const std::string& instanceId) const = 0;
  virtual ChangeNotifier& changes() = 0;
  virtual Broadcast<PeerEvent>& messages() = 0;
  // Each result tells whether the message was handed to an authenticated connection.
  virtual boost::asio::awaitable<bool> grantTrust(boost::json::array folders, std::string peer) = 0;
  virtual boost::asio::awaitable<bool> revokeTrust(std::string peer) = 0;
  virtual boost::asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer) = 0;
};

// The sender: its session state and the one way to start a task.
class CoordinatorSender {
 public:
  virtual ~CoordinatorSender() = default;
  virtual std::optional<TransferTask> activeTask() const = 0;
  virtual bool awaitingReceiverResponse() const = 0;
  virtual std::optional<std::string> preparationLabel() const = 0;
  virtual std::int64_t preparationCompleted() const = 0;
  virtual std::int64_t preparationTotal() const = 0;
  virtual std::int64_t displayAcknowledgedBytes() const = 0;
  virtual ChangeNotifier& changes() = 0;
  virtual boost::asio::awaitable<void> startOrResume(TransferTask task) = 0;
  virtual boost::asio::awaitable<void> handleBackgroundExecutionExpired(std::string taskId) = 0;
};

// The receiver: its session state.
class CoordinatorReceiver {
 public:
  virtual ~CoordinatorReceiver() = default;
  virtual std::optional<TransferTask> activeTask() const = 0;
  virtual std::int64_t displayAcknowledgedBytes() const = 0;
  virtual ChangeNotifier& changes() = 0;
  virtual boost::asio::awaitable<void> handleBackgroundExecutionExpired(std::string taskId) = 0;
};

// The platform channel of the monitoring hints.
class CoordinatorPlatform {
 public:
  virtual ~CoordinatorPlatform() = default;
  // Throws MissingPluginError when nobody serves the call, PlatformError for the platform's own error.
  virtual boost::asio::awaitable<void> invokeMethod(std::string method, MethodValue arguments) = 0;
  // Serves calls from the platform; an empty handler stops serving.
  virtual void setMethodCallHandler(MethodChannelBus::LibraryHandler handler) = 0;
};

// ---- The adapters over the real services.

class SignalingClientPeers final : public CoordinatorPeers {
 public:
  explicit SignalingClientPeers(SignalingClient& client) : client_(client) {}
  std::vector<ReceiverInstance> receivers() const override;
  std::optional<std::string> peerEndpoint(const std::string& instanceId) const override;
  ChangeNotifier& changes() override;
  Broadcast<PeerEvent>& messages() override;
  boost::asio::awaitable<bool> grantTrust(boost::json::array folders, std::string peer) override;
  boost::asio::awaitable<bool> revokeTrust(std::string peer) override;
  boost::asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer) override;

 private:
  SignalingClient& client_;
};

class TransferSenderPort final : public CoordinatorSender {
 public:
  explicit TransferSenderPort(TransferSender& sender) : sender_(sender) {}
  std::optional<TransferTask> activeTask() const override;
  bool awaitingReceiverResponse() const override;
  std::optional<std::string> preparationLabel() const override;
  std::int64_t preparationCompleted() const override;
  std::int64_t preparationTotal() const override;
  std::int64_t displayAcknowledgedBytes() const override;
  ChangeNotifier& changes() override;
  boost::asio::awaitable<void> startOrResume(TransferTask task) override;
  boost::asio::awaitable<void> handleBackgroundExecutionExpired(std::string taskId) override;

 private:
  TransferSender& sender_;
};

class TransferReceiverPort final : public CoordinatorReceiver {
 public:
  explicit TransferReceiverPort(TransferReceiver& receiver) : receiver_(receiver) {}
  std::optional<TransferTask> activeTask() const override;
  std::int64_t displayAcknowledgedBytes() const override;
  ChangeNotifier& changes() override;
  boost::asio::awaitable<void> handleBackgroundExecutionExpired(std::string taskId) override;

 private:
  TransferReceiver& receiver_;
};

// The platform channel on the method-channel bus.
class DeferredTasksChannel final : public CoordinatorPlatform {
 public:
  explicit DeferredTasksChannel(MethodChannel channel) : channel_(std::move(channel)) {}
  boost::asio::awaitable<void> invokeMethod(std::string method, MethodValue arguments) override;
  void setMethodCallHandler(MethodChannelBus::LibraryHandler handler) override;

 private:
  MethodChannel channel_;
};

// ---- The back-off and the decisions, as free functions.

// 2 to the power of the count clamped to 0..4, in seconds, capped at 15: 1, 2, 4, 8, 15 s.
Duration deferredRetryDelay(std::int64_t attemptCount);
// Whether the coordinator may start the task through this online receiver, given the receiver's trust.
bool receiverMatchesAutomaticResumeTask(const TransferTask& task, const ReceiverInstance& receiver,
                                        bool receiverTrusted);
// The task exists and needs a live session or waits for its peer's connection.
bool shouldKeepTransferAwake(const std::optional<TransferTask>& task);
// Whether a stored task counts for the background-monitoring indication.
bool shouldMonitorPersistedTransferTask(const TransferTask& task, bool peerTrusted);
// Distinct task identifiers among the monitored tasks and the live tasks that keep the device awake.
std::int64_t backgroundMonitoringTaskCount(const std::vector<TransferTask>& monitored,
                                           const std::optional<TransferTask>& senderTask,
                                           const std::optional<TransferTask>& receiverTask);
bool shouldSyncPlatformMonitoring(bool active, bool progressChanged, Duration sinceLastSync,
                                  bool signatureChanged);

// Starts waiting outgoing transfers when their receiver is online and replays trust state to peers. Lives on
// the core loop; every continuation checks the life token, so nothing runs against a disposed coordinator.
class DeferredTransferCoordinator {
 public:
  static constexpr Duration kDebounce = std::chrono::milliseconds(350);
  static constexpr Duration kSchedulePoll = std::chrono::seconds(15);
  static constexpr Duration kMonitoringPoll = std::chrono::seconds(5);
  static constexpr Duration kReplayDelivered = std::chrono::seconds(60);
  static constexpr Duration kReplayUndelivered = std::chrono::seconds(15);

  // Over the real services: the adapters are owned by the coordinator.
  DeferredTransferCoordinator(boost::asio::any_io_executor executor, Clock& clock, TaskRepository& store,
                              TrustedDeviceRepository& trustedDevices, SignalingClient& signaling,
                              TransferSender& sender, TransferReceiver& receiver, MethodChannel platform);
  // Over the narrow interfaces (tests). `languageCode` gives the platform's current language.
  DeferredTransferCoordinator(boost::asio::any_io_executor executor, Clock& clock, TaskRepository& store,
                              TrustedDeviceRepository& trustedDevices, CoordinatorPeers& peers,
                              CoordinatorSender& sender, CoordinatorReceiver& receiver,
                              CoordinatorPlatform& platform, std::function<std::string()> languageCode = {});
  ~DeferredTransferCoordinator();
  DeferredTransferCoordinator(const DeferredTransferCoordinator&) = delete;
  DeferredTransferCoordinator& operator=(const DeferredTransferCoordinator&) = delete;

  void dispose();

  // Figures for tests and diagnostics.
  std::uint64_t statePasses() const { return statePasses_; }
  std::uint64_t schedulingRuns() const { return schedulingRuns_; }

 private:
  friend class DeferredTransferCoordinatorTestAccess;

  struct Life {
    bool disposed = false;
  };
  struct Owned;

  void construct();

  // ---- State changes and scheduling.
  void _handleStateChanged();
  void runStateChangePass();
  void _handleTrustedDevicesChanged();
  bool _senderBusy() const;
  std::optional<ReceiverInstance> _receiverForTask(const TransferTask& task,
                                                   const std::vector<ReceiverInstance>& online) const;
  void startSchedulingRun();
  boost::asio::awaitable<void> _scheduleNext();
  void _armRetryTimer();
  boost::asio::awaitable<void> _invalidateUntrustedWaitingTasks();
  boost::asio::awaitable<void> _replayTrustState();

  // ---- Due times, in the order they were recorded.
  std::optional<SteadyTime> dueTime(const std::string& taskId) const;
  void setDueTime(const std::string& taskId, SteadyTime time);
  void removeDueTime(const std::string& taskId);

  // ---- Peer messages.
  void _handleMessage(const PeerEvent& event);
  boost::asio::awaitable<void> handleTrustGranted(TrustGranted message);
  boost::asio::awaitable<void> handleTrustRevoked(TrustRevoked message);
  void handleTrustStateAck(const TrustStateAck& message);

  // ---- Monitoring hints.
  void startMonitoringSync();
  boost::asio::awaitable<void> _syncPlatformMonitoring();
  boost::asio::awaitable<MethodResult> _handlePlatformCall(std::string method, MethodValue arguments);
  boost::asio::awaitable<void> invokeIgnoringMissing(std::string method, MethodValue arguments);

  void spawn(std::function<boost::asio::awaitable<void>()> operation, std::string what);

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  TaskRepository& store_;
  TrustedDeviceRepository& trustedDevices_;
  std::shared_ptr<Owned> owned_;
  CoordinatorPeers& peers_;
  CoordinatorSender& sender_;
  CoordinatorReceiver& receiver_;
  CoordinatorPlatform& platform_;
  std::function<std::string()> languageCode_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();

  Subscription _messageSubscription;
  std::vector<ListenerHandle> listeners_;
  std::set<std::string> _receiverSignatures;
  std::vector<std::pair<std::string, SteadyTime>> _nextAttemptAt;
  std::map<std::string, std::int64_t> _attemptCounts;
  std::map<std::string, SteadyTime> _nextGrantReplayAt;
  std::map<std::string, SteadyTime> _nextRevocationReplayAt;
  TimerHandle _scheduleTimer;
  TimerHandle _retryTimer;
  TimerHandle _schedulePollTimer;
  TimerHandle _monitoringPollTimer;
  bool _disposed = false;
  bool _scheduling = false;
  bool _invalidatingUntrusted = false;
  bool _replayingTrust = false;
  // A burst of change notifications within one loop turn runs one pass.
  bool passPending_ = false;
  std::uint64_t statePasses_ = 0;
  std::uint64_t schedulingRuns_ = 0;

  std::optional<bool> _lastKeepAwake;
  std::optional<std::string> _lastMonitoringSignature;
  std::optional<std::int64_t> _lastMonitoringProgress;
  std::optional<SteadyTime> _lastMonitoringSyncAt;
};

}  // namespace marrobel::services
