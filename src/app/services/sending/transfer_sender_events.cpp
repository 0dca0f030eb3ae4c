/*
 * Takes the events a peer sends about the active outgoing task and turns them into steps of the
 * sender. enqueueEvent puts each event on messageChain, and handleSignalingMessage checks the task
 * and the origin before it hands the event to one handler. The path of an offer runs from
 * handleDelivered, which starts the wait for an answer, to handleResponse, which applies the
 * receiver's plan and picks background download, direct TCP or a peer connection. The handlers
 * share activeTask, receiverClientId and the response timer, and compare sessionGeneration after a
 * suspension, since another session may have begun meanwhile.
 */
#include <optional>
#include <string>
#include <utility>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {
namespace {

// The task identifier an event names, when its type names one.
std::optional<std::string> eventTaskId(const PeerEvent& event) {
  // The branch is chosen at compile time for each event type. A type without a taskId member gives
  // none, and the general path of handleSignalingMessage then drops the event.
  return std::visit(
      [](const auto& typed) -> std::optional<std::string> {
        using T = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<T, PeerErrorEvent>) {
          return typed.taskId;
        } else if constexpr (requires { typed.taskId; }) {
          return typed.taskId;
        } else {
          return std::nullopt;
        }
      },
      event);
}

// An event this device raised itself (an undeliverable offer): no peer and no keys.
bool isOwnEvent(const PeerEventOrigin& origin) {
  return origin.fromClientId.empty() && origin.deviceKey.empty() && origin.identityPublicKey.empty();
}

}  // namespace

// The job captures its own copy of the event, because it may run after the caller's reference is
// gone.
void TransferSender::enqueueEvent(const PeerEvent& event) {
  if (disposed) return;
  auto job = [this, event]() -> boost::asio::awaitable<void> {
    // A failing handler is dropped; the chain goes on with the next event.
    try {
      co_await handleSignalingMessage(event);
    } catch (const std::exception& error) {
      logWarning(std::string("Sender event ") + std::string(peerEventType(event)) +
                 " not handled: " + errorText(error));
    }
  };
  [[maybe_unused]] auto result = messageChain.enqueue(std::move(job));
}

boost::asio::awaitable<void> TransferSender::eventsHandled() {
  co_await messageChain.drained();
}

// All three identifiers must equal those recorded in the task. The test for an empty client id
// keeps an event without a sender from matching a task whose destination is empty as well.
bool TransferSender::fromTaskReceiver(const PeerEventOrigin& origin) const {
  if (!activeTask) return false;
  return !origin.fromClientId.empty() && origin.fromClientId == activeTask->destinationInstanceId &&
         origin.deviceKey == activeTask->destinationDeviceKey &&
         origin.identityPublicKey == activeTask->destinationIdentityPublicKey;
}

void TransferSender::noteReceiverMessage() {
  lastReceiverMessageAt = clock.steadyNow();
}

