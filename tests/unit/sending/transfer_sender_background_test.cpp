// The sender as the host of the receiver's background downloads: which requests it takes and how it answers,
// the three body forms byte for byte, progress, completion, receipts, retries and the diagnostics lines.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/models/small_file_batch_frame.hpp"
#include "app/services/sending/transfer_diagnostics.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/transport/background_http_protocol.hpp"
#include "app/utils/sha256.hpp"
#include "sender_test_support.hpp"

namespace marrobel::sending {

// Gives the tests the two figures of the sender's network progress, so they can tell whether a
// progress message was taken or ignored. It reads through a const reference and changes nothing.
class BackgroundHostTestAccess {
 public:
  static std::int64_t receivedBytes(const TransferSender& sender) {
    return sender.backgroundNetworkProgress().receivedBytes;
  }
  static double bytesPerSecond(const TransferSender& sender) {
    return sender.backgroundNetworkProgress().bytesPerSecond;
  }
};

}  // namespace marrobel::sending

namespace marrobel::testing {
namespace {

namespace fs = std::filesystem;
using S = TransferTaskStatus;

// The fixture registers this as the receiver's address, and request() uses it as the default
// remote address. A request from another address is answered with 403.
constexpr const char* kReceiverAddress = "192.168.1.20";

// A request as the local server hands it to a handler, and the response the handler wrote.
class FakeRequest final : public signaling::LocalHttpRequest {
 public:
  // A remote of nullopt stands for a connection whose address is not known, which the sender has
  // to refuse like a wrong one.
  FakeRequest(std::string method, std::string target, std::optional<std::string> remote)
      : method_(std::move(method)), target_(std::move(target)), remote_(std::move(remote)) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  // The asked name is lower-cased but the stored names are not, so a test must fill `headers` with
  // lower-case names or its header will not be found.
  std::optional<std::string> header(std::string_view name) const override {
    auto found = headers.find(lower(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
  const std::optional<std::string>& remoteAddress() const override { return remote_; }
  std::optional<std::uint64_t> contentLength() const override { return std::nullopt; }
  boost::asio::awaitable<Bytes> readBody(std::size_t) override { co_return Bytes{}; }
  bool isWebSocketUpgrade() const override { return false; }
  // The co_return after the throw is never reached, but it makes this a coroutine: the error is
  // then raised when the result is awaited, not at the call.
  boost::asio::awaitable<std::shared_ptr<peer::PeerSocket>> acceptWebSocket() override {
    throw UnsupportedError("no upgrade here");
    co_return nullptr;
  }
  bool headersSent() const override { return sent; }
  bool isClosed() const override { return closed; }
  void setStatus(int value) override { status = value; }
  // Names are stored in lower case, so tests look them up that way whatever case the sender used.
  // Setting a name twice keeps the later value.
  void setHeader(std::string name, std::string value) override {
    responseHeaders[lower(name)] = std::move(value);
  }
  // Recorded and not enforced: write() accepts any number of bytes, so tests compare this length
  // with the body themselves.
  void setContentLength(std::uint64_t length) override { contentLengthSet = length; }
  // The chunk is stored and counted before onWrite runs, so the callback sees 1 on the first write
  // and can change files or the sender's state before the next chunk is produced.
  boost::asio::awaitable<void> write(ByteSpan chunk) override {
    sent = true;
    body.insert(body.end(), chunk.begin(), chunk.end());
    ++writes;
    if (onWrite) onWrite(writes);
    co_return;
  }
  // The one place that sets `closed`. A handler that throws halfway leaves it false, which is how
  // tests tell an answer that was broken off from a finished one.
  boost::asio::awaitable<void> close() override {
    sent = true;
    closed = true;
    co_return;
  }

  static std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }

  std::map<std::string, std::string> headers;  // lower-case names
  int status = 0;
  std::map<std::string, std::string> responseHeaders;
  std::optional<std::uint64_t> contentLengthSet;
  Bytes body;
  bool sent = false;
  bool closed = false;
  int writes = 0;
  std::function<void(int)> onWrite;

 private:
  std::string method_;
  std::string target_;
  std::optional<std::string> remote_;
};

// Reproducible content: byte i is (i * 31 + seed) modulo 256, so seed 1 begins 1, 32, 63.
// Different seeds differ at every position, which exposes mixed-up files, and a longer result with
// the same seed begins with the shorter one.
Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
  return bytes;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Splits the time into seconds and nanoseconds: 1700000000001 becomes 1700000000 s and 1000000 ns.
// The value must not be negative, as the remainder would be negative too. A failed assertion here
// leaves this helper only, not the test that called it.
void setModifiedMillis(const fs::path& path, std::int64_t millis) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = millis / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (millis % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One file of the hosted task: its name, its bytes on disk, and whether its digest is stored.
struct HostedFile {
  std::string name;
  Bytes bytes;
  // When false, the file's sha256 stays unset and the sender has to compute it before it can
  // announce it.
  bool digestStored = true;
  bool skipped = false;
};

// Puts a sender on one side and a receiver played by the test on the other. A test builds files
// with makeTask(), begins with startHosting(), and then either sends HTTP requests through ask()
// or emits the receiver's messages. The results are read from the sender's active task, the store,
// the messenger's sent messages and the diagnostics file.
class BackgroundHostTest : public ::testing::Test, public SenderHarness {
 protected:
  // The harness is a base class, so its folder, clock and sender exist before the log is built on
  // them. An address, an open connection and a port are set up here because hosting fails or stops
  // when the connection is missing or the port changes.
  BackgroundHostTest() : diagnostics(dir / "transfer-diagnostics.jsonl", clock) {
    sender->setDiagnosticsLog(&diagnostics);
    messenger.addresses[kReceiver] = kReceiverAddress;
    messenger.openConnections.insert(kReceiver);
    messenger.port = 41000;
  }
  // The log is a member and is destroyed before the sender in the base class, so the sender has to
  // let go of its pointer first.
  ~BackgroundHostTest() override { sender->setDiagnosticsLog(nullptr); }

  // Stores and starts a task of these files; each is written under the test folder with the time below.
  TransferTask makeTask(const std::string& taskId, const std::vector<HostedFile>& hostedFiles) {
    TransferTask task = senderTask(taskId, 0);
    std::vector<TransferFile> files;
    int index = 0;
    for (const HostedFile& hosted : hostedFiles) {
      const fs::path path = dir / (taskId + "-" + hosted.name);
      writeFile(path, hosted.bytes);
      // Writing the file sets its time to now, so this has to follow writeFile(). The same value
      // goes into modifiedAt below; a difference would make the file look changed since it was
      // selected. File 2, for example, gets 1700000000002 in both places.
      setModifiedMillis(path, 1700000000000 + index);
      TransferFile file = senderFile(taskId, index);
      file.name = hosted.name;
      file.localPath = path.string();
      file.size = static_cast<std::int64_t>(hosted.bytes.size());
      file.modifiedAt = 1700000000000 + index;
      if (hosted.digestStored) file.sha256 = Sha256::hex(hosted.bytes);
      file.skipped = hosted.skipped;
      files.push_back(file);
      ++index;
    }
    task.files = makeTransferFileList(std::move(files));
    // Locked last, when the file list is complete, so that the manifest covers the files as they
    // are hosted.
    return TransferManifest::lock(task, task.createdAt);
  }

  // Starts the task and answers it as a receiver that asks for background downloads.
  // Files the receiver already holds (`deduplicated`) are skipped by the sender.
  void startHosting(const TransferTask& task, const std::vector<std::int64_t>& deduplicated = {}) {
    storeAndStart(task);
    const auto count = static_cast<std::int64_t>(task.fileList().size());
    // The plan is built from the sender's active task, which exists only after storeAndStart(). It
    // starts out empty, and the bits set below mark files the receiver does not need.
    ReceiverTransferPlan plan = emptyPlan(*sender->activeTask, 0, count);
    for (std::int64_t index : deduplicated) plan.deduplicatedBitmap.set(index);
    TransferResponse answer = acceptance(task.taskId, plan.toJson());
    // This flag turns an ordinary acceptance into a request for background downloads. It has to be
    // set before the answer is emitted, since the sender acts on it then.
    answer.backgroundHttpRequested = true;
    emit(answer);
  }

  // Takes the token from the latest offer the sender sent, and gives an empty string when there
  // was none.
  std::string token() const {
    auto offers = messenger.sentOf("background_http_offer");
    if (offers.empty()) return {};
    return std::string(offers.back().message.at("offer").at("token").as_string());
  }

  // Builds a request with the right address and token, so that a test changes just the part it is
  // about. The token is read now, which means startHosting() has to come first.
  std::shared_ptr<FakeRequest> request(const std::string& target, const std::string& method = "GET",
                                       std::optional<std::string> remote = std::string(kReceiverAddress)) {
    auto made = std::make_shared<FakeRequest>(method, target, std::move(remote));
    made->headers["authorization"] = "Bearer " + token();
    return made;
  }

  // Asks the sender's handler; true when it took the request.
  bool ask(const std::shared_ptr<FakeRequest>& made) {
    // A missing handler and a handler that declines both give false, so callers cannot tell them
    // apart here. An exception from the handler passes through to the test.
    if (messenger.backgroundHttpHandlers.empty()) return false;
    // The handler is copied out of the list, so it stays valid if the list changes while the
    // request is being answered.
    auto handler = messenger.backgroundHttpHandlers.front().second;
    return await(handler(made));
  }

  static std::string pathOf(const TransferTask& task, std::int64_t index) {
    return "/background-lan/v1/" + task.taskId + "/" + std::to_string(index);
  }

  // The type is needed both in the event and in its JSON. The task's digest overwrites a
  // "manifestDigest" passed in `fields`, so a test that wants a wrong digest must change it in the
  // returned event.
  TransferControl control(const TransferTask& task, std::string type, boost::json::object fields) {
    TransferControl event = fromReceiver(TransferControl{});
    event.taskId = task.taskId;
    event.controlType = type;
    fields["type"] = type;
    fields["manifestDigest"] = task.manifestDigest;
    event.control = std::move(fields);
    return event;
  }

  std::vector<boost::json::object> diagnosticsLines() {
    // Waits for queued entries first, as the file may otherwise lack the latest ones. A line that
    // is not valid JSON makes the parse below throw and fails the test.
    await(diagnostics.drained());
    std::vector<boost::json::object> lines;
    std::istringstream in(readText(dir / "transfer-diagnostics.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(boost::json::parse(line).as_object());
    return lines;
  }

  TransferDiagnosticsLog diagnostics;
};

TEST_F(BackgroundHostTest, AnswersEachRequestAsTheRulesSay) {
  // 0, 1, 3: small files that may travel together; 2: too large for a plain pack; 4: changed on disk since
  // the selection; 5: already on the receiver.
  const std::vector<HostedFile> hostedFiles = {
      {"a.bin", patterned(1000, 1)}, {"b.bin", patterned(2000, 2)}, {"c.bin", patterned(300 * 1024, 3)},
      {"d.bin", patterned(10, 4)},   {"e.bin", patterned(500, 5)},  {"f.bin", patterned(20, 6)}};
  const TransferTask task = makeTask("task-h", hostedFiles);
  // Same seed, one byte longer: the file on disk now has 501 bytes where the task says 500.
  // Requested alone it is answered with 410, and inside a pack with 409.
  writeFile(dir / "task-h-e.bin", patterned(501, 5));
  startHosting(task, {5});
  ASSERT_TRUE(sender->activeTask->fileList()[5].skipped);
  ASSERT_TRUE(sender->activeTask);
  ASSERT_EQ(sender->activeTask->status, S::connecting);
  ASSERT_EQ(token().size(), 43u);

  struct Case {
    std::string name;
    std::function<std::shared_ptr<FakeRequest>()> make;
    std::optional<int> status;  // none: not taken
  };
  // Same letters in upper case: the token is compared exactly, so this has to be refused like a
  // wrong one.
  std::string upperToken = token();
  std::ranges::transform(upperToken, upperToken.begin(), [](unsigned char c) { return std::toupper(c); });
  // A pack needs both the header and the list in the query. The index in the path is passed
  // separately so that a case can make it disagree with the list.
  auto packRequest = [&](std::int64_t index, const std::string& list) {
    auto made = request(pathOf(task, index) + "?pack=" + list);
    made->headers["x-marrobel-pack"] = "1";
    return made;
  };
  // The rows run from outside to inside. A path that is not the task's is left to others; a wrong
  // address, token, method or index gives 403; a malformed list gives 400; a well-formed list
  // whose files cannot be packed gives 409; and a single file that cannot be served gives 410.
  // With six files the last valid index is 5, so 6 is refused.
  const std::vector<Case> cases = {
      {"another task's path", [&] { return request("/background-lan/v1/task-other/0"); }, std::nullopt},
      {"a fifth segment", [&] { return request(pathOf(task, 0) + "/more"); }, std::nullopt},
      {"another address", [&] { return request(pathOf(task, 0), "GET", std::string("192.168.1.99")); }, 403},
      {"no address", [&] { return request(pathOf(task, 0), "GET", std::nullopt); }, 403},
      {"token in other case",
       [&] {
         auto made = request(pathOf(task, 0));
         made->headers["authorization"] = "Bearer " + upperToken;
         return made;
       },
       403},
      {"no token",
       [&] {
         auto made = request(pathOf(task, 0));
         made->headers.erase("authorization");
         return made;
       },
       403},
      {"POST", [&] { return request(pathOf(task, 0), "POST"); }, 403},
      {"index equal to the file count", [&] { return request(pathOf(task, 6)); }, 403},
      {"index with a leading zero", [&] { return request("/background-lan/v1/task-h/00"); }, 403},
      {"index not a number", [&] { return request("/background-lan/v1/task-h/x"); }, 403},
      {"pack with a gap", [&] { return packRequest(0, "0,2"); }, 400},
      {"pack of one", [&] { return packRequest(0, "0"); }, 400},
      {"pack not from the path's index", [&] { return packRequest(0, "1,2"); }, 400},
      {"pack with a word", [&] { return packRequest(0, "0,one"); }, 400},
      {"pack beyond the task", [&] { return packRequest(5, "5,6"); }, 400},
      {"pack without a list", [&] { return packRequest(0, ""); }, 400},
      {"pack with a file above the plain pack's cap", [&] { return packRequest(1, "1,2"); }, 409},
      {"pack whose file changed on disk", [&] { return packRequest(3, "3,4"); }, 409},
      {"pack ending on a skipped file", [&] { return packRequest(4, "4,5"); }, 409},
      {"skipped file", [&] { return request(pathOf(task, 5)); }, 410},
      {"file of another size on disk", [&] { return request(pathOf(task, 4)); }, 410},
      {"plain file", [&] { return request(pathOf(task, 0)); }, 200},
      {"pack", [&] { return packRequest(0, "0,1"); }, 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto made = row.make();
    const bool taken = ask(made);
    EXPECT_EQ(taken, row.status.has_value());
    // A request that was not taken has no answer to check, since another handler may still deal
    // with it.
    if (!row.status) continue;
    EXPECT_EQ(made->status, *row.status);
    EXPECT_TRUE(made->closed);
    EXPECT_EQ(made->responseHeaders["cache-control"], "no-store");
  }
  // The first authenticated request moved the task on.
  EXPECT_EQ(sender->activeTask->status, S::transferring);

  // Paused: the same request is gone.
  TransferSenderTestAccess::setPausedLocally(*sender, true);
  // This is the request that was answered with 200 above, so the 410 can come from the pause
  // alone.
  auto paused = request(pathOf(task, 0));
  EXPECT_TRUE(ask(paused));
  EXPECT_EQ(paused->status, 410);
  // Lifted again so that the refusal below is due to the end of hosting and not to the pause.
  TransferSenderTestAccess::setPausedLocally(*sender, false);

  // Once hosting ends, nothing is taken.
  await(sender->startOrResume(task));
  // The token is still the one last offered, yet the handler does not even answer with an error:
  // the path no longer belongs to it.
  auto late = request(pathOf(task, 0));
  EXPECT_FALSE(ask(late));
}

TEST_F(BackgroundHostTest, ServesThePlainTrailerAndPackFormsByteForByte) {
  // 2109497 bytes, deliberately not a whole number of mebibytes, so that the last chunk is a short
  // one.
  const Bytes large = patterned(2 * 1048576 + 12345, 7);  // several read chunks
  const std::vector<HostedFile> hostedFiles = {{"large.bin", large, false},
                                               {"s1.txt", patterned(700, 8)},
                                               {"s2.txt", patterned(0, 9)},
                                               {"s3.txt", patterned(4096, 10), false}};
  const TransferTask task = makeTask("task-f", hostedFiles);
  startHosting(task);

  // Plain: the digest, computed and stored first as none was stored.
  auto plain = request(pathOf(task, 0));
  ASSERT_TRUE(ask(plain));
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, large);
  EXPECT_EQ(plain->contentLengthSet, large.size());
  EXPECT_EQ(plain->responseHeaders["content-type"], "application/octet-stream");
  EXPECT_EQ(plain->responseHeaders["x-marrobel-sha256"], Sha256::hex(large));
  // The computed digest must reach both the store and the task in memory; if they differed, a
  // later request or a restart would work from different file data.
  EXPECT_EQ(stored(task.taskId).fileList()[0].sha256, Sha256::hex(large));
  EXPECT_EQ(sender->activeTask->fileList()[0].sha256, Sha256::hex(large));

  // Trailer: the bytes, then their SHA-256.
  auto trailer = request(pathOf(task, 0) + "?digest=trailer");
  ASSERT_TRUE(ask(trailer));
  // The file's 2109497 bytes followed by the 32 raw digest bytes give 2109529, and the announced
  // length has to include them.
  Bytes expected = large;
  const Bytes digest = Sha256::digest(large);
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(trailer->status, 200);
  EXPECT_EQ(trailer->body, expected);
  EXPECT_EQ(trailer->contentLengthSet, large.size() + 32);
  EXPECT_EQ(trailer->responseHeaders["x-marrobel-file-digest"], "sha256-trailer");
  EXPECT_FALSE(trailer->responseHeaders.contains("x-marrobel-sha256"));

  // Packs, held and streamed: the same frame, which the receiver's checks accept.
  const std::vector<std::int64_t> indices = {1, 2, 3};
  // Computed from the task's file list alone, without reading a file. This is what lets the sender
  // announce the length of a streamed pack before its content is ready.
  const std::int64_t packLength = backgroundPackLength(task.fileList(), indices);
  Bytes held;
  // The held form comes first because its body is kept in `held` and compared with the streamed
  // one in the second round.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "held");
    auto made = request(pathOf(task, 1) + "?pack=1,2,3" + (streamed ? "&stream=1" : ""));
    made->headers["x-marrobel-pack"] = "1";
    ASSERT_TRUE(ask(made));
    ASSERT_EQ(made->status, 200);
    EXPECT_EQ(static_cast<std::int64_t>(made->body.size()), packLength);
    EXPECT_EQ(made->contentLengthSet, static_cast<std::uint64_t>(packLength));
    const auto entries = decodeBackgroundPack(made->body, task.fileList(), 1, streamed, indices);
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The pack starts at file 1, so entry 0 belongs to hostedFiles[1]. Entry 1 is the empty
      // s2.txt, which must still have its place in the frame.
      const Bytes& want = hostedFiles[i + 1].bytes;
      EXPECT_TRUE(std::ranges::equal(entries[i].bytes, want)) << i;
    }
    if (streamed) {
      // A digest of the whole pack would have to be known before the first byte is sent, so the
      // streamed form announces digests per entry and has no x-marrobel-sha256.
      EXPECT_EQ(made->responseHeaders["x-marrobel-pack-digests"], "entries");
      EXPECT_FALSE(made->responseHeaders.contains("x-marrobel-sha256"));
      EXPECT_EQ(made->body, held);
    } else {
      EXPECT_EQ(made->responseHeaders["x-marrobel-sha256"], Sha256::hex(made->body));
      held = made->body;
    }
  }

  // The steps are in the diagnostics log, with no secret of the session.
  const auto lines = diagnosticsLines();
  std::vector<std::string> events;
  for (const auto& line : lines) events.emplace_back(line.at("event").as_string());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "http_download_offered", "http_download_requested", "http_download_served",
                        "http_download_requested", "http_download_served", "http_download_requested",
                        "http_download_served", "http_download_requested", "http_download_served"}));
  const std::string text = readText(dir / "transfer-diagnostics.jsonl");
  EXPECT_EQ(text.find(token()), std::string::npos);
  const auto& heldServed = lines[6];
  EXPECT_EQ(heldServed.at("files").as_int64(), 3);
  EXPECT_EQ(heldServed.at("bytes").as_int64(), packLength);
  EXPECT_TRUE(heldServed.contains("preparationMs"));
  EXPECT_TRUE(lines[8].at("streaming").as_bool());
  EXPECT_TRUE(lines[0].at("httpServing").as_bool());
  EXPECT_TRUE(lines[0].at("directTcpControl").as_bool());
}

TEST_F(BackgroundHostTest, AFileModifiedDuringATrailerDownloadEndsWithoutTrailer) {
  const Bytes original = patterned(3 * 1048576, 11);
  const TransferTask task = makeTask("task-m", {{"big.bin", original}});
  startHosting(task);
  const fs::path path = dir / "task-m-big.bin";
  auto made = request(pathOf(task, 0) + "?digest=trailer");
  // Replaced whole, as an editor saves: the open source still reads the old bytes to their end.
  made->onWrite = [&](int writes) {
    // The replacement happens once, after the first chunk has gone out, when the status and length
    // can no longer be changed.
    if (writes != 1) return;
    const fs::path next = dir / "task-m-big.bin.new";
    // The new content has the old size, so a comparison of sizes would not notice the change. The
    // time set next is 99 seconds after the recorded one.
    writeFile(next, patterned(original.size(), 12));
    setModifiedMillis(next, 1700000099000);
    // The new file lies in the same folder, so the rename swaps it in as one step. The old file
    // stays readable for whoever has it open.
    fs::rename(next, path);
  };
  // The error leaves the handler instead of becoming a status, because 200 has already been sent.
  // The receiver recognises the failure by the missing 32 bytes.
  EXPECT_THROW(ask(made), StateError);
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(made->body.size(), original.size());  // every byte, no digest after them
  EXPECT_FALSE(made->closed);
  // The task's state is the receiver's to decide on.
  EXPECT_EQ(sender->activeTask->status, S::transferring);
}

TEST_F(BackgroundHostTest, APauseEndsAStreamedPackEarlyAndIsLogged) {
  const TransferTask task =
      makeTask("task-q",
               {{"a.bin", patterned(5000, 1)}, {"b.bin", patterned(6000, 2)}, {"c.bin", patterned(7000, 3)}});
  startHosting(task);
  auto made = request(pathOf(task, 0) + "?pack=0,1,2&stream=1");
  made->headers["x-marrobel-pack"] = "1";
  made->onWrite = [&](int writes) {
    // Paused after the first write, so the pack has begun but later writes are still due. The
    // sender has to look at the pause between writes to stop here.
    if (writes == 1) TransferSenderTestAccess::setPausedLocally(*sender, true);
  };
  EXPECT_THROW(ask(made), StateError);
  EXPECT_EQ(made->status, 200);
  // Comparing with the full length shows that sending really stopped early, not merely that an
  // error was raised at the end.
  EXPECT_LT(static_cast<std::int64_t>(made->body.size()), backgroundPackLength(task.fileList(), {0, 1, 2}));
  EXPECT_FALSE(made->closed);
  // An interrupted stream ends with its own event in place of "served", and names the first file
  // of the pack, here 0.
  const auto lines = diagnosticsLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("event").as_string(), "http_download_stream_interrupted");
  EXPECT_EQ(lines.back().at("fileIndex").as_int64(), 0);
  EXPECT_TRUE(lines.back().contains("elapsedMs"));
}

TEST_F(BackgroundHostTest, ReOffersEveryFiveSecondsUnlessProgressIsRecent) {
  const TransferTask task = makeTask("task-o", {{"a.bin", patterned(100, 1)}, {"b.bin", patterned(100, 2)}});
  startHosting(task);
  auto offers = [&] { return messenger.sentOf("background_http_offer").size(); };
  ASSERT_EQ(offers(), 1u);
  const auto first = messenger.sentOf("background_http_offer").front();
  EXPECT_EQ(first.peer, kReceiver);
  EXPECT_EQ(first.message.at("offer").as_object(),
            (boost::json::object{{"port", 41000}, {"token", token()}, {"streamingDownloads", true}}));
  advance(5s);
  EXPECT_EQ(offers(), 2u);
  // Puts the progress message at 7 s, between two ticks, so that its age differs from tick to
  // tick.
  advance(2s);
  // Index 0 reports the whole file as received: it is marked so in the active task, and its 100
  // bytes count as acknowledged in the store.
  emit(control(task, "background_http_progress", {{"received", boost::json::array{0}}}));
  EXPECT_EQ(sender->activeTask->fileList()[0].disposition, TransferFileDisposition::received);
  EXPECT_EQ(stored(task.taskId).fileList()[0].acknowledgedBytes, 100);
  advance(3s);  // the tick at 10 s: progress 3 s old
  EXPECT_EQ(offers(), 2u);
  advance(5s);  // the tick at 15 s: 8 s old
  EXPECT_EQ(offers(), 3u);
  // The same token every time: one offer per session.
  EXPECT_EQ(messenger.sentOf("background_http_offer").back().message.at("offer").at("token"),
            first.message.at("offer").at("token"));
}

TEST_F(BackgroundHostTest, ProgressMessagesAreCheckedBeforeTheyCount) {
  const TransferTask task = makeTask("task-p", {{"a.bin", patterned(100, 1)}, {"b.bin", patterned(200, 2)}});
  startHosting(task);

  boost::json::array tooMany;
  // Each entry is the valid index 0, so the length of the list is the one reason to ignore the
  // message.
  for (int i = 0; i < 129; ++i) tooMany.push_back(0);
  emit(control(task, "background_http_progress", {{"received", tooMany}}));
  TransferControl otherDigest =
      control(task, "background_http_progress", {{"received", boost::json::array{0}}});
  // Changed after control() has filled in the right digest, so that the rest of the message stays
  // valid.
  otherDigest.control["manifestDigest"] = "0000";
  emit(otherDigest);
  // None of these is a usable index: -1 is too low, 2 is past the files 0 and 1, "0" is a string,
  // and 1.0 is not stored as an integer though it equals one.
  emit(control(task, "background_http_progress", {{"received", boost::json::array{-1, 2, "0", 1.0}}}));
  // One check covers the three messages above, as any of them would have raised the sum from 0.
  EXPECT_EQ(sender->activeTask->acknowledgedBytes(), 0);

  // Network figures: whole bytes within the task and a finite rate of at least 0.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Figures {
    boost::json::value bytes;
    boost::json::value rate;
    bool taken;
  };
  // The task has 100 + 200 = 300 bytes, so 300 is the highest figure taken and 301 is refused. 2
  // to the power of 63 is one more than a signed 64-bit integer holds and would turn negative if
  // converted carelessly.
  const std::vector<Figures> figures = {
      {120, 1000.5, true},
      {-1, 10, false},
      {301, 10, false},
      {1.5, 10, false},
      {std::uint64_t{1} << 63, 10, false},
      {120, inf, false},
      {120, nan, false},
      {120, -1, false},
      {120, "fast", false},
      {300, 0, true},
  };
  // A refused message must leave the previous figure standing, so the value expected after each
  // row is that of the last row taken: 120 through all the refusals, then 300.
  std::int64_t lastTaken = 0;
  for (const Figures& row : figures) {
    SCOPED_TRACE(boost::json::serialize(row.bytes) + " " + boost::json::serialize(row.rate));
    emit(control(task, "background_http_network_progress",
                 {{"receivedBytes", row.bytes}, {"bytesPerSecond", row.rate}}));
    // Read for taken rows only: as_int64() throws on the fractional and unsigned values found
    // among the refused ones.
    if (row.taken) lastTaken = row.bytes.as_int64();
    EXPECT_EQ(BackgroundHostTestAccess::receivedBytes(*sender), lastTaken);
  }
  EXPECT_EQ(BackgroundHostTestAccess::bytesPerSecond(*sender), 0);
  // The byte figure falls from 300 to 10, and the message still counts. These figures are a report
  // on the network and need not rise, unlike acknowledged bytes.
  emit(control(task, "background_http_network_progress", {{"receivedBytes", 10}, {"bytesPerSecond", 500}}));
  EXPECT_EQ(BackgroundHostTestAccess::bytesPerSecond(*sender), 500);

