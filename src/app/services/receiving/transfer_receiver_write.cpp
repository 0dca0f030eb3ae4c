#include <string>

#include "app/services/receiving/transfer_receiver.hpp"
#include "app/utils/errors.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

// Writing, verification and publication of received bytes are not built yet: a session that delivers file
// data fails at its first payload, which ends the task as a failure the user can continue.
boost::asio::awaitable<void> TransferReceiver::processFilePayload(std::int64_t, std::int64_t, ByteSpan,
                                                                  std::optional<std::string>) {
  throw UnsupportedError("Receiving file data is not available");
  co_return;
}

boost::asio::awaitable<void> TransferReceiver::processSmallFileBatchFrame(ByteSpan, bool) {
  throw UnsupportedError("Receiving file data is not available");
  co_return;
}

boost::asio::awaitable<void> TransferReceiver::flushPendingWrite() {
  co_return;
}

void TransferReceiver::seedReceiveOffset(const std::string& fileId, std::int64_t offset) {
  writtenOffsets_[fileId] = offset;
}

boost::asio::awaitable<void> TransferReceiver::restorePendingPublications() {
  co_return;
}

}  // namespace marrobel::receiving
