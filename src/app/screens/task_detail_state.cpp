/*
 * Derives what the page of one transfer shows and carries out its actions. Changes in the stores,
 * the signaling client or either session reach scheduleUpdate, which gathers them into one timed
 * build; build reads the task, takes live readings from the session of its direction, lets
 * deriveTaskDetail decide the state and publishes a new view model. File rows and per-chunk sums
 * are cached between builds, so the caches must be dropped whenever their source changes. The
 * actions are coroutines that may outlive the presenter, so they copy what they need before
 * waiting.
 */
#include "app/screens/task_detail_state.hpp"

#include <algorithm>
#include <cmath>

#include "app/l10n/generated/app_localizations.hpp"
#include "app/l10n/source_translations.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/transfer_sender.hpp"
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

// Adapts the sender to the interface the presenter reads. Its byte counts per file are the
// sender's display values, which can run ahead of the stored ones, so it also hands out stamps
// that tell build which chunks to walk again.
class SenderSession final : public DetailSession {
 public:
  explicit SenderSession(sending::TransferSender& sender) : sender_(sender) {}
  ChangeNotifier& changes() override { return sender_; }
  std::optional<TransferTask> activeTask() const override { return sender_.activeTask; }
  DetailFigures figures() const override {
    return {.acknowledgedBytes = sender_.displayAcknowledgedBytes(),
            .networkBytes = sender_.displayNetworkReceivedBytes(),
            .writeBytesPerSecond = sender_.receiverWriteBytesPerSecond,
            .performanceBytesPerSecond = sender_.performance.bytesPerSecond,
            .sendBytesPerSecond = sender_.sendBytesPerSecond,
            .backgroundBytesPerSecond = sender_.backgroundNetworkBytesPerSecond()};
  }
  std::int64_t acknowledgedBytesFor(const TransferFile& file) const override {
    return sender_.displayAcknowledgedBytesFor(file);
  }
  const FileChunkStamps* shownBytesStamps() const override { return &sender_.displayStamps(); }
  bool canResumeLiveTask(const std::string& taskId) const override {
    return sender_.canResumeLiveTask(taskId);
  }
  boost::asio::awaitable<void> pause() override { co_await sender_.pause(); }
  boost::asio::awaitable<void> resume() override { co_await sender_.resume(); }
  boost::asio::awaitable<void> cancel() override { co_await sender_.cancel(); }
  boost::asio::awaitable<void> startOrResume(TransferTask task) override {
    co_await sender_.startOrResume(std::move(task));
  }

 private:
  sending::TransferSender& sender_;
};

// Adapts the receiver to the same interface. The bytes of a file are simply the stored ones, and
// the performance and send rates are left at their defaults, since deriveTaskDetail reads those
// two for outgoing tasks only.
class ReceiverSession final : public DetailSession {
 public:
  explicit ReceiverSession(receiving::TransferReceiver& receiver) : receiver_(receiver) {}
  ChangeNotifier& changes() override { return receiver_; }
  std::optional<TransferTask> activeTask() const override { return receiver_.activeTask; }
  DetailFigures figures() const override {
    return {.acknowledgedBytes = receiver_.displayAcknowledgedBytes(),
            .networkBytes = receiver_.displayNetworkReceivedBytes(),
            .writeBytesPerSecond = receiver_.writeBytesPerSecond(),
            .backgroundBytesPerSecond = receiver_.backgroundNetworkBytesPerSecond()};
  }
  std::int64_t acknowledgedBytesFor(const TransferFile& file) const override {
    return file.acknowledgedBytes;
  }
  bool canResumeLiveTask(const std::string& taskId) const override {
    return receiver_.canResumeLiveTask(taskId);
  }
  boost::asio::awaitable<void> pause() override { co_await receiver_.pause(); }
  boost::asio::awaitable<void> resume() override { co_await receiver_.resume(); }
  boost::asio::awaitable<void> cancel() override { co_await receiver_.cancel(); }
  // The receiver never offers a task; resuming an incoming task starts on the sending device.
  boost::asio::awaitable<void> startOrResume(TransferTask) override { co_return; }

