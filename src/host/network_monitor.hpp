#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "host/imports.hpp"

namespace marrobel::host {

// Watches the kernel's routing netlink for changes of links, addresses and routes. The first report after
// start (the state as it was) is only recorded; every later burst of changes calls `onChange` once, on the
// monitor's own thread. The caller hands the event on to where it belongs (the host's main thread).
class NetworkMonitor {
 public:
  explicit NetworkMonitor(std::function<void()> onChange);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Opens the netlink socket and starts the monitor thread; false (logged) when netlink is unavailable.
  bool start();
  // Stops the thread; no callback runs after stop returns. Also called by the destructor.
  void stop();

  // Whether the initial report has been seen (read after start; for tests).
  bool receivedInitialNetworkPath() const { return receivedInitial_.load(); }

 private:
  void run();

  std::function<void()> onChange_;
  int socket_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> receivedInitial_{false};
};

}  // namespace marrobel::host
