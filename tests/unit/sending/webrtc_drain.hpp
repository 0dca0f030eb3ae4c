#pragma once

// The WebRTC stack finishes its work on threads of its own and posts the results to the core loop: a test
// whose sender may still be making a connection drains that work before its core loop goes.

#include <boost/asio/io_context.hpp>

#include "app/platform/webrtc/gst_support.hpp"

namespace marrobel::testing {

// Runs the core loop and the stack's worker in turn until neither has anything left.
inline void drainWebRtcWork(boost::asio::io_context& io) {
  for (int round = 0; round < 1000; ++round) {
    webrtc::detail::GstWorker::instance().waitIdle();
    io.restart();
    if (io.poll() == 0) {
      webrtc::detail::GstWorker::instance().waitIdle();
      io.restart();
      if (io.poll() == 0) return;
    }
  }
}

}  // namespace marrobel::testing
