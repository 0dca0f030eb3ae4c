/*
 * Tests message passing between library code on the core loop and host handlers on worker threads,
 * in both directions. A call to the host travels from a channel through the bus to the handler's
 * worker, and its result resumes the caller on the core loop as a value or an exception. Calls
 * from the host take the opposite path: they may start on a foreign thread, and both the library's
 * handler and the reply run on the core loop. The fixture's loop moves only while a test runs it,
 * which makes thread and order checks possible.
 */
#include "app/platform/method_channel.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/utils/errors.hpp"
#include "platform_test_support.hpp"

namespace marrobel::platform {}
namespace marrobel {
using namespace marrobel::platform;
}  // namespace marrobel

namespace marrobel {
namespace {

using boost::asio::awaitable;
using testing::runToEnd;

class MethodChannelTest : public ::testing::Test {
 protected:
  boost::asio::io_context core;
  // Built on the loop's executor, so the loop is declared first and is destroyed after this
  // reference to the bus.
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(core.get_executor());
};

TEST_F(MethodChannelTest, UnservedChannelIsAMissingPlugin) {
  MethodChannel channel(bus, "marrobel/receive_storage");
  try {
    runToEnd(core, channel.invokeMethod("cleanup"));
    FAIL() << "no error";
  } catch (const MissingPluginError& error) {
    EXPECT_EQ(error.message(),
              "No implementation found for method cleanup on channel marrobel/receive_storage");
  }
}

TEST_F(MethodChannelTest, HostAnswersReachTheCallerAsValueOrError) {
  // Each method name selects one way an answer can end: a value, an error with or without a
  // message, a thrown exception, or no implementation.
  bus->setHostHandler("marrobel/native_sha256", [](const std::string& method, const MethodValue& args) {
    if (method == "echo") return MethodResult::success(args);
    if (method == "fail") return MethodResult::error("native_sha256_failed", "Unknown SHA-256 session");
    if (method == "failBare") return MethodResult::error("invalid_arguments");
    if (method == "throws") throw std::runtime_error("boom");
    return MethodResult::notImplemented();
  });
  MethodChannel channel(bus, "marrobel/native_sha256");

  EXPECT_EQ(runToEnd(core, channel.invokeMethod("echo", 7)), MethodValue(7));
  // A call made without arguments reaches the handler as a null value.
  EXPECT_TRUE(runToEnd(core, channel.invokeMethod("echo")).isNull());

  struct ErrorCase {
    std::string method, code;
    std::optional<std::string> message;
  };
  for (const auto& c :
       {ErrorCase{"fail", "native_sha256_failed", "Unknown SHA-256 session"},
        ErrorCase{"failBare", "invalid_arguments", std::nullopt}, ErrorCase{"throws", "error", "boom"}}) {
    SCOPED_TRACE(c.method);
    try {
      runToEnd(core, channel.invokeMethod(c.method));
      // Records the failure and lets the remaining cases run.
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), c.code);
      // An exception thrown by the handler arrives under the general code "error". Its text only
      // has to contain the original message, so other wording may surround it.
      if (c.code == "error") {
        EXPECT_NE(error.message().value_or("").find("boom"), std::string::npos);
      } else {
        EXPECT_EQ(error.message(), c.message);
      }
    }
  }
  EXPECT_THROW(runToEnd(core, channel.invokeMethod("other")), MissingPluginError);

  // An empty handler removes the registration, and the channel then behaves as if it had never
  // been served.
  bus->setHostHandler("marrobel/native_sha256", {});
  EXPECT_THROW(runToEnd(core, channel.invokeMethod("echo")), MissingPluginError);
}

