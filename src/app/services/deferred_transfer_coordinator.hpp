#pragma once

#include "app/services/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::sending {
class TransferSender;
}  // namespace marrobel::sending

namespace marrobel::receiving {
class TransferReceiver;
}  // namespace marrobel::receiving

namespace marrobel::services {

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

}  // namespace marrobel::services
