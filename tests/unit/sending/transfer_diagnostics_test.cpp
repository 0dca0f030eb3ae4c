/*
 * Records transfer events through a TransferDiagnosticsLog into real files in a temporary folder
 * and reads the JSON lines back. Entries are written asynchronously, so a test records first, then
 * lets drain() run the io_context until the log has finished, and looks at the file after that.
 * The ManualClock stands still unless a test advances it, which lets encodeEntry() rebuild the
 * exact line expected in the file. The first test checks that encoding alone, without a file; the
 * later ones check timestamps, file mode, size limit, order, failures and destruction of the log.
 */
#include "app/services/sending/transfer_diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/utils/json.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"

namespace marrobel::sending {
namespace {

namespace fs = std::filesystem;
using Event = TransferDiagnosticsEvent;
using marrobel::testing::TempDir;

// 2026-12-16T09:05:03.123456Z
SystemTime startTime() {
  using namespace std::chrono;
  // The microseconds are not a multiple of 1000, so a timestamp cut to milliseconds would show up
  // as a different string.
  return sys_days{year{2026} / 12 / 16} + hours{9} + minutes{5} + seconds{3} + microseconds{123456};
}

// Both key fields carry the marker "not-for-the-log", which the encoding test searches for in the
// finished line. Keep the marker in them, or that search proves nothing.
TransferTask taskIn(TransferTaskStatus status, std::string taskId = "task-7") {
  TransferTask task;
  task.taskId = std::move(taskId);
  task.status = status;
  task.destinationInstanceId = "peer-1";
  task.destinationDeviceKey = "device-key-not-for-the-log";
  task.destinationIdentityPublicKey = "identity-key-not-for-the-log";
  return task;
}

// A file that does not exist gives an empty string rather than an error, so callers may poll for a
// file that is still to be created.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A final newline adds no empty line at the end, and a last line without one still counts. The
// count therefore cannot show whether the log ends its lines, which is checked separately on the
// raw text.
std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TransferDiagnosticsTest : public ::testing::Test {
 protected:
  // Needed between recording and reading: without running the io_context the entry may not be in
  // the file yet.
  void drain(TransferDiagnosticsLog& log) { marrobel::testing::runToEnd(io, log.drained()); }

  // Members are built in this order, and the clock takes io while the file path takes dir, so io
  // and dir have to stay ahead of their users.
  boost::asio::io_context io;
  ManualClock clock{io, startTime()};
  TempDir dir;
  fs::path file = dir / "transfer-diagnostics.jsonl";
};

TEST_F(TransferDiagnosticsTest, EachEventKindWritesItsKeysInOrder) {
  const TransferDiagnosticsFacts facts{
      .peerAdvertised = true, .peerSocketOpen = false, .httpServing = true, .directTcpControl = false};
  const std::string head =
      R"({"at":"2026-12-16T09:05:03.123456Z","taskId":"task-7","status":"transferring",)";
  // The facts close every line, after the event's own keys. True and false alternate so that two
  // swapped facts would change the text.
  const std::string tail =
      R"("peerAdvertised":true,"peerSocketOpen":false,"httpServing":true,"directTcpControl":false})";
  struct Case {
    Event event;
    std::string middle;
  };
  // The two served cases show how preparationMs steers the output: nullopt writes "streaming":true
  // in its place, while 0 is a real value and is written as "preparationMs":0. The 5000000000
  // bytes do not fit in 32 bits, so a narrowed counter would be noticed.
  const Case cases[] = {
      {{Event::Interruption{"Socket closed"}}, R"("event":"interruption","reason":"Socket closed",)"},
      {{Event::HttpDownloadOffered{}}, R"("event":"http_download_offered",)"},
      {{Event::HttpDownloadRequested{.fileIndex = 3, .pack = true}},
       R"("event":"http_download_requested","fileIndex":3,"pack":true,)"},
      {{Event::HttpDownloadServed{
           .fileIndex = 4, .files = 1, .bytes = 5000000000, .preparationMs = std::nullopt, .elapsedMs = 812}},
       R"("event":"http_download_served","fileIndex":4,"files":1,"bytes":5000000000,"streaming":true,"elapsedMs":812,)"},
      {{Event::HttpDownloadServed{
           .fileIndex = 9, .files = 40, .bytes = 163840, .preparationMs = 0, .elapsedMs = 25}},
       R"("event":"http_download_served","fileIndex":9,"files":40,"bytes":163840,"preparationMs":0,"elapsedMs":25,)"},
      {{Event::HttpDownloadStreamInterrupted{.fileIndex = 12, .elapsedMs = 3001}},
       R"("event":"http_download_stream_interrupted","fileIndex":12,"elapsedMs":3001,)"},
      {{Event::HttpDownloadConfirmed{.files = 2, .bytes = 8192}},
       R"("event":"http_download_confirmed","files":2,"bytes":8192,)"},
  };
  for (const Case& c : cases) {
    const std::string line = TransferDiagnosticsLog::encodeEntry(
        toDateTime(startTime()), taskIn(TransferTaskStatus::transferring), c.event, facts);
    EXPECT_EQ(line, head + c.middle + tail);
    // Nothing of the task's keys (nor any token) reaches the log.
    for (const auto& member : jsonParseObject(line)) {
      // Names are lower-cased first so that a camel-case name such as "deviceKey" is caught by the
      // search for "key" as well.
      std::string key(member.key());
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(key.find("key"), std::string::npos) << key;
      EXPECT_EQ(key.find("token"), std::string::npos) << key;
    }
    EXPECT_EQ(line.find("not-for-the-log"), std::string::npos) << line;
  }
}

TEST_F(TransferDiagnosticsTest, AppendsLinesStampedWithTheClockAndTheStatusAsPassed) {
  TransferDiagnosticsLog log(file, clock);
  const TransferTask running = taskIn(TransferTaskStatus::transferring);
  log.recordTransferDiagnostics(running, {Event::Interruption{"Connection reset"}}, {});
  // The interruption stores its new status after recording: the entry keeps the status it was given.
  const TransferTask stored = running.copyWith({.status = TransferTaskStatus::waitingConnection});
  // Start second 3.123456 plus 1.5 s gives 4.623456, the time expected in the second line. The
  // first entry was recorded before this step and must keep its own time, although both are
  // written later.
  clock.advance(std::chrono::milliseconds(1500));
  log.recordTransferDiagnostics(stored, {Event::HttpDownloadOffered{}}, {.peerSocketOpen = true});
  drain(log);

  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], TransferDiagnosticsLog::encodeEntry(toDateTime(startTime()), running,
                                                          {Event::Interruption{"Connection reset"}}, {}));
  const auto second = jsonParseObject(lines[1]);
  EXPECT_EQ(second.at("at"), "2026-12-16T09:05:04.623456Z");
  EXPECT_EQ(second.at("status"), "waiting_connection");
  EXPECT_EQ(second.at("peerSocketOpen"), true);
  EXPECT_EQ(readFile(file).back(), '\n');
}

