// How late the GUI loop's 10 ms timer fires, and the core loop's, while the window shows the Transfers view
// and two tasks of 100,000 files each update their progress for ten seconds (a checkpoint of 32 files every
// 250 ms per task, stored through the real task store, as a sending session stores them). The window's state
// runs on the core loop and publishes coalesced view models; the view redraws only the cards that changed.
// Target: the GUI loop's worst lateness under 50 ms.
//
// The second case: the details page of one such task, shown while the task's sending session confirms 32
// files every 125 ms for ten seconds and the file list is scrolled through (a few rows per frame, and a jump
// to another part of the list every second). The page's state runs on the core loop and publishes view
// models that carry only the rows that changed. Target: the GUI loop's worst lateness under 50 ms.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListView>
#include <QMetaObject>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/platform/preference_store.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_screen.hpp"
#include "app/screens/home_services.hpp"
#include "app/screens/task_detail_state.hpp"
#include "app/screens/task_detail_view.hpp"
#include "app/screens/transfers_view.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/heap.hpp"
#include "core_loop_lateness.hpp"
#include "hundred_thousand_files.hpp"

#include "app/screens/imports.hpp"

namespace marrobel {
namespace {

using namespace marrobel::screens;
namespace asio = boost::asio;

// The presenter takes its collaborators by reference, so the bench has to hand it a sender. This
// one reports no active task and its coroutines end without waiting for anything, which leaves the
// checkpoint timer's store writes as the progress to show.
class IdleSender final : public HomeSender {
 public:
  std::optional<TransferTask> activeTask() const override { return std::nullopt; }
  asio::awaitable<void> startOrResume(TransferTask) override { co_return; }
  asio::awaitable<void> cancel() override { co_return; }
};

class IdleReceiver final : public HomeReceiver {
 public:
  std::optional<TransferTask> activeTask() const override { return std::nullopt; }
  std::optional<std::string> pendingRequestTaskId() const override { return std::nullopt; }
  asio::awaitable<void> rejectPending() override { co_return; }
  asio::awaitable<void> cancel() override { co_return; }
};

// Both calls take their task by value and drop it, so no source or partial file on disk is
// touched.
class IdleLeftovers final : public HomeTaskLeftovers {
 public:
  asio::awaitable<void> deleteTaskParts(TransferTask, std::vector<TransferTask>) override { co_return; }
  asio::awaitable<void> cleanupTaskSources(TransferTask, std::set<std::string>) override { co_return; }
};

// Each question is answered at once as if nothing was chosen: an empty list or nullopt. A dialog
// waiting for a user would stall an unattended run.
class NoPrompts final : public UiPrompts {
 public:
  asio::awaitable<std::vector<std::string>> pickFiles(std::string) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::optional<std::string>> pickFolder(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<int>> ask(PromptQuestion) override { co_return std::nullopt; }
};

class NoPages final : public WindowPages {
 public:
  asio::awaitable<void> openTask(std::string) override { co_return; }
  void showNotice(std::string) override {}
};

// Both benchmarks call this, but Qt allows one QApplication per process, so it is a function-local
// static built on the first call and reused on the second.
QApplication& application() {
  // As the program does at its start.
  static const bool tuned = [] {
    // Runs once, inside the static's initializer, and so before the QApplication below is
    // constructed.
    tuneHeapForLargeMessages();
    return true;
  }();
  (void)tuned;
  // QApplication keeps a reference to argc and the argv pointer for its whole life, so these are
  // static like the application itself.
  static int argc = 1;
  static char name[] = "bench_gui_lateness_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The constructor picks the platform plugin, so the variable must be set before it. The 0 passed
  // to setenv leaves a value already in the environment in force, so a run can still be sent to a
  // real display.
  static QApplication app(argc, argv);
  return app;
}

// Builds a task of its own from the shared model, so that several can sit in one store. The files
// are edited in a plain vector and then wrapped into a new list.
TransferTask largeTask(const std::string& id, TransferDirection direction) {
  TransferTask task = bench::hundredThousandFileTask();
  std::vector<TransferFile> files = task.files->toVector();
  // The task's id is the prefix: task-a gets task-a-0 to task-a-99999 and task-b gets task-b-0
  // onwards, so no file id occurs in both tasks.
  for (std::size_t i = 0; i < files.size(); ++i) files[i].id = id + "-" + std::to_string(i);
  task.taskId = id;
  task.direction = direction;
  task.status = TransferTaskStatus::transferring;
  task.destinationInstanceId = "instance-" + id;
  task.destinationName = "Studio desktop";
  task.files = makeTransferFileList(std::move(files));
  return task;
}

// Summary of a series of milliseconds. It serves the durations of builds and checkpoints as well
// as timer lateness; ticks is then the number of samples.
struct Lateness {
  double maxMs = 0;
  double p99Ms = 0;
  long ticks = 0;
};

// Takes the samples by value because it sorts them. An empty series gives zeros, and the early
// return also keeps back() from being called on an empty vector.
Lateness summarize(std::vector<double> late) {
  Lateness result;
  if (late.empty()) return result;
  std::sort(late.begin(), late.end());
  result.ticks = static_cast<long>(late.size());
  result.maxMs = late.back();
  // The index is rounded down: 1,000 samples give 0.99 * 999 = 989.01, so element 989, the tenth
  // largest. With 80 samples it is element 78, the second largest, so short series have a p99
  // close to their maximum.
  result.p99Ms = late[static_cast<std::size_t>(0.99 * static_cast<double>(late.size() - 1))];
  return result;
}

// Runs the function on the core thread and blocks the caller until it has returned. Capturing by
// reference works because the caller's frame waits here. It must not be called from the core
// thread, which would wait for itself. The function must not throw: the exception would leave
// io.run() and end the program.
template <typename F>
void onCore(asio::io_context& io, F function) {
  std::promise<void> done;
  asio::post(io, [&] {
    function();
    done.set_value();
  });
  done.get_future().get();
}

// Starts a coroutine on the core loop and blocks the calling thread for its result. An exception
// from the coroutine is carried through the promise and rethrown by get() on the caller's side. As
// with onCore, calling it from the core thread would deadlock.
template <typename T>
T runOnCore(asio::io_context& io, asio::awaitable<T> operation) {
  std::promise<T> promise;
  // Asio calls the handler with the exception alone for awaitable<void> and with a value after it
  // otherwise. The parameter pack accepts both forms.
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, auto... value) {
    if (error) {
      promise.set_exception(error);
    } else {
      // For void the pack is empty and this becomes set_value(); for other types it moves the one
      // value in.
      promise.set_value(std::move(value)...);
    }
  });
  return promise.get_future().get();
}

void BM_TransfersViewWhileTwoLargeTasksUpdate(benchmark::State& state) {
  application();
  // The process id in the name keeps two runs at the same time out of each other's store.
  const auto folder =
      std::filesystem::temp_directory_path() / ("marrobel-gui-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (auto _ : state) {
    asio::io_context io;
    // Without the guard, io.run() would return as soon as the queue was empty, possibly before the
    // first operation is posted, and later onCore calls would block forever.
    auto guard = asio::make_work_guard(io);
    std::thread core([&] { io.run(); });
    SystemClock clock(io.get_executor());
    auto store = std::make_unique<TaskRepository>(PreferenceStore::open(folder / "preferences.json"),
                                                  folder / "marrobel.sqlite", clock);
    runOnCore(io, store->load());
    const std::vector<std::string> ids = {"task-a", "task-b"};
    runOnCore(io, store->upsert(largeTask(ids[0], TransferDirection::outgoing)));
    runOnCore(io, store->upsert(largeTask(ids[1], TransferDirection::incoming)));

    IdleSender sender;
    IdleReceiver receiver;
    IdleLeftovers leftovers;
    NoPrompts prompts;
    NoPages pages;
    // Declared empty here because both are built, used and disposed on the core loop, while their
    // lifetime must span the whole measurement on this thread.
    std::unique_ptr<SignalingClient> signaling;
    std::unique_ptr<HomePresenter> presenter;
    HomeScreen screen(DisplayContext{Locale{"en", ""}}, {});
    QPointer<HomeScreen> target = &screen;
    screen.resize(1180, 760);
    screen.show();
    // Written on the core thread and read on this one without a lock: the future that onCore waits
    // on orders the write before the read.
    std::shared_ptr<const HomeViewModel> first;
    std::atomic<long> published{0};
    onCore(io, [&] {
      signaling = std::make_unique<SignalingClient>(
          io.get_executor(), clock, "Bench", DeviceIdentityService::fromSeed(Bytes(32, 3)), "instance-1");
      presenter =
          std::make_unique<HomePresenter>(io.get_executor(), clock, DisplayContext{Locale{"en", ""}},
                                          HomeServices{.taskStore = *store,
                                                       .signaling = *signaling,
                                                       .sender = sender,
                                                       .receiver = receiver,
                                                       .leftovers = leftovers,
                                                       .prompts = prompts,
                                                       .pages = pages},
                                          [target, &published](std::shared_ptr<const HomeViewModel> model) {
                                            ++published;
                                            // The publishing callback must not touch widgets, so
                                            // it only queues the model to the GUI thread. The
                                            // model is a shared pointer to const, so neither
                                            // thread needs a copy of it.
                                            QMetaObject::invokeMethod(
                                                target.data(),
                                                [target, model] {
                                                  // Checked on the GUI thread when the call is
                                                  // delivered: the QPointer becomes null if the screen
                                                  // was destroyed in the meantime.
                                                  if (target) target->showModel(model);
                                                },
                                                Qt::QueuedConnection);
                                          });
      // The tab is selected before the first build, so that the model shown first is already that
      // of the Transfers view.
      presenter->selectTab(static_cast<int>(HomeTab::transfers));
      first = presenter->build();
    });
    screen.showModel(first);

    // The sessions' checkpoints: every 250 ms per task, the next 32 files are confirmed.
    std::vector<std::int64_t> next(ids.size(), 0);
    TimerHandle updates;
    TimerHandle builds;
    // Both series are appended to on the core thread and read here only after core.join(), so they
    // need no lock.
    std::vector<double> buildMs;
    std::vector<double> checkpointMs;
    bench::CoreLoopLateness coreLateness(io, std::chrono::milliseconds(10));
    std::size_t turn = 0;
    onCore(io, [&] {
      coreLateness.start();
      // One timer serves both tasks in turn: ticks 0, 2, 4 go to task-a and 1, 3, 5 to task-b, so
      // a period of 125 ms gives each task its checkpoint every 250 ms.
      updates = clock.startPeriodic(std::chrono::milliseconds(125), [&] {
        const auto begin = std::chrono::steady_clock::now();
        const std::size_t which = turn++ % ids.size();
        auto task = store->find(ids[which]);
        if (!task) return;
        // The stored task is not altered in place. The changes are collected in this edit, and
        // finish() yields the list that goes into a copy of the task.
        TransferFileEdit files(task->files);
        std::vector<std::int64_t> indices;
        // The second condition ends the progress at the end of the list. About 11 s of settling
        // and measuring make some 44 checkpoints per task, or 1,408 of its 100,000 files, so a run
        // does not get there.
        for (int i = 0; i < 32 && next[which] < static_cast<std::int64_t>(files.size()); ++i) {
          auto& file = files.change(static_cast<std::size_t>(next[which]));
          file.acknowledgedBytes = file.size;
          indices.push_back(next[which]++);
        }
        TransferTask updated = task->copyWith({.files = files.finish()});
        // The write goes on as a coroutine of its own. The callback does not await it, so the time
        // recorded below does not include waiting for it to complete.
        spawnLogged(io.get_executor(), store->persistFileUpdates(std::move(updated), std::move(indices)),
                    "Bench checkpoint");
        checkpointMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      });
      // The window's own share of the core loop: one view model built after each checkpoint's change.
      builds = clock.startPeriodic(std::chrono::milliseconds(125), [&] {
        const auto begin = std::chrono::steady_clock::now();
        // This model is built for its cost only and then dropped; DoNotOptimize keeps the result
        // in use. The window gets its models through the publishing callback.
        benchmark::DoNotOptimize(presenter->build());
        buildMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      });
    });

    // One second to settle (first paints, first view models) before measuring.
    {
      // A nested loop keeps the GUI thread handling paints and queued models during the wait. A
      // plain sleep would leave that work to the measured period.
      QEventLoop warmUp;
      QTimer::singleShot(1000, &warmUp, &QEventLoop::quit);
      warmUp.exec();
    }
    // The GUI loop's 10 ms timer, armed one period after each tick ran; beside each lateness, the same less
    // the GUI thread's wait for a CPU since the tick before (the machine is shared).
    std::vector<double> guiLate;
    std::vector<double> guiOwn;
    auto lastWait = bench::threadRunQueueWait();
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 due = 0;
    QTimer tick;
    // A single-shot timer rearmed by its own callback measures each tick from the one before. With
    // a repeating schedule, one long stall would also count against the ticks after it.
    tick.setSingleShot(true);
    // Qt's default coarse timer may be off by 5 percent of the interval, which would be mixed into
    // the lateness.
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = elapsed.nsecsElapsed();
      // Nanoseconds to milliseconds: due at 20,000,000 and run at 23,500,000 is 3.5 ms late.
      const double late = static_cast<double>(now - due) / 1e6;
      const auto wait = bench::threadRunQueueWait();
      guiLate.push_back(late);
      // A tick 12 ms late with 9 ms spent waiting for a CPU counts as 3 ms. The wait covers the
      // whole span since the last tick, including the time before this one was due, so it can
      // exceed the lateness: 1 ms late with 4 ms of waiting counts as 0.
      guiOwn.push_back(
          std::max(0.0, late - std::chrono::duration<double, std::milli>(wait - lastWait).count()));
      lastWait = wait;
      // The clock is read again instead of reusing now, so the time this callback itself took is
      // not charged to the next tick.
      due = elapsed.nsecsElapsed() + 10'000'000;
      tick.start(10);
    });
    due = elapsed.nsecsElapsed() + 10'000'000;
    tick.start(10);
    QEventLoop loop;
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    tick.stop();

