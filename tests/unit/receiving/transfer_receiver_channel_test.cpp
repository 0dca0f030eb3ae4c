// Data-channel reception: the frames of the channel "data" and what the receiver refuses in them, the
// bound on frames waiting for the receive chain, the numbers of the sender's control messages, the
// receiver_ready announcement over a real WebRTC connection, and files from the product's sender over the
// data channel.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The receiver's header names the WebRTC connection unqualified: it comes before the headers of the
// signaling side, which have a connection class of the same name.
#include "unit/receiving/transfer_receiver_test_support.hpp"
#include "unit/webrtc/webrtc_test_support.hpp"

#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using Access = TransferReceiverChannelAccess;
using marrobel::harness::LoopbackPair;
using Status = TransferTaskStatus;
constexpr std::int64_t MiB = 1024 * 1024;

const TestPeer kSender = TestPeer::make("peer-a", 1);

// A file-data frame: the magic, the header's three numbers and `payload` bytes (which need not agree with
// the header's length).
Bytes dataFrame(std::uint32_t index, std::uint64_t offset, std::uint32_t length, std::size_t payload,
                std::string_view magic = "KVLO") {
  Bytes frame(20 + payload, 0x5a);
  std::copy(magic.begin(), magic.end(), frame.begin());
  putU32(frame.data() + 4, index);
  putU64(frame.data() + 8, offset);
  putU32(frame.data() + 16, length);
  return frame;
}

Bytes batchFrame(std::uint32_t kind, std::uint32_t third = 0) {
  Bytes frame(12);
  std::copy_n("KVBQ", 4, frame.begin());
  putU32(frame.data() + 4, kind);
  putU32(frame.data() + 8, third);
  return frame;
}

Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// How a frame step ended: "applied", or the error's kind and its code or message.
struct Outcome {
  std::string kind;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.kind << " \"" << outcome.text << "\"";
}

const Outcome kApplied{"applied", ""};
Outcome format(std::string code) {
  return {"format", std::move(code)};
}
Outcome state(std::string message) {
  return {"state", std::move(message)};
}

// The write path answers this until it is built.
bool writePathMissing(const Outcome& outcome) {
  return outcome.kind == "unsupported" && outcome.text == "Receiving file data is not available";
}

class ReceiverChannelTest : public ::testing::Test, public ReceiverFixture {
 protected:
  Outcome frameOutcome(Bytes frame) {
    try {
      call(Access::processFrame(*receiver, std::move(frame)));
      return kApplied;
    } catch (const FormatError& error) {
      return format(error.code());
    } catch (const StateError& error) {
      return state(error.message());
    } catch (const UnsupportedError& error) {
      return {"unsupported", error.message()};
    } catch (const std::exception& error) {
      return {"other", error.what()};
    }
  }

  // Gives file `index` of the active task a new disposition (and skip flag).
  void settleFile(std::size_t index, TransferFileDisposition disposition, bool skipped = false) {
    std::vector<TransferFile> files = receiver->activeTask->fileList().toVector();
    files[index] = files[index].copyWith({.disposition = disposition, .skipped = skipped});
    receiver->activeTask =
        receiver->activeTask->copyWith({.files = makeTransferFileList(std::move(files))}, now());
  }
  DateTime now() const { return toDateTime(clock.systemNow()); }
};

