#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/l10n/locale.hpp"
#include "app/models/file_chunk_cache.hpp"
#include "app/models/receiver_instance.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store
namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling
namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity
namespace marrobel::sending {
class TransferSender;
}  // namespace marrobel::sending
namespace marrobel::receiving {
class TransferReceiver;
}  // namespace marrobel::receiving

namespace marrobel::screens {

class WindowPages;

// The progress figures of one direction's service at one moment.
struct DetailFigures {
  std::int64_t acknowledgedBytes = 0;
  std::int64_t networkBytes = 0;
  // The receiver's write rate as reported to the sender, or the receiver's own write rate.
  double writeBytesPerSecond = 0;
  // The sender's connection performance record and its own send rate (0 on the receiving side).
  double performanceBytesPerSecond = 0;
  double sendBytesPerSecond = 0;
  double backgroundBytesPerSecond = 0;
};

// What the details page reads and calls of the sender or the receiver, so that tests can stand in for a live
// session. The same interface serves both directions; the receiver never starts a task afresh.
class DetailSession {
 public:
  virtual ~DetailSession() = default;
  virtual ChangeNotifier& changes() = 0;
  virtual std::optional<TransferTask> activeTask() const = 0;
  virtual DetailFigures figures() const = 0;
  // The shown bytes of one file of the active task.
  virtual std::int64_t acknowledgedBytesFor(const TransferFile& file) const = 0;
  // Stamps, by chunk of the active task's file list, that change whenever acknowledgedBytesFor changes for a
  // file of the chunk other than through the list; none when the session cannot tell, and the page then
  // reads every file on each refresh.
  virtual const FileChunkStamps* shownBytesStamps() const { return nullptr; }
  virtual bool canResumeLiveTask(const std::string& taskId) const = 0;
  virtual boost::asio::awaitable<void> pause() = 0;
  virtual boost::asio::awaitable<void> resume() = 0;
  virtual boost::asio::awaitable<void> cancel() = 0;
  virtual boost::asio::awaitable<void> startOrResume(TransferTask task) = 0;
};

std::unique_ptr<DetailSession> makeDetailSession(sending::TransferSender& sender);
std::unique_ptr<DetailSession> makeDetailSession(receiving::TransferReceiver& receiver);

// The readings of the services that the derived values of a task depend on.
struct DetailReadings {
  // The service of the task's direction works on this task.
  bool active = false;
  // The trusted-device store's entry for the task's receiver: whether it lets this device deliver later;
  // none without an entry.
  std::optional<bool> receiverCanSendDeferred = {};
  DetailFigures figures = {};
  // The pairing code of the task's discovered receiver; empty when it is not discovered.
  std::string pairingCode = {};
  // The task's stored acknowledged bytes of files whose source is available, when the caller summed them
  // already; none: they are summed from the task.
  std::optional<std::int64_t> storedAcknowledgedBytes = {};
};

// The values of one task that the page draws and that decide its actions.
struct TaskDetailValues {
  bool outgoing = false;
  bool active = false;
  bool trustedReceiver = false;
  std::string label;  // English source text
  bool canPause = false;
  bool staleLive = false;
  bool canContinue = false;
  bool canCancel = false;
  std::int64_t shownBytes = 0;
  std::int64_t networkBytes = 0;
  double rate = 0;
  std::string pairingCode;
  // "Use personal hotspot" would be offered; this platform has none, so no control is made for it.
  bool hotspotApplies = false;
  // The continue button's English text; empty when there is no continue button.
  std::string continueText;
};

TaskDetailValues deriveTaskDetail(const TransferTask& task, const DetailReadings& readings);

enum class DetailTone { muted, accent, online, amber, error };

// One file row, ready to draw; every text is translated except the file's name.
struct FileRowView {
  std::string name;
  std::string status;
  DetailTone tone = DetailTone::muted;
  bool bold = false;
  bool video = false;
  double bar = 0;
  bool operator==(const FileRowView&) const = default;
};

FileRowView fileRowFor(const TransferFile& file, std::int64_t shownBytes, const DisplayContext& display);

// The details page, ready to draw; immutable once published. The file rows travel as changes: a view model
// carries the number of rows and only the rows that changed since the one before (all of them after a
// reset), so a task of many files never copies its list per update.
struct TaskDetailViewModel {
  bool exists = false;
  std::string taskId;
  std::string title;
  TransferTaskStatus status = TransferTaskStatus::waitingReceiver;
  std::string statusLabel;
  std::string summary;
  std::string pairingCode;
  // The progress card.
  double fraction = 0;
  // The fainter ring of bytes received over the network; none when it is not drawn.
  std::optional<double> networkFraction;
  std::string percent;
  std::string bytesLine;
  std::string rateLine;
  std::string savedLine;
  std::string networkLine;
  std::string verifiedLine;
  // The boxes; each empty when it is not shown.
  std::string saveDirectory;
  std::string identicalText;
  std::string unavailableText;
  std::string errorText;
  std::optional<std::string> waitingMessage;
  std::string waitingConnectionText;
  // The actions; an empty text hides its button.
  std::string pauseText;
  std::string continueText;
  std::string cancelText;
  std::size_t fileCount = 0;
  bool resetRows = false;
  std::vector<std::pair<std::size_t, std::shared_ptr<const FileRowView>>> changedRows;
};

struct TaskDetailServices {
  TaskRepository& taskStore;
  SignalingClient& signaling;
  TrustedDeviceRepository& trustedDevices;
  DetailSession& sender;
  DetailSession& receiver;
  WindowPages& pages;
  // The pairing code shown with a discovered peer's public key.
  std::function<std::string(const std::string&)> pairingCode;
  // The window's deletion of a task by identifier (asks first); true when it was deleted.
  std::function<boost::asio::awaitable<bool>(std::string)> deleteTask;
};

// The details page's state on the core loop: it follows one task, rebuilding at most once per
// `kMinInterval` on any change of the five services, and runs the page's actions. It keeps no state of the
// task: every view model is derived from the services.
class TaskDetailPresenter {
 public:
  using Publish = std::function<void(std::shared_ptr<const TaskDetailViewModel>)>;
  static constexpr std::chrono::milliseconds kMinInterval{100};