// The event is taken by value: the handlers get references into it and suspend, so it has to live
// in this coroutine's frame until they return.
boost::asio::awaitable<void> TransferSender::handleSignalingMessage(PeerEvent event) {
  if (disposed) co_return;
  // Receipts and retries of background downloads come before the task check, so they are handled
  // even when no task is active or another one is.
  if (const auto* receipt = std::get_if<BackgroundHttpReceipt>(&event)) {
    co_await handleBackgroundHttpReceipt(*receipt);
    co_return;
  }
  if (const auto* retry = std::get_if<BackgroundHttpRetry>(&event)) {
    co_await handleBackgroundHttpRetry(*retry);
    co_return;
  }
  if (!activeTask) co_return;
  const std::optional<std::string> taskId = eventTaskId(event);
  if (!taskId || *taskId != activeTask->taskId) co_return;

  // Errors are handled before the origin is looked at, so they need not come from the task's
  // receiver.
  if (const auto* error = std::get_if<PeerErrorEvent>(&event)) {
    co_await handleError(*error);
    co_return;
  }
  const PeerEventOrigin& origin = peerEventOrigin(event);
  if (const auto* unavailable = std::get_if<TransferUnavailable>(&event)) {
    if (!isOwnEvent(origin) && !fromTaskReceiver(origin)) co_return;
    co_await handleUnavailable(*unavailable);
    co_return;
  }
  // Everything else counts only from the task's receiver, on a connection that proved its recorded keys.
  if (!fromTaskReceiver(origin)) {
    logDebug(std::string("Sender ignored ") + std::string(peerEventType(event)) + " from another device");
    co_return;
  }
  noteReceiverMessage();
  // Narrower than the check above: the sender must also be the client this session recorded from a
  // delivery or an answer. Until one is recorded this is false, and plans, signals and controls
  // are ignored.
  const bool fromSessionReceiver = receiverClientId && *receiverClientId == origin.fromClientId;
  const TransferTaskStatus status = activeTask->status;
  if (const auto* delivered = std::get_if<TransferRequestDelivered>(&event)) {
    co_await handleDelivered(*delivered);
  } else if (const auto* response = std::get_if<TransferResponse>(&event)) {
    co_await handleResponse(*response);
  } else if (const auto* update = std::get_if<TransferPlanUpdate>(&event)) {
    if (fromSessionReceiver && status != TransferTaskStatus::waitingReceiver &&
        status != TransferTaskStatus::waitingConnection) {
      co_await handlePlanUpdate(*update);
    }
  } else if (const auto* request = std::get_if<SignatureRequest>(&event)) {
    co_await handleSignatureRequest(*request);
  } else if (const auto* signal = std::get_if<Signal>(&event)) {
    if (fromSessionReceiver) co_await handleRemoteSignal(*signal);
  } else if (const auto* control = std::get_if<TaskControl>(&event)) {
    if (fromSessionReceiver) co_await handleTaskControl(*control);
  } else if (const auto* transferControl = std::get_if<TransferControl>(&event)) {
    if (fromSessionReceiver) {
      // The background download host sees the control first; only what it does not take reaches
      // the handler of the send loop's messages.
      const bool hosted = co_await handleBackgroundHttpControl(*transferControl);
      if (!hosted) co_await handleControlPayload(*transferControl);
    }
  }
}

boost::asio::awaitable<void> TransferSender::handleDelivered(const TransferRequestDelivered& event) {
  // Counts only while an offer is open; a late or repeated delivery must not restart the timer of
  // a transfer already under way.
  if (activeTask->status != TransferTaskStatus::waitingReceiver && !awaitingReceiverResponse) co_return;
  responseTimer.cancel();
  awaitingReceiverResponse = false;
  receiverClientId = event.fromClientId;
  // Taken before the store is awaited, so that a session replaced during the write is noticed and
  // its timer left alone.
  const std::uint64_t session = sessionGeneration;
  if (activeTask->status == TransferTaskStatus::waitingConnection) {
    activeTask = activeTask->copyWith({.status = TransferTaskStatus::waitingReceiver}, now());
    TransferTask stored = *activeTask;
    co_await store.persistTaskState(std::move(stored));
    if (!isCurrent(session)) co_return;
    notifyListeners();
  }
  // The receiver has the whole manifest: its answer is due from now.
  armReceiverResponseTimeout(activeTask->taskId);
}

boost::asio::awaitable<void> TransferSender::handleUnavailable(const TransferUnavailable& event) {
  // Once the receiver has answered, the offer is settled and this event no longer ends the task.
  if (!awaitingReceiverResponse && activeTask->status != TransferTaskStatus::waitingReceiver) co_return;
  if (isRecoverableTransferUnavailableReason(event.reason)) {
    co_await waitForConnection();
  } else if (!event.message.empty()) {
    // Why the offer failed here (a page too large to send, for one) says more than the reason code.
    co_await fail(event.message, true);
  } else {
    const std::string reason = event.reason.empty() ? std::string(sender_text::kUnknownReason) : event.reason;
    co_await fail(std::string(sender_text::kRejectedPrefix) + reason, true);
  }
}

