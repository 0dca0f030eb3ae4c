#include "network_monitor.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/utils/log.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

// Changes of one kind arrive in bursts (an address brings its local and prefix routes with it); messages that
// follow each other within this gap count as one change.
constexpr int kBurstGapMs = 150;

bool isChangeMessage(const nlmsghdr* header) {
  switch (header->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return true;
    default:
      return false;
  }
}

// Reads what is waiting on the socket; true when it held at least one change message.
bool drainChanges(int socket) {
  alignas(nlmsghdr) char buffer[16384];
  bool changed = false;
  for (;;) {
    ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The kernel dropped messages: something changed all the same.
        changed = true;
        continue;
      }
      return changed;
    }
    if (n == 0) return changed;
    int length = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (isChangeMessage(header)) changed = true;
    }
  }
}

}  // namespace

NetworkMonitor::NetworkMonitor(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

NetworkMonitor::~NetworkMonitor() {
  stop();
}

bool NetworkMonitor::start() {
  if (thread_.joinable()) return true;
  socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket_ < 0) {
    logWarning(std::string("Network monitor unavailable: ") + std::strerror(errno));
    return false;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC) != 0) {
    logWarning(std::string("Network monitor unavailable: ") + std::strerror(errno));
    stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void NetworkMonitor::stop() {
  if (thread_.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(wakePipe_[1], &byte, 1);
    thread_.join();
  }
  for (int* fd : {&socket_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void NetworkMonitor::run() {
  // The state at start is the initial report: recorded, never sent.
  receivedInitial_.store(true);
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logWarning(std::string("Network monitor stopped: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    bool changed = drainChanges(socket_);
    // Collect the rest of the burst before reporting it once.
    for (;;) {
      int more = poll(fds, 2, kBurstGapMs);
      if (more < 0 && errno == EINTR) continue;
      if (more <= 0) break;
      if (fds[1].revents != 0) return;
      if (drainChanges(socket_)) changed = true;
    }
    if (changed && onChange_) onChange_();
  }
}

}  // namespace marrobel::host
