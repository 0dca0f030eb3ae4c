#pragma once

// Internal to the WebRTC adapter: the shared state behind DataChannel and the link from GStreamer threads to
// the core loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/gst_webrtc_api.hpp"
#include "app/platform/webrtc/message_framing.hpp"
#include "app/platform/webrtc/pending_result.hpp"

namespace marrobel::webrtc::detail {

// How GStreamer threads reach the core loop. Cut when the peer connection's state is destroyed, and when the
// core loop itself shuts down (a connection still being made, or held by a coroutine frame, may outlive it),
// so that nothing is ever posted to a core loop that is gone. Made by makeCoreLink only.
class CoreLink {
 public:
  explicit CoreLink(boost::asio::io_context& core) : core_(&core) {}
  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(mutex_);
    if (core_ != nullptr) boost::asio::post(*core_, std::forward<F>(f));
  }
  void cut() {
    std::lock_guard lock(mutex_);
    core_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* core_;
};

// Cuts every link of its core loop when the loop shuts down (before its destruction).
class CoreLinkService : public boost::asio::execution_context::service {
 public:
  using key_type = CoreLinkService;
  static inline boost::asio::execution_context::id id;
  explicit CoreLinkService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  void add(const std::shared_ptr<CoreLink>& link) {
    std::lock_guard lock(mutex_);
    std::erase_if(links_, [](const std::weak_ptr<CoreLink>& held) { return held.expired(); });
    links_.push_back(link);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<CoreLink>> links;
    {
      std::lock_guard lock(mutex_);
      links.swap(links_);
    }
    for (const std::weak_ptr<CoreLink>& held : links) {
      if (std::shared_ptr<CoreLink> link = held.lock()) link->cut();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CoreLink>> links_;
};

inline std::shared_ptr<CoreLink> makeCoreLink(boost::asio::io_context& core) {
  auto link = std::make_shared<CoreLink>(core);
  boost::asio::use_service<CoreLinkService>(static_cast<boost::asio::execution_context&>(core)).add(link);
  return link;
}

// Byte and message counters of a channel, kept for the connection's statistics after the channel is gone.
struct ChannelCounters {
  std::string label;
  std::string protocol;
  int id = -1;
  DataChannelState state = DataChannelState::connecting;
  std::uint64_t messagesSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t messagesReceived = 0;
  std::uint64_t bytesReceived = 0;
};

DataChannelState channelStateFromNick(const std::string& nick);

}  // namespace marrobel::webrtc::detail

namespace marrobel::webrtc {

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  // Takes over one reference of `native` and connects its signals; callable from any thread. Nothing reaches
  // the core loop's callbacks before `announce`.
  static std::shared_ptr<Impl> attach(std::shared_ptr<detail::CoreLink> link, GstWebRTCDataChannel* native);
  ~Impl();

  // Core loop: from now on events reach the callbacks (those that came earlier are delivered first).
  void announce();
  // Core loop: the connection closed; the channel is closed, without callbacks, and its native object
  // released.
  void shutdown();

  // Core-loop event handlers (posted from GStreamer threads).
  void handlePiece(std::shared_ptr<GBytes> piece);
  void handleState(DataChannelState state);
  void handleBufferedAmountLow(std::uint64_t amount);
  void handleError(std::string message);

  // Lays the message out on the core loop and hands it to the stack on the GStreamer worker; the result
  // completes once the stack has taken it (or refused it). Throws at once when the channel cannot send.
  std::shared_ptr<detail::PendingResult<detail::Done>> startSend(ByteSpan data, bool binary);
  void finishSend(std::uint64_t id, std::exception_ptr error, std::size_t size, std::uint64_t amount);
  std::uint64_t readNativeBufferedAmount();
  void updateCachedAmount(std::uint64_t amount);
  void closeNative();

  std::shared_ptr<detail::CoreLink> link;
  GstWebRTCDataChannel* native = nullptr;  // owned reference; released on the GStreamer worker
  std::vector<gulong> handlerIds;

  std::string label;
  std::string protocol;
  int id = -1;

  // Core-loop state.
  bool shutDown = false;
  bool announced = false;
  bool broken = false;  // a piece this system never sends arrived; the channel is being closed
  std::vector<std::function<void()>> early;
  DataChannelState state = DataChannelState::connecting;
  MessageReassembler reassembler;
  std::uint64_t cachedAmount = 0;
  std::uint64_t lowThreshold = 0;
  std::shared_ptr<detail::ChannelCounters> counters = std::make_shared<detail::ChannelCounters>();
  // Sends handed to the worker and not answered yet; they fail as closed when the channel shuts down.
  std::map<std::uint64_t, std::shared_ptr<detail::PendingResult<detail::Done>>> pendingSends;
  std::uint64_t nextSend = 1;
  // Set at shutdown: sends still queued on the worker are dropped there.
  std::shared_ptr<std::atomic<bool>> sendsStopped = std::make_shared<std::atomic<bool>>(false);

  std::function<void(DataChannelMessage)> onMessage;
  std::function<void(DataChannelState)> onStateChange;
  std::function<void(std::uint64_t)> onBufferedAmountLow;
  std::function<void(std::uint64_t)> onBufferedAmountChange;

 private:
  void releaseNative();
  void deliver(std::function<void()> event);
};

}  // namespace marrobel::webrtc
