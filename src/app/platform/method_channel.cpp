/*
 * Carries method calls by channel name in two directions. Calls to the host pass through
 * invokeHost, which picks handler and worker under the lock, runs the handler on that channel's
 * single thread and turns its MethodResult into a value or an exception. Calls to the library take
 * the opposite path: invokeLibrary starts a coroutine on the core executor and turns exceptions
 * into a MethodResult for the reply. Both work on copies of shared pointers, so handlers may be
 * replaced while calls are running.
 */
#include "app/platform/method_channel.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "app/platform/run_on.hpp"
#include "app/platform/worker_pool.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::platform {
namespace {

std::string missingText(const std::string& method, const std::string& channel) {
  return "No implementation found for method " + method + " on channel " + channel;
}

// An exception from the handler becomes an ordinary error answer, with the fixed code "error". A
// handler that wants its own code has to return MethodResult::error instead of throwing.
template <typename Call>
MethodResult callHostHandler(const std::string& channel, const std::string& method, Call call) {
  try {
    return call();
  } catch (const std::exception& error) {
    logError("Host handler of " + channel + " failed in " + method + ": " + errorText(error));
    return MethodResult::error("error", errorText(error));
  }
}

}  // namespace

// Null when this value is no map or lacks the key. The pointer leads into the map, so it is good
// only while this value exists and the entry is not removed.
const MethodValue* MethodValue::find(const std::string& key) const {
  const auto* map = getIf<MethodMap>();
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

void MethodValue::throwOutOfRange() {
  throw ArgumentError("value", "integer out of the 64-bit signed range");
}

MethodResult MethodResult::success(MethodValue value) {
  MethodResult result;
  result.kind = Kind::success;
  result.value = std::move(value);
  return result;
}

MethodResult MethodResult::error(std::string code, std::optional<std::string> message, MethodValue details) {
  MethodResult result;
  result.kind = Kind::error;
  result.code = std::move(code);
  result.message = std::move(message);
  result.details = std::move(details);
  return result;
}

// For a host call this ends in the same MissingPluginError as a channel without a handler.
MethodResult MethodResult::notImplemented() {
  MethodResult result;
  result.kind = Kind::notImplemented;
  return result;
}

// One served channel's handler: exactly one of the two is set.
struct MethodChannelBus::HostEntry {
  // Gets a reference to the arguments, which stay owned by the call.
  HostHandler lending;
  // Gets the arguments as a value of its own to keep or consume.
  TakingHostHandler taking;
};

// Shared with calls in flight, so a late answer never touches a destroyed bus.
struct MethodChannelBus::State {
  // Guards the three maps and is held only for lookups and changes, never while a handler runs, so
  // a handler may register or remove handlers itself.
  std::mutex mutex;
  // Entries are replaced whole and never edited, so a call that copied the pointer finishes with
  // the handler it started with.
  std::map<std::string, std::shared_ptr<const HostEntry>> hostHandlers;
  // One serial worker per channel the host has ever served; kept until the bus is destroyed.
  std::map<std::string, std::unique_ptr<WorkerPool>> hostWorkers;
  std::map<std::string, std::shared_ptr<const LibraryHandler>> libraryHandlers;
};

MethodChannelBus::MethodChannelBus(boost::asio::any_io_executor coreExecutor)
    : coreExecutor_(std::move(coreExecutor)), state_(std::make_shared<State>()) {}

MethodChannelBus::~MethodChannelBus() {
  std::map<std::string, std::unique_ptr<WorkerPool>> workers;
  {
    // The workers are taken out under the lock but joined after it is released: a handler still
    // running may need the same mutex, and joining while holding it would deadlock.
    std::lock_guard lock(state_->mutex);
    workers.swap(state_->hostWorkers);
    state_->hostHandlers.clear();
  }
  for (auto& [name, worker] : workers) worker->join();
}

void MethodChannelBus::setHostHandler(const std::string& channel, HostHandler handler) {
  setHostEntry(channel,
               handler ? std::make_shared<const HostEntry>(HostEntry{std::move(handler), {}}) : nullptr);
}

void MethodChannelBus::setTakingHostHandler(const std::string& channel, TakingHostHandler handler) {
  setHostEntry(channel,
               handler ? std::make_shared<const HostEntry>(HostEntry{{}, std::move(handler)}) : nullptr);
}

// A channel has one host entry, so a handler of either kind replaces one of the other kind. A null
// entry, made from an empty handler, unregisters the channel.
void MethodChannelBus::setHostEntry(const std::string& channel, std::shared_ptr<const HostEntry> entry) {
  std::lock_guard lock(state_->mutex);
  if (!entry) {
    state_->hostHandlers.erase(channel);
    return;
  }
  state_->hostHandlers[channel] = std::move(entry);
  // Unregistering leaves the worker in place, and a later handler for the channel reuses it. Calls
  // queued for the old handler thus still run, and in order with the new ones.
  auto& worker = state_->hostWorkers[channel];
  if (!worker) worker = std::make_unique<WorkerPool>(1);
}

void MethodChannelBus::setLibraryHandler(const std::string& channel, LibraryHandler handler) {
  std::lock_guard lock(state_->mutex);
  if (!handler) {
    state_->libraryHandlers.erase(channel);
    return;
  }
  state_->libraryHandlers[channel] = std::make_shared<const LibraryHandler>(std::move(handler));
}

boost::asio::awaitable<MethodValue> MethodChannelBus::invokeMethod(std::string channel, std::string method,
                                                                   MethodValue arguments) {
  // Nobody else holds this pointer, which is why invokeHost may be told that the arguments are
  // given and can be moved from.
  auto shared = std::make_shared<MethodValue>(std::move(arguments));
  return invokeHost(std::move(channel), std::move(method), std::move(shared), true);
}

// `arguments` must not be null, as the worker dereferences it. The caller keeps its pointer and
// must leave the value unchanged until the answer arrives, because another thread reads it.
boost::asio::awaitable<MethodValue> MethodChannelBus::invokeMethodBorrowing(
    std::string channel, std::string method, std::shared_ptr<MethodValue> arguments) {
  return invokeHost(std::move(channel), std::move(method), std::move(arguments), false);
}

boost::asio::awaitable<MethodValue> MethodChannelBus::invokeHost(std::string channel, std::string method,
                                                                 std::shared_ptr<MethodValue> arguments,
                                                                 bool given) {
  std::shared_ptr<const HostEntry> handler;
  std::optional<WorkerPool::executor_type> worker;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->hostHandlers.find(channel);
    // Thrown when the coroutine runs, so the caller sees it on awaiting, not on calling
    // invokeMethod.
    if (it == state_->hostHandlers.end()) throw MissingPluginError(missingText(method, channel));
    handler = it->second;
    // The lookup cannot miss: setHostEntry creates the worker under the same lock as the entry,
    // and the destructor drops both together. Taking the executor out lets the lock end before the
    // co_await.
    worker.emplace(state_->hostWorkers.at(channel)->get_executor());
  }
  // The worker lets go of the arguments before the answer is posted back, so the caller holds them alone.
  auto work = [handler, channel, method, arguments = std::move(arguments), given]() mutable {
    // The closure may outlive its run, so the pointer moves into a local that is gone when the
    // work returns.
    auto held = std::move(arguments);
    if (!handler->taking) {
      return callHostHandler(channel, method, [&] { return handler->lending(method, *held); });
    }
    return callHostHandler(channel, method, [&] {
      // Given arguments are moved without a copy; borrowed ones are copied, since the caller still
      // owns the original.
      MethodValue own = given ? std::move(*held) : *held;
      // Lets go before the handler starts, so the original is not held for as long as the handler
      // takes.
      held.reset();
      return handler->taking(method, std::move(own));
    });
  };
  MethodResult result = co_await runOn(*worker, std::move(work));
  switch (result.kind) {
    case MethodResult::Kind::success:
      co_return std::move(result.value);
    case MethodResult::Kind::error:
      throw PlatformError(result.code, result.message);
    case MethodResult::Kind::notImplemented:
      // Leaves the switch for the throw at the end.
      break;
  }
  throw MissingPluginError(missingText(method, channel));
}

