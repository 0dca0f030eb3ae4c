/*
 * Turns events of an outgoing transfer into one-line JSON entries and appends them to a local
 * file. The calling thread encodes the line and checks its text, then posts a job to a strand over
 * the file I/O pool, where the Writer opens the file, empties it when it is too long, and writes.
 * The log and each queued job share the Writer, so it lives until the last job has run. Encoding
 * errors end as log messages on the calling thread, file errors on the strand.
 */
#include "app/services/sending/transfer_diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

namespace json = boost::json;

namespace {

// Writes the event's name and then its own fields. A Boost.JSON object keeps insertion order, so
// the order of the assignments is the order in the line.
void addEventFields(json::object& entry, const TransferDiagnosticsEvent& event) {
  using Event = TransferDiagnosticsEvent;
  std::visit(
      [&entry](const auto& fields) {
        using T = std::decay_t<decltype(fields)>;
        if constexpr (std::is_same_v<T, Event::Interruption>) {
          entry["event"] = "interruption";
          entry["reason"] = fields.reason;
        } else if constexpr (std::is_same_v<T, Event::HttpDownloadOffered>) {
          entry["event"] = "http_download_offered";
        } else if constexpr (std::is_same_v<T, Event::HttpDownloadRequested>) {
          entry["event"] = "http_download_requested";
          entry["fileIndex"] = fields.fileIndex;
          entry["pack"] = fields.pack;
        } else if constexpr (std::is_same_v<T, Event::HttpDownloadServed>) {
          entry["event"] = "http_download_served";
          entry["fileIndex"] = fields.fileIndex;
          entry["files"] = fields.files;
          entry["bytes"] = fields.bytes;
          // One of two keys is written: a body prepared in 40 ms gives "preparationMs":40, a
          // streamed one gives "streaming":true instead.
          if (fields.preparationMs) {
            entry["preparationMs"] = *fields.preparationMs;
          } else {
            entry["streaming"] = true;
          }
          entry["elapsedMs"] = fields.elapsedMs;
        } else if constexpr (std::is_same_v<T, Event::HttpDownloadStreamInterrupted>) {
          entry["event"] = "http_download_stream_interrupted";
          entry["fileIndex"] = fields.fileIndex;
          entry["elapsedMs"] = fields.elapsedMs;
        } else {
          // The last branch takes whatever kind is left, so this assertion stops the build when
          // the variant gains a kind without a branch of its own.
          static_assert(std::is_same_v<T, Event::HttpDownloadConfirmed>);
          entry["event"] = "http_download_confirmed";
          entry["files"] = fields.files;
          entry["bytes"] = fields.bytes;
        }
      },
      event.kind);
}

// Appends `text` to the log, emptying it first when it has grown beyond the limit. A symbolic link at the
// log's place is refused rather than followed.
void appendToLog(const std::filesystem::path& file, const std::string& text) {
  FileDescriptor fd = openFile(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The size is read before this write, so the file can pass the limit by one append: at 1048570
  // bytes a 300-byte line is still added, giving 1048870, and the next call empties the file
  // first.
  if (statFd(fd.get(), file).size > TransferDiagnosticsLog::kMaximumLength) {
    if (::ftruncate(fd.get(), 0) != 0) {
      throw FileSystemError("Cannot empty the transfer diagnostics log", file.string(), errno);
    }
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text; if 100 of 300 bytes were taken, the next round
    // writes 200 from offset 100.
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot append to the transfer diagnostics log", file.string(), errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The queue of appends. Queued jobs share it, so entries recorded before the log is destroyed are still
// written. Only the strand's jobs touch `failing`.
struct TransferDiagnosticsLog::Writer {
  std::optional<std::filesystem::path> file;
  boost::asio::strand<platform::WorkerPool::executor_type> strand =
      boost::asio::make_strand(fileIoPool().get_executor());
  // Set after a failure and cleared by the next success: a log that stays unwritable is reported as a
  // warning once and then only at debug level, not on every entry.
  bool failing = false;

  // The level depends on the state before this failure, so the flag is set only after the message
  // is logged.
  void dropped(std::string_view why) {
    const std::string message = "Transfer diagnostics entry dropped: " + std::string(why);
    if (failing) {
      logDebug(message);
    } else {
      logWarning(message);
    }
    failing = true;
  }

  void append(const std::string& line) {
    if (!file) {
      dropped("no application-support folder");
      return;
    }
    // Turns a file error into a dropped entry, since an exception leaving a posted job would reach
    // the worker thread running it.
    try {
      appendToLog(*file, line);
      failing = false;
    } catch (const std::exception& error) {
      dropped(errorText(error));
    }
  }
};

TransferDiagnosticsLog::TransferDiagnosticsLog(std::optional<std::filesystem::path> file, const Clock& clock)
    : clock_(clock), writer_(std::make_shared<Writer>()) {
  // Set before any job can be posted, so the strand's jobs read the path without a lock.
  writer_->file = std::move(file);
}

TransferDiagnosticsLog::~TransferDiagnosticsLog() = default;

std::string TransferDiagnosticsLog::encodeEntry(DateTime at, const TransferTask& task,
                                                const TransferDiagnosticsEvent& event,
                                                const TransferDiagnosticsFacts& facts) {
  json::object entry;
  entry["at"] = formatIsoUtc(at);
  entry["taskId"] = task.taskId;
  entry["status"] = TransferTaskStatusValue::value(task.status);
  addEventFields(entry, event);
  entry["peerAdvertised"] = facts.peerAdvertised;
  entry["peerSocketOpen"] = facts.peerSocketOpen;
  entry["httpServing"] = facts.httpServing;
  entry["directTcpControl"] = facts.directTcpControl;
  return jsonSerialize(entry);
}

void TransferDiagnosticsLog::recordTransferDiagnostics(const TransferTask& task,
                                                       const TransferDiagnosticsEvent& event,
                                                       const TransferDiagnosticsFacts& facts) noexcept {
  try {
    std::string line = encodeEntry(toDateTime(clock_.systemNow()), task, event, facts);
    // The drop is posted, not called here, because dropped() reads and changes `failing`, which
    // belongs to the strand.
    if (!isStrictUtf8(line)) {
      // A text of the entry (an interruption's reason naming a file) is not UTF-8; the log holds UTF-8 only.
      boost::asio::post(writer_->strand, [writer = writer_] { writer->dropped("text that is not UTF-8"); });
      return;
    }
    line += '\n';
    boost::asio::post(writer_->strand, [writer = writer_, line = std::move(line)] { writer->append(line); });
  } catch (const std::exception& error) {
    logWarning("Transfer diagnostics entry dropped: " + errorText(error));
  }
}

boost::asio::awaitable<void> TransferDiagnosticsLog::drained() {
  // An empty job on the same strand runs after those posted before it, so its end marks theirs.
  co_await runOn(writer_->strand, [] {});
}

}  // namespace marrobel::sending
