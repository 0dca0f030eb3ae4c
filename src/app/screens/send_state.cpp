/*
 * Turns picked files, a chosen folder or a drop into an immutable list of sources, hands that list
 * to task preparation, and gives the view snapshots to draw. The public operations are coroutines
 * on one executor; the `picking_` and `sending_` flags keep them from overlapping, and folder
 * walks go to file I/O workers. State changes go through `changed()`, which starts a timer that
 * later calls `build()` and publishes the result. A coroutine that resumes after a wait first
 * tests its own copy of `alive_`, then `disposed_`, before it touches members. Replaced lists are
 * handed to `releaseSources`, which spares locations still used by unfinished tasks or the current
 * selection.
 */
#include "app/screens/send_state.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/l10n/source_translations.hpp"
#include "app/platform/file_io.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Selections of up to 100,000 sources are walked a slice at a time, with the core loop's other work let in
// between: copied in one go, such a selection held the loop for about 30 ms.
constexpr std::size_t kSliceSize = 1000;

// Takes `list` by reference, so the caller has to keep the list alive until the coroutine ends;
// the callers here hold a shared pointer to it across the wait.
boost::asio::awaitable<std::vector<SelectedSource>> copyInSlices(const std::vector<SelectedSource>& list) {
  std::vector<SelectedSource> copy;
  copy.reserve(list.size());
  for (const auto& source : list) {
    // Zero is also a multiple of the slice size, so the empty check avoids a pause before the
    // first element. With 2,500 sources it pauses after 1,000 and 2,000; with exactly 3,000 there
    // is no third pause at the end.
    if (!copy.empty() && copy.size() % kSliceSize == 0) co_await letOthersIn();
    copy.push_back(source);
  }
  co_return copy;
}

// Any status other than completed or canceled counts as unfinished, so such a task keeps its
// source files from being released.
bool isUnfinishedOutgoing(const TransferTask& task) {
  return task.direction == TransferDirection::outgoing && task.status != TransferTaskStatus::completed &&
         task.status != TransferTaskStatus::canceled;
}

using namespace marrobel::receiving;

// A walk stopped because the window closed; never shown.
struct WalkCancelled : std::runtime_error {
  // Derives from `std::runtime_error`, so callers have to catch it before `std::exception`, or a
  // cancelled walk would be logged as a failure.
  WalkCancelled() : std::runtime_error("The listing was cancelled") {}
};

// Relaxed order is enough because the flag stands alone: no other data is handed over through it.
void checkCancelled(const std::atomic<bool>& cancelled) {
  if (cancelled.load(std::memory_order_relaxed)) throw WalkCancelled();
}

// "/data/Trip//" gives "Trip" and a bare "Trip" gives itself. The root "/" keeps its one slash in
// the loop and so gives an empty name.
std::string lastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `relativePath` is set only for files found below a folder. `sendTo` relies on this to tell
// whether the selection contains a folder.
SelectedSource pickedSource(const std::string& path, std::optional<std::string> relativePath) {
  return SelectedSource::fromXFile(
      PickedFile{.path = path, .name = lastSegment(path), .mimeType = std::nullopt}, std::move(relativePath));
}

// Without a parent the name starts the relative path; with parent "Trip" and name "a.jpg" the
// result is "Trip/a.jpg".
std::string joinRelative(const std::optional<std::string>& parent, const std::string& name) {
  return parent ? *parent + "/" + name : name;
}

// Adds the dropped item at `path`; false once more than the limit was found (the walk stops there).
bool collectDropped(const std::string& path, const std::optional<std::string>& parentRelativePath,
                    SelectionWalk::DropResult& result, const std::atomic<bool>& cancelled) {
  checkCancelled(cancelled);
  auto name = lastSegment(path);
  // Tested before the type is known, so an internal name on a folder leaves out the whole subtree.
  // Returning true means "skip this one and go on"; only the limit returns false.
  if (isMarrobelInternalFileName(name)) return true;
  auto stat = statIfExists(path);
  // An item that disappeared between the drop and the walk is passed over instead of failing the
  // whole drop.
  if (!stat) return true;
  if (stat->type == FileType::directory) {
    auto relative = joinRelative(parentRelativePath, name);
    for (const auto& entry : listDirectory(path)) {
      // False travels up through each level of the recursion and also ends the loop in
      // `collectDroppedFiles`, so nothing more is listed once the limit is passed.
      if (!collectDropped(path + "/" + entry.path, relative, result, cancelled)) return false;
    }
    return true;
  }
  if (stat->type != FileType::file) return true;
  // Checked before adding: a drop of exactly 100,000 files is accepted, and only the next file
  // sets `tooMany`.
  if (result.sources.size() >= SelectionWalk::kMaxSources) {
    result.tooMany = true;
    return false;
  }
  // A file dropped directly gets no relative path. For a dropped folder "Trip", its file
  // "day1/a.jpg" gets "Trip/day1/a.jpg".
  result.sources.push_back(pickedSource(
      path, parentRelativePath ? std::optional<std::string>(joinRelative(parentRelativePath, name))
                               : std::nullopt));
  return true;
}

