#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace marrobel {

namespace detail {

// Runs `task(i)` for every index below `itemCount`, with at most `concurrency` calls pending at once, taking
// the indices in order. Returns once every worker has stopped; a failing call stops its worker, the others go
// on, and the first failure is then rethrown. `concurrency` must be at least 1 (checked by the caller).
boost::asio::awaitable<void> runWithConcurrency(
    std::size_t itemCount, std::size_t concurrency,
    std::function<boost::asio::awaitable<void>(std::size_t)> task);

// Throws ArgumentError("concurrency", "must be positive: <value>").
[[noreturn]] void throwConcurrencyNotPositive(long long concurrency);

template <typename T, typename R, typename F>
struct ConcurrentMapState {
  ConcurrentMapState(std::vector<T> items, F mapper) : items(std::move(items)), mapper(std::move(mapper)) {
    results.resize(this->items.size());
  }
  std::vector<T> items;
  F mapper;
  std::vector<std::optional<R>> results;
};

template <typename T, typename R, typename F>
boost::asio::awaitable<void> mapOne(std::shared_ptr<ConcurrentMapState<T, R, F>> state, std::size_t index) {
  state->results[index].emplace(co_await state->mapper(state->items[index], index));
}

}  // namespace detail

// Maps `items` through the asynchronous `mapper(item, index)` with at most `concurrency` calls in flight and
// gives the results in the order of `items`. Items are started in index order; their completions may come in
// any order. An empty list gives an empty result at once (whatever `concurrency` is); a `concurrency` below 1
// is an ArgumentError. A failing call stops its worker while the others take the remaining items; the first
// failure is rethrown once every worker has stopped, and no partial result is given.
//
// The items and the mapper are owned by the operation, so they stay valid however long the calls take.
template <typename T, typename F>
auto mapWithConcurrency(std::vector<T> items, long long concurrency, F mapper) -> boost::asio::awaitable<
    std::vector<typename std::invoke_result_t<F&, const T&, std::size_t>::value_type>> {
  using R = typename std::invoke_result_t<F&, const T&, std::size_t>::value_type;
  std::vector<R> out;
  if (items.empty()) co_return out;
  if (concurrency < 1) detail::throwConcurrencyNotPositive(concurrency);
  auto state = std::make_shared<detail::ConcurrentMapState<T, R, F>>(std::move(items), std::move(mapper));
  std::size_t count = state->items.size();
  std::function<boost::asio::awaitable<void>(std::size_t)> task = [state](std::size_t index) {
    return detail::mapOne<T, R, F>(state, index);
  };
  co_await detail::runWithConcurrency(count, static_cast<std::size_t>(concurrency), std::move(task));
  out.reserve(count);
  for (auto& result : state->results) out.push_back(std::move(*result));
  co_return out;
}

// Cuts `items` into at most `runs` contiguous runs of nearly equal length (one run for a `runs` of 0 or 1,
// never an empty run), maps every run at once through the asynchronous `mapRun(run)`, which gives one result
// per item of its run, and joins the results in the order of `items`. It shares a list of blocking steps
// among a few workers at the cost of one round trip per run rather than one per item. An empty list gives an
// empty result without a call; a failure is rethrown as mapWithConcurrency does.
template <typename T, typename F>
auto mapInRuns(std::vector<T> items, std::size_t runs, F mapRun)
    -> boost::asio::awaitable<typename std::invoke_result_t<F&, const std::vector<T>&>::value_type> {
  using Results = typename std::invoke_result_t<F&, const std::vector<T>&>::value_type;
  Results joined;
  if (items.empty()) co_return joined;
  const std::size_t count = items.size();
  const std::size_t cuts = std::min(count, runs < 1 ? std::size_t{1} : runs);
  const std::size_t perRun = (count + cuts - 1) / cuts;
  std::vector<std::vector<T>> pieces;
  for (std::size_t first = 0; first < count; first += perRun) {
    const auto from = items.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = items.begin() + static_cast<std::ptrdiff_t>(std::min(count, first + perRun));
    pieces.emplace_back(std::make_move_iterator(from), std::make_move_iterator(to));
  }
  const auto width = static_cast<long long>(pieces.size());
  auto mapped = co_await mapWithConcurrency(
      std::move(pieces), width,
      [mapRun = std::move(mapRun)](const std::vector<T>& run, std::size_t) mutable { return mapRun(run); });
  joined.reserve(count);
  for (auto& run : mapped) std::move(run.begin(), run.end(), std::back_inserter(joined));
  co_return joined;
}

}  // namespace marrobel
