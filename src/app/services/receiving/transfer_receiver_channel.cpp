#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "app/models/small_file_batch_frame.hpp"
#include "app/platform/webrtc/data_channel.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

constexpr std::size_t kFrameHeaderBytes = 20;
constexpr std::uint8_t kFrameMagic[4] = {'K', 'V', 'L', 'O'};

bool ignoresFrames(const TransferFile& file) {
  return file.skipped || file.disposition == TransferFileDisposition::completed ||
         file.disposition == TransferFileDisposition::sourceDeleted ||
         file.disposition == TransferFileDisposition::sourceChanged;
}

}  // namespace

// Called on the core loop for every binary message of the channel "data", in arrival order. The channel
// cannot be slowed down, so the bytes waiting on the receive chain are counted: a sender that outruns the
// writes by more than the bound ends the session rather than the receiver's memory.
void TransferReceiver::takeDataFrame(Bytes frame) {
  if (canceled_ || sessionClosed_) return;
  noteSenderActivity();
  if (frameQueueEpoch_ != sessionEpoch_) {
    frameQueueEpoch_ = sessionEpoch_;
    queuedFrameBytes_ = 0;
    frameBacklogExceeded_ = false;
  }
  if (frameBacklogExceeded_) return;
  const auto size = static_cast<std::int64_t>(frame.size());
  if (queuedFrameBytes_ + size > kMaxQueuedFrameBytes) {
    frameBacklogExceeded_ = true;
    logWarning("Data-channel frames outran the receiver: " + std::to_string(queuedFrameBytes_ + size) +
               " bytes waiting");
    handleReceiveError(std::make_exception_ptr(FormatError("data_channel_backlog_exceeded")));
    return;
  }
  queuedFrameBytes_ += size;
  const std::uint64_t epoch = sessionEpoch_;
  std::weak_ptr<bool> alive = alive_;
  auto bytes = std::make_shared<const Bytes>(std::move(frame));
  auto job = [this, alive, epoch, bytes, size]() -> boost::asio::awaitable<void> {
    if (const auto live = alive.lock(); !live || !*live) co_return;
    // The count is released when the frame has been applied or dropped, whether or not that succeeded; a
    // count of an earlier session is no longer read.
    struct Release {
      TransferReceiver* receiver;
      std::weak_ptr<bool> alive;
      std::int64_t size;
      std::uint64_t epoch;
      ~Release() {
        const auto live = alive.lock();
        if (live && *live && receiver->frameQueueEpoch_ == epoch) receiver->queuedFrameBytes_ -= size;
      }
    } release{this, alive, size, epoch};
    if (!isCurrent(epoch) || sessionClosed_) co_return;
    try {
      co_await processFrame(ByteSpan(*bytes));
    } catch (...) {
      if (const auto live = alive.lock(); live && *live && epoch == sessionEpoch_) {
        handleReceiveError(std::current_exception());
      }
    }
  };
  [[maybe_unused]] auto queued = receiveChain_.enqueue(std::move(job));
}

boost::asio::awaitable<void> TransferReceiver::processFrame(ByteSpan frame) {
  if (canceled_ || sessionClosed_) co_return;
  if (tcpDataSeen_) throw FormatError("mixed_transfer_data_paths");
  if (hasSmallFileBatchFrameMagic(frame)) {
    co_await processSmallFileBatchFrame(frame, true);
    co_return;
  }
  if (frame.size() < kFrameHeaderBytes) throw FormatError("The data frame is too short");
  if (!std::equal(std::begin(kFrameMagic), std::end(kFrameMagic), frame.begin())) {
    throw FormatError("The data frame identifier is invalid");
  }
  const std::uint32_t fileIndex = getU32(frame.data() + 4);
  const std::uint64_t offset = getU64(frame.data() + 8);
  const std::uint32_t length = getU32(frame.data() + 16);
  // An offset past the signed 64-bit range names no byte of any file; it is refused here rather than
  // wrapped into a negative one.
  if (!activeTask || fileIndex >= activeTask->fileList().size() ||
      static_cast<std::int64_t>(fileIndex) >= preparedThrough_ ||
      frame.size() != kFrameHeaderBytes + length ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw FormatError("The data frame contents are invalid");
  }
  if (ignoresFrames(activeTask->fileList()[fileIndex])) co_return;
  // The payload step checks the offset against the file's expected one (raising the resume-offset error
  // that names the file and both offsets) before it takes any byte.
  co_await processFilePayload(fileIndex, static_cast<std::int64_t>(offset), frame.subspan(kFrameHeaderBytes));
}

void TransferReceiver::sendReadyIfPossible() {
  if (readySentThisSession() || readyPreparationRunning()) return;
  if (!controlChannel_ || !dataChannel_ || controlChannel_->state() != DataChannelState::open ||
      dataChannel_->state() != DataChannelState::open) {
    return;
  }
  const std::uint64_t id = ++readyPreparations_;
  readyPreparation_ = id;
  readyPreparationEpoch_ = sessionEpoch_;
  auto prepare = [this, id]() -> boost::asio::awaitable<void> {
    struct Clear {
      TransferReceiver* receiver;
      std::uint64_t id;
      ~Clear() {
        if (receiver->readyPreparation_ == id) receiver->readyPreparation_ = 0;
      }
    } clear{this, id};
    co_await prepareAndSendReady();
  };
  spawn(std::move(prepare), "Receiver ready");
}

boost::asio::awaitable<void> TransferReceiver::prepareAndSendReady() {
  if (!activeTask || !senderClientId_) co_return;
  const std::string taskId = activeTask->taskId;
  const std::uint64_t epoch = sessionEpoch_;
  const auto sameTask = [this, &taskId, epoch] {
    return isCurrent(epoch) && !sessionClosed_ && activeTask && activeTask->taskId == taskId;
  };
  std::optional<boost::json::object> tcpOffer;
  if (const std::optional<std::string> address = signaling_.peerAddress(*senderClientId_)) {
    // A listener of this session is replaced by one bound now, so that the offer names a live port.
    if (std::unique_ptr<LargeFileTcpServer> old = std::move(tcpServer_)) {
      try {
        co_await old->close();
      } catch (const std::exception& error) {
        logDebug(std::string("Direct-TCP listener close failed: ") + errorText(error));
      }
    }
    if (!sameTask()) co_return;
    // A failed bind leaves no listener and only drops the offer from the message.
    bindDirectTcp(*address, tcpOffer);
  }
  // A channel that closed meanwhile postpones the message to the next change of state.
  if (!sameTask() || !controlChannel_ || !dataChannel_ ||
      controlChannel_->state() != DataChannelState::open || dataChannel_->state() != DataChannelState::open) {
    co_return;
  }
  readySent_ = true;
  readySentEpoch_ = epoch;
  smallFileBatching_ = true;
  boost::json::object ready{{"type", "receiver_ready"}, {"taskId", taskId}, {"smallFileBatchV1", true}};
  if (tcpOffer) ready["directTcpV2"] = std::move(*tcpOffer);
  sendControl(std::move(ready));
  co_await updateStatus(TransferTaskStatus::transferring);
}

}  // namespace marrobel::receiving
