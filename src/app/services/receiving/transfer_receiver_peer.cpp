/*
 * Holds the receiver's end of the WebRTC connection. A signal from the sender creates the
 * connection on demand, its description is applied and an offer is answered, and the channels that
 * then arrive are wired to the control and data handlers. Outgoing control messages take the
 * signaling route or the control channel. Coroutines suspend in between, so the code checks peer_,
 * the session epoch or the active task again before it goes on. A lost connection or channel marks
 * the transfer incomplete, unless senderFarewell_ is set, which is completed instead.
 */
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <string>
#include <utility>

#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// A missing member and one that is not a string both give nullopt, so callers need one fallback
// for both.
std::optional<std::string> textMember(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return std::nullopt;
  return std::string(found->value().as_string());
}

// Boost.JSON stores a number as int64, uint64 or double depending on how it was written, so all
// three are accepted. 1 and 1.0 both give 1, while 1.5, -1 and 70000 give nullopt.
std::optional<int> lineIndex(const boost::json::object& object) {
  auto found = object.find("sdpMLineIndex");
  if (found == object.end()) return std::nullopt;
  const boost::json::value& value = found->value();
  if (value.is_int64() && value.as_int64() >= 0 && value.as_int64() <= 65535)
    return static_cast<int>(value.as_int64());
  if (value.is_uint64() && value.as_uint64() <= 65535) return static_cast<int>(value.as_uint64());
  if (value.is_double() && value.as_double() >= 0 && value.as_double() <= 65535 &&
      value.as_double() == std::floor(value.as_double())) {
    return static_cast<int>(value.as_double());
  }
  return std::nullopt;
}

}  // namespace

// Returns the existing connection or makes one through peerFactory. senderClientId_ must be set,
// as handleRemoteSignal checks before it calls.
boost::asio::awaitable<std::shared_ptr<PeerConnection>> TransferReceiver::ensurePeer() {
  if (peer_) co_return peer_;
  // Taken before the factory suspends, to be compared with the members afterwards: the task or
  // session may have changed by then.
  const std::optional<std::string> taskId = activeTask ? std::optional(activeTask->taskId) : std::nullopt;
  const std::uint64_t epoch = sessionEpoch_;
  std::shared_ptr<PeerConnection> peer = co_await peerFactory();
  if (!isCurrent(epoch) || !activeTask || activeTask->taskId != taskId) {
    // A failing close is swallowed so that the caller gets the StateError below and not the close
    // error.
    try {
      co_await peer->close();
    } catch (...) {
    }
    throw StateError(std::string(receiver_text::kCanceledOrReplaced));
  }
  if (peer_) {
    // Another signal made the connection meanwhile.
    try {
      co_await peer->close();
    } catch (...) {
    }
    co_return peer_;
  }
  peer_ = peer;
  startPerformanceMonitor();
  // The candidate handler keeps its own copies, so candidates go out under the sender and task
  // this connection was made for, whatever the members hold later.
  const std::string sender = *senderClientId_;
  const std::string task = *taskId;
  peer->onIceCandidate([this, sender, task](IceCandidate candidate) {
    if (candidate.candidate.empty()) return;
    boost::json::object line{{"candidate", candidate.candidate}};
    // An absent sdpMid or sdpMLineIndex is sent as an explicit null, not left out.
    line["sdpMid"] = candidate.sdpMid ? boost::json::value(*candidate.sdpMid) : boost::json::value(nullptr);
    line["sdpMLineIndex"] =
        candidate.sdpMLineIndex ? boost::json::value(*candidate.sdpMLineIndex) : boost::json::value(nullptr);
    signaling_.sendSignal(boost::json::object{{"candidate", std::move(line)}}, sender, task);
  });
  peer->onDataChannel(
      [this](std::shared_ptr<DataChannel> channel) { attachDataChannel(std::move(channel)); });
  // Held weakly, because a connection whose own handler owned it could not be released by dropping
  // peer_.
  std::weak_ptr<PeerConnection> weak = peer;
  peer->onConnectionStateChange([this, weak](PeerConnectionState state) {
    if (state != PeerConnectionState::failed && state != PeerConnectionState::disconnected) return;
    auto current = weak.lock();
    // A late event from a connection that is no longer peer_ must not mark the current transfer
    // incomplete.
    if (!current || current != peer_) return;
    // The sender's close of a finished task's connection is its farewell, not an interruption.
    if (senderFarewell_) {
      senderFarewell_->tryComplete();
      return;
    }
    spawn([this] { return markIncomplete(); }, "Receive connection lost");
  });
  co_return peer;
}