TEST_F(MethodChannelTest, EveryValueKindRoundTrips) {
  bus->setHostHandler(
      "echo", [](const std::string&, const MethodValue& args) { return MethodResult::success(args); });
  const MethodValue values[] = {
      nullptr,
      true,
      false,
      std::int64_t{INT64_MIN},
      std::uint64_t{1} << 40,
      -0.5,
      std::string("text · 文字"),
      Bytes{0, 1, 255},
      MethodList{1, "two", MethodList{}, nullptr},
      MethodMap{{"id", 3}, {"bytes", Bytes{9}}, {"nested", MethodMap{{"items", MethodList{MethodMap{}}}}}},
  };
  for (const auto& value : values) {
    // Names the failing case by the position of its kind in the variant, since the value itself
    // may be a nested structure.
    SCOPED_TRACE(value.value.index());
    EXPECT_EQ(runToEnd(core, bus->invokeMethod("echo", "m", value)), value);
  }
  // Kinds stay apart: 1 is not 1.0 and not true.
  EXPECT_NE(MethodValue(1), MethodValue(1.0));
  EXPECT_NE(MethodValue(1), MethodValue(true));
  // Integers are kept as signed 64-bit values. 1 << 40 above fits, but 1 << 63 is one more than
  // the largest such value and is refused instead of turning negative.
  EXPECT_THROW(MethodValue(std::uint64_t{1} << 63), ArgumentError);

  MethodValue args = MethodMap{{"id", 5}};
  ASSERT_NE(args.find("id"), nullptr);
  EXPECT_EQ(*args.find("id")->getIf<std::int64_t>(), 5);
  EXPECT_EQ(args.find("bytes"), nullptr);
  // Looking up a key in a value that is not a map gives null, just like a key that is not there.
  EXPECT_EQ(MethodValue(5).find("id"), nullptr);
}