  // Both files confirmed: saving; the completion acknowledgement completes the task and ends hosting.
  emit(control(task, "background_http_progress", {{"received", boost::json::array{0, 1}}}));
  // Receiving every file is not yet completion: the task waits in `saving` until the receiver's
  // acknowledgement arrives.
  EXPECT_EQ(sender->activeTask->status, S::saving);
  EXPECT_EQ(stored(task.taskId).status, S::saving);
  emit(control(task, "all_complete_ack", {}));
  EXPECT_EQ(stored(task.taskId).status, S::completed);
  EXPECT_EQ(sender->activeTask->status, S::completed);
  // Completion reaches the files as well, and acknowledgedBytes ends equal to the size, so sums
  // over the files agree with the finished task.
  for (const TransferFile& file : stored(task.taskId).fileList()) {
    EXPECT_EQ(file.disposition, TransferFileDisposition::completed);
    EXPECT_EQ(file.acknowledgedBytes, file.size);
  }
  auto late = request(pathOf(task, 0));
  EXPECT_FALSE(ask(late));
}

TEST_F(BackgroundHostTest, ReceiptsAndRetriesCountOnlyFromTheTasksPeer) {
  const TransferTask task = makeTask("task-r", {{"a.bin", patterned(100, 1)}});
  startHosting(task);

  // Task, digest and device key can be set separately, so that each refused receipt below is wrong
  // in one point only.
  auto receipt = [&](const std::string& taskId, const std::string& digest, std::string deviceKey) {
    BackgroundHttpReceipt event = fromReceiver(BackgroundHttpReceipt{});
    event.taskId = taskId;
    event.manifestDigest = digest;
    event.deviceKey = std::move(deviceKey);
    return event;
  };
  emit(receipt(task.taskId, task.manifestDigest, "device-key-other"));
  emit(receipt(task.taskId, "ffff", kReceiverDeviceKey));
  // A refused receipt must leave no trace: there is no acknowledgement that the sender of the
  // receipt could take for success, and the task keeps its status.
  EXPECT_TRUE(messenger.sentOf("background_http_receipt_ack").empty());
  EXPECT_EQ(sender->activeTask->status, S::connecting);

  // A retry for a stored paused task changes nothing; one for another stored task lets it start again.
  TransferTask paused = makeTask("task-paused", {{"p.bin", patterned(10, 3)}});
  paused = paused.copyWith({.status = S::paused});
  await(store->upsert(paused));
  TransferTask failed = makeTask("task-failed", {{"f.bin", patterned(10, 4)}});
  failed = failed.copyWith({.status = S::incomplete});
  await(store->upsert(failed));
  // Carries the digest of the given task, so these retries are valid and the stored status alone
  // decides what happens.
  auto retry = [&](const TransferTask& of) {
    BackgroundHttpRetry event = fromReceiver(BackgroundHttpRetry{});
    event.taskId = of.taskId;
    event.manifestDigest = of.manifestDigest;
    return event;
  };
  emit(retry(paused));
  // A paused task stays paused even when the receiver asks again.
  EXPECT_EQ(stored(paused.taskId).status, S::paused);
  emit(retry(failed));
  // The incomplete task moves to waitingConnection although another task is active, and that other
  // task goes on being hosted.
  EXPECT_EQ(stored(failed.taskId).status, S::waitingConnection);

  // A verified receipt completes the task (not the active one, too) and is acknowledged.
  emit(receipt(failed.taskId, failed.manifestDigest, kReceiverDeviceKey));
  EXPECT_EQ(stored(failed.taskId).status, S::completed);
  emit(receipt(task.taskId, task.manifestDigest, kReceiverDeviceKey));
  EXPECT_EQ(stored(task.taskId).status, S::completed);
  const auto acks = messenger.sentOf("background_http_receipt_ack");
  // Acknowledgements come in the order of the receipts, so index 0 belongs to the stored task and
  // index 1 to the active one.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].peer, kReceiver);
  EXPECT_EQ(acks[1].message.at("taskId").as_string(), task.taskId);
}