    bench::CoreLoopLateness::Figures coreFigures;
    // Teardown runs where these objects work. The timers are cancelled first because their
    // callbacks use the presenter and the store; the presenter goes before the signaling client
    // and store it was given references to.
    onCore(io, [&] {
      updates.cancel();
      builds.cancel();
      coreLateness.stop();
      coreFigures = coreLateness.figures();
      presenter->dispose();
      presenter.reset();
      signaling->dispose();
      store->dispose();
    });
    // Delivers the models still queued for the screen while it exists, before its cards are
    // counted.
    QApplication::processEvents();
    // With the guard gone, io.run() returns once the remaining work is done, and the join makes
    // the core thread's samples readable here.
    guard.reset();
    core.join();

    const Lateness gui = summarize(guiLate);
    const Lateness guiLessWait = summarize(guiOwn);
    const Lateness build = summarize(buildMs);
    const Lateness checkpoint = summarize(checkpointMs);
    const int cards = static_cast<int>(screen.transfers()->cards().size());
    state.counters["gui_max_ms"] = gui.maxMs;
    state.counters["gui_p99_ms"] = gui.p99Ms;
    state.counters["core_max_ms"] = coreFigures.worstMs;
    state.counters["core_p99_ms"] = coreFigures.p99Ms;
    state.counters["view_models"] = static_cast<double>(published.load());
    // The verdict uses the plain maximum, not the one less CPU wait. It is only printed: a missed
    // target does not fail the benchmark.
    std::printf(
        "GUI loop (10 ms timer, %ld ticks): max %.1f ms, p99 %.1f ms; less CPU wait: max %.1f ms, p99 %.1f "
        "ms "
        "(target max < 50 ms: %s)\n"
        "core loop (10 ms timer, %ld ticks): max %.1f ms, p99 %.1f ms, max less CPU wait %.1f ms\n"
        "window state's view model build on the core loop: max %.2f ms, p99 %.2f ms (%ld builds)\n"
        "the simulated sessions' checkpoints on the core loop (32 files changed in a 100,000-file list and "
        "its store write): max %.1f ms, p99 %.1f ms (%ld checkpoints)\n"
        "view models published: %ld in 10 s; cards shown: %d; load average %.2f\n",
        gui.ticks, gui.maxMs, gui.p99Ms, guiLessWait.maxMs, guiLessWait.p99Ms,
        gui.maxMs < 50 ? "met" : "MISSED", coreFigures.ticks, coreFigures.worstMs, coreFigures.p99Ms,
        coreFigures.worstLessCpuWaitMs, build.maxMs, build.p99Ms, build.ticks, checkpoint.maxMs,
        checkpoint.p99Ms, checkpoint.ticks, published.load(), cards, bench::loadAverage());
  }
  std::filesystem::remove_all(folder);
}
// One iteration already holds about 11 s of event loop. Real time is reported because the GUI
// thread sleeps for much of it, which CPU time would leave out.
BENCHMARK(BM_TransfersViewWhileTwoLargeTasksUpdate)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The sending session of the details page, as the sender keeps it: it works on the task the store holds,
// reports for each file the bytes the receiver confirmed beside the stored ones (looked up by identifier),
// stamps their changes by chunk and sums them by chunk.
class LiveSession final : public DetailSession {
 public:
  LiveSession(TaskRepository& store, std::string taskId) : store_(store), taskId_(std::move(taskId)) {}
  ChangeNotifier& changes() override { return notifier; }
  std::optional<TransferTask> activeTask() const override { return store_.find(taskId_); }
  // Adds up one sum per chunk instead of visiting every file each time. The list and the stamps
  // passed to refresh tell the cache which sums are still good; the callback computes one for the
  // files from begin up to, but not including, end.
  DetailFigures figures() const override {
    auto task = store_.find(taskId_);
    if (!task) return {};
    const TransferFiles& files = task->fileList();
    sums_.refresh(task->files, &stamps, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::int64_t sum = 0;
      for (std::size_t i = begin; i < end; ++i) sum += acknowledgedBytesFor(files[i]);
      return sum;
    });
    std::int64_t total = 0;
    for (const std::int64_t sum : sums_.values()) total += sum;
    return {.acknowledgedBytes = total};
  }
  std::int64_t acknowledgedBytesFor(const TransferFile& file) const override {
    auto found = confirmed.find(file.id);
    // The larger figure wins, so progress does not fall back while the store lags: 0 stored and
    // 4,096 confirmed gives 4,096. A file with no confirmation counts as 0 here and shows its
    // stored bytes.
    return std::max(file.acknowledgedBytes, found == confirmed.end() ? 0 : found->second);
  }
  const FileChunkStamps* shownBytesStamps() const override { return &stamps; }
  // The bytes and the stamp must change together. Writing to the map without marking the index
  // would leave the chunk's cached sum as it was.
  void confirm(std::size_t index, const TransferFile& file, std::int64_t bytes) {
    confirmed[file.id] = bytes;
    stamps.mark(index);
  }
  std::unordered_map<std::string, std::int64_t> confirmed;
  FileChunkStamps stamps;
  bool canResumeLiveTask(const std::string&) const override { return true; }
  asio::awaitable<void> pause() override { co_return; }
  asio::awaitable<void> resume() override { co_return; }
  asio::awaitable<void> cancel() override { co_return; }
  asio::awaitable<void> startOrResume(TransferTask) override { co_return; }
  ChangeNotifier notifier;

 private:
  TaskRepository& store_;
  std::string taskId_;
  // Mutable because figures() is const but refreshes this cache.
  mutable FileChunkCache<std::int64_t> sums_;
};

