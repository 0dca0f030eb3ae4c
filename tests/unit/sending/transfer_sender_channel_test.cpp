// The data path of the sender on a scripted channel and the manual clock: flow control, the send loop's
// frames, packs and acknowledgements, and the control messages of the receiver that pace it.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/models/small_file_batch_frame.hpp"
#include "app/platform/webrtc/webrtc_types.hpp"
#include "app/services/sending/send_channel.hpp"
#include "app/services/sending/transfer_sender_data_path.hpp"
#include "app/utils/sha256.hpp"
#include "fake_send_channel.hpp"
#include "sender_test_support.hpp"

namespace marrobel::sending {

// Checks how the sender moves files to a receiver, with both data channels replaced by scripted
// fakes and time moved by hand. The access class reaches into the sender's private state: it
// attaches the fakes, injects the receiver's messages and reads back what the sender recorded. A
// harness writes real source files, starts a task with a plan, and can play a receiver whose
// answers are posted to the core loop. Tests begin a session, attach the channels, send
// receiver_ready, then run the loop until the task has ended and compare frames, control messages
// and the stored task. Flow-control tests skip the send loop and drive single waits directly.
class DataChannelTestAccess {
 public:
  static void attach(TransferSender& sender, std::shared_ptr<SendChannel> data,
                     std::shared_ptr<SendChannel> control) {
    sender.dataChannel = std::move(data);
    sender.controlChannel = std::move(control);
  }
  // Dispatches a receiver's control message as the control channel (or signaling) delivers it; the
  // handlers it starts run on the core loop.
  static void control(TransferSender& sender, const boost::json::object& message,
                      bool fromControlChannel = true) {
    sender.handleControlPayload(message, fromControlChannel);
  }
  // The shared pointer is taken by value so that it lives in the coroutine frame. The sender's own
  // method gets only a reference, and the channel has to stay alive until that wait ends.
  static boost::asio::awaitable<void> waitForBackpressure(TransferSender& sender,
                                                          std::shared_ptr<SendChannel> channel) {
    co_await sender.waitForBackpressure(*channel);
  }
  // Takes the file id by value for the same reason: the coroutine may still be suspended after the
  // caller's string is gone, so the frame keeps its own copy.
  static boost::asio::awaitable<void> waitForReceiverWindow(TransferSender& sender, std::int64_t start,
                                                            std::string fileId, std::int64_t offset) {
    co_await sender.waitForReceiverWindow(start, fileId, offset);
  }
  static void onBufferedAmount(TransferSender& sender, std::uint64_t amount) {
    sender.onBufferedAmount(amount);
  }
  // The receiver's confirmation of the file up to `offset`: a checkpoint, or a live progress report.
  static void confirm(TransferSender& sender, const std::string& fileId, std::int64_t offset,
                      bool checkpoint) {
    // The message needs the file's position as well as its id, so the position is looked up in the
    // active task. The task must already be started.
    const TransferFiles& files = sender.activeTask->fileList();
    const auto file =
        std::find_if(files.begin(), files.end(), [&](const TransferFile& f) { return f.id == fileId; });
    // An id that is not in the task gives index -1, so the message is still sent and the sender
    // has to deal with it.
    const std::int64_t index = file == files.end() ? -1 : file - files.begin();
    control(sender, boost::json::object{{"type", checkpoint ? "checkpoint" : "receive_progress"},
                                        {"fileIndex", index},
                                        {"fileId", fileId},
                                        {"offset", offset}});
  }
  // A control message as the control channel delivers it: JSON text in one message.
  static void overControlChannel(TransferSender& sender, const boost::json::object& message) {
    const std::string text = boost::json::serialize(message);
    webrtc::DataChannelMessage delivered;
    delivered.binary = false;
    delivered.data = Bytes(text.begin(), text.end());
    // The current session generation goes along, so the message counts as belonging to the session
    // that is running and takes the same path as one arriving on the real control channel.
    sender.handleControlMessage(sender.sessionGeneration, delivered);
  }
  // Keeps the sender's signaling events busy for `duration` on `clock`, as a handler that takes long does.
  static void occupyEvents(TransferSender& sender, Clock& clock, Duration duration) {
    // The captures live in the closure and not in the coroutine frame, so the closure is moved
    // into the chain, which has to keep it while the sleep is under way. The clock is held by
    // reference and must outlive the sleep.
    auto job = [&clock, duration]() -> boost::asio::awaitable<void> { co_await clock.sleep(duration); };
    [[maybe_unused]] auto queued = sender.messageChain.enqueue(std::move(job));
  }
  static void acknowledge(TransferSender& sender, const std::string& fileId) {
    control(sender, boost::json::object{{"type", "file_complete_ack"}, {"fileId", fileId}});
  }
  static void acknowledgeBatch(TransferSender& sender, const boost::json::array& ids) {
    control(sender, boost::json::object{{"type", "file_complete_batch_ack"}, {"fileIds", ids}});
  }
  static void acknowledgeAll(TransferSender& sender) {
    control(sender, boost::json::object{{"type", "all_complete_ack"}});
  }
  // The flag is cleared before the waiter is completed, so whatever wakes up finds the sender no
  // longer paused. Pausing completes nothing; it only sets the flag.
  static void setPaused(TransferSender& sender, bool paused) {
    sender.pausedLocally = paused;
    if (!paused) sender.completePauseWaiter();
  }
  // The closed flag and the message are set before the peer is closed, so a wait woken by the
  // closing finds both the fact and the text to fail with.
  static void endSession(TransferSender& sender, std::string message) {
    sender.sessionClosed = true;
    sender.sessionEndMessage = std::move(message);
    sender.closePeer();
  }
  static bool loopRunning(const TransferSender& sender) { return sender.sendLoop.has_value(); }
  // Gives -1 when nothing was confirmed for the file, which keeps "no confirmation" apart from a
  // confirmed offset of 0.
  static std::int64_t confirmedOffset(const TransferSender& sender, const std::string& fileId) {
    auto it = sender.confirmedOffsets.find(fileId);
    return it == sender.confirmedOffsets.end() ? -1 : it->second;
  }
  static bool batchMode(const TransferSender& sender) { return sender.batchMode; }
  static void startMonitor(TransferSender& sender) { sender.startPerformanceMonitor(); }
  // Sets the running total and does not add to it: calls with 0 and then 4 MiB mean that 4 MiB
  // were sent between the two samples.
  static void recordSent(TransferSender& sender, std::int64_t bytes) {
    sender.sentBytes = bytes;
    sender.updateSpeed();
  }
  // Puts the sender in the state of a direct TCP session. The rate of 1234 and the 99 pending
  // bytes are arbitrary marks that the monitor test looks for again in the performance figures.
  static void useDirectTcp(TransferSender& sender, bool control) {
    sender.usedDirectTcp = true;
    sender.directTcpControl = control;
    sender.receiverNetworkBytesPerSecond = 1234;
    sender.pendingReceiveBytes = 99;
  }
  static boost::asio::awaitable<void> refreshPerformance(TransferSender& sender) {
    co_await sender.refreshPerformance();
  }
  // Stands for the receiver having accepted. The response timer is cancelled along with the
  // waiting flag, so tests that move the clock by many seconds do not run into it.
  static void setSessionClient(TransferSender& sender, std::string client) {
    sender.receiverClientId = std::move(client);
    sender.awaitingReceiverResponse = false;
    sender.responseTimer.cancel();
  }
};

}  // namespace marrobel::sending

