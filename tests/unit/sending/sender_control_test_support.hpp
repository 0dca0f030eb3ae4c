#pragma once

// The sender's receiver-control members, for the tests, and the live session they act on.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/services/sending/transfer_sender.hpp"

namespace marrobel::sending {

class TransferSenderControlTestAccess {
 public:
  // How the session's live path looks: the WebRTC channels, control relayed over signaling (a direct-TCP
  // session), or background hosting (control relayed too).
  enum class Path { dataChannel, relay, hosting };

  // Puts the session on a live path in status transferring, as the send loop does once it runs: the answer
  // is no longer awaited, and the path's seams answer that it is open.
  static void goLive(TransferSender& sender, Path path) {
    sender.responseTimer.cancel();
    sender.awaitingReceiverResponse = false;
    if (path == Path::dataChannel) {
      sender.dataPathStandIn.peerConnection = true;
      sender.dataPathStandIn.controlChannel = true;
      sender.dataPathStandIn.dataChannel = true;
    } else {
      sender.directTcpControl = true;
      sender.hostingBackgroundDownload = path == Path::hosting;
    }
    sender.activeTask = sender.activeTask->copyWith({.status = TransferTaskStatus::transferring});
  }
  static TransferSender::DataPathStandIn& standIn(TransferSender& sender) { return sender.dataPathStandIn; }
  // The "type" of each message sent on the control channel.
  static std::vector<std::string> channelTypes(const TransferSender& sender) {
    std::vector<std::string> types;
    for (const std::string& text : sender.dataPathStandIn.controlSent) {
      types.emplace_back(boost::json::parse(text).as_object().at("type").as_string());
    }
    return types;
  }
  static void control(TransferSender& sender, const boost::json::object& message,
                      bool fromControlChannel = true) {
    sender.handleControlPayload(message, fromControlChannel);
  }
  static boost::asio::awaitable<void> markIncomplete(TransferSender& sender, std::string reason) {
    return sender.markIncomplete(std::move(reason));
  }
  static boost::asio::awaitable<void> waitWhilePaused(TransferSender& sender) {
    return sender.waitWhilePaused();
  }
  static boost::asio::awaitable<void> sendControl(TransferSender& sender, boost::json::object control) {
    return sender.sendControl(std::move(control));
  }
  static bool sessionClosed(const TransferSender& sender) { return sender.sessionClosed; }
  static bool pausedLocally(const TransferSender& sender) { return sender.pausedLocally; }
  static bool pausedByReceiver(const TransferSender& sender) { return sender.pausedByReceiver; }
  static bool hosting(const TransferSender& sender) { return sender.hostingBackgroundDownload; }
  static const std::map<std::string, std::int64_t>& confirmedOffsets(const TransferSender& sender) {
    return sender.confirmedOffsets;
  }
  static double receiverNetworkBytesPerSecond(const TransferSender& sender) {
    return sender.receiverNetworkBytesPerSecond;
  }
  static std::int64_t pendingReceiveBytes(const TransferSender& sender) { return sender.pendingReceiveBytes; }
  static void replaceActiveTask(TransferSender& sender, TransferTask task) {
    sender.activeTask = std::move(task);
  }
};

}  // namespace marrobel::sending
