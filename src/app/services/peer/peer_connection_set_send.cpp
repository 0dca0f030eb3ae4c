// The send operations of the peer connections: direct, routed and immediate sends, and the offer of a task
// with its manifest pages.

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/file_io.hpp"
#include "app/services/peer/peer_connection_set.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<bool> PeerConnectionSet::sendTo(std::string instanceId, json::object message,
                                                std::optional<KnownEndpoint> knownEndpoint) {
  std::weak_ptr<int> life = life_;
  auto waiting = readyConnectionFor(instanceId, std::move(knownEndpoint));
  ConnectionPtr connection = co_await std::move(waiting);
  if (life.expired() || !connection) co_return false;
  co_return sendRaw(connection, message);
}

asio::awaitable<void> PeerConnectionSet::sendRouted(std::string instanceId, json::object message) {
  std::weak_ptr<int> life = life_;
  json::value taskId = message.contains("taskId") ? message.at("taskId") : json::value(nullptr);
  auto sending = sendTo(instanceId, std::move(message));
  const bool queued = co_await std::move(sending);
  if (life.expired() || queued) co_return;
  host_.emit(json::object{{"type", "error"}, {"taskId", taskId}, {"code", "target_unavailable"}});
}

void PeerConnectionSet::startSendRouted(std::string instanceId, json::object message) {
  auto sending = [this, life = std::weak_ptr<int>(life_), instanceId = std::move(instanceId),
                  message = std::move(message)]() -> asio::awaitable<void> {
    if (life.expired()) co_return;
    auto routed = sendRouted(instanceId, message);
    co_await std::move(routed);
  };
  spawnLogged(executor_, std::move(sending), "Routed peer send");
}

void PeerConnectionSet::emitUnavailable(const std::string& taskId, const std::string& reason,
                                        const std::string& message) {
  json::object event{{"type", "transfer_unavailable"}, {"taskId", taskId}, {"reason", reason}};
  if (!message.empty()) event["message"] = message;
  host_.emit(std::move(event));
}

