#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/l10n/locale.hpp"
#include "app/models/receiver_instance.hpp"
#include "app/models/selected_source.hpp"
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

namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::hashing {
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::services {
class FilePreparationService;
}  // namespace marrobel::services

namespace marrobel::screens {

class UiPrompts;

// The files and folders chosen for sending. Always replaced by a new list, never changed in place, so that
// the pointer tells whether it changed.
using SelectionList = std::shared_ptr<const std::vector<SelectedSource>>;

// One nearby device, ready to draw.
struct DeviceCardView {
  std::string instanceId;
  std::string name;  // as the peer announces it; shown as plain text
  bool phone = false;
  bool enabled = false;
};

// What the Send view shows; immutable once published. Texts that depend on the services are translated here,
// the view's fixed labels by the view.
struct SendViewModel {
  enum class EmptyIcon { sync, error, devices };

  SelectionList selection;
  bool picking = false;
  bool sending = false;
  // Neither picking nor sending: the card's buttons and the device cards may be used.
  bool controlsEnabled = true;
  // Drops are taken: the view is shown and neither picking nor sending.
  bool dropEnabled = false;
  std::optional<std::string> selectionError;
  // One card per peer when online with peers; otherwise the empty panel below.
  std::vector<DeviceCardView> devices;
  bool showDevices = false;
  EmptyIcon emptyIcon = EmptyIcon::sync;
  std::string emptyTitle;
  std::string emptyMessage;
};

// The walks behind a drop and the folder panel. Blocking: they run on the file I/O workers. Nothing is
// followed through a symbolic link; `cancelled` stops a walk between entries (OperationCancelled).
struct SelectionWalk {
  static constexpr std::size_t kMaxSources = 100000;
  static constexpr std::string_view kTooManyFilesMessage = "A transfer can contain at most 100000 files";

  struct DropResult {
    std::vector<SelectedSource> sources;
    // More than kMaxSources files were dropped; the walk stopped at the first file beyond the limit.
    bool tooMany = false;
  };

  // The dropped paths, in the drop's order: files as they are, folders with every file below them (relative
  // paths from the dropped folder's name). Items whose name is internal are skipped, a folder with all it
  // holds; links and other special files are skipped.
  static DropResult collectDroppedFiles(const std::vector<std::string>& paths,
                                        const std::atomic<bool>& cancelled);

  // Every regular file below the chosen folder, with relative paths from the folder's name, sorted by
  // relative path. Folders are entered whatever their names; files with internal names, links and special
  // files are passed over. StateError(kTooManyFilesMessage) at the file beyond kMaxSources.
  static std::vector<SelectedSource> listChosenFolder(const std::filesystem::path& folder,
                                                      const std::atomic<bool>& cancelled);
};

// The Send view's state on the core loop: the selection, the busy flags and the error line, the pickers, the
// drop, and sending the selection to a device. Publishes view models to the view, coalesced to at most one
// per `kMinInterval`.
class SendState {
 public:
  using Publish = std::function<void(std::shared_ptr<const SendViewModel>)>;
  // Starts the new task and opens its details; completes when the user has closed them.
  using StartAndOpenTask = std::function<boost::asio::awaitable<void>(TransferTask)>;
  // Shows a brief notice at the bottom of the window (already translated).
  using Notify = std::function<void(std::string)>;

  struct Services {
    TaskRepository& store;
    SignalingClient& signaling;
    TrustedDeviceRepository& trustedDevices;
    FilePreparationService& preparation;
    SourceFileService& sourceFiles;
    UiPrompts& prompts;
  };

  static constexpr std::chrono::milliseconds kMinInterval{50};
  static constexpr std::string_view kFilePickerFailed = "Could not open the file picker: ";
  static constexpr std::string_view kFolderReadFailed = "Could not read the selected folder: ";
  static constexpr std::string_view kPreparationFailed = "Could not prepare the selected files: ";
  static constexpr std::string_view kEmptyFolder = "No files to send in this folder";

  SendState(boost::asio::any_io_executor executor, Clock& clock, Services services, DisplayContext display,
            StartAndOpenTask startAndOpenTask, Notify notify, Publish publish);
  ~SendState();
  SendState(const SendState&) = delete;
  SendState& operator=(const SendState&) = delete;

  // The window is closed: cancels a running walk and releases the selection (unless a send holds it).
  void dispose();
  bool isDisposed() const { return disposed_; }

  // The view made after this state: where view models and notices go from now on (a view model goes at once).
  void setPublish(Publish publish);
  void setNotify(Notify notify);

  // The window shows the Send view (drops are taken only then).
  void setShown(bool shown);

  boost::asio::awaitable<void> pickFiles();
  boost::asio::awaitable<void> pickFolder();
  void clearSelection();
  void finishSelection(const SelectionList& sent);
  boost::asio::awaitable<void> releaseDiscardedSources(SelectionList discarded);
  // Calls `yield` with each source location of the unfinished outgoing tasks, in store and file order, read
  // from the store when called.
  void unfinishedTaskSources(const std::function<void(const std::string&)>& yield) const;
  boost::asio::awaitable<void> sendTo(ReceiverInstance receiver);
  // Dropped local paths in the drop's order; walked on the file I/O workers while counting as picking.
  boost::asio::awaitable<void> drop(std::vector<std::string> paths);
  boost::asio::awaitable<bool> confirmSkippingUnreadableFiles(std::int64_t readableCount,
                                                              std::vector<std::string> names);
  // The refresh button: looks for peers when online, else starts the signaling client.
  void refreshDevices();

  // The same operations started without waiting (failures are logged); for the view's actions.
  void startPickFiles();
  void startPickFolder();
  void startSendTo(const std::string& instanceId);
  void startDrop(std::vector<std::string> paths);

  const SelectionList& selection() const { return selection_; }
  bool picking() const { return picking_; }
  bool sending() const { return sending_; }
  // The English source text of the error line.
  const std::optional<std::string>& selectionError() const { return selectionError_; }

  std::shared_ptr<const SendViewModel> build() const;

  // Expires when this state is destroyed; actions queued for the core loop check it before they run.
  std::weak_ptr<const bool> lifetime() const { return alive_; }

 private:
  void replaceSelection(std::vector<SelectedSource> sources);
  void setPicking(bool picking);
  void changed();
  void releaseWithoutWaiting(SelectionList discarded);
  // Releases the discarded sources, keeping the locations of the unfinished outgoing tasks among `tasks` and
  // those of `selection`: both as they were when the release was asked for, since it may end after this state
  // is gone. The locations are gathered a slice at a time: a task of 100,000 files held the core loop for
  // about a tenth of a second in one go.
  static boost::asio::awaitable<void> releaseSources(SourceFileService& sourceFiles, SelectionList discarded,
                                                     std::vector<TransferTask> tasks,
                                                     SelectionList selection);
  std::string translate(std::string_view text) const;
  static boost::asio::awaitable<bool> confirmIfAlive(SendState* state, std::shared_ptr<bool> alive,
                                                     std::int64_t readableCount,
                                                     std::vector<std::string> names);

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  Services services_;
  DisplayContext display_;
  StartAndOpenTask startAndOpenTask_;
  Notify notify_;
  Publish publish_;

  SelectionList selection_;
  bool picking_ = false;
  bool sending_ = false;
  bool shown_ = true;
  std::optional<std::string> selectionError_;
  bool disposed_ = false;
  // Set when the window closes; a running walk stops at its next entry.
  std::shared_ptr<std::atomic<bool>> walkCancelled_ = std::make_shared<std::atomic<bool>>(false);

  ListenerHandle signalingListener_;
  TimerHandle pending_;
  SteadyTime lastPublished_{};
  // Whether the object still exists, for coroutines that resume after it was destroyed.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marrobel::screens
