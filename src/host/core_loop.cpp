#include "core_loop.hpp"

#include "app/utils/log.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

namespace {

// Runs `step` until it returns normally; a handler that throws must not take the whole program down.
template <typename F>
auto guarded(F step) {
  for (;;) {
    try {
      return step();
    } catch (const std::exception& error) {
      logError(std::string("Unhandled failure on the core loop: ") + error.what());
    }
  }
}

}  // namespace

CoreLoop::CoreLoop() : work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    guarded([this] { io_.run(); });
    // stop() ended the loop: run what is queued, and what that queues in turn, without waiting for timers or
    // sockets that have not completed.
    io_.restart();
    while (guarded([this] { return io_.poll(); }) > 0) {
    }
  });
}

CoreLoop::~CoreLoop() {
  stop();
}

void CoreLoop::stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();  // the loop thread then drains what is queued
  thread_.join();
}

}  // namespace marrobel::host
