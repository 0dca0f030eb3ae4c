/*
 * Pauses, resumes, cancels and ends an incoming file transfer, driven by local calls, by task
 * controls from signaling and by the sender's control messages. File results from the sender run
 * as steps on receiveChain_, while pauses and cancellations act at once on activeTask and the two
 * pause flags. A pause or resume changes activeTask in memory first, then stores it through
 * store_, then calls notifyChange. An await lets other work change the members, so methods copy
 * what they need beforehand and check the task again afterwards. Closing a session sets
 * sessionClosed_ and raises sessionEpoch_, which stops steps queued for it.
 */
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_publication_queue.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

boost::json::object controlMessage(std::string_view type, const std::string& taskId) {
  return boost::json::object{{"type", type}, {"taskId", taskId}};
}

// A missing key, a value of another type and an unsigned number above INT64_MAX all give nullopt,
// so callers need a single check. A whole double is accepted too: 3.0 gives 3.
std::optional<std::int64_t> integerMember(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  const boost::json::value& value = found->value();
  if (value.is_int64()) return value.as_int64();
  if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.as_uint64());
  }
  if (value.is_double()) {
    // A peer's number is an index only when it is whole and fits: 2.5 or 1e300 is no file.
    const double number = value.as_double();
    // Both limits lie inside 2^53 (about 9.007e15), where a double holds each whole number
    // exactly, so the cast can neither round nor overflow. NaN fails the comparisons and falls
    // through to nullopt.
    if (number >= -9.0e15 && number <= 9.0e15 && std::trunc(number) == number) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

// A value of the wrong type counts as absent. For an optional field such as "sha256" this means a
// number there is handled like no digest at all.
std::optional<std::string> textMember(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return std::nullopt;
  return std::string(found->value().as_string());
}

}  // namespace

// ---- Local pause, resume and cancel.

boost::asio::awaitable<void> TransferReceiver::pause() {
  if (!activeTask || localPaused_ || canceled_ || activeTask->status == TransferTaskStatus::completed)
    co_return;
  // Set before the first await, so a second pause that arrives while the task is being stored
  // returns at the check above.
  localPaused_ = true;
  backgroundOffer_.reset();
  notifyPreparedWindow();
  if (publicationQueue_) publicationQueue_->setPaused(true);
  activeTask = activeTask->copyWith({.status = TransferTaskStatus::paused}, now());
  // Copied before the await, so the notices below name the task that was paused even if activeTask
  // has changed by then.
  const std::string taskId = activeTask->taskId;
  {
    TransferTask stored = *activeTask;
    co_await store_.persistTaskState(std::move(stored));
  }
  sendControl(controlMessage("receiver_paused", taskId));
  if (senderClientId_) signaling_.sendTaskControl("pause", *senderClientId_, taskId);
  notifyChange();
}

boost::asio::awaitable<void> TransferReceiver::resume() {
  // A closed session cannot be resumed here, since its queue and listener are already gone.
  if (!activeTask || sessionClosed_ || !canResumeLiveTask(activeTask->taskId)) co_return;
  localPaused_ = false;
  // The two pauses are independent, and the queue runs again only when neither is held. If both
  // sides paused, this resume clears localPaused_ but leaves the queue and the status paused; the
  // sender's own resume later moves the task to transferring.
  if (publicationQueue_) publicationQueue_->setPaused(remotePaused_);
  activeTask = activeTask->copyWith(
      {.status = remotePaused_ ? TransferTaskStatus::paused : TransferTaskStatus::transferring}, now());
  const std::string taskId = activeTask->taskId;
  noteSenderActivity();
  {
    TransferTask stored = *activeTask;
    co_await store_.persistTaskState(std::move(stored));
  }
  sendControl(controlMessage("receiver_resumed", taskId));
  if (senderClientId_) signaling_.sendTaskControl("resume", *senderClientId_, taskId);
  notifyChange();
}