  TaskDetailPresenter(Clock& clock, DisplayContext display, TaskDetailServices services, std::string taskId,
                      Publish publish, std::function<void()> close = {});
  ~TaskDetailPresenter();
  TaskDetailPresenter(const TaskDetailPresenter&) = delete;
  TaskDetailPresenter& operator=(const TaskDetailPresenter&) = delete;

  // The derived values of the task now; none when it left the store.
  std::optional<TaskDetailValues> values() const;
  // Builds the next view model: the rows that changed since the last one built. The rows of a new list come
  // in order, at most kRowsPerBuild of them per build, the next build following while any are missing.
  std::shared_ptr<const TaskDetailViewModel> build();
  static constexpr std::size_t kRowsPerBuild = 16384;
  void dispose();

  // ---- User actions, posted from the page. Failures of the services are logged; the page shows the task as
  // the services leave it.
  boost::asio::awaitable<void> pause();
  boost::asio::awaitable<void> continueTask();
  boost::asio::awaitable<void> cancel();
  boost::asio::awaitable<void> deleteTask();

 private:
  struct RowCache {
    std::shared_ptr<const FileRowView> view;
    std::int64_t shown = -1;
    TransferFileDisposition disposition{};
  };
  // What the page sums over the files of one chunk of the list.
  struct ChunkFigures {
    std::int64_t totalBytes = 0;
    std::int64_t skippedBytes = 0;
    std::int64_t identical = 0;
    std::int64_t unavailable = 0;
    std::int64_t storedAcknowledgedBytes = 0;
    // Files that are neither unavailable nor skipped, and those of them completed.
    std::int64_t toSave = 0;
    std::int64_t saved = 0;
  };
  DetailSession& sessionFor(const TransferTask& task) const;
  DetailReadings readingsFor(const TransferTask& task) const;
  std::string translate(std::string_view text) const;
  void scheduleUpdate();
  // Derives the row of file `index` again unless its cached view still shows it; a new view goes into
  // `model`.
  void deriveRow(std::size_t index, const TransferFile& file, bool liveRows, DetailSession& session,
                 TaskDetailViewModel& model);

  Clock& clock_;
  DisplayContext display_;
  TaskDetailServices services_;
  std::string taskId_;
  Publish publish_;
  std::function<void()> close_;
  std::vector<ListenerHandle> listeners_;
  TimerHandle pending_;
  SteadyTime lastPublished_{};
  bool disposed_ = false;
  // The rows of the last view model built and the figures of their chunks, walked again only for the chunks
  // of the list that changed since (or, while the rows show the session's bytes, whose stamps changed).
  std::vector<RowCache> rows_;
  // The rows before this one have been derived; the others are still to come.
  std::size_t rowsDerived_ = 0;
  FileChunkCache<ChunkFigures> chunks_;
  bool rowsLive_ = false;
  std::shared_ptr<TaskDetailPresenter*> alive_ = std::make_shared<TaskDetailPresenter*>(this);
};

}  // namespace marrobel::screens