namespace marrobel::testing {
namespace {

using Access = DataChannelTestAccess;
constexpr std::int64_t MiB = 1024 * 1024;

struct FrameHeader {
  std::string magic;
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Reads the 20-byte header that precedes the payload: magic in bytes 0 to 3, index in 4 to 7,
// offset in 8 to 15, length in 16 to 19. The frame must hold at least those 20 bytes.
FrameHeader readHeader(const Bytes& frame) {
  auto be = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    // Big-endian: each step shifts the value one byte up and adds the next. The bytes 00 03 ff ec
    // give 0x3ffec, which is 262124.
    for (int i = 0; i < width; ++i) v = (v << 8) | frame[at + static_cast<std::size_t>(i)];
    return v;
  };
  return {std::string(frame.begin(), frame.begin() + 4), static_cast<std::uint32_t>(be(4, 4)), be(8, 8),
          static_cast<std::uint32_t>(be(16, 4))};
}

// Byte i is i * 31 + seed modulo 256, so seed 1 starts 1, 32, 63. The sequence repeats after 256
// bytes, and 262124 is no multiple of 256, so neighboring full frames start at different points of
// it and a swapped or repeated frame shows. Different seeds tell the files apart.
Bytes patterned(std::int64_t size, std::uint8_t seed) {
  Bytes bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
  return bytes;
}

// Kept apart from the gtest fixture so that table tests can build a fresh sender, clock and pair
// of channels for each row; a closed session or a moved clock from one row must not leak into the
// next.
class ChannelHarness : public SenderHarness {
 public:
  ChannelHarness() {
    data = std::make_shared<FakeChannel>();
    control = std::make_shared<FakeChannel>();
    std::filesystem::create_directories(dir / "src");
  }

  // Writes a source file and gives the task's record of it.
  TransferFile sourceFile(const std::string& taskId, int index, const Bytes& bytes) {
    const std::filesystem::path path = dir / "src" / ("f" + std::to_string(index) + ".bin");
    // The stream is a temporary that is destroyed at the end of this statement. The file is
    // therefore flushed and closed before the stat below reads its modification time.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto metadata = await(sourceFiles.stat(path.string()));
    TransferFile file;
    // Ids are the task id, a dash and the index, as in "task-w-0". Several tests spell such ids
    // out, so the form has to stay.
    file.id = taskId + "-" + std::to_string(index);
    file.name = "f" + std::to_string(index) + ".bin";
    file.localPath = path.string();
    file.size = static_cast<std::int64_t>(bytes.size());
    // The recorded time comes from the same source that the sender is given, so an untouched file
    // counts as unchanged. Tests that want a changed source alter this value.
    file.modifiedAt = metadata->modifiedAt;
    return file;
  }

  // The files are put in before the manifest is locked, because the lock is taken over the
  // finished task. Tests that alter a file record do so before they call this.
  TransferTask taskOf(const std::string& taskId, std::vector<TransferFile> files) {
    TransferTask task = senderTask(taskId, 0);
    task.files = makeTransferFileList(std::move(files));
    return TransferManifest::lock(task, task.createdAt);
  }

  // Starts the task, applies a plan of every file (with `partial` offsets) and attaches the fake channels;
  // the session then waits for receiver_ready.
  void beginSession(const TransferTask& task, std::map<std::int64_t, std::int64_t> partial = {}) {
    storeAndStart(task);
    Access::setSessionClient(*sender, kReceiver);
    // The plan starts from one that covers indexes 0 up to the number of files with nothing
    // received yet; the partial offsets are then added to it.
    ReceiverTransferPlan plan =
        emptyPlan(*sender->activeTask, 0, static_cast<std::int64_t>(task.fileList().size()));
    for (const auto& [index, offset] : partial) {
      plan.partialFiles.push_back({index, task.fileList()[static_cast<std::size_t>(index)].id, offset});
    }
    // The plan has to be applied while the fake channels are not yet attached: applying it moves
    // the task to connecting, and only then are the fakes put in place.
    await(TransferSenderTestAccess::applyReceiverPlan(*sender, plan));
    // A fatal assertion leaves only this helper and not the calling test. If the status is wrong,
    // the channels stay unattached and the test goes on to fail at its own checks.
    ASSERT_EQ(sender->activeTask->status, TransferTaskStatus::connecting);
    Access::attach(*sender, data, control);
  }

  void ready(bool batch) {
    boost::json::object message{{"type", "receiver_ready"}, {"taskId", sender->activeTask->taskId}};
    // Without batching the field is left out altogether, as from a receiver that does not know it,
    // rather than being sent as false.
    if (batch) message["smallFileBatchV1"] = true;
    Access::control(*sender, message);
    clock.runReady();
  }

