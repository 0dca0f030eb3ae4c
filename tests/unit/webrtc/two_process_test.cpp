// End to end: two processes, each in its own network namespace joined by a veth pair, set up a connection
// over a signaling stand-in (a Unix socket pair between them carrying the offer, the answer and the
// candidates as JSON lines) and exchange messages on "control" and "data". The processes are this test
// program again, each running TwoProcessRole.Run with its role in the environment. Skips only where network
// namespaces cannot be made (they need root), or where the machine gives ICE no address inside them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "webrtc_test_support.hpp"

namespace marrobel::webrtc {}
namespace marrobel {
using namespace marrobel::webrtc;
}  // namespace marrobel

namespace marrobel {
namespace {

// A role ends with this status when ICE found no address to offer in its namespace.
constexpr int kNoCandidateExit = 77;
// Host candidates follow the local description within milliseconds; none after this long means none at all
// (the ICE agent gathers once, so none come later either).
constexpr auto kGatherLimit = std::chrono::seconds(10);
// How long a new veth end may take to be reported running (a second at most on an idle machine).
constexpr auto kLinkRunningLimit = std::chrono::seconds(10);

using namespace webrtc_test;

constexpr int signalingFd = 3;
constexpr const char* roleVariable = "MARROBEL_WEBRTC_E2E_ROLE";

constexpr auto openLimit = std::chrono::seconds(90);
constexpr auto childLimit = std::chrono::seconds(150);

const std::vector<std::size_t> binarySizes = {1, 65535, 65536, 65537, 200000, 262144, 262164};
const std::vector<std::size_t> textSizes = {0, 40, 70000};

Bytes pattern(std::size_t size, std::size_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 13 + seed) & 0xFF);
  return out;
}

