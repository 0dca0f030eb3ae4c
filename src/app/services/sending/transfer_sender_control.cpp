/*
 * Handles the control side of a transfer on the sending device: acts on the receiver's JSON
 * messages, carries out pause, resume and cancel, and works out the progress figures to show.
 * handleControlPayload checks a message and hands it to a spawned coroutine or a plain member
 * function. Checkpoints change the task and are stored, while live reports only raise
 * confirmedOffsets in memory. Pause and resume set their flags, replace activeTask with an edited
 * copy, persist it and then tell the receiver and listeners; cancel tells the receiver before it
 * closes the peer. Senders held by a pause sleep in waitWhilePaused until completePauseWaiter
 * wakes them.
 */
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "app/services/peer/peer_messenger.hpp"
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

namespace json = boost::json;

constexpr std::string_view kUnrecognizedMessage = "Received an unrecognized message from the receiver";
// Used, like kReceiverError below, only when the receiver's message brings no text of its own.
constexpr std::string_view kVerificationFailed =
    "The receiver could not verify the file. Resume to try again.";
constexpr std::string_view kReceiverError = "The receiver stopped the transfer. Resume from Transfers.";
constexpr std::string_view kReceiverCanceled = "The receiver canceled the transfer";
constexpr std::string_view kControlDisconnected =
    "Control connection disconnected. Waiting for the device to reconnect.";
constexpr std::string_view kReconnectingBackground = "Reconnecting to resume the background transfer";
constexpr std::string_view kTransferCanceled = "Transfer canceled";
// A batch acknowledgement names at most this many files; a longer list is not a receiver's.
constexpr std::size_t kMaxBatchAcknowledgement = 64;
// The receiver's background-download rate counts for this long after its report.
constexpr Duration kBackgroundRateFreshness = std::chrono::seconds(2);

// indexFrom and offsetFrom read anything that is not an integer as a double, so a value has to
// pass this check before it reaches them.
bool isNumber(const json::value& value) {
  return value.is_int64() || value.is_uint64() || value.is_double();
}

// A file index from a number: truncated toward zero; none when it cannot name a file (not finite, or
// beyond the 64-bit range).
std::optional<std::int64_t> indexFrom(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    const std::uint64_t index = value.get_uint64();
    // An unsigned value above 2^63 - 1 would turn negative in the cast, so it yields no index.
    if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(index);
  }
  // Truncation makes 2.9 name file 2 and -0.5 name file 0. A negative index such as -3 passes
  // through here and is dropped by the range checks of the progress handlers.
  const double index = std::trunc(value.get_double());
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(index) || index < -9223372036854775808.0 || index >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(index);
}

// A byte offset from a number, truncated toward zero and clamped to the 64-bit range (callers clamp it to
// the file); none for a NaN, which has no place to clamp to.
std::optional<std::int64_t> offsetFrom(const json::value& value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value.get_uint64(), static_cast<std::uint64_t>(kMax)));
  }
  // Infinities survive the truncation and are clamped below: 1e30 and positive infinity both
  // become the largest 64-bit value, which the callers then cut down to the file size.
  const double offset = std::trunc(value.get_double());
  if (std::isnan(offset)) return std::nullopt;
  if (offset < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (offset >= 9223372036854775808.0) return kMax;
  return static_cast<std::int64_t>(offset);
}

// A rate or count the receiver reports: a finite number not below 0; none otherwise.
std::optional<double> reportedFigure(const json::object& control, std::string_view key) {
  const json::value* value = control.if_contains(key);
  if (value == nullptr || !isNumber(*value)) return std::nullopt;
  const double figure = value->to_number<double>();
  if (!std::isfinite(figure) || figure < 0) return std::nullopt;
  return figure;
}

// The lower bound is applied last, so it wins if low is above high.
std::int64_t clampedTo(std::int64_t value, std::int64_t low, std::int64_t high) {
  return std::max(low, std::min(value, high));
}

