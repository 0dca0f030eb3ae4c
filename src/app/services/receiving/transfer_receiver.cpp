/*
 * Receives one incoming transfer at a time: peer events arrive from the signaling client, are
 * checked against the active task and its sender, and are then passed to handlers that each run as
 * their own coroutine on the executor. The active task, the pause and cancel flags and the session
 * epoch are shared by these handlers, so code that resumes after a wait has to check again that
 * the receiver and its session still exist. Timers drive the display refresh and a watchdog for
 * silent senders. Construction hooks the receiver up to signaling and progress events, and dispose
 * unhooks it and starts closing the session; the handlers still running have to finish before the
 * object is destroyed.
 */
#include "app/services/receiving/transfer_receiver.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "app/l10n/source_translations.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_publication_queue.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/text.hpp"
#include "app/utils/time.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

std::string requireReceiveDirectoryPath(std::string_view path) {
  std::string trimmed(trimWhiteSpace(path));
  if (trimmed.empty()) throw ArgumentError("directoryPath", std::string(receiver_text::kChooseFolder));
  return trimmed;
}

// Finds the text by rethrowing the stored failure and matching its type, so the pointer must not
// be null: rethrowing a null one is undefined behaviour. A failure of a type not listed gets the
// general receive text.
std::string receiveFailureMessage(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PlatformError& error) {
    const std::string& code = error.code();
    if (code == "publish_failed" || code == "publish_live_photo_failed") {
      return std::string(receiver_text::kPublishFailed);
    }
    if (code == "source_missing" || code == "live_photo_missing") {
      return std::string(receiver_text::kStagingMissing);
    }
    return std::string(receiver_text::kSaveFailed);
  } catch (const FileSystemError& error) {
    // The message is looked up among the known source texts; a match selects the Live Photo text,
    // anything else counts as a write failure.
    if (SourceTranslations::containsMessage(error.message())) {
      return std::string(receiver_text::kLivePhotoIncomplete);
    }
    return std::string(receiver_text::kWriteFailed);
  } catch (const StateError& error) {
    // The message of a StateError is passed on unchanged, so whatever a thrower puts in it becomes
    // the user's text.
    return error.message();
  } catch (const FormatError&) {
    return std::string(receiver_text::kInvalidData);
  } catch (...) {
    return std::string(receiver_text::kReceiveFailed);
  }
}

TransferReceiver::TransferReceiver(boost::asio::any_io_executor executor, Clock& clock,
                                   BackgroundLanTransfer& background, FileFingerprintService& fingerprints,
                                   PreferenceStore& preferences, TaskRepository& store,
                                   PeerMessenger& signaling, SourceFileService& sourceFiles,
                                   ReceiveStorageService& storage, TrustedDeviceRepository& trustedDevices)
    : executor_(std::move(executor)),
      clock_(clock),
      background_(background),
      fingerprints_(fingerprints),
      preferences_(preferences),
      store_(store),
      signaling_(signaling),
      sourceFiles_(sourceFiles),
      storage_(storage),
      trustedDevices_(trustedDevices),
      accepting_(executor_),
      closing_(executor_),
      receiveChain_(executor_, "receive chain"),
      writeRate_(clock),
      networkRate_(clock),
      backgroundUploadChain_(executor_, "upload chain") {
  // The executor is examined when a peer is made, not at construction. A receiver on another kind
  // of executor, such as a strand, can therefore be built, but this default factory throws; a
  // replacement factory avoids the requirement.
  peerFactory = [this]() {
    const auto* core = executor_.target<boost::asio::io_context::executor_type>();
    if (core == nullptr) throw StateError("The receiver's executor has no io_context for peer connections");
    return PeerConnection::create(core->context(), {});
  };
  messageSubscription_ =
      signaling.messages().subscribe([this](const PeerEvent& event) { handleSignalingMessage(event); });
  // Asked after the sender's handler, which registered first. The handler may outlive the receiver inside
  // the signaling client: a request after the receiver is gone is left to others.
  std::weak_ptr<bool> alive = alive_;
  // Not a coroutine itself: the signaling client may drop its copy of the handler while the request runs.
  backgroundHttpHandlerId_ = signaling.addBackgroundHttpHandler(
      [this, alive](std::shared_ptr<marrobel::signaling::LocalHttpRequest> request) {
        return handleBackgroundHttpRequest(alive, std::move(request));
      });
  downloadProgressSubscription_ =
      background.downloadProgress().subscribe([this](const BackgroundDownloadProgress& progress) {
        // The values are given by position, so their order must match the fields of
        // UploadProgress.
        recordBackgroundHttpReceiveProgress(
            {progress.fileIndex, progress.packedFileIndices, progress.receivedBytes, progress.taskId});
      });
  // No platform background transfers here: the tick has nothing to do, the timer only keeps the rhythm.
  maintenanceTimer_ = clock.startPeriodic(kMaintenancePeriod, [] {});
}

