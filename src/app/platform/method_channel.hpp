#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/utils/bytes.hpp"

namespace marrobel::platform {

// ---------------------------------------------------------------------------------------------------------------
// Values of method calls between the application library and the host: the kinds of the toolkit's standard
// method-call encoding (null, boolean, 64-bit integer, double, text, bytes, list, text-keyed map).

struct MethodValue;
using MethodList = std::vector<MethodValue>;
using MethodMap = std::map<std::string, MethodValue>;

struct MethodValue {
  using Variant =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Bytes, MethodList, MethodMap>;

  MethodValue() : value(nullptr) {}
  MethodValue(std::nullptr_t) : value(nullptr) {}
  MethodValue(bool v) : value(v) {}
  // Any integer; an unsigned value above the 64-bit signed range is refused (ArgumentError).
  template <std::integral T>
  requires(!std::same_as<T, bool>) MethodValue(T v) : value(checkedInt(v)) {}
  MethodValue(double v) : value(v) {}
  MethodValue(std::string v) : value(std::move(v)) {}
  MethodValue(const char* v) : value(std::string(v)) {}
  MethodValue(Bytes v) : value(std::move(v)) {}
  MethodValue(MethodList v) : value(std::move(v)) {}
  MethodValue(MethodMap v) : value(std::move(v)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  // The value as T, or nullptr when it holds another kind.
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(&value);
  }
  // The entry `key` when this is a map holding it, else nullptr.
  const MethodValue* find(const std::string& key) const;

  bool operator==(const MethodValue& other) const = default;

  Variant value;

 private:
  template <typename T>
  static std::int64_t checkedInt(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) throwOutOfRange();
    }
    return static_cast<std::int64_t>(v);
  }
  [[noreturn]] static void throwOutOfRange();
};

// The answer to one method call.
struct MethodResult {
  enum class Kind { success, error, notImplemented };

  static MethodResult success(MethodValue value = {});
  static MethodResult error(std::string code, std::optional<std::string> message = std::nullopt,
                            MethodValue details = {});
  static MethodResult notImplemented();

  Kind kind = Kind::success;
  MethodValue value;                   // success
  std::string code;                    // error
  std::optional<std::string> message;  // error
  MethodValue details;                 // error
};

// ---------------------------------------------------------------------------------------------------------------
// The bus of named method channels between the application library (on the core loop) and the host.
//
// Library -> host: the host serves a channel with a `HostHandler`. Each served channel has its own serial
// worker thread: calls on one channel run there one at a time in arrival order, and each answer resumes the
// calling coroutine on its own executor. A success gives the value, an error throws PlatformError(code,
// message), and a channel nobody serves or a not-implemented answer throws MissingPluginError. A host handler
// that throws answers the error code "error" with the exception's text.
//
// Host -> library: the library serves a channel (such as "marrobel/hotspot") with a `LibraryHandler`, which
// runs on the core loop. The host calls `invokeLibrary` from any thread; the reply, when asked for, is called
// on the core loop thread. A library handler that throws PlatformError answers that error, MissingPluginError
// answers not-implemented, and any other exception answers the code "error" with its text.
//
// Handlers may be set, replaced or removed (an empty function) from any thread.
class MethodChannelBus {
 public:
  using HostHandler = std::function<MethodResult(const std::string& method, const MethodValue& arguments)>;
  // A host handler that takes the arguments as its own: given them when the caller gives them (invokeMethod),
  // a copy when the caller only lends them (invokeMethodBorrowing). It suits a handler that answers with what
  // it was given, changed in place, such as a list of 100,000 items.
  using TakingHostHandler = std::function<MethodResult(const std::string& method, MethodValue&& arguments)>;
  using LibraryHandler =
      std::function<boost::asio::awaitable<MethodResult>(std::string method, MethodValue arguments)>;
  using Reply = std::function<void(MethodResult)>;

  explicit MethodChannelBus(boost::asio::any_io_executor coreExecutor);
  // Waits for the calls already handed to host workers to finish.
  ~MethodChannelBus();
  MethodChannelBus(const MethodChannelBus&) = delete;
  MethodChannelBus& operator=(const MethodChannelBus&) = delete;

  // Host side.
  void setHostHandler(const std::string& channel, HostHandler handler);
  void setTakingHostHandler(const std::string& channel, TakingHostHandler handler);
  void invokeLibrary(const std::string& channel, const std::string& method, MethodValue arguments = {},
                     Reply reply = {});

  // Library side.
  void setLibraryHandler(const std::string& channel, LibraryHandler handler);
  boost::asio::awaitable<MethodValue> invokeMethod(std::string channel, std::string method,
                                                   MethodValue arguments = {});
  // As invokeMethod, but the host handler only borrows `arguments`: once the call has answered (or failed),
  // the caller holds them alone again and may reuse them, such as a large byte array for the next call.
  boost::asio::awaitable<MethodValue> invokeMethodBorrowing(std::string channel, std::string method,
                                                            std::shared_ptr<MethodValue> arguments);

 private:
  struct State;
  struct HostEntry;
  boost::asio::awaitable<MethodValue> invokeHost(std::string channel, std::string method,
                                                 std::shared_ptr<MethodValue> arguments, bool given);
  void setHostEntry(const std::string& channel, std::shared_ptr<const HostEntry> entry);

  boost::asio::any_io_executor coreExecutor_;
  std::shared_ptr<State> state_;
};

// One named channel on the bus, as a service holds it.
class MethodChannel {
 public:
  MethodChannel(std::shared_ptr<MethodChannelBus> bus, std::string name)
      : bus_(std::move(bus)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  boost::asio::awaitable<MethodValue> invokeMethod(std::string method, MethodValue arguments = {}) const {
    return bus_->invokeMethod(name_, std::move(method), std::move(arguments));
  }
  boost::asio::awaitable<MethodValue> invokeMethodBorrowing(std::string method,
                                                            std::shared_ptr<MethodValue> arguments) const {
    return bus_->invokeMethodBorrowing(name_, std::move(method), std::move(arguments));
  }
  // Serves calls from the host on this channel (an empty handler stops serving).
  void setMethodCallHandler(MethodChannelBus::LibraryHandler handler) const {
    bus_->setLibraryHandler(name_, std::move(handler));
  }

 private:
  std::shared_ptr<MethodChannelBus> bus_;
  std::string name_;
};

}  // namespace marrobel::platform