TEST_F(BackgroundHostTest, ARetryOfTheHostedTaskIsAnInterruptionWithItsDiagnosticsLine) {
  const TransferTask task = makeTask("task-i", {{"a.bin", patterned(100, 1)}});
  // The fixture sets up an open connection but does not advertise the peer; this makes
  // peerAdvertised true in the line checked below.
  messenger.advertised.insert(kReceiver);
  startHosting(task);
  BackgroundHttpRetry event = fromReceiver(BackgroundHttpRetry{});
  event.taskId = task.taskId;
  event.manifestDigest = task.manifestDigest;
  emit(event);
  // Unlike a retry for a task that is merely stored, this one breaks off the running session: the
  // reason is saved with the task, and its path is no longer served.
  EXPECT_EQ(stored(task.taskId).status, S::waitingConnection);
  EXPECT_EQ(stored(task.taskId).errorMessage, "The receiving device requested to resume the transfer");
  auto late = request(pathOf(task, 0));
  EXPECT_FALSE(ask(late));

  const auto lines = diagnosticsLines();
  // The first line is the offer from startHosting(), the second the interruption.
  ASSERT_EQ(lines.size(), 2u);
  const auto& line = lines[1];
  // Iterating the parsed object follows the order in the text, so this compares the order of the
  // keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : line) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "taskId", "status", "event", "reason", "peerAdvertised",
                                            "peerSocketOpen", "httpServing", "directTcpControl"}));
  EXPECT_EQ(line.at("event"), "interruption");
  EXPECT_EQ(line.at("status"), "connecting");  // as it was before the interruption was stored
  EXPECT_EQ(line.at("reason"), "The receiving device requested to resume the transfer");
  EXPECT_TRUE(line.at("peerAdvertised").as_bool());
  EXPECT_TRUE(line.at("peerSocketOpen").as_bool());
}