// The liveness checks test whether the weak pointer has expired, which happens when the member
// alive_ is released after this body, not when its value turns false.
TransferReceiver::~TransferReceiver() {
  *alive_ = false;
  disposed_ = true;
  messageSubscription_.cancel();
  downloadProgressSubscription_.cancel();
}

// Static and given the weak pointer, so that it reads no member of a receiver that may be gone.
// Call it after a wait and before the next use of a member.
void TransferReceiver::ensureAlive(const std::weak_ptr<bool>& alive) {
  if (alive.expired()) throw StateError("The receiver is gone");
}

DateTime TransferReceiver::now() const {
  return toDateTime(clock_.systemNow());
}

// Only completed and canceled count as ended; a task in another status can still be moved on by
// updateStatus.
bool TransferReceiver::taskEnded() const {
  return activeTask && (activeTask->status == TransferTaskStatus::completed ||
                        activeTask->status == TransferTaskStatus::canceled);
}

void TransferReceiver::notifyChange() {
  if (!disposed_) notifyListeners();
}

// Wraps an operation so that it does not start once the receiver is gone and is counted while it
// runs. The weak pointer is tested again before each decrement, because the receiver may have been
// destroyed while the operation was suspended.
void TransferReceiver::spawn(std::function<boost::asio::awaitable<void>()> operation, std::string what) {
  std::weak_ptr<bool> alive = alive_;
  auto guarded = [this, alive, operation = std::move(operation)]() -> boost::asio::awaitable<void> {
    if (alive.expired()) co_return;
    ++runningHandlers_;
    try {
      co_await operation();
    } catch (...) {
      if (!alive.expired()) --runningHandlers_;
      // Rethrown after the count is corrected, so the failure still reaches spawnLogged.
      throw;
    }
    if (!alive.expired()) --runningHandlers_;
  };
  spawnLogged(executor_, std::move(guarded), std::move(what));
}

// Each event starts its own handling: a slow handler (an acceptance planning its window) does not hold back
// the next event.
void TransferReceiver::handleSignalingMessage(const PeerEvent& event) {
  if (disposed_) return;
  // Answers meet their waiting request at once, while the negotiation that asked is suspended.
  if (const auto* response = std::get_if<SignatureResponse>(&event)) {
    handleSignatureResponse(*response);
    return;
  }
  // The event is captured by value because the reference need not outlive this call, while the
  // handling may run later.
  spawn([this, event]() { return dispatch(event); },
        std::string("Receiver ") + std::string(peerEventType(event)));
}

// The client id alone is not enough: the device key and the identity key must match those recorded
// in the task too. An empty client id never matches, even if the stored one were empty.
bool TransferReceiver::fromActiveSender(const PeerEventOrigin& origin) const {
  return activeTask && senderClientId_ && !origin.fromClientId.empty() &&
         origin.fromClientId == *senderClientId_ && origin.deviceKey == activeTask->destinationDeviceKey &&
         origin.identityPublicKey == activeTask->destinationIdentityPublicKey;
}