 private:
  receiving::TransferReceiver& receiver_;
};

bool isOneOf(TransferTaskStatus status, std::initializer_list<TransferTaskStatus> statuses) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Rounds to whole bytes first: a rate of 1536.6 is formatted as 1537 bytes, followed by "/s".
std::string ratePart(double rate) {
  return formatBytes(static_cast<std::int64_t>(std::llround(rate))) + "/s";
}

}  // namespace

std::unique_ptr<DetailSession> makeDetailSession(sending::TransferSender& sender) {
  return std::make_unique<SenderSession>(sender);
}

std::unique_ptr<DetailSession> makeDetailSession(receiving::TransferReceiver& receiver) {
  return std::make_unique<ReceiverSession>(receiver);
}

// Works from its arguments alone, with no clock, store or session, so the same task and readings
// give the same values. build and values() both go through it, which keeps the buttons and the
// texts in agreement.
TaskDetailValues deriveTaskDetail(const TransferTask& task, const DetailReadings& readings) {
  using S = TransferTaskStatus;
  TaskDetailValues v;
  const S status = task.status;
  v.outgoing = task.direction == TransferDirection::outgoing;
  v.active = readings.active;
  // An unknown receiver counts as not trusted, and an incoming task never has a trusted receiver.
  v.trustedReceiver = v.outgoing && readings.receiverCanSendDeferred.value_or(false);
  v.label = v.trustedReceiver && status == S::waitingReceiver ? std::string("Waiting for receiving device")
                                                              : std::string(task.statusLabel());
  v.canPause = v.active && status == S::transferring;
  // The stored status says a session is running, yet the sender has no such active task, for
  // instance when the status was stored and the session is gone. Such a task is offered for
  // continuing instead of looking busy with no way on.
  v.staleLive = v.outgoing && !v.active && TransferTaskStatusValue::requiresLiveSession(status);
  if (v.outgoing) {
    // waitingConnection is left out because that sending starts by itself. An active request to a
    // trusted receiver is left out too; once that task is no longer active, the button comes back
    // as "Resend request".
    v.canContinue =
        status != S::waitingConnection &&
        (isOneOf(status, {S::paused, S::incomplete, S::failed, S::waitingReceiver}) || v.staleLive) &&
        !(v.active && v.trustedReceiver && status == S::waitingReceiver);
  } else {
    // An incoming task can be continued here only while its session is still live; otherwise it
    // has to start again on the sending device.
    v.canContinue = v.active && status == S::paused;
  }
  v.canCancel = v.active && status != S::completed && status != S::canceled;
  if (v.active) {
    const DetailFigures& f = readings.figures;
    v.shownBytes = f.acknowledgedBytes;
    v.networkBytes = f.networkBytes;
    // The first positive rate wins: what the receiver writes, then the measured performance, then
    // the plain send rate. With 0 written, 5 MB/s of performance and 8 MB/s sent, an outgoing task
    // shows 5 MB/s. An incoming task has the write rate only.
    if (f.writeBytesPerSecond > 0) {
      v.rate = f.writeBytesPerSecond;
    } else if (v.outgoing && f.performanceBytesPerSecond > 0) {
      v.rate = f.performanceBytesPerSecond;
    } else if (v.outgoing) {
      v.rate = f.sendBytesPerSecond;
    }
    // Comes last on purpose: a positive background rate replaces whichever rate was chosen above.
    if (f.backgroundBytesPerSecond > 0) v.rate = f.backgroundBytesPerSecond;
  } else {
    // build supplies the sum it took from its chunks; values() does not, and then the task adds up
    // its own files.
    v.shownBytes = readings.storedAcknowledgedBytes ? *readings.storedAcknowledgedBytes
                                                    : task.transferableAcknowledgedBytes();
  }
  if (v.outgoing && status == S::waitingReceiver) v.pairingCode = readings.pairingCode;
  v.hotspotApplies = v.outgoing && status == S::waitingConnection && !task.waitingForBusyReceiver();
  // The text follows the same cases as canContinue, so it is set only when there is a button to
  // carry it. The reminder wording is left for an immediate request to a receiver that is not
  // trusted, where a person has to answer.
  if (v.canContinue) {
    if (!v.outgoing) {
      v.continueText = "Resume receiving";
    } else if (status != S::waitingReceiver) {
      v.continueText = "Resume transfer";
    } else if (v.trustedReceiver || task.deliveryMode == TransferDeliveryMode::whenAvailable) {
      v.continueText = "Resend request";
    } else {
      v.continueText = "Remind them again";
    }
  }
  return v;
}

