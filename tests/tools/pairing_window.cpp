// Answers one trust pairing request through the window, as a user does: the program's own start-up on the
// state folder of MARROBEL_HOME with the network side up, and the pairing watcher and its dialog wired as the
// program wires them, drawn offscreen. When the dialog opens, the tool reads the code it shows and answers
// with the keyboard: with ANSWER=trust it ticks the confirmation box, opens the folder panel (which gets
// TRUST_FOLDER) and presses "Trust device"; with ANSWER=reject it presses "Reject".
//
// Output lines: "instance <id>" once the network side is up, "dialog <title>", "code <code shown>",
// "folder <path shown>" (trust), "closed", "notice <text>" for the window's notices, then "trusted <yes|no>"
// (the requester is among the devices this one takes transfers from). Exit status 0 when the dialog closed
// with the answer given and the trust is as the answer says. With QUIT_FILE set it then runs on until that
// file exists.
//
//   QT_QPA_PLATFORM=offscreen MARROBEL_HOME=/tmp/a ANSWER=trust TRUST_FOLDER=/tmp/in marrobel_pairing_window
//   [SECONDS]

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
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
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/method_channel.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/qt_ui_prompts.hpp"
#include "app/screens/trust_pairing_dialog.hpp"
#include "app/screens/trust_pairing_state.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/widgets/app_theme.hpp"
#include "app/widgets/pairing_code_box.hpp"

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

// The window's pages as far as pairing uses them: its notices become output lines.
class NoticeLines final : public WindowPages {
 public:
  boost::asio::awaitable<void> openTask(std::string) override { co_return; }
  void showNotice(std::string text) override { line("notice " + text); }
};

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

// Presses a control as the keyboard does: focus, then the space bar.
void press(QWidget* control) {
  control->setFocus();
  QTest::keyClick(control, Qt::Key_Space);
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 limitMs = (argc > 1 ? std::atoi(argv[1]) : 90) * 1000LL;
  const std::string answer = std::getenv("ANSWER") != nullptr ? std::getenv("ANSWER") : "";
  const char* trustFolder = std::getenv("TRUST_FOLDER");
  if ((answer != "trust" && answer != "reject") || (answer == "trust" && trustFolder == nullptr)) {
    std::fprintf(stderr, "set ANSWER to trust (with TRUST_FOLDER) or reject\n");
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
  NoticeLines pages;
  QtPairingDialogHost pairingDialogs(io.get_executor(), &window);
  SignalingClient& signaling = *services.signaling;
  std::unique_ptr<TrustPairingState> pairing = onCore<std::unique_ptr<TrustPairingState>>(io, [&] {
    return std::make_unique<TrustPairingState>(
        io.get_executor(), display,
        TrustPairingServices{.messenger = signaling,
                             .identity = signaling.identity(),
                             .trustedDevices = *services.trustedDevices,
                             .prompts = prompts,
                             .pages = pages,
                             .dialogs = pairingDialogs});
  });

  onCore<void>(io, [&] { root->afterFirstFrame(); });
  runOnCore(io, root->bringNetworkUp());
  line("instance " + onCore<std::string>(io, [&] { return signaling.instanceId(); }));

  int status = 1;
  QElapsedTimer elapsed;
  elapsed.start();
  std::string requester;
  if (!waitFor(elapsed, limitMs, [&] { return pairingDialogs.current() != nullptr; })) {
    std::fprintf(stderr, "no pairing dialog opened\n");
  } else {
    TrustPairingDialog* dialog = pairingDialogs.current();
    requester = onCore<std::string>(io, [&] {
      auto state = pairing->dialog();
      return state ? state->requester().instanceId : std::string();
    });
    line("dialog " + dialog->findChild<QLabel*>(QStringLiteral("pairingTitle"))->text().toStdString());
    line("code " + dialog->codeBox()->code().toStdString());
    dialog->activateWindow();
    (void)QTest::qWaitForWindowActive(dialog);
    bool answered = false;
    if (answer == "reject") {
      press(dialog->rejectButton());
      answered = true;
    } else {
      press(dialog->confirmBox());
      press(dialog->folderButton());
      if (!waitFor(elapsed, limitMs, [] { return folderPanel() != nullptr; })) {
        std::fprintf(stderr, "the folder panel did not open\n");
      } else {
        QFileDialog* panel = folderPanel();
        // A folder panel accepted without a name chosen in it answers the folder it shows.
        panel->setDirectory(QString::fromLocal8Bit(trustFolder));
        static_cast<QDialog*>(panel)->accept();
        if (!waitFor(elapsed, limitMs, [&] { return dialog->trustButton()->isEnabled(); })) {
          std::fprintf(stderr, "\"Trust device\" was not enabled: %s\n",
                       dialog->errorLine()->text().toStdString().c_str());
        } else {
          line("folder " + dialog->folderPath()->text().toStdString());
          press(dialog->trustButton());
          answered = true;
        }
      }
    }
    const bool closed =
        answered && waitFor(elapsed, limitMs, [&] { return pairingDialogs.current() == nullptr; });
    if (closed) line("closed");
    // The notice follows the answer's send.
    waitFor(elapsed, std::min(limitMs, elapsed.elapsed() + 3000),
            [&] { return onCore<bool>(io, [&] { return !pairing->pairingClientId(); }); });
    const bool trusted = onCore<bool>(io, [&] {
      const auto device = services.trustedDevices->find(requester);
      return device && device->acceptIncoming;
    });
    line(std::string("trusted ") + (trusted ? "yes" : "no"));
    status = closed && trusted == (answer == "trust") ? 0 : 1;
    if (const char* quit = std::getenv("QUIT_FILE")) {
      waitFor(elapsed, limitMs + 60000, [quit] { return std::filesystem::exists(quit); });
    }
  }

  onCore<void>(io, [&] { pairing->dispose(); });
  runOnCore(io, root->dispose());
  onCore<void>(io, [&] { pairing.reset(); });
  root.reset();
  guard.reset();
  core.join();
  return status;
}