boost::asio::awaitable<void> TransferReceiver::cancel() {
  // No message marks the cancellation as local, which makes cancelReceive tell the sender.
  co_await cancelReceive(std::nullopt);
}

// ---- The sender's controls.

boost::asio::awaitable<void> TransferReceiver::pauseFromRemote() {
  // A sender's pause needs a live path to that sender: a peer connection or control over
  // signaling. Repeated pauses stop here as well.
  if (!activeTask || remotePaused_ || (!peer_ && !signalingControl_)) co_return;
  const TransferTaskStatus status = activeTask->status;
  // A task that has already ended keeps its final status; a late pause must not turn it back into
  // a paused one.
  if (status == TransferTaskStatus::completed || status == TransferTaskStatus::canceled ||
      status == TransferTaskStatus::failed || status == TransferTaskStatus::incomplete) {
    co_return;
  }
  remotePaused_ = true;
  if (canceled_) co_return;
  backgroundOffer_.reset();
  notifyPreparedWindow();
  if (publicationQueue_) publicationQueue_->setPaused(true);
  activeTask = activeTask->copyWith({.status = TransferTaskStatus::paused}, now());
  TransferTask stored = *activeTask;
  co_await store_.persistTaskState(std::move(stored));
  notifyChange();
}

boost::asio::awaitable<void> TransferReceiver::resumeFromRemote() {
  if (!activeTask || !remotePaused_ || (!peer_ && !signalingControl_) || sessionClosed_) co_return;
  // Cleared before the branch below, because markIncomplete reads the flag: if it were still set,
  // the task would be stored as paused instead of waiting for a connection.
  remotePaused_ = false;
  if (!localPaused_ && signalingControl_ && !tcpServer_ && !backgroundOffer_) {
    // The background path dropped its offer while paused: the sender's next offer resumes the task.
    co_await markIncomplete(true);
    co_return;
  }
  // The mirror of resume(): a local pause still held keeps the queue and the status paused after
  // the sender resumes.
  if (publicationQueue_) publicationQueue_->setPaused(localPaused_);
  activeTask = activeTask->copyWith(
      {.status = localPaused_ ? TransferTaskStatus::paused : TransferTaskStatus::transferring}, now());
  noteSenderActivity();
  TransferTask stored = *activeTask;
  co_await store_.persistTaskState(std::move(stored));
  notifyChange();
}

boost::asio::awaitable<void> TransferReceiver::handleTaskControl(TaskControl event) {
  // Every control must come from the peer that offered the task, on a connection that proved the very keys
  // recorded for it: the instance identifier alone is only a name.
  if (event.action == "cancel" && pendingRequest && pendingRequest->task.taskId == event.taskId) {
    // This refers into pendingRequest, so all comparisons must be finished before the request is
    // moved out below.
    const IncomingTransferRequest& request = *pendingRequest;
    if (event.fromClientId == request.senderClientId &&
        event.deviceKey == request.task.destinationDeviceKey &&
        event.identityPublicKey == request.task.destinationIdentityPublicKey) {
      IncomingTransferRequest canceled = std::move(*pendingRequest);
      // Emptied before the await, so nothing that runs during the cancellation can still take up
      // this request.
      pendingRequest.reset();
      co_await cancelPendingReceive(std::move(canceled), std::string(receiver_text::kSenderCanceled));
    }
    // A cancel that names the pending task ends here even when its sender does not match; it is
    // not tried against the active or stored tasks.
    co_return;
  }
  if (activeTask && activeTask->taskId == event.taskId) {
    if (!fromActiveSender(event)) {
      logDebug("Task control for " + event.taskId + " from another device ignored");
      co_return;
    }
    noteSenderActivity();
    if (event.action == "pause") {
      co_await pauseFromRemote();
    } else if (event.action == "resume") {
      co_await resumeFromRemote();
    } else if (event.action == "cancel") {
      co_await cancelReceive(std::string(receiver_text::kSenderCanceled));
    }
    co_return;
  }
  // Beyond the pending and active tasks, a stored task has no session to pause or resume, so
  // cancel is the one control that still applies.
  if (event.action != "cancel" || event.taskId.empty()) co_return;
  std::optional<TransferTask> stored = store_.find(event.taskId);
  // Empty recorded keys are refused explicitly. Otherwise a task stored without keys would match
  // an event whose keys are empty too.
  if (!stored || stored->direction != TransferDirection::incoming ||
      stored->destinationInstanceId != event.fromClientId || stored->destinationDeviceKey.empty() ||
      stored->destinationDeviceKey != event.deviceKey || stored->destinationIdentityPublicKey.empty() ||
      stored->destinationIdentityPublicKey != event.identityPublicKey) {
    co_return;
  }
  co_await cancelSavedReceive(std::move(*stored), std::string(receiver_text::kSenderCanceled));
}

