#include "app/services/sending/transfer_sender.hpp"

#include <string>
#include <utility>

#include "app/services/peer/peer_messenger.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

// Until direct TCP is built, an answer with a usable offer ends as an interruption that a later start
// mends, and the send loop never gets a client.
boost::asio::awaitable<bool> TransferSender::configureLargeFileTcp(
    const std::optional<boost::json::object>& offer, std::string receiver) {
  if (!offer) co_return false;
  const std::optional<std::string> address = signaling.peerAddress(receiver);
  if (!address) co_return false;
  try {
    [[maybe_unused]] const LargeFileTcpOffer parsed = LargeFileTcpOffer::fromJson(*offer);
  } catch (const std::exception& error) {
    logInfo("Direct TCP offer not used: " + errorText(error));
    co_return false;
  }
  chosenTransport = "direct_tcp";
  co_await waitForConnection();
  co_return true;
}

boost::asio::awaitable<bool> TransferSender::trySendFileOverTcp(std::int64_t, TransferFile) {
  co_return false;
}

boost::asio::awaitable<bool> TransferSender::trySendSmallFilePackOverTcp(std::vector<SmallFilePackEntry>) {
  co_return false;
}

boost::asio::awaitable<void> TransferSender::drainTcpReceipts() {
  co_return;
}

bool TransferSender::hasTcpClient() const {
  return false;
}

void TransferSender::releaseTcp() {}

}  // namespace marrobel::sending
