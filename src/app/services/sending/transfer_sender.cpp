/*
 * Takes one outgoing task at a time through its sessions: it starts or resumes the task, offers it
 * to the receiver, waits for a response, and ends the session by interruption, failure or
 * disposal. A start closes the old session, locks the manifest, resets the session state, stores
 * the task, and only then sends the offer. The session generation ties waits and timers to their
 * session: closing and resetting both raise it, so work holding an older number can tell that it
 * is stale. Ending a session changes the task in memory and closes the connection before the store
 * is awaited, and listeners hear of it afterwards.
 */
#include "app/services/sending/transfer_sender.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/time.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

bool isRecoverableSignalingError(std::string_view code) {
  return code == "target_unavailable";
}

bool isRecoverableTransferUnavailableReason(std::string_view reason) {
  return reason == "receiver_offline" || reason == "manifest_interrupted" || reason == "manifest_timeout";
}

TransferSender::TransferSender(boost::asio::any_io_executor executor, Clock& clock, TaskRepository& store,
                               PeerMessenger& signaling, SourceFileService& sourceFiles,
                               BackgroundLanTransfer& background, FileFingerprintService& fingerprints,
                               SignatureResponder& signatureResponder)
    : executor(executor),
      clock(clock),
      store(store),
      signaling(signaling),
      sourceFiles(sourceFiles),
      background(background),
      fingerprints(fingerprints),
      signatureResponder(signatureResponder),
      messageChain(executor, "sender events"),
      startInFlight(executor) {
  // Captures `this`, so the subscription must be cancelled before the sender goes away; the
  // destructor and dispose() both do so.
  messagesSubscription =
      signaling.messages().subscribe([this](const PeerEvent& event) { enqueueEvent(event); });
  // The responder exists before the sender, so it is bound here. Its figures are copied into the
  // sender's own fields before listeners are told, so they read the new values.
  signatureResponder.setOwner(
      {.activeTask = [this] { return activeTask; },
       .replaceActiveTask = [this](TransferTask task) { activeTask = std::move(task); },
       .notifyListeners =
           [this] {
             const PreparationProgress& progress = this->signatureResponder.progress();
             preparationLabel = progress.label;
             preparationCompleted = progress.completed;
             preparationTotal = progress.total;
             notifyListeners();
           }});
  registerBackgroundHttpHandler();
}

TransferSender::~TransferSender() {
  disposed = true;
  messagesSubscription.cancel();
  removeBackgroundHttpHandler();
}

DateTime TransferSender::now() const {
  return toDateTime(clock.systemNow());
}

// Failed and incomplete tasks do not count as ended here, so a later interruption can still move
// them to waiting for the connection.
bool TransferSender::taskEnded() const {
  return activeTask && (activeTask->status == TransferTaskStatus::completed ||
                        activeTask->status == TransferTaskStatus::canceled);
}

boost::asio::awaitable<void> TransferSender::startOrResume(TransferTask task) {
  // runStart takes the task by value, so its coroutine keeps its own copy and does not depend on
  // this lambda's capture after the first suspension.
  auto start = [this, task = std::move(task)]() -> boost::asio::awaitable<void> { return runStart(task); };
  co_await startInFlight.run(std::move(start));
}

