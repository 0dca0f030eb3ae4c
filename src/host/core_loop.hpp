#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "host/imports.hpp"

namespace marrobel::host {

// The library's one event loop on its own thread. The host (GUI thread) hands it work and, during start-up
// and shutdown only, waits for a result.
class CoreLoop {
 public:
  CoreLoop();
  ~CoreLoop();
  CoreLoop(const CoreLoop&) = delete;
  CoreLoop& operator=(const CoreLoop&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs an awaitable on the loop and blocks the calling (non-loop) thread until it ends; rethrows its
  // failure.
  template <typename T>
  T runSync(boost::asio::awaitable<T> operation) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(io_, std::move(operation), [&promise](std::exception_ptr error, auto... value) {
      if (error) {
        promise.set_exception(error);
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    return future.get();
  }

  // Runs a plain function on the loop and waits for it.
  template <typename F>
  void callSync(F function) {
    std::promise<void> promise;
    auto future = promise.get_future();
    boost::asio::post(io_, [&] {
      try {
        function();
        promise.set_value();
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
    future.get();
  }

  // Lets queued work finish (also work that it queues), then ends the thread; operations still waiting on a
  // timer or a socket are not waited for.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace marrobel::host