// Completions and unavailable sources are queued on receiveChain_ to keep their order of arrival.
// Pauses, resumes and cancellations run directly, so they do not wait behind queued file work;
// cancelling also drains that chain, so it must not be one of its steps. Messages of an unknown
// type or without a required field are dropped silently.
boost::asio::awaitable<void> TransferReceiver::handleControlPayload(boost::json::object control) {
  if (canceled_ || sessionClosed_) co_return;
  try {
    const std::string type = textMember(control, "type").value_or("");
    if (type == "file_complete") {
      const std::optional<std::int64_t> index = integerMember(control, "fileIndex");
      const std::optional<std::string> fileId = textMember(control, "fileId");
      if (!index || !fileId) co_return;
      std::optional<std::string> sha256 = textMember(control, "sha256");
      // The step owns copies of its values, because enqueueOnChain returns at once and the control
      // object may be gone when the step runs.
      auto step = [this, index = *index, fileId = *fileId, sha256]() {
        return completeFileFromSender(index, fileId, sha256);
      };
      co_await enqueueOnChain(std::move(step));
    } else if (type == "source_unavailable") {
      const std::optional<std::int64_t> index = integerMember(control, "fileIndex");
      const std::optional<std::string> fileId = textMember(control, "fileId");
      const TransferFileDisposition disposition =
          TransferFileDispositionValue::parse(textMember(control, "reason"));
      // The sender may report just these two reasons. Any other disposition, such as completed, is
      // dropped, so this message cannot mark a file as received.
      if (!index || !fileId ||
          (disposition != TransferFileDisposition::sourceDeleted &&
           disposition != TransferFileDisposition::sourceChanged)) {
        co_return;
      }
      auto step = [this, index = *index, fileId = *fileId, disposition]() {
        return markRemoteSourceUnavailable(index, fileId, disposition);
      };
      co_await enqueueOnChain(std::move(step));
    } else if (type == "all_complete") {
      auto step = [this]() { return completeTaskFromSender(); };
      co_await enqueueOnChain(std::move(step));
    } else if (type == "sender_paused") {
      co_await pauseFromRemote();
    } else if (type == "sender_resumed") {
      co_await resumeFromRemote();
    } else if (type == "sender_canceled") {
      co_await cancelReceive(std::string(receiver_text::kSenderCanceled));
    }
  } catch (...) {
    handleReceiveError(std::current_exception());
  }
}

