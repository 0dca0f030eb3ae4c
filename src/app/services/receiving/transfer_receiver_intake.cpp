/*
 * Takes in transfer offers from a peer and decides whether to refuse them, answer them again,
 * resume a stored task or hold them as a new pending request. handleTransferRequest admits one
 * offer at a time and passes it to handleTransferRequestLocked, which compares it with the stored
 * and the active task, merges earlier progress and stores the result before it sets
 * pendingRequest. acceptTrustedRequestIfPossible may then accept it without the user, either into
 * the folder of an interrupted transfer or into one set for a trusted device. State can change
 * during each wait, so disposal and the pending request are tested again afterwards.
 */
#include <string>
#include <utility>
#include <vector>

#include "app/models/trusted_device.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// A missing member and one of another type both count as absent, so callers never see a JSON type
// error from a peer's manifest.
std::optional<std::string> textMember(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return std::nullopt;
  return std::string(found->value().as_string());
}

bool isResumableStatus(TransferTaskStatus status) {
  return status == TransferTaskStatus::waitingConnection || status == TransferTaskStatus::incomplete ||
         status == TransferTaskStatus::failed || status == TransferTaskStatus::paused;
}

// Compares the strongest evidence that both sides have: SHA-256 first, then the fingerprint. If
// they share neither, the files count as equal, so identity then rests on the identifier and size
// that mergeFile has checked before.
bool sameSourceContent(const TransferFile& stored, const TransferFile& incoming) {
  if (stored.relativePath != incoming.relativePath || stored.resourceGroupId != incoming.resourceGroupId ||
      stored.resourceRole != incoming.resourceRole) {
    return false;
  }
  if (!stored.sha256.empty() && !incoming.sha256.empty()) return stored.sha256 == incoming.sha256;
  if (!stored.fingerprint.empty() && !incoming.fingerprint.empty())
    return stored.fingerprint == incoming.fingerprint;
  return true;
}

// The stored progress that still holds for the files the sender offers again, position by position.
TransferFile mergeFile(const TransferFile& stored, const TransferFile& incoming) {
  // Once identifier, size or content differ, the stored bytes belong to something else, and the
  // file starts over as offered.
  if (stored.id != incoming.id || stored.size != incoming.size || !sameSourceContent(stored, incoming)) {
    return incoming;
  }
  if (stored.disposition == TransferFileDisposition::completed ||
      stored.disposition == TransferFileDisposition::received ||
      stored.disposition == TransferFileDisposition::deduplicated) {
    // A file that has arrived keeps its whole result, including path, output name and storage
    // label, even if the sender can no longer supply the source.
    TransferFile merged = incoming.copyWith({.acknowledgedBytes = stored.acknowledgedBytes,
                                             .disposition = stored.disposition,
                                             .fingerprint = stored.fingerprint,
                                             .localPath = stored.localPath,
                                             .sha256 = stored.sha256,
                                             .skipped = stored.skipped});
    merged.outputName = stored.outputName;
    merged.storageLabel = stored.storageLabel;
    return merged;
  }
  TransferFile merged = incoming.copyWith(
      {.fingerprint = stored.fingerprint, .localPath = stored.localPath, .sha256 = stored.sha256});
  merged.outputName = stored.outputName;
  // The source is gone on the sender's side, so the rest can no longer arrive: progress returns to
  // 0 and the file is skipped.
  if (incoming.sourceUnavailable()) {
    return merged.copyWith({.acknowledgedBytes = 0, .disposition = incoming.disposition, .skipped = true});
  }
  TransferFileDisposition disposition = stored.disposition;
  // The source was unavailable before and is offered again now. With 4096 acknowledged bytes the
  // file continues as partial, with 0 it becomes pending.
  if (stored.sourceUnavailable()) {
    disposition =
        stored.acknowledgedBytes > 0 ? TransferFileDisposition::partial : TransferFileDisposition::pending;
  }
  return merged.copyWith(
      {.acknowledgedBytes = stored.acknowledgedBytes, .disposition = disposition, .skipped = stored.skipped});
}

}  // namespace

// Sends a plain yes or no with an optional reason. Answers that also carry a plan are built where
// they are needed.
void TransferReceiver::answer(const std::string& peer, const std::string& taskId, bool accepted,
                              std::optional<std::string> reason) {
  TransferAnswer reply;
  reply.peer = peer;
  reply.taskId = taskId;
  reply.accepted = accepted;
  reply.reason = std::move(reason);
  signaling_.respondToTransfer(std::move(reply));
}