  // The receiver as the loop needs it: confirms each file's last frame with a checkpoint, acknowledges
  // each file_complete, acknowledges the batched files at each flush, and answers all_complete.
  void autoReceiver() {
    data->onSent = [this](const Sent& sent) {
      const Bytes& frame = sent.bytes;
      // Only ordinary file frames start with "KVLO"; anything else on the data channel is decoded
      // as a small-file batch frame.
      if (frame.size() >= 4 && std::string(frame.begin(), frame.begin() + 4) == "KVLO") {
        const FrameHeader header = readHeader(frame);
        const TransferFile& file = sender->activeTask->fileList()[header.index];
        const auto end = static_cast<std::int64_t>(header.offset + header.length);
        // The answer is posted and not made on the spot, so the sender's send call is not
        // re-entered by its own acknowledgement. The id is copied because the reference to the
        // file may be stale by then. For a file of 300000 bytes, the frame ending at 262124 gives
        // a progress report and the one ending at 300000 a checkpoint.
        post([this, id = file.id, end, last = end == file.size] { Access::confirm(*sender, id, end, last); });
        return;
      }
      const SmallFileBatchFrame batch = decodeSmallFileBatchFrame(frame);
      if (batch.kind == SmallFileBatchFrameKind::pack) {
        for (const SmallFilePackEntry& entry : batch.entries) {
          unflushed.push_back(sender->activeTask->fileList()[static_cast<std::size_t>(entry.fileIndex)].id);
        }
      } else if (batch.kind == SmallFileBatchFrameKind::fileComplete) {
        unflushed.push_back(sender->activeTask->fileList()[static_cast<std::size_t>(*batch.fileIndex)].id);
      } else if (batch.kind == SmallFileBatchFrameKind::flush && autoAcknowledge) {
        // With automatic acknowledgement off, a flush gets no answer and the collected ids stay in
        // the list. Otherwise they are copied into the answer and the list is cleared at once, so
        // the next flush covers only later files.
        boost::json::array ids;
        for (const std::string& id : unflushed) ids.emplace_back(id);
        unflushed.clear();
        post([this, ids] { Access::acknowledgeBatch(*sender, ids); });
      }
    };
    control->onSent = [this](const Sent& sent) {
      const boost::json::object message = sent.json();
      const std::string type(message.at("type").as_string());
      if (type == "file_complete" && autoAcknowledge) {
        post(
            [this, id = std::string(message.at("fileId").as_string())] { Access::acknowledge(*sender, id); });
      } else if (type == "all_complete") {
        // Answered even when automatic acknowledgement is off, so a test that acknowledges files
        // by hand still reaches the end of the task.
        post([this] { Access::acknowledgeAll(*sender); });
      }
    };
  }

  void post(std::function<void()> action) { boost::asio::post(core, std::move(action)); }

  // The loop not running is not enough: it is also not running before receiver_ready, while the
  // task is still connecting. Both the loop and the status have to say that the session is over.
  bool ended() const {
    return sender->activeTask && !Access::loopRunning(*sender) &&
           sender->activeTask->status != TransferTaskStatus::transferring &&
           sender->activeTask->status != TransferTaskStatus::connecting;
  }

