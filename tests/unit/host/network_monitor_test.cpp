#include "host/network_monitor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "host/imports.hpp"
namespace marrobel {
using namespace marrobel::host;
}  // namespace marrobel

namespace marrobel {
namespace {

// Adds 192.0.2.1/32 (a documentation address; no traffic is sent) to the loopback link of the current
// network namespace over rtnetlink.
bool addAddressToLoopback() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_NEWADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.message.ifa_family = AF_INET;
  request.message.ifa_prefixlen = 32;
  request.message.ifa_index = 1;  // lo is the first link of a new namespace
  in_addr address{};
  inet_pton(AF_INET, "192.0.2.1", &address);
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof address);
    std::memcpy(RTA_DATA(attribute), &address, sizeof address);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }
  bool ok = send(fd, &request, request.header.nlmsg_len, 0) >= 0;
  char reply[512];
  ok = ok && recv(fd, reply, sizeof reply, 0) > 0 &&
       reinterpret_cast<nlmsgerr*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(reply)))->error == 0;
  close(fd);
  return ok;
}

// Runs in a forked child inside its own network namespace; the exit code tells the parent what happened.
int childScenario() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  std::mutex mutex;
  std::condition_variable changed;
  int events = 0;
  NetworkMonitor monitor([&] {
    std::lock_guard lock(mutex);
    ++events;
    changed.notify_all();
  });
  if (!monitor.start()) return 10;
  {
    // The state at start is recorded silently.
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return events > 0; })) return 11;
  }
  if (!addAddressToLoopback()) return 12;
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return events > 0; })) return 13;
  // The address and the routes it brings are one change: no second event follows.
  if (changed.wait_for(lock, std::chrono::seconds(1), [&] { return events > 1; })) return 14;
  lock.unlock();
  monitor.stop();
  return 0;
}

TEST(NetworkMonitor, AnAddressAddedInANamespaceSendsExactlyOneChange) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(childScenario());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == 77) GTEST_SKIP() << "cannot create a network namespace here (needs root)";
  EXPECT_EQ(code, 0) << "10 start failed, 11 event for the initial state, 12 address not added, "
                        "13 no event, 14 more than one event";
}

}  // namespace
}  // namespace marrobel
