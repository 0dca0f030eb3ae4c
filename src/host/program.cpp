/*
 * Builds the whole running program and takes it down again, working across two threads: Qt objects
 * are made on the thread that constructs Program, while states and services are made and used on
 * the core loop. The constructor therefore alternates between the two, each stage using what the
 * one before it produced, and ends by showing the window, queuing the network start and starting
 * the network monitor. The shutdown path goes the other way: reports stop first, then states and
 * services are disposed on the core loop, and the loop itself stops last.
 */
#include "program.hpp"

#include <QTimer>
#include <cstdio>

#include "app/l10n/locale.hpp"
#include "app/platform/app_paths.hpp"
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

namespace marrobel::host {

namespace {

// Runs the library's startup coroutine on the core loop and blocks until it yields the app object
// or throws.
std::unique_ptr<MarrobelApp> startLibrary(CoreLoop& core, Clock& clock,
                                          const std::shared_ptr<MethodChannelBus>& channels) {
  try {
    return core.runSync(startMarrobel(core.executor(), clock, AppPaths::fromEnvironment(), channels));
  } catch (...) {
    // This runs inside Program's initializer list, so after a throw ~Program never runs and only
    // the members already built are destroyed. Stopping the loop here comes before hostChannels_,
    // channels_ and clock_ go.
    core.stop();
    throw;
  }
}

}  // namespace

void Program::prepareProcess(char** argv) {
  // Goes first because a restart enters main again from the top, and anything done before it would
  // be done twice.
  restartWithHugePageHeap(argv);
  tuneHeapForLargeMessages();
  raiseDescriptorLimit();
}

// The initializers follow the declaration order in the class: the clock and the channel bus need
// the core's executor, and hostChannels_ is built on the bus before the library starts with that
// same bus.
Program::Program(QApplication& app)
    : clock_(core_.executor()),
      channels_(std::make_shared<MethodChannelBus>(core_.executor())),
      hostChannels_(*channels_),
      root_(startLibrary(core_, clock_, channels_)) {
  applyAppTheme(app);
  display_ = DisplayContext::platform();
  // The window's states live on the core loop; the window posts each user action to them.
  auto& services = root_->services();
  // The call has to finish before the constructor goes on, since the lambda captures locals by
  // reference and the HomeWindow built next dereferences all three pointers set here.
  core_.callSync([&] {
    homeSender_ = makeHomeSender(*services.sender);
    homeReceiver_ = makeHomeReceiver(*services.receiver);
    leftovers_ = makeHomeTaskLeftovers(*services.receiveStorage, *services.sourceFiles);
  });
  home_ = std::make_unique<HomeWindow>(core_.executor(), clock_, display_,
                                       HomeWindow::Services{.taskStore = *services.taskStore,
                                                            .signaling = *services.signaling,
                                                            .preferences = *services.preferences,
                                                            .trustedDevices = *services.trustedDevices,
                                                            .preparation = *services.filePreparation,
                                                            .sourceFiles = *services.sourceFiles,
                                                            .sender = *homeSender_,
                                                            .receiver = *homeReceiver_,
                                                            .leftovers = *leftovers_});
  window_ = std::make_unique<MainWindow>(display_, home_->actions());
  // Questions and panels are Qt dialogs over the window; they outlive the states that ask them.
  prompts_ = std::make_unique<QtUiPrompts>(window_.get(), display_);
  pages_ = std::make_unique<HomeWindowPages>(core_.executor(), window_->home());
  pairingDialogs_ = std::make_unique<QtPairingDialogHost>(core_.executor(), window_.get());
  // A second visit to the core loop, because these states need the window, prompts and pages that
  // were just made on the Qt side.
  core_.callSync([&] {
    // Kept in a member to carry the first model from the core loop back to the constructor's
    // thread, which shows it once the views are installed.
    firstModel_ = home_->createStates(window_->home(), *prompts_, *pages_);
    detailSender_ = makeDetailSession(*services.sender);
    detailReceiver_ = makeDetailSession(*services.receiver);
    SignalingClient& signaling = *services.signaling;
    HomeWindow& home = *home_;
    detailPages_ = std::make_unique<TaskDetailPages>(
        core_.executor(), clock_, display_,
        TaskDetailServices{
            .taskStore = *services.taskStore,
            .signaling = signaling,
            .trustedDevices = *services.trustedDevices,
            .sender = *detailSender_,
            .receiver = *detailReceiver_,
            .pages = *pages_,
            .pairingCode =
                [&signaling](const std::string& key) { return signaling.identity().pairingCode(key); },
            .deleteTask = [&home](std::string taskId) -> boost::asio::awaitable<bool> {
              // The presenter is looked up at each call instead of being captured, as it can be
              // absent or already disposed; the deletion then answers false and nothing is
              // deleted.
              HomePresenter* presenter = home.presenter();
              if (!presenter || presenter->disposed()) co_return false;
              co_return co_await presenter->deleteTaskById(std::move(taskId));
            }});
    devices_ = std::make_unique<DevicesBinding>(core_.executor(), clock_, display_,
                                                DevicesServices{.trustedDevices = *services.trustedDevices,
                                                                .signaling = signaling,
                                                                .prompts = *prompts_,
                                                                .pages = *pages_});
    incoming_ = std::make_unique<IncomingRequestBinding>(
        core_.executor(), clock_, display_,
        IncomingRequestServices{.receiver = *services.receiver,
                                .prompts = *prompts_,
                                .pairingCode = [&signaling](const std::string& key) {
                                  return signaling.identity().pairingCode(key);
                                }});
    // Pairing requests of nearby devices reach the user as a dialog over the window.
    pairing_ =
        std::make_unique<TrustPairingState>(core_.executor(), display_,
                                            TrustPairingServices{.messenger = signaling,
                                                                 .identity = signaling.identity(),
                                                                 .trustedDevices = *services.trustedDevices,
                                                                 .prompts = *prompts_,
                                                                 .pages = *pages_,
                                                                 .dialogs = *pairingDialogs_});
  });
  home_->installViews(window_->home());
  window_->home()->setView(HomeTab::devices, devices_->make(nullptr));
  window_->home()->setTaskPageMaker(
      [this](const std::string& taskId, QWidget* parent, std::function<void()> back) {
        return detailPages_->make(taskId, parent, std::move(back));
      });
  // Transfer requests that wait for the user open their dialog over the window.
  incoming_->make(window_.get());
  // The model goes in before show(), so the window already has its content when it first appears.
  window_->home()->showModel(firstModel_);
  window_->show();
  window_->centre();
  logInfo("Marrobel is running");

  // After the first frame: clean up part files of canceled incoming tasks, then bring the network side up.
  QTimer::singleShot(0, window_.get(), [this] {
    // The timer fires on the Qt thread once the event loop runs, and not at all if the window is
    // gone by then. The post moves the work to the core loop, where afterFirstFrame() is called
    // before the network coroutine is spawned.
    boost::asio::post(core_.context(), [this] {
      root_->afterFirstFrame();
      spawnLogged(core_.executor(), root_->bringNetworkUp(), "Bringing the network side up");
    });
  });

  // The callback runs on the monitor's own thread, so it holds its own share of the bus and
  // touches no other member of Program.
  monitor_ = std::make_unique<NetworkMonitor>([channels = channels_] {
    MethodMap arguments{{"type", MethodValue("networkChanged")},
                        {"message", MethodValue("The network connection changed")}};
    channels->invokeLibrary("marrobel/hotspot", "hotspotEvent", MethodValue(std::move(arguments)));
  });
  // A false result is not fatal: the monitor has logged the reason, and the program runs on
  // without these reports.
  monitor_->start();
}

// Does not call shutdown(); the members simply go in reverse order, from monitor_ to core_.
Program::~Program() = default;

bool Program::shutdown() {
  // Joins the monitor thread, so no network event can enter the bus while the states are being
  // disposed.
  monitor_->stop();
  bool ok = true;
  try {
    // The closure is a temporary that lives until the end of this full expression; the coroutine
    // can use its captured pointer because runSync waits for it to finish.
    core_.runSync([this]() -> boost::asio::awaitable<void> {
      home_->dispose();
      detailPages_->dispose();
      devices_->dispose();
      incoming_->dispose();
      pairing_->dispose();
      co_await root_->dispose();
      // Objects built on the library's services are destroyed before root_, and all of this
      // happens while the core loop still runs. Once root_ is reset, root() must not be called.
      home_->destroyStates();
      pairing_.reset();
      root_.reset();
    }());
  } catch (const std::exception& error) {
    // An exception skips the remaining steps of the coroutine: if root_->dispose() throws, root_
    // is not reset here and lives until ~Program. The loop is still stopped below.
    std::fprintf(stderr, "Marrobel shutdown: %s\n", errorText(error).c_str());
    ok = false;
  }
  core_.stop();
  return ok;
}

}  // namespace marrobel::host
