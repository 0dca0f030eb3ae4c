/*
 * Gives tests a details presenter whose inputs they set by hand. Tasks go in through store_, trust
 * through trustReceiver and live values through the public fields of the two sessions; state()
 * then creates the presenter on first use and hands out the same one until it is reset. Coroutines
 * are run to their end on the fixture's own loop. Session calls, deletions and page closings all
 * land in one list of steps, so a test can check their order across services.
 */
#pragma once

// The details page's state over a real task store and trusted-device store, with the sender and the receiver
// stood in for, and time on a manual clock.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/task_detail_state.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "unit/screens/screens_test_support.hpp"

namespace marrobel::testing {

// Queries answer from the public fields, which a test may change between builds; operations do no
// work beyond recording their name.
class FakeSession final : public DetailSession {
 public:
  FakeSession(Steps& steps, std::string name) : steps_(steps), name_(std::move(name)) {}
  ChangeNotifier& changes() override { return notifier; }
  std::optional<TransferTask> activeTask() const override { return active; }
  DetailFigures figures() const override { return shown; }
  // A value in perFile stands in for the file's own count. Each call is counted, which is how
  // tests see how many files a build looked at.
  std::int64_t acknowledgedBytesFor(const TransferFile& file) const override {
    ++reads;
    auto it = perFile.find(file.id);
    return it == perFile.end() ? file.acknowledgedBytes : it->second;
  }
  const FileChunkStamps* shownBytesStamps() const override { return stamps; }
  bool canResumeLiveTask(const std::string&) const override { return canResume; }
  boost::asio::awaitable<void> pause() override { return step("pause"); }
  boost::asio::awaitable<void> resume() override { return step("resume"); }
  boost::asio::awaitable<void> cancel() override { return step("cancel"); }
  boost::asio::awaitable<void> startOrResume(TransferTask task) override {
    return step("startOrResume " + task.taskId);
  }

  // Setting a field notifies nobody; a test that wants the presenter to react must notify here
  // itself.
  ChangeNotifier notifier;
  std::optional<TransferTask> active;
  DetailFigures shown;
  std::map<std::string, std::int64_t> perFile;
  // Stamps of perFile's changes, when the test keeps them; the files read through acknowledgedBytesFor.
  const FileChunkStamps* stamps = nullptr;
  // Mutable because the counting happens in a const query.
  mutable int reads = 0;
  bool canResume = false;
  std::exception_ptr failure;

 private:
  // The text is taken by value because an awaitable starts only when awaited; a reference to the
  // caller's temporary would be dangling by then. The step is recorded before the failure is
  // thrown, so failed calls show in the list too.
  boost::asio::awaitable<void> step(std::string what) {
    steps_.push_back(name_ + "." + what);
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  Steps& steps_;
  std::string name_;
};

class TaskDetailFixture : public ::testing::Test {
 protected:
  explicit TaskDetailFixture(std::string language = "en") : language_(std::move(language)) {}
  void SetUp() override {
    await(io, store.load());
    trusted.load();
  }
  // The presenter works on the store by reference, so it must go before the store is disposed.
  void TearDown() override {
    presenter.reset();
    store.dispose();
  }

  // The identifier counts only when a presenter is created. To look at another task, reset
  // presenter first, or the old one is returned.
  TaskDetailPresenter& state(const std::string& taskId = "t") {
    if (!presenter) {
      presenter = std::make_unique<TaskDetailPresenter>(
          clock, DisplayContext{Locale{language_, ""}},
          TaskDetailServices{.taskStore = store,
                             .signaling = signaling,
                             .trustedDevices = trusted,
                             .sender = sender,
                             .receiver = receiver,
                             .pages = pages,
                             .pairingCode = [](const std::string& key) { return "code:" + key; },
                             .deleteTask = [this](std::string id) -> boost::asio::awaitable<bool> {
                               // Only records the request and gives the set answer; the task stays
                               // in the store.
                               steps.push_back("delete " + id);
                               co_return deleteAnswer;
                             }},
          taskId, [this](std::shared_ptr<const TaskDetailViewModel> model) { published.push_back(model); },
          [this] { steps.push_back("close"); });
    }
    return *presenter;
  }

  // Waits for the write to end, so the next build reads the new task.
  void store_(TransferTask task) { await(io, store.upsert(std::move(task))); }

  // A peer whose grant lets this device deliver later (canSendDeferred), or one this device only accepts
  // from (acceptIncoming).
  void trustReceiver(const std::string& instanceId, bool grant) {
    // A fixed seed gives the same peer key on every call; only the instance identifier differs.
    auto identity = DeviceIdentityService::fromSeed(Bytes(32, 9));
    if (grant) {
      trusted.applyRemoteGrant(identity.keyId(), identity.publicKey(), instanceId, "Kitchen laptop", "linux",
                               {});
    } else {
      trusted.trustIncomingPeer(identity.keyId(), identity.publicKey(), instanceId, "Kitchen laptop", "linux",
                                "/tmp/in");
    }
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return await(io, std::move(operation));
  }

  std::string language_;
  // Declaration order is needed from here on: the directory and the loop come before the stores
  // and clock that use them, steps before the fakes that refer to it, and presenter last, so that
  // it is destroyed first.
  TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  TaskRepository store{PreferenceStore::open(dir / "preferences.json"), dir / "marrobel.sqlite", clock};
  std::shared_ptr<PreferenceStore> trustPreferences = PreferenceStore::open(dir / "trust.json");
  TrustedDeviceRepository trusted{*trustPreferences};
  SignalingClient signaling{io.get_executor(), clock, "Studio", DeviceIdentityService::fromSeed(Bytes(32, 7)),
                            "instance-1"};
  Steps steps;
  FakeSession sender{steps, "sender"};
  FakeSession receiver{steps, "receiver"};
  FakePages pages{steps};
  bool deleteAnswer = true;
  std::vector<std::shared_ptr<const TaskDetailViewModel>> published;
  std::unique_ptr<TaskDetailPresenter> presenter;
};

}  // namespace marrobel::testing
