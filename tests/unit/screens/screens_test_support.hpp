#pragma once

// Stand-ins for the window's narrow service interfaces and its GUI side, and a window state over a real
// task store (temporary database) and an unconnected signaling client, with time on a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/platform/preference_store.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_services.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"

#include "app/screens/imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
}  // namespace marrobel

namespace marrobel::testing {

// Every call of the stand-ins, in order, as one line each ("sender.cancel", "receiver.rejectPending" …).
using Steps = std::vector<std::string>;

// A test decides what is active by setting `active`; starting or cancelling records a step but
// leaves that field as it was. A test that needs the task gone after a cancel has to clear it
// itself.
class FakeSender final : public HomeSender {
 public:
  explicit FakeSender(Steps& steps) : steps_(steps) {}
  std::optional<TransferTask> activeTask() const override { return active; }
  boost::asio::awaitable<void> startOrResume(TransferTask task) override {
    steps_.push_back("sender.startOrResume " + task.taskId);
    // The step is recorded first, so a failing start still shows up in the list. The exception is
    // thrown inside the coroutine and reaches whoever awaits it.
    if (startFailure) std::rethrow_exception(startFailure);
    co_return;
  }
  boost::asio::awaitable<void> cancel() override {
    // The dash keeps a cancel without an active task visible as "sender.cancel -".
    steps_.push_back("sender.cancel " + (active ? active->taskId : std::string("-")));
    co_return;
  }
  std::optional<TransferTask> active;
  std::exception_ptr startFailure;

 private:
  Steps& steps_;
};

// The active task and the pending request are independent fields, so a test can set either, both
// or neither. Rejecting or cancelling does not change them.
class FakeReceiver final : public HomeReceiver {
 public:
  explicit FakeReceiver(Steps& steps) : steps_(steps) {}
  std::optional<TransferTask> activeTask() const override { return active; }
  std::optional<std::string> pendingRequestTaskId() const override { return pending; }
  boost::asio::awaitable<void> rejectPending() override {
    steps_.push_back("receiver.rejectPending " + pending.value_or("-"));
    co_return;
  }
  boost::asio::awaitable<void> cancel() override {
    steps_.push_back("receiver.cancel " + (active ? active->taskId : std::string("-")));
    co_return;
  }
  std::optional<TransferTask> active;
  std::optional<std::string> pending;

