/*
 * Turns a waiting transfer request into a running receive session, or declines it. The accept path
 * confirms that the request is still the one being answered, starts a session under a new epoch,
 * prepares the folder and names for a first window of files, and only then sends the plan and a
 * transport offer to the sender. Later windows start after that answer. Since the coroutines
 * suspend between steps, shared members may change meanwhile; the body therefore rechecks the
 * epoch and leaves quietly once its session is superseded. Pending request, active task and epoch
 * are the state that ties the methods together.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_publication_queue.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// Whether the sender's identity can be recorded as trusted: an instance identifier, a public key and the
// device key that key gives.
bool verifiableIdentity(const IncomingTransferRequest& request) {
  if (request.task.destinationInstanceId.empty() || request.senderIdentityPublicKey.empty()) return false;
  // A key that makes the derivation throw counts as unverifiable, so the caller drops the trust
  // grant instead of failing the whole accept.
  try {
    return DeviceIdentityService::keyIdForPublicKey(request.senderIdentityPublicKey) ==
           request.senderDeviceKey;
  } catch (const std::exception&) {
    return false;
  }
}

// Rethrows the stored exception to choose the text by its type. The pointer must not be null;
// exceptions not derived from std::exception also end in the general message.
std::string destinationFailureMessage(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FileSystemError&) {
    return std::string(receiver_text::kFolderUnavailable);
  } catch (...) {
    return std::string(receiver_text::kDestinationUnavailable);
  }
}

// Folds only A to Z, so the result is independent of the locale and the bytes of multi-byte UTF-8
// characters stay as they are: "IMG_É.JPG" becomes "img_É.jpg".
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

boost::asio::awaitable<void> TransferReceiver::acceptPending(std::string directoryPath, bool trustSender,
                                                             std::optional<std::string> taskId) {
  co_await waitForCancellation();
  // The lambda owns the path and task id, and the body takes its parameters by value, so the
  // coroutine frame holds its own copies and does not depend on the lambda while suspended.
  auto body = [this, directoryPath = std::move(directoryPath), trustSender, taskId = std::move(taskId)]() {
    return acceptPendingBody(directoryPath, trustSender, taskId);
  };
  co_await accepting_.run(std::move(body));
}

boost::asio::awaitable<void> TransferReceiver::rejectPending() {
  if (!pendingRequest) co_return;
  // The request is taken out and cleared before anything is sent or awaited, so a second call
  // finds nothing pending and returns.
  IncomingTransferRequest request = std::move(*pendingRequest);
  pendingRequest.reset();
  answer(request.senderClientId, request.task.taskId, false, "user_rejected");
  co_await cancelPendingReceive(std::move(request), std::nullopt);
}

// Clears what belongs to one task. It runs after the new activeTask is set and before the accept
// path suspends again, so the new task does not start with the counters, offers or reserved names
// of the previous one.
void TransferReceiver::resetTaskState() {
  resetWriteState();
  clearWrittenOffsets();
  reservedNames_.clear();
  smallFileBatching_ = false;
  signalingControl_ = false;
  tcpDataSeen_ = false;
  tcpSessionSeen_ = false;
  backgroundOffer_.reset();
  backgroundPeerAddress_.reset();
  backgroundUploadStarted_ = false;
  writtenBytes_ = 0;
  networkBytes_ = 0;
  writeBytesPerSecond_ = 0;
  networkBytesPerSecond_ = 0;
  lastNotifiedWrittenBytes_ = 0;
  writeRate_.reset();
  networkRate_.reset();
  lastWriteAt_.reset();
  uploadInFlightBytes_.clear();
  uploadProgressAt_.reset();
  uploadBytesPerSecond_ = 0;
  receiveErrorHandled_ = false;
  preparedThrough_ = 0;
  remainingWindows_.reset();
  windowPlans_.clear();
  acceptedPlan_.reset();
  notifyPreparedWindow();
}

boost::asio::awaitable<void> TransferReceiver::acceptPendingBody(std::string directoryPath, bool trustSender,
                                                                 std::optional<std::string> expectedTaskId) {
  if (!pendingRequest) co_return;
  // Checked before any state changes: if this throws, the request is still pending.
  const std::string directory = requireReceiveDirectoryPath(directoryPath);
  const IncomingTransferRequest request = *pendingRequest;
  const std::string taskId = request.task.taskId;
  // Guards against an answer meant for an earlier request: with "A" expected and "B" pending, B
  // stays pending. Without an expected id, whichever request is pending is accepted.
  if (expectedTaskId && *expectedTaskId != taskId) {
    logInfo("Transfer request " + *expectedTaskId + " is no longer pending: " + taskId +
            " waits for its own answer");
    co_return;
  }
  const std::optional<std::string> previousSaveDirectory = request.task.saveDirectory;

  // The receiver is held by another task, so this request is declined. A stored task goes back to
  // waiting for a connection, except when the request says it was paused.
  if (otherTaskOwnsReceiver(taskId)) {
    pendingRequest.reset();
    answer(request.senderClientId, taskId, false, "receiver_busy");
    if (!request.wasPaused) {
      if (std::optional<TransferTask> stored = store_.find(taskId)) {
        TransferTask waiting = stored->copyWith({.status = TransferTaskStatus::waitingConnection}, now());
        co_await store_.persistTaskState(std::move(waiting));
      }
    }
    notifyChange();
    co_return;
  }
  if (activeTask && activeTask->taskId != taskId && activeTask->status == TransferTaskStatus::paused) {
    co_await drainPausedReceive();
  }
  co_await closePeer(true);
  // Draining and closing can suspend, so the request is compared again by task and client. If
  // another one took its place, that one is left pending, and a cancellation begun meanwhile also
  // stops the accept.
  if (disposed_ || !pendingRequest || pendingRequest->task.taskId != taskId ||
      pendingRequest->senderClientId != request.senderClientId ||
      (canceling_ && !canceling_->isCompleted())) {
    co_return;
  }

  // Trust is settled before the session begins: a sender whose identity cannot be recorded is received
  // without the grant rather than left half accepted.
  bool grantTrust = trustSender;
  if (grantTrust && !verifiableIdentity(request)) {
    grantTrust = false;
    logWarning("Transfer " + taskId + " accepted without trusting its sender: no verifiable identity");
  }

  // The new session.
  const std::uint64_t epoch = ++sessionEpoch_;
  publicationQueue_ =
      std::make_unique<ReceivePublicationQueue>(executor_, [this, epoch](std::exception_ptr error) {
        if (epoch == sessionEpoch_) handleReceiveError(error);
      });
  sessionClosed_ = false;
  tcpReceptionFinished_ = false;
  senderClientId_ = request.senderClientId;
  livePhotoDigest_ = request.livePhotoDigest;
  activeTask = request.task.copyWith(
      {.clearError = true, .saveDirectory = directory, .status = TransferTaskStatus::deduplicating}, now());
  // Nothing suspends between the recheck above and this reset, so the request that was checked is
  // the one that became activeTask.
  pendingRequest.reset();
  localPaused_ = false;
  remotePaused_ = false;
  canceled_ = false;
  resetTaskState();
  noteSenderActivity();
  {
    TransferTask stored = *activeTask;
    co_await store_.persistTaskState(std::move(stored));
  }
  // The peer is recorded before its folder list is read, so the list reflects the new entry.
  // Sending the grant is spawned, not awaited, and a failure here is only logged: the transfer
  // continues without trust.
  if (grantTrust) {
    try {
      trustedDevices_.trustIncomingPeer(request.senderDeviceKey, request.senderIdentityPublicKey,
                                        request.task.destinationInstanceId, request.task.destinationName,
                                        request.senderPlatform, directory);
      boost::json::array folders = trustedDevices_.publicLocalFoldersFor(request.task.destinationInstanceId);
      spawnLogged(executor_, signaling_.grantTrust(std::move(folders), request.senderClientId),
                  "Trust grant");
    } catch (const std::exception& error) {
      logWarning("Transfer " + taskId + " accepted without trusting its sender: " + errorText(error));
    }
  }
  notifyChange();

  // The exception is kept and handled after the try block because co_await is not allowed inside a
  // catch handler.
  std::exception_ptr failure;
  try {
    co_await ensureReceiveDirectory(directory, directory);
    // The clock value in microseconds makes the name passed to the write check differ between
    // attempts for the same task.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_.systemNow().time_since_epoch()).count();
    co_await verifyReceiveDirectoryWritable(directory, taskId + "-" + std::to_string(micros));
    if (!isCurrent(epoch)) co_return;
    // Into the earlier folder (the same folder, however it was written) the stored task is resumed with its
    // names and parts; any other folder is a new destination for the files still to come.
    const bool intoPrevious =
        request.hasPreviousSaveDirectory && previousSaveDirectory &&
        normalizedAbsolutePath(*previousSaveDirectory) == normalizedAbsolutePath(directory);
    const auto fileCount = static_cast<std::int64_t>(activeTask->fileList().size());
    // The window end is exclusive and never exceeds the file count, so a task with fewer files
    // than kFirstWindowFiles starts with one window covering all of them.
    std::int64_t windowEnd = std::min<std::int64_t>(kFirstWindowFiles, fileCount);
    bool prioritizeFirstFiles = false;
    ReceivePlan planned;
    if (intoPrevious) {
      planned = co_await prepareResumeDestination(*activeTask, windowEnd, previousSaveDirectory, 0);
    } else {
      // A different folder: the names of the earlier one mean nothing here.
      TransferFileEdit files(activeTask->files);
      for (std::size_t i = 0; i < files.size(); ++i) {
        const TransferFile& file = files[i];
        // Files already completed, deduplicated or received keep their names, since those belong
        // to content that is settled; the others lose theirs and are named afresh.
        if (!file.outputName || file.disposition == TransferFileDisposition::completed ||
            file.disposition == TransferFileDisposition::deduplicated ||
            file.disposition == TransferFileDisposition::received) {
          continue;
        }
        files.change(i).outputName.reset();
      }
      TransferFileList names = files.finish();
      // Must come before the list is moved into activeTask below, and before prepareDestination
      // chooses names.
      reserveSettledNames(*names);
      activeTask = activeTask->copyWith({.files = std::move(names)}, now());
      // Files the folder already holds are found first; files with nothing to compare may start early.
      FingerprintNegotiationResult negotiated = co_await negotiateFingerprints(
          *activeTask, directory, windowEnd, 0, livePhotoDigest_, nullptr, nullptr, true);
      if (!isCurrent(epoch)) co_return;
      activeTask = negotiated.task;
      // Negotiation may return a different window end. The planning below and preparedThrough_
      // must both use it, or files would be skipped or prepared twice.
      windowEnd = negotiated.windowEnd;
      prioritizeFirstFiles = negotiated.prioritizeFirstFiles;
      planned = co_await prepareDestination(
          *activeTask, windowEnd, std::move(negotiated.excludedPaths), negotiated.directoryScanSnapshot,
          negotiated.directoryScanSnapshotRelevantSizes, previousSaveDirectory, 0);
    }
    if (!isCurrent(epoch)) co_return;
    ReceiverTransferPlan plan = std::move(planned.plan);
    activeTask =
        planned.applyTo(*activeTask, now()).copyWith({.status = TransferTaskStatus::connecting}, now());
    preparedThrough_ = windowEnd;
    {
      TransferTask stored = *activeTask;
      co_await store_.upsert(std::move(stored));
    }
    if (!isCurrent(epoch)) co_return;
    co_await restorePendingPublications();
    if (!isCurrent(epoch)) co_return;
    // The plan is stored under file index 0, where the first window starts, before the answer goes
    // out, so it is in place when the sender reacts.
    windowPlans_[0] = plan;
    acceptedPlan_ = plan;

    std::optional<boost::json::object> tcpOffer;
    std::optional<boost::json::object> backgroundOffer;
    chooseTransport(request.senderPlatform, tcpOffer, backgroundOffer);
    if (!isCurrent(epoch)) co_return;
    TransferAnswer reply;
    reply.peer = request.senderClientId;
    reply.taskId = taskId;
    reply.accepted = true;
    reply.plan = plan.toJson();
    reply.directTcp = tcpOffer;
    reply.backgroundHttp = backgroundOffer;
    signaling_.respondToTransfer(std::move(reply));
    noteSenderActivity();
    armSilenceWatchdog();
    // With neither offer, the answer still goes out but the status stays at connecting. Small file
    // batching and the listener watchdog belong to direct TCP alone.
    if (tcpOffer) {
      signalingControl_ = true;
      smallFileBatching_ = true;
      startPerformanceMonitor();
      armListenerWatchdog();
      co_await updateStatus(TransferTaskStatus::transferring);
    } else if (backgroundOffer) {
      signalingControl_ = true;
      startPerformanceMonitor();
      co_await updateStatus(TransferTaskStatus::transferring);
    }
    if (!isCurrent(epoch)) co_return;
    notifyChange();
    // For example, with 10 files and a first window ending at 4, files 4 to 9 are left to the
    // remaining windows; with the end at 10 nothing is started.
    if (preparedThrough_ < fileCount)
      startRemainingWindows(epoch, intoPrevious, previousSaveDirectory, prioritizeFirstFiles);
  } catch (...) {
    failure = std::current_exception();
  }
  // A canceled, disposed or superseded session reports nothing, because the failure would
  // otherwise be charged to whatever task is active now.
  if (!failure || canceled_ || disposed_ || epoch != sessionEpoch_) co_return;
  logWarning("Transfer " + taskId + " destination not prepared: " + errorText(failure));
  answer(request.senderClientId, taskId, false, "destination_unavailable");
  co_await fail(destinationFailureMessage(failure));
}

void TransferReceiver::reserveSettledNames(const TransferFiles& files) {
  // Every name already settled is reserved before any fresh file is named, so a fresh file never takes the
  // name of another file of the task, in whichever window that file lies.
  for (const TransferFile& file : files) {
    if (!file.outputName) continue;
    // Names are grouped by folder and stored in lower case, so "A.JPG" and "a.jpg" collide within
    // one folder, while the same name in another folder stays free.
    reservedNames_[receiveRelativeFolder(normalizeReceiveRelativePath(file.relativePath))].insert(
        lowerAscii(*file.outputName));
  }
}

// Fills at most one of the two offers. senderClientId_ must already be set, as it is dereferenced
// without a check.
void TransferReceiver::chooseTransport(const std::string& senderPlatform,
                                       std::optional<boost::json::object>& tcpOffer,
                                       std::optional<boost::json::object>& backgroundOffer) {
  const std::optional<std::string> address = signaling_.peerAddress(*senderClientId_);
  const std::optional<int> port = signaling_.httpPort();
  // An iOS sender gets the HTTP offer only when both address and port are known. Without a port it
  // falls through to direct TCP; without an address both offers stay empty.
  if (senderPlatform == "iOS" && address && port) {
    BackgroundHttpOffer offer;
    offer.port = *port;
    offer.token = newBackgroundHttpToken();
    offer.streamingDownloads = false;
    offer.mixedUploadPacks = true;
    // Serialized before the offer is moved into the member, so the sender and this receiver hold
    // the same token.
    backgroundOffer = offer.toJson();
    backgroundOffer_ = std::move(offer);
    backgroundPeerAddress_ = address;
    return;
  }
  if (address) bindDirectTcp(*address, tcpOffer);
}

}  // namespace marrobel::receiving