json::object ownControl(std::string_view type, const std::string& taskId) {
  return json::object{{"type", type}, {"taskId", taskId}};
}

}  // namespace

// ---- Control messages from the receiver.

boost::asio::awaitable<void> TransferSender::handleControlPayload(const TransferControl& event) {
  // Completes as soon as the message is dispatched; work started through spawnLogged may still be
  // running then. The false tells onReceiverReady that the message did not come over the control
  // channel.
  handleControlPayload(event.control, false);
  co_return;
}

// Dispatches on the "type" string. A message without a string type, or with a type not listed
// here, is dropped silently, as is anything that arrives without an active task. Handlers that
// suspend are spawned, so this function never waits for them and each of them has to check the
// state again when it runs.
void TransferSender::handleControlPayload(const boost::json::object& control, bool fromControlChannel) {
  if (disposed || !activeTask) return;
  const json::value* typeValue = control.if_contains("type");
  if (typeValue == nullptr || !typeValue->is_string()) return;
  const std::string type(typeValue->get_string());
  const std::string what = "Receiver control " + type;
  // A missing or mistyped field in a progress message fails the transfer, whereas well-typed
  // numbers that name no file position are only logged and ignored.
  const auto unrecognized = [this, &what] {
    logWarning(what + " has a missing or mistyped field");
    spawnLogged(executor, fail(std::string(kUnrecognizedMessage)), what);
  };

  if (type == "checkpoint" || type == "receive_progress") {
    const json::value* index = control.if_contains("fileIndex");
    const json::value* fileId = control.if_contains("fileId");
    const json::value* offset = control.if_contains("offset");
    if (index == nullptr || !isNumber(*index) || fileId == nullptr || !fileId->is_string() ||
        offset == nullptr || !isNumber(*offset)) {
      unrecognized();
      return;
    }
    // Both conversions truncate but treat overflow differently: an index beyond 64 bits has no
    // meaning and gives none, while an oversized offset can still be clamped to the end of the
    // file.
    const std::optional<std::int64_t> fileIndex = indexFrom(*index);
    const std::optional<std::int64_t> byteOffset = offsetFrom(*offset);
    if (!fileIndex || !byteOffset) {
      logDebug(what + " ignored: its numbers name no file position");
      return;
    }
    if (type == "checkpoint") {
      spawnLogged(executor, applyCheckpoint(*fileIndex, std::string(fileId->get_string()), *byteOffset),
                  what);
      return;
    }
    LiveReceiverProgress progress;
    progress.fileIndex = *fileIndex;
    progress.fileId = std::string(fileId->get_string());
    progress.offset = *byteOffset;
    // A rate that is absent, negative or not finite stays empty, which applyLiveReceiverProgress
    // takes as "not reported" rather than as zero.
    progress.networkBytesPerSecond = reportedFigure(control, "networkBytesPerSecond");
    progress.writeBytesPerSecond = reportedFigure(control, "writeBytesPerSecond");
    if (const std::optional<double> pending = reportedFigure(control, "pendingReceiveBytes")) {
      // Casting a double of 2^63 or more to a signed 64-bit integer is undefined, so such a figure
      // is capped before the cast.
      progress.pendingReceiveBytes = *pending >= 9223372036854775808.0
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(*pending);
    }
    applyLiveReceiverProgress(progress);
  } else if (type == "receiver_ready") {
    // Stays empty unless the offer is a JSON object, so a mistyped offer counts as no offer
    // instead of failing the transfer.
    std::optional<json::object> directTcp;
    if (const json::value* offer = control.if_contains("directTcpV2");
        offer != nullptr && offer->is_object()) {
      directTcp = offer->get_object();
    }
    const json::value* batch = control.if_contains("smallFileBatchV1");
    // Only a literal true turns batching on; an absent field, the string "true" or the number 1
    // all count as false.
    const bool smallFileBatch = batch != nullptr && batch->is_bool() && batch->get_bool();
    spawnLogged(executor, onReceiverReady(smallFileBatch, std::move(directTcp), fromControlChannel), what);
  } else if (type == "background_http_progress") {
    spawnLogged(executor, applyBackgroundDownloadProgress(control), what);
  } else if (type == "background_http_network_progress") {
    applyBackgroundDownloadNetworkProgress(control);
  } else if (type == "all_complete_ack") {
    // The acknowledgement also ends a hosted background download, but onAllCompleteAcknowledged is
    // called whether or not one is hosted.
    if (hostingBackgroundDownload) spawnLogged(executor, finishHostedTask(), what);
    onAllCompleteAcknowledged();
  } else if (type == "file_complete_ack") {
    const json::value* fileId = control.if_contains("fileId");
    if (fileId != nullptr && fileId->is_string()) onFileAcknowledged(std::string(fileId->get_string()));
  } else if (type == "file_complete_batch_ack") {
    const json::value* fileIds = control.if_contains("fileIds");
    // An oversized list is refused whole, before any of its files is acknowledged. Entries of an
    // accepted list that are not strings are skipped one by one.
    if (fileIds == nullptr || !fileIds->is_array() ||
        fileIds->get_array().size() > kMaxBatchAcknowledgement) {
      logDebug(what + " ignored: not a list of at most 64 files");
      return;
    }
    for (const json::value& fileId : fileIds->get_array()) {
      if (fileId.is_string()) onFileAcknowledged(std::string(fileId.get_string()));
    }
  } else if (type == "verification_failed" || type == "receiver_error") {
    const json::value* message = control.if_contains("message");
    std::string text =
        type == "verification_failed" ? std::string(kVerificationFailed) : std::string(kReceiverError);
    // An empty message is treated like a missing one, so the failure text is never blank.
    if (message != nullptr && message->is_string() && !message->get_string().empty()) {
      text = std::string(message->get_string());
    }
    spawnLogged(executor, fail(std::move(text), true), what);
  } else if (type == "receiver_paused") {
    spawnLogged(executor, pauseFromRemote(), what);
  } else if (type == "receiver_resumed") {
    spawnLogged(executor, resumeFromRemote(), what);
  } else if (type == "receiver_canceled") {
    spawnLogged(executor, fail(std::string(kReceiverCanceled), true), what);
  }
}

