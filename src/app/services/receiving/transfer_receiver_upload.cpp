// Background-HTTP uploads: a sender that cannot keep a data connection open in the background PUTs each file,
// or a pack of small files, to this device's local HTTP server. Uploads reuse the write path and the
// completion of the other transports; they are received strictly one at a time, in arrival order.

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

using marrobel::signaling::LocalHttpRequest;

namespace {

// Files from this size on are stored when an upload resets them and report the verifying status.
constexpr std::int64_t kLargeUploadBytes = 33554432;
// Pack progress goes to the sender at most this often (plus once at the end of the body).
constexpr Duration kPackProgressInterval = std::chrono::milliseconds(200);
// The most a single-file upload hands to the write path at once.
constexpr std::size_t kUploadReadChunk = 256 * 1024;
// The frame header of a pack, and the header of each of its entries.
constexpr std::int64_t kPackHeaderBytes = 12;
constexpr std::int64_t kPackEntryHeaderBytes = 40;

bool isFinished(const TransferFile& file) {
  return file.disposition == TransferFileDisposition::completed ||
         file.disposition == TransferFileDisposition::deduplicated;
}

// A non-negative decimal integer written as its plain decimal text, else none.
std::optional<std::int64_t> decimalIndex(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The decoded value of one query parameter of the target, or none.
std::optional<std::string> queryParameter(const std::string& target, std::string_view name) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  for (auto param : parsed->params()) {
    if (param.key == name) return param.has_value ? std::string(param.value) : std::string();
  }
  return std::nullopt;
}

// The "pack" parameter's indices; a part that is no decimal integer counts as -1, which no pack accepts.
std::vector<std::int64_t> packIndices(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    out.push_back(decimalIndex(part).value_or(-1));
    // More parts than any pack may hold already decide the answer.
    if (comma == std::string_view::npos || out.size() > kBackgroundPackMaxIndices) break;
    start = comma + 1;
  }
  return out;
}

// Sets `status` with no body and closes the response. A client that has gone cannot be told anything.
boost::asio::awaitable<void> answerUpload(std::shared_ptr<LocalHttpRequest> request, int status) {
  if (request->isClosed()) co_return;
  try {
    if (!request->headersSent()) request->setStatus(status);
    co_await request->close();
  } catch (const std::exception& error) {
    logDebug("Upload answer " + std::to_string(status) + " not delivered: " + errorText(error));
  }
}

}  // namespace

bool TransferReceiver::hasBackgroundDownloadedFile(const TransferFile& file) {
  return file.sourceUnavailable() || file.skipped || file.disposition == TransferFileDisposition::received ||
         isFinished(file);
}

void TransferReceiver::requireBackgroundUploadTask(const std::string& taskId) const {
  if (!activeTask || activeTask->taskId != taskId || localPaused_ || remotePaused_ || canceled_ ||
      !backgroundOffer_) {
    throw StateError("The background upload was paused, canceled, or replaced");
  }
}

boost::asio::awaitable<bool> TransferReceiver::handleBackgroundHttpRequest(
    std::weak_ptr<bool> alive, std::shared_ptr<LocalHttpRequest> request) {
  if (alive.expired() || disposed_) co_return false;
  if (!activeTask || !backgroundOffer_ || !backgroundPeerAddress_) co_return false;
  const auto segments = backgroundHttpPathSegments(request->target());
  if (!segments || segments->size() != 4 || (*segments)[2] != activeTask->taskId) co_return false;

  const std::string taskId = activeTask->taskId;
  const std::optional<std::int64_t> index = decimalIndex((*segments)[3]);
  const std::optional<std::string> authorization = request->header("authorization");
  // The address is handed out as a copy: it is kept here for as long as the check's view of it.
  const std::string remote = request->remoteAddress().value_or(std::string());
  const BackgroundHttpRequestInfo info{
      .target = request->target(),
      .remoteAddress = remote,
      .authorization = authorization ? std::optional<std::string_view>(*authorization) : std::nullopt};
  const bool admitted =
      index && *index < static_cast<std::int64_t>(activeTask->fileList().size()) &&
      request->method() == "PUT" &&
      backgroundHttpRequestMatches(*backgroundPeerAddress_, *index, info, taskId, backgroundOffer_->token);
  if (!admitted) {
    logInfo("Upload refused for " + taskId + " from " +
            request->remoteAddress().value_or("an unknown address"));
    co_await answerUpload(request, 403);
    co_return true;
  }
  const std::int64_t fileIndex = *index;
  auto step = [this, request, fileIndex, taskId]() {
    return runBackgroundUpload(request, fileIndex, taskId);
  };
  co_await serializeBackgroundUpload(std::move(step));
  co_return true;
}