  // Shared with the sender, so the frames and the closed flag can still be read after the sender
  // has let go of its channels.
  std::shared_ptr<FakeChannel> data;
  std::shared_ptr<FakeChannel> control;
  std::vector<std::string> unflushed;
  // Read by the handlers at each message, so it can be switched off after autoReceiver() was
  // called, as long as the loop has not sent anything yet.
  bool autoAcknowledge = true;
};

class SenderChannelTest : public ::testing::Test, public ChannelHarness {};

// ---- Pure helpers.

TEST(DataPathHelpers, FrameHeaderAndCompletionWait) {
  // The buffer has exactly the size of the header. In the expected text 4b564c4f is "KVLO",
  // followed by the index, the offset and the length 0003ffec, all with the highest byte first.
  Bytes header(20);
  data_path::writeFrameHeader(header, 0x01020304u, 0x05060708090a0b0cULL, 262124);
  EXPECT_EQ(toHex(header), "4b564c4f0102030405060708090a0b0c0003ffec");
  // The wait is 30 seconds plus one for each started 32 MiB: a single byte already costs a second,
  // 32 MiB + 1 counts as two units and gives 32, and 1024 MiB is 32 units and gives 62.
  const std::vector<std::pair<std::int64_t, int>> waits = {
      {0, 30}, {1, 31}, {32 * MiB, 31}, {32 * MiB + 1, 32}, {1024 * MiB, 62}};
  for (const auto& [size, seconds] : waits) {
    EXPECT_EQ(data_path::completionWait(size), std::chrono::seconds(seconds)) << size;
  }
}

TEST(DataPathHelpers, ControlNumbersAreConvertedOnlyWhenFinite) {
  struct Row {
    const char* json;
    std::optional<std::int64_t> index;
    std::optional<std::int64_t> offset;
  };
  // Fractions are cut toward zero, so -0.5 becomes a valid index 0 while -1 is refused as an index
  // and raised to 0 as an offset. An index has to fit in 32 bits, as in the frame header, so
  // 4294967295 passes and 4294967296 does not. Offsets too large for a signed 64-bit number stop
  // at its maximum. Text and null are not converted at all.
  const std::vector<Row> rows = {
      {"3", 3, 3},
      {"3.9", 3, 3},
      {"-1", std::nullopt, 0},
      {"-0.5", 0, 0},
      {"4294967295", 4294967295, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"1e300", std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {"18446744073709551615", std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {"\"7\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    const boost::json::object message =
        boost::json::parse(std::string("{\"n\":") + row.json + "}").as_object();
    EXPECT_EQ(data_path::controlIndex(message, "n"), row.index) << row.json;
    EXPECT_EQ(data_path::controlOffset(message, "n"), row.offset) << row.json;
  }
  EXPECT_EQ(data_path::controlIndex(boost::json::object{}, "n"), std::nullopt);
  // A negative rate is treated as absent and not as zero, whereas fractional rates are kept as
  // they are.
  EXPECT_EQ(data_path::controlRate(boost::json::parse(R"({"r":-1})").as_object(), "r"), std::nullopt);
  EXPECT_EQ(data_path::controlRate(boost::json::parse(R"({"r":2.5})").as_object(), "r"), 2.5);
}

// ---- Flow control.

TEST_F(SenderChannelTest, BackpressureWaits) {
  struct Row {
    std::string name;
    std::function<void(ChannelHarness&, FakeChannel&)> script;  // runs while the wait is under way
    bool ends;
    std::optional<std::string> error;  // the failure's text when it ends with one
  };
  const std::vector<Row> rows = {
      {"the low-threshold callback drains it",
       [](ChannelHarness& t, FakeChannel& c) {
         // Only 100 ms pass here, less than the 250 ms the polling rows move the clock, so it is
         // the callback that has to end the wait. The cached amount is lowered first so that it
         // agrees with the amount reported.
         t.clock.advance(100ms);
         c.cached = 4 * MiB;
         Access::onBufferedAmount(*t.sender, 4 * MiB);
       },
       true, std::nullopt},
      {"a shrinking buffer never fails, then drains",
       [](ChannelHarness& t, FakeChannel& c) {
         // Six rounds of ten seconds make 60, three times the stall limit, yet each round takes
         // just 1 KiB off the buffer. Any shrinking has to start the limit anew. Only the native
         // amount changes; the cached one stays at 12 MiB, so the wait must be asking the channel
         // itself.
         for (int i = 1; i <= 6; ++i) {
           c.native = 12 * MiB - i * 1024;
           t.clock.advance(10s);
         }
         c.native = 8 * MiB;
         t.clock.advance(250ms);
       },
       true, std::nullopt},
      {"a buffer that stays fails after 20 seconds",
       [](ChannelHarness& t, FakeChannel&) {
         t.clock.advance(20s);
         t.clock.advance(250ms);
       },
       true, "The send buffer did not drain for 20 seconds. Resume from Transfers."},
      {"closing the session with the buffer full",
       [](ChannelHarness& t, FakeChannel&) {
         Access::endSession(*t.sender, "Transfer canceled");
         t.clock.runReady();
       },
       true, "Transfer canceled"},
      {"closing the session after it drained",
       [](ChannelHarness& t, FakeChannel& c) {
         // The buffer drains and the session closes before the wait gets a turn, so it sees both
         // at once. The drained buffer decides, and the wait ends without an error.
         c.cached = 1 * MiB;
         Access::endSession(*t.sender, "Transfer canceled");
         t.clock.runReady();
       },
       true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fixture = std::make_unique<ChannelHarness>();
    ChannelHarness& t = *fixture;
    t.beginSession(t.taskOf("task-b", {senderFile("task-b", 0)}));
    // Both readings start at 12 MiB, so neither the cached nor the freshly asked amount lets the
    // wait finish at once. They have to be set before the wait is started.
    t.data->cached = 12 * MiB;
    t.data->native = 12 * MiB;
    auto outcome = start(t.core, Access::waitForBackpressure(*t.sender, t.data));
    t.clock.runReady();
    // Makes sure the wait is really suspended before the script runs; otherwise a wait that
    // returned at once would pass the rows that expect no error.
    EXPECT_FALSE(outcome->done);
    row.script(t, *t.data);
    t.clock.runReady();
    ASSERT_EQ(outcome->done, row.ends);
    if (row.error) {
      ASSERT_TRUE(outcome->error);
      EXPECT_NE(errorText(outcome->error).find(*row.error), std::string::npos) << errorText(outcome->error);
    } else {
      EXPECT_FALSE(outcome->error) << errorText(outcome->error);
    }
  }
}

TEST_F(SenderChannelTest, TheNativeAmountIsAskedForOnEveryEighthSend) {
  beginSession(taskOf("task-n", {senderFile("task-n", 0)}));
  // Sixteen passes with two native reads make one read per eight sends; the others rely on the
  // cached amount. The test fixes the count, not which of the eight does the asking.
  for (int i = 0; i < 16; ++i) await(Access::waitForBackpressure(*sender, data));
  EXPECT_EQ(data->nativeReads, 2);
}

TEST_F(SenderChannelTest, ReceiverWindowWaits) {
  const std::string id = "task-w-0";
  struct Row {
    std::string name;
    std::function<void(ChannelHarness&)> script;
    bool ends;
    std::optional<std::string> error;
  };
  const std::string stall = "The receiver did not confirm writing for 20 seconds. Resume from Transfers.";
  const std::vector<Row> rows = {
      {"a confirmation opens the window",
       [&](ChannelHarness& t) {
         // The step stays below the 250 ms after which one frame may go anyway, so the
         // confirmation is what ends the wait. With 1 MiB of the 8 confirmed, 7 MiB remain
         // outstanding.
         t.clock.advance(100ms);
         Access::confirm(*t.sender, id, 1 * MiB, false);
       },
       true, std::nullopt},
      {"with no new confirmation, one frame may go", [&](ChannelHarness& t) { t.clock.advance(250ms); }, true,
       std::nullopt},
      {"a pause longer than the stall limit, then no confirmation",
       [&](ChannelHarness& t) {
         // The 30 seconds pass while paused and exceed the limit of 20. Running the ready work
         // after resuming lets the wait pick up again before the last 250 ms, after which the row
         // expects the stall error.
         Access::setPaused(*t.sender, true);
         t.clock.advance(30s);
         Access::setPaused(*t.sender, false);
         t.clock.runReady();
         t.clock.advance(250ms);
       },
       true, stall},
      {"closing the session",
       [&](ChannelHarness& t) {
         Access::endSession(*t.sender, "Transfer canceled");
         t.clock.runReady();
       },
       true, "Transfer canceled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fixture = std::make_unique<ChannelHarness>();
    ChannelHarness& t = *fixture;
    // The file is far larger than the offsets used, so the wait at 8 MiB is about the window and
    // not about the end of the file.
    t.beginSession(t.taskOf("task-w", {senderFile("task-w", 0, 64 * MiB)}));
    auto outcome = start(t.core, Access::waitForReceiverWindow(*t.sender, 0, id, 8 * MiB));
    t.clock.runReady();
    EXPECT_FALSE(outcome->done);
    row.script(t);
    t.clock.runReady();
    ASSERT_EQ(outcome->done, row.ends);
    if (row.error) {
      ASSERT_TRUE(outcome->error);
      EXPECT_NE(errorText(outcome->error).find(*row.error), std::string::npos) << errorText(outcome->error);
    } else {
      EXPECT_FALSE(outcome->error) << errorText(outcome->error);
    }
  }
}

TEST_F(SenderChannelTest, AfterTheOneFrameBeyondTheWindowOnlyANewConfirmationOrTheStallLimitEndsTheWait) {
  const std::string id = "task-w-0";
  beginSession(taskOf("task-w", {senderFile("task-w", 0, 64 * MiB)}));
  // With nothing confirmed, an offset of 8 MiB fills the window. This first wait uses up the
  // allowance of one frame beyond it.
  auto first = start(core, Access::waitForReceiverWindow(*sender, 0, id, 8 * MiB));
  clock.advance(250ms);
  ASSERT_TRUE(first->done);
  // The offset now lies one full payload of 262124 bytes further, as after the extra frame. After
  // 19 seconds the wait must still hold; 1.25 more bring it to 20.25, past the limit.
  auto second = start(core, Access::waitForReceiverWindow(*sender, 0, id, 8 * MiB + 262124));
  clock.advance(19s);
  EXPECT_FALSE(second->done);
  clock.advance(1250ms);
  ASSERT_TRUE(second->done);
  ASSERT_TRUE(second->error);
  EXPECT_NE(errorText(second->error).find("did not confirm writing"), std::string::npos);

  // A new confirmation allows the next frame beyond the window again.
  Access::confirm(*sender, id, 100, false);
  // Confirming 100 bytes and asking for an offset 100 higher leaves the same 8 MiB + 262124
  // outstanding. The window is still exceeded, so only a renewed allowance can let this wait end.
  auto third = start(core, Access::waitForReceiverWindow(*sender, 0, id, 8 * MiB + 100 + 262124));
  clock.advance(250ms);
  ASSERT_TRUE(third->done);
  EXPECT_FALSE(third->error);
}

// ---- The send loop.

TEST_F(SenderChannelTest, FilesTravelAsFramesByteForByte) {
  // Sizes around the limits: an empty file sends no frame, 262124 bytes fill one, one byte more
  // needs a second. 8 MiB is 32 full payloads and 640 bytes, so it takes 33 frames, as does 8 MiB
  // + 1.
  const std::vector<std::int64_t> sizes = {0, 262124, 262125, 8 * MiB, 8 * MiB + 1};
  std::vector<TransferFile> files;
  std::vector<Bytes> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(patterned(sizes[i], static_cast<std::uint8_t>(i)));
    files.push_back(sourceFile("task-f", static_cast<int>(i), contents.back()));
  }
  beginSession(taskOf("task-f", files));
  autoReceiver();
  ready(false);
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::completed)
      << sender->activeTask->errorMessage.value_or("");

  // Every frame: "KVLO", its index, the next offset, a length matching its payload of at most 262124 bytes.
  std::vector<Bytes> received(sizes.size());
  std::vector<int> frames(sizes.size());
  for (const Sent& sent : data->binaries()) {
    const FrameHeader header = readHeader(sent.bytes);
    ASSERT_EQ(header.magic, "KVLO");
    ASSERT_LT(header.index, sizes.size());
    // The offset must equal the number of bytes collected so far for that file, so a gap, a repeat
    // or a wrong order inside a file fails here.
    EXPECT_EQ(header.offset, received[header.index].size());
    EXPECT_EQ(header.length + 20, sent.bytes.size());
    EXPECT_LE(header.length, 262124u);
    EXPECT_GE(header.length, 1u);
    received[header.index].insert(received[header.index].end(), sent.bytes.begin() + 20, sent.bytes.end());
    ++frames[header.index];
  }
  EXPECT_EQ(frames, (std::vector<int>{0, 1, 2, 33, 33}));
  // The empty file sends nothing, so the first frame belongs to the second file: 262124 bytes of
  // payload and 20 of header. The third frame is the single byte left over from the file of
  // 262125.
  EXPECT_EQ(data->binaries()[0].bytes.size(), 262144u);
  EXPECT_EQ(readHeader(data->binaries()[2].bytes).length, 1u);
  const std::vector<boost::json::object> messages = control->texts();
  // One file_complete for each file, the empty one included, and a single all_complete at the end.
  ASSERT_EQ(messages.size(), sizes.size() + 1);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(received[i], contents[i]) << i;
    EXPECT_EQ(messages[i].at("type"), "file_complete");
    EXPECT_EQ(messages[i].at("fileIndex"), static_cast<std::int64_t>(i));
    EXPECT_EQ(messages[i].at("sha256"), boost::json::value(Sha256::hex(contents[i])));
    EXPECT_EQ(stored("task-f").fileList()[i].sha256, Sha256::hex(contents[i]));
    EXPECT_EQ(stored("task-f").fileList()[i].disposition, TransferFileDisposition::completed);
  }
  EXPECT_EQ(messages.back().at("type"), "all_complete");
  EXPECT_EQ(stored("task-f").status, TransferTaskStatus::completed);
}

// The receiver's answers on the control channel reach the send loop while a signaling event is still being
// handled (answering the signatures the receiver asks for before its next window can take minutes): the
// confirmations and acknowledgements that arrive meanwhile are not held back until the loop's waits run out.
TEST_F(SenderChannelTest, AnswersOnTheControlChannelDoNotWaitForTheSignalingEvents) {
  // Larger than one payload, so the file takes two frames and the receiver answers with both a
  // progress report and a checkpoint.
  const Bytes content = patterned(300000, 4);
  const TransferTask task = taskOf("task-h", {sourceFile("task-h", 0, content)});
  beginSession(task);
  autoReceiver();
  // Every answer of the receiver comes over the control channel.
  data->onSent = [this](const Sent& sent) {
    const FrameHeader header = readHeader(sent.bytes);
    const TransferFile& file = sender->activeTask->fileList()[header.index];
    const auto end = static_cast<std::int64_t>(header.offset + header.length);
    post([this, index = static_cast<std::int64_t>(header.index), id = file.id, end, last = end == file.size] {
      Access::overControlChannel(*sender, {{"type", last ? "checkpoint" : "receive_progress"},
                                           {"fileIndex", index},
                                           {"fileId", id},
                                           {"offset", end}});
    });
  };
  control->onSent = [this](const Sent& sent) {
    const boost::json::object message = sent.json();
    const std::string type(message.at("type").as_string());
    if (type == "file_complete") {
      post([this, id = std::string(message.at("fileId").as_string())] {
        Access::overControlChannel(*sender, {{"type", "file_complete_ack"}, {"fileId", id}});
      });
    } else if (type == "all_complete") {
      post([this] { Access::overControlChannel(*sender, {{"type", "all_complete_ack"}}); });
    }
  };
  // The events are occupied before receiver_ready is delivered, so they are busy for the whole
  // transfer. Since the clock does not move, the sleep cannot end by itself.
  Access::occupyEvents(*sender, clock, std::chrono::minutes(2));
  ready(false);
  // Nothing of the receiver's is late: the task completes without the clock moving at all; a loop held up
  // would give up on its acknowledgements once their 30 seconds have passed.
  if (!runUntil(core, [&] { return ended(); }, {.limit = std::chrono::seconds(5)})) {
    // Reached only when the loop is held up. Moving the clock lets the task end, so the check
    // below can report the task's status and error message and not merely a timeout.
    clock.advance(std::chrono::seconds(31));
    ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  }
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::completed)
      << sender->activeTask->errorMessage.value_or("");
  EXPECT_EQ(stored("task-h").fileList()[0].sha256, Sha256::hex(content));
  // Lets the occupying event finish and the queue empty, so its sleep is not left pending when the
  // harness is destroyed.
  clock.advance(std::chrono::minutes(2));
  ASSERT_TRUE(runUntil(core, [&] { return sender->pendingEvents() == 0; }));
}

TEST_F(SenderChannelTest, ThirtyThreeSmallFilesTravelAsTwoPacksWithAFlushBetween) {
  std::vector<TransferFile> files;
  std::vector<Bytes> contents;
  for (int i = 0; i < 33; ++i) {
    contents.push_back(patterned(1024, static_cast<std::uint8_t>(i)));
    files.push_back(sourceFile("task-p", i, contents.back()));
  }
  beginSession(taskOf("task-p", files));
  autoReceiver();
  autoAcknowledge = false;
  ready(true);
  EXPECT_TRUE(Access::batchMode(*sender));
  // The first pack fills the window of 32: a flush goes out and the loop waits for the oldest file.
  ASSERT_TRUE(runUntil(core, [&] { return data->binaries().size() == 2; }));
  clock.runReady();
  // Running all ready work without a third frame appearing shows that the loop is really waiting
  // and not merely slow.
  EXPECT_EQ(data->binaries().size(), 2u);
  // The decoded entries view the frame's bytes: keep the frames while they are read.
  const std::vector<Sent> firstFrames = data->binaries();
  const SmallFileBatchFrame first = decodeSmallFileBatchFrame(firstFrames[0].bytes);
  ASSERT_EQ(first.kind, SmallFileBatchFrameKind::pack);
  ASSERT_EQ(first.entries.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(first.entries[i].fileIndex, static_cast<std::int64_t>(i));
    EXPECT_EQ(Bytes(first.entries[i].bytes.begin(), first.entries[i].bytes.end()), contents[i]);
    EXPECT_EQ(first.entries[i].sha256, Sha256::hex(contents[i]));
  }
  EXPECT_EQ(decodeSmallFileBatchFrame(data->binaries()[1].bytes).kind, SmallFileBatchFrameKind::flush);

  // Acknowledging the first file lets the second pack go.
  Access::acknowledgeBatch(*sender, boost::json::array{files[0].id});
  // At least three and not exactly three, because the flush that follows the last pack may already
  // have gone out by the time this is checked.
  ASSERT_TRUE(runUntil(core, [&] { return data->binaries().size() >= 3; }));
  const std::vector<Sent> secondFrames = data->binaries();
  const SmallFileBatchFrame second = decodeSmallFileBatchFrame(secondFrames[2].bytes);
  ASSERT_EQ(second.kind, SmallFileBatchFrameKind::pack);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].fileIndex, 32);

