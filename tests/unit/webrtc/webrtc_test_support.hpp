#pragma once

// GCC 12 warns falsely about Asio's coroutine frames (its own operator new and delete pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/webrtc/gst_support.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "core_runner.hpp"

namespace marrobel::webrtc {}
namespace marrobel {
using namespace marrobel::webrtc;
}  // namespace marrobel

namespace marrobel::webrtc_test {

using namespace std::chrono_literals;

// The real network stack needs real time: tests wait with the shared runUntil and await, whose turns sleep
// while GStreamer's threads work.
using marrobel::testing::await;
using marrobel::testing::runUntil;

// Runs what is ready on the core loop now.
inline void pollNow(boost::asio::io_context& core) {
  core.restart();
  core.poll();
}

// Runs every event the stack has left for the core loop. Once a connection's teardown has completed (its
// close awaited, or its last reference dropped and its pending operations ended) no GStreamer thread
// reaches the core loop any more: what is left is queued on the GStreamer worker or on the core loop.
inline void drainAfterTeardown(boost::asio::io_context& core) {
  do {
    webrtc::detail::GstWorker::instance().waitIdle();
    core.restart();
  } while (core.poll() > 0);
}

// Two peer connections in one process, connected over an in-memory signaling stand-in, with the channels
// "control" (1) and "data" (2).
struct PeerPair {
  std::shared_ptr<PeerConnection> offerer;
  std::shared_ptr<PeerConnection> answerer;
  std::shared_ptr<DataChannel> offererControl;
  std::shared_ptr<DataChannel> offererData;
  std::shared_ptr<DataChannel> answererControl;
  std::shared_ptr<DataChannel> answererData;

  bool allOpen() const {
    for (const auto* c : {&offererControl, &offererData, &answererControl, &answererData}) {
      if (!*c || (*c)->state() != DataChannelState::open) return false;
    }
    return true;
  }
};

inline PeerConnectionConfig loopbackConfig() {
  return PeerConnectionConfig{.localAddresses = {"127.0.0.1"}};
}

// Creates both ends and runs the offer/answer exchange (channels announced in band unless negotiated).
inline boost::asio::awaitable<void> negotiate(boost::asio::io_context& core, PeerPair& pair,
                                              bool negotiated) {
  const PeerConnectionConfig config = loopbackConfig();
  pair.offerer = co_await PeerConnection::create(core, config);
  pair.answerer = co_await PeerConnection::create(core, config);
  std::weak_ptr<PeerConnection> offerer = pair.offerer;
  std::weak_ptr<PeerConnection> answerer = pair.answerer;
  pair.offerer->onIceCandidate([&core, answerer](IceCandidate c) {
    if (auto peer = answerer.lock())
      spawnLogged(core.get_executor(), peer->addIceCandidate(std::move(c)), "ice candidate");
  });
  pair.answerer->onIceCandidate([&core, offerer](IceCandidate c) {
    if (auto peer = offerer.lock())
      spawnLogged(core.get_executor(), peer->addIceCandidate(std::move(c)), "ice candidate");
  });
  auto options = [negotiated](int id) {
    return DataChannelInit{.ordered = true,
                           .maxRetransmits = std::nullopt,
                           .maxPacketLifeTime = std::nullopt,
                           .protocol = "sctp",
                           .negotiated = negotiated,
                           .id = id};
  };
  const DataChannelInit control = options(1);
  const DataChannelInit data = options(2);
  if (negotiated) {
    pair.answererControl = co_await pair.answerer->createDataChannel("control", control);
    pair.answererData = co_await pair.answerer->createDataChannel("data", data);
  } else {
    pair.answerer->onDataChannel([&pair](std::shared_ptr<DataChannel> channel) {
      if (channel->label() == "control") pair.answererControl = channel;
      if (channel->label() == "data") pair.answererData = channel;
    });
  }
  pair.offererControl = co_await pair.offerer->createDataChannel("control", control);
  pair.offererData = co_await pair.offerer->createDataChannel("data", data);
  auto offer = co_await pair.offerer->createOffer();
  co_await pair.offerer->setLocalDescription(offer);
  co_await pair.answerer->setRemoteDescription(offer);
  auto answer = co_await pair.answerer->createAnswer();
  co_await pair.answerer->setLocalDescription(answer);
  co_await pair.offerer->setRemoteDescription(answer);
}

// Connects a pair and waits until its four channels are open; false on a time-out.
[[nodiscard]] inline bool connectPair(boost::asio::io_context& core, PeerPair& pair, bool negotiated = false,
                                      std::source_location where = std::source_location::current()) {
  await(core, negotiate(core, pair, negotiated), {}, where);
  return runUntil(
      core, [&] { return pair.allOpen(); }, {}, where);
}

inline void closePair(boost::asio::io_context& core, PeerPair& pair) {
  if (pair.offerer) await(core, pair.offerer->close());
  if (pair.answerer) await(core, pair.answerer->close());
}

}  // namespace marrobel::webrtc_test
