#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/models/transfer_task.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

// The events of the transfer diagnostics log. Each carries its fields in the order they are written; none of
// them has room for a token, a key or any other secret of a session.
struct TransferDiagnosticsEvent {
  // The active session ended by a recoverable interruption; written before the task's new status is stored.
  struct Interruption {
    std::string reason;
  };
  // The sender became the background-download host of the active task, before its first offer.
  struct HttpDownloadOffered {};
  // An authenticated download request for the active task arrived.
  struct HttpDownloadRequested {
    std::int64_t fileIndex = 0;
    bool pack = false;  // the request's "x-marrobel-pack" header was "1"
  };
  // A download body has been sent whole.
  struct HttpDownloadServed {
    std::int64_t fileIndex = 0;
    std::int64_t files = 0;  // files in the body
    std::int64_t bytes = 0;  // the body length, pack and entry headers included
    // Milliseconds from the request until the body was ready; none when the body was streamed.
    std::optional<std::int64_t> preparationMs;
    std::int64_t elapsedMs = 0;  // from the request until the body was sent
  };
  // A streamed pack body failed while it was sent.
  struct HttpDownloadStreamInterrupted {
    std::int64_t fileIndex = 0;
    std::int64_t elapsedMs = 0;
  };
  // The receiver's background progress confirmed files.
  struct HttpDownloadConfirmed {
    std::int64_t files = 0;  // newly confirmed
    std::int64_t bytes = 0;  // the task's acknowledged bytes after them
  };

  using Kind = std::variant<Interruption, HttpDownloadOffered, HttpDownloadRequested, HttpDownloadServed,
                            HttpDownloadStreamInterrupted, HttpDownloadConfirmed>;
  Kind kind;
};

// What the sender knows about its peer and its session at the moment an entry is recorded.
struct TransferDiagnosticsFacts {
  bool peerAdvertised = false;    // a discovered receiver has the task's peer as its instance identifier
  bool peerSocketOpen = false;    // an authenticated connection to the task's peer is open
  bool httpServing = false;       // the sender hosts background-HTTP downloads
  bool directTcpControl = false;  // the session's control messages travel over signaling
};

// A small local log of what happens to outgoing transfers where they tend to stall, for a person looking into
// a transfer; the program never reads it. One compact JSON object per line. Before an entry is appended, a
// file longer than kMaximumLength bytes is emptied (a file of exactly that length is kept).
//
// Writing never disturbs a transfer: recordTransferDiagnostics only encodes the entry and queues it. The
// appends run one after another on one queue on the file I/O workers, so lines never interleave, keep the
// order of the calls, and the length rule sees every earlier entry. A failure (no folder, a file error, text
// that is not UTF-8) drops the entry and is written to the debug log; nothing is thrown.
class TransferDiagnosticsLog {
 public:
  static constexpr std::uint64_t kMaximumLength = 1048576;

  // `file` none: the application-support folder is unknown and every entry is dropped. `clock` gives the
  // entries' times and must outlive this object.
  TransferDiagnosticsLog(std::optional<std::filesystem::path> file, const Clock& clock);
  ~TransferDiagnosticsLog();
  TransferDiagnosticsLog(const TransferDiagnosticsLog&) = delete;
  TransferDiagnosticsLog& operator=(const TransferDiagnosticsLog&) = delete;

  // Records one entry about `task` (its identifier and status as passed: for an interruption, the task
  // before its new status is stored). Returns at once; never throws.
  void recordTransferDiagnostics(const TransferTask& task, const TransferDiagnosticsEvent& event,
                                 const TransferDiagnosticsFacts& facts) noexcept;

  // Completes once every entry recorded before the call has been appended or dropped. Entries queued when
  // this object is destroyed are still written.
  boost::asio::awaitable<void> drained();

  // One entry as its line, without the ending newline: "at" (UTC), "taskId", "status", "event" and the
  // event's fields, then the facts.
  static std::string encodeEntry(DateTime at, const TransferTask& task, const TransferDiagnosticsEvent& event,
                                 const TransferDiagnosticsFacts& facts);

 private:
  struct Writer;

  const Clock& clock_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace marrobel::sending
