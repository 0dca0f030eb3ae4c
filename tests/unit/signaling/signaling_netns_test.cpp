// End to end: real processes in network namespaces of their own, joined by a veth pair, find each other by
// broadcast and drop each other when one stops.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Checks `done` every `interval` until it holds or `limit` has passed; whether it held. The peers are
// processes of their own that the test can only ask, so this wait is in real time, and every caller asserts
// its result.
[[nodiscard]] bool pollUntil(const std::function<bool()>& done, Steady::duration limit,
                             Steady::duration interval = 20ms) {
  const auto deadline = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// One headless peer process inside a namespace: the tool that links the program's library (tests/tools).
class PeerProcess {
 public:
  PeerProcess(const std::string& netns, const std::string& instanceId) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork.
    const std::string nsPath = "/var/run/netns/" + netns;
    std::string program = MARROBEL_HEADLESS_PEER;
    std::string id = instanceId;
    std::vector<std::string> environment{"MARROBEL_LOG=warning"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "MARROBEL_", 9) != 0) environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // Enter the namespace directly (no "ip netns exec", which also needs to remount /sys).
      int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      char* argv[] = {program.data(), id.data(), nullptr};
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Sends one command and gives its answer, or nullopt after `limit`.
  std::optional<boost::json::object> ask(const std::string& command, Steady::duration limit = 5s) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    auto deadline = Steady::now() + limit;
    for (;;) {
      auto newline = buffer_.find('\n');
      while (newline != std::string::npos) {
        std::string received = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (received.rfind("@@ ", 0) == 0) {
          auto value = boost::json::parse(received.substr(3));
          return value.as_object();
        }
        newline = buffer_.find('\n');
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> receivers() {
    std::vector<std::string> ids;
    if (auto answer = ask("receivers")) {
      for (const auto& id : answer->at("receivers").as_array()) ids.emplace_back(id.as_string());
    }
    return ids;
  }
  bool lists(const std::string& id) {
    auto ids = receivers();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // A readiness wait, not a measurement: a process built with the sanitizers, started beside other such
  // programs on a small machine, can take several seconds before it answers at all. Each question waits for
  // its own answer up to the deadline, so that a late answer is never taken for the next question's.
  // When the process first answered a question (set by waitOnline): it runs its loop from then on.
  Steady::time_point firstAnswer() const { return firstAnswer_.value_or(Steady::time_point{}); }
  [[nodiscard]] bool waitOnline(Steady::duration limit = 30s) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
      const auto left = deadline - Steady::now();
      if (left <= Steady::duration::zero()) return false;
      auto answer = ask("status", left);
      if (!answer) return false;
      if (!firstAnswer_) firstAnswer_ = Steady::now();
      if (answer->at("status") == "online") return true;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<Steady::time_point> firstAnswer_;
};

class SignalingNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Needs root to create network namespaces";
    const std::string tag = std::to_string(getpid() % 100000);
    nsA = "mbsig" + tag + "a";
    nsB = "mbsig" + tag + "b";
    const std::string vethA = "mbva" + tag;
    const std::string vethB = "mbvb" + tag;
    if (!run("ip netns add " + nsA))
      GTEST_SKIP() << "Cannot create network namespaces here (ip netns add failed)";
    created = true;
    bool ok = run("ip netns add " + nsB) && run("ip link add " + vethA + " type veth peer name " + vethB) &&
              run("ip link set " + vethA + " netns " + nsA) &&
              run("ip link set " + vethB + " netns " + nsB) &&
              run("ip -n " + nsA + " addr add 10.201.7.1/24 dev " + vethA) &&
              run("ip -n " + nsB + " addr add 10.201.7.2/24 dev " + vethB) &&
              run("ip -n " + nsA + " link set lo up") && run("ip -n " + nsB + " link set lo up") &&
              run("ip -n " + nsA + " link set " + vethA + " up") &&
              run("ip -n " + nsB + " link set " + vethB + " up") &&
              // The limited broadcast needs a route out of the namespace.
              run("ip -n " + nsA + " route add default dev " + vethA) &&
              run("ip -n " + nsB + " route add default dev " + vethB);
    if (!ok) GTEST_SKIP() << "Cannot set up a veth pair between network namespaces here";
  }
  void TearDown() override {
    if (!created) return;
    run("ip netns del " + nsA);
    run("ip netns del " + nsB);
  }

  std::string nsA;
  std::string nsB;
  bool created = false;
};

TEST_F(SignalingNetnsTest, PeersListEachOtherQuicklyAndDropEachOtherAfterSilence) {
  PeerProcess a(nsA, "peer-a");
  PeerProcess b(nsB, "peer-b");
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(a.waitOnline());
  ASSERT_TRUE(b.waitOnline());
  // Measured from when both first answered, that is run their loops: how long a process takes to load is not
  // discovery's (a sanitized build on a loaded machine can take seconds), and its start-up bursts count from
  // there.
  const auto launched = std::max(a.firstAnswer(), b.firstAnswer());
  EXPECT_EQ(a.ask("status")->at("httpPort").as_int64(), 8787);
  EXPECT_EQ(a.ask("status")->at("discoveryPort").as_int64(), 8788);

  // The start-up bursts (0.25, 0.75 and 1.5 s) find a peer well inside 2 s on an idle machine; the bound
  // allows for the second 3-s tick on a busy one, and the figure is printed.
  const bool listed =
      pollUntil([&] { return a.lists("peer-b") && b.lists("peer-a"); }, 8s - (Steady::now() - launched));
  const auto found = Steady::now() - launched;
  ASSERT_TRUE(listed);
  std::printf("peers listed each other after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(found).count()));
  EXPECT_LE(found, 6500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(found).count() << " ms";
  EXPECT_EQ(*b.ask("endpoint peer-a")->at("endpoint").if_string(), "10.201.7.1:8787");

  // A second instance in A's namespace finds 8787 and 8788 taken, serves on other ports and announces them.
  PeerProcess a2(nsA, "peer-a2");
  ASSERT_TRUE(a2.waitOnline());
  auto status = *a2.ask("status");
  const auto port2 = status.at("httpPort").as_int64();
  EXPECT_NE(port2, 8787);
  EXPECT_NE(status.at("discoveryPort").as_int64(), 8788);
  ASSERT_TRUE(pollUntil([&] { return b.lists("peer-a2"); }, 3s));
  EXPECT_EQ(*b.ask("endpoint peer-a2")->at("endpoint").if_string(), "10.201.7.1:" + std::to_string(port2));
  EXPECT_TRUE(a2.ask("quit"));

  // B stops: A drops it 12 to 15 s after it last heard from it.
  ASSERT_TRUE(b.ask("quit"));
  const auto stopped = Steady::now();
  auto age = a.ask("age peer-b");
  ASSERT_TRUE(age && age->at("ageMs").is_int64());
  const auto lastHeard = stopped - std::chrono::milliseconds(age->at("ageMs").as_int64());
  ASSERT_TRUE(pollUntil([&] { return !a.lists("peer-b"); }, 20s, 50ms));
  const auto dropped = Steady::now();
  const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(dropped - lastHeard);
  EXPECT_GE(silence, 12000ms);
  // The drop itself comes at 15 s; the rest is this test's polling and the question sent to the child
  // process, which a busy two-core machine can stretch.
  EXPECT_LE(silence, 16000ms);
  std::cout << "Listed each other after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(found).count() << " ms; dropped after "
            << silence.count() << " ms of silence, " << age->at("ageMs").as_int64()
            << " ms of it before the stop" << std::endl;
  EXPECT_TRUE(a.ask("quit"));
}

// The count of one event type in a headless peer's "events" answer.
std::int64_t countOf(const boost::json::object& events, const std::string& type) {
  const auto* count = events.at("counts").as_object().if_contains(type);
  return count != nullptr ? count->as_int64() : 0;
}

TEST_F(SignalingNetnsTest, PeersConnectAuthenticateAndDeliverAnOfferOf100000FilesAsOneRequest) {
  PeerProcess a(nsA, "peer-a");
  PeerProcess b(nsB, "peer-b");
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(a.waitOnline());
  ASSERT_TRUE(b.waitOnline());

  // Both announce stand-alone pairing, so the smaller identifier dials once they have found each other.
  auto connected = [](PeerProcess& process, const std::string& id) {
    auto answer = process.ask("connected " + id);
    return answer && answer->at("connected").as_bool();
  };
  ASSERT_TRUE(pollUntil([&] { return connected(a, "peer-b") && connected(b, "peer-a"); }, 5s));

  // A signed message arrives as one event from its sender.
  // The count of one event type at a peer; -1 when it does not answer.
  auto eventCount = [](PeerProcess& process, const std::string& type) -> std::int64_t {
    auto events = process.ask("events");
    return events ? countOf(*events, type) : -1;
  };
  ASSERT_TRUE(a.ask("control peer-b"));
  ASSERT_TRUE(pollUntil([&] { return eventCount(b, "task_control") != 0; }, 5s));
  EXPECT_EQ(eventCount(b, "task_control"), 1);

  // The offer and its 400 pages become exactly one request at the receiver.
  auto started = a.ask("offer peer-b 100000");
  ASSERT_TRUE(started);
  const auto startedAt = started->at("startedAtMs").as_int64();
  std::optional<boost::json::object> events;
  // The receiver may be too busy checking pages to answer in time; it is simply asked again.
  ASSERT_TRUE(pollUntil(
      [&] {
        events = b.ask("events");
        return events && countOf(*events, "transfer_request") > 0;
      },
      120s, 50ms));
  ASSERT_EQ(countOf(*events, "transfer_request"), 1);
  const auto& request = events->at("lastRequest").as_object();
  EXPECT_EQ(request.at("files").as_int64(), 100000);
  EXPECT_EQ(request.at("senderClientId").as_string(), "peer-a");
  const auto took = request.at("atMs").as_int64() - startedAt;

  // The sender hears that the manifest arrived; nothing arrives twice and nothing failed.
  std::optional<boost::json::object> senderEvents;
  ASSERT_TRUE(pollUntil(
      [&] {
        senderEvents = a.ask("events");
        return senderEvents && countOf(*senderEvents, "transfer_request_delivered") > 0;
      },
      10s, 50ms));
  // From the offer handed to the client (its 100,000-file task already built) to the receiver's request.
  const auto offered = request.at("atMs").as_int64() - senderEvents->at("offerRequestedAtMs").as_int64();
  std::cout << "From requestTransfer to the request: " << offered << " ms" << std::endl;
  EXPECT_EQ(countOf(*senderEvents, "transfer_request_delivered"), 1);
  EXPECT_EQ(countOf(*senderEvents, "transfer_unavailable"), 0);
  // One more control on the same connection: once the receiver has handled it, it has handled everything
  // the sender sent before, so a repeated request would be counted by now.
  ASSERT_TRUE(a.ask("control peer-b"));
  ASSERT_TRUE(pollUntil([&] { return eventCount(b, "task_control") == 2; }, 10s, 50ms));
  events = b.ask("events");
  ASSERT_TRUE(events);
  EXPECT_EQ(countOf(*events, "transfer_request"), 1);
  EXPECT_EQ(countOf(*events, "error"), 0);
  std::cout << "An offer of 100000 files became one request after " << took << " ms" << std::endl;
  EXPECT_TRUE(a.ask("quit"));
  EXPECT_TRUE(b.ask("quit"));
}

}  // namespace
}  // namespace marrobel
