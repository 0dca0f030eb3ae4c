/*
 * Keeps the main window's state and turns it, together with the task store and signaling status,
 * into view models. Store and signaling listeners and the setters end in scheduleUpdate, which
 * starts a timer whose callback builds and publishes one model. Building goes through the card
 * cache in cards_, so an unchanged task yields the same card pointer as before. The operations
 * that start and delete tasks are coroutines: they copy the services and a weak alive_ before
 * waiting, and after the wait test alive_ before disposed_ or other members. Disposal sets the
 * flag and cancels the listeners and the timer, but does not stop a running coroutine.
 */
#include "app/screens/home_presenter.hpp"

#include "app/l10n/source_translations.hpp"
#include "app/screens/home_services.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/format.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Returns English source text, which build() translates. The offline case shares the final return
// with a value outside the enumerators.
std::string connectionText(SignalingStatus status) {
  switch (status) {
    case SignalingStatus::connecting:
      return "Starting";
    case SignalingStatus::online:
      return "Local network available";
    case SignalingStatus::offline:
      break;
  }
  return "Local network unavailable";
}

// Decides whether cardFor fills the card's progress; in other states the optional stays empty.
bool showsProgress(TransferTaskStatus status) {
  return status == TransferTaskStatus::transferring || status == TransferTaskStatus::paused ||
         status == TransferTaskStatus::incomplete;
}

bool passes(TaskFilter filter, const TransferTask& task) {
  switch (filter) {
    case TaskFilter::all:
      return true;
    case TaskFilter::outgoing:
      return task.direction == TransferDirection::outgoing;
    case TaskFilter::incoming:
      return task.direction == TransferDirection::incoming;
  }
  // Reached only by a value outside the enumerators, which then filters nothing out.
  return true;
}

// Sizes of incoming tasks come from peers: a sum that would overflow stays at the largest value.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Two numbers overflow only when they have the same sign, so the sign of b alone tells which
  // limit was crossed: INT64_MAX + 1 stays at INT64_MAX, and INT64_MIN + -1 at INT64_MIN.
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

// A task that a session still works on: neither completed nor canceled.
bool isLiveFor(const std::optional<TransferTask>& active, const std::string& taskId) {
  return active && active->taskId == taskId && active->status != TransferTaskStatus::completed &&
         active->status != TransferTaskStatus::canceled;
}

}  // namespace

HomePresenter::HomePresenter(boost::asio::any_io_executor, Clock& clock, DisplayContext display,
                             HomeServices services, Publish publish)
    : clock_(clock), display_(std::move(display)), services_(services), publish_(std::move(publish)) {
  storeListener_ = services_.taskStore.addListener([this] { scheduleUpdate(); });
  signalingListener_ = services_.signaling.changes().addListener([this] { scheduleUpdate(); });
  // Asked for after both listeners are in place, so a change that follows from the request already
  // schedules an update.
  services_.signaling.requestReceivers();
}

HomePresenter::~HomePresenter() {
  dispose();
}

// The callbacks capture this, so they are canceled before the members go. The destructor calls
// this again after an explicit dispose, so every step has to bear repetition.
void HomePresenter::dispose() {
  disposed_ = true;
  storeListener_.cancel();
  signalingListener_.cancel();
  pending_.cancel();
}

std::string HomePresenter::translate(std::string_view text) const {
  return SourceTranslations::of(display_, text);
}

std::string HomePresenter::translateError(std::string_view text) const {
  return SourceTranslations::errorOf(display_, text);
}