// Differs from `collectDropped` in two ways: the entry type comes from the directory listing, and
// passing the limit throws, so `pickFolder` reports it on the error line.
void listFolder(const std::string& directory, const std::string& relative, std::vector<SelectedSource>& out,
                const std::atomic<bool>& cancelled) {
  for (const auto& entry : listDirectory(directory)) {
    checkCancelled(cancelled);
    auto path = directory + "/" + entry.path;
    if (entry.type == FileType::directory) {
      // Recurses before the name check below is reached, so that check applies to files only.
      listFolder(path, relative + "/" + entry.path, out, cancelled);
      continue;
    }
    if (entry.type != FileType::file || isMarrobelInternalFileName(entry.path)) continue;
    if (out.size() >= SelectionWalk::kMaxSources)
      throw StateError(std::string(SelectionWalk::kTooManyFilesMessage));
    out.push_back(pickedSource(path, relative + "/" + entry.path));
  }
}

// The vector becomes const inside the shared pointer, so view models and running coroutines can
// share one list without copying it.
SelectionList makeList(std::vector<SelectedSource> sources) {
  return std::make_shared<const std::vector<SelectedSource>>(std::move(sources));
}

// Lowers ASCII letters only, independent of the process locale, so "iOS" and "Android" match
// whatever their capitals.
bool isPhonePlatform(std::string_view platform) {
  std::string lower(platform);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower == "android" || lower == "ios";
}

}  // namespace

SelectionWalk::DropResult SelectionWalk::collectDroppedFiles(const std::vector<std::string>& paths,
                                                             const std::atomic<bool>& cancelled) {
  DropResult result;
  // One shared `result` runs through all dropped paths, so the limit applies to the whole drop and
  // not to each item.
  for (const auto& path : paths) {
    if (!collectDropped(path, std::nullopt, result, cancelled)) break;
  }
  return result;
}

std::vector<SelectedSource> SelectionWalk::listChosenFolder(const std::filesystem::path& folder,
                                                            const std::atomic<bool>& cancelled) {
  // "/data/Trip/." normalizes to "/data/Trip/" and then loses its slash. Without this step the
  // folder's name would come out as ".", and with it the start of each relative path.
  auto normalized = folder.lexically_normal().string();
  while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
  auto name = lastSegment(normalized);
  std::vector<SelectedSource> sources;
  listFolder(normalized, name, sources, cancelled);
  std::sort(sources.begin(), sources.end(), [](const SelectedSource& a, const SelectedSource& b) {
    // `listFolder` gives each source a relative path, so the dereference holds. The comparison is
    // by bytes, which puts "Trip/B" before "Trip/a".
    return *a.relativePath < *b.relativePath;
  });
  return sources;
}

SendState::SendState(boost::asio::any_io_executor executor, Clock& clock, Services services,
                     DisplayContext display, StartAndOpenTask startAndOpenTask, Notify notify,
                     Publish publish)
    : executor_(std::move(executor)),
      clock_(clock),
      services_(services),
      display_(std::move(display)),
      startAndOpenTask_(std::move(startAndOpenTask)),
      notify_(std::move(notify)),
      publish_(std::move(publish)),
      selection_(makeList({})) {
  // The callback captures `this`, so the handle has to be cancelled before the object goes;
  // `dispose()` does that.
  signalingListener_ = services_.signaling.changes().addListener([this] { changed(); });
  changed();
}

SendState::~SendState() {
  // Runs while all members still exist. The flag is cleared afterwards, so coroutines that resume
  // later see that the object is gone.
  dispose();
  *alive_ = false;
}

