// Receives one transfer through the window, as a user does: the program's own start-up on the state folder of
// MARROBEL_HOME with the network side up, the incoming-transfer dialog wired as the program wires it, drawn
// offscreen. When the dialog opens, the keyboard ticks the trust box and presses Enter; the folder panel that
// follows gets SAVE_FOLDER. The tool then waits for the receiver to finish the task.
//
// Output lines: "instance <id>" once the network side is up, "dialog <title>", "accepted <save folder>",
// "completed <task>" and "trusted <yes|no>"; with QUIT_FILE set it then runs on until that file exists. Exit
// status 0 when the task completed and the sender was
// trusted.
//
//   QT_QPA_PLATFORM=offscreen MARROBEL_HOME=/tmp/b SAVE_FOLDER=/tmp/in marrobel_incoming_window [SECONDS]

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTest>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/method_channel.hpp"
#include "app/screens/incoming_request_dialog.hpp"
#include "app/screens/qt_ui_prompts.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/widgets/app_theme.hpp"

#include "app/screens/imports.hpp"

namespace {

using namespace marrobel;
using namespace marrobel::screens;
namespace asio = boost::asio;

template <typename T>
T runOnCore(asio::io_context& io, asio::awaitable<T> operation) {
  std::promise<T> promise;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, auto... value) {
    if (error) {
      promise.set_exception(error);
    } else {
      promise.set_value(std::move(value)...);
    }
  });
  return promise.get_future().get();
}

template <typename T>
T onCore(asio::io_context& io, std::function<T()> function) {
  std::promise<T> done;
  asio::post(io, [&] {
    if constexpr (std::is_void_v<T>) {
      function();
      done.set_value();
    } else {
      done.set_value(function());
    }
  });
  return done.get_future().get();
}

void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Runs the GUI's events until `done` holds or the deadline passes.
bool waitFor(const QElapsedTimer& clock, qint64 limitMs, const std::function<bool()>& done) {
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(20);
  }
  return true;
}

QFileDialog* folderPanel() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("folderPanel") && widget->isVisible()) {
      return qobject_cast<QFileDialog*>(widget);
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 limitMs = (argc > 1 ? std::atoi(argv[1]) : 90) * 1000LL;
  const char* saveFolder = std::getenv("SAVE_FOLDER");
  if (saveFolder == nullptr) {
    std::fprintf(stderr, "SAVE_FOLDER is not set\n");
    return 2;
  }
  QApplication app(argc, argv);
  applyAppTheme(app);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread core([&] { io.run(); });
  SystemClock clock(io.get_executor());
  auto channels = std::make_shared<MethodChannelBus>(io.get_executor());
  std::unique_ptr<MarrobelApp> root =
      runOnCore(io, startMarrobel(io.get_executor(), clock, AppPaths::fromEnvironment(), channels));
  auto& services = root->services();
  const DisplayContext display = DisplayContext::platform();

  QWidget window;
  window.resize(900, 700);
  window.show();
  QtUiPrompts prompts(&window, display);
  SignalingClient& signaling = *services.signaling;
  IncomingRequestBinding incoming(
      io.get_executor(), clock, display,
      IncomingRequestServices{.receiver = *services.receiver,
                              .prompts = prompts,
                              .pairingCode = [&signaling](const std::string& key) {
                                return signaling.identity().pairingCode(key);
                              }});
  IncomingRequestHost* host = incoming.make(&window);

  onCore<void>(io, [&] { root->afterFirstFrame(); });
  runOnCore(io, root->bringNetworkUp());
  line("instance " + onCore<std::string>(io, [&] { return signaling.instanceId(); }));

  int status = 1;
  QElapsedTimer elapsed;
  elapsed.start();
  std::string taskId;
  if (!waitFor(elapsed, limitMs, [&] { return host->dialog() != nullptr; })) {
    std::fprintf(stderr, "no incoming-transfer dialog opened\n");
  } else {
    IncomingRequestDialog* dialog = host->dialog();
    line("dialog " + dialog->windowTitle().toStdString());
    dialog->activateWindow();
    (void)QTest::qWaitForWindowActive(dialog);
    if (dialog->trustBox() != nullptr) {
      dialog->trustBox()->setFocus();
      QTest::keyClick(dialog->trustBox(), Qt::Key_Space);
    }
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Return);
    if (!waitFor(elapsed, limitMs, [] { return folderPanel() != nullptr; })) {
      std::fprintf(stderr, "the folder panel did not open\n");
    } else {
      QFileDialog* panel = folderPanel();
      // A folder panel accepted without a name chosen in it answers the folder it shows.
      panel->setDirectory(QString::fromLocal8Bit(saveFolder));
      static_cast<QDialog*>(panel)->accept();
      bool accepted = waitFor(elapsed, limitMs, [&] {
        return onCore<bool>(io, [&] {
          const auto& active = services.receiver->activeTask;
          if (active) taskId = active->taskId;
          return active.has_value();
        });
      });
      if (accepted) {
        line("accepted " + onCore<std::string>(io, [&] {
               return services.receiver->activeTask->saveDirectory.value_or("");
             }));
      }
      bool completed = accepted && waitFor(elapsed, limitMs, [&] {
                         return onCore<bool>(io, [&] {
                           const auto& active = services.receiver->activeTask;
                           return active && active->status == TransferTaskStatus::completed;
                         });
                       });
      bool closed = waitFor(elapsed, limitMs, [&] { return host->dialog() == nullptr; });
      if (completed) line("completed " + taskId);
      const bool trusted = onCore<bool>(io, [&] {
        for (const auto& device : services.trustedDevices->devices()) {
          if (device.acceptIncoming) return true;
        }
        return false;
      });
      line(std::string("trusted ") + (trusted ? "yes" : "no"));
      if (!closed) std::fprintf(stderr, "the dialog did not close\n");
      status = completed && trusted && closed ? 0 : 1;
      // The sender finishes its side while this one still runs: the tool ends when QUIT_FILE appears.
      if (const char* quit = std::getenv("QUIT_FILE")) {
        waitFor(elapsed, limitMs + 60000, [quit] { return std::filesystem::exists(quit); });
      }
    }
  }

  onCore<void>(io, [&] { incoming.dispose(); });
  runOnCore(io, root->dispose());
  root.reset();
  guard.reset();
  core.join();
  return status;
}