// Applies a confirmed position that is kept across sessions: the file's acknowledgedBytes and
// disposition change in the task and are persisted. Index and id must both match the current file
// list, so a checkpoint meant for another list is ignored.
boost::asio::awaitable<void> TransferSender::applyCheckpoint(std::int64_t fileIndex, std::string fileId,
                                                             std::int64_t offset) {
  if (disposed || !activeTask) co_return;
  const TransferFiles& files = activeTask->fileList();
  if (fileIndex < 0 || fileIndex >= static_cast<std::int64_t>(files.size())) co_return;
  const auto position = static_cast<std::size_t>(fileIndex);
  const TransferFile& file = files[position];
  if (file.id != fileId) co_return;
  // These dispositions are final for a checkpoint: going on would set a finished file, or one
  // whose source is gone or changed, back to partial.
  switch (file.disposition) {
    case TransferFileDisposition::received:
    case TransferFileDisposition::completed:
    case TransferFileDisposition::deduplicated:
    case TransferFileDisposition::sourceDeleted:
    case TransferFileDisposition::sourceChanged:
      co_return;
    default:
      break;
  }
  // Only a step back is refused. An equal offset goes through, so a repeated checkpoint, or offset
  // 0 for an empty file, can still complete the write confirmation below.
  if (offset < file.acknowledgedBytes) co_return;

  // `file` lives in the list that the new task below replaces: keep what is needed of it.
  const std::int64_t size = file.size;
  // For a file of 1000 bytes, a reported 1200 becomes 1000, which then satisfies confirmed >= size
  // and completes the file.
  const std::int64_t confirmed = clampedTo(offset, 0, size);
  TransferFileEdit updated(activeTask->files);
  TransferFile& changed = updated.change(position);
  changed =
      changed.copyWith({.acknowledgedBytes = confirmed, .disposition = TransferFileDisposition::partial});
  activeTask = activeTask->copyWith({.files = updated.finish()}, now());
  raiseConfirmedOffset(fileIndex, fileId, confirmed);
  notifyReceiverProgress();

  // Taken before the suspension: if another session has begun by the time the write returns, this
  // checkpoint must not complete a confirmation that the new session is waiting for.
  const std::uint64_t session = sessionGeneration;
  // activeTask can be replaced while the store is writing, so the coroutine is given its own copy.
  TransferTask stored = *activeTask;
  co_await store.persistFileUpdate(std::move(stored), fileIndex);
  // The sender may have been disposed during the suspension, hence the repeated check after awaits
  // here and in the methods below.
  if (disposed) co_return;
  if (isCurrent(session) && confirmed >= size) completeWriteConfirmation(fileId);
  notifyListeners();
}