// One signal may carry a description, a candidate or both. The description is handled first, so a
// candidate beside it can go straight to the connection.
boost::asio::awaitable<void> TransferReceiver::handleRemoteSignal(Signal event) {
  if (!activeTask || !senderClientId_ || !event.signal.is_object()) co_return;
  const boost::json::object& signal = event.signal.as_object();
  if (auto description = signal.find("description");
      description != signal.end() && description->value().is_object()) {
    const boost::json::object& map = description->value().as_object();
    SessionDescription remote{textMember(map, "type").value_or(""), textMember(map, "sdp").value_or("")};
    std::shared_ptr<PeerConnection> peer = co_await ensurePeer();
    co_await peer->setRemoteDescription(remote);
    // The connection may have been replaced during the await; its state must not be recorded as
    // that of the new one.
    if (peer != peer_) co_return;
    remoteDescriptionSet_ = true;
    // WebRTC refuses candidates before the remote description, hence the queue. It is emptied in
    // one step before the awaits, and with the flag already set, candidates that arrive during the
    // loop go directly to the connection instead of into the vector being walked.
    std::vector<IceCandidate> queued = std::exchange(pendingCandidates_, {});
    for (IceCandidate& candidate : queued) co_await peer->addIceCandidate(std::move(candidate));
    if (remote.type == "offer") {
      SessionDescription answer = co_await peer->createAnswer();
      co_await peer->setLocalDescription(answer);
      // Creating and applying the answer both suspend, and the sender and task are dereferenced
      // just below.
      if (peer != peer_ || !senderClientId_ || !activeTask) co_return;
      boost::json::object reply{
          {"description", boost::json::object{{"sdp", answer.sdp}, {"type", answer.type}}}};
      signaling_.sendSignal(reply, *senderClientId_, activeTask->taskId);
    }
  }
  if (auto candidate = signal.find("candidate");
      candidate != signal.end() && candidate->value().is_object()) {
    const boost::json::object& map = candidate->value().as_object();
    IceCandidate ice{textMember(map, "candidate").value_or(""), textMember(map, "sdpMid"), lineIndex(map)};
    if (remoteDescriptionSet_ && peer_) {
      co_await peer_->addIceCandidate(std::move(ice));
    } else {
      pendingCandidates_.push_back(std::move(ice));
    }
  }
}

// The channels of the sender's connection. The control channel carries the sender's control messages as
// JSON text; every binary message of the data channel is a frame for the receive chain. Once both are open
// the receiver announces itself.
void TransferReceiver::attachDataChannel(std::shared_ptr<DataChannel> channel) {
  if (!channel) return;
  // The state handler is stored on the channel itself, so it holds the channel weakly to avoid a
  // cycle.
  std::weak_ptr<DataChannel> weak = channel;
  if (channel->label() == "control") {
    controlChannel_ = channel;
    channel->onMessage([this](DataChannelMessage message) {
      if (message.binary) return;
      boost::system::error_code error;
      boost::json::value parsed = boost::json::parse(message.text(), error);
      if (error || !parsed.is_object()) {
        // Malformed JSON, or JSON that is not an object, is reported as a receive error and does
        // not count as sender activity.
        handleReceiveError(std::make_exception_ptr(FormatError("invalid_control_message")));
        return;
      }
      noteSenderActivity();
      boost::json::object control = std::move(parsed.as_object());
      spawn([this, control]() { return handleControlPayload(control); }, "Receiver control message");
    });
  } else if (channel->label() == "data") {
    dataChannel_ = channel;
    channel->onMessage([this](DataChannelMessage message) {
      if (message.binary) takeDataFrame(std::move(message.data));
    });
  }
  // Registered whatever the label, but a close has an effect only while the channel is still the
  // current control or data channel. A replaced one closes without consequence.
  channel->onStateChange([this, weak](DataChannelState state) {
    auto current = weak.lock();
    if (state == DataChannelState::closed && current &&
        (current == controlChannel_ || current == dataChannel_)) {
      if (senderFarewell_) {
        senderFarewell_->tryComplete();
        return;
      }
      spawn([this] { return markIncomplete(); }, "Receive channel closed");
    }
    sendReadyIfPossible();
  });
  // The channel may already be open on arrival, in which case no state change would follow to
  // trigger this.
  sendReadyIfPossible();
}

// Sends without waiting. Signaling is preferred when signalingControl_ is set and both sender and
// task are known; with neither that route nor a control channel the message is dropped.
void TransferReceiver::sendControl(boost::json::object control) {
  if (signalingControl_ && senderClientId_ && activeTask) {
    spawnLogged(executor_,
                signaling_.sendTransferControl(std::move(control), *senderClientId_, activeTask->taskId),
                "Receiver control");
    return;
  }
  if (!controlChannel_) return;
  std::shared_ptr<DataChannel> channel = controlChannel_;
  const std::uint64_t epoch = sessionEpoch_;
  auto send = [this, channel, epoch,
               text = boost::json::serialize(control)]() -> boost::asio::awaitable<void> {
    // C++ forbids co_await inside a catch handler, so the exception is kept and dealt with after
    // it.
    std::exception_ptr failure;
    try {
      co_await channel->sendText(text);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!isRecoverableTransferTransportError(failure)) std::rethrow_exception(failure);
    // A transport failure from an earlier session must not mark the present one incomplete.
    if (epoch == sessionEpoch_ && !disposed_) co_await markIncomplete();
  };
  spawn(std::move(send), "Receiver control");
}

// Unlike sendControl, this finishes after the send does and lets its failure reach the caller. A
// control channel that is missing or not open makes it return quietly, without sending.
boost::asio::awaitable<void> TransferReceiver::sendControlAndWait(boost::json::object control) {
  if (signalingControl_ && senderClientId_ && activeTask) {
    co_await signaling_.sendTransferControl(std::move(control), *senderClientId_, activeTask->taskId);
    co_return;
  }
  if (!controlChannel_ || controlChannel_->state() != DataChannelState::open) co_return;
  std::shared_ptr<DataChannel> channel = controlChannel_;
  co_await channel->sendText(boost::json::serialize(control));
}

}  // namespace marrobel::receiving