  boost::json::array rest;
  // Covers the 31 files left from the first pack and the one in the second, in a single
  // acknowledgement of 32 ids.
  for (int i = 1; i < 33; ++i) rest.emplace_back(files[static_cast<std::size_t>(i)].id);
  Access::acknowledgeBatch(*sender, rest);
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::completed);
  // Packed files need no file_complete: only all_complete went on the control channel.
  ASSERT_EQ(control->texts().size(), 1u);
  EXPECT_EQ(control->texts()[0].at("type"), "all_complete");
  EXPECT_EQ(stored("task-p").fileList()[32].sha256, Sha256::hex(contents[32]));
}

TEST_F(SenderChannelTest, ABatchAcknowledgementOfMoreThanSixtyFourIdsCompletesNothing) {
  std::vector<TransferFile> files;
  for (int i = 0; i < 2; ++i) files.push_back(sourceFile("task-k", i, patterned(100, 1)));
  beginSession(taskOf("task-k", files));
  autoReceiver();
  autoAcknowledge = false;
  ready(true);
  ASSERT_TRUE(runUntil(core, [&] { return data->binaries().size() == 2; }));  // the pack and the final flush
  // 63 unknown ids and the two real ones make 65, one over the limit. The message has to be
  // dropped as a whole, not cut to its first 64 entries, so not even the real ids count.
  boost::json::array tooMany;
  for (int i = 0; i < 63; ++i) tooMany.emplace_back("other-" + std::to_string(i));
  tooMany.emplace_back(files[0].id);
  tooMany.emplace_back(files[1].id);
  Access::acknowledgeBatch(*sender, tooMany);
  clock.runReady();
  // The sender announces all_complete once its files are done, so silence on the control channel
  // shows that neither file was completed.
  EXPECT_TRUE(control->texts().empty());
  // 64 entries, one of them not a text, are taken.
  boost::json::array enough;
  // 61 unknown ids, a number and the two real ids make exactly 64. The number is passed over
  // without spoiling the rest, and the real ids come in reverse order.
  for (int i = 0; i < 61; ++i) enough.emplace_back("other-" + std::to_string(i));
  enough.emplace_back(7);
  enough.emplace_back(files[1].id);
  enough.emplace_back(files[0].id);
  ASSERT_EQ(enough.size(), 64u);
  Access::acknowledgeBatch(*sender, enough);
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::completed);
}

