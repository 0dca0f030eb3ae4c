/*
 * Shuts down the sender's change notifier once; the flag, set first, makes a later dispose call
 * return at once.
 */
#include "app/services/transfer_sender.hpp"

#include "app/services/imports.hpp"

namespace marrobel::services {

TransferSender::TransferSender(BackgroundLanTransfer&, FileFingerprintService&, TaskRepository&,
                               SignalingClient&, SourceFileService&) {}

void TransferSender::dispose() {
  if (disposed_) return;
  disposed_ = true;
  changes_.dispose();
}

}  // namespace marrobel::services