// Steps are queued at once and run one after another; the caller does not wait for its step, so that a
// "file_complete" and an "all_complete" that arrive together still run in that order.
boost::asio::awaitable<void> TransferReceiver::enqueueOnChain(
    std::function<boost::asio::awaitable<void>()> step) {
  const std::uint64_t epoch = sessionEpoch_;
  std::weak_ptr<bool> alive = alive_;
  auto job = [this, alive, epoch, step = std::move(step)]() -> boost::asio::awaitable<void> {
    // The weak pointer is tested first: once the receiver is destroyed, reading the epoch or
    // sessionClosed_ through this would be invalid.
    if (alive.expired() || !isCurrent(epoch) || sessionClosed_) co_return;
    try {
      co_await step();
    } catch (...) {
      // An error from an earlier session must not end the current one. A step queued at epoch 4
      // that fails after a close has raised the epoch to 5 is therefore ignored.
      if (!alive.expired() && epoch == sessionEpoch_) handleReceiveError(std::current_exception());
    }
  };
  [[maybe_unused]] auto queued = receiveChain_.enqueue(std::move(job));
  co_return;
}

// A digest that is not 64 lowercase hex digits can never match: the message itself is malformed.
boost::asio::awaitable<void> TransferReceiver::completeFileFromSender(std::int64_t fileIndex,
                                                                      std::string fileId,
                                                                      std::optional<std::string> sha256) {
  // A missing or empty digest is passed on to completeFile. The exception for a malformed one is
  // caught by the chain step, which hands it to handleReceiveError.
  if (sha256 && !sha256->empty() && !isLowerHexDigest(*sha256))
    throw FormatError("The file digest is invalid");
  co_await completeFile(fileIndex, std::move(fileId), std::move(sha256), {});
}

boost::asio::awaitable<void> TransferReceiver::completeTaskFromSender() {
  co_await completeTask();
}

boost::asio::awaitable<void> TransferReceiver::markRemoteSourceUnavailable(
    std::int64_t fileIndex, std::string fileId, TransferFileDisposition disposition) {
  // The index must lie in the list and below preparedThrough_, and the id must match the file at
  // that place. With preparedThrough_ at 50, index 49 can pass and index 50 is refused.
  if (!activeTask || fileIndex < 0 || fileIndex >= static_cast<std::int64_t>(activeTask->fileList().size()) ||
      fileIndex >= preparedThrough_ ||
      activeTask->fileList()[static_cast<std::size_t>(fileIndex)].id != fileId) {
    throw FormatError(std::string(receiver_text::kIndexMismatch));
  }
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  // A file that has already arrived keeps its result, so a late notice cannot delete its data.
  if (file.disposition == TransferFileDisposition::completed ||
      file.disposition == TransferFileDisposition::received ||
      file.disposition == TransferFileDisposition::deduplicated) {
    co_return;
  }
  const std::string taskId = activeTask->taskId;
  // The write state is dropped first, then the part is deleted, then its offset is erased, so the
  // file's bookkeeping does not outlast its data.
  co_await dropFileWriteState(fileIndex, file.id);
  if (!file.localPath.empty()) co_await storage_.deletePart(file.localPath);
  eraseWrittenOffset(fileIndex, file.id);
  // The index was checked against this task's list. If another task became active during the
  // awaits, the same index would point at an unrelated file.
  if (!activeTask || activeTask->taskId != taskId) co_return;
  // The list is read again rather than built from the earlier copy, which keeps changes made to
  // other files during the awaits. The acknowledged bytes go back to 0 because the part is gone.
  std::vector<TransferFile> files = activeTask->fileList().toVector();
  files[static_cast<std::size_t>(fileIndex)] = files[static_cast<std::size_t>(fileIndex)].copyWith(
      {.acknowledgedBytes = 0, .disposition = disposition, .skipped = true});
  activeTask = activeTask->copyWith({.files = makeTransferFileList(std::move(files))}, now());
  TransferTask stored = *activeTask;
  co_await store_.persistFileUpdate(std::move(stored), fileIndex);
  notifyChange();
}

// ---- Cancellation.

boost::asio::awaitable<void> TransferReceiver::waitForCancellation() {
  // A loop, because another cancellation may have started by the time this coroutine wakes. The
  // local copy keeps hold of the completion being awaited even if canceling_ is replaced. Errors
  // are swallowed, since waiters need to know just that the work has ended.
  while (canceling_ && !canceling_->isCompleted()) {
    Completer<void> running = *canceling_;
    try {
      co_await running.wait();
    } catch (...) {
    }
  }
}

