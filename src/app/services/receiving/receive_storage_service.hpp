#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/platform/method_channel.hpp"
#include "app/services/receiving/receive_file_hash.hpp"
#include "app/services/receiving/receive_part_writer.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::hashing {
class Sha256Service;
class SourceReader;
}  // namespace marrobel::hashing

namespace marrobel::receiving {

// One small file's whole content, to be written into its empty part; with `fresh` the part is first readied
// as prepareReceivePartFile readies a part that nothing may be kept of (emptied, or created).
struct WholePartWrite {
  std::string path;
  std::shared_ptr<const Bytes> bytes;
  bool fresh = false;
};

// What writing a whole part came to: the part's length before the write (the bytes are written only when it
// was empty), or why it failed. A written part also carries its content's SHA-256 and whole-file sample
// fingerprint, taken on the worker beside the write.
struct WholePartWritten {
  std::int64_t lengthBefore = 0;
  std::exception_ptr error;
  std::string sha256;
  std::optional<std::string> fingerprint;
};

// A part prepared for a background upload.
struct PreparedReceivePart {
  std::string path;
  std::string outputName;
};

// The comparison keys (receivePathKey) of every path that an incoming task of `tasks` still needs: finished
// files, and the part files of unfinished tasks. The task `deletingTaskId` protects neither its part files
// nor the local paths of its unfinished files.
std::set<std::string> protectedReceivePaths(const std::vector<TransferTask>& tasks,
                                            const std::optional<std::string>& deletingTaskId = std::nullopt);

// Deletes the part files of the incoming, unfinished `task` that no key of `protectedKeys` names: the part
// names in its save folder and recorded local paths that are its part files. Only regular files are deleted,
// 8 files of the task at a time. FileSystemError "The original save location is unavailable" when the save
// folder is gone. Gives the number of files deleted.
boost::asio::awaitable<std::size_t> deleteReceiveTaskPartFiles(TransferTask task,
                                                               std::set<std::string> protectedKeys);

// Part files while a file arrives: whether the part at `recordedPath` may be continued.
bool canReuseReceivePart(const std::string& recordedPath,
                         const std::optional<std::string>& previousSaveDirectory,
                         const std::string& saveDirectory);
// Readies the part at `partPath` for writing and gives the offset at which writing continues: a reusable
// part keeps its first `acknowledgedBytes` (clamped), or without acknowledged bytes its length rounded down
// to 32 MiB; anything else is emptied; a missing part is created. A broken part with a managed name is
// recreated empty (offset 0); other names are never deleted and their error passes on.
boost::asio::awaitable<std::int64_t> prepareReceivePartFile(std::int64_t acknowledgedBytes, bool reusable,
                                                            std::string partPath);
// Deletes the file's part from the earlier save folder when the task moved to another one; false when
// nothing was deleted (also on any failure).
boost::asio::awaitable<bool> deletePreviousReceivePart(std::string fileId, std::string recordedPath,
                                                       std::optional<std::string> previousSaveDirectory,
                                                       std::string saveDirectory, std::string taskId);

// Creates the save folder (with its parents) and the output folder below it one component at a time, each a
// real folder: a link or file in the way fails (ENOTDIR), so nothing is ever written through a link a
// relative path would lead into. `outputDirectory` must be the save folder or lie inside it.
boost::asio::awaitable<void> ensureReceiveDirectory(std::string saveDirectory, std::string outputDirectory);
// The same on the calling thread (an I/O worker), for work that already runs there.
void ensureReceiveDirectoryNow(const std::string& saveDirectory, const std::string& outputDirectory);

// Creates ".marrobel-write-probe-<tag>.tmp" exclusively in `directory`, writes one byte and deletes it; fails
// with the creation or write error (after removing the probe).
boost::asio::awaitable<void> verifyReceiveDirectoryWritable(std::string directory, std::string tag);
// The trimmed path when it is an existing, writable folder; none otherwise.
boost::asio::awaitable<std::optional<std::string>> reusableReceiveDirectoryPath(
    std::optional<std::string> path, std::string tag);

// What the receiver keeps on disk while files arrive: part files (opening, hashing, measuring, preparing,
// deleting), the deletion of a task's parts without touching what any task still needs, and the start-up
// clean-up of canceled tasks. All file work runs on the file I/O workers. Lives on the core loop.
class ReceiveStorageService {
 public:
  static constexpr std::size_t kHashReadBytes = kReceiveHashReadBytes;

  ReceiveStorageService(MethodChannel channel, Sha256Service& sha256);

  boost::asio::awaitable<std::shared_ptr<ReceivePartWriter>> openPartForAppend(std::string path);
  // Writes each small file into its part, all in one job on the file I/O workers: a part is opened (created
  // when missing; never through a link, only a regular file), written only when it is empty, and closed. One
  // answer per write, in order; a failure stops none of the others.
  boost::asio::awaitable<std::vector<WholePartWritten>> writeWholeParts(std::vector<WholePartWrite> writes);
  // A reader over the part; never through a link, only a regular file.
  boost::asio::awaitable<std::shared_ptr<SourceReader>> openPartForRead(std::string path);
  // SHA-256 (64 lowercase hex) of the whole part, read in 1 MiB steps. Failures pass on.
  boost::asio::awaitable<std::string> hashPart(std::string path);
  // The part's length; none when it is missing, no regular file, or cannot be read.
  boost::asio::awaitable<std::optional<std::int64_t>> partLength(std::string path);
  // The emptied part for a background upload of `file`: the recorded part when it is one of the file's part
  // names directly in the save folder, else the standard part name there.
  boost::asio::awaitable<PreparedReceivePart> preparePart(std::string outputName, TransferFile file,
                                                          std::string currentPartPath,
                                                          std::string saveDirectory, std::string taskId);
  // Deletes a regular file with a managed part name; false otherwise and on any failure.
  boost::asio::awaitable<bool> deletePart(std::string path);
  // Deletes the part files of `task` that no task of `allTasks` still needs; 0 for an outgoing or completed
  // task. FileSystemError "The original save location is unavailable" when the save folder is gone.
  boost::asio::awaitable<std::size_t> deleteTaskParts(TransferTask task, std::vector<TransferTask> allTasks);
  // deleteTaskParts for a canceled incoming task; failures are logged, never raised.
  boost::asio::awaitable<void> cleanupCanceledTask(TransferTask task, std::vector<TransferTask> allTasks);
  // At start-up: removes the part files of canceled incoming tasks (survivors of a crash), sparing every path
  // another task needs. Never fails.
  boost::asio::awaitable<void> cleanupFinishedStaging(std::vector<TransferTask> tasks);
  // Whether the published file at `path` is still a regular file of `size` bytes.
  boost::asio::awaitable<bool> isPublishedAvailable(std::string path, std::int64_t size,
                                                    bool allowUnverifiedPhotoReceipt = false);

 private:
  MethodChannel channel_;
  Sha256Service& sha256_;
};

}  // namespace marrobel::receiving
