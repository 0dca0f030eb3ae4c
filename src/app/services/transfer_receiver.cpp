/*
 * Ends the receiver's change notifications: the first dispose call sets its flag before disposing
 * the notifier, so a repeated call returns without touching it again.
 */
#include "app/services/transfer_receiver.hpp"

#include "app/services/imports.hpp"

namespace marrobel::services {

TransferReceiver::TransferReceiver(BackgroundLanTransfer&, FileFingerprintService&, PreferenceStore&,
                                   TaskRepository&, SignalingClient&, SourceFileService&,
                                   ReceiveStorageService&, TrustedDeviceRepository&) {}

void TransferReceiver::dispose() {
  if (disposed_) return;
  disposed_ = true;
  changes_.dispose();
}

}  // namespace marrobel::services