void TransferReceiver::startCancellation(std::function<boost::asio::awaitable<void>()> body) {
  Completer<void> done;
  // Published before the body is spawned, so a caller that waits right after this call finds the
  // cancellation already in place.
  canceling_ = done;
  auto run = [body = std::move(body), done]() mutable -> boost::asio::awaitable<void> {
    try {
      co_await body();
    } catch (...) {
      done.tryCompleteError(std::current_exception());
      // Thrown again after the waiters are released, so that the failure also leaves the spawned
      // coroutine instead of ending with waiters that ignore it.
      throw;
    }
    done.tryComplete();
  };
  spawn(std::move(run), "Receive cancellation");
}

boost::asio::awaitable<void> TransferReceiver::cancelReceive(std::optional<std::string> remoteMessage) {
  // A running cancellation may belong to another, stored task. If the active task is already
  // canceled, or there is none, this call just joins the wait; otherwise it waits its turn and
  // goes on, provided the same task is still active.
  if (canceling_ && !canceling_->isCompleted()) {
    if (!activeTask || canceled_) {
      co_await waitForCancellation();
      co_return;
    }
    const std::string taskId = activeTask->taskId;
    co_await waitForCancellation();
    if (!activeTask || activeTask->taskId != taskId) co_return;
  }
  if (!activeTask || taskEnded()) co_return;

  // From here to startCancellation nothing suspends, so other coroutines see the flags, the status
  // and the running cancellation change together. A second cancel then joins this one.
  canceled_ = true;
  completeSignatureWaiters();
  backgroundOffer_.reset();
  localPaused_ = false;
  remotePaused_ = false;
  activeTask = remoteMessage
                   ? activeTask->copyWith(
                         {.errorMessage = *remoteMessage, .status = TransferTaskStatus::canceled}, now())
                   : activeTask->copyWith({.status = TransferTaskStatus::canceled}, now());
  if (pendingRequest && pendingRequest->task.taskId == activeTask->taskId) pendingRequest.reset();
  notifyPreparedWindow();
  logInfo("Receive " + activeTask->taskId + " canceled" + (remoteMessage ? " by the sender" : ""));

  // A message means the cancellation came with a reason from elsewhere, usually the sender, so no
  // notice goes back.
  const bool tellSender = !remoteMessage;
  auto body = [this, tellSender]() { return cancelReceiveProper(tellSender); };
  startCancellation(std::move(body));
  co_await waitForCancellation();
}

boost::asio::awaitable<void> TransferReceiver::cancelReceiveProper(bool tellSender) {
  // This copy is used for the whole teardown, because activeTask may change during the awaits
  // below.
  const TransferTask canceled = *activeTask;
  if (tellSender) {
    sendControl(controlMessage("receiver_canceled", canceled.taskId));
    if (senderClientId_) signaling_.sendTaskControl("cancel", *senderClientId_, canceled.taskId);
  }
  {
    TransferTask stored = canceled;
    co_await store_.persistTaskState(std::move(stored));
  }
  notifyChange();
  interruptBackgroundUpload();
  // The session's work ends before its parts are deleted: the acceptance, the windows and the chain.
  try {
    // The empty body does no work of its own; the call is there to wait for an acceptance in
    // progress. Its failure no longer matters, as the task is being canceled.
    co_await accepting_.run([]() -> boost::asio::awaitable<void> { co_return; });
  } catch (...) {
  }
  if (remainingWindows_) {
    Completer<void> windows = *remainingWindows_;
    try {
      co_await windows.wait();
    } catch (...) {
    }
  }
  try {
    co_await backgroundUploadChain_.drained();
    co_await receiveChain_.drained();
  } catch (...) {
  }
  co_await closePeer(false);
  // Work that was still finishing may have stored a newer state over the canceled one. The stored
  // task is taken for its latest file data, and if its status is, say, paused, canceled is written
  // again.
  std::optional<TransferTask> stored = store_.find(canceled.taskId);
  TransferTask finalTask = stored ? *stored : canceled;
  if (finalTask.status != TransferTaskStatus::canceled) {
    finalTask = finalTask.copyWith({.status = TransferTaskStatus::canceled}, now());
    TransferTask toStore = finalTask;
    co_await store_.persistTaskState(std::move(toStore));
    activeTask = finalTask;
  }
  // Cleanup comes last, after the chains are drained and the session is closed, so that work still
  // under way does not write to files being removed.
  co_await storage_.cleanupCanceledTask(finalTask, store_.tasks());
  notifyChange();
}

