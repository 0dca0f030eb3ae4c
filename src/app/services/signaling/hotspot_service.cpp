/*
 * Turns host events into work for the signaling client along two paths. A network change only
 * starts a timer, whose expiry spawns a connect. A stopped hotspot or a lost network cancels that
 * timer, publishes an error status with its message and awaits a refresh before the host gets its
 * answer. Disposal shuts off both paths, and ignored calls are still answered with success.
 */
#include "app/services/signaling/hotspot_service.hpp"

#include "app/utils/log.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace asio = boost::asio;

namespace {

// The text form of a channel value, as the host's map values are read.
std::optional<std::string> textOf(const MethodValue* value) {
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (const auto* text = value->getIf<std::string>()) return *text;
  if (const auto* flag = value->getIf<bool>()) return *flag ? "true" : "false";
  if (const auto* number = value->getIf<std::int64_t>()) return std::to_string(*number);
  // Gives six decimals, so 1.5 becomes "1.500000".
  if (const auto* real = value->getIf<double>()) return std::to_string(*real);
  return std::nullopt;
}

}  // namespace

HotspotService::HotspotService(asio::any_io_executor executor, Clock& clock, SignalingClient& signaling,
                               MethodChannel channel)
    : executor_(std::move(executor)), clock_(clock), signaling_(signaling), channel_(std::move(channel)) {
  std::weak_ptr<int> life = life_;
  channel_.setMethodCallHandler(
      [this, life](std::string method, MethodValue arguments) -> asio::awaitable<MethodResult> {
        // A copy of this handler may run after the service is gone, so the weak reference is
        // tested before any member is touched.
        if (life.expired()) co_return MethodResult::success();
        auto handling = handleNativeCall(std::move(method), std::move(arguments));
        co_return co_await std::move(handling);
      });
}

HotspotService::~HotspotService() {
  dispose();
  life_.reset();
}

asio::awaitable<MethodResult> HotspotService::handleNativeCall(std::string method, MethodValue arguments) {
  if (disposed_ || method != "hotspotEvent" || arguments.getIf<MethodMap>() == nullptr) {
    co_return MethodResult::success();
  }
  const auto type = textOf(arguments.find("type"));
  if (type == "networkChanged") {
    // Each change replaces the pending timer: changes at 0, 400 and 800 ms give one connect at
    // 1400 ms.
    debounceTimer_ = clock_.startTimer(debounce, [this] { handleNetworkChanged(); });
  } else if (type == "hotspotStopped" || type == "joinedNetworkLost") {
    // Otherwise a connect still pending from an earlier change would follow the refresh.
    debounceTimer_.cancel();
    // Set before the status, because listeners are notified there and may read the message.
    message_ = textOf(arguments.find("message")).value_or("Temporary network disconnected");
    setStatus(HotspotStatus::error);
    auto refresh = signaling_.refreshForNetworkChange();
    co_await std::move(refresh);
  }
  co_return MethodResult::success();
}

void HotspotService::handleNetworkChanged() {
  if (disposed_) return;
  logInfo("Network changed: connecting again");
  spawnLogged(executor_, signaling_.connect(), "Reconnect after a network change");
}

void HotspotService::setStatus(HotspotStatus status) {
  status_ = status;
  if (!disposed_) changes_.notifyListeners();
}

void HotspotService::dispose() {
  if (disposed_) return;
  // Set first, so that calls and timer callbacks arriving from here on return early.
  disposed_ = true;
  debounceTimer_.cancel();
  channel_.setMethodCallHandler({});
  changes_.dispose();
}

}  // namespace marrobel::signaling
