#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/platform/method_channel.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

enum class HotspotStatus { idle, error };

// The network-state service: takes the host's network-change reports on "marrobel/hotspot" and brings the
// signaling client up to date. A burst of changes leads to one reconnect after the last; a reported loss of
// the network restarts the signaling runtime at once.
class HotspotService {
 public:
  static constexpr auto debounce = std::chrono::milliseconds(600);

  HotspotService(boost::asio::any_io_executor executor, Clock& clock, SignalingClient& signaling,
                 MethodChannel channel);
  ~HotspotService();
  HotspotService(const HotspotService&) = delete;
  HotspotService& operator=(const HotspotService&) = delete;

  HotspotStatus status() const { return status_; }
  const std::optional<std::string>& message() const { return message_; }

  ChangeNotifier& changes() { return changes_; }
  void dispose();

 private:
  boost::asio::awaitable<MethodResult> handleNativeCall(std::string method, MethodValue arguments);
  void handleNetworkChanged();
  void setStatus(HotspotStatus status);

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  SignalingClient& signaling_;
  MethodChannel channel_;
  HotspotStatus status_ = HotspotStatus::idle;
  std::optional<std::string> message_;
  bool disposed_ = false;
  TimerHandle debounceTimer_;
  ChangeNotifier changes_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace marrobel::signaling