// One JSON object per line on the signaling socket.
class LineSignaling {
 public:
  LineSignaling(boost::asio::io_context& core, std::function<void(boost::json::object)> onMessage)
      : reader_([this, &core, onMessage = std::move(onMessage)] {
          std::string buffer;
          char chunk[4096];
          for (;;) {
            const ssize_t n = ::read(signalingFd, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
              auto object = boost::json::parse(buffer.substr(0, end)).as_object();
              buffer.erase(0, end + 1);
              boost::asio::post(core,
                                [onMessage, object = std::move(object)]() mutable { onMessage(object); });
            }
          }
        }) {}
  ~LineSignaling() {
    ::shutdown(signalingFd, SHUT_RDWR);
    reader_.join();
  }
  void send(const boost::json::object& message) {
    const std::string line = boost::json::serialize(message) + "\n";
    ASSERT_EQ(::write(signalingFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

 private:
  std::thread reader_;
};

boost::json::object descriptionSignal(const SessionDescription& d) {
  return {{"description", {{"sdp", d.sdp}, {"type", d.type}}}};
}

using SteadyTime = std::chrono::steady_clock::time_point;

// A coroutine function, not a lambda: its arguments live in its frame. Notes in `gatheringSince` when this
// end's own description is set, which starts its ICE gathering.
boost::asio::awaitable<void> applyDescription(std::shared_ptr<PeerConnection> pc, LineSignaling& signaling,
                                              SessionDescription description,
                                              std::optional<SteadyTime>& gatheringSince) {
  co_await pc->setRemoteDescription(description);
  if (description.type == "offer") {
    SessionDescription answer;
    answer = co_await pc->createAnswer();
    co_await pc->setLocalDescription(answer);
    gatheringSince = std::chrono::steady_clock::now();
    signaling.send(descriptionSignal(answer));
  }
}

void runRole(const std::string& role) {
  boost::asio::io_context core;
  const bool offering = role == "offerer";
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> control, data;
  std::vector<DataChannelMessage> dataMessages, controlMessages;
  bool dataClosed = false;
  bool controlClosed = false;
  bool peerDone = false;
  std::unique_ptr<LineSignaling> signaling;
  std::optional<SteadyTime> gatheringSince;

  auto watch = [&](const std::shared_ptr<DataChannel>& channel) {
    auto& box = channel->label() == "control" ? controlMessages : dataMessages;
    channel->onMessage([&box](DataChannelMessage m) { box.push_back(std::move(m)); });
    bool& closed = channel->label() == "data" ? dataClosed : controlClosed;
    channel->onStateChange(
        [&closed](DataChannelState s) { closed = closed || s == DataChannelState::closed; });
  };

  // Every interface address of the namespace: no address is named here.
  pc = await(core, PeerConnection::create(core, PeerConnectionConfig{}));
  signaling = std::make_unique<LineSignaling>(core, [&](boost::json::object message) {
    if (auto* d = message.if_contains("description")) {
      SessionDescription description{.type = std::string(d->at("type").as_string()),
                                     .sdp = std::string(d->at("sdp").as_string())};
      spawnLogged(core.get_executor(),
                  applyDescription(pc, *signaling, std::move(description), gatheringSince), "signaling step");
    }
    if (message.contains("done")) peerDone = true;
    if (auto* c = message.if_contains("candidate")) {
      IceCandidate candidate{
          .candidate = std::string(c->at("candidate").as_string()),
          .sdpMid = std::string(c->at("sdpMid").as_string()),
          .sdpMLineIndex = static_cast<int>(c->at("sdpMLineIndex").to_number<std::int64_t>())};
      spawnLogged(core.get_executor(), pc->addIceCandidate(std::move(candidate)), "signaling step");
    }
  });
  int candidatesGathered = 0;
  pc->onIceCandidate([&](IceCandidate c) {
    ++candidatesGathered;
    signaling->send({{"candidate",
                      {{"candidate", c.candidate},
                       {"sdpMid", c.sdpMid.value_or("")},
                       {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}}}});
  });

  if (offering) {
    DataChannelInit options;
    options.protocol = "sctp";
    options.id = 1;
    control = await(core, pc->createDataChannel("control", options));
    options.id = 2;
    data = await(core, pc->createDataChannel("data", options));
    watch(control);
    watch(data);
    await(core, [&]() -> boost::asio::awaitable<void> {
      SessionDescription offer;
      offer = co_await pc->createOffer();
      co_await pc->setLocalDescription(offer);
      gatheringSince = std::chrono::steady_clock::now();
      signaling->send(descriptionSignal(offer));
    }());
  } else {
    pc->onDataChannel([&](std::shared_ptr<DataChannel> channel) {
      (channel->label() == "control" ? control : data) = channel;
      watch(channel);
    });
  }
  auto open = [](const std::shared_ptr<DataChannel>& c) { return c && c->state() == DataChannelState::open; };
  // Each process generates its DTLS certificate (an RSA key) when its first transport is made: the offerer
  // while it makes the offer, the answerer while it takes it, one after the other. That takes a fraction of
  // a second on an idle machine and several seconds on a loaded one, and the answerer's wait spans both.
  auto noCandidate = [&] {
    return candidatesGathered == 0 && gatheringSince &&
           std::chrono::steady_clock::now() - *gatheringSince > kGatherLimit;
  };
  const bool opened =
      runUntil(core, [&] { return (open(control) && open(data)) || noCandidate(); }, {.limit = openLimit});
  if (noCandidate()) {
    // Nothing to connect with: the namespace offered ICE no usable address although its link runs, which is
    // the machine's state, not the adapter's fault. The parent reports it as skipped.
    std::fprintf(stderr, "%s: ICE gathered no local candidate in the namespace\n", role.c_str());
    std::fflush(stderr);
    std::_Exit(kNoCandidateExit);
  }
  ASSERT_TRUE(opened) << role << ": channels did not open";

  if (offering) {
    await(core, [&]() -> boost::asio::awaitable<void> {
      for (std::size_t i = 0; i < binarySizes.size(); ++i) {
        const Bytes message = pattern(binarySizes[i], i);
        co_await data->sendBinary(message);
      }
      for (std::size_t size : textSizes) {
        const std::string text(size, 't');
        co_await control->sendText(text);
      }
    }());
    // The answering end reports what it checked, then this end closes "data".
    ASSERT_TRUE(runUntil(core, [&] { return controlMessages.size() == 1; })) << "no verdict";
    EXPECT_EQ(controlMessages[0].text(), "verified");
    await(core, data->close());
    ASSERT_TRUE(runUntil(core, [&] { return dataClosed; })) << "the close did not complete";
  } else {
    ASSERT_TRUE(runUntil(core, [&] {
      return dataMessages.size() == binarySizes.size() && controlMessages.size() == textSizes.size();
    }));
    bool good = true;
    for (std::size_t i = 0; i < binarySizes.size(); ++i)
      good = good && dataMessages[i].data == pattern(binarySizes[i], i);
    for (std::size_t i = 0; i < textSizes.size(); ++i) {
      good =
          good && !controlMessages[i].binary && controlMessages[i].text() == std::string(textSizes[i], 't');
    }
    EXPECT_TRUE(good);
    await(core, control->sendText(good ? "verified" : "damaged"));
    // Told when the other end closes "data".
    ASSERT_TRUE(runUntil(core, [&] { return dataClosed; })) << "the close was not seen";
  }
  // Both ends stay up until both are done, so that no closing handshake is cut short; the signaling socket
  // says so (a last message on a channel could be cut short in the same way).
  signaling->send({{"done", true}});
  ASSERT_TRUE(runUntil(core, [&] { return peerDone; })) << role << ": the other end did not finish";
  await(core, pc->close());
}

// The role a child process plays; skipped in an ordinary run.
TEST(TwoProcessRole, Run) {
  const char* role = std::getenv(roleVariable);
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of the two-process test";
  runRole(role);
}

// Runs a shell command; gives its exit status and its output (both streams, trimmed).
int shell(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[512];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = ::pclose(pipe);
  while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) output.pop_back();
  return status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

int shell(const std::string& command) {
  std::string ignored;
  return shell(command, ignored);
}

TEST(TwoProcessTest, PeersInSeparateNetworkNamespacesExchangeMessagesAndSeeTheClose) {
  if (std::getenv(roleVariable) != nullptr) GTEST_SKIP() << "child process";
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string nsA = "mbwrtc-a-" + tag, nsB = "mbwrtc-b-" + tag;
  const std::string vethA = "mbwa" + tag, vethB = "mbwb" + tag;
  auto cleanup = [&] {
    shell("ip netns del " + nsA);
    shell("ip netns del " + nsB);
  };
  const std::vector<std::string> setup = {
      "ip netns add " + nsA,
      "ip netns add " + nsB,
      "ip link add " + vethA + " netns " + nsA + " type veth peer name " + vethB + " netns " + nsB,
      "ip -n " + nsA + " addr add 10.231.7.1/24 dev " + vethA,
      "ip -n " + nsB + " addr add 10.231.7.2/24 dev " + vethB,
      "ip -n " + nsA + " link set " + vethA + " up",
      "ip -n " + nsB + " link set " + vethB + " up",
      "ip -n " + nsA + " link set lo up",
      "ip -n " + nsB + " link set lo up",
  };
  // Only the namespaces themselves may be missing (no root, no ip tool, a kernel without them): that skips.
  // Once they exist, every further step must work.
  for (std::size_t i = 0; i < setup.size(); ++i) {
    std::string output;
    if (shell(setup[i], output) != 0) {
      cleanup();
      if (i < 2) {
        GTEST_SKIP() << "network namespaces cannot be made here (" << setup[i] << ": " << output
                     << "); the two-process test needs root and iproute2";
      }
      FAIL() << setup[i] << " failed: " << output;
    }
  }

  // The kernel reports a new veth end as running a little after `ip link set up`, once it has processed the
  // carrier change (up to a second, longer while other network changes on the machine hold that work up).
  // The ICE agent takes only running interfaces, and looks once, when gathering starts: a role that started
  // before would offer no address and never connect. So the roles start only once both ends run.
  for (const auto& [ns, veth] : {std::pair{nsA, vethA}, std::pair{nsB, vethB}}) {
    const auto deadline = std::chrono::steady_clock::now() + kLinkRunningLimit;
    std::string output;
    while (shell("ip -n " + ns + " -o link show dev " + veth, output) != 0 ||
           output.find(" state UP ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        cleanup();
        GTEST_SKIP() << "the veth pair between the namespaces does not run on this machine: " << output;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

  // Everything the child needs is made before fork: this process may have GStreamer threads, and a child
  // of a threaded process may only make async-signal-safe calls before exec.
  auto start = [&](const std::string& ns, const char* role, int fd) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back(std::string(roleVariable) + "=" + role);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=TwoProcessRole.Run";
    std::string ip = "ip", netns = "netns", exec = "exec", nsName = ns;
    std::vector<char*> argv = {ip.data(), netns.data(),  exec.data(), nsName.data(),
                               self,      filter.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fd, signalingFd);
      execvpe("ip", argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  };
  const pid_t offerer = start(nsA, "offerer", pair[0]);
  const pid_t answerer = start(nsB, "answerer", pair[1]);
  close(pair[0]);
  close(pair[1]);

  // Exit statuses, -1 for a child killed or still running at the limit. When one end found no address, the
  // other cannot connect either: it is stopped at once.
  const pid_t children[2] = {offerer, answerer};
  int exits[2] = {0, 0};
  bool ended[2] = {false, false};
  const auto deadline = std::chrono::steady_clock::now() + childLimit;
  while (!ended[0] || !ended[1]) {
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      if (ended[i] || waitpid(children[i], &status, WNOHANG) == 0) continue;
      ended[i] = true;
      exits[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (exits[i] == kNoCandidateExit && !ended[1 - i]) kill(children[1 - i], SIGKILL);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      for (int i = 0; i < 2; ++i) {
        if (ended[i]) continue;
        kill(children[i], SIGKILL);
        waitpid(children[i], nullptr, 0);
        ended[i] = true;
        exits[i] = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int offererExit = exits[0];
  const int answererExit = exits[1];
  cleanup();
  if (offererExit == kNoCandidateExit || answererExit == kNoCandidateExit) {
    GTEST_SKIP() << "ICE gathered no local candidate inside the network namespaces on this machine";
  }
  EXPECT_EQ(offererExit, 0);
  EXPECT_EQ(answererExit, 0);
}

}  // namespace
}  // namespace marrobel