// Returns the cached card when nothing it is drawn from has changed, and otherwise builds a new
// one and renews the cache. It creates the cache entry if needed, which build() relies on when it
// looks the entry up right afterwards.
std::shared_ptr<const TaskCardView> HomePresenter::cardFor(const TransferTask& task, DateTime now) {
  CardCache& cache = cards_[task.taskId];
  // The text depends on the current moment too, so it is part of the comparison below: a card can
  // need redrawing although its task did not change.
  std::string time = formatTaskTime(task.updatedAt, now);
  if (cache.view && cache.updatedAt == task.updatedAt && cache.status == task.status &&
      cache.files == task.files && cache.destinationName == task.destinationName && cache.time == time &&
      cache.view->outgoing == (task.direction == TransferDirection::outgoing)) {
    return cache.view;
  }
  // The sums over the files are taken again only when the list itself changed.
  if (!cache.view || cache.files != task.files) {
    // One pass over the files for both figures: a task may hold 100,000 of them.
    std::int64_t total = 0;
    std::int64_t acknowledged = 0;
    if (task.files) {
      for (const auto& file : *task.files) {
        total = saturatingSum(total, file.size);
        acknowledged = saturatingSum(acknowledged, file.acknowledgedBytes);
      }
    }
    cache.totalBytes = total;
    // A task with no bytes counts as complete, which also avoids dividing by zero. Files of 300
    // and 100 bytes with 300 and 0 acknowledged give 300 / 400 = 0.75.
    cache.progress = total == 0 ? 1.0 : static_cast<double>(acknowledged) / static_cast<double>(total);
  }
  // A new object is made instead of editing the cached one, because the window may still hold the
  // earlier card from a published model.
  auto view = std::make_shared<TaskCardView>();
  view->taskId = task.taskId;
  view->outgoing = task.direction == TransferDirection::outgoing;
  view->directionLabel = translate(view->outgoing ? "Send" : "Receive");
  view->title = translate(task.displayTitle());
  view->status = task.status;
  view->statusLabel = translate(task.statusLabel());
  const std::size_t count = task.files ? task.files->size() : 0;
  // The whole line is assembled in English and translated in one piece; one file gives "1 item",
  // none or several give "0 items" or "3 items".
  view->summary = translate(std::to_string(count) + (count == 1 ? " item" : " items") + " · " +
                            formatBytes(cache.totalBytes) + " · " + time);
  if (showsProgress(task.status)) view->progress = cache.progress;
  cache.view = view;
  cache.updatedAt = task.updatedAt;
  cache.status = task.status;
  cache.files = task.files;
  cache.destinationName = task.destinationName;
  cache.time = std::move(time);
  return cache.view;
}

// Also moves the card cache forward, so cards from a direct call are reused by the next published
// model. It leaves lastPublished_ alone, so a direct call does not delay the next update.
std::shared_ptr<const HomeViewModel> HomePresenter::build() {
  auto model = std::make_shared<HomeViewModel>();
  model->languageCode = display_.languageCode();
  model->tab = tab_;
  model->picking = picking_;
  model->sending = sending_;
  model->online = services_.signaling.status() == SignalingStatus::online;
  model->connectionText = translate(connectionText(services_.signaling.status()));
  model->taskFilter = taskFilter_;
  // One reading of the clock serves all cards, so their time texts refer to the same moment.
  const DateTime now = std::chrono::time_point_cast<std::chrono::microseconds>(clock_.systemNow());
  const std::vector<TransferTask> tasks = services_.taskStore.tasks();
  std::unordered_map<std::string, CardCache> kept;
  for (const auto& task : tasks) {
    if (!passes(taskFilter_, task)) {
      // A filtered task keeps the cache entry it has, so switching the filter back finds its card
      // again without summing its files.
      if (auto found = cards_.find(task.taskId); found != cards_.end()) kept.insert(std::move(*found));
      continue;
    }
    model->cards.push_back(cardFor(task, now));
    kept.insert(std::move(*cards_.find(task.taskId)));
  }
  // Cards of removed tasks are forgotten.
  cards_ = std::move(kept);
  return model;
}

void HomePresenter::scheduleUpdate() {
  // A running timer already covers this change, since build() reads the state when the timer fires
  // and not when it was started.
  if (disposed_ || pending_.isActive()) return;
  auto now = clock_.steadyNow();
  auto due = lastPublished_ + kMinInterval;
  // With a publication at 100 ms, a change at 120 ms waits 30 ms until 150 ms, and further changes
  // before then join it. A change at 400 ms is past due and gets a zero delay.
  auto delay = due > now ? std::chrono::duration_cast<Duration>(due - now) : Duration::zero();
  pending_ = clock_.startTimer(delay, [this] {
    if (disposed_) return;
    lastPublished_ = clock_.steadyNow();
    publish_(build());
  });
}

