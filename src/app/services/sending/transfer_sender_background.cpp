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

// Until hosting is built, a receiver that asks for background downloads gets an interruption that a later
// start mends.
boost::asio::awaitable<void> TransferSender::startBackgroundDownloadHost(std::string receiver) {
  chosenTransport = "background_http";
  logInfo("Background download hosting for " + receiver + " is not available");
  co_await waitForConnection();
}

void TransferSender::stopBackgroundDownloadHost() {}

boost::asio::awaitable<void> TransferSender::handleBackgroundHttpReceipt(const BackgroundHttpReceipt&) {
  co_return;
}

boost::asio::awaitable<void> TransferSender::handleBackgroundHttpRetry(const BackgroundHttpRetry&) {
  co_return;
}

}  // namespace marrobel::sending
