// Saves a picture of the window's Transfers view as the program builds it: the real start-up on the state
// folder of MARROBEL_HOME (its database, preferences and services; the network side stays down), a few
// stored tasks added when the store is empty, the window's state over the real sender, receiver and store,
// and the window drawn offscreen. The display language is the platform's (LANG).
//
//   QT_QPA_PLATFORM=offscreen MARROBEL_HOME=/tmp/state LANG=zh_CN.UTF-8 marrobel_window_screenshot out.png

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/method_channel.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_screen.hpp"
#include "app/screens/home_services.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"
#include "app/widgets/app_theme.hpp"

#include "app/screens/imports.hpp"

namespace {

using namespace marrobel;
using namespace marrobel::screens;
namespace asio = boost::asio;

class NoPrompts final : public UiPrompts {
 public:
  asio::awaitable<std::vector<std::string>> pickFiles(std::string) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::optional<std::string>> pickFolder(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<int>> ask(PromptQuestion) override { co_return std::nullopt; }
};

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

template <typename F>
void onCore(asio::io_context& io, F function) {
  std::promise<void> done;
  asio::post(io, [&] {
    function();
    done.set_value();
  });
  done.get_future().get();
}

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
    file.acknowledgedBytes = std::min(sizes[i], acknowledged);
    acknowledged -= file.acknowledgedBytes;
    files.push_back(std::move(file));
  }
  task.files = makeTransferFileList(std::move(files));
  return task;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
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
  if (services.taskStore->tasks().empty()) {
    const DateTime now = marrobel::systemNow();
    const std::int64_t mb = 1000 * 1000;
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
  HomeScreen screen(display, {});
  screen.resize(1180, 760);
  HomeWindowPages pages(io.get_executor(), &screen);
  NoPrompts prompts;
  QPointer<HomeScreen> target = &screen;
  std::unique_ptr<HomeSender> sender;
  std::unique_ptr<HomeReceiver> receiver;
  std::unique_ptr<HomeTaskLeftovers> leftovers;
  std::unique_ptr<HomePresenter> presenter;
  onCore(io, [&] {
    sender = makeHomeSender(*services.sender);
    receiver = makeHomeReceiver(*services.receiver);
    leftovers = makeHomeTaskLeftovers(*services.receiveStorage, *services.sourceFiles);
    presenter = std::make_unique<HomePresenter>(io.get_executor(), clock, display,
                                                HomeServices{.taskStore = *services.taskStore,
                                                             .signaling = *services.signaling,
                                                             .sender = *sender,
                                                             .receiver = *receiver,
                                                             .leftovers = *leftovers,
                                                             .prompts = prompts,
                                                             .pages = pages},
                                                [target](std::shared_ptr<const HomeViewModel> model) {
                                                  QMetaObject::invokeMethod(
                                                      target.data(),
                                                      [target, model] {
                                                        if (target) target->showModel(model);
                                                      },
                                                      Qt::QueuedConnection);
                                                });
    presenter->selectTab(static_cast<int>(HomeTab::transfers));
  });
  screen.show();
  QEventLoop settle;
  QTimer::singleShot(600, &settle, &QEventLoop::quit);
  settle.exec();
  const bool saved = screen.grab().save(QString::fromLocal8Bit(argv[1]));

  onCore(io, [&] {
    presenter->dispose();
    presenter.reset();
  });
  runOnCore(io, root->dispose());
  root.reset();
  guard.reset();
  core.join();
  if (!saved) {
    std::fprintf(stderr, "could not save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
