#pragma once

// The sender's receiver-control members, for the tests, and the live session they act on.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/services/sending/send_channel.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/utils/async.hpp"

namespace marrobel::sending {

class TransferSenderControlTestAccess {
 public:
  // How the session's live path looks: the WebRTC channels, control relayed over signaling (a direct-TCP
  // session), or background hosting (control relayed too).
  enum class Path { dataChannel, relay, hosting };

  // Puts the session on a live path in status transferring, as the send loop does once it runs: the answer
  // is no longer awaited; on the data-channel path `control` and `data` stand for the session's channels.
  static void goLive(TransferSender& sender, Path path, std::shared_ptr<SendChannel> control = nullptr,
                     std::shared_ptr<SendChannel> data = nullptr) {
    sender.responseTimer.cancel();
    sender.awaitingReceiverResponse = false;
    if (path == Path::dataChannel) {
      sender.controlChannel = std::move(control);
      sender.dataChannel = std::move(data);
    } else {
      sender.directTcpControl = true;
      sender.hostingBackgroundDownload = path == Path::hosting;
    }
    sender.activeTask = sender.activeTask->copyWith({.status = TransferTaskStatus::transferring});
  }
  // The session lets go of its connection and channels without ending (as no session of the product does).
  static void dropConnection(TransferSender& sender) {
    sender.peerConnection.reset();
    sender.controlChannel.reset();
    sender.dataChannel.reset();
  }
  // Waiters of the send loop, registered as it registers them.
  static Completer<void> awaitFileAcknowledgement(TransferSender& sender, const std::string& fileId) {
    Completer<void> waiter;
    sender.completionAcks.insert_or_assign(fileId, waiter);
    return waiter;
  }
  static Completer<void> awaitWriteConfirmation(TransferSender& sender, const std::string& fileId) {
    Completer<void> waiter;
    sender.writeConfirmations.insert_or_assign(fileId, waiter);
    return waiter;
  }
  static Completer<void> awaitAllComplete(TransferSender& sender) {
    sender.allCompleteAck.emplace();
    return *sender.allCompleteAck;
  }
  static Completer<void> awaitReceiverProgress(TransferSender& sender) {
    sender.receiverProgressWaiter.emplace();
    return *sender.receiverProgressWaiter;
  }
  static bool receiverReadySeen(const TransferSender& sender) { return sender.receiverReadySeen; }
  static bool batchMode(const TransferSender& sender) { return sender.batchMode; }
  static bool loopRunning(const TransferSender& sender) { return sender.sendLoop.has_value(); }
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
  static const std::unordered_map<std::string, std::int64_t>& confirmedOffsets(const TransferSender& sender) {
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
