// The host program: the Qt application and its window, the core loop that runs the library, the platform
// channels the library calls, and the network-change reports.
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "app/app.hpp"
#include "app/l10n/locale.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/method_channel.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_screen.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/heap.hpp"
#include "app/utils/log.hpp"
#include "core_loop.hpp"
#include "host/imports.hpp"
#include "host_channels.hpp"
#include "main_window.hpp"
#include "network_monitor.hpp"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
}

bool showsDialogs() {
  return QGuiApplication::platformName() != QStringLiteral("offscreen");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marrobel;
  using namespace marrobel::host;
  tuneHeapForLargeMessages();
  raiseDescriptorLimit();
  // SIGTERM and SIGINT end the program the same way as closing the window. The handler is in place before
  // anything else starts, so a signal that comes while the program is still starting is not lost: it is
  // kept in the pipe and acted on once the event loop runs.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Marrobel"));
  QApplication::setQuitOnLastWindowClosed(true);

  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    [[maybe_unused]] ssize_t ignored = read(signalPipe[0], &byte, 1);
    QApplication::quit();
  });

  CoreLoop core;
  SystemClock clock(core.executor());
  auto channels = std::make_shared<MethodChannelBus>(core.executor());
  HostChannels hostChannels(*channels);

  std::unique_ptr<MarrobelApp> root;
  try {
    root = core.runSync(startMarrobel(core.executor(), clock, AppPaths::fromEnvironment(), channels));
  } catch (const std::exception& error) {
    std::string message = std::string("Marrobel could not start: ") + errorText(error);
    std::fprintf(stderr, "%s\n", message.c_str());
    if (showsDialogs()) {
      QMessageBox::critical(nullptr, QStringLiteral("Marrobel"), QString::fromStdString(message));
    }
    core.stop();
    return 1;
  }

  MainWindow window;
  QPointer<HomeScreen> home = window.home();
  std::unique_ptr<HomePresenter> presenter;
  std::shared_ptr<const HomeViewModel> firstModel;
  bool chinese = platformLanguageCode() == "zh";
  core.callSync([&] {
    auto& services = root->services();
    presenter =
        std::make_unique<HomePresenter>(core.executor(), clock, *services.taskStore, *services.signaling,
                                        chinese, [home](std::shared_ptr<const HomeViewModel> model) {
                                          if (!home) return;
                                          QMetaObject::invokeMethod(
                                              home.data(),
                                              [home, model] {
                                                if (home) home->showModel(model);
                                              },
                                              Qt::QueuedConnection);
                                        });
    firstModel = presenter->build();
  });
  window.home()->showModel(firstModel);
  window.show();
  window.centre();
  logInfo("Marrobel is running");

  // After the first frame: clean up part files of canceled incoming tasks, then bring the network side up.
  QTimer::singleShot(0, &window, [&] {
    boost::asio::post(core.context(), [&] {
      root->afterFirstFrame();
      spawnLogged(core.executor(), root->bringNetworkUp(), "Bringing the network side up");
    });
  });

  NetworkMonitor monitor([&channels] {
    MethodMap arguments{{"type", MethodValue("networkChanged")},
                        {"message", MethodValue("The network connection changed")}};
    channels->invokeLibrary("marrobel/hotspot", "hotspotEvent", MethodValue(std::move(arguments)));
  });
  monitor.start();

  int status = app.exec();

  // Shutdown: no more network reports, then the root disposes every service; the task store finishes its
  // queued writes before the database closes.
  monitor.stop();
  try {
    core.runSync([&]() -> boost::asio::awaitable<void> {
      presenter->dispose();
      co_await root->dispose();
      presenter.reset();
      root.reset();
    }());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Marrobel shutdown: %s\n", errorText(error).c_str());
    status = status == 0 ? 1 : status;
  }
  core.stop();
  return status;
}