TEST_F(MethodChannelTest, HostWorksOnItsOwnThreadInOrderAndAnswersOnTheCoreLoop) {
  const auto coreThread = std::this_thread::get_id();
  std::vector<std::thread::id> workerThreads;
  std::vector<std::int64_t> order;
  // These vectors need no lock: one worker at a time fills them, and the test reads them after the
  // loop has delivered the answers.
  bus->setHostHandler("serial", [&](const std::string&, const MethodValue& args) {
    workerThreads.push_back(std::this_thread::get_id());
    // Invites another thread to run between the two records, so calls handled in parallel would be
    // more likely to show up out of order.
    std::this_thread::yield();
    order.push_back(*args.getIf<std::int64_t>());
    return MethodResult::success(args);
  });
  std::vector<std::thread::id> resumedOn;
  auto call = [&](std::int64_t i) -> awaitable<void> {
    co_await bus->invokeMethod("serial", "m", i);
    resumedOn.push_back(std::this_thread::get_id());
  };
  // All 20 calls are started before the loop runs, so they can be pending together and the order
  // check has something to prove.
  for (std::int64_t i = 0; i < 20; ++i) boost::asio::co_spawn(core, call(i), [](std::exception_ptr) {});
  core.run();

  ASSERT_EQ(resumedOn.size(), 20u);
  for (auto id : resumedOn) EXPECT_EQ(id, coreThread);
  for (auto id : workerThreads) {
    EXPECT_NE(id, coreThread);
    EXPECT_EQ(id, workerThreads.front()) << "one serial worker per channel";
  }
  std::vector<std::int64_t> expected(20);
  for (std::int64_t i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// A taking handler works on the caller's own arguments when they are given, and on a copy when they are
// lent, which the caller then finds as it left them.
TEST_F(MethodChannelTest, ATakingHandlerHasGivenArgumentsWithoutACopyAndLentOnesAsACopy) {
  const char* seen = nullptr;
  bus->setTakingHostHandler("taking", [&](const std::string&, MethodValue&& args) {
    auto& text = *std::get_if<std::string>(&args.value);
    seen = text.data();
    text += "!";
    return MethodResult::success(std::move(args));
  });
  // A thousand characters do not fit a string's internal buffer, so moving the string hands over
  // its heap block and the address stays the same. A short text would be copied, and the
  // comparison below would fail.
  std::string given(1000, 'a');
  const char* givenData = given.data();
  MethodValue answer = runToEnd(core, bus->invokeMethod("taking", "m", MethodValue(std::move(given))));
  EXPECT_EQ(seen, givenData);
  EXPECT_EQ(*answer.getIf<std::string>(), std::string(1000, 'a') + "!");

  auto lent = std::make_shared<MethodValue>(std::string(1000, 'b'));
  // The lent value is shared with the bus for the length of the call. The handler appends to its
  // own copy, so this one must still be 1000 characters without the "!".
  answer = runToEnd(core, bus->invokeMethodBorrowing("taking", "m", lent));
  EXPECT_NE(seen, lent->getIf<std::string>()->data());
  EXPECT_EQ(*lent->getIf<std::string>(), std::string(1000, 'b'));
  // The bus must have let go of the lent value by the time the answer is here.
  EXPECT_EQ(lent.use_count(), 1);
  EXPECT_EQ(*answer.getIf<std::string>(), std::string(1000, 'b') + "!");

  // A lending handler set in its place serves the channel from then on.
  bus->setHostHandler(
      "taking", [](const std::string&, const MethodValue& args) { return MethodResult::success(args); });
  EXPECT_EQ(*runToEnd(core, bus->invokeMethod("taking", "m", MethodValue("x"))).getIf<std::string>(), "x");
}

TEST_F(MethodChannelTest, HostCallsTheLibraryOnTheCoreLoop) {
  const auto coreThread = std::this_thread::get_id();
  MethodChannel hotspot(bus, "marrobel/hotspot");
  std::vector<MethodValue> received;
  // Method and arguments are taken by value, so they live in the coroutine's frame and stay valid
  // if it suspends.
  hotspot.setMethodCallHandler([&](std::string method, MethodValue args) -> awaitable<MethodResult> {
    EXPECT_EQ(std::this_thread::get_id(), coreThread);
    if (method == "hotspotEvent") {
      received.push_back(args);
      co_return MethodResult::success();
    }
    if (method == "platformError") throw PlatformError("bad_thing", "it broke");
    if (method == "otherError") throw std::runtime_error("plain");
    co_return MethodResult::notImplemented();
  });

  std::vector<MethodResult> replies;
  std::vector<std::thread::id> replyThreads;
  // Replies are collected without a lock, which holds only because they arrive on the core loop;
  // the recorded thread ids check that.
  auto reply = [&](MethodResult r) {
    replies.push_back(std::move(r));
    replyThreads.push_back(std::this_thread::get_id());
  };
  // The host calls from its own thread, as its network monitor does.
  std::thread host([&] {
    // Sent without a reply callback, so its answer goes nowhere. That is why five calls produce
    // four replies.
    bus->invokeLibrary("marrobel/hotspot", "hotspotEvent",
                       MethodMap{{"type", "networkChanged"}, {"message", "The network connection changed"}});
    bus->invokeLibrary("marrobel/hotspot", "platformError", {}, reply);
    bus->invokeLibrary("marrobel/hotspot", "otherError", {}, reply);
    bus->invokeLibrary("marrobel/hotspot", "unknown", {}, reply);
    bus->invokeLibrary("marrobel/nobody", "x", {}, reply);
  });
  // The host thread has ended before the loop starts, so the calls were merely queued from there
  // and could not have waited for an answer.
  host.join();
  core.run();

  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(
      received[0],
      (MethodValue(MethodMap{{"type", "networkChanged"}, {"message", "The network connection changed"}})));
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].kind, MethodResult::Kind::error);
  // A PlatformError keeps its own code and message, while another exception is reported as
  // "error". Replies follow the order of the calls.
  EXPECT_EQ(replies[0].code, "bad_thing");
  EXPECT_EQ(replies[0].message, "it broke");
  EXPECT_EQ(replies[1].kind, MethodResult::Kind::error);
  EXPECT_EQ(replies[1].code, "error");
  EXPECT_EQ(replies[2].kind, MethodResult::Kind::notImplemented);
  // A channel without a library handler answers the host with notImplemented and raises nothing.
  EXPECT_EQ(replies[3].kind, MethodResult::Kind::notImplemented);
  for (auto id : replyThreads) EXPECT_EQ(id, coreThread);

  // The library's handler does not serve calls from the library to the host.
  EXPECT_THROW(runToEnd(core, hotspot.invokeMethod("hotspotEvent")), MissingPluginError);
}

}  // namespace
}  // namespace marrobel