// Returns at once; the outcome arrives through `reply`, which may be empty when the caller does
// not want one.
void MethodChannelBus::invokeLibrary(const std::string& channel, const std::string& method,
                                     MethodValue arguments, Reply reply) {
  // Captures the state and not `this`, so the call can outlast the bus.
  auto call = [state = state_, channel, method,
               arguments = std::move(arguments)]() mutable -> boost::asio::awaitable<MethodResult> {
    std::shared_ptr<const LibraryHandler> handler;
    {
      // The scope ends the lock before the handler is awaited; a mutex held across a suspension
      // could block other calls or be released on another thread.
      std::lock_guard lock(state->mutex);
      auto it = state->libraryHandlers.find(channel);
      if (it != state->libraryHandlers.end()) handler = it->second;
    }
    if (!handler) co_return MethodResult::notImplemented();
    try {
      // The local `handler` pointer keeps the function alive through the suspension, even if the
      // channel gets a new handler meanwhile.
      co_return co_await (*handler)(method, std::move(arguments));
    } catch (const PlatformError& error) {
      // Keeps the code and message of the error, where other exceptions get the general code
      // "error".
      co_return MethodResult::error(error.code(), error.message());
    } catch (const MissingPluginError&) {
      co_return MethodResult::notImplemented();
    } catch (const std::exception& error) {
      co_return MethodResult::error("error", errorText(error));
    }
  };
  boost::asio::co_spawn(
      coreExecutor_, std::move(call),
      [channel, method, reply = std::move(reply)](std::exception_ptr failure, MethodResult result) {
        // Set when something escaped the catches above, such as an exception not derived from
        // std::exception. `result` holds no answer then and is filled in here, so the reply still
        // goes out.
        if (failure) {
          logError("Call of " + method + " on " + channel + " failed: " + errorText(failure));
          result = MethodResult::error("error", errorText(failure));
        }
        // With no reply to carry it, an error would vanish unseen, so it is logged. With a reply,
        // reporting is left to the receiver.
        if (result.kind == MethodResult::Kind::error && !reply) {
          logWarning("Call of " + method + " on " + channel + " answered " + result.code + ": " +
                     result.message.value_or(""));
        }
        if (!reply) return;
        // An exception leaving this completion handler would surface in the thread that runs the
        // core executor, so a failing reply is logged and ends here.
        try {
          reply(std::move(result));
        } catch (const std::exception& error) {
          logError("Reply to " + method + " on " + channel + " failed: " + errorText(error));
        }
      });
}

}  // namespace marrobel::platform