boost::asio::awaitable<void> TransferSender::handleResponse(const TransferResponse& event) {
  // With a receiver already recorded, an answer from another client id is ignored.
  if (receiverClientId && *receiverClientId != event.fromClientId) co_return;
  if (activeTask->status != TransferTaskStatus::waitingReceiver && !awaitingReceiverResponse) co_return;
  responseTimer.cancel();
  awaitingReceiverResponse = false;
  if (!event.accepted) {
    const std::string reason = event.reason.value_or("");
    // A busy receiver is a passing state, so the task is interrupted and can go on later; the
    // other refusals fail it.
    if (reason == "receiver_busy") {
      co_await transitionAfterRecoverableInterruption(std::string(kReceiverBusyMessage));
    } else if (reason == "task_conflict") {
      co_await fail(std::string(sender_text::kTaskConflict), true);
    } else {
      co_await fail(std::string(sender_text::kNotAccepted), true);
    }
    co_return;
  }
  receiverClientId = event.fromClientId;
  if (!event.plan.is_object()) {
    co_await fail(std::string(sender_text::kNoPlan), true);
    co_return;
  }
  const std::uint64_t session = sessionGeneration;
  // The error text is carried out of the handler because C++ does not allow co_await inside a
  // catch block, and fail has to be awaited.
  std::string planError;
  try {
    const ReceiverTransferPlan plan = ReceiverTransferPlan::fromJson(event.plan.get_object());
    // The first plan has to cover the manifest from file 0; a plan starting later would leave the
    // files before it without a decision.
    if (plan.rangeStart != 0) throw FormatError("initial_plan_must_start_at_zero");
    co_await applyReceiverPlan(plan);
  } catch (const std::exception& error) {
    planError = errorText(error);
  }
  if (!isCurrent(session)) co_return;
  if (!planError.empty()) {
    co_await fail(std::string(sender_text::kInvalidPlanPrefix) + planError, true);
    co_return;
  }
  // A background-HTTP upload offer ("backgroundHttpV1") is not used on this platform.
  if (event.backgroundHttpRequested) {
    std::string hostError;
    try {
      co_await startBackgroundDownloadHost(event.fromClientId);
    } catch (const std::exception& error) {
      hostError = errorText(error);
    }
    if (!hostError.empty() && isCurrent(session)) {
      co_await fail("Could not serve the background download: " + hostError, true);
    }
    co_return;
  }
  // True means that TCP carries the files and no peer connection is made here. False falls through
  // to createPeer, after a new look at the session because the call suspends.
  if (co_await configureLargeFileTcp(event.directTcpV5, event.fromClientId)) {
    if (isCurrent(session)) startDirectTcpSession();
    co_return;
  }
  if (!isCurrent(session)) co_return;
  co_await createPeer();
}

boost::asio::awaitable<void> TransferSender::handleSignatureRequest(const SignatureRequest& event) {
  // The receiver is at work on the offer: its answer and its next window may take longer.
  if (responseTimer.isActive()) armReceiverResponseTimeout(activeTask->taskId);
  if (windowDeadline) windowDeadline = clock.steadyNow() + kWindowTimeout;
  const std::uint64_t session = sessionGeneration;
  const std::string taskId = activeTask->taskId;
  // Session and task id are captured by value, so the responder can ask later whether its work
  // still belongs to the task it began with.
  std::function<bool()> stillCurrent = [this, session, taskId] {
    return isCurrent(session) && activeTask && activeTask->taskId == taskId;
  };
  // A copy, since activeTask may be replaced while the responder is suspended.
  const TransferTask task = *activeTask;
  co_await signatureResponder.handle(task, event, std::move(stillCurrent));
}

boost::asio::awaitable<void> TransferSender::handleTaskControl(const TaskControl& event) {
  // Other actions are ignored.
  if (event.action == "pause") {
    co_await pauseFromRemote();
  } else if (event.action == "resume") {
    co_await resumeFromRemote();
  } else if (event.action == "cancel") {
    co_await fail(std::string(sender_text::kCanceledByPeer), true);
  }
}

boost::asio::awaitable<void> TransferSender::handleError(const PeerErrorEvent& event) {
  // An unrecoverable code fails the task. A recoverable one sends it back to waiting for a
  // connection, except while a background download is hosted, which is left running.
  if (!isRecoverableSignalingError(event.code)) {
    co_await fail(std::string(sender_text::kConnectionFailedPrefix) + event.code);
  } else if (!hostingBackgroundDownload) {
    co_await waitForConnection();
  }
}

}  // namespace marrobel::sending
