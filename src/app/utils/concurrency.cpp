/*
 * Runs an indexed task over a range with a bounded number of worker coroutines. The workers share
 * one pool and take indices from it until none is left; the last to stop wakes the caller, which
 * rethrows the first failure. The pool's counters are plain, so the executor must run its handlers
 * one at a time.
 */
#include "app/utils/concurrency.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"

namespace marrobel::detail {
namespace {

struct WorkerPool {
  std::size_t itemCount = 0;
  std::size_t nextIndex = 0;
  std::size_t running = 0;
  std::exception_ptr firstFailure;
  std::function<boost::asio::awaitable<void>(std::size_t)> task;
  Completer<void> allStopped;
};

boost::asio::awaitable<void> runWorker(std::shared_ptr<WorkerPool> pool) {
  while (pool->nextIndex < pool->itemCount) {
    // The index is claimed before the task can suspend, so two workers never get the same one.
    std::size_t index = pool->nextIndex++;
    co_await pool->task(index);
  }
}

}  // namespace

void throwConcurrencyNotPositive(long long concurrency) {
  throw ArgumentError("concurrency", "must be positive: " + std::to_string(concurrency));
}

boost::asio::awaitable<void> runWithConcurrency(
    std::size_t itemCount, std::size_t concurrency,
    std::function<boost::asio::awaitable<void>(std::size_t)> task) {
  if (itemCount == 0) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto pool = std::make_shared<WorkerPool>();
  pool->itemCount = itemCount;
  pool->task = std::move(task);
  std::size_t workers = std::min(concurrency, itemCount);
  // Counted in full before the first spawn, so a worker that ends early cannot bring it to zero
  // while others have yet to start.
  pool->running = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    boost::asio::co_spawn(executor, runWorker(pool), [pool](std::exception_ptr failure) {
      if (failure && !pool->firstFailure) pool->firstFailure = failure;
      if (--pool->running == 0) pool->allStopped.tryComplete();
    });
  }
  co_await pool->allStopped.wait();
  if (pool->firstFailure) std::rethrow_exception(pool->firstFailure);
}

}  // namespace marrobel::detail
