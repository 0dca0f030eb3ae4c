// The g++ 12 rule of utils/async.hpp, shown: which temporaries written inside a co_await expression this
// compiler destroys once too often, and that naming them first avoids it. A tracked object counts its
// constructions and destructions; it owns nothing, so the extra destructor call of a bad shape only counts
// (with a std::string or shared_ptr member the same call is a double free).
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace marrobel {
namespace {

using boost::asio::awaitable;

const char* const kLongText = "a text long enough to live on the heap, not inside the string";

int constructed = 0;
int destroyed = 0;

struct Tracked {
  Tracked() { ++constructed; }
  Tracked(const Tracked&) { ++constructed; }
  Tracked(Tracked&&) noexcept { ++constructed; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { ++destroyed; }
};

// An aggregate (no constructor of its own) with a member that has a destructor.
struct TrackedPair {
  Tracked tracked;
  int number = 0;
};

awaitable<void> suspendOnce() {
  co_await boost::asio::post(boost::asio::use_awaitable);
}

template <typename F>
awaitable<int> callLater(F function) {
  co_await suspendOnce();
  co_return function();
}
awaitable<int> callFunctionLater(std::function<int()> function) {
  co_await suspendOnce();
  co_return function();
}
awaitable<int> takeLater(TrackedPair pair) {
  co_await suspendOnce();
  co_return pair.number;
}
awaitable<int> takeTrackedLater(Tracked) {
  co_await suspendOnce();
  co_return 1;
}
awaitable<int> takeTextLater(std::string text) {
  co_await suspendOnce();
  co_return static_cast<int>(text.size());
}
awaitable<int> takeSharedLater(std::shared_ptr<Tracked> shared) {
  co_await suspendOnce();
  co_return shared ? 1 : 0;
}
awaitable<Tracked> makeTrackedLater() {
  co_await suspendOnce();
  co_return Tracked{};
}
awaitable<Tracked> failTrackedLater() {
  co_await suspendOnce();
  throw std::runtime_error("failed");
}
awaitable<void> failLater(TrackedPair) {
  co_await suspendOnce();
  throw std::runtime_error("failed");
}

struct Counts {
  int constructed = 0;
  int destroyed = 0;
};

// Runs `body` as a coroutine on its own loop and gives the tracked object's counts.
Counts countsOf(std::function<awaitable<void>()> body) {
  constructed = destroyed = 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(), [](std::exception_ptr) {});
  io.run();
  return {constructed, destroyed};
}

// The shapes the rule prescribes, and temporaries that are safe without it: every construction is matched
// by one destruction.
TEST(CoroutineTemporaries, NamedValuesAndConstructedTemporariesAreDestroyedOnce) {
  struct Case {
    const char* shape;
    std::function<awaitable<void>()> body;
  };
  const Case cases[] = {
      {"a named lambda, moved",
       []() -> awaitable<void> {
         Tracked tracked;
         auto job = [tracked] { return 1; };
         co_await callLater(std::move(job));
       }},
      {"a named std::function, moved",
       []() -> awaitable<void> {
         Tracked tracked;
         std::function<int()> job = [tracked] { return 1; };
         co_await callFunctionLater(std::move(job));
       }},
      {"a named aggregate, moved",
       []() -> awaitable<void> {
         TrackedPair pair{Tracked{}, 1};
         co_await takeLater(std::move(pair));
       }},
      {"a named aggregate, failing callee",
       []() -> awaitable<void> {
         TrackedPair pair{Tracked{}, 1};
         try {
           co_await failLater(std::move(pair));
         } catch (const std::runtime_error&) {
         }
       }},
      {"a class temporary made by its constructor",
       []() -> awaitable<void> { co_await takeTrackedLater(Tracked{}); }},
      {"a shared_ptr temporary",
       []() -> awaitable<void> { co_await takeSharedLater(std::make_shared<Tracked>()); }},
      {"co_await results assigned in the branches of an if",
       []() -> awaitable<void> {
         const bool first = constructed == 0;
         Tracked tracked;
         if (first) {
           tracked = co_await makeTrackedLater();
         } else {
           tracked = co_await makeTrackedLater();
         }
       }},
      {"a variable initialised from a co_await that throws",
       []() -> awaitable<void> {
         Tracked before;
         try {
           Tracked tracked = co_await failTrackedLater();
           (void)tracked;
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    Counts counts = countsOf(c.body);
    EXPECT_GT(counts.constructed, 0);
    EXPECT_EQ(counts.destroyed, counts.constructed);
  }
  // A string converted from a literal inside the co_await expression is a constructed temporary too.
  constructed = destroyed = 0;
  boost::asio::io_context io;
  int size = 0;
  auto body = [&size]() -> awaitable<void> { size = co_await takeTextLater(kLongText); };
  boost::asio::co_spawn(io, body(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  EXPECT_EQ(size, static_cast<int>(std::strlen(kLongText)));
}

// The shapes the rule forbids. g++ 12 destroys the temporary once more than it constructs it; other
// compilers (and a fixed g++) destroy it once, and then this test says the rule is no longer needed there.
TEST(CoroutineTemporaries, LambdasWithCapturesAndBracedAggregatesInsideCoAwaitAreDestroyedTwiceByGcc12) {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  constexpr int kExtra = 1;
#else
  constexpr int kExtra = 0;
#endif
  struct Case {
    const char* shape;
    std::function<awaitable<void>()> body;
  };
  // The placement of the temporary inside the co_await expression is the point of each case.
  const Case cases[] = {
      {"a lambda capturing by copy",
       []() -> awaitable<void> {
         Tracked tracked;
         co_await callLater([tracked] { return 1; });
       }},
      {"a lambda with an init-capture",
       []() -> awaitable<void> { co_await callLater([tracked = Tracked{}] { return 1; }); }},
      {"a lambda converted to std::function",
       []() -> awaitable<void> {
         Tracked tracked;
         co_await callFunctionLater([tracked] { return 1; });
       }},
      {"co_await results as the branches of a conditional expression",
       []() -> awaitable<void> {
         const bool first = constructed == 0;
         Tracked tracked = first ? co_await makeTrackedLater() : co_await makeTrackedLater();
         (void)tracked;
       }},
      {"a braced aggregate",
       []() -> awaitable<void> {
         co_await takeLater(TrackedPair{Tracked{}, 1});
       }},
      {"a braced aggregate, failing callee",
       []() -> awaitable<void> {
         try {
           co_await failLater(TrackedPair{Tracked{}, 1});
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    Counts counts = countsOf(c.body);
    EXPECT_GT(counts.constructed, 0);
    EXPECT_EQ(counts.destroyed, counts.constructed + kExtra);
  }
}

}  // namespace
}  // namespace marrobel