void SendState::dispose() {
  // The window's close and the destructor can both come here; the second call does nothing.
  if (disposed_) return;
  disposed_ = true;
  // The flag is shared with the walk on the worker thread, which may still be reading it after
  // this object is destroyed.
  walkCancelled_->store(true);
  signalingListener_.cancel();
  pending_.cancel();
  if (!sending_) releaseWithoutWaiting(selection_);
}

void SendState::setPublish(Publish publish) {
  publish_ = std::move(publish);
  // Schedules a publish even though no state changed, because the new view has not received
  // anything yet.
  changed();
}

void SendState::setNotify(Notify notify) {
  notify_ = std::move(notify);
}

void SendState::setShown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  changed();
}

std::string SendState::translate(std::string_view text) const {
  return SourceTranslations::of(display_, text);
}

// With the last publish at 100 ms, a change at 120 ms starts a 30 ms timer. Another change at 130
// ms finds it active and returns, yet is still shown, because `build()` runs only when the timer
// fires. After a quiet spell the delay is zero.
void SendState::changed() {
  if (disposed_ || pending_.isActive()) return;
  auto now = clock_.steadyNow();
  auto due = lastPublished_ + kMinInterval;
  auto delay = due > now ? std::chrono::duration_cast<Duration>(due - now) : Duration::zero();
  pending_ = clock_.startTimer(delay, [this] {
    if (disposed_) return;
    lastPublished_ = clock_.steadyNow();
    if (publish_) publish_(build());
  });
}

void SendState::setPicking(bool picking) {
  picking_ = picking;
  changed();
}

// Swaps the pointer and leaves the old list intact for whoever holds it. Callers that want to
// release the old list have to save the pointer first.
void SendState::replaceSelection(std::vector<SelectedSource> sources) {
  selection_ = makeList(std::move(sources));
  changed();
}

// Static, with the lists and tasks taken by value, so it doesn't depend on the `SendState` that
// asked. `sourceFiles` is a reference and has to outlive the coroutine.
boost::asio::awaitable<void> SendState::releaseSources(SourceFileService& sourceFiles,
                                                       SelectionList discarded,
                                                       std::vector<TransferTask> tasks,
                                                       SelectionList selection) {
  std::set<std::string> keep;
  std::size_t gathered = 0;
  // A plain lambda cannot wait by itself, so it returns whether a pause is due. It counts
  // insertions rather than the set's size, so duplicates count as work too, and the count runs on
  // across both loops: 600 task files plus 400 selected ones make one pause.
  auto gather = [&](const std::string& location) {
    keep.insert(location);
    return ++gathered % kSliceSize == 0;
  };
  for (const auto& task : tasks) {
    if (!isUnfinishedOutgoing(task)) continue;
    for (const auto& file : task.fileList()) {
      if (gather(file.localPath)) co_await letOthersIn();
    }
  }
  for (const auto& source : *selection) {
    if (gather(source.uri)) co_await letOthersIn();
  }
  // The list is shared and const, while the release takes a vector it can own, hence the copy.
  std::vector<SelectedSource> sources = co_await copyInSlices(*discarded);
  co_await sourceFiles.releaseSelectedSources(std::move(sources), std::move(keep));
}

// `selection_` is read at this moment as part of what to keep. Callers that swap the selection
// therefore do so first; otherwise the old list would protect its own files.
void SendState::releaseWithoutWaiting(SelectionList discarded) {
  spawnLogged(
      executor_,
      releaseSources(services_.sourceFiles, std::move(discarded), services_.store.tasks(), selection_),
      "Releasing discarded sources");
}

boost::asio::awaitable<void> SendState::releaseDiscardedSources(SelectionList discarded) {
  co_await releaseSources(services_.sourceFiles, std::move(discarded), services_.store.tasks(), selection_);
}

// Goes through all files in one go, without the pauses of `releaseSources`, so `yield` should stay
// cheap.
void SendState::unfinishedTaskSources(const std::function<void(const std::string&)>& yield) const {
  for (const auto& task : services_.store.tasks()) {
    if (!isUnfinishedOutgoing(task)) continue;
    for (const auto& file : task.fileList()) yield(file.localPath);
  }
}