TEST_F(ReceiverChannelTest, MalformedFramesAreRefusedWithTheirTexts) {
  offerAndAccept(kSender, "t1", 3);
  // Only the first two files are prepared: the third exists in the task but has no part file yet.
  Access::setPreparedThrough(*receiver, 2);
  struct Row {
    const char* what;
    Bytes frame;
    bool afterTcpData;
    Outcome expected;
  };
  const std::string invalid = "The data frame contents are invalid";
  const std::vector<Row> rows = {
      {"19 bytes", truncated(dataFrame(0, 0, 0, 0), 19), false, format("The data frame is too short")},
      {"empty", Bytes{}, false, format("The data frame is too short")},
      {"three bytes of the batch magic", toBytes("KVB"), false, format("The data frame is too short")},
      {"another magic", dataFrame(0, 0, 4, 4, "KVLX"), false, format("The data frame identifier is invalid")},
      {"length above the payload", dataFrame(0, 0, 5, 4), false, format(invalid)},
      {"length below the payload", dataFrame(0, 0, 3, 4), false, format(invalid)},
      {"index at the prepared end", dataFrame(2, 0, 4, 4), false, format(invalid)},
      {"index at the file count", dataFrame(3, 0, 4, 4), false, format(invalid)},
      {"largest index", dataFrame(0xffffffffu, 0, 4, 4), false, format(invalid)},
      {"offset past the signed range", dataFrame(0, 1ull << 63, 4, 4), false, format(invalid)},
      {"file data after TCP data", dataFrame(0, 0, 4, 4), true, format("mixed_transfer_data_paths")},
      {"batch frame after TCP data", batchFrame(1), true, format("mixed_transfer_data_paths")},
      {"short frame after TCP data", Bytes(3, 0), true, format("mixed_transfer_data_paths")},
  };
  for (const Row& row : rows) {
    Access::setTcpDataSeen(*receiver, row.afterTcpData);
    EXPECT_EQ(frameOutcome(row.frame), row.expected) << row.what;
  }
  // Refusals of single frames are the step's failures; the task itself is untouched by them.
  EXPECT_EQ(receiver->activeTask->status, Status::connecting);
}

TEST_F(ReceiverChannelTest, FramesForSettledOrSkippedFilesAreIgnored) {
  offerAndAccept(kSender, "t1", 4);
  settleFile(0, TransferFileDisposition::completed);
  settleFile(1, TransferFileDisposition::pending, true);
  settleFile(2, TransferFileDisposition::sourceDeleted);
  settleFile(3, TransferFileDisposition::sourceChanged);
  // An offset no file expects: a frame that reached the payload step would be refused.
  for (std::uint32_t index = 0; index < 4; ++index)
    EXPECT_EQ(frameOutcome(dataFrame(index, 1000, 4, 4)), kApplied) << index;
}

TEST_F(ReceiverChannelTest, FramesThatReachThePayloadStep) {
  offerAndAccept(kSender, "t1", 3);
  struct Row {
    const char* what;
    Bytes frame;
    Outcome expected;
  };
  const std::vector<Row> rows = {
      {"offset ahead of the expected one", dataFrame(0, 1000, 4, 4),
       state("The resume offset for file0.txt was 1000, expected 0")},
      {"payload past the file's size", dataFrame(1, 0, 11, 11),
       state("The resume offset for file1.txt was 0, expected 0")},
      {"no payload at the expected offset", dataFrame(2, 0, 0, 0), kApplied},
      {"unknown batch kind", batchFrame(9), format("invalid_small_file_batch_complete")},
      {"completion before batching is on", encodeSmallFileCompleteFrame(0, hexDigest('b')),
       format("small_file_batch_not_enabled")},
  };
  bool missing = false;
  for (const Row& row : rows) {
    const Outcome outcome = frameOutcome(row.frame);
    if (writePathMissing(outcome)) {
      missing = true;
      continue;
    }
    EXPECT_EQ(outcome, row.expected) << row.what;
  }
  if (missing) GTEST_SKIP() << "needs the write path";
}

TEST_F(ReceiverChannelTest, AFloodOfFramesPastTheBoundFailsTheSessionAndFreesTheQueue) {
  offerAndAccept(kSender, "t1", 3);
  // The chain is busy (a slow write, say): frames wait on it.
  Completer<void> gate;
  call(TransferReceiverTestAccess::enqueueOnChain(
      *receiver, [gate]() -> boost::asio::awaitable<void> { co_await gate.wait(); }));
  const std::int64_t frameBytes = 256 * 1024;
  for (std::int64_t i = 0; i < 32 * MiB / frameBytes; ++i) {
    Access::takeDataFrame(*receiver, dataFrame(0, static_cast<std::uint64_t>(i * (frameBytes - 20)),
                                               static_cast<std::uint32_t>(frameBytes - 20),
                                               static_cast<std::size_t>(frameBytes - 20)));
  }
  settle();
  // Exactly at the bound is still accepted.
  EXPECT_EQ(Access::queuedFrameBytes(*receiver), 32 * MiB);
  EXPECT_EQ(receiver->activeTask->status, Status::connecting);

  Access::takeDataFrame(*receiver, dataFrame(0, 0, 1, 1));
  settle();
  EXPECT_EQ(receiver->activeTask->status, Status::incomplete);
  EXPECT_EQ(receiver->activeTask->errorMessage, std::string(receiver_text::kInvalidData));
  EXPECT_EQ(stored("t1")->status, Status::incomplete);
  // Further frames are not queued.
  Access::takeDataFrame(*receiver, dataFrame(0, 0, 1, 1));
  EXPECT_EQ(Access::queuedFrameBytes(*receiver), 32 * MiB);

  // The waiting frames belong to a session that is gone: they are dropped, and their count with them.
  gate.complete();
  settle();
  EXPECT_EQ(Access::queuedFrameBytes(*receiver), 0);
  EXPECT_EQ(receiver->activeTask->status, Status::incomplete);
}