TEST_F(SenderChannelTest, AcknowledgementsOutOfOrderRetireFromTheHeadOfTheQueue) {
  std::vector<TransferFile> files;
  for (int i = 0; i < 3; ++i)
    files.push_back(sourceFile("task-o", i, patterned(5000, static_cast<std::uint8_t>(i))));
  beginSession(taskOf("task-o", files));
  autoReceiver();
  autoAcknowledge = false;
  ready(false);
  // All three files are announced although none was acknowledged yet, so the queue holds them
  // together when the answers come in.
  ASSERT_TRUE(runUntil(core, [&] { return control->texts().size() == 3; }));
  Access::acknowledge(*sender, files[2].id);
  Access::acknowledge(*sender, files[1].id);
  clock.runReady();
  // The answers for the last two files are remembered, but the first one is still at the head of
  // the queue and holds them back. Once it is acknowledged below, all three are retired.
  for (const TransferFile& file : sender->activeTask->fileList()) {
    EXPECT_NE(file.disposition, TransferFileDisposition::completed) << file.id;
  }
  Access::acknowledge(*sender, files[0].id);
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::completed);
  for (const TransferFile& file : stored("task-o").fileList()) {
    EXPECT_EQ(file.disposition, TransferFileDisposition::completed);
    EXPECT_EQ(file.acknowledgedBytes, 5000);
  }
}

