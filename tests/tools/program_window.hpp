#pragma once

// What the tools that drive the program's own window share: starting the program with its network side up,
// running a function on its core loop from the GUI thread, waiting on the GUI's events for a condition, and
// printing one result line.

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "app/services/signaling/signaling_client.hpp"
#include "host/core_loop.hpp"
#include "host/program.hpp"

namespace marrobel::window_tools {

// Runs the function on the core loop and waits for its result.
template <typename T>
T onCore(host::CoreLoop& core, std::function<T()> function) {
  std::promise<T> done;
  boost::asio::post(core.context(), [&] {
    if constexpr (std::is_void_v<T>) {
      function();
      done.set_value();
    } else {
      done.set_value(function());
    }
  });
  return done.get_future().get();
}

// Runs the GUI's events until `done` holds (true) or the clock passes the limit (false).
inline bool waitFor(const QElapsedTimer& clock, qint64 limitMs, const std::function<bool()>& done) {
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QTest::qWait(20);
  }
  return true;
}

// One line of the tool's output, seen at once by the script that reads it.
inline void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Starts the program, its window shown, and waits until its network side is up, then prints "instance <id>".
// None, with the reason on standard error, when it cannot start or does not come up within the limit.
inline std::unique_ptr<host::Program> startOnline(QApplication& app, qint64 limitMs) {
  std::unique_ptr<host::Program> program;
  try {
    program = std::make_unique<host::Program>(app);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Marrobel could not start: %s\n", error.what());
    return nullptr;
  }
  signaling::SignalingClient& signaling = *program->root().services().signaling;
  QElapsedTimer started;
  started.start();
  if (!waitFor(started, limitMs, [&] {
        return onCore<bool>(program->core(), [&] { return signaling.httpPort().has_value(); });
      })) {
    std::fprintf(stderr, "the network side did not come up\n");
    program->shutdown();
    return nullptr;
  }
  line("instance " + onCore<std::string>(program->core(), [&] { return signaling.instanceId(); }));
  return program;
}

}  // namespace marrobel::window_tools
