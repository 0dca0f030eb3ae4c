#include "app/services/sending/transfer_sender.hpp"

#include <string>
#include <utility>

#include "app/services/peer/peer_messenger.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

boost::asio::awaitable<void> TransferSender::handleControlPayload(const TransferControl&) {
  co_return;
}

boost::asio::awaitable<void> TransferSender::pauseFromRemote() {
  co_return;
}

boost::asio::awaitable<void> TransferSender::resumeFromRemote() {
  co_return;
}

}  // namespace marrobel::sending
