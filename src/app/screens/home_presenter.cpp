#include "app/screens/home_presenter.hpp"

#include "app/l10n/source_translations.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/format.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

std::string statusText(SignalingStatus status) {
  switch (status) {
    case SignalingStatus::connecting:
      return "Connecting";
    case SignalingStatus::online:
      return "Online";
    case SignalingStatus::offline:
      return "Offline";
  }
  return "Offline";
}

}  // namespace

HomePresenter::HomePresenter(boost::asio::any_io_executor, Clock& clock, TaskRepository& store,
                             SignalingClient& signaling, bool chinese, Publish publish)
    : clock_(clock), store_(store), signaling_(signaling), chinese_(chinese), publish_(std::move(publish)) {
  storeListener_ = store_.addListener([this] { scheduleUpdate(); });
  signalingListener_ = signaling_.changes().addListener([this] { scheduleUpdate(); });
}

HomePresenter::~HomePresenter() {
  dispose();
}

void HomePresenter::dispose() {
  disposed_ = true;
  storeListener_.cancel();
  signalingListener_.cancel();
  pending_.cancel();
}

std::shared_ptr<const HomeViewModel> HomePresenter::build() const {
  auto translate = [this](std::string_view text) {
    return SourceTranslations::forLanguage(chinese_ ? "zh" : "en", text);
  };
  auto model = std::make_shared<HomeViewModel>();
  model->deviceName = signaling_.deviceName();
  model->networkStatus = translate(statusText(signaling_.status()));
  auto now = clock_.systemNow();
  for (const auto& task : store_.tasks()) {
    TaskRowView row;
    row.taskId = task.taskId;
    row.title = translate(task.displayTitle());
    row.status = translate(task.statusLabel());
    row.size = formatBytes(task.totalBytes());
    row.time = translate(
        formatTaskTime(task.updatedAt, std::chrono::time_point_cast<std::chrono::microseconds>(now)));
    row.progress = task.progress();
    model->tasks.push_back(std::move(row));
  }
  return model;
}

void HomePresenter::scheduleUpdate() {
  if (disposed_ || pending_.isActive()) return;
  auto now = clock_.steadyNow();
  auto due = lastPublished_ + kMinInterval;
  auto delay = due > now ? std::chrono::duration_cast<Duration>(due - now) : Duration::zero();
  pending_ = clock_.startTimer(delay, [this] {
    if (disposed_) return;
    lastPublished_ = clock_.steadyNow();
    publish_(build());
  });
}

}  // namespace marrobel::screens