TEST_F(SenderChannelTest, AResumedFileSendsFromItsOffsetAndAnnouncesTheWholeFilesDigest) {
  const Bytes content = patterned(300000, 9);
  beginSession(taskOf("task-r", {sourceFile("task-r", 0, content)}), {{0, 1000}});
  autoReceiver();
  ready(false);
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::completed);
  // From offset 1000 there are 299000 bytes left: a full payload of 262124 and a rest of 36876.
  // The digest still covers all 300000 bytes, including the first 1000 that were never sent,
  // because the receiver checks the whole file.
  const std::vector<Sent> frames = data->binaries();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(readHeader(frames[0].bytes).offset, 1000u);
  EXPECT_EQ(readHeader(frames[1].bytes).offset, 1000u + 262124u);
  EXPECT_EQ(control->texts()[0].at("sha256"), boost::json::value(Sha256::hex(content)));
}

TEST_F(SenderChannelTest, ChangedAndDeletedSourcesAreReportedAndTheTaskEndsIncomplete) {
  std::vector<TransferFile> files;
  for (int i = 0; i < 3; ++i)
    files.push_back(sourceFile("task-c", i, patterned(2000, static_cast<std::uint8_t>(i))));
  files[1].modifiedAt += 1;  // same size, another modification time
  // Removed only after its record was made, so the plan still contains it and the sender finds out
  // when it comes to this file.
  std::filesystem::remove(files[0].localPath);
  beginSession(taskOf("task-c", files));
  autoReceiver();
  ready(false);
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::incomplete);
  const std::vector<boost::json::object> messages = control->texts();
  // The two reports come in the order of the files. Further messages for the third file may
  // follow, so only the lower bound is checked.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("type"), "source_unavailable");
  EXPECT_EQ(messages[0].at("reason"), "source_deleted");
  EXPECT_EQ(messages[0].at("fileIndex"), 0);
  EXPECT_EQ(messages[1].at("type"), "source_unavailable");
  EXPECT_EQ(messages[1].at("reason"), "source_changed");
  const TransferTask kept = stored("task-c");
  EXPECT_EQ(kept.fileList()[0].disposition, TransferFileDisposition::sourceDeleted);
  EXPECT_EQ(kept.fileList()[1].disposition, TransferFileDisposition::sourceChanged);
  EXPECT_TRUE(kept.fileList()[1].skipped);
  EXPECT_EQ(kept.fileList()[2].disposition, TransferFileDisposition::completed);
  EXPECT_EQ(kept.status, TransferTaskStatus::incomplete);
}

TEST_F(SenderChannelTest, ASourceThatEndsEarlyFailsTheFileWithoutAnnouncingADigest) {
  TransferFile file = sourceFile("task-s", 0, patterned(262125, 3));
  file.modifiedAt = 0;  // the truncation below also moves the time; the short read is what is tested
  beginSession(taskOf("task-s", {file}));
  // The first frame takes exactly 262124 bytes. Cutting the file to that size as it goes out
  // leaves nothing to read for the last byte.
  data->onSent = [&](const Sent&) { std::filesystem::resize_file(file.localPath, 262124); };
  ready(false);
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::incomplete);
  EXPECT_EQ(sender->activeTask->errorMessage, "f0.bin changed size");
  // Neither file_complete nor all_complete may go out: a digest over a file that was cut short
  // would describe content the plan did not promise.
  EXPECT_TRUE(control->texts().empty());
  EXPECT_TRUE(stored("task-s").fileList()[0].sha256.empty());
}

// ---- The session's decisions.

TEST_F(SenderChannelTest, ReceiverReadyCountsOncePerSessionAndOnlyFromItsControlChannel) {
  std::vector<TransferFile> files = {sourceFile("task-y", 0, patterned(10, 1))};
  beginSession(taskOf("task-y", files));
  boost::json::object message{{"type", "receiver_ready"}, {"taskId", "task-y"}, {"smallFileBatchV1", true}};
  // Over signaling it changes nothing.
  Access::control(*sender, message, false);
  clock.runReady();
  EXPECT_FALSE(Access::loopRunning(*sender));
  EXPECT_FALSE(Access::batchMode(*sender));
  // Holds the first send open, so the loop is certain to be running when the second receiver_ready
  // arrives.
  data->hold.emplace();
  Access::control(*sender, message);
  clock.runReady();
  EXPECT_TRUE(Access::loopRunning(*sender));
  ASSERT_TRUE(runUntil(core, [&] { return sender->activeTask->status == TransferTaskStatus::transferring; }));
  // A second copy neither restarts the loop nor changes the batch mode.
  message["smallFileBatchV1"] = false;
  Access::control(*sender, message);
  clock.runReady();
  EXPECT_TRUE(Access::batchMode(*sender));
  data->hold->complete();
  // The receiver is set up before the core is run again, so it can answer what the released loop
  // sends.
  autoReceiver();
  ASSERT_TRUE(runUntil(core, [&] { return ended(); }));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::completed);
}