// The request's task goes through the same path as a stored one. If the store holds no such task,
// nothing is canceled or deleted.
boost::asio::awaitable<void> TransferReceiver::cancelPendingReceive(
    IncomingTransferRequest request, std::optional<std::string> remoteMessage) {
  co_await cancelSavedReceive(std::move(request.task), std::move(remoteMessage));
}

boost::asio::awaitable<void> TransferReceiver::cancelSavedReceive(TransferTask task,
                                                                  std::optional<std::string> message) {
  co_await waitForCancellation();
  // Looked up after the wait, since the earlier cancellation may have changed it. The identity
  // fields must still match the given task, and a completed or canceled task is left as it is.
  std::optional<TransferTask> stored = store_.find(task.taskId);
  if (!stored || stored->direction != TransferDirection::incoming ||
      stored->destinationInstanceId != task.destinationInstanceId ||
      stored->destinationDeviceKey != task.destinationDeviceKey ||
      stored->destinationIdentityPublicKey != task.destinationIdentityPublicKey ||
      stored->status == TransferTaskStatus::canceled || stored->status == TransferTaskStatus::completed) {
    co_return;
  }
  if (activeTask && activeTask->taskId == task.taskId) {
    // The task has become active, so its session must be shut down as well. A default text
    // replaces a missing message, so cancelReceive treats this as a cancellation that sends no
    // notice to the sender.
    co_await cancelReceive(message.value_or(std::string(receiver_text::kCanceled)));
    co_return;
  }
  TransferTask target = *stored;
  auto body = [this, target, message]() -> boost::asio::awaitable<void> {
    TransferTask canceled =
        message ? target.copyWith({.errorMessage = *message, .status = TransferTaskStatus::canceled}, now())
                : target.copyWith({.status = TransferTaskStatus::canceled}, now());
    TransferTask toStore = canceled;
    co_await store_.persistTaskState(std::move(toStore));
    co_await storage_.cleanupCanceledTask(canceled, store_.tasks());
    notifyChange();
  };
  startCancellation(std::move(body));
  co_await waitForCancellation();
}

// ---- The end of a session.

boost::asio::awaitable<void> TransferReceiver::fail(std::string message, bool incomplete) {
  if (!activeTask || taskEnded()) co_return;
  localPaused_ = false;
  remotePaused_ = false;
  const std::string taskId = activeTask->taskId;
  boost::json::object error = controlMessage("receiver_error", taskId);
  error["message"] = message;
  try {
    // Awaited rather than just queued, because closePeer below shuts the channel that carries the
    // message. A failed send is logged and does not keep the task from ending.
    co_await sendControlAndWait(std::move(error));
  } catch (const std::exception& failure) {
    logDebug(std::string("receiver_error not sent: ") + errorText(failure));
  }
  // A cancel may have won during the send; its status must not be overwritten by this failure.
  if (!activeTask || activeTask->taskId != taskId || activeTask->status == TransferTaskStatus::canceled)
    co_return;
  logInfo("Receive " + taskId + " ended: " + message);
  activeTask = activeTask->copyWith(
      {.errorMessage = std::move(message),
       .status = incomplete ? TransferTaskStatus::incomplete : TransferTaskStatus::failed},
      now());
  {
    TransferTask stored = *activeTask;
    co_await store_.persistTaskState(std::move(stored));
  }
  co_await closePeer(false);
  notifyChange();
}

