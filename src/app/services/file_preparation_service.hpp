#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/models/receiver_instance.hpp"
#include "app/models/selected_source.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/services/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::hashing {
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::services {

// Asks the user whether to go on without the files that cannot be read: given the number of readable files
// and the names of the unreadable ones in selection order. Only true goes on; without a callback preparation
// stops there.
using ConfirmUnreadableFiles =
    std::function<boost::asio::awaitable<bool>(std::int64_t readableCount, std::vector<std::string> names)>;

// Turns a selection into a stored outgoing task for one receiver: checks the selection's size and the
// receiver's support for folders, lets the host pair live-photo resources, reads every source's size and
// time (on the file I/O workers, 16 at a time), asks the user about unreadable files, names every file safely
// and uniquely within its folder, locks the manifest digest and stores the task. Starting the transfer is the
// caller's next step. Listeners hear about the progress of the latest preparation, at most every 100 ms
// while sources are read. Lives on the core loop.
class FilePreparationService : public ChangeNotifier {
 public:
  static constexpr std::int64_t kMaxFiles = TransferManifest::kMaxFiles;
  static constexpr long long kMetadataConcurrency = 16;
  // Sources read in one file I/O job: a selection is cut into about this many runs, of at most this length.
  static constexpr std::size_t kMetadataRunsPerSelection = 64;
  static constexpr std::size_t kMaxMetadataRunLength = 256;
  static constexpr auto kProgressInterval = std::chrono::milliseconds(100);

  static constexpr std::string_view kEmptySelectionMessage = "Select at least one file";
  static constexpr std::string_view kTooManyFilesMessage = "A transfer can contain at most 100000 files";
  static constexpr std::string_view kFoldersUnsupportedMessage =
      "The other device must be updated before it can receive folders";

  // `clock` paces the progress notifications and stamps the task.
  FilePreparationService(TaskRepository& store, SourceFileService& sourceFiles, const Clock& clock);
  ~FilePreparationService() override;

  // The stored task, or none when the user declined to go on without unreadable files or none was
  // readable (then nothing is stored). ArgumentError for an empty selection; StateError for more than 100,000
  // files (before or after live-photo pairing) and for folders sent to a device that cannot receive them;
  // failures of the source-file service, the callback and the task store pass through.
  boost::asio::awaitable<std::optional<TransferTask>> createImplicitTask(
      ConfirmUnreadableFiles confirmUnreadableFiles, TransferDeliveryMode deliveryMode,
      ReceiverInstance receiver, std::optional<std::string> destinationFolderId,
      std::optional<std::string> destinationFolderName, std::vector<SelectedSource> sources);

  // Progress of the latest preparation (concurrent preparations share these).
  std::int64_t completedSources() const { return completedSources_; }
  std::int64_t totalSources() const { return totalSources_; }

 private:
  // The names used in one folder of the task and, per requested name, the next number to try.
  struct FolderNames {
    std::unordered_set<std::string> used;
    std::unordered_map<std::string, std::int64_t> counters;
  };

  boost::asio::awaitable<std::optional<TransferTask>> prepare(
      ConfirmUnreadableFiles confirmUnreadableFiles, TransferDeliveryMode deliveryMode,
      const ReceiverInstance& receiver, std::optional<std::string> destinationFolderId,
      std::optional<std::string> destinationFolderName, std::vector<SelectedSource> sources, bool folderMode);
  void notifyPreparationProgress(bool force);

  // The last "/"-separated part of `name`, with characters that file systems or the receiver refuse replaced
  // by "_" and white space trimmed; "File_<position>" when nothing is left.
  static std::string safeFileName(std::string_view name, std::int64_t position);
  // `name`, or the first free "stem (n).ext", which it records as used.
  static std::string uniqueName(std::string name, FolderNames& folder);
  // The MIME type by the name's extension, "application/octet-stream" for any other.
  static std::string mimeType(std::string_view name);

  TaskRepository& store_;
  SourceFileService& sourceFiles_;
  const Clock& clock_;
  std::int64_t completedSources_ = 0;
  std::int64_t totalSources_ = 0;
  std::optional<SteadyTime> lastProgressNotification_;
};

}  // namespace marrobel::services