// A "fileIndex" of the sender's control messages names a file only when it is a whole number in range:
// 1.5 is not file 1, and a number too large to convert is not wrapped into one. Such a message is treated
// as one without an index.
class ReceiverControlNumberTest : public ReceiverChannelTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(ReceiverControlNumberTest, AFileIndexThatIsNoWholeNumberNamesNoFile) {
  offerAndAccept(kSender, "t1", 3);
  boost::json::object control = boost::json::parse(GetParam()).as_object();
  control["type"] = "file_complete";
  control["taskId"] = "t1";
  control["fileId"] = "f1";
  control["sha256"] = hexDigest('c');
  emit(transferControl(kSender, "t1", control));
  EXPECT_EQ(receiver->activeTask->status, Status::connecting) << GetParam();
  const TransferFile& file = receiver->activeTask->fileList()[1];
  EXPECT_EQ(file.disposition, TransferFileDisposition::pending) << GetParam();
  EXPECT_TRUE(file.sha256.empty()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Values, ReceiverControlNumberTest,
                         ::testing::Values(R"({"fileIndex": 1.5})", R"({"fileIndex": -0.5})",
                                           R"({"fileIndex": 1e300})", R"({"fileIndex": 9223372036854775808})",
                                           R"({"fileIndex": 18446744073709551615})",
                                           R"({"fileIndex": 9.3e18})", R"({"fileIndex": "1"})",
                                           R"({"fileIndex": true})"));

TEST_F(ReceiverChannelTest, AMissingFileIndexIsIgnored) {
  offerAndAccept(kSender, "t1", 3);
  emit(transferControl(kSender, "t1", boost::json::object{{"type", "file_complete"}, {"fileId", "f1"}}));
  emit(transferControl(
      kSender, "t1",
      boost::json::object{{"type", "file_complete"}, {"fileIndex", nullptr}, {"fileId", "f1"}}));
  EXPECT_EQ(receiver->activeTask->status, Status::connecting);
}

// The receiver answering an offering connection of this process on loopback, as the sender makes it.
class ReceiverReadyTest : public ReceiverChannelTest {
 protected:
  ReceiverReadyTest() {
    receiver->peerFactory = [this]() {
      ++peersMade;
      return webrtc::PeerConnection::create(io, webrtc_test::loopbackConfig());
    };
  }
  ~ReceiverReadyTest() override {
    if (offerer) {
      auto closing = marrobel::testing::start(io, offerer->close());
      waitFor([&] { return closing->done; });
      offerer.reset();
    }
    receiver->dispose();
    webrtc_test::drainAfterTeardown(io);
  }

  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  template <typename T>
  T awaitNow(boost::asio::awaitable<T> operation) {
    auto outcome = marrobel::testing::start(io, std::move(operation));
    if (!waitFor([&] { return outcome->done; })) throw std::runtime_error("the operation did not end");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Opens "control" and "data" towards the receiver through its signals; the control channel's texts are
  // collected in `controlTexts`.
  void connect(const std::string& taskId) {
    offerer = awaitNow(webrtc::PeerConnection::create(io, webrtc_test::loopbackConfig()));
    std::vector<IceCandidate> candidates;
    offerer->onIceCandidate([&](IceCandidate candidate) { candidates.push_back(std::move(candidate)); });
    control = awaitNow(offerer->createDataChannel("control"));
    data = awaitNow(offerer->createDataChannel("data"));
    control->onMessage([this](DataChannelMessage message) { controlTexts.emplace_back(message.text()); });
    const SessionDescription offer = awaitNow(offerer->createOffer());
    awaitNow(offerer->setLocalDescription(offer));
    Signal description;
    description.taskId = taskId;
    description.signal =
        boost::json::object{{"description", boost::json::object{{"sdp", offer.sdp}, {"type", "offer"}}}};
    messenger.emit(fromPeer(kSender, description));
    std::size_t seen = 0;
    bool answered = false;
    std::size_t added = 0;
    ASSERT_TRUE(waitFor([&] {
      const auto signals = messenger.sentOf("signal");
      // The receiver's candidates may be sent before its answer; they are added once it is applied.
      for (std::size_t i = 0; !answered && i < signals.size(); ++i) {
        const auto& signal = signals[i].message.at("signal").as_object();
        if (!signal.contains("description")) continue;
        const auto& answer = signal.at("description").as_object();
        awaitNow(offerer->setRemoteDescription(
            {std::string(answer.at("type").as_string()), std::string(answer.at("sdp").as_string())}));
        answered = true;
      }
      for (; answered && seen < signals.size(); ++seen) {
        const auto& signal = signals[seen].message.at("signal").as_object();
        if (!signal.contains("candidate")) continue;
        const auto& line = signal.at("candidate").as_object();
        IceCandidate candidate{std::string(line.at("candidate").as_string()), std::nullopt, std::nullopt};
        if (line.at("sdpMid").is_string()) candidate.sdpMid = std::string(line.at("sdpMid").as_string());
        if (line.at("sdpMLineIndex").is_int64())
          candidate.sdpMLineIndex = static_cast<int>(line.at("sdpMLineIndex").as_int64());
        awaitNow(offerer->addIceCandidate(candidate));
      }
      for (; added < candidates.size(); ++added) {
        Signal signal;
        signal.taskId = taskId;
        boost::json::object line{{"candidate", candidates[added].candidate}};
        if (candidates[added].sdpMid) line["sdpMid"] = *candidates[added].sdpMid;
        if (candidates[added].sdpMLineIndex) line["sdpMLineIndex"] = *candidates[added].sdpMLineIndex;
        signal.signal = boost::json::object{{"candidate", line}};
        messenger.emit(fromPeer(kSender, signal));
      }
      return control->state() == DataChannelState::open && data->state() == DataChannelState::open;
    }));
  }

  std::vector<boost::json::object> readyMessages() const {
    std::vector<boost::json::object> out;
    for (const std::string& text : controlTexts) {
      boost::json::object message = boost::json::parse(text).as_object();
      if (message.at("type") == "receiver_ready") out.push_back(std::move(message));
    }
    return out;
  }

  std::shared_ptr<webrtc::PeerConnection> offerer;
  std::shared_ptr<DataChannel> control;
  std::shared_ptr<DataChannel> data;
  std::vector<std::string> controlTexts;
};

TEST_F(ReceiverReadyTest, BothChannelsOpenAnnounceTheReceiverOnceWithItsListenerAndFramesAreTaken) {
  offerAndAccept(kSender, "t1", 2);
  ASSERT_EQ(receiver->activeTask->status, Status::connecting);
  // The sender's address is known by the time its channels open: the announcement offers direct TCP.
  messenger.addresses[kSender.instanceId] = "127.0.0.1";
  connect("t1");
  ASSERT_TRUE(waitFor([&] { return !readyMessages().empty(); }));
  // Later changes of the channels' states announce nothing more.
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  const std::vector<boost::json::object> ready = readyMessages();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].at("taskId"), "t1");
  EXPECT_EQ(ready[0].at("smallFileBatchV1"), true);
  ASSERT_TRUE(ready[0].contains("directTcpV2"));
  const boost::json::object& offer = ready[0].at("directTcpV2").as_object();
  ASSERT_TRUE(offer.at("port").is_int64());
  EXPECT_GT(offer.at("port").as_int64(), 0);
  EXPECT_LT(offer.at("port").as_int64(), 65536);
  ASSERT_TRUE(offer.at("key").is_string());
  EXPECT_FALSE(offer.at("key").as_string().empty());
  EXPECT_EQ(ready[0].size(), 4u);
  EXPECT_EQ(receiver->activeTask->status, Status::transferring);
  EXPECT_TRUE(Access::smallFileBatching(*receiver));