// Turns one file into its row from the file, the shown bytes and the language. deriveRow keeps the
// result until the shown bytes, the disposition or the name change, so a new input here needs a
// matching check there.
FileRowView fileRowFor(const TransferFile& file, std::int64_t shownBytes, const DisplayContext& display) {
  using D = TransferFileDisposition;
  FileRowView row;
  row.name = file.name;
  row.video = file.mimeType.starts_with("video/");
  const D disposition = file.disposition;
  // A finished file gets a full bar whatever its byte count says, which also covers empty files.
  // An unfinished empty file keeps the default bar, as there is nothing to divide by; 512 of 2048
  // bytes gives 0.25.
  if (disposition == D::completed || disposition == D::deduplicated) {
    row.bar = 1;
  } else if (file.size > 0) {
    row.bar = std::clamp(static_cast<double>(shownBytes) / static_cast<double>(file.size), 0.0, 1.0);
  }
  auto text = [&display](std::string_view english) { return SourceTranslations::of(display, english); };
  switch (disposition) {
    case D::pending:
      // An untouched file shows just its size. From the first byte on it reads like a partial one,
      // even though its stored disposition is still pending.
      if (shownBytes < 1) {
        row.status = formatBytes(file.size);
      } else {
        row.status = formatBytes(shownBytes) + " / " + formatBytes(file.size);
        row.tone = DetailTone::accent;
      }
      break;
    case D::partial:
      row.status = formatBytes(shownBytes) + " / " + formatBytes(file.size);
      row.tone = DetailTone::accent;
      break;
    case D::received:
      row.status = text("Received, waiting to save");
      row.tone = DetailTone::accent;
      break;
    case D::completed:
      row.status = text("Completed");
      row.tone = DetailTone::online;
      break;
    case D::deduplicated:
      row.status = text("Already at destination");
      row.tone = DetailTone::online;
      break;
    case D::sourceDeleted:
      row.status = text("Source file deleted");
      row.tone = DetailTone::amber;
      break;
    case D::sourceChanged:
      row.status = text("Source file changed");
      row.tone = DetailTone::amber;
      break;
    case D::failed:
      row.status = text("Failed");
      row.tone = DetailTone::error;
      break;
  }
  row.bold = disposition == D::completed || disposition == D::deduplicated ||
             disposition == D::sourceDeleted || disposition == D::sourceChanged;
  return row;
}

// ---- TaskDetailPresenter

TaskDetailPresenter::TaskDetailPresenter(Clock& clock, DisplayContext display, TaskDetailServices services,
                                         std::string taskId, Publish publish, std::function<void()> close)
    : clock_(clock),
      display_(std::move(display)),
      services_(std::move(services)),
      taskId_(std::move(taskId)),
      publish_(std::move(publish)),
      close_(std::move(close)) {
  // One callback serves all five sources. It captures `this`, so dispose must cancel the listeners
  // before the presenter goes.
  auto schedule = [this] { scheduleUpdate(); };
  listeners_.push_back(services_.taskStore.addListener(schedule));
  listeners_.push_back(services_.signaling.changes().addListener(schedule));
  listeners_.push_back(services_.trustedDevices.addListener(schedule));
  listeners_.push_back(services_.sender.changes().addListener(schedule));
  listeners_.push_back(services_.receiver.changes().addListener(schedule));
}

TaskDetailPresenter::~TaskDetailPresenter() {
  dispose();
}