boost::asio::awaitable<void> SendState::pickFiles() {
  // The check and the setting of `picking_` happen without a wait in between, so a second request
  // on the same loop finds the flag set and ends.
  if (sending_ || picking_ || disposed_) co_return;
  // A copy of the shared flag lives in the coroutine's frame, so it can be read even when `this`
  // no longer exists.
  auto alive = alive_;
  picking_ = true;
  selectionError_.reset();
  changed();
  try {
    auto label = translate("Choose files");
    auto paths = co_await services_.prompts.pickFiles(std::move(label));
    // The order matters: `disposed_` is a member and may be read only once `*alive` is known to be
    // true.
    if (!*alive || disposed_) co_return;
    std::vector<SelectedSource> sources;
    sources.reserve(paths.size());
    for (const auto& path : paths) sources.push_back(pickedSource(path, std::nullopt));
    auto previous = selection_;
    // Replaced before the release, so a file that was in the old selection and was picked again is
    // kept.
    replaceSelection(std::move(sources));
    co_await releaseDiscardedSources(previous);
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    logWarning("Picking files failed: " + errorText(error));
    // Stored in English with the detail appended; `build()` translates it when a view model is
    // made.
    if (!disposed_) selectionError_ = std::string(kFilePickerFailed) + errorText(error);
  }
  if (*alive && !disposed_) setPicking(false);
}

boost::asio::awaitable<void> SendState::pickFolder() {
  if (sending_ || picking_ || disposed_) co_return;
  auto alive = alive_;
  picking_ = true;
  selectionError_.reset();
  changed();
  try {
    auto label = translate("Choose this folder");
    auto folder = co_await services_.prompts.pickFolder(std::move(label));
    if (!*alive || disposed_) co_return;
    // Leaving the panel without a choice keeps the current selection.
    if (folder) {
      // The walk captures the path and the shared flag but not `this`, so it can finish on the
      // worker after the state has been destroyed.
      auto cancelled = walkCancelled_;
      // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
      auto walk = [path = *folder, cancelled] { return SelectionWalk::listChosenFolder(path, *cancelled); };
      auto sources = co_await runOnFileIo(std::move(walk));
      if (!*alive || disposed_) co_return;
      auto previous = selection_;
      // An empty folder still replaces the selection, so the message goes with an empty list
      // rather than with the earlier files.
      if (sources.empty()) selectionError_ = std::string(kEmptyFolder);
      replaceSelection(std::move(sources));
      co_await releaseDiscardedSources(previous);
    }
  } catch (const WalkCancelled&) {
    // The flag is set only by `dispose()`, so `picking_` can stay as it is: nothing is published
    // any more.
    co_return;
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    logWarning("Reading the chosen folder failed: " + errorText(error));
    if (!disposed_) selectionError_ = std::string(kFolderReadFailed) + errorText(error);
  }
  if (*alive && !disposed_) setPicking(false);
}

boost::asio::awaitable<void> SendState::drop(std::vector<std::string> paths) {
  // The drop action exists only while the view is shown and nothing else is under way.
  if (!shown_ || sending_ || picking_ || disposed_) co_return;
  auto alive = alive_;
  setPicking(true);
  try {
    auto cancelled = walkCancelled_;
    auto walk = [paths = std::move(paths), cancelled] {
      return SelectionWalk::collectDroppedFiles(paths, *cancelled);
    };
    auto result = co_await runOnFileIo(std::move(walk));
    if (!*alive || disposed_) co_return;
    if (result.tooMany) {
      // Too many files leave the earlier selection and its error line untouched; the user only
      // gets the notice.
      if (notify_) notify_(translate(SelectionWalk::kTooManyFilesMessage));
    } else {
      auto previous = selection_;
      selectionError_.reset();
      replaceSelection(std::move(result.sources));
      // Unlike the pickers, the drop doesn't wait for the release, so the controls come back
      // without that delay.
      releaseWithoutWaiting(previous);
    }
  } catch (const WalkCancelled&) {
    co_return;
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    logWarning("Reading the dropped items failed: " + errorText(error));
    if (!disposed_) selectionError_ = std::string(kFolderReadFailed) + errorText(error);
  }
  if (*alive && !disposed_) setPicking(false);
}

void SendState::clearSelection() {
  if (sending_ || picking_ || disposed_) return;
  auto previous = selection_;
  replaceSelection({});
  releaseWithoutWaiting(previous);
}