boost::asio::awaitable<void> TransferSender::runStart(TransferTask task) {
  if (disposed) throw StateError("The sender has been disposed");
  // Both refusals come before closePeer(), so a rejected start leaves the running session as it
  // was. Starting the same task again is allowed and replaces its session.
  if (activeTask && TransferTaskStatusValue::requiresLiveSession(activeTask->status) &&
      activeTask->taskId != task.taskId) {
    throw StateError(std::string(sender_text::kBusyStart));
  }
  closePeer();
  // A send loop belongs to its session: the new one starts once the old loop has stopped.
  co_await finishSendLoop();

  // Files whose source went away or changed are offered again from their start: the receiver plans them
  // anew, and the sender reads their sources again.
  const TransferFiles& offered = task.fileList();
  const bool filesChanged = std::any_of(offered.begin(), offered.end(),
                                        [](const TransferFile& file) { return file.sourceUnavailable(); });
  const DateTime at = now();
  TransferTask candidate = task;
  // The edits are made before the manifest is locked, so the lock sees the reset files. A file
  // with 500 acknowledged bytes and an unavailable source goes back to 0 and pending; the others
  // keep their progress.
  if (filesChanged) {
    TransferFileEdit files(task.files);
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (!offered[i].sourceUnavailable()) continue;
      files.change(i) = offered[i].copyWith(
          {.acknowledgedBytes = 0, .disposition = TransferFileDisposition::pending, .skipped = false});
    }
    candidate = task.copyWith({.files = files.finish()}, at);
  }
  TransferTask locked = TransferManifest::lock(candidate, at);
  const bool digestChanged = locked.manifestDigest != task.manifestDigest;
  // A waitingConnection task is offered below as well; its response timer still counts because
  // resetSession() sets awaitingReceiverResponse.
  const TransferTaskStatus status = task.deliveryMode == TransferDeliveryMode::whenAvailable
                                        ? TransferTaskStatus::waitingConnection
                                        : TransferTaskStatus::waitingReceiver;
  // The former task is kept so that it can be put back if the store refuses the new one.
  std::optional<TransferTask> previous =
      std::exchange(activeTask, locked.copyWith({.clearError = true, .status = status}, at));
  resetSession();
  // Read after the reset, which raises the number again: from 7, closePeer() gives 8 and
  // resetSession() 9, so this start holds 9 if nothing else ended a session meanwhile.
  const std::uint64_t session = sessionGeneration;

  TransferTask stored = *activeTask;
  try {
    // Changed files or a new digest need the whole task written; otherwise storing its state is
    // enough.
    if (filesChanged || digestChanged) {
      co_await store.upsert(std::move(stored));
    } else {
      co_await store.persistTaskState(std::move(stored));
    }
  } catch (...) {
    // A start the store refused is no session: it must not hold the sender as a live task nobody offered.
    if (isCurrent(session)) {
      // Only while this session is still current; otherwise a later change of the active task
      // would be overwritten by the old one.
      closePeer();
      activeTask = std::move(previous);
    }
    throw;
  }
  // Disposed, or the session already ended (a late event of the task failed it): no offer.
  if (!isCurrent(session)) co_return;
  notifyListeners();
  armReceiverResponseTimeout(activeTask->taskId);
  spawnLogged(executor, signaling.requestTransfer(*activeTask), "Transfer offer");
}

void TransferSender::resetSession() {
  ++sessionGeneration;
  receiverClientId.reset();
  awaitingReceiverResponse = true;
  pausedLocally = false;
  pausedByReceiver = false;
  canceled = false;
  sessionClosed = false;
  batchMode = false;
  directTcpControl = false;
  hostingBackgroundDownload = false;
  sessionEndMessage.reset();
  performance = TransferPerformance::idle();
  sendBytesPerSecond = 0;
  receiverWriteBytesPerSecond = 0;
  preparationLabel.reset();
  preparationCompleted = 0;
  preparationTotal = 0;
  signatureResponder.resetProgress();
  preparedThrough = 0;
  windowDeadline.reset();
  chosenTransport = {};
  // Counts the start as a sign of life, so the patience in the time-out check runs from here until
  // the receiver speaks.
  lastReceiverMessageAt = clock.steadyNow();
  resetDataPathState();
  resetControlState();
}

void TransferSender::armReceiverResponseTimeout(const std::string& taskId) {
  const std::uint64_t session = sessionGeneration;
  // The timer carries its session and task, so one that fires late for an earlier session is
  // ignored.
  responseTimer = clock.startTimer(kResponseTimeout,
                                   [this, session, taskId] { onReceiverResponseTimeout(session, taskId); });
}