namespace {

// The signed texts of the manifest pages [first, last) of a locked task, in page order. Runs on a worker: the
// pages are shared among up to four threads; a failure of any is raised once all have ended.
std::vector<std::string> signManifestPages(const DeviceIdentityService& identity, const TransferTask& task,
                                           std::int64_t first, std::int64_t last, std::int64_t signedAt) {
  const std::int64_t count = last - first;
  std::vector<std::string> pages(static_cast<std::size_t>(count));
  const std::int64_t workers = std::clamp<std::int64_t>(count / 16, 1, 4);
  const std::int64_t share = (count + workers - 1) / workers;
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(workers));
  auto signShare = [&](std::int64_t worker) {
    try {
      const std::int64_t end = std::min(count, (worker + 1) * share);
      for (std::int64_t index = worker * share; index < end; ++index) {
        pages[static_cast<std::size_t>(index)] = PeerProtocol::signedText(
            identity, PeerProtocol::manifestPage(task, first + index), PeerProtocol::kVersion, signedAt);
      }
    } catch (...) {
      failures[static_cast<std::size_t>(worker)] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (std::int64_t worker = 1; worker < workers; ++worker) helpers.emplace_back(signShare, worker);
  signShare(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return pages;
}

bool fitsPeerLimit(const std::string& text) {
  return text.size() <= PeerProtocol::kMaxMessageBytes;
}

}  // namespace

asio::awaitable<bool> PeerConnectionSet::requestTransfer(TransferTask task) {
  std::weak_ptr<int> life = life_;
  const TransferTask locked = TransferManifest::lock(task, now());
  const std::string taskId = locked.taskId;
  const std::int64_t pageCount =
      TransferManifest::pageCount(static_cast<std::int64_t>(locked.fileList().size()));
  auto refuseTooLarge = [&] {
    logWarning("Offer of task " + taskId + " refused: a manifest page exceeds the peer message limit");
    emitUnavailable(
        taskId, "manifest_page_too_large",
        "The file list is too large to offer: some file or folder names are too long. Shorten them "
        "and send again.");
  };

  // Every message is signed and written once, here, and measured as it will go out: a page over the
  // receiver's limit would be dropped there and the offer would only time out, again at every retry. The
  // pages are built and signed on the file I/O workers, a share each, so that a large offer neither holds
  // the core loop nor waits for one core; they go out a batch at a time as they are signed, so that the
  // receiver checks the first pages while the sender still signs the last. The offer and the first batch
  // are signed before the wait for a connection; that wait is bounded by seconds, far inside the window in
  // which a signature verifies.
  const std::int64_t signedAt = identity_.signingTime();
  // One copy of the task, shared by every batch's workers.
  auto shared = std::make_shared<const TransferTask>(locked);
  auto signBatch = [&](std::int64_t first) {
    const std::int64_t last = std::min(pageCount, first + kManifestSigningBatch);
    return runOnFileIo([identity = identity_, task = shared, first, last, signedAt] {
      return signManifestPages(identity, *task, first, last, signedAt);
    });
  };
  std::string offer = PeerProtocol::signedText(
      identity_, PeerProtocol::transferOffer(locked, host_.deviceName(), host_.instanceId()),
      PeerProtocol::kVersion, signedAt);
  auto signing = signBatch(0);
  std::vector<std::string> batch = co_await std::move(signing);
  if (life.expired()) co_return false;
  if (!fitsPeerLimit(offer) || !std::all_of(batch.begin(), batch.end(), fitsPeerLimit)) {
    refuseTooLarge();
    co_return false;
  }

  auto waiting = readyConnectionFor(locked.destinationInstanceId);
  ConnectionPtr connection = co_await std::move(waiting);
  if (life.expired()) co_return false;
  if (!connection || !sendSigned(connection, std::move(offer))) {
    emitUnavailable(taskId, "receiver_offline");
    co_return false;
  }
  for (std::int64_t first = 0;;) {
    for (std::size_t start = 0; start < batch.size(); start += kManifestPageGroup) {
      bool refused = false;
      const std::size_t end = std::min(batch.size(), start + kManifestPageGroup);
      for (std::size_t i = start; i < end; ++i)
        refused = !sendSigned(connection, std::move(batch[i])) || refused;
      if (refused) {
        emitUnavailable(taskId, "manifest_interrupted");
        co_return false;
      }
    }
    first += static_cast<std::int64_t>(batch.size());
    if (first >= pageCount) co_return true;
    auto next = signBatch(first);
    batch = co_await std::move(next);
    if (life.expired()) co_return false;
    // A later page too large: the receiver has the first pages of an offer that will not be completed, and
    // lets it expire; the user learns why here.
    if (!std::all_of(batch.begin(), batch.end(), fitsPeerLimit)) {
      refuseTooLarge();
      co_return false;
    }
  }
}

void PeerConnectionSet::respondToTransfer(TransferAnswer answer) {
  startSendRouted(answer.peer, PeerProtocol::transferResponse(
                                   answer.taskId, answer.accepted, answer.reason, answer.plan,
                                   answer.directTcp, answer.backgroundHttp, answer.backgroundHttpRequested));
}

void PeerConnectionSet::sendReceiverPlanUpdate(const json::value& plan, const std::string& peer,
                                               const std::string& taskId) {
  startSendRouted(peer, PeerProtocol::transferPlanUpdate(taskId, plan));
}

asio::awaitable<bool> PeerConnectionSet::requestReceiverPlan(std::string peer, std::string taskId,
                                                             std::int64_t rangeStart) {
  auto sending = sendTo(std::move(peer), PeerProtocol::transferPlanRequest(taskId, rangeStart));
  co_return co_await std::move(sending);
}

void PeerConnectionSet::sendTaskControl(const std::string& action, const std::string& peer,
                                        const std::string& taskId) {
  startSendRouted(peer, PeerProtocol::taskControl(taskId, action));
}

asio::awaitable<void> PeerConnectionSet::sendTransferControl(json::object control, std::string peer,
                                                             std::string taskId) {
  auto sending = sendRouted(std::move(peer), PeerProtocol::transferControl(taskId, control));
  co_await std::move(sending);
}

bool PeerConnectionSet::trySendTransferControl(const json::object& control, const std::string& peer,
                                               const std::string& taskId) {
  auto connection = readyOpenConnectionFor(peer);
  if (!connection) return false;
  return sendRaw(connection, PeerProtocol::transferControl(taskId, control));
}

void PeerConnectionSet::sendSignal(const json::object& signal, const std::string& peer,
                                   const std::string& taskId) {
  startSendRouted(peer, PeerProtocol::signal(taskId, signal));
}

void PeerConnectionSet::requestFileSignatures(const json::array& items, const std::string& kind,
                                              std::int64_t progressOffset, std::int64_t progressTotal,
                                              const std::string& requestId, const std::string& peer,
                                              const std::string& taskId) {
  startSendRouted(
      peer, PeerProtocol::signatureRequest(taskId, requestId, kind, items, progressOffset, progressTotal));
}

void PeerConnectionSet::respondFileSignatures(const json::array& items, const std::string& kind,
                                              const std::string& requestId, const std::string& peer,
                                              const std::string& taskId) {
  startSendRouted(peer, PeerProtocol::signatureResponse(taskId, requestId, kind, items));
}

asio::awaitable<bool> PeerConnectionSet::sendBackgroundHttpOffer(json::object offer, std::string peer,
                                                                 std::string taskId) {
  auto sending = sendTo(std::move(peer), PeerProtocol::backgroundHttpOffer(taskId, offer));
  co_return co_await std::move(sending);
}

asio::awaitable<bool> PeerConnectionSet::sendBackgroundHttpReceipt(
    std::string manifestDigest, std::string peer, std::string taskId,
    std::optional<KnownEndpoint> knownEndpoint) {
  auto sending = sendTo(std::move(peer), PeerProtocol::backgroundHttpReceipt(taskId, manifestDigest),
                        std::move(knownEndpoint));
  co_return co_await std::move(sending);
}

asio::awaitable<bool> PeerConnectionSet::requestBackgroundHttpRetry(
    std::optional<KnownEndpoint> knownEndpoint, std::string manifestDigest, std::string peer,
    std::string taskId) {
  auto sending = sendTo(std::move(peer), PeerProtocol::backgroundHttpRetry(taskId, manifestDigest),
                        std::move(knownEndpoint));
  co_return co_await std::move(sending);
}

asio::awaitable<void> PeerConnectionSet::acknowledgeBackgroundHttpReceipt(std::string peer,
                                                                          std::string taskId) {
  auto sending = sendRouted(std::move(peer), PeerProtocol::backgroundHttpReceiptAck(taskId));
  co_await std::move(sending);
}

asio::awaitable<bool> PeerConnectionSet::grantTrust(json::array folders, std::string peer,
                                                    std::string platform) {
  auto sending = sendTo(std::move(peer),
                        PeerProtocol::trustGranted(identity_.keyId(), host_.deviceName(), platform, folders));
  co_return co_await std::move(sending);
}

asio::awaitable<bool> PeerConnectionSet::revokeTrust(std::string peer) {
  auto sending = sendTo(std::move(peer), PeerProtocol::trustRevoked(identity_.keyId()));
  co_return co_await std::move(sending);
}

asio::awaitable<bool> PeerConnectionSet::requestTrustPairing(std::string peer) {
  auto sending = sendTo(std::move(peer), PeerProtocol::trustPairingRequested());
  co_return co_await std::move(sending);
}

asio::awaitable<bool> PeerConnectionSet::rejectTrustPairing(std::string peer) {
  auto sending = sendTo(std::move(peer), PeerProtocol::trustPairingRejected());
  co_return co_await std::move(sending);
}

asio::awaitable<bool> PeerConnectionSet::acknowledgeTrustState(std::string operation, std::string peer) {
  auto sending = sendTo(std::move(peer), PeerProtocol::trustStateAck(operation));
  co_return co_await std::move(sending);
}

}  // namespace marrobel::peer