// The receiving side of the page for a task that is only being sent: it has no active task and
// answers with the bytes stored in the file itself.
class NoSession final : public DetailSession {
 public:
  ChangeNotifier& changes() override { return notifier; }
  std::optional<TransferTask> activeTask() const override { return std::nullopt; }
  DetailFigures figures() const override { return {}; }
  std::int64_t acknowledgedBytesFor(const TransferFile& file) const override {
    return file.acknowledgedBytes;
  }
  bool canResumeLiveTask(const std::string&) const override { return false; }
  asio::awaitable<void> pause() override { co_return; }
  asio::awaitable<void> resume() override { co_return; }
  asio::awaitable<void> cancel() override { co_return; }
  asio::awaitable<void> startOrResume(TransferTask) override { co_return; }
  ChangeNotifier notifier;
};

// The GUI loop's 10 ms timer over `seconds`, armed one period after each tick ran: the lateness of each tick,
// and the same less the GUI thread's wait for a CPU since the tick before (the machine is shared).
struct GuiTicks {
  // Both vectors get one entry per tick, so equal indices belong to the same tick.
  std::vector<double> late;
  std::vector<double> own;
};

// Must be called on the GUI thread. It blocks the caller, but through a nested event loop, so
// paints, queued models and other timers such as the scrolling go on meanwhile and are what delays
// the ticks.
GuiTicks measureGuiLoop(int seconds) {
  GuiTicks ticks;
  auto lastWait = bench::threadRunQueueWait();
  QElapsedTimer elapsed;
  elapsed.start();
  qint64 due = 0;
  QTimer tick;
  tick.setSingleShot(true);
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = elapsed.nsecsElapsed();
    const double late = static_cast<double>(now - due) / 1e6;
    const auto wait = bench::threadRunQueueWait();
    ticks.late.push_back(late);
    ticks.own.push_back(
        std::max(0.0, late - std::chrono::duration<double, std::milli>(wait - lastWait).count()));
    lastWait = wait;
    due = elapsed.nsecsElapsed() + 10'000'000;
    tick.start(10);
  });
  due = elapsed.nsecsElapsed() + 10'000'000;
  tick.start(10);
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  tick.stop();
  return ticks;
}