void TransferSender::onReceiverResponseTimeout(std::uint64_t session, const std::string& taskId) {
  if (!isCurrent(session) || !activeTask || activeTask->taskId != taskId) return;
  // Either condition keeps the time-out valid; once the task has moved on and no response is
  // awaited, there is nothing to do.
  if (activeTask->status != TransferTaskStatus::waitingReceiver && !awaitingReceiverResponse) return;
  // A receiver that spoke lately and has stayed connected since is still deciding (or hashing for its
  // de-duplication). One that reconnected since it last spoke may have restarted and forgotten the offer:
  // waiting on it would only stall the task, so it goes to waiting for the device, from where it is offered
  // again.
  const auto connectedSince = signaling.openConnectionSince(activeTask->destinationInstanceId);
  // With a last message at 130 s, a connection open since 100 s gets another wait while patience
  // lasts, but one open since 140 s does not.
  if (connectedSince && *connectedSince <= lastReceiverMessageAt &&
      clock.steadyNow() - lastReceiverMessageAt < kResponsePatience) {
    armReceiverResponseTimeout(taskId);
    return;
  }
  spawnLogged(executor, waitForConnection(), "Receiver response time-out");
}

boost::asio::awaitable<void> TransferSender::transitionAfterRecoverableInterruption(std::string reason,
                                                                                    bool resumeRequested) {
  if (disposed || !activeTask || taskEnded()) co_return;
  // A pause flag wins over `resumeRequested`. Without one, a task whose status is paused stays
  // paused unless a resume was requested, and then the missing flag is set below so that flag and
  // status agree.
  const bool pauseHeld = pausedLocally || pausedByReceiver;
  const bool paused = pauseHeld || (!resumeRequested && activeTask->status == TransferTaskStatus::paused);
  sessionClosed = true;
  if (paused && !pauseHeld) pausedLocally = true;
  if (!paused) {
    pausedLocally = false;
    pausedByReceiver = false;
  }
  sessionEndMessage.reset();
  logInfo("Transfer " + activeTask->taskId + " interrupted: " + reason);
  recordDiagnostics(*activeTask, TransferDiagnosticsEvent::Interruption{reason});
  if (paused) {
    activeTask = activeTask->copyWith({.clearError = true, .status = TransferTaskStatus::paused}, now());
  } else {
    activeTask = activeTask->copyWith(
        {.errorMessage = std::move(reason), .status = TransferTaskStatus::waitingConnection}, now());
  }
  closePeer();
  // The store gets its own copy, since activeTask can be replaced while the write is awaited.
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (disposed) co_return;
  notifyListeners();
}

boost::asio::awaitable<void> TransferSender::waitForConnection() {
  return transitionAfterRecoverableInterruption(std::string(sender_text::kWaitingForReconnect));
}

boost::asio::awaitable<void> TransferSender::fail(std::string message, bool incomplete) {
  if (disposed || !activeTask || taskEnded()) co_return;
  sessionClosed = true;
  pausedLocally = false;
  pausedByReceiver = false;
  // The message is copied here and to the log first, because the task takes it by move below.
  sessionEndMessage = message;
  logInfo("Transfer " + activeTask->taskId + " ended: " + message);
  activeTask = activeTask->copyWith(
      {.errorMessage = std::move(message),
       .status = incomplete ? TransferTaskStatus::incomplete : TransferTaskStatus::failed},
      now());
  closePeer();
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (disposed) co_return;
  notifyListeners();
}

void TransferSender::closePeer() {
  // Raised first, so whatever the steps below wake or cancel already finds its session out of
  // date.
  ++sessionGeneration;
  stopBackgroundDownloadHost();
  responseTimer.cancel();
  awaitingReceiverResponse = false;
  completeWindowWaiter();
  windowDeadline.reset();
  performance = TransferPerformance::idle();
  sendBytesPerSecond = 0;
  receiverWriteBytesPerSecond = 0;
  batchMode = false;
  directTcpControl = false;
  hostingBackgroundDownload = false;
  // The direct-TCP client, then the channels and the connection.
  releaseTcp();
  releaseDataPath();
  releaseControlState();
}

void TransferSender::dispose() {
  if (disposed) return;
  // Set before closing, so later calls and coroutines resuming from a store wait stop without
  // notifying listeners.
  disposed = true;
  messagesSubscription.cancel();
  removeBackgroundHttpHandler();
  closePeer();
  ChangeNotifier::dispose();
}

}  // namespace marrobel::sending
