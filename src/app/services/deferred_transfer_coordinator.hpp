#pragma once

namespace marrobel {

class TransferReceiver;
class TaskRepository;
class TransferSender;
class SignalingClient;
class TrustedDeviceRepository;

// Starts waiting outgoing transfers when their receiver is online and replays trust state to peers.
class DeferredTransferCoordinator {
 public:
  DeferredTransferCoordinator(TransferReceiver& receiver, TaskRepository& store, TransferSender& sender,
                              SignalingClient& signaling, TrustedDeviceRepository& trustedDevices)
      : receiver_(receiver),
        store_(store),
        sender_(sender),
        signaling_(signaling),
        trustedDevices_(trustedDevices) {}
  void dispose() { disposed_ = true; }

 private:
  [[maybe_unused]] TransferReceiver& receiver_;
  [[maybe_unused]] TaskRepository& store_;
  [[maybe_unused]] TransferSender& sender_;
  [[maybe_unused]] SignalingClient& signaling_;
  [[maybe_unused]] TrustedDeviceRepository& trustedDevices_;
  bool disposed_ = false;
};

}  // namespace marrobel