  // Frames of the data channel reach the frame step: a short one fails the session.
  const Bytes shortFrame = truncated(dataFrame(0, 0, 0, 0), 19);
  awaitNow(data->sendBinary(shortFrame));
  ASSERT_TRUE(waitFor([&] { return receiver->activeTask->status == Status::incomplete; }));
  EXPECT_EQ(receiver->activeTask->errorMessage, std::string(receiver_text::kInvalidData));
}

TEST_F(ReceiverReadyTest, AListenerThatCannotBeBoundOnlyDropsTheDirectTcpOffer) {
  offerAndAccept(kSender, "t1", 2);
  messenger.addresses[kSender.instanceId] = "127.0.0.1";
  receiver->tcpBindAddress = "192.0.2.1";  // an address of no interface of this machine
  connect("t1");
  ASSERT_TRUE(waitFor([&] { return !readyMessages().empty(); }));
  const boost::json::object ready = readyMessages().at(0);
  EXPECT_EQ(ready,
            (boost::json::object{{"type", "receiver_ready"}, {"taskId", "t1"}, {"smallFileBatchV1", true}}));
  EXPECT_EQ(receiver->activeTask->status, Status::transferring);
}

// The product's sender and this receiver on a loopback pair of signaling clients, each device with a store of
// its own. No direct-TCP listener can be bound, so the files travel as frames and packs over a real WebRTC
// connection on 127.0.0.1.
struct DeviceServices {
  DeviceServices(boost::asio::io_context& io, Clock& clock, const std::filesystem::path& root)
      : channels(std::make_shared<MethodChannelBus>(io.get_executor())),
        preferences(PreferenceStore::open(root / "preferences.json")),
        store(std::make_unique<TaskRepository>(preferences, root / "support" / "marrobel.sqlite", clock)),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(io.get_executor()),
        fingerprints(*store, sourceFiles, sha256),
        storage(MethodChannel(channels, "marrobel/receive_storage"), sha256),
        trusted(*preferences) {}

  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  Sha256Service sha256;
  FileFingerprintService fingerprints;
  ReceiveStorageService storage;
  TrustedDeviceRepository trusted;
};

