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

#include "unit/utils/temp_dir.hpp"

#include "app/services/store/imports.hpp"
namespace marrobel {
using namespace marrobel::store;
}  // namespace marrobel

namespace marrobel::testing {

// Runs `task` on `context` (the test's core loop, on the calling thread) until the loop has no more work;
// returns the task's result or rethrows its exception.
template <typename T>
T runCore(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<T> result;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    done = true;
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  context.restart();
  context.run();
  if (!done) throw std::runtime_error("the task did not finish");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runCore(boost::asio::io_context& context, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  context.restart();
  context.run();
  if (!done) throw std::runtime_error("the task did not finish");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace marrobel::testing