TEST_F(BackgroundHostTest, AReceiverKnownOnlyFromDiscoveryGetsNoOffer) {
  // Takes back the open connection made by the fixture's constructor while the address stays
  // known, so an address alone must not be enough for an offer.
  messenger.openConnections.clear();  // its address comes from a discovery record only
  const TransferTask task = makeTask("task-d", {{"a.bin", patterned(100, 1)}});
  startHosting(task);
  EXPECT_TRUE(messenger.sentOf("background_http_offer").empty());
  // Failing to begin ends in `incomplete`, whereas a session that is interrupted later ends in
  // `waitingConnection`.
  EXPECT_EQ(stored(task.taskId).status, S::incomplete);
  EXPECT_EQ(stored(task.taskId).errorMessage,
            "Could not serve the background download: Bad state: The background download peer disconnected");
  auto made = request(pathOf(task, 0));
  EXPECT_FALSE(ask(made));
}

TEST_F(BackgroundHostTest, ALocalServerOnAnotherPortEndsHosting) {
  const TransferTask task = makeTask("task-s", {{"a.bin", patterned(100, 1)}});
  startHosting(task);
  // The offer already sent names port 41000, which no longer leads to the server. The change is
  // noticed at the next five-second tick.
  messenger.port = 41001;
  advance(5s);
  EXPECT_EQ(stored(task.taskId).status, S::waitingConnection);
  EXPECT_EQ(stored(task.taskId).errorMessage, "The local download service restarted");
  // The tick that finds the new port ends the session in place of repeating the offer, so the
  // count stays at 1.
  EXPECT_EQ(messenger.sentOf("background_http_offer").size(), 1u);
}

