#include "app/services/sending/signature_responder.hpp"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

boost::asio::awaitable<void> SignatureResponder::handle(const TransferTask&, const peer::SignatureRequest&,
                                                        std::function<bool()>) {
  co_return;
}

}  // namespace marrobel::sending
