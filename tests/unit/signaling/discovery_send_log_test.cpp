#include <gtest/gtest.h>

#include <cerrno>

#include "app/services/signaling/discovery_send_log.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

TEST(DiscoverySendLogTest, ReportsEachCauseOnceAndTheRecovery) {
  const std::string limited = "255.255.255.255:8788";
  const std::string lan = "10.0.0.255:8788";
  struct Step {
    std::string destination;
    int errnoValue;
    std::optional<LogLevel> level;  // none: nothing to log
    std::string text;               // a part of the line
  };
  const std::vector<Step> steps{
      {limited, 0, std::nullopt, ""},  // working from the start: nothing to say
      {limited, ENETUNREACH, LogLevel::warning,
       "Discovery datagrams to 255.255.255.255:8788 cannot be sent: Network is unreachable (errno 101)"},
      {limited, ENETUNREACH, std::nullopt, ""},  // the next ticks fail the same way
      {limited, ENETUNREACH, std::nullopt, ""},
      {lan, 0, std::nullopt, ""},  // another destination has its own state
      {lan, EPERM, LogLevel::warning, "10.0.0.255:8788 cannot be sent: Operation not permitted"},
      {limited, EHOSTUNREACH, LogLevel::warning, "No route to host"},  // another cause
      {limited, EHOSTUNREACH, std::nullopt, ""},
      {limited, 0, LogLevel::info, "Discovery datagrams to 255.255.255.255:8788 are sent again"},
      {limited, 0, std::nullopt, ""},
      {limited, ENETUNREACH, LogLevel::warning, "Network is unreachable"},  // failing again is news again
  };
  DiscoverySendLog log;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    auto line = log.record(step.destination, step.errnoValue);
    ASSERT_EQ(line.has_value(), step.level.has_value()) << "step " << i << (line ? ": " + line->text : "");
    if (!line) continue;
    EXPECT_EQ(line->level, *step.level) << "step " << i;
    EXPECT_NE(line->text.find(step.text), std::string::npos) << "step " << i << ": " << line->text;
  }
  EXPECT_EQ(log.failingDestinations(), 2u);
}

TEST(DiscoverySendLogTest, RemembersABoundedNumberOfFailingDestinations) {
  DiscoverySendLog log;
  std::size_t reported = 0;
  // Answers go to whatever source a datagram claims: a flood of them must not grow the log without bound.
  for (int i = 0; i < 1000; ++i) {
    if (log.record("192.0.2." + std::to_string(i) + ":9", ENETUNREACH)) ++reported;
  }
  EXPECT_EQ(reported, DiscoverySendLog::maxFailingDestinations);
  EXPECT_EQ(log.failingDestinations(), DiscoverySendLog::maxFailingDestinations);
  // One that recovers makes room for the next.
  EXPECT_TRUE(log.record("192.0.2.0:9", 0));
  EXPECT_TRUE(log.record("198.51.100.1:9", ENETUNREACH));
}

}  // namespace
}  // namespace marrobel