// Parks the task so that it can continue later. A held pause gives paused; without one, a task
// whose status is paused stays paused unless resumeRequested is true. After the sender's resume
// both flags are clear but the status is still paused, so markIncomplete(true) gives
// waitingConnection, whereas markIncomplete(false) would give paused.
boost::asio::awaitable<void> TransferReceiver::markIncomplete(bool resumeRequested) {
  if (!activeTask || taskEnded()) co_return;
  const bool pauseHeld = localPaused_ || remotePaused_;
  TransferTaskStatus status = TransferTaskStatus::waitingConnection;
  if (!(resumeRequested && !pauseHeld) && (pauseHeld || activeTask->status == TransferTaskStatus::paused)) {
    status = TransferTaskStatus::paused;
  }
  // The status said paused while neither flag did. Setting the local flag makes them agree, so a
  // later resume() finds a pause to lift.
  if (status == TransferTaskStatus::paused && !pauseHeld) localPaused_ = true;
  if (status == TransferTaskStatus::waitingConnection) {
    localPaused_ = false;
    remotePaused_ = false;
  }
  activeTask = activeTask->copyWith({.clearError = true, .status = status}, now());
  notifyPreparedWindow();
  {
    TransferTask stored = *activeTask;
    co_await store_.persistTaskState(std::move(stored));
  }
  // The open file is flushed here because the task is expected to continue; fail and
  // cancelReceiveProper pass false.
  co_await closePeer(true);
  notifyChange();
}

void TransferReceiver::handleReceiveError(std::exception_ptr failure) {
  if (receiveErrorHandled_ || sessionClosed_) return;
  // The first error decides how the session ends. Later ones, often consequences of the first, are
  // ignored here.
  receiveErrorHandled_ = true;
  if (!activeTask) return;
  logWarning("Receive " + activeTask->taskId + " failed: " + errorText(failure));
  if (isRecoverableTransferTransportError(failure)) {
    // Spawned, not awaited: the failing chain step can return without waiting for the session to
    // close. Transport errors leave the task waiting or paused, while others end it as incomplete
    // with a message.
    spawn([this] { return markIncomplete(); }, "Receive interruption");
  } else {
    std::string message = receiveFailureMessage(failure);
    spawn([this, message] { return fail(message, true); }, "Receive failure");
  }
}

// Closing runs through closing_, which drainPausedReceive also uses to wait for a close in
// progress.
boost::asio::awaitable<void> TransferReceiver::closePeer(bool flushOpenFile) {
  auto close = [this, flushOpenFile]() { return performClosePeer(flushOpenFile); };
  co_await closing_.run(std::move(close));
}

