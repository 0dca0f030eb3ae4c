// The coordinator's hints to the platform: keep-awake and the background-monitoring indication, and the
// platform's report that a task's background time ended.

#include <exception>
#include <set>

#include "app/l10n/source_translations.hpp"
#include "app/services/deferred_transfer_coordinator.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/imports.hpp"

namespace marrobel::services {

namespace asio = boost::asio;

namespace {

// Works out from the stored tasks and the sender's and receiver's active tasks what the platform
// should be told, and sends it as setKeepAwake and setMonitoring calls. The free functions are
// pure decisions. The sync pass gathers their input and compares the outcome with the _last
// fields, so an unchanged state is not sent on every pass. In the other direction, the platform's
// expiry report goes to both transfer services, is acknowledged, and is then handled as a state
// change. Code that resumes after a suspension checks the life token before it touches the
// coordinator again.
bool keepsAwake(TransferTaskStatus status) {
  return TransferTaskStatusValue::requiresLiveSession(status) ||
         status == TransferTaskStatus::waitingConnection;
}

// Missing text becomes an explicit null, so the key stays in the argument map and differs from
// empty text.
MethodValue textOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

const char* boolText(bool value) {
  return value ? "true" : "false";
}

// A present argument that is not text fails the call.
std::optional<std::string> textArgument(const MethodMap& arguments, const std::string& key) {
  auto found = arguments.find(key);
  if (found == arguments.end()) return std::nullopt;
  const auto* text = found->second.getIf<std::string>();
  if (!text) throw ArgumentError(key, "must be text");
  return *text;
}

}  // namespace

// An empty optional gives false, so activeTask() results can be passed in directly and
// dereferenced once this returns true.
bool shouldKeepTransferAwake(const std::optional<TransferTask>& task) {
  return task && keepsAwake(task->status);
}

// Live-session statuses count unconditionally; a task waiting for its connection counts only if it
// has what it needs to go on. An incoming one with both keys but no save directory, for example,
// is left out.
bool shouldMonitorPersistedTransferTask(const TransferTask& task, bool peerTrusted) {
  if (!keepsAwake(task.status)) return false;
  if (TransferTaskStatusValue::requiresLiveSession(task.status)) return true;
  bool keysKnown = !task.destinationDeviceKey.empty() && !task.destinationIdentityPublicKey.empty();
  if (task.direction == TransferDirection::incoming) {
    return keysKnown && task.saveDirectory && !task.saveDirectory->empty();
  }
  // Trust alone decides here: known keys do not make up for a peer that is no longer trusted.
  if (task.deliveryMode == TransferDeliveryMode::whenAvailable) return peerTrusted;
  return keysKnown;
}

std::int64_t backgroundMonitoringTaskCount(const std::vector<TransferTask>& monitored,
                                           const std::optional<TransferTask>& senderTask,
                                           const std::optional<TransferTask>& receiverTask) {
  std::set<std::string> ids;
  for (const auto& task : monitored) ids.insert(task.taskId);
  // The set merges a live task with its stored copy: stored A and B with A active in the sender
  // give 2, not 3.
  for (const auto* live : {&senderTask, &receiverTask}) {
    if (shouldKeepTransferAwake(*live)) ids.insert((*live)->taskId);
  }
  return static_cast<std::int64_t>(ids.size());
}

bool shouldSyncPlatformMonitoring(bool active, bool progressChanged, Duration sinceLastSync,
                                  bool signatureChanged) {
  // Tested before the active check, so the change to idle is still reported although idle states
  // get no periodic syncs.
  if (signatureChanged) return true;
  if (!active) return false;
  // While active, moved progress is sent at most once a second and unmoved progress every five: at
  // 1.2 s a changed byte count syncs, an unchanged one waits.
  if (progressChanged && sinceLastSync >= std::chrono::seconds(1)) return true;
  return sinceLastSync >= std::chrono::seconds(5);
}

void DeferredTransferCoordinator::startMonitoringSync() {
  spawn([this] { return _syncPlatformMonitoring(); }, "Platform monitoring sync");
}

// Only these two platform errors are swallowed; any other exception reaches the caller.
asio::awaitable<void> DeferredTransferCoordinator::invokeIgnoringMissing(std::string method,
                                                                         MethodValue arguments) {
  try {
    co_await platform_.invokeMethod(std::move(method), std::move(arguments));
  } catch (const MissingPluginError&) {
  } catch (const PlatformError&) {
  }
}

asio::awaitable<void> DeferredTransferCoordinator::_syncPlatformMonitoring() {
  if (_disposed) co_return;
  auto life = life_;
  std::vector<TransferTask> monitored;
  for (const auto& task : store_.tasks()) {
    bool trusted = trustedDevices_.find(task.destinationInstanceId).has_value();
    if (shouldMonitorPersistedTransferTask(task, trusted)) monitored.push_back(task);
  }
  auto senderTask = sender_.activeTask();
  auto receiverTask = receiver_.activeTask();
  std::optional<TransferTask> current;
  bool currentIsSenders = false;
  // The sender's task wins when both services have a live one; the receiver's then shows only in
  // the count.
  if (shouldKeepTransferAwake(senderTask)) {
    current = senderTask;
    currentIsSenders = true;
  } else if (shouldKeepTransferAwake(receiverTask)) {
    current = receiverTask;
  }
  bool active = current.has_value();
  // A stored waiting task is enough: with both services idle and one monitored task, active is
  // false but keepAwake is true and the count is 1.
  bool keepAwake = active || !monitored.empty();

  std::optional<std::string> statusLabel;
  std::int64_t progressTotal = 0;
  bool preparing = false;
  if (current) {
    auto language = languageCode_();
    statusLabel = SourceTranslations::forLanguage(language, current->statusLabel());
    progressTotal = current->transferableBytes();
    auto preparation = sender_.preparationLabel();
    auto preparationTotal = sender_.preparationTotal();
    // Label, total and completed amount switch to preparation together, so the progress pair stays
    // in one unit. The positive total also keeps the bounds of the later clamp in order.
    if (current->direction == TransferDirection::outgoing && currentIsSenders && preparation &&
        preparationTotal > 0) {
      statusLabel = SourceTranslations::forLanguage(language, *preparation);
      progressTotal = preparationTotal;
      preparing = true;
    }
  }
  auto count = backgroundMonitoringTaskCount(monitored, senderTask, receiverTask);
  bool enabled = count > 0;
  std::optional<std::string> targetName;
  if (current) {
    targetName = current->destinationName;
  } else if (!monitored.empty()) {
    targetName = monitored.front().destinationName;
  }
  std::optional<std::string> taskId;
  if (current) taskId = current->taskId;

  // The empty initial value differs from both true and false, so the first pass sends either one.
  // Recording before the await keeps a pass that runs meanwhile from sending it twice.
  if (keepAwake != _lastKeepAwake) {
    _lastKeepAwake = keepAwake;
    MethodMap keepAwakeArguments{{"enabled", keepAwake}};
    co_await invokeIgnoringMissing("setKeepAwake", std::move(keepAwakeArguments));
    if (life->disposed) co_return;
  }

  // Completed progress is left out on purpose, since including it would make each byte update a
  // signature change and bypass the one-second limit. An example value is
  // 1|Desk|true|false|true|true|Sending|t1|1000.
  std::string signature = std::to_string(count) + "|" + targetName.value_or("") + "|" + boolText(active) +
                          "|false|" + boolText(enabled) + "|" + boolText(keepAwake) + "|" +
                          statusLabel.value_or("") + "|" + taskId.value_or("") + "|" +
                          std::to_string(progressTotal);
  auto now = clock_.steadyNow();
  Duration since = _lastMonitoringSyncAt ? now - *_lastMonitoringSyncAt : Duration(std::chrono::hours(24));
  const bool signatureChanged = signature != _lastMonitoringSignature;
  // The completed bytes take a pass over every file of the task, and this runs on every change of a
  // transfer: they are counted only when a sync may follow (the decision below needs them no sooner).
  if (!signatureChanged && !shouldSyncPlatformMonitoring(active, true, since, false)) co_return;
  std::int64_t progressCompleted = 0;
  if (preparing) {
    progressCompleted = std::clamp<std::int64_t>(sender_.preparationCompleted(), 0, progressTotal);
  } else if (current) {
    progressCompleted = current->direction == TransferDirection::incoming
                            ? receiver_.displayAcknowledgedBytes()
                            : sender_.displayAcknowledgedBytes();
  }
  if (!shouldSyncPlatformMonitoring(active, progressCompleted != _lastMonitoringProgress, since,
                                    signatureChanged)) {
    co_return;
  }
  // Nothing suspends between the comparison and these writes, so two passes cannot both decide to
  // send the same state.
  _lastMonitoringSignature = signature;
  _lastMonitoringProgress = progressCompleted;
  _lastMonitoringSyncAt = now;
  MethodMap arguments{{"enabled", enabled},
                      {"count", count},
                      {"targetName", textOrNull(targetName)},
                      {"active", active},
                      {"receiveStandby", false},
                      {"recoverableWork", enabled},
                      {"statusLabel", textOrNull(statusLabel)},
                      {"taskId", textOrNull(taskId)},
                      {"progressTotal", progressTotal},
                      {"progressCompleted", progressCompleted}};
  co_await invokeIgnoringMissing("setMonitoring", std::move(arguments));
}

asio::awaitable<MethodResult> DeferredTransferCoordinator::_handlePlatformCall(std::string method,
                                                                               MethodValue arguments) {
  const auto* map = arguments.getIf<MethodMap>();
  // Unknown methods and arguments that are not a map are answered with success and ignored.
  if (method != "continuedTransferEvent" || !map) co_return MethodResult::success();
  auto type = textArgument(*map, "type").value_or("");
  auto taskId = textArgument(*map, "taskId").value_or("");
  auto message = textArgument(*map, "message");
  if (type == "submissionFailed") {
    logDebug("Marrobel could not start iOS continued background processing: " +
             message.value_or("unknown error"));
  } else if (type == "expired") {
    // The local copy keeps the token alive, so it can be read even after the coordinator is gone.
    auto life = life_;
    try {
      co_await sender_.handleBackgroundExecutionExpired(taskId);
      if (life->disposed) co_return MethodResult::success();
      co_await receiver_.handleBackgroundExecutionExpired(taskId);
    } catch (const std::exception& error) {
      logDebug("Failed to checkpoint an expired iOS background task: " + errorText(error));
    }
    if (life->disposed) co_return MethodResult::success();
    MethodMap acknowledgement{{"taskId", taskId}};
    // Also reached after a caught failure above, so the platform gets its acknowledgement either
    // way unless the coordinator was disposed.
    co_await invokeIgnoringMissing("acknowledgeBackgroundInterruption", std::move(acknowledgement));
    if (life->disposed) co_return MethodResult::success();
    _handleStateChanged();
  }
  co_return MethodResult::success();
}

}  // namespace marrobel::services
