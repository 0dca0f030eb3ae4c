#pragma once

// What the send loop needs of a data channel: sends that complete once the stack took the message, and the
// buffered amount, cached and asked of the stack. The WebRTC channel is one; the tests put a scripted channel
// in its place.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/utils/bytes.hpp"

namespace marrobel::webrtc {
class DataChannel;
}  // namespace marrobel::webrtc

namespace marrobel::sending {

class SendChannel {
 public:
  virtual ~SendChannel() = default;
  virtual boost::asio::awaitable<void> sendText(std::string text) = 0;
  // `data` stays valid until the call completes.
  virtual boost::asio::awaitable<void> sendBinary(ByteSpan data) = 0;
  virtual bool isOpen() const = 0;
  // The cached buffered amount.
  virtual std::int64_t bufferedAmount() const = 0;
  // The buffered amount asked of the stack now.
  virtual boost::asio::awaitable<std::int64_t> readBufferedAmount() = 0;
  // Detaches the callbacks and starts closing; nothing is reported afterwards.
  virtual void close() = 0;
};

// The SendChannel over one WebRTC data channel.
std::shared_ptr<SendChannel> makeWebRtcSendChannel(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<webrtc::DataChannel> channel);

}  // namespace marrobel::sending
