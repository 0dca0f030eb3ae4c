/*
 * Sets up and paces the sending side of a WebRTC transfer session. createPeer arms the connect
 * timer, makes the connection with its control and data channels and signals the offer; the
 * receiver's ready message then stops the timer and starts the files. While frames go out,
 * waitForBackpressure holds the sender on the local channel buffer and waitForReceiverWindow holds
 * it on the offsets the receiver has confirmed, both sleeping on completers that callbacks or
 * releaseDataPath complete. Code that resumes after a wait compares the session number it captured
 * earlier with the current one, because the session may have been replaced meanwhile.
 */
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/sending/transfer_sender_data_path.hpp"
#include "app/services/transport/transfer_performance.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {
namespace {

// Presents a data channel through the SendChannel interface and turns its unsigned buffer counts
// into the signed ones that the flow control compares and subtracts.
class WebRtcSendChannel final : public SendChannel {
 public:
  WebRtcSendChannel(boost::asio::any_io_executor executor, std::shared_ptr<webrtc::DataChannel> channel)
      : executor_(std::move(executor)), channel_(std::move(channel)) {}
  boost::asio::awaitable<void> sendText(std::string text) override { co_await channel_->sendText(text); }
  boost::asio::awaitable<void> sendBinary(ByteSpan data) override { co_await channel_->sendBinary(data); }
  std::int64_t bufferedAmount() const override {
    return static_cast<std::int64_t>(channel_->bufferedAmount());
  }
  bool isOpen() const override { return channel_->state() == webrtc::DataChannelState::open; }
  // Suspends until the channel answers, unlike bufferedAmount, which returns at once.
  // TransferSender::readBufferedAmount therefore puts a time limit on it.
  boost::asio::awaitable<std::int64_t> readBufferedAmount() override {
    const std::uint64_t amount = co_await channel_->readBufferedAmount();
    co_return static_cast<std::int64_t>(amount);
  }
  // Handlers are removed before the close starts, so a close begun on this side does not come back
  // as onChannelClosed and interrupt the session. The method returns while the close is still
  // running.
  void close() override {
    channel_->onMessage({});
    channel_->onStateChange({});
    channel_->onBufferedAmountLow({});
    channel_->onBufferedAmountChange({});
    // The closing coroutine gets its own reference, since the owner may drop this object as soon
    // as close returns.
    std::shared_ptr<webrtc::DataChannel> channel = channel_;
    spawnLogged(
        executor_, [channel] { return channel->close(); }, "Data channel close");
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<webrtc::DataChannel> channel_;
};

// With negotiated off, the channel is announced to the other peer in-band, so the receiver learns
// of it without creating a matching one. Ordered delivery keeps messages in the sequence they were
// sent.
webrtc::DataChannelInit channelInit(int id) {
  webrtc::DataChannelInit init;
  init.ordered = true;
  init.protocol = "sctp";
  init.negotiated = false;
  init.id = id;
  return init;
}

// Wraps the candidate in the same shape that handleRemoteSignal reads from the other side. An
// absent sdpMid or sdpMLineIndex is written as JSON null and not left out.
boost::json::object candidateSignal(const webrtc::IceCandidate& candidate) {
  boost::json::object inner;
  inner["candidate"] = candidate.candidate;
  inner["sdpMid"] = candidate.sdpMid ? boost::json::value(*candidate.sdpMid) : boost::json::value(nullptr);
  inner["sdpMLineIndex"] =
      candidate.sdpMLineIndex ? boost::json::value(*candidate.sdpMLineIndex) : boost::json::value(nullptr);
  boost::json::object signal;
  signal["candidate"] = std::move(inner);
  return signal;
}

}  // namespace

std::shared_ptr<SendChannel> makeWebRtcSendChannel(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<webrtc::DataChannel> channel) {
  return std::make_shared<WebRtcSendChannel>(std::move(executor), std::move(channel));
}

// ---- The connection.

boost::asio::awaitable<void> TransferSender::createPeer() {
  chosenTransport = "data_channel";
  if (!activeTask || !receiverClientId) co_return;
  // The session, receiver and task id are copied before the first suspension. The members may
  // change while the coroutine waits, and the callbacks below must go on naming the session they
  // were made for.
  const std::uint64_t session = sessionGeneration;
  const std::string peer = *receiverClientId;
  const std::string taskId = activeTask->taskId;
  // Armed first: whatever happens while the connection is made, the session does not stay connecting.
  connectTimer = clock.startTimer(data_path::kConnectTimeout, [this, session] { onConnectTimeout(session); });
  bool failed = false;
  try {
    // target returns null when the executor wraps another type, such as a strand. The error thrown
    // then is caught below and takes the same path as any other setup failure.
    const auto* io = executor.target<boost::asio::io_context::executor_type>();
    if (io == nullptr)
      throw PlatformError("peer_connection_unavailable", "The core loop is not an io_context");
    webrtc::PeerConnectionConfig config;
    config.localAddresses = dataChannelAddresses;
    std::shared_ptr<webrtc::PeerConnection> connection =
        co_await webrtc::PeerConnection::create(io->context(), std::move(config));
    // If the session ended during create, the member was never set and releaseDataPath had nothing
    // to close, so this connection is closed here. From the assignment below on, releaseDataPath
    // closes it, and the later checks only need to return.
    if (!isCurrent(session)) {
      co_await connection->close();
      co_return;
    }
    peerConnection = connection;
    startPerformanceMonitor();
    // The callbacks hold a raw this and may run after the sender is gone. Each one tests the token
    // before it touches a member, and isCurrent must stay behind that test because it is a member
    // call too.
    std::weak_ptr<int> alive = lifeToken;
    connection->onIceCandidate([this, alive, session, peer, taskId](webrtc::IceCandidate candidate) {
      if (alive.expired() || !isCurrent(session) || candidate.candidate.empty()) return;
      signaling.sendSignal(candidateSignal(candidate), peer, taskId);
    });
    connection->onConnectionStateChange([this, alive, session](webrtc::PeerConnectionState state) {
      if (!alive.expired()) onConnectionState(session, state);
    });
    std::shared_ptr<webrtc::DataChannel> control =
        co_await connection->createDataChannel("control", channelInit(1));
    if (!isCurrent(session)) co_return;
    control->onMessage([this, alive, session](webrtc::DataChannelMessage message) {
      if (!alive.expired()) handleControlMessage(session, message);
    });
    control->onStateChange([this, alive, session](webrtc::DataChannelState state) {
      if (!alive.expired() && state == webrtc::DataChannelState::closed) onChannelClosed(session, true);
    });
    controlChannel = makeWebRtcSendChannel(executor, control);
    std::shared_ptr<webrtc::DataChannel> data =
        co_await connection->createDataChannel("data", channelInit(2));
    if (!isCurrent(session)) co_return;
    data->onStateChange([this, alive, session](webrtc::DataChannelState state) {
      if (!alive.expired() && state == webrtc::DataChannelState::closed) onChannelClosed(session, false);
    });
    // This is the same limit that completeBackpressureIfReady compares with, so an event at the
    // threshold finds the wait ready to be completed.
    data->setBufferedAmountLowThreshold(static_cast<std::uint64_t>(data_path::kBufferLowThreshold));
    data->onBufferedAmountLow([this, alive, session](std::uint64_t amount) {
      if (!alive.expired() && isCurrent(session)) onBufferedAmount(amount);
    });
    data->onBufferedAmountChange([this, alive, session](std::uint64_t amount) {
      if (!alive.expired() && isCurrent(session)) onBufferedAmount(amount);
    });
    dataChannel = makeWebRtcSendChannel(executor, data);
    webrtc::SessionDescription offer = co_await connection->createOffer();
    if (!isCurrent(session)) co_return;
    // setLocalDescription consumes its argument, so it gets a copy and the offer stays intact for
    // the signal below.
    webrtc::SessionDescription local = offer;
    co_await connection->setLocalDescription(std::move(local));
    if (!isCurrent(session)) co_return;
    boost::json::object description;
    description["sdp"] = offer.sdp;
    description["type"] = offer.type;
    boost::json::object signal;
    signal["description"] = std::move(description);
    signaling.sendSignal(signal, peer, taskId);
  } catch (const std::exception& error) {
    logWarning("Data connection for " + taskId + " not set up: " + errorText(error));
    // A coroutine may not co_await inside a catch handler, so the failure is only noted here and
    // waitForConnection runs after the try block.
    failed = true;
  }
  if (failed && isCurrent(session)) co_await waitForConnection();
}

// Applies a remote description or a remote candidate to the current connection; if a signal
// carries both, only the description is used. The coroutine keeps references into the event across
// its awaits, so the caller must keep the event alive until it finishes.
boost::asio::awaitable<void> TransferSender::handleRemoteSignal(const Signal& event) {
  if (!peerConnection || !event.signal.is_object()) co_return;
  const std::uint64_t session = sessionGeneration;
  // The local reference keeps the connection alive through the awaits even if releaseDataPath
  // empties the member meanwhile.
  std::shared_ptr<webrtc::PeerConnection> connection = peerConnection;
  const boost::json::object& signal = event.signal.get_object();
  try {
    if (const boost::json::object* description = jsonOptionalObject(signal, "description")) {
      webrtc::SessionDescription remote{.type = jsonRequireString(*description, "type"),
                                        .sdp = jsonRequireString(*description, "sdp")};
      co_await connection->setRemoteDescription(std::move(remote));
    } else if (const boost::json::object* candidate = jsonOptionalObject(signal, "candidate")) {
      webrtc::IceCandidate remote;
      remote.candidate = jsonRequireString(*candidate, "candidate");
      remote.sdpMid = jsonStringIfString(*candidate, "sdpMid");
      if (const boost::json::value* line = jsonFindNonNull(*candidate, "sdpMLineIndex");
          line && jsonIsNumber(*line)) {
        // The range is checked before the cast, because converting NaN or a value too large for
        // int is undefined. An index of 2.0 becomes 2, while -1 or 5000 leaves the field unset and
        // the candidate is still added.
        const double index = jsonToDouble(*line, "invalid_candidate");
        if (std::isfinite(index) && index >= 0 && index <= 1024)
          remote.sdpMLineIndex = static_cast<int>(index);
      }
      co_await connection->addIceCandidate(std::move(remote));
    }
  } catch (const std::exception& error) {
    // A description the stack refuses leaves the connection unusable; the connect timer ends the session.
    if (isCurrent(session)) logWarning("Signal from the receiver not applied: " + errorText(error));
  }
}

// A failed connection goes to waitForConnection, whereas a disconnected one is treated as a
// recoverable interruption straight away. Other states need no action here.
void TransferSender::onConnectionState(std::uint64_t session, webrtc::PeerConnectionState state) {
  if (!isCurrent(session) || !peerConnection) return;
  if (state == webrtc::PeerConnectionState::failed) {
    spawnLogged(executor, waitForConnection(), "Data connection failure");
  } else if (state == webrtc::PeerConnectionState::disconnected) {
    interruptSession(session, std::string(data_path::text::kNetworkDisconnected));
  }
}

// An empty member means that releaseDataPath has already let go of the channel, so a late closed
// event for it must not start a second interruption.
void TransferSender::onChannelClosed(std::uint64_t session, bool control) {
  if (!isCurrent(session)) return;
  if (control && !controlChannel) return;
  if (!control && !dataChannel) return;
  interruptSession(session,
                   std::string(control ? data_path::text::kControlClosed : data_path::text::kDataClosed));
}

// Acts only while the task is still connecting. onReceiverReady and releaseDataPath both cancel
// the timer, and these checks cover a timer that fires all the same.
void TransferSender::onConnectTimeout(std::uint64_t session) {
  if (!isCurrent(session) || sessionClosed || !activeTask) return;
  if (activeTask->status != TransferTaskStatus::connecting) return;
  interruptSession(session, std::string(data_path::text::kConnectTimeout));
}

// The callers are plain callbacks that cannot await, so the transition is spawned and runs on
// after this returns.
void TransferSender::interruptSession(std::uint64_t session, std::string reason) {
  if (!isCurrent(session)) return;
  spawnLogged(executor, transitionAfterRecoverableInterruption(std::move(reason)), "Data path interruption");
}

void TransferSender::handleControlMessage(std::uint64_t session, const webrtc::DataChannelMessage& message) {
  if (!isCurrent(session) || message.binary) return;
  std::optional<boost::json::object> object;
  try {
    object = jsonParseObject(message.text());
  } catch (const std::exception&) {
  }
  // Taken at once, in the channel's own order, and not behind the signaling events: those may take long
  // (the signatures a receiver asks for before its next window are computed there), and an acknowledgement
  // the send loop waits for must not sit behind them until its wait runs out.
  if (!object) {
    spawnLogged(executor, fail(std::string(data_path::text::kUnrecognizedMessage)), "Receiver control");
    return;
  }
  handleControlPayload(*object, true);
}

// ---- The receiver's messages of the data path.

boost::asio::awaitable<void> TransferSender::onReceiverReady(
    bool smallFileBatch, std::optional<boost::json::object> directTcpOffer, bool fromControlChannel) {
  const std::uint64_t session = sessionGeneration;
  if (!fromControlChannel || receiverReadySeen || sessionClosed || !activeTask || !controlChannel) co_return;
  // Set before the await below, so a second ready message that arrives during the TCP setup is
  // turned away and the files are not started twice. resetDataPathState clears it for the next
  // run.
  receiverReadySeen = true;
  connectTimer.cancel();
  batchMode = smallFileBatch;
  if (directTcpOffer) {
    const std::string receiver = receiverClientId.value_or("");
    co_await configureLargeFileTcp(directTcpOffer, receiver);
    // The TCP setup may outlast the session, and files must not start under a newer one.
    if (!isCurrent(session)) co_return;
  }
  startSendingFiles();
}

// An acknowledgement for a file nobody waits on is ignored. The entry stays in the map, so
// removing it is left to other code.
void TransferSender::onFileAcknowledged(const std::string& fileId) {
  if (auto it = completionAcks.find(fileId); it != completionAcks.end()) it->second.tryComplete();
}

void TransferSender::onAllCompleteAcknowledged() {
  if (allCompleteAck) allCompleteAck->tryComplete();
}

void TransferSender::notifyReceiverProgress() {
  // A new confirmation allows the next frame beyond the window again.
  windowOvershootUsed = false;
  if (receiverProgressWaiter) {
    // Completed first and dropped second: waitForReceiverWindow holds its own copy and wakes
    // through it, while the next wait finds the member empty and creates a fresh completer.
    receiverProgressWaiter->tryComplete();
    receiverProgressWaiter.reset();
  }
}

void TransferSender::completeWriteConfirmation(const std::string& fileId) {
  if (auto waiter = writeConfirmations.find(fileId); waiter != writeConfirmations.end())
    waiter->second.tryComplete();
}

// The session holds its channels only while it holds their connection (they are made on it and released
// with it), so a channel counts as the connection too.
bool TransferSender::hasPeerConnection() const {
  return peerConnection != nullptr || controlChannel != nullptr || dataChannel != nullptr;
}

bool TransferSender::controlChannelExists() const {
  return controlChannel != nullptr;
}

bool TransferSender::controlChannelOpen() const {
  return controlChannel && controlChannel->isOpen();
}

bool TransferSender::dataChannelOpen() const {
  return dataChannel && dataChannel->isOpen();
}

boost::asio::awaitable<void> TransferSender::sendOnControlChannel(std::string text) {
  // The copy keeps the channel alive for the whole send even if the session is released in
  // between.
  const std::shared_ptr<SendChannel> channel = controlChannel;
  if (!channel) throw PlatformError("data_channel_closed", "The control channel is not open");
  co_await channel->sendText(std::move(text));
}

// ---- Flow control.

void TransferSender::onBufferedAmount(std::uint64_t amount) {
  // Clamped before the cast, since an unsigned value above the signed maximum would turn negative
  // and look like an empty buffer.
  bufferedAmount =
      static_cast<std::int64_t>(std::min<std::uint64_t>(amount, std::numeric_limits<std::int64_t>::max()));
  completeBackpressureIfReady();
}

// Leaves the completed waiter in place; waitForBackpressure drops it after waking.
void TransferSender::completeBackpressureIfReady() {
  if (bufferedAmount <= data_path::kBufferLowThreshold && backpressureWaiter)
    backpressureWaiter->tryComplete();
}

void TransferSender::throwSessionEnded() const {
  throw StateError(sessionEndMessage.value_or(std::string(data_path::text::kInterrupted)));
}

// Returns false only when the limit runs out. Any other exception from the wait passes through to
// the caller.
boost::asio::awaitable<bool> TransferSender::waitAtMost(const Completer<void>& waiter, Duration limit) {
  if (waiter.isCompleted()) co_return true;
  bool completed = true;
  try {
    co_await waiter.wait(limit, clock);
  } catch (const TimeoutError&) {
    completed = false;
  }
  co_return completed;
}

boost::asio::awaitable<std::int64_t> TransferSender::readBufferedAmount(SendChannel& channel) {
  std::int64_t amount = channel.bufferedAmount();
  try {
    amount = co_await withTimeout(channel.readBufferedAmount(), data_path::kBufferReadTimeout, clock);
  } catch (const std::exception& error) {
    logDebug("Buffered amount not read, the cached one serves: " + errorText(error));
    // The cached amount is taken again because it may have changed while the read was pending.
    amount = channel.bufferedAmount();
  }
  co_return amount;
}

// Returns once the buffer is at or below the high mark. Sending stops above the high mark but the
// waiter is completed only at the lower threshold, so the loop does not wake for each small drop.
// The wait also ends after every wake interval, in case no event comes.
boost::asio::awaitable<void> TransferSender::waitForBackpressure(SendChannel& channel) {
  const std::uint64_t session = sessionGeneration;
  bufferedAmount = channel.bufferedAmount();
  // The cheap cached amount serves for most calls, and every kBufferReadEvery-th call asks the
  // channel itself. If that were 3, calls one and two would use the cache and call three would
  // read and restart the count.
  if (++sendsSinceBufferRead >= data_path::kBufferReadEvery) {
    sendsSinceBufferRead = 0;
    bufferedAmount = co_await readBufferedAmount(channel);
  }
  std::int64_t last = bufferedAmount;
  SteadyTime deadline = clock.steadyNow() + data_path::kStallLimit;
  while (bufferedAmount > data_path::kBufferHighMark) {
    if (stopRequested(session)) throwSessionEnded();
    if (!backpressureWaiter) backpressureWaiter.emplace();
    const Completer<void> waiter = *backpressureWaiter;
    // A completer that was already done before the wait says nothing about the buffer now. Only
    // one that completes during the wait allows the cached amount to be used; otherwise the
    // channel is asked.
    const bool wasPending = !waiter.isCompleted();
    const bool completed = co_await waitAtMost(waiter, data_path::kWakeInterval);
    if (backpressureWaiter && completed && backpressureWaiter->isCompleted()) backpressureWaiter.reset();
    if (stopRequested(session)) {
      // A close wakes the wait at once; what the channel still holds decides.
      if (channel.bufferedAmount() > data_path::kBufferHighMark) throwSessionEnded();
      bufferedAmount = channel.bufferedAmount();
      co_return;
    }
    std::int64_t amount = 0;
    if (wasPending && completed) {
      amount = channel.bufferedAmount();
    } else {
      amount = co_await readBufferedAmount(channel);
    }
    bufferedAmount = amount;
    // Only a new lowest amount counts as progress. After 900, readings of 950 and 920 leave the
    // deadline alone and 880 moves it, so a buffer that merely goes up and down still runs into
    // the stall limit.
    if (amount < last) {
      last = amount;
      deadline = clock.steadyNow() + data_path::kStallLimit;
    } else if (clock.steadyNow() > deadline) {
      throw TimeoutError(std::string(data_path::text::kBufferStall));
    }
  }
}

// Holds back the frame at offset until the bytes sent but not confirmed for this file are fewer
// than the receiver window. A confirmation renews the stall deadline, and one frame per
// confirmation may pass while the window is still full.
boost::asio::awaitable<void> TransferSender::waitForReceiverWindow(std::int64_t start,
                                                                   const std::string& fileId,
                                                                   std::int64_t offset) {
  const std::uint64_t session = sessionGeneration;
  // Until the receiver has confirmed anything for this file, its start offset counts as confirmed,
  // so a file begun at 500 is not measured from zero.
  auto confirmedNow = [&] {
    auto it = confirmedOffsets.find(fileId);
    return it == confirmedOffsets.end() ? start : it->second;
  };
  std::int64_t confirmed = confirmedNow();
  SteadyTime deadline = clock.steadyNow() + data_path::kStallLimit;
  // Were the window 8, offset 20 with 12 confirmed would wait, since the difference reaches the
  // window, and 13 confirmed would let the frame go.
  while (offset - confirmed >= data_path::kReceiverWindow) {
    if (stopRequested(session)) throwSessionEnded();
    if (pausedLocally || pausedByReceiver) co_await waitWhilePaused();
    // Checked again because the session may have ended during the pause.
    if (stopRequested(session)) throwSessionEnded();
    if (!receiverProgressWaiter) receiverProgressWaiter.emplace();
    const Completer<void> waiter = *receiverProgressWaiter;
    const bool completed = co_await waitAtMost(waiter, data_path::kWakeInterval);
    if (receiverProgressWaiter && completed && receiverProgressWaiter->isCompleted())
      receiverProgressWaiter.reset();
    if (stopRequested(session)) throwSessionEnded();
    const std::int64_t now = confirmedNow();
    if (now > confirmed) {
      confirmed = now;
      deadline = clock.steadyNow() + data_path::kStallLimit;
      windowOvershootUsed = false;
    } else if (clock.steadyNow() > deadline) {
      throw TimeoutError(std::string(data_path::text::kWindowStall));
    } else if (!windowOvershootUsed && !(pausedLocally || pausedByReceiver)) {
      // The receiver reports after its writes, at most every 200 ms: a frame it has not seen yet may be
      // all it needs to report the writes it already made. One frame goes; then none until it reports.
      windowOvershootUsed = true;
      co_return;
    }
  }
}

// ---- The performance monitor.

void TransferSender::updateSpeed() {
  const SteadyTime at = clock.steadyNow();
  lastSendAt = at;
  sendBytesPerSecond = sendRateMeter.record(sentBytes, at);
}

void TransferSender::startPerformanceMonitor() {
  performanceTimer.cancel();
  monitorTicks = 0;
  // The current total is the baseline, so bytes sent before the monitor started do not count as a
  // change on the first tick.
  monitorSentBytes = sentBytes;
  if (hostingBackgroundDownload) sendRateMeter.record(sentBytes);
  std::weak_ptr<int> alive = lifeToken;
  const std::uint64_t session = sessionGeneration;
  performanceTimer = clock.startPeriodic(data_path::kMonitorTick, [this, alive, session] {
    if (!alive.expired() && isCurrent(session)) onPerformanceTick();
  });
}

void TransferSender::onPerformanceTick() {
  const SteadyTime at = clock.steadyNow();
  bool changed = sentBytes != monitorSentBytes;
  monitorSentBytes = sentBytes;
  // For a hosted background download the rate is sampled here, from the growth of sentBytes
  // between ticks.
  if (hostingBackgroundDownload && changed) {
    lastSendAt = at;
    sendBytesPerSecond = sendRateMeter.record(sentBytes, at);
  }
  // Without new samples the last rate would stay on display, so it falls to zero once the last
  // send is older than kRateStale. The receiver's write rate below follows the same rule.
  if (sendBytesPerSecond > 0 && (!lastSendAt || at - *lastSendAt > data_path::kRateStale)) {
    sendBytesPerSecond = 0;
    changed = true;
  }
  if (receiverWriteBytesPerSecond > 0 &&
      (!lastReceiverProgressAt || at - *lastReceiverProgressAt > data_path::kRateStale)) {
    receiverWriteBytesPerSecond = 0;
    changed = true;
  }
  if (++monitorTicks >= data_path::kStatsEveryTicks) {
    monitorTicks = 0;
    spawnLogged(executor, refreshPerformance(), "Performance refresh");
  }
  if (changed) notifyListeners();
}

boost::asio::awaitable<void> TransferSender::refreshPerformance() {
  // Ticks may come faster than the statistics are read, so a refresh that finds one in flight
  // gives up.
  if (statsInFlight) co_return;
  if (usedDirectTcp || directTcpControl) {
    std::string label = hostingBackgroundDownload ? "LAN · Background HTTP" : "LAN · Direct TCP";
    if (directTcpControl) label += " · WebSocket Control";
    if (const std::optional<std::string> backend = fingerprints.sha256().usageSnapshot().backend) {
      label += " · SHA " + *backend;
    }
    TransferPerformance next;
    // On the direct TCP path the figures come from the receiver's values held in members, and the
    // peer connection is not queried.
    next.bytesPerSecond = receiverNetworkBytesPerSecond;
    next.bufferedBytes = pendingReceiveBytes;
    next.pathLabel = std::move(label);
    performance = std::move(next);
    notifyListeners();
    co_return;
  }
  if (!peerConnection) co_return;
  std::shared_ptr<webrtc::PeerConnection> connection = peerConnection;
  statsInFlight = true;
  std::vector<webrtc::StatsReport> reports;
  bool read = false;
  try {
    reports = co_await connection->getStats();
    read = true;
  } catch (const std::exception& error) {
    logDebug("Statistics not read: " + errorText(error));
  }
  if (disposed) co_return;
  statsInFlight = false;
  // Reports from a connection that was released or replaced during the await are dropped; their
  // byte count would otherwise become the baseline for the new connection.
  if (!read || peerConnection != connection) co_return;
  WebRtcRawPerformance raw;
  try {
    raw = readWebRtcPerformance(reports, true);
  } catch (const std::exception&) {
    co_return;
  }
  const SteadyTime at = clock.steadyNow();
  double rate = 0;
  // The rate needs an earlier sample and a counter that has not gone backwards; otherwise it stays
  // 0. For example, 3,000,000 more bytes after 1500 ms give 2,000,000 bytes per second, and the
  // check for at least 1 ms prevents a division by zero.
  if (raw.bytes && lastStatsBytes && lastStatsAt && *raw.bytes >= *lastStatsBytes) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - *lastStatsAt).count();
    if (elapsed >= 1)
      rate = static_cast<double>(*raw.bytes - *lastStatsBytes) * 1000.0 / static_cast<double>(elapsed);
  }
  lastStatsBytes = raw.bytes;
  lastStatsAt = at;
  TransferPerformance next;
  next.bytesPerSecond = rate;
  next.roundTripTimeMs = raw.roundTripTimeMs;
  next.availableOutgoingBitrate = raw.availableOutgoingBitrate;
  next.bufferedBytes = bufferedAmount;
  next.pathLabel = raw.pathLabel;
  performance = std::move(next);
  notifyListeners();
}