// The destructor calls this again after an explicit call. The flag is set first, so a callback
// that still gets through finds it and does nothing.
void TaskDetailPresenter::dispose() {
  disposed_ = true;
  for (auto& listener : listeners_) listener.cancel();
  pending_.cancel();
}

std::string TaskDetailPresenter::translate(std::string_view text) const {
  return SourceTranslations::of(display_, text);
}

// The direction alone picks the session; whether that session is working on this very task is
// checked in readingsFor.
DetailSession& TaskDetailPresenter::sessionFor(const TransferTask& task) const {
  return task.direction == TransferDirection::outgoing ? services_.sender : services_.receiver;
}

DetailReadings TaskDetailPresenter::readingsFor(const TransferTask& task) const {
  DetailSession& session = sessionFor(task);
  DetailReadings readings;
  const auto active = session.activeTask();
  readings.active = active && active->taskId == task.taskId;
  // The figures belong to the session's active task, so reading them for another task would show
  // that one's progress here.
  if (readings.active) readings.figures = session.figures();
  if (task.direction == TransferDirection::outgoing) {
    if (auto entry = services_.trustedDevices.find(task.destinationInstanceId)) {
      readings.receiverCanSendDeferred = entry->canSendDeferred;
    }
    if (task.status == TransferTaskStatus::waitingReceiver && services_.pairingCode) {
      // The code is made from the public key of the peer that is the destination. If that peer is
      // not in the list now, the code stays unset.
      for (const auto& peer : services_.signaling.receivers()) {
        if (peer.instanceId != task.destinationInstanceId) continue;
        readings.pairingCode = services_.pairingCode(peer.identityPublicKey);
        break;
      }
    }
  }
  return readings;
}

// Reads the task afresh and leaves the cached rows and chunks alone, so it can be called between
// builds.
std::optional<TaskDetailValues> TaskDetailPresenter::values() const {
  auto task = services_.taskStore.find(taskId_);
  if (!task) return std::nullopt;
  return deriveTaskDetail(*task, readingsFor(*task));
}

// Gathers bursts: while a timer is pending, further changes need none of their own, because build
// reads the state when the timer fires. The delay is what remains of the interval; if kMinInterval
// were 100 ms and the last publish 40 ms ago, it would be 60 ms.
void TaskDetailPresenter::scheduleUpdate() {
  if (disposed_ || pending_.isActive()) return;
  auto now = clock_.steadyNow();
  auto due = lastPublished_ + kMinInterval;
  auto delay = due > now ? std::chrono::duration_cast<Duration>(due - now) : Duration::zero();
  pending_ = clock_.startTimer(delay, [this] {
    if (disposed_) return;
    // Set before build, because build may call scheduleUpdate for the remaining rows and that
    // delay has to count from this publish.
    lastPublished_ = clock_.steadyNow();
    publish_(build());
  });
}

// Adds the row to changedRows only if it differs from the cached one, so the page touches just the
// rows that moved. rows_ must already have the size of the file list.
void TaskDetailPresenter::deriveRow(std::size_t index, const TransferFile& file, bool liveRows,
                                    DetailSession& session, TaskDetailViewModel& model) {
  const std::int64_t shown = liveRows ? session.acknowledgedBytesFor(file) : file.acknowledgedBytes;
  RowCache& cache = rows_[index];
  if (cache.view && cache.shown == shown && cache.disposition == file.disposition &&
      cache.view->name == file.name) {
    return;
  }
  auto row = std::make_shared<const FileRowView>(fileRowFor(file, shown, display_));
  cache = RowCache{row, shown, file.disposition};
  model.changedRows.emplace_back(index, std::move(row));
}