void SendState::finishSelection(const SelectionList& sent) {
  // The selection is usually the very list that was sent (it cannot change while a send prepares), and then
  // nothing of it stays.
  std::vector<SelectedSource> kept;
  // Comparing pointers is enough for the usual case. Otherwise the sent locations are taken out:
  // with a and b sent and b and c selected, only c stays.
  if (sent != selection_) {
    std::set<std::string> sentLocations;
    for (const auto& source : *sent) sentLocations.insert(source.uri);
    for (const auto& source : *selection_) {
      if (!sentLocations.contains(source.uri)) kept.push_back(source);
    }
  }
  replaceSelection(std::move(kept));
  // The task list is read at this point, so sent files that an unfinished task in the store refers
  // to are kept.
  releaseWithoutWaiting(sent);
}

boost::asio::awaitable<bool> SendState::confirmSkippingUnreadableFiles(std::int64_t readableCount,
                                                                       std::vector<std::string> names) {
  if (disposed_) co_return false;
  PromptQuestion question;
  question.title = translate(readableCount != 0 ? "Some files could not be read" : "No files to send");
  // The count is put into the text before the translation, so the lookup receives for example "3
  // files could not be read…".
  question.message = translate(std::to_string(names.size()) +
                               " files could not be read. Check the original files and select them again.");
  question.message += "\n";
  for (const auto& name : names) question.message += "\n• " + name;
  question.buttons.push_back(translate("Go back"));
  question.cancelButton = 0;
  // With nothing readable the question has the single button "Go back", and each possible answer
  // leads to false.
  if (readableCount > 0) {
    question.buttons.push_back(translate("Send the remaining " + std::to_string(readableCount) + " files"));
    question.defaultButton = 1;
  }
  auto answer = co_await services_.prompts.ask(std::move(question));
  // Index 1 is the send button; a dismissed question has no value and so compares unequal. Only
  // the coroutine's own data is used after the wait, so the state may be gone by then.
  co_return readableCount > 0 && answer == 1;
}

boost::asio::awaitable<bool> SendState::confirmIfAlive(SendState* state, std::shared_ptr<bool> alive,
                                                       std::int64_t readableCount,
                                                       std::vector<std::string> names) {
  // `state` may dangle when the preparation asks late, so the flag is tested before the pointer is
  // used.
  if (!*alive) co_return false;
  co_return co_await state->confirmSkippingUnreadableFiles(readableCount, std::move(names));
}

boost::asio::awaitable<void> SendState::sendTo(ReceiverInstance receiver) {
  if (selection_->empty() || sending_ || picking_ || disposed_) co_return;
  auto alive = alive_;
  // Holds the list for the whole send and serves as the mark by which a changed selection is
  // recognized.
  auto list = selection_;
  bool hasFolder = std::any_of(list->begin(), list->end(), [](const SelectedSource& source) {
    return source.relativePath && !source.relativePath->empty();
  });
  if (hasFolder && isPhonePlatform(receiver.platform)) {
    PromptQuestion question;
    question.title = translate("Send this folder to the phone?");
    question.message = translate(
        "The phone will receive every file in the folder and organize them by type. The folder hierarchy "
        "will "
        "not be preserved.");
    question.buttons = {translate("Cancel"), translate("Continue sending")};
    question.defaultButton = 1;
    question.cancelButton = 0;
    auto answer = co_await services_.prompts.ask(std::move(question));
    // `sending_` is not yet set while the question is open, so another send may have begun or the
    // selection may have been replaced. Then the answer no longer applies and the send is dropped.
    if (!*alive || answer != 1 || disposed_ || sending_ || selection_ != list) co_return;
  }
  sending_ = true;
  selectionError_.reset();
  changed();
  try {
    // A receiver that matches no trusted device gets immediate delivery and no folder. A trusted
    // one gets `whenAvailable`, plus its default remote folder if it has one.
    TransferDeliveryMode mode = TransferDeliveryMode::immediate;
    std::optional<std::string> folderId;
    std::optional<std::string> folderName;
    if (auto trusted = services_.trustedDevices.matchReceiver(receiver)) {
      mode = TransferDeliveryMode::whenAvailable;
      if (auto folder = trusted->defaultRemoteFolder()) {
        folderId = folder->id;
        folderName = folder->name;
      }
    }
    // Arguments are named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
    ConfirmUnreadableFiles confirm = [this, alive](std::int64_t readable, std::vector<std::string> names) {
      return confirmIfAlive(this, alive, readable, std::move(names));
    };
    std::vector<SelectedSource> sources = co_await copyInSlices(*list);
    auto task = co_await services_.preparation.createImplicitTask(std::move(confirm), mode, receiver,
                                                                  folderId, folderName, std::move(sources));
    // Without a task, the selection stays as it was and can be sent again.
    if (*alive && !disposed_ && task) {
      finishSelection(list);
      // `sending_` stays true through this wait, so the controls are blocked until the user has
      // closed the task's details.
      co_await startAndOpenTask_(std::move(*task));
    }
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    logWarning("Preparing the selection failed: " + errorText(error));
    if (!disposed_) selectionError_ = std::string(kPreparationFailed) + errorText(error);
  }
  if (*alive && !disposed_) {
    sending_ = false;
    changed();
  }
}