boost::asio::awaitable<void> TransferReceiver::performClosePeer(bool flushOpenFile) {
  // Set before the first await, so errors caused by the teardown are ignored by handleReceiveError
  // and queued steps return without running.
  sessionClosed_ = true;
  completeSignatureWaiters();
  ++sessionEpoch_;
  if (senderFarewell_) senderFarewell_->tryComplete();
  listenerWatchdog_.cancel();
  silenceWatchdog_.cancel();
  // Moved into locals before any await: other code finds the members empty during the close, while
  // the objects live on in this coroutine until they are closed.
  std::unique_ptr<ReceivePublicationQueue> queue = std::move(publicationQueue_);
  std::unique_ptr<LargeFileTcpServer> server = std::move(tcpServer_);
  co_await closeWriteState(flushOpenFile);
  if (queue) {
    try {
      co_await queue->close();
    } catch (const std::exception& error) {
      logDebug(std::string("Save queue close failed: ") + errorText(error));
    }
  }
  if (server) {
    try {
      co_await server->close();
    } catch (const std::exception& error) {
      logDebug(std::string("Direct-TCP listener close failed: ") + errorText(error));
    }
  }
  performanceTimer_.cancel();
  writeBytesPerSecond_ = 0;
  networkBytesPerSecond_ = 0;
  networkBytes_ = 0;
  writeRate_.reset();
  networkRate_.reset();
  lastWriteAt_.reset();
  uploadInFlightBytes_.clear();
  uploadProgressAt_.reset();

  std::shared_ptr<DataChannel> control = std::move(controlChannel_);
  std::shared_ptr<DataChannel> data = std::move(dataChannel_);
  std::shared_ptr<PeerConnection> peer = std::move(peer_);
  if (control) {
    // Handlers are removed before the channels close, so messages and state changes during the
    // close do not call back into this receiver.
    control->onMessage(nullptr);
    control->onStateChange(nullptr);
  }
  if (data) {
    data->onMessage(nullptr);
    data->onStateChange(nullptr);
  }
  if (peer) {
    peer->onDataChannel(nullptr);
    peer->onConnectionStateChange(nullptr);
    peer->onIceCandidate(nullptr);
  }
  pendingCandidates_.clear();
  remoteDescriptionSet_ = false;
  smallFileBatching_ = false;
  signalingControl_ = false;
  tcpDataSeen_ = false;
  std::vector<std::shared_ptr<DataChannel>> channels;
  if (control) channels.push_back(std::move(control));
  if (data) channels.push_back(std::move(data));
  // The control channel closes first, then the data channel, then the peer connection that carries
  // them. Each failure is caught separately, so one bad close does not leave the rest open.
  for (const auto& channel : channels) {
    try {
      co_await channel->close();
    } catch (const std::exception& error) {
      logDebug(std::string("Data channel close failed: ") + errorText(error));
    }
  }
  if (peer) {
    try {
      co_await peer->close();
    } catch (const std::exception& error) {
      logDebug(std::string("Peer connection close failed: ") + errorText(error));
    }
  }
}

// Brings a paused session's work to rest without closing its channels or peer connection. The
// sources of new data stop first, then the running windows, uploads and chain steps finish, and
// the remaining writes are flushed at the end.
boost::asio::awaitable<void> TransferReceiver::drainPausedReceive() {
  sessionClosed_ = true;
  completeSignatureWaiters();
  ++sessionEpoch_;
  notifyPreparedWindow();
  std::unique_ptr<ReceivePublicationQueue> queue = std::move(publicationQueue_);
  std::unique_ptr<LargeFileTcpServer> server = std::move(tcpServer_);
  interruptBackgroundUpload();
  if (server) {
    try {
      co_await server->close();
    } catch (...) {
    }
  }
  if (queue) {
    try {
      co_await queue->close();
    } catch (...) {
    }
  }
  if (remainingWindows_) {
    Completer<void> windows = *remainingWindows_;
    try {
      co_await windows.wait();
    } catch (...) {
    }
  }
  try {
    co_await backgroundUploadChain_.drained();
  } catch (...) {
  }
  try {
    // Waits for a close that may already be running; the empty body adds no work.
    co_await closing_.run([]() -> boost::asio::awaitable<void> { co_return; });
  } catch (...) {
  }
  try {
    co_await receiveChain_.drained();
  } catch (...) {
  }
  // What the paused task received is kept: its bytes written, its completed files stored.
  try {
    // These flushes follow all the waits above, because the work being drained may still add bytes
    // or completed files. The pending bytes go out before the batch of completed files.
    co_await flushPendingWrite();
    co_await flushCompletedFileBatch(false);
  } catch (const std::exception& error) {
    logWarning(std::string("The paused receive's last writes failed: ") + errorText(error));
  }
}

}  // namespace marrobel::receiving
