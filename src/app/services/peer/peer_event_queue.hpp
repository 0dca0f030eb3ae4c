#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/services/peer/peer_event.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

// Hands peer events on to one consumer on a later turn of the loop, in arrival order. A peer that reports
// progress faster than the loop turns must not pile up work: a progress report relayed as transfer_control
// (receive_progress and checkpoint per file, background_http_network_progress per task) replaces a report of
// the same peer, task, kind and file that is still waiting, keeping that report's place in the order. Every
// other event is delivered as it came. Lives on the core loop.
class PeerEventQueue {
 public:
  PeerEventQueue(boost::asio::any_io_executor executor, std::function<void(const PeerEvent&)> deliver);
  PeerEventQueue(const PeerEventQueue&) = delete;
  PeerEventQueue& operator=(const PeerEventQueue&) = delete;
  ~PeerEventQueue();

  void add(PeerEvent event);
  // Events waiting for the next delivery.
  std::size_t pending() const;

  // The key under which an event replaces a waiting one, or none for an event that is never merged.
  static std::optional<std::string> coalescingKey(const PeerEvent& event);

 private:
  struct State {
    std::function<void(const PeerEvent&)> deliver;
    std::vector<PeerEvent> waiting;
    std::unordered_map<std::string, std::size_t> slots;  // key to its place in `waiting`
    bool scheduled = false;
  };
  static void flush(const std::shared_ptr<State>& state);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace marrobel::peer