// Lets one offer through at a time, because the handling below waits repeatedly and two offers
// could otherwise overwrite each other's pendingRequest. Offers without a task identifier or a
// sender are dropped without an answer, as there is nothing to address it to.
boost::asio::awaitable<void> TransferReceiver::handleTransferRequest(TransferRequest event) {
  const std::optional<std::string> taskId = textMember(*event.task, "taskId");
  if (!taskId || taskId->empty() || event.fromClientId.empty()) co_return;
  const std::optional<std::string> digest = textMember(*event.task, "manifestDigest");
  if (requestLocked_) {
    // Task, sender and manifest digest must all agree for an offer to count as a repetition. The
    // same task with a changed manifest is answered as busy.
    if (lockedTaskId_ == taskId && lockedSenderClientId_ == event.fromClientId &&
        lockedManifestDigest_ == digest) {
      co_return;  // the same offer again while it is being handled
    }
    answer(event.fromClientId, *taskId, false, "receiver_busy");
    co_return;
  }
  // Set before the first wait, so no second offer can get in between the test and the lock.
  requestLocked_ = true;
  lockedTaskId_ = taskId;
  lockedSenderClientId_ = event.fromClientId;
  lockedManifestDigest_ = digest;
  // Lets the code after the wait find out whether the receiver still exists before it touches any
  // member.
  std::weak_ptr<bool> alive = alive_;
  try {
    co_await handleTransferRequestLocked(std::move(event));
  } catch (const std::exception& error) {
    logWarning("Transfer request " + *taskId + " not handled: " + errorText(error));
  }
  if (alive.expired()) co_return;
  // Reached after a caught error too, so a failed offer does not leave the receiver locked.
  requestLocked_ = false;
  lockedTaskId_.reset();
  lockedSenderClientId_.reset();
  lockedManifestDigest_.reset();
}

