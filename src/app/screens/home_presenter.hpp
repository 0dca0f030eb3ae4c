#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::screens {

// One line of the task list, ready to draw.
struct TaskRowView {
  std::string taskId;
  std::string title;
  std::string status;
  std::string size;
  std::string time;
  double progress = 0;
};

// What the main window shows; immutable once published.
struct HomeViewModel {
  std::string deviceName;
  std::string networkStatus;
  std::vector<TaskRowView> tasks;
};

// Reads the services on the core loop and publishes view models to the window. Bursts of changes are
// coalesced: at most one view model per `kMinInterval`.
class HomePresenter {
 public:
  using Publish = std::function<void(std::shared_ptr<const HomeViewModel>)>;
  static constexpr std::chrono::milliseconds kMinInterval{50};

  HomePresenter(boost::asio::any_io_executor executor, Clock& clock, TaskRepository& store,
                SignalingClient& signaling, bool chinese, Publish publish);
  ~HomePresenter();
  HomePresenter(const HomePresenter&) = delete;
  HomePresenter& operator=(const HomePresenter&) = delete;

  // Builds the current view model (also used for the first frame).
  std::shared_ptr<const HomeViewModel> build() const;
  void dispose();

 private:
  void scheduleUpdate();

  Clock& clock_;
  TaskRepository& store_;
  SignalingClient& signaling_;
  bool chinese_;
  Publish publish_;
  ListenerHandle storeListener_;
  ListenerHandle signalingListener_;
  TimerHandle pending_;
  SteadyTime lastPublished_{};
  bool disposed_ = false;
};

}  // namespace marrobel::screens