// Moves the displayed progress without changing the task or the store, so these reports cost no
// write. The offset lives in confirmedOffsets until releaseControlState clears it.
void TransferSender::applyLiveReceiverProgress(const LiveReceiverProgress& progress) {
  if (disposed || !activeTask) return;
  const TransferFiles& files = activeTask->fileList();
  if (progress.fileIndex < 0 || progress.fileIndex >= static_cast<std::int64_t>(files.size())) return;
  const TransferFile& file = files[static_cast<std::size_t>(progress.fileIndex)];
  if (file.id != progress.fileId) return;
  const std::int64_t offset = clampedTo(progress.offset, 0, file.size);
  const auto known = confirmedOffsets.find(file.id);
  const std::int64_t current = known != confirmedOffsets.end() ? known->second : file.acknowledgedBytes;
  // Unlike a checkpoint, a report has to move forward. With 500 already known, a report of 400 or
  // 500 is dropped together with its rates and does not renew lastReceiverProgressAt.
  if (current >= offset) return;
  raiseConfirmedOffset(progress.fileIndex, file.id, offset);
  notifyReceiverProgress();
  if (progress.writeBytesPerSecond) {
    receiverWriteBytesPerSecond = *progress.writeBytesPerSecond;
  } else {
    // Without a reported write rate, the speed is measured from the displayed total. The offset
    // has to be raised first, or the meter would record the total from before this report.
    receiverWriteBytesPerSecond = receiverRateMeter.record(displayAcknowledgedBytes());
  }
  // A figure left out of the report keeps its previous value, unlike the write rate, which falls
  // back to the meter.
  if (progress.networkBytesPerSecond) receiverNetworkBytesPerSecond = *progress.networkBytesPerSecond;
  if (progress.pendingReceiveBytes) pendingReceiveBytes = *progress.pendingReceiveBytes;
  lastReceiverProgressAt = clock.steadyNow();
  notifyListeners();
}

// ---- Control messages to the receiver.

