#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::hashing {
class FileFingerprintService;
class Sha256Service;
}  // namespace marrobel::hashing

namespace marrobel::receiving {

// The result of one publication.
struct PublishedReceiveFile {
  std::string source;        // full path of the published file
  std::string displayName;   // its file name
  std::string storageLabel;  // the folder it lies in
  // An identical file already there was reused, so the part is still on disk; a moved part is gone.
  bool partKept = false;

  bool operator==(const PublishedReceiveFile&) const = default;
};

// One verified part to place, for publishVerifiedFiles.
struct ReceivePublication {
  std::string sha256;
  TransferFile file;
  std::string outputName;
  std::string partPath;
};

// The outcome of one publication of a batch: the published file, or the error that stopped it.
struct ReceivePublicationOutcome {
  std::optional<PublishedReceiveFile> published;
  std::exception_ptr error;
};

// A free name for `name` (normalised) in `folder`: the name itself when nothing of that name exists there
// (a link counts as existing), else the first "stem (n)ext" that is free.
boost::asio::awaitable<std::string> availableReceiveOutputName(std::string name, std::string folder);

// Places verified part files in the receive folder. A publication never replaces a file: an identical regular
// file under the target name is reused, anything else makes the file take the next free " (n)" name, also
// when a file appears at the name between the check and the move. The part is durable on disk before the move
// and the folder's entry after it, so a file reported published survives a crash.
class ReceivePublisher {
 public:
  ReceivePublisher(Sha256Service& sha256, FileFingerprintService& fingerprints);

  // Publishes the part at `partPath` for `file` of `task` (whose save folder must be set) under
  // `outputName`, with the verified digest `sha256`.
  boost::asio::awaitable<PublishedReceiveFile> publishVerifiedFile(std::string sha256, TransferFile file,
                                                                   std::string outputName,
                                                                   std::string partPath, TransferTask task);
  // Publishes a batch: the parts are synced in a few parallel runs on the I/O workers, moved one after
  // another in as few I/O jobs as their names allow, and each folder is synced once. One outcome per
  // publication, in order; a failure does not stop the others.
  boost::asio::awaitable<std::vector<ReceivePublicationOutcome>> publishVerifiedFiles(
      std::vector<ReceivePublication> publications, TransferTask task);
  // Whether the regular file at `path` holds the content of `file`: its size, then its SHA-256 (`sha256`
  // when given), else its stored fingerprint; without either only an empty file matches. A link never does.
  boost::asio::awaitable<bool> publishedFileMatches(std::string sha256, TransferFile file, std::string path);
  // SHA-256 of the regular file at `path` (the host's whole-file hash when it serves one), streamed in 1 MiB
  // reads; FileSystemError "The size of the received file changed" when it is not `expectedSize` bytes.
  boost::asio::awaitable<std::string> hashPublishedSource(std::string path, std::int64_t expectedSize);

  // Called on the I/O worker with the target path just before each move (tests plant files there).
  std::function<void(const std::string& target)> beforeMove;

 private:
  boost::asio::awaitable<PublishedReceiveFile> place(const ReceivePublication& publication,
                                                     const TransferTask& task, bool durable);

  Sha256Service& sha256_;
  FileFingerprintService& fingerprints_;
};

}  // namespace marrobel::receiving
