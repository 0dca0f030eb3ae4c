#include "core_loop.hpp"

#include "app/utils/log.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

CoreLoop::CoreLoop() : work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& error) {
        // A handler that throws must not take the whole program down.
        logError(std::string("Unhandled failure on the core loop: ") + error.what());
      }
    }
  });
}

CoreLoop::~CoreLoop() {
  stop();
}

void CoreLoop::stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace marrobel::host
