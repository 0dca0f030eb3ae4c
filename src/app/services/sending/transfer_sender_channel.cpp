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

// Until the data channels are built, a session that needs them ends as an interruption that a later start
// mends, so that no task stays connecting.
boost::asio::awaitable<void> TransferSender::createPeer() {
  chosenTransport = "data_channel";
  co_await waitForConnection();
}

boost::asio::awaitable<void> TransferSender::handleRemoteSignal(const Signal&) {
  co_return;
}

void TransferSender::resetDataPathState() {}

void TransferSender::releaseDataPath() {}

}  // namespace marrobel::sending
