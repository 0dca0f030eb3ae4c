// Saves pictures of the window as the program puts it together: the real start-up on the state folder of
// MARROBEL_HOME (its database, preferences and services; the network side stays down), a few stored tasks
// added when the store is empty, the window's states and views wired as the program wires them (the real
// Send and Settings views, questions as Qt dialogs), drawn offscreen. The display language is the
// platform's (LANG). Pictures: send-empty, send-filled, transfers, settings and delete-dialog, each
// "<name>-<tag>.png" in OUTDIR; the filled Send view holds the files of SAMPLES (a folder made when absent).
//
//   QT_QPA_PLATFORM=offscreen MARROBEL_HOME=/tmp/state LANG=zh_CN.UTF-8 marrobel_window_screenshot OUTDIR zh

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/method_channel.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_screen.hpp"
#include "app/screens/home_services.hpp"
#include "app/screens/home_window.hpp"
#include "app/screens/qt_ui_prompts.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"
#include "app/widgets/app_theme.hpp"

#include "app/screens/imports.hpp"

namespace {

using namespace marrobel;
using namespace marrobel::screens;
namespace asio = boost::asio;

// Runs a coroutine on the core thread and blocks the caller until it ends, returning its value or
// rethrowing its exception. It must not be called from the core thread, which would then wait for
// itself. The parameter pack is empty for awaitable<void>, so one handler serves both kinds of
// result.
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

// The same for a plain function, used to touch core objects on their own thread. The function must
// not throw, since nothing here carries an exception back to the caller. Capturing by reference
// works because the call returns only after the function has run.
template <typename F>
void onCore(asio::io_context& io, F function) {
  std::promise<void> done;
  asio::post(io, [&] {
    function();
    done.set_value();
  });
  done.get_future().get();
}

// Builds a task with one file per size. The acknowledged total is spread over the files from the
// front, as a transfer in file order would leave it.
TransferTask sampleTask(const std::string& id, const std::string& peer, TransferDirection direction,
                        TransferTaskStatus status, std::vector<std::int64_t> sizes, std::int64_t acknowledged,
                        DateTime updated) {
  TransferTask task;
  task.taskId = id;
  task.createdAt = updated - std::chrono::minutes(3);
  task.updatedAt = updated;
  task.destinationInstanceId = "instance-" + id;
  task.destinationName = peer;
  task.direction = direction;
  task.status = status;
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    TransferFile file;
    file.id = id + "-" + std::to_string(i);
    file.name = "IMG_" + std::to_string(4100 + i) + ".HEIC";
    file.localPath = "/home/user/Pictures/" + file.name;
    file.size = sizes[i];
    // Each file takes what it can hold and the rest passes on: sizes of 520 and 1 MB with 310 MB
    // acknowledged give 310 and 0, while 24, 18 and 3 MB with 45 MB fill all three.
    file.acknowledgedBytes = std::min(sizes[i], acknowledged);
    acknowledged -= file.acknowledgedBytes;
    files.push_back(std::move(file));
  }
  task.files = makeTransferFileList(std::move(files));
  return task;
}