void SendState::refreshDevices() {
  auto& signaling = services_.signaling;
  // Any status other than online, including a connection already being made, leads to `connect()`.
  if (signaling.status() == SignalingStatus::online) {
    signaling.requestReceivers();
  } else {
    spawnLogged(executor_, signaling.connect(), "Starting the local network service");
  }
}

void SendState::startPickFiles() {
  spawnLogged(
      executor_, [this] { return pickFiles(); }, "Picking files");
}

void SendState::startPickFolder() {
  spawnLogged(
      executor_, [this] { return pickFolder(); }, "Picking a folder");
}

void SendState::startSendTo(const std::string& instanceId) {
  // The card's id is looked up in the current receivers. If that peer has left since the view
  // model was published, nothing happens.
  for (const auto& receiver : services_.signaling.receivers()) {
    if (receiver.instanceId == instanceId) {
      // The receiver is captured by copy, since the send goes on after this loop and its reference
      // have ended.
      spawnLogged(
          executor_, [this, receiver] { return sendTo(receiver); }, "Sending the selection");
      return;
    }
  }
}

void SendState::startDrop(std::vector<std::string> paths) {
  // `mutable` lets the captured paths be moved into the coroutine instead of copied.
  spawnLogged(
      executor_, [this, paths = std::move(paths)]() mutable { return drop(std::move(paths)); },
      "Taking a drop");
}

std::shared_ptr<const SendViewModel> SendState::build() const {
  auto model = std::make_shared<SendViewModel>();
  // Shares the pointer, so publishing costs the same for one file as for 100,000.
  model->selection = selection_;
  model->picking = picking_;
  model->sending = sending_;
  model->controlsEnabled = !picking_ && !sending_;
  model->dropEnabled = shown_ && model->controlsEnabled;
  if (selectionError_) model->selectionError = SourceTranslations::errorOf(display_, *selectionError_);
  const auto& signaling = services_.signaling;
  switch (signaling.status()) {
    case SignalingStatus::connecting:
      model->emptyIcon = SendViewModel::EmptyIcon::sync;
      model->emptyTitle = translate("Starting local network service");
      model->emptyMessage =
          translate("Once started, this device can send and receive files at the same time.");
      break;
    case SignalingStatus::offline:
      model->emptyIcon = SendViewModel::EmptyIcon::error;
      model->emptyTitle = translate("Could not start the local network service");
      // The service's last error, when there is one, is joined with the retry hint into one
      // English text before it is translated.
      model->emptyMessage =
          signaling.lastError()
              ? translate(*signaling.lastError() + ". Retrying automatically. Tap Refresh to retry now.")
              : translate("Retrying automatically. You can also tap Refresh to retry now.");
      break;
    case SignalingStatus::online:
      // The empty panel's texts are filled in even when peers exist; `showDevices` decides which
      // of the two is drawn.
      model->emptyIcon = SendViewModel::EmptyIcon::devices;
      model->emptyTitle = translate("No other devices found");
      model->emptyMessage = translate("Open Marrobel on the other device and connect to the same Wi-Fi.");
      for (const auto& receiver : signaling.receivers()) {
        // With nothing selected the devices are still listed, but their cards are disabled, in
        // line with the empty check in `sendTo`.
        model->devices.push_back({.instanceId = receiver.instanceId,
                                  .name = receiver.name,
                                  .phone = receiver.platform == "android" || receiver.platform == "iOS",
                                  .enabled = !selection_->empty() && model->controlsEnabled});
      }
      model->showDevices = !model->devices.empty();
      break;
  }
  return model;
}

}  // namespace marrobel::screens
