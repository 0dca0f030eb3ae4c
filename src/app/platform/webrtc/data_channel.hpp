#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/webrtc/webrtc_types.hpp"
#include "app/utils/bytes.hpp"

namespace marrobel::webrtc {

// One WebRTC data channel of a PeerConnection. Core-loop only: every call is made on the core loop and every
// callback arrives there. Messages of any size up to 16 MiB travel whole and in order (the adapter's own
// framing); empty messages are allowed. After the peer connection closes, the channel reports "closed"
// without a callback and refuses to send. Failures are PlatformError with codes naming the data channel,
// which the transfer code treats as recoverable transport failures.
class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);
  // Detaches every callback; the channel itself stays until it or its connection is closed.
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  const std::string& protocol() const;
  // The SCTP stream identifier. For a channel announced in band the stack keeps the odd/even split of the
  // DTLS roles and may settle on another identifier than the one asked for (2 may become 3); both ends agree
  // on it, and the two ends of this system tell channels apart by label.
  int id() const;
  DataChannelState state() const;

  // Queues a message; completes once the stack has taken it (on the GStreamer worker: the core loop runs
  // other work meanwhile). PlatformError when the channel is not open, closes before the stack has taken the
  // message or the stack refuses; ArgumentError above 16 MiB.
  boost::asio::awaitable<void> sendText(std::string_view text);
  boost::asio::awaitable<void> sendBinary(ByteSpan data);

  // The cached buffered amount: bytes handed to the stack and not yet sent, as last learnt (after each send,
  // at each low-threshold crossing and at each native query).
  std::uint64_t bufferedAmount() const;
  // The native buffered amount, asked of the stack now; refreshes the cached value.
  boost::asio::awaitable<std::uint64_t> readBufferedAmount();
  void setBufferedAmountLowThreshold(std::uint64_t bytes);
  std::uint64_t bufferedAmountLowThreshold() const;

  // Callbacks (replacing any earlier one; an empty function removes it).
  void onMessage(std::function<void(DataChannelMessage)> callback);
  void onStateChange(std::function<void(DataChannelState)> callback);
  // The buffered amount fell below the low threshold; gives the current amount.
  void onBufferedAmountLow(std::function<void(std::uint64_t)> callback);
  // The cached buffered amount changed; gives the new amount.
  void onBufferedAmountChange(std::function<void(std::uint64_t)> callback);

  // Starts the closing handshake; both ends then see "closing" and "closed". Completes at once.
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace marrobel::webrtc
