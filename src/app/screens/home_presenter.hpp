#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/l10n/locale.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::signaling {
class SignalingClient;
enum class SignalingStatus;
}  // namespace marrobel::signaling

namespace marrobel::screens {

class HomeSender;
class HomeReceiver;
class HomeTaskLeftovers;
class UiPrompts;

// The four views of the window, in the sidebar's order.
enum class HomeTab { send = 0, transfers = 1, devices = 2, settings = 3 };
inline constexpr int kHomeTabCount = 4;

// The Transfers view's filter by direction.
enum class TaskFilter { all, outgoing, incoming };

// One task card, ready to draw; every text is translated. A card never carries the task's files: only the
// figures drawn from them.
struct TaskCardView {
  std::string taskId;
  bool outgoing = true;
  std::string directionLabel;
  std::string title;
  TransferTaskStatus status = TransferTaskStatus::waitingReceiver;
  std::string statusLabel;
  std::string summary;
  // Shown only while the task is transferring, paused or incomplete.
  std::optional<double> progress;
};

// What the window shows; immutable once published. Cards that did not change keep the same pointer from
// one view model to the next, so the view redraws only the rows that changed.
struct HomeViewModel {
  std::string languageCode = "en";
  HomeTab tab = HomeTab::send;
  bool picking = false;
  bool sending = false;
  // The connection line of the sidebar: the status and its translated text.
  bool online = false;
  std::string connectionText;
  TaskFilter taskFilter = TaskFilter::all;
  std::vector<std::shared_ptr<const TaskCardView>> cards;
};

// The pages pushed over the window and its brief notices, answered on the GUI thread.
class WindowPages {
 public:
  virtual ~WindowPages() = default;
  // Pushes the details page of a task; completes when the page is closed.
  virtual boost::asio::awaitable<void> openTask(std::string taskId) = 0;
  // A brief notice at the bottom of the window for four seconds; `text` is translated.
  virtual void showNotice(std::string text) = 0;
};

// The services the window's state reads and drives.
struct HomeServices {
  TaskRepository& taskStore;
  SignalingClient& signaling;
  HomeSender& sender;
  HomeReceiver& receiver;
  HomeTaskLeftovers& leftovers;
  UiPrompts& prompts;
  WindowPages& pages;
};

// The main window's state on the core loop: the view shown, the busy flags, the Transfers filter, and the
// operations that open, start and delete tasks. It reads the services and publishes view models to the
// window; bursts of changes are coalesced into at most one view model per `kMinInterval`.
class HomePresenter {
 public:
  using Publish = std::function<void(std::shared_ptr<const HomeViewModel>)>;
  static constexpr std::chrono::milliseconds kMinInterval{50};

  // Creation asks the signaling client to look for peers.
  HomePresenter(boost::asio::any_io_executor executor, Clock& clock, DisplayContext display,
                HomeServices services, Publish publish);
  ~HomePresenter();
  HomePresenter(const HomePresenter&) = delete;
  HomePresenter& operator=(const HomePresenter&) = delete;

  // Builds the current view model (also used for the first frame).
  std::shared_ptr<const HomeViewModel> build();
  void dispose();
  bool disposed() const { return disposed_; }

  // ---- User actions, posted from the window.
  void selectTab(int index);
  void selectTaskFilter(TaskFilter filter);
  // The busy flags that the Send view sets.
  void setPicking(bool picking);
  void setSending(bool sending);

  HomeTab tab() const { return tab_; }
  TaskFilter taskFilter() const { return taskFilter_; }
  bool picking() const { return picking_; }
  bool sending() const { return sending_; }

  // Pushes the details page of the task; completes when it is closed.
  boost::asio::awaitable<void> openTask(TransferTask task);
  // Starts a freshly stored outgoing task, reports a failed start, and opens the task either way.
  boost::asio::awaitable<void> startAndOpenTask(TransferTask task);
  // Asks for confirmation, stops what still runs for the task, removes its leftovers and its record; true
  // when the task was deleted.
  boost::asio::awaitable<bool> deleteTask(TransferTask task);
  // The same for a task known by its identifier (a card's menu); false when the store no longer has it.
  boost::asio::awaitable<bool> deleteTaskById(std::string taskId);
  boost::asio::awaitable<void> openTaskById(std::string taskId);

  // The dialog body of deleteTask, for the readings taken before asking (English source texts, joined).
  static std::vector<std::string> deleteDialogParagraphs(const TransferTask& task, bool live);

 private:
  struct CardCache {
    std::shared_ptr<const TaskCardView> view;
    DateTime updatedAt{};
    TransferTaskStatus status{};
    TransferFileList files;
    std::string destinationName;
    std::string time;
    std::int64_t totalBytes = 0;
    double progress = 0;
  };

  void scheduleUpdate();
  std::string translate(std::string_view text) const;
  std::string translateError(std::string_view text) const;
  std::shared_ptr<const TaskCardView> cardFor(const TransferTask& task, DateTime now);
  boost::asio::awaitable<void> deleteSteps(TransferTask task);

  Clock& clock_;
  DisplayContext display_;
  HomeServices services_;
  Publish publish_;
  HomeTab tab_ = HomeTab::send;
  TaskFilter taskFilter_ = TaskFilter::all;
  bool picking_ = false;
  bool sending_ = false;
  std::unordered_map<std::string, CardCache> cards_;
  ListenerHandle storeListener_;
  ListenerHandle signalingListener_;
  TimerHandle pending_;
  SteadyTime lastPublished_{};
  bool disposed_ = false;
  // Expires with the presenter: operations that outlive a wait check it before touching the state.
  std::shared_ptr<HomePresenter*> alive_ = std::make_shared<HomePresenter*>(this);
};

}  // namespace marrobel::screens