TEST(CanApplyTransferCheckpoint, OnlyRaisesAcknowledgedBytesOfOpenFiles) {
  using D = TransferFileDisposition;
  struct Case {
    D disposition;
    std::int64_t acknowledged;
    std::int64_t offset;
    bool allowed;
  };
  // An equal offset (50 on 50) is accepted, so a repeated checkpoint does no harm, while going
  // back from 60 to 50 is refused. The other dispositions use 0 to 100, which a pending file
  // accepts, so there the disposition alone is the reason for refusal.
  const std::vector<Case> cases = {
      {D::pending, 0, 100, true},        {D::pending, 50, 50, true},        {D::pending, 60, 50, false},
      {D::received, 0, 100, false},      {D::completed, 0, 100, false},     {D::deduplicated, 0, 100, false},
      {D::sourceDeleted, 0, 100, false}, {D::sourceChanged, 0, 100, false},
  };
  for (const Case& row : cases) {
    TransferFile file = senderFile("t", 0, 100);
    file = file.copyWith({.acknowledgedBytes = row.acknowledged, .disposition = row.disposition});
    EXPECT_EQ(TransferSender::canApplyTransferCheckpoint(file, row.offset), row.allowed)
        << static_cast<int>(row.disposition) << " " << row.acknowledged << " " << row.offset;
  }
}

}  // namespace
}  // namespace marrobel::testing
