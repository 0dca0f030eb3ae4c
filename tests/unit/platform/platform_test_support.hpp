#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core_runner.hpp"
#include "temp_dir.hpp"

namespace marrobel::platform {}
namespace marrobel {
using namespace marrobel::platform;
}  // namespace marrobel

namespace marrobel::testing {

// The older name of runToEnd, still used by the SHA-256 service's tests.
template <typename T>
T runOnCore(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  return runToEnd(context, std::move(task));
}

}  // namespace marrobel::testing