// Lets the GUI and the core loop run for `ms` milliseconds (view models are coalesced, layouts settle).
void settle(int ms) {
  // A nested event loop keeps painting and queued calls going, which a plain sleep on this thread
  // would stop. The core loop runs on its own thread throughout.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR TAG\n", argv[0]);
    return 2;
  }
  const std::filesystem::path outDir = argv[1];
  const std::string tag = argv[2];
  QApplication app(argc, argv);
  applyAppTheme(app);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  // From here two threads are at work: this one owns the widgets, and the core thread runs the
  // services and the window's states. The guard above keeps the core loop alive while it is idle.
  std::thread core([&] { io.run(); });
  SystemClock clock(io.get_executor());
  auto channels = std::make_shared<MethodChannelBus>(io.get_executor());
  std::unique_ptr<MarrobelApp> root =
      runOnCore(io, startMarrobel(io.get_executor(), clock, AppPaths::fromEnvironment(), channels));
  auto& services = root->services();
  // A state folder that already has tasks is shown as it is, so a second run on the same folder
  // adds nothing.
  if (services.taskStore->tasks().empty()) {
    const DateTime now = marrobel::systemNow();
    const std::int64_t mb = 1000 * 1000;
    // One task for each of five statuses, in both directions, with one overlong device name to
    // show how it is cut. Times are relative to now, so the ages look alike from run to run; 26
    // hours ago always falls on an earlier day.
    const TransferTask samples[] = {
        sampleTask("sample-done", "Office desktop", TransferDirection::outgoing,
                   TransferTaskStatus::completed, {24 * mb, 18 * mb, 3 * mb}, 45 * mb,
                   now - std::chrono::hours(26)),
        sampleTask("sample-recv", "Ann’s iPhone", TransferDirection::incoming,
                   TransferTaskStatus::transferring, {520 * mb, 1 * mb}, 310 * mb,
                   now - std::chrono::minutes(2)),
        sampleTask("sample-paused", "Kitchen laptop with a rather long device name that needs cutting",
                   TransferDirection::outgoing, TransferTaskStatus::paused, {900 * mb}, 270 * mb,
                   now - std::chrono::minutes(20)),
        sampleTask("sample-wait", "Studio Mac mini", TransferDirection::outgoing,
                   TransferTaskStatus::waitingReceiver, {1200}, 0, now - std::chrono::minutes(1)),
        sampleTask("sample-failed", "Living-room PC", TransferDirection::incoming, TransferTaskStatus::failed,
                   {64 * mb}, 12 * mb, now - std::chrono::hours(3)),
    };
    for (const auto& task : samples) runOnCore(io, services.taskStore->upsert(task));
  }

  const DisplayContext display = DisplayContext::platform();
  std::unique_ptr<HomeSender> sender;
  std::unique_ptr<HomeReceiver> receiver;
  std::unique_ptr<HomeTaskLeftovers> leftovers;
  // Built on the core thread, like the services they wrap. The pointers are declared before the
  // window, which takes references to them, and so outlive it.
  onCore(io, [&] {
    sender = makeHomeSender(*services.sender);
    receiver = makeHomeReceiver(*services.receiver);
    leftovers = makeHomeTaskLeftovers(*services.receiveStorage, *services.sourceFiles);
  });
  HomeWindow home(io.get_executor(), clock, display,
                  HomeWindow::Services{.taskStore = *services.taskStore,
                                       .signaling = *services.signaling,
                                       .preferences = *services.preferences,
                                       .trustedDevices = *services.trustedDevices,
                                       .preparation = *services.filePreparation,
                                       .sourceFiles = *services.sourceFiles,
                                       .sender = *sender,
                                       .receiver = *receiver,
                                       .leftovers = *leftovers});
  HomeScreen screen(display, home.actions());
  screen.resize(1180, 760);
  QtUiPrompts prompts(&screen, display);
  HomeWindowPages pages(io.get_executor(), &screen);
  std::shared_ptr<const HomeViewModel> first;
  // The states are created on the core thread and hand back the first view model. The views are
  // installed and the model shown on this thread afterwards, since widgets belong to it and the
  // views need the states.
  onCore(io, [&] { first = home.createStates(&screen, prompts, pages); });
  home.installViews(&screen);
  screen.showModel(first);
  screen.show();
  bool saved = true;
  // Draws the widget into an image and writes it. A failure is noted for the exit code and the run
  // goes on, so the other pictures are still made.
  auto save = [&](QWidget& widget, const std::string& name) {
    const auto file = outDir / (name + "-" + tag + ".png");
    if (!widget.grab().save(QString::fromStdString(file.string()))) {
      std::fprintf(stderr, "could not save %s\n", file.string().c_str());
      saved = false;
    }
  };
  auto showTab = [&](HomeTab tab) {
    // As a mouse click does: the item takes the focus, then selects its view.
    screen.navItem(static_cast<int>(tab))->setFocus(Qt::MouseFocusReason);
    screen.navItem(static_cast<int>(tab))->click();
    // Gives the new view time to be laid out and filled before the caller takes its picture.
    settle(400);
  };

  settle(600);
  save(screen, "send-empty");

  // A selection as a drop gives it: loose files and a folder.
  std::filesystem::path samples = std::getenv("SAMPLES") ? std::getenv("SAMPLES") : (outDir / "samples");
  // Sample files are made only when the folder is absent; a folder given in SAMPLES that exists is
  // used untouched.
  if (!std::filesystem::exists(samples)) {
    std::filesystem::create_directories(samples / "Photos");
    std::ofstream(samples / "Quarterly report with a rather long name that needs cutting at the end.pdf")
        << "x";
    std::ofstream(samples / "会议记录.txt") << "x";
    for (int i = 0; i < 3; ++i)
      std::ofstream(samples / "Photos" / ("IMG_41" + std::to_string(i) + ".jpg")) << "x";
  }
  std::vector<std::string> dropped;
  for (const auto& entry : std::filesystem::directory_iterator(samples))
    dropped.push_back(entry.path().string());
  // Directory iteration has no fixed order, so sorting keeps the list the same between runs. Only
  // the top level is listed: "Photos" goes in as one entry, as a dropped folder would.
  std::sort(dropped.begin(), dropped.end());
  // Waits until the whole drop has been handled, unlike startDrop further down.
  runOnCore(io, home.sendState()->drop(dropped));
  settle(600);
  save(screen, "send-filled");

  showTab(HomeTab::transfers);
  save(screen, "transfers");
  showTab(HomeTab::settings);
  save(screen, "settings");

  // The delete question of a finished task, as a Qt dialog over the window; dismissed afterwards.
  showTab(HomeTab::transfers);
  // Spawned and not awaited: the deletion waits for the answer to a dialog, and the dialog needs
  // this thread's event loop. With runOnCore both sides would wait for each other.
  onCore(io, [&] {
    spawnLogged(io.get_executor(), home.presenter()->deleteTaskById("sample-done"), "Deleting a transfer");
  });
  settle(600);
  QDialog* question = nullptr;
  // The dialog is not returned to this code, so it is looked up among the top-level widgets by
  // object name. Hidden ones are passed over.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("question") && widget->isVisible()) {
      question = qobject_cast<QDialog*>(widget);
    }
  }
  if (question == nullptr) {
    std::fprintf(stderr, "the delete question was not shown\n");
    saved = false;
  } else {
    save(*question, "delete-dialog");
    // Rejecting the dialog lets the waiting deletion go on without a yes, and the short wait gives
    // it time to finish before the shutdown.
    question->reject();
    settle(200);
  }

  // Closing the window while a dropped folder is still walked (WALK_TREE, a large folder): the walk is
  // cancelled and the program ends cleanly.
  if (const char* tree = std::getenv("WALK_TREE")) {
    showTab(HomeTab::send);
    // Returns while the walk is still going on, which is the state the shutdown below has to meet.
    onCore(io, [&] { home.sendState()->startDrop({tree}); });
    bool walking = false;
    // Up to 200 round trips to the core thread with no delay between them, stopping at the first
    // that finds the walk running.
    for (int i = 0; i < 200 && !walking; ++i) {
      onCore(io, [&] { walking = home.sendState()->picking(); });
    }
    if (!walking) {
      std::fprintf(stderr, "the folder walk did not start\n");
      saved = false;
    }
    std::fprintf(stderr, "closing the window while a folder is walked\n");
  }
  // The shutdown order matters. The window's states are disposed first, so that they stop using
  // the services; then the services shut down while the core loop still runs to carry their work.
  // The states are destroyed on the core thread before root, which owns the services, is released.
  onCore(io, [&] { home.dispose(); });
  runOnCore(io, root->dispose());
  onCore(io, [&] { home.destroyStates(); });
  root.reset();
  // Only now may the core loop run out of work and return, which join waits for. Released earlier,
  // it could end before the steps above, which block until it has run them.
  guard.reset();
  core.join();
  // The exit code is 1 when a picture was not saved, the delete question did not appear or the
  // folder walk was not seen to start.
  return saved ? 0 : 1;
}