void HomePresenter::selectTab(int index) {
  // The index is checked before the cast, so tab_ holds only one of the four enumerators.
  if (index < 0 || index >= kHomeTabCount) return;
  tab_ = static_cast<HomeTab>(index);
  scheduleUpdate();
}

void HomePresenter::selectTaskFilter(TaskFilter filter) {
  taskFilter_ = filter;
  scheduleUpdate();
}

void HomePresenter::setPicking(bool picking) {
  picking_ = picking;
  scheduleUpdate();
}

void HomePresenter::setSending(bool sending) {
  sending_ = sending;
  scheduleUpdate();
}

boost::asio::awaitable<void> HomePresenter::openTask(TransferTask task) {
  WindowPages& pages = services_.pages;
  co_await pages.openTask(task.taskId);
}

boost::asio::awaitable<void> HomePresenter::openTaskById(std::string taskId) {
  auto task = services_.taskStore.find(taskId);
  // The task may have been removed since its card was drawn; then there is nothing to open.
  if (!task) co_return;
  co_await openTask(std::move(*task));
}

boost::asio::awaitable<void> HomePresenter::startAndOpenTask(TransferTask task) {
  // The window may close while the sender works: what is used after a wait is held here, and the window's
  // state is consulted only while it is still there.
  std::weak_ptr<HomePresenter*> alive = alive_;
  HomeServices services = services_;
  std::exception_ptr failure;
  // The error is only stored in the handler and dealt with below, because C++ does not allow
  // co_await inside a catch block.
  try {
    co_await services.sender.startOrResume(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // The order matters: disposed_ is a member, so it may be read only once alive has shown that the
  // presenter still exists.
  if (alive.expired() || disposed_) co_return;
  if (failure) {
    std::string detail;
    // Rethrown only to sort it by type: a StateError supplies its own message, anything else goes
    // through errorText.
    try {
      std::rethrow_exception(failure);
    } catch (const StateError& error) {
      detail = error.message();
    } catch (...) {
      detail = errorText(failure);
    }
    logWarning("Could not start sending " + task.taskId + ": " + detail);
    services.pages.showNotice(translateError("Could not start sending: " + detail));
  }
  // Reached after a failed start too. It uses the held copy of the services rather than the member
  // openTask.
  co_await services.pages.openTask(task.taskId);
}

std::vector<std::string> HomePresenter::deleteDialogParagraphs(const TransferTask& task, bool live) {
  std::vector<std::string> paragraphs;
  if (task.status == TransferTaskStatus::completed) {
    paragraphs.emplace_back(
        "Only the local transfer record will be deleted. Sent and received files are kept.");
    // A completed task has nothing to stop or resume, so it gets this single paragraph whatever
    // live says.
    return paragraphs;
  }
  if (live) paragraphs.emplace_back("The active transfer will be canceled first.");
  if (task.direction == TransferDirection::outgoing) {
    paragraphs.emplace_back(
        "Deleting this transfer also removes the option to resume sending. The other device keeps its "
        "transfer "
        "record and received files.");
  } else {
    paragraphs.emplace_back(
        "Deleting this transfer also removes the option to resume receiving. Fully received files are kept.");
  }
  return paragraphs;
}

boost::asio::awaitable<bool> HomePresenter::deleteTaskById(std::string taskId) {
  auto task = services_.taskStore.find(taskId);
  if (!task) co_return false;
  co_return co_await deleteTask(std::move(*task));
}

boost::asio::awaitable<bool> HomePresenter::deleteTask(TransferTask task) {
  std::weak_ptr<HomePresenter*> alive = alive_;
  HomeServices services = services_;
  // The readings before the question decide what the dialog says.
  const auto pendingId = services.receiver.pendingRequestTaskId();
  // A request still waiting for an answer counts as live as well, although the receiver may not
  // have it as its active task.
  const bool live = isLiveFor(services.sender.activeTask(), task.taskId) ||
                    isLiveFor(services.receiver.activeTask(), task.taskId) ||
                    (pendingId && *pendingId == task.taskId);
  PromptQuestion question;
  question.title = translate("Delete this transfer?");
  // Each paragraph is translated on its own, since each is a separate source text, and a blank
  // line is put between them.
  for (const auto& paragraph : deleteDialogParagraphs(task, live)) {
    if (!question.message.empty()) question.message += "\n\n";
    question.message += translate(paragraph);
  }
  // The positions matter: 0 is both the default and the cancel button, and the check of the answer
  // below takes 1 as Delete.
  question.buttons = {translate("Cancel"), translate("Delete")};
  question.defaultButton = 0;
  question.cancelButton = 0;
  question.destructiveButton = 1;
  const std::optional<int> answer = co_await services.prompts.ask(std::move(question));
  // An empty answer also differs from 1, so a dialog that ends without a choice deletes nothing.
  if (answer != 1 || alive.expired() || disposed_) co_return false;

  std::exception_ptr failure;
  try {
    co_await deleteSteps(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // Decides only whether a notice is shown. The result and the log line do not depend on the
  // window still being there, while translate needs a living presenter.
  const bool shown = !alive.expired() && !disposed_;
  if (failure) {
    logWarning("Could not delete the transfer " + task.taskId + ": " + errorText(failure));
    if (shown) {
      services.pages.showNotice(
          task.direction == TransferDirection::incoming
              ? translate(
                    "The original save location is unavailable. Reconnect the drive or restore the folder "
                    "and try again.")
              : translateError("Could not delete the transfer: " + errorText(failure)));
    }
    co_return false;
  }
  if (shown) services.pages.showNotice(translate("Transfer deleted"));
  co_return true;
}

boost::asio::awaitable<void> HomePresenter::deleteSteps(TransferTask task) {
  // Runs to its end even when the window closes meanwhile: it uses only the services.
  HomeServices services = services_;
  const std::string taskId = task.taskId;
  // The sessions may have moved on while the dialog was open (the coordinator starts waiting tasks by
  // itself), so each step reads them again: a pending request is refused only while it is still this
  // task's, and a session is canceled only while it still works on this task, also when it started it
  // meanwhile. Cancel acts on whatever session is active, so acting on the earlier readings could stop
  // another task.
  if (services.receiver.pendingRequestTaskId() == taskId) co_await services.receiver.rejectPending();
  if (isLiveFor(services.sender.activeTask(), taskId)) co_await services.sender.cancel();
  if (auto active = services.receiver.activeTask();
      active && active->taskId == taskId && active->status != TransferTaskStatus::completed) {
    co_await services.receiver.cancel();
  }
  // The waits above may have changed the stored record, so it is read again; the caller's copy
  // serves if the store no longer has it.
  TransferTask current = services.taskStore.find(taskId).value_or(task);
  if (current.direction == TransferDirection::incoming) {
    co_await services.leftovers.deleteTaskParts(current, services.taskStore.tasks());
  } else {
    // Collects the source paths that other unfinished outgoing tasks still need. If two such tasks
    // send the same file, deleting one passes that path in keep for the sake of the other.
    std::set<std::string> keep;
    for (const auto& other : services.taskStore.tasks()) {
      if (other.taskId == taskId || other.direction != TransferDirection::outgoing ||
          other.status == TransferTaskStatus::completed || other.status == TransferTaskStatus::canceled) {
        continue;
      }
      if (!other.files) continue;
      for (const auto& file : *other.files) {
        if (!file.localPath.empty()) keep.insert(file.localPath);
      }
    }
    co_await services.leftovers.cleanupTaskSources(current, std::move(keep));
  }
  // The record goes last: if an earlier step throws, the task is still in the store and the
  // deletion can be tried again.
  co_await services.taskStore.remove(taskId);
}

}  // namespace marrobel::screens