// ---- Session hooks.

void TransferSender::resetDataPathState() {
  releaseDataPath();
  receiverReadySeen = false;
  sentBytes = 0;
  sendRateMeter.reset();
  monitorSentBytes = 0;
  usedDirectTcp = false;
  forgetConfirmedOffsets();
  batchDigests.clear();
  windowOvershootUsed = false;
  receiverNetworkBytesPerSecond = 0;
  pendingReceiveBytes = 0;
  lastReceiverProgressAt.reset();
}

// Lets go of the connection and wakes whatever waits on it. It works with members that are already
// empty, so it may run before a connection exists or a second time.
void TransferSender::releaseDataPath() {
  connectTimer.cancel();
  performanceTimer.cancel();
  sendBytesPerSecond = 0;
  lastSendAt.reset();
  lastStatsBytes.reset();
  lastStatsAt.reset();
  statsInFlight = false;
  performance = TransferPerformance::idle();
  abortPendingAcknowledgements(sessionEndMessage.value_or(std::string(data_path::text::kInterrupted)));
  if (backpressureWaiter) {
    // Completing the waiter before dropping it wakes the send loop at once instead of at its next
    // wake interval. The loop then tests stopRequested and decides whether to end.
    backpressureWaiter->tryComplete();
    backpressureWaiter.reset();
  }
  if (receiverProgressWaiter) {
    receiverProgressWaiter->tryComplete();
    receiverProgressWaiter.reset();
  }
  completePauseWaiter();
  bufferedAmount = 0;
  sendsSinceBufferRead = 0;
  // The members are emptied before anything is closed, so a callback set off by closing finds no
  // channel and does nothing. The local references keep the objects alive until their close has
  // been started.
  std::shared_ptr<SendChannel> control = std::move(controlChannel);
  std::shared_ptr<SendChannel> data = std::move(dataChannel);
  std::shared_ptr<webrtc::PeerConnection> connection = std::move(peerConnection);
  controlChannel.reset();
  dataChannel.reset();
  peerConnection.reset();
  if (control) control->close();
  if (data) data->close();
  // The connection is closed after its channels. Its close is a coroutine and this method is not,
  // so it is spawned with a reference that lasts until it finishes.
  if (connection)
    spawnLogged(
        executor, [connection] { return connection->close(); }, "Peer connection close");
}

}  // namespace marrobel::sending