boost::asio::awaitable<void> TransferSender::sendControl(boost::json::object control) {
  // Picks one path: signaling when control runs beside a direct TCP transfer and the receiver is
  // known, otherwise the control channel. With neither, the message is logged and dropped, so
  // callers cannot take a normal return as proof of delivery.
  if (disposed) co_return;
  if (directTcpControl && receiverClientId && activeTask) {
    // The peer and task ids are copied because the members can change while the send is suspended.
    std::string peer = *receiverClientId;
    std::string taskId = activeTask->taskId;
    co_await signaling.sendTransferControl(std::move(control), std::move(peer), std::move(taskId));
    co_return;
  }
  if (!controlChannelExists()) {
    logDebug("Control message dropped: no path to the receiver");
    co_return;
  }
  const std::uint64_t session = sessionGeneration;
  // C++ does not allow co_await inside a catch block, so the exception is kept and dealt with
  // after it.
  std::exception_ptr failure;
  try {
    std::string text = json::serialize(control);
    co_await sendOnControlChannel(std::move(text));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // An error that does not point to a lost transport is only logged and the transfer goes on; a
  // recoverable one leads to markIncomplete, provided the session is still the same and open.
  if (!isRecoverableTransferTransportError(failure)) {
    logWarning("Control message not sent: " + errorText(failure));
    co_return;
  }
  // A session that already ended (a cancel saying goodbye) has nothing left to interrupt.
  if (!isCurrent(session) || sessionClosed) co_return;
  co_await markIncomplete(std::string(kControlDisconnected));
}

boost::asio::awaitable<void> TransferSender::markIncomplete(std::string reason) {
  co_await transitionAfterRecoverableInterruption(std::move(reason));
}

// ---- Pause, resume and cancel on this device.

boost::asio::awaitable<void> TransferSender::pause() {
  // pausedLocally is set before the first co_await, so a second call made while this one is
  // suspended returns here.
  if (disposed || !activeTask || taskEnded() || pausedLocally) co_return;
  // A paused transfer must not run into the response timeout, so the timer stops before anything
  // else happens.
  responseTimer.cancel();
  awaitingReceiverResponse = false;
  pausedLocally = true;
  if (hostingBackgroundDownload) {
    stopBackgroundDownloadHost();
    hostingBackgroundDownload = false;
  }
  if (hasTcpClient()) setTcpPaused(true);
  activeTask = activeTask->copyWith({.status = TransferTaskStatus::paused}, now());
  const std::string taskId = activeTask->taskId;
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (disposed) co_return;
  // The state is stored before the receiver hears of it. sendTaskControl then repeats the pause
  // over signaling if the receiver is known, whichever path sendControl took.
  co_await sendControl(ownControl("sender_paused", taskId));
  if (disposed) co_return;
  if (receiverClientId) signaling.sendTaskControl("pause", *receiverClientId, taskId);
  notifyListeners();
}

boost::asio::awaitable<void> TransferSender::resume() {
  // canResumeLiveTask accepts a pause by either side, so this can run when only the receiver has
  // paused; its flag is left alone.
  if (disposed || !activeTask || taskEnded() || !canResumeLiveTask(activeTask->taskId)) co_return;
  pausedLocally = false;
  const TransferTaskStatus status = statusAfterPauseChange(false, pausedByReceiver);
  // Clearing the local pause does not lift the receiver's: if pausedByReceiver is still set, the
  // TCP client stays paused.
  if (hasTcpClient()) setTcpPaused(pausedByReceiver);
  activeTask = activeTask->copyWith({.status = status}, now());
  const std::string taskId = activeTask->taskId;
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (disposed) co_return;
  // Waiting senders are woken only when the resulting status is transferring.
  if (status == TransferTaskStatus::transferring) completePauseWaiter();
  co_await sendControl(ownControl("sender_resumed", taskId));
  if (disposed) co_return;
  if (receiverClientId) signaling.sendTaskControl("resume", *receiverClientId, taskId);
  notifyListeners();
}

boost::asio::awaitable<void> TransferSender::cancel() {
  if (disposed || !activeTask || taskEnded()) co_return;
  canceled = true;
  if (hostingBackgroundDownload) {
    stopBackgroundDownloadHost();
    hostingBackgroundDownload = false;
  }
  // The flags are set before the waiters are woken below, so a loop in waitWhilePaused sees the
  // cancel and ends instead of waiting again.
  sessionClosed = true;
  pausedLocally = false;
  pausedByReceiver = false;
  abortPendingAcknowledgements(std::string(kTransferCanceled));
  completePauseWaiter();
  const std::string taskId = activeTask->taskId;
  // The task is canceled from here on: a late failure or interruption leaves it alone.
  activeTask = activeTask->copyWith({.status = TransferTaskStatus::canceled}, now());
  // Goes out while the peer is still open; closePeer further down would take away the control
  // channel that this message may need.
  co_await sendControl(ownControl("sender_canceled", taskId));
  if (disposed) co_return;
  if (receiverClientId) signaling.sendTaskControl("cancel", *receiverClientId, taskId);
  TransferTask stored = *activeTask;
  closePeer();
  co_await store.persistTaskState(std::move(stored));
  if (disposed) co_return;
  notifyListeners();
}

// A live resume needs a standing pause, an open session and a data path that survived it: the TCP
// client in direct mode, otherwise the peer connection with both its channels open.
bool TransferSender::canResumeLiveTask(const std::string& taskId) const {
  if (!activeTask || activeTask->taskId != taskId) return false;
  if (!(pausedLocally || pausedByReceiver) || sessionClosed) return false;
  if (directTcpControl) return hasTcpClient();
  return hasPeerConnection() && controlChannelOpen() && dataChannelOpen();
}

// ---- Pause and resume by the receiver.

boost::asio::awaitable<void> TransferSender::pauseFromRemote() {
  // Keeps its own flag apart from pausedLocally, so the two pauses overlap and each side lifts
  // only its own here. Nothing is sent back, since the receiver asked for the pause.
  if (disposed || !activeTask || taskEnded() || pausedByReceiver || sessionClosed) co_return;
  if (!hasPeerConnection() && !directTcpControl) co_return;
  pausedByReceiver = true;
  if (hostingBackgroundDownload) {
    stopBackgroundDownloadHost();
    hostingBackgroundDownload = false;
  }
  if (hasTcpClient()) setTcpPaused(true);
  activeTask = activeTask->copyWith({.status = TransferTaskStatus::paused}, now());
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (disposed) co_return;
  notifyListeners();
}

boost::asio::awaitable<void> TransferSender::resumeFromRemote() {
  if (disposed || !activeTask || taskEnded() || !pausedByReceiver || sessionClosed) co_return;
  if (!hasPeerConnection() && !directTcpControl) co_return;
  pausedByReceiver = false;
  // A standing local pause skips the reconnect, because nothing may be sent yet anyway.
  if (!pausedLocally && directTcpControl && !hasTcpClient() && !hostingBackgroundDownload) {
    // Control over signaling with no data path left (the receiver's pause stopped the background
    // hosting): only a new offer can carry the transfer on.
    co_await transitionAfterRecoverableInterruption(std::string(kReconnectingBackground), true);
    co_return;
  }
  const TransferTaskStatus status = statusAfterPauseChange(pausedLocally, false);
  // If this device is still paused, the TCP client stays paused although the receiver has resumed.
  if (hasTcpClient()) setTcpPaused(pausedLocally);
  activeTask = activeTask->copyWith({.status = status}, now());
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (disposed) co_return;
  if (status == TransferTaskStatus::transferring) completePauseWaiter();
  notifyListeners();
}

// ---- The pause waiter and the session's control state.

boost::asio::awaitable<void> TransferSender::waitWhilePaused() {
  const std::uint64_t session = sessionGeneration;
  // The conditions are read again after each wake-up, because a wake-up alone does not mean that
  // both pauses are over: releaseControlState also completes the waiter. A return therefore does
  // not promise that sending may go on, since cancel or a new session ends the loop too.
  while (isCurrent(session) && (pausedLocally || pausedByReceiver) && !canceled && !sessionClosed) {
    if (!pauseWaiter) pauseWaiter.emplace();
    // completePauseWaiter empties the optional while this coroutine is suspended, so the wait runs
    // on a local copy.
    const Completer<void> waiter = *pauseWaiter;
    co_await waiter.wait();
  }
}

void TransferSender::completePauseWaiter() {
  if (!pauseWaiter) return;
  // The member is emptied before completion, so a coroutine that wakes and still finds a pause
  // creates a fresh waiter instead of waiting on the finished one.
  Completer<void> waiter = std::move(*pauseWaiter);
  pauseWaiter.reset();
  waiter.tryComplete();
}

void TransferSender::resetControlState() {
  releaseControlState();
}

// Wakes the paused waiters and returns the live figures to their starting point. The pause flags
// stay as they are, and displayed progress falls back to the acknowledgedBytes held in the task.
void TransferSender::releaseControlState() {
  completePauseWaiter();
  forgetConfirmedOffsets();
  receiverRateMeter.reset();
  lastReceiverProgressAt.reset();
  receiverNetworkBytesPerSecond = 0;
  pendingReceiveBytes = 0;
  receiverWriteBytesPerSecond = 0;
}

// ---- Display.

void TransferSender::raiseConfirmedOffset(std::int64_t fileIndex, const std::string& fileId,
                                          std::int64_t offset) {
  // The first report for a file is inserted as it is; later ones count only if higher, so the live
  // offset never moves back until the map is cleared.
  auto [entry, added] = confirmedOffsets.try_emplace(fileId, offset);
  if (!added) {
    if (entry->second >= offset) return;
    entry->second = offset;
  }
  // The offset is kept outside the file list, so the stamp is what tells displayAcknowledgedBytes
  // to sum this file's chunk again. A negative index has no place in the list and is not marked.
  if (fileIndex >= 0) displayStamps_.mark(static_cast<std::size_t>(fileIndex));
}

void TransferSender::forgetConfirmedOffsets() {
  confirmedOffsets.clear();
  // Clearing the map can lower the shown count of any file, so no cached sum may be kept.
  displayStamps_.markAll();
}

std::int64_t TransferSender::displayAcknowledgedBytesFor(const TransferFile& file) const {
  const auto known = confirmedOffsets.find(file.id);
  const std::int64_t confirmed = known != confirmedOffsets.end() ? known->second : file.acknowledgedBytes;
  // A stored count above the size (a record from elsewhere) shows as the size.
  const std::int64_t low = std::min(file.acknowledgedBytes, file.size);
  // With a size of 1000 and 600 bytes stored, a live offset of 400 shows as 600 and one of 1500 as
  // 1000.
  return clampedTo(confirmed, low, file.size);
}

std::int64_t TransferSender::displayAcknowledgedBytes() const {
  if (!activeTask) return 0;
  // Asked on every progress report and page refresh: only the chunks that changed since are summed again.
  const TransferFiles& files = activeTask->fileList();
  displaySums_.refresh(activeTask->files, &displayStamps_,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         std::int64_t sum = 0;
                         for (std::size_t i = begin; i < end; ++i) {
                           const TransferFile& file = files[i];
                           // Files whose source is unavailable drop out of the total even if some
                           // of their bytes were confirmed, and a negative count adds 0 rather
                           // than reducing the sum.
                           if (!file.sourceUnavailable())
                             sum += std::max<std::int64_t>(displayAcknowledgedBytesFor(file), 0);
                         }
                         return sum;
                       });
  std::int64_t total = 0;
  for (const std::int64_t sum : displaySums_.values()) total += sum;
  return total;
}

std::int64_t TransferSender::displayNetworkReceivedBytes() const {
  // A pause by either side shows 0, even if the hosted download has already received bytes.
  if (!hostingBackgroundDownload || pausedLocally || pausedByReceiver) return 0;
  return backgroundNetworkProgress().receivedBytes;
}

double TransferSender::backgroundNetworkBytesPerSecond() const {
  if (!hostingBackgroundDownload || pausedLocally || pausedByReceiver) return 0;
  const BackgroundNetworkProgress progress = backgroundNetworkProgress();
  // A report 1.9 seconds old still counts; at exactly 2 seconds the rate drops to 0, so a stalled
  // download does not go on showing its last speed.
  if (!progress.at || clock.steadyNow() - *progress.at >= kBackgroundRateFreshness) return 0;
  return progress.bytesPerSecond;
}

}  // namespace marrobel::sending
