// The host program: the Qt application and its window, the core loop that runs the library, the platform
// channels the library calls, and the network-change reports.
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "app/app.hpp"
#include "app/l10n/locale.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/method_channel.hpp"
#include "app/screens/devices_view.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_screen.hpp"
#include "app/screens/home_services.hpp"
#include "app/screens/home_window.hpp"
#include "app/screens/incoming_request_dialog.hpp"
#include "app/screens/qt_ui_prompts.hpp"
#include "app/screens/task_detail_view.hpp"
#include "app/screens/trust_pairing_dialog.hpp"
#include "app/screens/trust_pairing_state.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/heap.hpp"
#include "app/utils/log.hpp"
#include "app/widgets/app_theme.hpp"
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
  restartWithHugePageHeap(argv);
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

  applyAppTheme(app);
  const DisplayContext display = DisplayContext::platform();
  // The window's states live on the core loop; the window posts each user action to them.
  auto& services = root->services();
  std::unique_ptr<HomeSender> homeSender;
  std::unique_ptr<HomeReceiver> homeReceiver;
  std::unique_ptr<HomeTaskLeftovers> leftovers;
  std::unique_ptr<DetailSession> detailSender;
  std::unique_ptr<DetailSession> detailReceiver;
  std::unique_ptr<TaskDetailPages> detailPages;
  std::unique_ptr<DevicesBinding> devices;
  std::unique_ptr<IncomingRequestBinding> incoming;
  std::unique_ptr<TrustPairingState> pairing;
  core.callSync([&] {
    homeSender = makeHomeSender(*services.sender);
    homeReceiver = makeHomeReceiver(*services.receiver);
    leftovers = makeHomeTaskLeftovers(*services.receiveStorage, *services.sourceFiles);
  });
  HomeWindow home(core.executor(), clock, display,
                  HomeWindow::Services{.taskStore = *services.taskStore,
                                       .signaling = *services.signaling,
                                       .preferences = *services.preferences,
                                       .trustedDevices = *services.trustedDevices,
                                       .preparation = *services.filePreparation,
                                       .sourceFiles = *services.sourceFiles,
                                       .sender = *homeSender,
                                       .receiver = *homeReceiver,
                                       .leftovers = *leftovers});
  MainWindow window(display, home.actions());
  // Questions and panels are Qt dialogs over the window; they outlive the states that ask them.
  QtUiPrompts prompts(&window, display);
  HomeWindowPages pages(core.executor(), window.home());
  QtPairingDialogHost pairingDialogs(core.executor(), &window);
  std::shared_ptr<const HomeViewModel> firstModel;
  core.callSync([&] {
    firstModel = home.createStates(window.home(), prompts, pages);
    detailSender = makeDetailSession(*services.sender);
    detailReceiver = makeDetailSession(*services.receiver);
    SignalingClient& signaling = *services.signaling;
    detailPages = std::make_unique<TaskDetailPages>(
        core.executor(), clock, display,
        TaskDetailServices{
            .taskStore = *services.taskStore,
            .signaling = signaling,
            .trustedDevices = *services.trustedDevices,
            .sender = *detailSender,
            .receiver = *detailReceiver,
            .pages = pages,
            .pairingCode =
                [&signaling](const std::string& key) { return signaling.identity().pairingCode(key); },
            .deleteTask = [&home](std::string taskId) -> boost::asio::awaitable<bool> {
              HomePresenter* presenter = home.presenter();
              if (!presenter || presenter->disposed()) co_return false;
              co_return co_await presenter->deleteTaskById(std::move(taskId));
            }});
    devices = std::make_unique<DevicesBinding>(core.executor(), clock, display,
                                               DevicesServices{.trustedDevices = *services.trustedDevices,
                                                               .signaling = signaling,
                                                               .prompts = prompts,
                                                               .pages = pages});
    incoming = std::make_unique<IncomingRequestBinding>(
        core.executor(), clock, display,
        IncomingRequestServices{.receiver = *services.receiver,
                                .prompts = prompts,
                                .pairingCode = [&signaling](const std::string& key) {
                                  return signaling.identity().pairingCode(key);
                                }});
    // Pairing requests of nearby devices reach the user as a dialog over the window.
    pairing =
        std::make_unique<TrustPairingState>(core.executor(), display,
                                            TrustPairingServices{.messenger = signaling,
                                                                 .identity = signaling.identity(),
                                                                 .trustedDevices = *services.trustedDevices,
                                                                 .prompts = prompts,
                                                                 .pages = pages,
                                                                 .dialogs = pairingDialogs});
  });
  home.installViews(window.home());
  window.home()->setView(HomeTab::devices, devices->make(nullptr));
  window.home()->setTaskPageMaker(
      [&detailPages](const std::string& taskId, QWidget* parent, std::function<void()> back) {
        return detailPages->make(taskId, parent, std::move(back));
      });
  // Transfer requests that wait for the user open their dialog over the window.
  incoming->make(&window);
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
      home.dispose();
      detailPages->dispose();
      devices->dispose();
      incoming->dispose();
      pairing->dispose();
      co_await root->dispose();
      home.destroyStates();
      pairing.reset();
      root.reset();
    }());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Marrobel shutdown: %s\n", errorText(error).c_str());
    status = status == 0 ? 1 : status;
  }
  core.stop();
  return status;
}