// Runs with the request lock held. The order matters: conflicts over the identifier are settled
// first, then a live session of the same task, then whether the receiver is free, and only then is
// stored progress merged and written.
boost::asio::awaitable<void> TransferReceiver::handleTransferRequestLocked(TransferRequest event) {
  const boost::json::object& header = *event.task;
  const std::string taskId = *textMember(header, "taskId");
  const std::string digest = textMember(header, "manifestDigest").value_or("");
  // The sender is the peer whose connection proved its keys, whatever the manifest claims.
  const std::string sender = event.fromClientId;

  co_await waitForCancellation();
  try {
    co_await closing_.run([]() -> boost::asio::awaitable<void> { co_return; });
  } catch (...) {
  }
  if (disposed_) co_return;

  // A task identifier already held for another direction, peer or identity is never taken over.
  if (std::optional<TransferTask> stored = store_.find(taskId)) {
    if (stored->direction != TransferDirection::incoming || stored->destinationInstanceId != sender ||
        stored->destinationDeviceKey != event.deviceKey ||
        stored->destinationIdentityPublicKey != event.identityPublicKey) {
      logWarning("Transfer request " + taskId + " refused: the identifier belongs to another transfer");
      answer(sender, taskId, false, "task_conflict");
      co_return;
    }
  }

  // The same task is already waiting for a decision, whose answer will also serve this repeated
  // offer.
  if (pendingRequest && pendingRequest->task.taskId == taskId) co_return;

  const bool concernsLive = activeTask && activeTask->taskId == taskId && !pendingRequest &&
                            TransferTaskStatusValue::requiresLiveSession(activeTask->status);
  if (concernsLive) {
    const bool sameSender = senderClientId_ == sender;
    const bool sameDigest = !activeTask->manifestDigest.empty() && activeTask->manifestDigest == digest;
    // The sender repeats an offer that has been accepted, so the same plan and background offer
    // are sent again. The running session is not touched.
    if (sameSender && sameDigest &&
        (activeTask->status == TransferTaskStatus::connecting ||
         activeTask->status == TransferTaskStatus::transferring) &&
        acceptedPlan_ && backgroundOffer_) {
      TransferAnswer reply;
      reply.peer = sender;
      reply.taskId = taskId;
      reply.accepted = true;
      reply.plan = acceptedPlan_->toJson();
      reply.backgroundHttp = backgroundOffer_->toJson();
      signaling_.respondToTransfer(std::move(reply));
      co_return;
    }
    // A live task is not given up for a different sender or a changed manifest; an empty stored
    // digest counts as different.
    if (!sameSender || !sameDigest) {
      answer(sender, taskId, false, "receiver_busy");
      co_return;
    }
    // The sender offers its live task anew: it lost the session (a restart, a dropped connection) that this
    // side still holds. The old session ends as an interruption and the offer is taken as a resume.
    logInfo("Transfer " + taskId + " offered again by its sender: the old session ends");
    co_await markIncomplete();
    try {
      co_await closing_.run([]() -> boost::asio::awaitable<void> { co_return; });
    } catch (...) {
    }
    if (disposed_) co_return;
  }
  // Tested after the old session has ended, because that session would otherwise make the receiver
  // look occupied.
  if (otherTaskOwnsReceiver(taskId) || (pendingRequest && pendingRequest->task.taskId != taskId)) {
    answer(sender, taskId, false, "receiver_busy");
    co_return;
  }

  // The name comes from the event, then from the manifest, then from a fixed text, so the task
  // always has a name to show.
  std::string senderName = event.senderName;
  if (senderName.empty()) senderName = textMember(header, "senderName").value_or("");
  if (senderName.empty()) senderName = "Nearby devices";
  // No file's output name is settled until a window plans it into the chosen folder, so that the
  // acceptance, which drops every unsettled name, leaves the stored rows as they are instead of rewriting
  // each of them.
  TransferTask task = event.offered
                          ? *event.offered
                          : TransferTask::fromIncomingOffer(header, sender, senderName, now(),
                                                            event.deviceKey, event.identityPublicKey);
  task.destinationName = senderName;
  try {
    // Each path is checked before anything is stored, and a single bad one refuses the whole
    // offer.
    for (const TransferFile& file : task.fileList()) checkReceiveRelativePath(file.relativePath);
  } catch (const FormatError& error) {
    logWarning("Transfer request " + taskId + " refused: " + error.code());
    answer(sender, taskId, false, "invalid_relative_path");
    co_return;
  }

  bool hasPreviousSaveDirectory = false;
  bool wasPaused = false;
  if (std::optional<TransferTask> stored = store_.find(taskId);
      stored && stored->direction == TransferDirection::incoming) {
    // Empty keys never count as equal, so a stored task without keys cannot be resumed or reported
    // as received on the strength of two empty strings.
    const bool sameKeys = !stored->destinationDeviceKey.empty() &&
                          !stored->destinationIdentityPublicKey.empty() &&
                          stored->destinationDeviceKey == event.deviceKey &&
                          stored->destinationIdentityPublicKey == event.identityPublicKey;
    // A transfer canceled on this side stays canceled even if the sender offers it again.
    if (stored->status == TransferTaskStatus::canceled) {
      answer(sender, taskId, false, "receiver_canceled");
      co_return;
    }
    if (stored->status == TransferTaskStatus::completed && stored->destinationInstanceId == sender &&
        !event.identityPublicKey.empty() && sameKeys && !stored->manifestDigest.empty() &&
        stored->manifestDigest == digest) {
      // Already received: the sender only needs to learn that, not a new answer.
      co_await signaling_.sendBackgroundHttpReceipt(stored->manifestDigest, sender, taskId);
      co_return;
    }
    // Equal file counts are required because the merge below pairs files by position. If any
    // condition fails, the offer is handled as a new task without earlier progress.
    if (isResumableStatus(stored->status) && stored->destinationInstanceId == sender && sameKeys &&
        (stored->manifestDigest.empty() || stored->manifestDigest == digest) &&
        stored->fileList().size() == task.fileList().size()) {
      hasPreviousSaveDirectory = stored->saveDirectory && !stored->saveDirectory->empty();
      wasPaused = stored->status == TransferTaskStatus::paused;
      // When the active task was paused by the remote side, the stored status alone does not tell
      // who wanted the pause. Only a local pause then keeps the task from being accepted
      // automatically.
      if (activeTask && activeTask->taskId == taskId && remotePaused_) wasPaused = localPaused_;
      std::vector<TransferFile> files;
      files.reserve(task.fileList().size());
      for (std::size_t i = 0; i < task.fileList().size(); ++i) {
        files.push_back(mergeFile(stored->fileList()[i], task.fileList()[i]));
      }
      // The new offer is the base; creation time, folder and file progress come from the stored
      // task, and the old error is cleared.
      TransferTask merged = task;
      merged.createdAt = stored->createdAt;
      merged.saveDirectory = stored->saveDirectory;
      merged.files = makeTransferFileList(std::move(files));
      merged.errorMessage.reset();
      merged.status = TransferTaskStatus::waitingReceiver;
      task = std::move(merged);
    }
  }

  // The stored row stays paused so that the pause survives, while the pending request carries the
  // task as merged.
  TransferTask toStore = wasPaused ? task.copyWith({.status = TransferTaskStatus::paused}, now()) : task;
  // Stored before pendingRequest is set, so a request that can be accepted already has its row.
  co_await store_.upsert(std::move(toStore));
  if (disposed_) co_return;

  IncomingTransferRequest request;
  request.senderClientId = sender;
  request.senderDeviceKey = event.deviceKey;
  request.senderIdentityPublicKey = event.identityPublicKey;
  request.senderPlatform = event.senderPlatform.empty() ? "unknown" : event.senderPlatform;
  request.task = task;
  auto livePhoto = header.find("livePhotoDigest");
  // Anything but a JSON true counts as false, so digests are negotiated only with a sender that
  // declares them.
  request.livePhotoDigest =
      livePhoto != header.end() && livePhoto->value().is_bool() && livePhoto->value().as_bool();
  request.hasPreviousSaveDirectory = hasPreviousSaveDirectory;
  request.wasPaused = wasPaused;
  pendingRequest = std::move(request);

  try {
    // A failure here is not a refusal: the request stays pending and can still be decided by hand.
    co_await acceptTrustedRequestIfPossible();
  } catch (const std::exception& error) {
    logDebug(std::string("Unable to auto-accept incoming transfer: ") + errorText(error));
  }
  if (disposed_) co_return;
  // The notification is sent only if this request is still undecided after the automatic attempt.
  if (pendingRequest && pendingRequest->task.taskId == taskId) notifyChange();
}