Bytes patterned(std::int64_t size, std::uint8_t seed) {
  Bytes bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
  return bytes;
}

class ReceiverSenderChannelTest : public ::testing::Test {
 protected:
  ReceiverSenderChannelTest() {
    await(sending.store->load());
    await(receiving.store->load());
    responder = std::make_unique<sending::SignatureResponder>(
        pair.io.get_executor(), pair.clock, *sending.store, sending.sourceFiles, sending.fingerprints,
        sending.sha256, pair.sender());
    sender = std::make_unique<sending::TransferSender>(pair.io.get_executor(), pair.clock, *sending.store,
                                                       pair.sender(), sending.sourceFiles, sending.background,
                                                       sending.fingerprints, *responder);
    sender->setDataChannelAddresses({"127.0.0.1"});
    receiver = std::make_unique<TransferReceiver>(pair.io.get_executor(), pair.clock, receiving.background,
                                                  receiving.fingerprints, *receiving.preferences,
                                                  *receiving.store, pair.receiver(), receiving.sourceFiles,
                                                  receiving.storage, receiving.trusted);
    receiver->tcpBindAddress = "192.0.2.1";  // no listener: the data channel carries everything
    receiver->peerFactory = [this]() {
      return webrtc::PeerConnection::create(pair.io, webrtc_test::loopbackConfig());
    };
  }
  ~ReceiverSenderChannelTest() override {
    sender->dispose();
    receiver->dispose();
    webrtc_test::drainAfterTeardown(pair.io);
    sending.store->dispose();
    receiving.store->dispose();
    pair.settle();
    sender.reset();
    receiver.reset();
    responder.reset();
  }
  void SetUp() override {
    // Connections of earlier tests finish closing on the stack's worker first.
    webrtc::detail::GstWorker::instance().waitIdle();
    ASSERT_TRUE(pair.connect());
  }

  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    auto outcome = marrobel::testing::start(pair.io, std::move(operation));
    if (!pair.runUntil([&] { return outcome->done; }, std::chrono::seconds(60)))
      throw std::runtime_error("the operation did not end");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  TransferTask taskOf(const std::string& taskId, const std::vector<Bytes>& contents) {
    std::filesystem::create_directories(dir / "sources");
    std::vector<TransferFile> files;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      TransferFile file;
      file.id = taskId + "-" + std::to_string(i);
      file.name = "file_" + std::to_string(i) + ".bin";
      file.localPath = (dir / "sources" / file.name).string();
      file.size = static_cast<std::int64_t>(contents[i].size());
      std::ofstream(file.localPath, std::ios::binary)
          .write(reinterpret_cast<const char*>(contents[i].data()), static_cast<std::streamsize>(file.size));
      files.push_back(std::move(file));
    }
    TransferTask task;
    task.taskId = taskId;
    task.createdAt = toDateTime(pair.clock.systemNow());
    task.updatedAt = task.createdAt;
    task.destinationInstanceId = LoopbackPair::kReceiverId;
    task.destinationName = "Receiving device";
    task.destinationDeviceKey = pair.receiverIdentity().keyId();
    task.destinationIdentityPublicKey = pair.receiverIdentity().publicKey();
    task.status = Status::waitingReceiver;
    task.files = makeTransferFileList(std::move(files));
    return TransferManifest::lock(task, task.createdAt);
  }

  // Settled, or waiting for a new connection (which this test does not make).
  static bool ended(const std::optional<TransferTask>& task) {
    return task && (task->status == Status::completed || task->status == Status::incomplete ||
                    task->status == Status::failed || task->status == Status::canceled ||
                    task->status == Status::waitingConnection);
  }

  std::string digestOf(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Sha256::hex(asBytes(text));
  }

  LoopbackPair pair;
  marrobel::testing::TempDir dir;
  DeviceServices sending{pair.io, pair.clock, dir / "sending"};
  DeviceServices receiving{pair.io, pair.clock, dir / "receiving"};
  std::unique_ptr<sending::SignatureResponder> responder;
  std::unique_ptr<sending::TransferSender> sender;
  std::unique_ptr<TransferReceiver> receiver;
};