// The order matters: size the row cache, drop stale chunks, refresh the chunks, derive the next
// share of rows, then sum up. Only with that sum in the readings can deriveTaskDetail give the
// shown bytes of an inactive task.
std::shared_ptr<const TaskDetailViewModel> TaskDetailPresenter::build() {
  using S = TransferTaskStatus;
  using D = TransferFileDisposition;
  auto model = std::make_shared<TaskDetailViewModel>();
  model->taskId = taskId_;
  auto found = services_.taskStore.find(taskId_);
  if (!found) {
    // The task is gone. The caches are emptied so that a task found again later starts from
    // nothing, and the page is told to drop its rows only if it had some.
    model->resetRows = !rows_.empty();
    rows_.clear();
    rowsDerived_ = 0;
    chunks_.clear();
    return model;
  }
  const TransferTask& task = *found;
  DetailSession& session = sessionFor(task);
  DetailReadings readings = readingsFor(task);
  const auto& files = task.fileList();

  // The rows and the figures of the files: unchanged rows keep their view, and only the chunks of the list
  // that changed since the last build are walked (a task of 100,000 files is refreshed ten times a second
  // while its page is open). While the sender reports bytes per file beyond the stored ones, a chunk whose
  // stamp changed is walked too; a session that has no stamps has every file read.
  const bool liveRows = readings.active && task.direction == TransferDirection::outgoing;
  const FileChunkStamps* stamps = liveRows ? session.shownBytesStamps() : nullptr;
  model->fileCount = files.size();
  // With another number of files the indexes no longer match, so all rows are derived anew and the
  // page is told to start over.
  if (rows_.size() != files.size()) {
    rows_.assign(files.size(), RowCache{});
    rowsDerived_ = 0;
    model->resetRows = true;
  }
  // When the session becomes active or stops being so, the shown bytes come from another source
  // although the files did not change. Without the clear, unchanged chunks would be passed over
  // and keep rows from the old source.
  if (model->resetRows || liveRows != rowsLive_ || (liveRows && stamps == nullptr)) chunks_.clear();
  // The callback runs for the chunks that need a walk; the sums of the others stay in chunks_.
  // Take a completed file of 100 bytes, a deduplicated one of 50 and an unavailable one of 30:
  // totalBytes is 180, skippedBytes 50, identical 1 and unavailable 1, and the 30-byte file adds
  // nothing to the acknowledged bytes.
  chunks_.refresh(task.files, stamps, [&](std::size_t, std::size_t begin, std::size_t end) {
    ChunkFigures figures;
    for (std::size_t i = begin; i < end; ++i) {
      const TransferFile& file = files[i];
      const bool unavailable = file.sourceUnavailable();
      figures.totalBytes = saturatingAdd(figures.totalBytes, file.size);
      if (file.disposition == D::deduplicated) {
        figures.skippedBytes = saturatingAdd(figures.skippedBytes, file.size);
        ++figures.identical;
      }
      if (unavailable) {
        ++figures.unavailable;
      } else {
        figures.storedAcknowledgedBytes =
            saturatingAdd(figures.storedAcknowledgedBytes, file.acknowledgedBytes);
        if (!file.skipped) {
          ++figures.toSave;
          if (file.disposition == D::completed) ++figures.saved;
        }
      }

      // Only rows handed out before are renewed here. Later ones wait for their share below, or a
      // first walk would derive the whole list at once.
      if (i < rowsDerived_) deriveRow(i, file, liveRows, session, *model);
    }
    return figures;
  });
  // Remembered for the next build, which compares it to notice the switch.
  rowsLive_ = liveRows;
  // The rows not derived yet follow in order, a share per build: the first rows of a page on 100,000 files
  // took the core loop 13 ms and more in one go. The rest follow at the page's pace.
  const std::size_t derivedThrough = std::min(files.size(), rowsDerived_ + kRowsPerBuild);
  model->changedRows.reserve(model->changedRows.size() + (derivedThrough - rowsDerived_));
  for (std::size_t i = rowsDerived_; i < derivedThrough; ++i)
    deriveRow(i, files[i], liveRows, session, *model);
  rowsDerived_ = derivedThrough;
  // Asks for the next share even if nothing else changes. A list of three times kRowsPerBuild
  // files takes three builds, and the third asks for no more.
  if (rowsDerived_ < files.size()) scheduleUpdate();
  ChunkFigures all;
  // Adds up the chunks, walked or kept, so a build with few changes does not go through the files
  // again.
  for (const ChunkFigures& chunk : chunks_.values()) {
    all.totalBytes = saturatingAdd(all.totalBytes, chunk.totalBytes);
    all.skippedBytes = saturatingAdd(all.skippedBytes, chunk.skippedBytes);
    all.identical += chunk.identical;
    all.unavailable += chunk.unavailable;
    all.storedAcknowledgedBytes = saturatingAdd(all.storedAcknowledgedBytes, chunk.storedAcknowledgedBytes);
    all.toSave += chunk.toSave;
    all.saved += chunk.saved;
  }
  readings.storedAcknowledgedBytes = all.storedAcknowledgedBytes;
  const TaskDetailValues v = deriveTaskDetail(task, readings);
  model->exists = true;
  model->title = translate(task.displayTitle());
  model->status = task.status;
  model->statusLabel = translate(v.label);
  const DateTime now = std::chrono::time_point_cast<std::chrono::microseconds>(clock_.systemNow());
  model->summary = translate(std::to_string(files.size()) + (files.size() == 1 ? " item" : " items") + " · " +
                             formatBytes(all.totalBytes) + " · " + formatTaskTime(task.createdAt, now));
  model->pairingCode = v.pairingCode;

  // The progress card.
  const std::int64_t total = all.totalBytes;
  // A task without bytes counts as done, which also avoids dividing by zero. The percentage is
  // rounded, so 333 of 1000 bytes gives "33%".
  model->fraction = total == 0 ? 1.0 : static_cast<double>(v.shownBytes) / static_cast<double>(total);
  model->percent =
      std::to_string(static_cast<int>(std::lround(std::clamp(model->fraction * 100.0, 0.0, 100.0)))) + "%";
  model->fraction = std::clamp(model->fraction, 0.0, 1.0);
  // Set only when the network is ahead of the confirmed bytes; otherwise a second mark would add
  // nothing.
  if (v.networkBytes > v.shownBytes && total > 0) {
    model->networkFraction =
        std::clamp(static_cast<double>(v.networkBytes) / static_cast<double>(total), 0.0, 1.0);
  }
  model->bytesLine = formatBytes(v.shownBytes) + " / " + formatBytes(total);
  // While saving, or without a positive rate, the status takes the place of the speed.
  model->rateLine = task.status != S::saving && v.rate > 0 ? ratePart(v.rate) : translate(v.label);
  if (!v.outgoing && task.status == S::saving && all.toSave > 0) {
    model->savedLine = AppLocalizations::of(display_).transferItemsSaved(all.saved, all.toSave);
  }
  if (v.networkBytes > v.shownBytes) {
    model->networkLine = translate("Received over network") + " " + formatBytes(v.networkBytes);
  }
  model->verifiedLine = translate(v.outgoing ? "Progress counts data confirmed by the receiving device"
                                             : "Progress counts data written to this device");

  // The boxes.
  if (task.saveDirectory && !task.saveDirectory->empty()) model->saveDirectory = *task.saveDirectory;
  if (all.skippedBytes > 0) {
    model->identicalText =
        translate(std::to_string(all.identical) + " identical items already exist at the destination; " +
                  formatBytes(all.skippedBytes) + " was skipped automatically.");
  }
  if (all.unavailable > 0) {
    model->unavailableText =
        translate(std::to_string(all.unavailable) +
                  " source files were deleted or changed and will be skipped. Completed files on the "
                  "destination will remain.");
  }
  // A busy receiver is not shown as an error, since that wait ends in a retry; an outgoing task
  // says so in waitingConnectionText. A completed task shows no error left over from before.
  if (task.status != S::completed && task.errorMessage && !task.errorMessage->empty() &&
      !task.waitingForBusyReceiver()) {
    model->errorText = SourceTranslations::errorOf(display_, *task.errorMessage);
  }
  if (task.status == S::waitingReceiver) {
    const bool waitingForDevice =
        v.outgoing && (v.trustedReceiver || task.deliveryMode == TransferDeliveryMode::whenAvailable);
    model->waitingMessage =
        translate(waitingForDevice ? "Waiting for receiving device" : "Waiting for confirmation");
  }
  if (v.outgoing && task.status == S::waitingConnection) {
    model->waitingConnectionText = translate(
        task.waitingForBusyReceiver() ? "Sending will retry automatically when the receiver is available."
                                      : "Sending starts automatically when the device reconnects.");
  }
  // An action that is not possible leaves its text unset.
  if (v.canPause) model->pauseText = translate("Pause");
  if (v.canContinue) model->continueText = translate(v.continueText);
  if (v.canCancel) model->cancelText = translate("Cancel transfer");

  return model;
}