TEST_F(SenderChannelTest, ANewStartOfTheSameTaskEndsTheOldLoopFirst) {
  std::vector<TransferFile> files = {sourceFile("task-z", 0, patterned(600000, 1))};
  const TransferTask task = taskOf("task-z", files);
  beginSession(task);
  data->hold.emplace();
  ready(false);
  ASSERT_TRUE(runUntil(core, [&] { return sender->activeTask->status == TransferTaskStatus::transferring; }));
  clock.runReady();
  EXPECT_TRUE(Access::loopRunning(*sender));
  // The same task is started again while the old loop is stuck in a send. The ready work then
  // runs, so the restart has gone as far as it can before that send fails.
  auto restart = start(core, sender->startOrResume(task));
  clock.runReady();
  // The held send fails as the channel's close would make it fail; the old loop then stops.
  data->hold->completeError(std::make_exception_ptr(PlatformError("data_channel_closed")));
  ASSERT_TRUE(runUntil(core, [&] { return restart->done; }));
  EXPECT_FALSE(restart->error) << errorText(restart->error);
  EXPECT_FALSE(Access::loopRunning(*sender));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
  EXPECT_TRUE(data->closed);
  // The held frame never counted as sent, and the old loop must not send another one after the
  // restart.
  EXPECT_TRUE(data->binaries().empty());
}

TEST_F(SenderChannelTest, ControlNumbersOfProgressAreCheckedBeforeUse) {
  beginSession(taskOf("task-x", {senderFile("task-x", 0, 100 * MiB)}));
  auto progress = [&](boost::json::value index, boost::json::value offset) {
    boost::json::object message{{"type", "receive_progress"}, {"taskId", "task-x"}, {"fileId", "task-x-0"}};
    message["fileIndex"] = std::move(index);
    message["offset"] = std::move(offset);
    Access::control(*sender, message);
    // Moving the clock by nothing still runs the work that is ready, so the message is handled
    // before the checks.
    advance(0s);
  };
  // An offset beyond every file counts as the file's size.
  progress(0, 1.5e30);
  EXPECT_EQ(Access::confirmedOffset(*sender, "task-x-0"), 100 * MiB);
  EXPECT_EQ(stored("task-x").status, TransferTaskStatus::connecting);
  // A progress whose numbers are of another kind is a message the sender does not understand: the task fails.
  struct Row {
    boost::json::value index;
    boost::json::value offset;
  };
  for (const Row& row : {Row{0, "12"}, Row{"0", 12}}) {
    // Each row needs its own harness because the bad message ends the task. Only one of the two
    // numbers is a text in each row, so both checks are tried separately.
    ChannelHarness t;
    t.beginSession(t.taskOf("task-x", {senderFile("task-x", 0, 100 * MiB)}));
    boost::json::object message{{"type", "receive_progress"}, {"taskId", "task-x"}, {"fileId", "task-x-0"}};
    message["fileIndex"] = row.index;
    message["offset"] = row.offset;
    Access::control(*t.sender, message);
    t.advance(0s);
    EXPECT_EQ(t.stored("task-x").status, TransferTaskStatus::failed);
    EXPECT_EQ(t.stored("task-x").errorMessage, "Received an unrecognized message from the receiver");
    EXPECT_EQ(Access::confirmedOffset(*t.sender, "task-x-0"), -1);
  }
}

TEST_F(SenderChannelTest, TheMonitorDropsAStaleRateAndLabelsDirectTcpPaths) {
  beginSession(taskOf("task-q", {senderFile("task-q", 0)}));
  EXPECT_EQ(sender->performance, TransferPerformance::idle());
  Access::startMonitor(*sender);
  // The first sample only sets the baseline; a rate needs the second one, 4 MiB a second later.
  Access::recordSent(*sender, 0);
  clock.advance(1s);
  Access::recordSent(*sender, 4 * MiB);
  EXPECT_GT(sender->sendBytesPerSecond, 0);
  // Exactly 2 seconds after the last sample the rate still stands. The next step brings the age to
  // 2.4 seconds, and the rate has to drop to zero.
  clock.advance(2s);
  EXPECT_GT(sender->sendBytesPerSecond, 0);
  clock.advance(400ms);  // more than 2 seconds without a sample
  EXPECT_EQ(sender->sendBytesPerSecond, 0);

  struct Row {
    bool signalingControl;
    std::string label;
  };
  for (const Row& row : {Row{true, "LAN · Direct TCP · WebSocket Control"}, Row{false, "LAN · Direct TCP"}}) {
    Access::useDirectTcp(*sender, row.signalingControl);
    await(Access::refreshPerformance(*sender));
    EXPECT_EQ(sender->performance.pathLabel, row.label);
    // On a direct TCP path the figures come from the receiver's network rate and the bytes pending
    // there, not from the sender's own rate, which has dropped to zero by now.
    EXPECT_EQ(sender->performance.bytesPerSecond, 1234);
    EXPECT_EQ(sender->performance.bufferedBytes, 99);
  }
}

TEST_F(SenderChannelTest, AConnectionThatCannotBeMadeIsARecoverableInterruption) {
  // An address that cannot be parsed makes the connection attempt fail at once, without any
  // network being involved.
  sender->setDataChannelAddresses({"not-an-address"});
  const TransferTask task = senderTask("task-u", 2);
  storeAndStart(task);
  // Goes through the receiver's real acceptance instead of beginSession(), because the attempt to
  // connect is what is tested and no fake channels may take its place.
  emit(acceptance(task.taskId, emptyPlan(*sender->activeTask, 0, 2).toJson()));
  // The failure arises in the WebRTC work and is then handled as an event, so both have to be
  // drained, in this order, before the status is read.
  drainWebRtcWork(core);
  await(sender->eventsHandled());
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingConnection);
  EXPECT_EQ(stored("task-u").status, TransferTaskStatus::waitingConnection);
  EXPECT_EQ(stored("task-u").errorMessage, "Waiting for the device to reconnect");
  // The connect timer was released with the session: nothing changes at 15 seconds.
  advance(15s);
  EXPECT_EQ(stored("task-u").errorMessage, "Waiting for the device to reconnect");
}

}  // namespace
}  // namespace marrobel::testing