// Accepts the pending request without asking if a usable folder is already known. Returning
// without an acceptance leaves the request pending. A transfer paused on this side is left alone,
// as only the user should continue it.
boost::asio::awaitable<void> TransferReceiver::acceptTrustedRequestIfPossible() {
  if (!pendingRequest || pendingRequest->wasPaused) co_return;
  // A copy, because pendingRequest can change during the waits below while task still refers into
  // it.
  const IncomingTransferRequest request = *pendingRequest;
  const TransferTask& task = request.task;
  // An interrupted transfer was accepted before, so no trust entry is needed. If its folder is no
  // longer usable, no other folder is tried, since the partial files belong to the old one.
  if (request.hasPreviousSaveDirectory) {
    std::optional<std::string> folder =
        co_await reusableReceiveDirectoryPath(task.saveDirectory, "interrupted-resume-" + task.taskId);
    if (folder) co_await acceptPending(std::move(*folder), false, task.taskId);
    co_return;
  }
  // The device must match by its instance and both keys, not by the name it shows.
  const std::optional<TrustedDevice> trusted = trustedDevices_.matchIncoming(
      task.destinationInstanceId, request.senderDeviceKey, request.senderIdentityPublicKey);
  if (!trusted) co_return;
  std::optional<std::string> folder =
      co_await reusableReceiveDirectoryPath(task.saveDirectory, "trusted-resume-" + task.taskId);
  if (folder) {
    co_await acceptPending(std::move(*folder), false, task.taskId);
    co_return;
  }
  try {
    // The sender may name one of the folders by identifier; the path itself comes from the local
    // trust entry, not from the offer.
    const std::optional<TrustedFolder> local = trusted->localFolder(
        task.destinationFolderId ? std::optional<std::string_view>(*task.destinationFolderId) : std::nullopt);
    if (!local || !local->path || local->path->empty()) co_return;
    // The folder must exist (and take a write): a trusted sender never makes the receiver create folders.
    std::optional<std::string> usable =
        co_await reusableReceiveDirectoryPath(*local->path, "trusted-folder-" + task.taskId);
    if (usable) co_await acceptPending(std::move(*usable), false, task.taskId);
  } catch (const std::exception& error) {
    logDebug(std::string("Trusted folder not used: ") + errorText(error));
  }
}

}  // namespace marrobel::receiving