TEST_F(TransferDiagnosticsTest, CreatesTheFileForItsOwnerOnly) {
  // The mask belongs to the whole process, so it is put back after the drain, by which time the
  // file exists. With a mask of 0 no permission bit is removed on the log's behalf.
  const mode_t previous = ::umask(0);  // the mode must come from the creation itself
  TransferDiagnosticsLog log(file, clock);
  log.recordTransferDiagnostics(taskIn(TransferTaskStatus::transferring), {Event::HttpDownloadOffered{}}, {});
  drain(log);
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Masking with 07777 drops the file type but keeps the set-id and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TransferDiagnosticsTest, EmptiesALogLongerThanOneMebibyteBeforeTheNextEntry) {
  struct Case {
    std::uint64_t existing;
    bool kept;
  };
  // The limit applies to what is in the file before the entry: exactly 1048576 bytes are still
  // appended to, although the result is then longer, and one byte more empties the file first.
  const Case cases[] = {{1048575, true}, {1048576, true}, {1048577, false}, {3 * 1048576, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    const std::string earlier(c.existing, 'x');
    {
      // The cases share one path, so the file is rewritten from scratch each time. The inner block
      // closes the stream, which puts the bytes on disk before the log looks at the size.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << earlier;
    }
    TransferDiagnosticsLog log(file, clock);
    const Event event{Event::Interruption{"Timed out"}};
    log.recordTransferDiagnostics(taskIn(TransferTaskStatus::transferring), event, {});
    drain(log);
    const std::string line =
        TransferDiagnosticsLog::encodeEntry(toDateTime(startTime()), taskIn(TransferTaskStatus::transferring),
                                            event, {}) +
        "\n";
    EXPECT_EQ(readFile(file), c.kept ? earlier + line : line);
  }
}

TEST_F(TransferDiagnosticsTest, ManyQuickEntriesKeepTheirOrderAndNeverInterleave) {
  TransferDiagnosticsLog log(file, clock);
  constexpr int kEntries = 100;
  const std::string padding(8000, 'p');  // long lines make torn or reordered appends likely
  // Nothing is drained inside the loop, so many entries can be waiting at once; the number in the
  // task id shows afterwards which call wrote which line.
  for (int i = 0; i < kEntries; ++i) {
    log.recordTransferDiagnostics(taskIn(TransferTaskStatus::transferring, "task-" + std::to_string(i)),
                                  {Event::Interruption{padding}}, {});
  }
  drain(log);
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    const auto entry = jsonParseObject(lines[i]);
    EXPECT_EQ(entry.at("taskId").as_string(), "task-" + std::to_string(i));
    EXPECT_EQ(entry.at("reason").as_string(), padding);
  }
}

