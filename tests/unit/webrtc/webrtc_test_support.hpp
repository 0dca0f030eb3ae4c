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
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/webrtc/peer_connection.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::webrtc {}
namespace marrobel {
using namespace marrobel::webrtc;
}  // namespace marrobel

namespace marrobel::webrtc_test {

using namespace std::chrono_literals;

// Runs the core loop until pred holds or the limit passes (the real network stack needs real time). The
// work guard makes the loop sleep while it waits for GStreamer's threads: without one, a loop with nothing
// queued returns at once and the wait spins a core, starving those threads on a loaded machine.
inline bool runUntil(boost::asio::io_context& core, const std::function<bool()>& pred,
                     std::chrono::steady_clock::duration limit = 20s) {
  const auto guard = boost::asio::make_work_guard(core);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) return false;
    if (core.stopped()) core.restart();
    core.run_one_for(std::min<std::chrono::steady_clock::duration>(10ms, deadline - now));
  }
  return true;
}

// Runs what is ready on the core loop now.
inline void pollNow(boost::asio::io_context& core) {
  core.restart();
  core.poll();
}

// Runs the core loop for a while (to let late events arrive).
inline void runFor(boost::asio::io_context& core, std::chrono::steady_clock::duration span) {
  const auto guard = boost::asio::make_work_guard(core);
  const auto deadline = std::chrono::steady_clock::now() + span;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    if (core.stopped()) core.restart();
    core.run_one_for(deadline - now);
  }
}

// Runs an awaitable to its end on the core loop; rethrows its failure.
template <typename T>
T runAwait(boost::asio::io_context& core, boost::asio::awaitable<T> work,
           std::chrono::steady_clock::duration limit = 20s) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(core, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
    done = true;
  });
  if (!runUntil(
          core, [&] { return done; }, limit))
    throw std::runtime_error("timed out");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void runAwait(boost::asio::io_context& core, boost::asio::awaitable<void> work,
                     std::chrono::steady_clock::duration limit = 20s) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(core, std::move(work), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!runUntil(
          core, [&] { return done; }, limit))
    throw std::runtime_error("timed out");
  if (error) std::rethrow_exception(error);
}

// Starts work without waiting; a failure is logged.
inline void spawnLogged(boost::asio::io_context& core, boost::asio::awaitable<void> work) {
  boost::asio::co_spawn(core, std::move(work), [](std::exception_ptr e) {
    if (e) logWarning("webrtc test: background step failed: " + errorText(e));
  });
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
    if (auto peer = answerer.lock()) spawnLogged(core, peer->addIceCandidate(std::move(c)));
  });
  pair.answerer->onIceCandidate([&core, offerer](IceCandidate c) {
    if (auto peer = offerer.lock()) spawnLogged(core, peer->addIceCandidate(std::move(c)));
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
inline bool connectPair(boost::asio::io_context& core, PeerPair& pair, bool negotiated = false) {
  runAwait(core, negotiate(core, pair, negotiated));
  return runUntil(core, [&] { return pair.allOpen(); });
}

inline void closePair(boost::asio::io_context& core, PeerPair& pair) {
  if (pair.offerer) runAwait(core, pair.offerer->close());
  if (pair.answerer) runAwait(core, pair.answerer->close());
}

}  // namespace marrobel::webrtc_test