boost::asio::awaitable<void> TransferReceiver::serializeBackgroundUpload(
    std::function<boost::asio::awaitable<void>()> step) {
  // The queue keeps arrival order and runs one step at a time; a failed step does not stop it.
  co_await backgroundUploadChain_.enqueue(std::move(step));
}

boost::asio::awaitable<void> TransferReceiver::runBackgroundUpload(std::shared_ptr<LocalHttpRequest> request,
                                                                   std::int64_t fileIndex,
                                                                   std::string taskId) {
  const std::weak_ptr<bool> alive = alive_;
  if (alive.expired() || disposed_ || !activeTask || activeTask->taskId != taskId || localPaused_ ||
      remotePaused_ || canceled_) {
    co_await answerUpload(request, 409);
    co_return;
  }
  backgroundUploadStarted_ = true;
  activeUploadResponse_ = request;
  noteSenderActivity();
  std::exception_ptr failure;
  try {
    if (request->header("x-marrobel-pack") == "1") {
      co_await receiveBackgroundPackUpload(request, fileIndex, taskId);
    } else {
      co_await receiveBackgroundUpload(request, fileIndex, taskId);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (activeUploadResponse_ == request) activeUploadResponse_.reset();
  if (!failure) co_return;
  // A cancel or a closed session has already answered the request; its late failure says nothing new.
  if ((canceled_ || sessionClosed_) && activeTask && activeTask->taskId == taskId) {
    logDebug("Upload of " + taskId + " ended after the session stopped: " + errorText(failure));
    co_return;
  }
  std::rethrow_exception(failure);
}

boost::asio::awaitable<void> TransferReceiver::receiveBackgroundUpload(
    std::shared_ptr<LocalHttpRequest> request, std::int64_t fileIndex, std::string taskId) {
  const std::weak_ptr<bool> alive = alive_;
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  const std::string digest = request->header("x-marrobel-sha256").value_or("");
  const std::optional<std::uint64_t> declared = request->contentLength();
  if (!isLowerHexDigest(digest) || (declared && *declared != static_cast<std::uint64_t>(file.size))) {
    co_await answerUpload(request, 400);
    co_return;
  }
  if (isFinished(file)) {
    // The body is read and dropped, never more of it than the file holds: a body that goes on past the size
    // is no copy of this file.
    std::int64_t read = 0;
    while (true) {
      Bytes chunk = co_await request->readBody(kUploadReadChunk);
      ensureAlive(alive);
      if (chunk.empty()) break;
      read += static_cast<std::int64_t>(chunk.size());
      if (read > file.size) {
        co_await answerUpload(request, 400);
        co_return;
      }
    }
    co_await answerUpload(request, digest == file.sha256 ? 200 : 409);
    co_return;
  }
  if (file.skipped || file.sourceUnavailable()) {
    co_await answerUpload(request, 410);
    co_return;
  }

  std::exception_ptr failure;
  try {
    co_await waitForPreparedFile(fileIndex, taskId);
    ensureAlive(alive);
    requireBackgroundUploadTask(taskId);
    co_await resetBackgroundReceivePart(fileIndex, taskId);
    ensureAlive(alive);
    requireBackgroundUploadTask(taskId);
    std::int64_t offset = 0;
    while (true) {
      Bytes chunk = co_await request->readBody(kUploadReadChunk);
      ensureAlive(alive);
      if (chunk.empty()) break;
      // A timed flush of the write path runs on the receive chain: the next chunk waits for it, so that
      // part-file writes never overlap.
      if (!receiveChain_.isIdle()) {
        co_await receiveChain_.drained();
        ensureAlive(alive);
      }
      requireBackgroundUploadTask(taskId);
      noteSenderActivity();
      if (static_cast<std::int64_t>(chunk.size()) > file.size - offset) {
        throw FormatError("background_upload_exceeds_file_size");
      }
      co_await processFilePayload(fileIndex, offset, chunk);
      ensureAlive(alive);
      offset += static_cast<std::int64_t>(chunk.size());
    }
    requireBackgroundUploadTask(taskId);
    if (offset < file.size) throw StateError("The upload for " + file.name + " was incomplete");
    co_await completeFile(fileIndex, file.id, digest,
                          {.batched = false,
                           .deferPublication = false,
                           .reportVerificationStatus = file.size >= kLargeUploadBytes,
                           .sendAcknowledgement = false});
    ensureAlive(alive);
    requireBackgroundUploadTask(taskId);
    co_await finishBackgroundUploadIfReady(taskId);
    ensureAlive(alive);
  } catch (...) {
    failure = std::current_exception();
  }
  ensureAlive(alive);
  if (!failure) {
    co_await answerUpload(request, 200);
    co_return;
  }
  logWarning("Upload of " + file.name + " for " + taskId + " failed: " + errorText(failure));
  co_await answerUpload(request, 422);
  ensureAlive(alive);
  // The task waits for the sender to offer it again; the next plan tells what remains.
  if (activeTask && activeTask->taskId == taskId && !localPaused_ && !remotePaused_ && !canceled_) {
    co_await markIncomplete();
  }
}

boost::asio::awaitable<void> TransferReceiver::receiveBackgroundPackUpload(
    std::shared_ptr<LocalHttpRequest> request, std::int64_t fileIndex, std::string taskId) {
  const std::weak_ptr<bool> alive = alive_;
  const bool mixed = backgroundOffer_ && backgroundOffer_->mixedUploadPacks;
  const bool entryDigests = mixed && request->header("X-Marrobel-Pack-Digests") == "entries";
  std::optional<std::vector<std::int64_t>> indices;
  if (auto text = queryParameter(request->target(), "pack")) indices = packIndices(*text);
  const std::optional<std::uint64_t> declared = request->contentLength();
  const TransferFiles& files = activeTask->fileList();
  bool refused = (declared && *declared > kBackgroundPackMaxBodyBytes) ||
                 (!entryDigests && !isLowerHexDigest(request->header("x-marrobel-sha256").value_or(""))) ||
                 (entryDigests && !indices);
  if (!refused && indices) {
    refused = !isBackgroundPackRange(files, *indices, mixed) || indices->front() != fileIndex ||
              (declared && *declared != static_cast<std::uint64_t>(backgroundPackLength(files, *indices)));
  }
  if (refused) {
    co_await answerUpload(request, 400);
    co_return;
  }

  std::exception_ptr failure;
  try {
    Bytes body;
    std::optional<SteadyTime> recordedAt;
    while (true) {
      Bytes chunk = co_await request->readBody(kUploadReadChunk);
      ensureAlive(alive);
      if (chunk.empty()) break;
      if (chunk.size() > kBackgroundPackMaxBodyBytes - body.size())
        throw FormatError("background_pack_too_large");
      body.insert(body.end(), chunk.begin(), chunk.end());
      noteSenderActivity();
      if (!indices) continue;
      const SteadyTime now = clock_.steadyNow();
      if (!recordedAt || now - *recordedAt >= kPackProgressInterval ||
          (declared && body.size() == *declared)) {
        recordedAt = now;
        recordBackgroundHttpReceiveProgress(
            {fileIndex, *indices, static_cast<std::int64_t>(body.size()), taskId});
      }
    }
    requireBackgroundUploadTask(taskId);
    const std::vector<SmallFilePackEntry> entries =
        decodeBackgroundPack(body, activeTask->fileList(), fileIndex, mixed, indices);
    co_await waitForPreparedFile(entries.back().fileIndex, taskId);
    ensureAlive(alive);
    // The pack's verified files are published together at its end, as a direct-TCP pack's are: their parts
    // synced side by side and the folder once, instead of a part and a folder sync for every file.
    std::exception_ptr entryFailure;
    packing_ = true;
    try {
      for (const SmallFilePackEntry& entry : entries) {
        requireBackgroundUploadTask(taskId);
        const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(entry.fileIndex)];
        if (isFinished(file)) {
          if (entry.sha256 != file.sha256) {
            throw StateError("The new copy of " + file.name + " does not match the received file");
          }
          continue;
        }
        co_await resetBackgroundReceivePart(entry.fileIndex, taskId);
        ensureAlive(alive);
        requireBackgroundUploadTask(taskId);
        if (!entry.bytes.empty()) {
          co_await processFilePayload(entry.fileIndex, 0, entry.bytes, entry.sha256);
          ensureAlive(alive);
        }
        requireBackgroundUploadTask(taskId);
        co_await completeFile(entry.fileIndex, file.id, entry.sha256,
                              {.batched = true,
                               .deferPublication = false,
                               .reportVerificationStatus = false,
                               .sendAcknowledgement = false});
        ensureAlive(alive);
      }
    } catch (...) {
      entryFailure = std::current_exception();
    }
    ensureAlive(alive);
    packing_ = false;
    // The entries before a fault stay applied: their files are published all the same.
    try {
      co_await publishPackFiles();
    } catch (...) {
      if (!entryFailure) entryFailure = std::current_exception();
    }
    ensureAlive(alive);
    if (entryFailure) std::rethrow_exception(entryFailure);
    requireBackgroundUploadTask(taskId);
    co_await flushCompletedFileBatch(false);
    ensureAlive(alive);
    requireBackgroundUploadTask(taskId);
    co_await finishBackgroundUploadIfReady(taskId);
    ensureAlive(alive);
  } catch (...) {
    failure = std::current_exception();
  }
  ensureAlive(alive);
  if (indices) clearBackgroundHttpReceiveProgress(taskId, *indices);
  if (!failure) {
    co_await answerUpload(request, 200);
    co_return;
  }
  logWarning("Pack upload at " + std::to_string(fileIndex) + " for " + taskId +
             " failed: " + errorText(failure));
  // What the pack completed before it failed is kept.
  if (activeTask && activeTask->taskId == taskId) {
    try {
      co_await flushCompletedFileBatch(false);
    } catch (const std::exception& error) {
      logDebug(std::string("Completed files of a failed pack not stored: ") + errorText(error));
    }
    ensureAlive(alive);
  }
  co_await answerUpload(request, 422);
  ensureAlive(alive);
  if (activeTask && activeTask->taskId == taskId && !localPaused_ && !remotePaused_ && !canceled_) {
    co_await markIncomplete();
  }
}

boost::asio::awaitable<void> TransferReceiver::waitForPreparedFile(std::int64_t fileIndex,
                                                                   std::string taskId) {
  const std::weak_ptr<bool> alive = alive_;
  while (true) {
    if (!activeTask || activeTask->taskId != taskId || localPaused_ || remotePaused_ || canceled_ ||
        activeTask->status == TransferTaskStatus::waitingConnection) {
      throw StateError("Preparing the receive folder was interrupted");
    }
    if (fileIndex < preparedThrough_) co_return;
    if (!remainingWindows_ && accepting_.isRunning()) {
      // The acceptance answers the sender before it starts planning the later windows: an upload that arrives
      // in between waits for the acceptance, then for the planning it started.
      auto acceptance = []() -> boost::asio::awaitable<void> { co_return; };
      try {
        co_await accepting_.run(std::move(acceptance));
      } catch (...) {
        // A failed acceptance is seen at the checks above.
      }
      ensureAlive(alive);
      continue;
    }
    if (!remainingWindows_) throw StateError("The receive folder is not ready");
    if (!preparedWindowWaiter_) preparedWindowWaiter_.emplace();
    const Completer<void> waiter = *preparedWindowWaiter_;
    co_await waiter.wait();
    ensureAlive(alive);
  }
}

boost::asio::awaitable<bool> TransferReceiver::resetBackgroundReceivePart(std::int64_t fileIndex,
                                                                          std::string taskId) {
  const std::weak_ptr<bool> alive = alive_;
  requireBackgroundUploadTask(taskId);
  const TransferFile file = activeTask->fileList()[static_cast<std::size_t>(fileIndex)];
  wholeFileFingerprints_.erase(file.id);
  // A digest remembered from an earlier copy of the file must not vouch for the new one.
  verifiedDigests_.erase(file.id);
  wholePartLengths_.erase(file.id);
  if (!activeTask->saveDirectory) throw StateError("The receive folder is missing");
  const std::string displayName = file.outputName.value_or(file.name);
  const PreparedReceivePart part =
      co_await storage_.preparePart(displayName, file, file.localPath, *activeTask->saveDirectory, taskId);
  ensureAlive(alive);
  if (!activeTask || activeTask->taskId != taskId) throw StateError("The background transfer changed");
  requireBackgroundUploadTask(taskId);
  TransferFile& record = mutableFile(static_cast<std::size_t>(fileIndex));
  record = record.copyWith({.acknowledgedBytes = 0,
                            .disposition = TransferFileDisposition::pending,
                            .localPath = part.path,
                            .outputName = part.outputName});
  setWrittenOffset(fileIndex, file.id, 0);
  receivedOffsets_[file.id] = 0;
  if (file.size >= kLargeUploadBytes) {
    TransferTask stored = *activeTask;
    co_await store_.persistFileUpdate(std::move(stored), fileIndex);
    ensureAlive(alive);
  }
  co_return false;
}

boost::asio::awaitable<void> TransferReceiver::finishBackgroundUploadIfReady(std::string taskId) {
  if (!activeTask || activeTask->taskId != taskId || !backgroundOffer_ || sessionClosed_ || localPaused_ ||
      remotePaused_ || canceled_) {
    co_return;
  }
  const TransferFiles& files = activeTask->fileList();
  if (preparedThrough_ < static_cast<std::int64_t>(files.size())) co_return;
  if (!TransferTaskStatusValue::requiresLiveSession(activeTask->status)) co_return;
  // A received file still waiting for its publication does not count: the sender's all_complete finishes
  // such a task.
  const bool allArrived = std::all_of(files.begin(), files.end(), [](const TransferFile& file) {
    return file.sourceUnavailable() || file.skipped || isFinished(file);
  });
  if (!allArrived) co_return;
  co_await completeTask();
}

void TransferReceiver::queueBackgroundUploadCompletionCheck(const std::string& taskId) {
  if (!backgroundUploadStarted_ || !backgroundOffer_) return;
  auto check = [this, taskId]() -> boost::asio::awaitable<void> {
    // Named before it is awaited: g++ 12 destroys a capturing lambda written inside a co_await twice (see
    // app/utils/async.hpp).
    auto step = [this, taskId]() { return finishBackgroundUploadIfReady(taskId); };
    co_await serializeBackgroundUpload(std::move(step));
  };
  spawn(std::move(check), "Upload completion check");
}

void TransferReceiver::recordBackgroundHttpReceiveProgress(const UploadProgress& progress) {
  if (!activeTask || activeTask->taskId != progress.taskId || !backgroundOffer_ || localPaused_ ||
      remotePaused_ || canceled_ || sessionClosed_) {
    return;
  }
  const bool pack = !progress.packedFileIndices.empty();
  const std::vector<std::int64_t> indices =
      pack ? progress.packedFileIndices : std::vector<std::int64_t>{progress.fileIndex};
  const TransferFiles& files = activeTask->fileList();
  std::int64_t remaining = progress.receivedBytes - (pack ? kPackHeaderBytes : 0);
  for (const std::int64_t index : indices) {
    if (index < 0 || index >= static_cast<std::int64_t>(files.size())) break;
    const TransferFile& file = files[static_cast<std::size_t>(index)];
    if (pack) remaining -= kPackEntryHeaderBytes;
    const std::int64_t share = std::clamp<std::int64_t>(remaining, 0, std::max<std::int64_t>(file.size, 0));
    remaining -= share;
    if (share > 0 && !hasBackgroundDownloadedFile(file)) uploadInFlightBytes_[index] = share;
  }
  const SteadyTime now = clock_.steadyNow();
  uploadProgressAt_ = now;
  uploadBytesPerSecond_ = networkRate_.record(displayNetworkReceivedBytes(), now);
  sendBackgroundHttpNetworkProgress(*activeTask);
  notifyChange();
}

void TransferReceiver::clearBackgroundHttpReceiveProgress(const std::string& taskId,
                                                          const std::vector<std::int64_t>& indices) {
  if (!activeTask || activeTask->taskId != taskId) return;
  bool removed = false;
  for (const std::int64_t index : indices) removed = uploadInFlightBytes_.erase(index) > 0 || removed;
  if (!removed) return;
  sendBackgroundHttpNetworkProgress(*activeTask);
  notifyChange();
}

void TransferReceiver::sendBackgroundHttpNetworkProgress(const TransferTask& task) {
  if (task.manifestDigest.empty() || !senderClientId_) return;
  boost::json::object message{{"type", "background_http_network_progress"},
                              {"manifestDigest", task.manifestDigest},
                              {"receivedBytes", displayNetworkReceivedBytes()},
                              {"bytesPerSecond", backgroundNetworkBytesPerSecond()}};
  // Only over a connection that is already open: progress is never worth a connection attempt.
  signaling_.trySendTransferControl(message, *senderClientId_, task.taskId);
}

void TransferReceiver::interruptBackgroundUpload() {
  std::shared_ptr<LocalHttpRequest> request = std::move(activeUploadResponse_);
  activeUploadResponse_.reset();
  // The local server never keeps a connection open after its response.
  if (!request || request->isClosed()) return;
  spawnLogged(executor_, answerUpload(request, 409), "Interrupted upload");
}

}  // namespace marrobel::receiving