// Failures are logged and go no further; the page learns of a new state through the listeners.
boost::asio::awaitable<void> TaskDetailPresenter::pause() {
  auto task = services_.taskStore.find(taskId_);
  if (!task) co_return;
  // The page may close during the wait: nothing of the state is read after it.
  const std::string taskId = taskId_;
  try {
    co_await sessionFor(*task).pause();
  } catch (...) {
    logWarning("Could not pause " + taskId + ": " + errorText(std::current_exception()));
  }
}

boost::asio::awaitable<void> TaskDetailPresenter::cancel() {
  auto task = services_.taskStore.find(taskId_);
  if (!task) co_return;
  // The page may close during the wait: nothing of the state is read after it.
  const std::string taskId = taskId_;
  try {
    co_await sessionFor(*task).cancel();
  } catch (...) {
    logWarning("Could not cancel " + taskId + ": " + errorText(std::current_exception()));
  }
}

// A live session is resumed in place, for either direction. Otherwise an outgoing task is offered
// again, while an incoming one can only show where to resume. The task, the services and the id
// are copied first, because the store and this presenter may change or vanish during the waits.
boost::asio::awaitable<void> TaskDetailPresenter::continueTask() {
  auto found = services_.taskStore.find(taskId_);
  if (!found) co_return;
  const TransferTask task = *found;
  // Expires with the presenter. It must be tested before disposed_, which is a member and may be
  // read only while the presenter exists; the order of the || does that.
  std::weak_ptr<TaskDetailPresenter*> alive = alive_;
  TaskDetailServices services = services_;
  const std::string taskId = taskId_;
  DetailSession& session = sessionFor(task);
  try {
    if (task.direction == TransferDirection::incoming) {
      if (session.canResumeLiveTask(taskId)) {
        co_await session.resume();
      } else if (!alive.expired() && !disposed_) {
        services.pages.showNotice(
            translate("Resume the transfer on the sending device. A receive confirmation will appear again "
                      "here."));
      }
      co_return;
    }
    if (session.canResumeLiveTask(taskId)) {
      co_await session.resume();
      co_return;
    }
    co_await session.startOrResume(task);
  } catch (...) {
    logWarning("Could not continue " + taskId + ": " + errorText(std::current_exception()));
    co_return;
  }
  if (alive.expired() || disposed_) co_return;
  const auto entry = services.trustedDevices.find(task.destinationInstanceId);
  // An immediate delivery to a receiver that is not trusted needs a person to confirm, so the
  // notice speaks of a request; other deliveries are called a retry.
  const bool asks =
      task.deliveryMode == TransferDeliveryMode::immediate && !(entry && entry->canSendDeferred);
  services.pages.showNotice(
      translate((asks ? "Confirmation request resent to " : "Retrying transfer to ") + task.destinationName));
}

// Closes the page only after the action reports success; if it throws or returns false, the page
// stays open. The action is copied because the presenter, and services_ with it, may be gone
// before it ends.
boost::asio::awaitable<void> TaskDetailPresenter::deleteTask() {
  if (!services_.deleteTask || !services_.taskStore.find(taskId_)) co_return;
  std::weak_ptr<TaskDetailPresenter*> alive = alive_;
  auto deleteAction = services_.deleteTask;
  bool deleted = false;
  const std::string taskId = taskId_;
  try {
    deleted = co_await deleteAction(taskId);
  } catch (...) {
    logWarning("Could not delete " + taskId + ": " + errorText(std::current_exception()));
  }
  if (!deleted || alive.expired() || disposed_) co_return;
  if (close_) close_();
}

}  // namespace marrobel::screens
