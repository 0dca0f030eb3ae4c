#pragma once

// Stand-in until the de-duplication responder lands: it answers no request. The sender holds one and hands it
// each signature request of its session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "app/models/transfer_task.hpp"
#include "app/services/peer/peer_event.hpp"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

class SignatureResponder {
 public:
  SignatureResponder() = default;
  SignatureResponder(const SignatureResponder&) = delete;
  SignatureResponder& operator=(const SignatureResponder&) = delete;

  // Answers one request of the receiver for `task`; `stillCurrent` turns false once the task was replaced or
  // its session ended.
  boost::asio::awaitable<void> handle(const TransferTask& task, const peer::SignatureRequest& request,
                                      std::function<bool()> stillCurrent);
};

}  // namespace marrobel::sending