// Takes the event by value so that its parts can be moved into the handlers and stay valid across
// waits. A message that does not fit the active task or its sender is dropped without an answer.
boost::asio::awaitable<void> TransferReceiver::dispatch(PeerEvent event) {
  if (disposed_) co_return;
  if (auto* request = std::get_if<TransferRequest>(&event)) {
    co_await handleTransferRequest(std::move(*request));
  } else if (const auto* planRequest = std::get_if<TransferPlanRequest>(&event)) {
    if (!activeTask || planRequest->taskId != activeTask->taskId ||
        !TransferTaskStatusValue::requiresLiveSession(activeTask->status) ||
        !fromActiveSender(*planRequest)) {
      co_return;
    }
    // Activity is noted only after the sender has been checked, so messages from other peers
    // cannot postpone the silence watchdog.
    noteSenderActivity();
    const auto fileCount = static_cast<std::int64_t>(activeTask->fileList().size());
    if (!planRequest->rangeStart || *planRequest->rangeStart < 0 || *planRequest->rangeStart >= fileCount) {
      co_return;
    }
    // Plans are found by the exact start of their window. With plans stored at 0 and 64, a request
    // for 64 is answered, while one for 70 finds nothing and is dropped.
    auto plan = windowPlans_.find(*planRequest->rangeStart);
    if (plan == windowPlans_.end()) co_return;
    // While background uploads run, the files' current state answers: the window's first plan is stale.
    const ReceiverTransferPlan current =
        backgroundOffer_ ? currentBackgroundUploadPlan(*activeTask, plan->second) : plan->second;
    signaling_.sendReceiverPlanUpdate(current, *senderClientId_, activeTask->taskId);
  } else if (auto* signal = std::get_if<Signal>(&event)) {
    if (canceled_ || !activeTask || signal->taskId != activeTask->taskId || !fromActiveSender(*signal)) {
      co_return;
    }
    noteSenderActivity();
    co_await handleRemoteSignal(std::move(*signal));
  } else if (auto* control = std::get_if<TaskControl>(&event)) {
    co_await handleTaskControl(std::move(*control));
  } else if (auto* transfer = std::get_if<TransferControl>(&event)) {
    if (!activeTask || transfer->taskId != activeTask->taskId || !fromActiveSender(*transfer)) co_return;
    noteSenderActivity();
    co_await handleControlPayload(std::move(transfer->control));
  } else if (std::get_if<SignatureResponse>(&event) != nullptr) {
    // Answers to the de-duplication's signature requests; this receiver asks none yet.
  } else if (const auto* ack = std::get_if<BackgroundHttpReceiptAck>(&event)) {
    // No receipts are kept on this platform: nothing waits for an acknowledgement.
    logDebug("Receipt acknowledgement for " + ack->taskId + " ignored: no receipt is pending");
  }
}

// A request for the same task is not blocked, which lets a sender reconnect to it; nor does a task
// that no longer needs a live session block a new one.
bool TransferReceiver::otherTaskOwnsReceiver(std::string_view taskId) const {
  return activeTask && activeTask->taskId != taskId &&
         TransferTaskStatusValue::requiresLiveSession(activeTask->status);
}

// Changes the status in memory first, then stores it, then notifies. Nothing happens when the
// status is unchanged or the task has ended.
boost::asio::awaitable<void> TransferReceiver::updateStatus(TransferTaskStatus status) {
  if (!activeTask || activeTask->status == status || taskEnded()) co_return;
  // While either side has paused, late progress from running work must not replace the paused
  // status. A resume therefore has to clear the flags before it sets another status.
  if ((localPaused_ || remotePaused_) && status != TransferTaskStatus::paused) co_return;
  activeTask = activeTask->copyWith({.status = status}, now());
  const std::weak_ptr<bool> alive = alive_;
  // A separate copy goes to the store, since activeTask may be changed or replaced while the write
  // is awaited.
  TransferTask stored = *activeTask;
  co_await store_.persistTaskState(std::move(stored));
  ensureAlive(alive);
  notifyChange();
}

void TransferReceiver::notifyPreparedWindow() {
  // The member is emptied before the waiter is completed, so a second call does nothing and a new
  // waiter can be installed by the code that wakes up.
  if (auto waiter = std::exchange(preparedWindowWaiter_, std::nullopt)) waiter->tryComplete();
}

// Tells whether a paused task can go on over its existing connection. With control over signaling
// only the TCP listener must still exist; otherwise the peer and both of its channels must be
// there, with the channels open.
bool TransferReceiver::canResumeLiveTask(std::string_view taskId) const {
  if (!activeTask || activeTask->taskId != taskId) return false;
  const bool paused = localPaused_ || remotePaused_;
  if (!signalingControl_) {
    return paused && peer_ && controlChannel_ && dataChannel_ &&
           controlChannel_->state() == DataChannelState::open &&
           dataChannel_->state() == DataChannelState::open;
  }
  return paused && tcpServer_ != nullptr;
}

