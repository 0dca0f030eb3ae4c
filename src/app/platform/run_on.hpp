#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marrobel::platform {

namespace detail {

// Posts `work` to `executor`; the completion handler (the awaiting coroutine) is called on its own executor
// with the exception or the result. The awaiting executor counts as busy until then.
template <typename Result, typename Executor, typename F>
auto initiateRunOn(Executor executor, F work) {
  using Signature = std::conditional_t<std::is_void_v<Result>, void(std::exception_ptr),
                                       void(std::exception_ptr, std::optional<Result>)>;
  auto initiation = [](auto handler, Executor executor, F work) {
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(std::move(executor), [handler = std::move(handler), home = std::move(home),
                                            work = std::move(work)]() mutable {
      // The result goes back with the tracked executor inside it, and the worker keeps only an untracked
      // one: once the result is posted, the worker never touches the home loop again, which may be done and
      // destroyed by the time the worker's own lambda is.
      auto target = boost::asio::prefer(home, boost::asio::execution::outstanding_work.untracked);
      std::exception_ptr failure;
      if constexpr (std::is_void_v<Result>) {
        try {
          work();
        } catch (...) {
          failure = std::current_exception();
        }
        boost::asio::post(target, [handler = std::move(handler), home = std::move(home), failure]() mutable {
          std::move(handler)(failure);
        });
      } else {
        std::optional<Result> result;
        try {
          result.emplace(work());
        } catch (...) {
          failure = std::current_exception();
        }
        boost::asio::post(target, [handler = std::move(handler), home = std::move(home), failure,
                                   result = std::move(result)]() mutable {
          std::move(handler)(failure, std::move(result));
        });
      }
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      std::move(initiation), boost::asio::use_awaitable, std::move(executor), std::move(work));
}

}  // namespace detail

// Runs the blocking function `work` on `executor` (a worker pool or a serial worker) and resumes the awaiting
// coroutine on its own executor (normally the core loop) with the result. An exception thrown by `work` is
// rethrown in the awaiting coroutine. The awaiting executor's io_context is kept busy until the result
// arrives.
template <typename Executor, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> runOn(Executor executor, F work) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    return detail::initiateRunOn<Result>(std::move(executor), std::move(work));
  } else {
    return [](boost::asio::awaitable<std::optional<Result>> pending) -> boost::asio::awaitable<Result> {
      std::optional<Result> result = co_await std::move(pending);
      co_return std::move(*result);
    }(detail::initiateRunOn<Result>(std::move(executor), std::move(work)));
  }
}

}  // namespace marrobel::platform