TEST_F(TransferDiagnosticsTest, FailuresDropTheEntryAndNothingElse) {
  struct Case {
    const char* name;
    // Sets up the obstacle inside a fresh folder and returns the path to log to; nullopt stands
    // for having no path at all.
    std::function<std::optional<fs::path>(const TempDir&)> prepare;  // the log's file
    std::string reason = "Timed out";
    bool needsPermissions = false;  // root writes through permission bits
  };
  const Case cases[] = {
      {"no application-support folder", [](const TempDir&) { return std::optional<fs::path>(); }},
      {"missing folder", [](const TempDir& d) { return std::optional(d / "missing" / "log.jsonl"); }},
      {"folder is a file",
       [](const TempDir& d) {
         // The temporary stream is closed at the end of the statement, leaving a regular file
         // where the log needs a folder.
         std::ofstream(d / "support") << "x";
         return std::optional(d / "support" / "log.jsonl");
       }},
      {"log is a folder",
       [](const TempDir& d) {
         fs::create_directory(d / "log.jsonl");
         return std::optional(d / "log.jsonl");
       }},
      {"log is a link",
       [](const TempDir& d) {
         std::ofstream(d / "elsewhere") << "kept";
         // The link points at a file with known content, so an append through the link, or an
         // emptying of its target, would be seen there.
         fs::create_symlink(d / "elsewhere", d / "log.jsonl");
         return std::optional(d / "log.jsonl");
       }},
      {"reason not UTF-8", [](const TempDir& d) { return std::optional(d / "log.jsonl"); }, "bad \xff byte"},
      {"read-only folder",
       [](const TempDir& d) {
         fs::create_directory(d / "locked");
         // Without write permission the folder can be entered and listed, but no file can be
         // created in it.
         fs::permissions(d / "locked", fs::perms::owner_read | fs::perms::owner_exec);
         return std::optional(d / "locked" / "log.jsonl");
       },
       "Timed out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsPermissions && ::geteuid() == 0) continue;
    TempDir scratch;
    const auto target = c.prepare(scratch);
    TransferDiagnosticsLog log(target, clock);
    EXPECT_NO_THROW(log.recordTransferDiagnostics(taskIn(TransferTaskStatus::transferring),
                                                  {Event::Interruption{c.reason}}, {}));
    drain(log);
    // symlink_status does not follow links, so the link case skips this check and is covered by
    // the one on "elsewhere". An empty log file may remain after a failure, but no part of an
    // entry.
    if (target && fs::is_regular_file(fs::symlink_status(*target))) {
      EXPECT_EQ(fs::file_size(*target), 0u);
    }
    if (fs::exists(scratch / "elsewhere")) {
      EXPECT_EQ(readFile(scratch / "elsewhere"), "kept");
    }
  }
}

TEST_F(TransferDiagnosticsTest, AFolderThatAppearsLaterTakesTheNextEntry) {
  const fs::path late = dir / "support" / "transfer-diagnostics.jsonl";
  TransferDiagnosticsLog log(late, clock);
  log.recordTransferDiagnostics(taskIn(TransferTaskStatus::transferring), {Event::HttpDownloadOffered{}}, {});
  drain(log);
  // The log does not create the folder itself, and the first entry is lost rather than kept for
  // later: after the folder appears, only the "paused" entry is found.
  EXPECT_FALSE(fs::exists(late));
  fs::create_directory(dir / "support");
  log.recordTransferDiagnostics(taskIn(TransferTaskStatus::paused), {Event::HttpDownloadOffered{}}, {});
  drain(log);
  const auto lines = readLines(late);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(jsonParseObject(lines[0]).at("status"), "paused");
}

TEST_F(TransferDiagnosticsTest, EntriesQueuedBeforeTheLogIsDestroyedAreStillWritten) {
  {
    TransferDiagnosticsLog log(file, clock);
    for (int i = 0; i < 20; ++i) {
      log.recordTransferDiagnostics(taskIn(TransferTaskStatus::transferring), {Event::HttpDownloadOffered{}},
                                    {});
    }
  }
  // The log is gone, so drained() can no longer be asked. The io_context is run until the 20 lines
  // can be read, which requires the pending writes not to depend on the destroyed object.
  ASSERT_TRUE(marrobel::testing::runUntil(io, [&] { return readLines(file).size() == 20; }));
}

}  // namespace
}  // namespace marrobel::sending