// Sums what to show as received, taking for each file the larger of the stored and the written
// offset. This lets the figure run ahead of the last checkpoint.
std::int64_t TransferReceiver::displayAcknowledgedBytes() const {
  if (!activeTask) return 0;
  // Asked on every page refresh: only the chunks that changed since are summed again.
  const TransferFiles& files = activeTask->fileList();
  // Chunk sums are reused until the list or writtenStamps_ shows a change, so a change to
  // writtenOffsets_ that leaves the stamps alone would keep an old figure on display.
  displaySums_.refresh(
      activeTask->files, &writtenStamps_, [&](std::size_t, std::size_t begin, std::size_t end) {
        std::int64_t sum = 0;
        for (std::size_t i = begin; i < end; ++i) {
          const TransferFile& file = files[i];
          if (file.sourceUnavailable()) continue;
          std::int64_t bytes = file.acknowledgedBytes;
          if (auto written = writtenOffsets_.find(file.id); written != writtenOffsets_.end()) {
            bytes = std::max(bytes, written->second);
          }
          // For a file of 100 bytes with 60 acknowledged, 80 written gives 80 and 120 written
          // gives 100. A negative size counts as 0, which also keeps the clamp's bounds in order.
          sum += std::clamp<std::int64_t>(bytes, 0, std::max<std::int64_t>(file.size, 0));
        }
        return sum;
      });
  std::int64_t total = 0;
  for (const std::int64_t sum : displaySums_.values()) total += sum;
  return total;
}

// Adds to the acknowledged bytes what running uploads have received beyond them. It gives 0
// without a background offer, while paused and after a cancel.
std::int64_t TransferReceiver::displayNetworkReceivedBytes() const {
  if (!activeTask || !backgroundOffer_ || localPaused_ || remotePaused_ || canceled_) return 0;
  std::int64_t total = activeTask->transferableAcknowledgedBytes();
  const auto& files = activeTask->fileList();
  for (const auto& [index, received] : uploadInFlightBytes_) {
    if (index < 0 || index >= static_cast<std::int64_t>(files.size())) continue;
    // The received figure counts from the start of the file, not from the last acknowledgement: 70
    // received with 40 acknowledged adds 30, and 30 received adds nothing.
    const std::int64_t extra = received - files[static_cast<std::size_t>(index)].acknowledgedBytes;
    if (extra > 0) total += extra;
  }
  return total;
}

double TransferReceiver::backgroundNetworkBytesPerSecond() const {
  if (!backgroundOffer_ || localPaused_ || remotePaused_ || canceled_ || !uploadProgressAt_) return 0;
  // A rate is only believed for two seconds after the last progress report; after that a stalled
  // upload shows 0 instead of its last speed.
  if (clock_.steadyNow() - *uploadProgressAt_ >= std::chrono::seconds(2)) return 0;
  return uploadBytesPerSecond_;
}

void TransferReceiver::startPerformanceMonitor() {
  performanceTimer_.cancel();
  performanceTicks_ = 0;
  // Starting from the current count keeps the first tick from reporting bytes written before the
  // monitor started.
  lastNotifiedWrittenBytes_ = writtenBytes_;
  performanceTimer_ = clock_.startPeriodic(kDisplayTick, [this] { performanceTick(); });
}