 private:
  Steps& steps_;
};

// Records which files the caller asked to delete or keep, and deletes nothing. Both operations
// share `failure`, which is thrown after the step has been written.
class FakeLeftovers final : public HomeTaskLeftovers {
 public:
  explicit FakeLeftovers(Steps& steps) : steps_(steps) {}
  boost::asio::awaitable<void> deleteTaskParts(TransferTask task, std::vector<TransferTask> all) override {
    // The size of `all` shows how many tasks were passed along: deleting "t1" with three tasks
    // gives "deleteTaskParts t1 of 3".
    steps_.push_back("deleteTaskParts " + task.taskId + " of " + std::to_string(all.size()));
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  boost::asio::awaitable<void> cleanupTaskSources(TransferTask task, std::set<std::string> keep) override {
    std::string line = "cleanupTaskSources " + task.taskId + " keep";
    // A set iterates in sorted order, so the line does not depend on how the caller collected the
    // paths: keeping /b and /a gives "keep /a /b".
    for (const auto& path : keep) line += " " + path;
    steps_.push_back(line);
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  std::exception_ptr failure;

 private:
  Steps& steps_;
};

// Questions are recorded; each is answered by `answer` at once, or held until the test answers it.
class ScriptedPrompts final : public UiPrompts {
 public:
  boost::asio::awaitable<std::vector<std::string>> pickFiles(std::string) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::optional<std::string>> pickFolder(std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<int>> ask(PromptQuestion question) override {
    questions.push_back(question);
    if (!hold) co_return answer;
    Completer<std::optional<int>> held;
    // `open` has to be filled before the coroutine suspends, because it is the handle through
    // which the test completes this wait. A second held question would replace it, so answer one
    // before the next is asked.
    open = held;
    co_return co_await held.wait();
  }
  std::vector<PromptQuestion> questions;
  std::optional<int> answer;
  bool hold = false;
  std::optional<Completer<std::optional<int>>> open;
};

// Opening a task goes into the shared steps, where its order relative to service calls can be
// checked; notices are kept apart as plain texts.
class FakePages final : public WindowPages {
 public:
  explicit FakePages(Steps& steps) : steps_(steps) {}
  boost::asio::awaitable<void> openTask(std::string taskId) override {
    steps_.push_back("open " + taskId);
    co_return;
  }
  void showNotice(std::string text) override { notices.push_back(std::move(text)); }
  std::vector<std::string> notices;

 private:
  Steps& steps_;
};

// Builds a task with one file per entry of `sizes`, created one second before its update time. For
// id "t1", sizes {100, 50} and 40 acknowledged bytes, the files are "t1-0" with 40 of 100 bytes
// and "t1-1" with 0 of 50.
inline TransferTask screenTask(const std::string& id, TransferDirection direction, TransferTaskStatus status,
                               std::vector<std::int64_t> sizes = {100}, std::int64_t acknowledged = 0,
                               std::int64_t updatedMillis = 1781600000000) {
  TransferTask task;
  task.taskId = id;
  task.createdAt = fromEpochMillis(updatedMillis - 1000);
  task.updatedAt = fromEpochMillis(updatedMillis);
  task.destinationInstanceId = "instance-" + id;
  task.destinationName = "Kitchen laptop";
  task.direction = direction;
  task.status = status;
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    TransferFile file;
    file.id = id + "-" + std::to_string(i);
    file.name = "photo" + std::to_string(i) + ".jpg";
    file.localPath = "/photos/" + id + "/" + file.name;
    file.size = sizes[i];
    // The acknowledged bytes all go to the first file and are not capped at its size, so callers
    // keep them within `sizes[0]`.
    file.acknowledgedBytes = i == 0 ? acknowledged : 0;
    files.push_back(std::move(file));
  }
  task.files = makeTransferFileList(std::move(files));
  return task;
}

// The window's state over a real task store, with every other service stood in for.
class HomeStateFixture : public ::testing::Test {
 protected:
  explicit HomeStateFixture(std::string language = "en") : language_(std::move(language)) {}

  void SetUp() override { await(io, store.load()); }
  void TearDown() override {
    presenter.reset();
    store.dispose();
  }

  HomePresenter& state() {
    if (!presenter) {
      presenter = std::make_unique<HomePresenter>(
          io.get_executor(), clock, DisplayContext{Locale{language_, ""}},
          HomeServices{.taskStore = store,
                       .signaling = signaling,
                       .sender = sender,
                       .receiver = receiver,
                       .leftovers = leftovers,
                       .prompts = prompts,
                       .pages = pages},
          [this](std::shared_ptr<const HomeViewModel> model) { published.push_back(std::move(model)); });
    }
    return *presenter;
  }

  void store_(TransferTask task) { await(io, store.upsert(std::move(task))); }

  // The latest view model after the coalescing interval has passed.
  std::shared_ptr<const HomeViewModel> settle() {
    // The model is then built directly rather than taken from `published`, so the result reflects
    // the current state even if nothing was published.
    clock.advance(HomePresenter::kMinInterval);
    return state().build();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return await(io, std::move(operation));
  }

  std::string language_;
  // Declared before the store so that it is destroyed after it: the database and the preferences
  // lie in this directory.
  TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  TaskRepository store{PreferenceStore::open(dir / "preferences.json"), dir / "marrobel.sqlite", clock};
  SignalingClient signaling{io.get_executor(), clock, "Studio", DeviceIdentityService::fromSeed(Bytes(32, 7)),
                            "instance-1"};
  Steps steps;
  FakeSender sender{steps};
  FakeReceiver receiver{steps};
  FakeLeftovers leftovers{steps};
  ScriptedPrompts prompts;
  FakePages pages{steps};
  std::vector<std::shared_ptr<const HomeViewModel>> published;
  std::unique_ptr<HomePresenter> presenter;
};

}  // namespace marrobel::testing