void BM_TaskDetailWhileLargeTaskUpdatesAndScrolls(benchmark::State& state) {
  application();
  const auto folder =
      std::filesystem::temp_directory_path() / ("marrobel-detail-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (auto _ : state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread core([&] { io.run(); });
    SystemClock clock(io.get_executor());
    auto store = std::make_unique<TaskRepository>(PreferenceStore::open(folder / "preferences.json"),
                                                  folder / "marrobel.sqlite", clock);
    runOnCore(io, store->load());
    const std::string id = "task-detail";
    runOnCore(io, store->upsert(largeTask(id, TransferDirection::outgoing)));
    auto trustPreferences = PreferenceStore::open(folder / "trust.json");
    TrustedDeviceRepository trusted(*trustPreferences);
    LiveSession sender(*store, id);
    NoSession receiver;
    NoPages pages;
    std::unique_ptr<SignalingClient> signaling;
    std::unique_ptr<TaskDetailPages> detailPages;
    // This has to finish before the pages are made, since they are given a reference to the object
    // that signaling points to.
    onCore(io, [&] {
      trusted.load();
      signaling = std::make_unique<SignalingClient>(
          io.get_executor(), clock, "Bench", DeviceIdentityService::fromSeed(Bytes(32, 3)), "instance-1");
    });
    detailPages = std::make_unique<TaskDetailPages>(
        io.get_executor(), clock, DisplayContext{Locale{"en", ""}},
        TaskDetailServices{.taskStore = *store,
                           .signaling = *signaling,
                           .trustedDevices = trusted,
                           .sender = sender,
                           .receiver = receiver,
                           .pages = pages,
                           .pairingCode = [](const std::string&) { return std::string(); },
                           .deleteTask = [](std::string) -> asio::awaitable<bool> { co_return false; }});
    // Made without a parent, so the page is a window of its own and is deleted by hand at the end.
    QWidget* page = detailPages->make(id, nullptr, [] {});
    page->resize(1180, 760);
    page->show();
    // The cast is unchecked and relies on make() returning a TaskDetailView; the bench needs its
    // file list and model.
    auto* view = static_cast<TaskDetailView*>(page);

    // The session's checkpoints: every 125 ms, the next 32 files are confirmed, after the receiver confirmed
    // them in the session.
    std::int64_t next = 0;
    TimerHandle updates;
    std::vector<double> checkpointMs;
    bench::CoreLoopLateness coreLateness(io, std::chrono::milliseconds(10));
    onCore(io, [&] {
      coreLateness.start();
      updates = clock.startPeriodic(std::chrono::milliseconds(125), [&] {
        const auto begin = std::chrono::steady_clock::now();
        auto task = store->find(id);
        if (!task) return;
        TransferFileEdit files(task->files);
        std::vector<std::int64_t> indices;
        for (int i = 0; i < 32 && next < static_cast<std::int64_t>(files.size()); ++i) {
          // The session learns of the bytes before the store does, as when a receiver's
          // confirmation arrives ahead of the checkpoint. The entry is read before the edit below
          // changes it.
          sender.confirm(static_cast<std::size_t>(next), files[static_cast<std::size_t>(next)],
                         files[static_cast<std::size_t>(next)].size);
          auto& file = files.change(static_cast<std::size_t>(next));
          file.acknowledgedBytes = file.size;
          file.disposition = TransferFileDisposition::completed;
          indices.push_back(next++);
        }
        TransferTask updated = task->copyWith({.files = files.finish()});
        spawnLogged(io.get_executor(), store->persistFileUpdates(std::move(updated), std::move(indices)),
                    "Bench checkpoint");
        // Sent once per checkpoint, after all 32 confirmations, so a listener that reads the
        // session now finds them all and the page is not woken for each file.
        sender.notifier.notifyListeners();
        checkpointMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      });
    });

    // One second to settle (first paint of the page and its 100,000 rows) before measuring.
    {
      QEventLoop warmUp;
      QTimer::singleShot(1000, &warmUp, &QEventLoop::quit);
      warmUp.exec();
    }
    // The scrolling: a few rows every frame, and every second a jump to another part of the list.
    QScrollBar* bar = view->files()->verticalScrollBar();
    int frame = 0;
    QTimer scroll;
    scroll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&scroll, &QTimer::timeout, [&] {
      ++frame;
      // 60 frames of 16 ms are 960 ms, which makes the jump come about once a second.
      if (frame % 60 == 0) {
        // The remainder keeps the target within 0 and the maximum, and the + 1 avoids dividing by
        // zero when there is nothing to scroll. With a maximum of 5,600,000, frame 60 gives
        // 26,607,840 and lands on 4,207,836. The product is a long long because it passes the
        // 32-bit range from frame 4,843 on.
        bar->setValue(static_cast<int>((static_cast<long long>(frame) * 7919 * 56) % (bar->maximum() + 1)));
      } else {
        // Moves three rows down. setValue clamps to the maximum, so at the end of the list the
        // view stays put until the next jump.
        bar->setValue(bar->value() + 3 * FileRowDelegate::kRowHeight);
      }
    });
    scroll.start(16);
    const GuiTicks ticks = measureGuiLoop(10);
    scroll.stop();

    bench::CoreLoopLateness::Figures coreFigures;
    onCore(io, [&] {
      updates.cancel();
      coreLateness.stop();
      coreFigures = coreLateness.figures();
      detailPages->dispose();
      signaling->dispose();
      store->dispose();
    });
    // Read before the page is deleted, because the view and its model are reached through it.
    const int rows = view->fileModel()->rowCount();
    delete page;
    QApplication::processEvents();
    guard.reset();
    core.join();

    const Lateness gui = summarize(ticks.late);
    const Lateness guiLessWait = summarize(ticks.own);
    const Lateness checkpoint = summarize(checkpointMs);
    state.counters["gui_max_ms"] = gui.maxMs;
    state.counters["gui_p99_ms"] = gui.p99Ms;
    state.counters["core_max_ms"] = coreFigures.worstMs;
    state.counters["core_p99_ms"] = coreFigures.p99Ms;
    std::printf(
        "details page, GUI loop (10 ms timer, %ld ticks): max %.1f ms, p99 %.1f ms; less CPU wait: max %.1f "
        "ms, p99 %.1f ms (target max < 50 ms: %s)\n"
        "details page, core loop (10 ms timer, %ld ticks): max %.1f ms, p99 %.1f ms, max less CPU wait %.1f "
        "ms\n"
        "the session's checkpoints on the core loop: max %.1f ms, p99 %.1f ms (%ld checkpoints); rows: %d, "
        "scroll frames: %d; load average %.2f\n",
        gui.ticks, gui.maxMs, gui.p99Ms, guiLessWait.maxMs, guiLessWait.p99Ms,
        gui.maxMs < 50 ? "met" : "MISSED", coreFigures.ticks, coreFigures.worstMs, coreFigures.p99Ms,
        coreFigures.worstLessCpuWaitMs, checkpoint.maxMs, checkpoint.p99Ms, checkpoint.ticks, rows, frame,
        bench::loadAverage());
  }
  // Removed only after the loop, when the store and preference objects that used the folder have
  // gone out of scope.
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_TaskDetailWhileLargeTaskUpdatesAndScrolls)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace marrobel