// Runs every 200 ms and gathers written bytes and rate changes into one notification, however many
// writes happened in between.
void TransferReceiver::performanceTick() {
  if (disposed_) return;
  bool due = false;
  if (writtenBytes_ != lastNotifiedWrittenBytes_) {
    lastNotifiedWrittenBytes_ = writtenBytes_;
    due = true;
  }
  // No write for more than two seconds resets the speed. Since it is then 0, this branch notifies
  // once per stall and not on every tick.
  if (writeBytesPerSecond_ > 0 &&
      (!lastWriteAt_ || clock_.steadyNow() - *lastWriteAt_ > std::chrono::seconds(2))) {
    writeBytesPerSecond_ = 0;
    due = true;
  }
  // Five ticks of 200 ms make this part run about once a second, even when no byte was written.
  if (++performanceTicks_ >= 5) {
    performanceTicks_ = 0;
    // Keeps a slow statistics read from piling up further ones; the next attempt comes five ticks
    // later.
    if (!refreshingPerformance_) {
      if (tcpDataSeen_ || signalingControl_) {
        notifyChange();
      } else if (peer_) {
        refreshingPerformance_ = true;
        // Holding its own pointer keeps the connection alive during the read and allows the
        // comparison with peer_ afterwards, so a result from a replaced connection causes no
        // notification.
        auto refresh = [this, peer = peer_]() -> boost::asio::awaitable<void> {
          bool read = false;
          try {
            co_await peer->getStats();
            read = true;
          } catch (const std::exception& error) {
            logDebug(std::string("Receive statistics not read: ") + errorText(error));
          }
          refreshingPerformance_ = false;
          if (read && peer == peer_) notifyChange();
        };
        spawn(std::move(refresh), "Receive statistics");
      }
    }
  }
  if (due) notifyChange();
}

void TransferReceiver::noteSenderActivity() {
  lastSenderActivity_ = clock_.steadyNow();
}

// A live, unpaused session that hears nothing from its sender for kSilenceLimit waits for a reconnection,
// so a sender that vanished without closing does not hold the receiver for ever.
void TransferReceiver::armSilenceWatchdog() {
  const std::uint64_t epoch = sessionEpoch_;
  // With a limit of 120 seconds and a sender last heard 30 seconds ago, the timer is set for 90.
  // The floor of one second prevents a zero or negative delay, and with it a tight loop of
  // rearming.
  const Duration remaining = lastSenderActivity_ + kSilenceLimit - clock_.steadyNow();
  silenceWatchdog_ = clock_.startTimer(std::max(remaining, Duration(std::chrono::seconds(1))), [this, epoch] {
    // A timer left from an earlier session ends here without rearming, because each close and
    // acceptance moves the epoch on.
    if (!isCurrent(epoch) || sessionClosed_ || !activeTask) return;
    if (!TransferTaskStatusValue::requiresLiveSession(activeTask->status) || localPaused_ || remotePaused_) {
      // A paused session is silent by design; its silence counts from the resume.
      noteSenderActivity();
      armSilenceWatchdog();
      return;
    }
    // Messages only update the time and leave the timer alone. If it was set for 120 seconds and
    // the sender spoke at second 50, it fires at 120, finds 70 seconds of silence and waits
    // another 50.
    if (clock_.steadyNow() - lastSenderActivity_ < kSilenceLimit) {
      armSilenceWatchdog();
      return;
    }
    logInfo("Receive " + activeTask->taskId + " heard nothing from its sender: waiting for a reconnection");
    // The watchdog is not rearmed on this path, so the session is given up once.
    spawn([this] { return markIncomplete(); }, "Silent receive session");
  });
}

boost::asio::awaitable<void> TransferReceiver::reconcileBackgroundTransfers() {
  co_return;
}

// Ignores an expiry for another task or for one that no longer needs a live session, so a late
// call cannot mark a finished task incomplete.
void TransferReceiver::handleBackgroundExecutionExpired(const std::string& taskId) {
  if (activeTask && activeTask->taskId == taskId &&
      TransferTaskStatusValue::requiresLiveSession(activeTask->status)) {
    spawn([this] { return markIncomplete(); }, "Background execution expired");
  }
}

void TransferReceiver::dispose() {
  if (disposed_) return;
  // Set before anything is released: from here on events are dropped, isCurrent fails for every
  // epoch and notifyChange stays quiet, including during the close started below.
  disposed_ = true;
  messageSubscription_.cancel();
  downloadProgressSubscription_.cancel();
  // Removed by the id kept from registration, so signaling stops offering requests to a receiver
  // that is closing.
  signaling_.removeBackgroundHttpHandler(backgroundHttpHandlerId_);
  maintenanceTimer_.cancel();
  silenceWatchdog_.cancel();
  listenerWatchdog_.cancel();
  // Counted among the running handlers like any other: whoever destroys the receiver after disposing it
  // waits for them, and the close still touches the receiver when the part it flushes is closed.
  spawn([this] { return closePeer(true); }, "Receiver close");
  ChangeNotifier::dispose();
}

}  // namespace marrobel::receiving