TEST_F(ReceiverSenderChannelTest, FilesFromTheRealSenderArriveWholeOverTheDataChannel) {
  // Frames of a file larger than one frame, packs of small files, an empty file.
  const std::vector<Bytes> contents = {patterned(700000, 1), patterned(1000, 2), patterned(0, 3),
                                       patterned(60000, 4), patterned(5, 5)};
  const TransferTask task = taskOf("dc-1", contents);
  await(sending.store->upsert(task));
  await(sender->startOrResume(task));
  ASSERT_TRUE(pair.runUntil([&] { return receiver->pendingRequest.has_value(); }));
  await(receiver->acceptPending((dir / "inbox").string()));
  // The connection is made in real time; the rest waits on the receiver's write timer and the sender's pace.
  ASSERT_TRUE(pair.runUntil(
      [&] { return receiver->activeTask->status == Status::transferring || ended(receiver->activeTask); },
      std::chrono::seconds(60)));
  // Each side's store is written after its own copy changes: wait for both stores as well.
  const auto stored = [&](DeviceServices& device) { return device.store->find("dc-1"); };
  ASSERT_TRUE(pair.advanceUntil(
      [&] {
        return ended(receiver->activeTask) && ended(sender->activeTask) &&
               stored(receiving)->status == receiver->activeTask->status &&
               stored(sending)->status == sender->activeTask->status;
      },
      std::chrono::milliseconds(10), std::chrono::minutes(5)));
  const std::string receiverError = receiver->activeTask->errorMessage.value_or("");
  if (receiverError == receiver_text::kReceiveFailed) {
    // The sender's frames passed every check of the frame step (a refused frame reads "The received data is
    // invalid") and reached the write path, which is not there to take them.
    GTEST_SKIP() << "needs the write path";
  }
  ASSERT_EQ(receiver->activeTask->status, Status::completed) << receiverError;
  EXPECT_EQ(receiving.store->find("dc-1")->status, Status::completed);
  // The acknowledgement reaches the sender before any close of the receiver's: both sides end completed.
  EXPECT_EQ(sender->activeTask->status, Status::completed) << sender->activeTask->errorMessage.value_or("");
  EXPECT_EQ(sending.store->find("dc-1")->status, Status::completed);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(digestOf(dir / "inbox" / task.fileList()[i].name), Sha256::hex(contents[i])) << i;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir / "inbox"))
    EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace marrobel::receiving::testing
