// The product's sender on one signaling client of a loopback pair, the receiver double on the other: the
// offer, the signature pages, the answer and the windows travel over a real authenticated connection, and
// time moves only on the pair's manual clock.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"
#include "tools/receiver_double.hpp"
#include "unit/hashing/hashing_test_support.hpp"
#include "unit/sending/sender_pair_support.hpp"
#include "unit/sending/sender_test_support.hpp"

#include "tools/harness_imports.hpp"
namespace marrobel {
using namespace marrobel::harness;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

using Answer = ReceiverScript::Answer;
using Status = TransferTaskStatus;

const std::string kWaiting(sender_text::kWaitingForReconnect);
const std::string kConnectTimedOut =
    "The local data connection timed out. Waiting for the device to reconnect.";

// The sending device: the product's sender and its collaborators on the pair's sending client, loop and
// clock, over a task store in a temporary folder. Declared in this order so that the sender and the double
// are gone before the pair's clients.
class PairedSender {
 public:
  PairedSender() {
    preferences = PreferenceStore::open(dir / "preferences.json");
    store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", pair.clock);
    await(store->load());
    fingerprints = std::make_unique<FileFingerprintService>(*store, sourceFiles, sha256);
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *store, sourceFiles,
                                                     *fingerprints, sha256, pair.sender());
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *store, pair.sender(),
                                              sourceFiles, background, *fingerprints, *responder);
    sender->setDataChannelAddresses({"127.0.0.1"});
    planUpdates = pair.sender().messages().subscribe([this](const PeerEvent& event) {
      if (const auto* update = std::get_if<TransferPlanUpdate>(&event)) planUpdatesSeen.push_back(*update);
    });
  }
  PairedSender(const PairedSender&) = delete;
  PairedSender& operator=(const PairedSender&) = delete;
  ~PairedSender() {
    planUpdates.cancel();
    sender->dispose();
    drainWebRtcWork(pair.io);
    store->dispose();
    pair.settle();
    sender.reset();
    responder.reset();
  }

  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return awaitOnPair(pair, std::move(operation));
  }

  // A locked task of `count` files to the receiving device, with the keys its connection proves. The files
  // given contents are real files in the temporary folder; the others name sources nobody reads here.
  TransferTask taskTo(const std::string& taskId, std::int64_t count,
                      const std::vector<std::pair<std::int64_t, Bytes>>& contents = {}) {
    std::vector<TransferFile> files;
    files.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      TransferFile file;
      file.id = taskId + "-" + std::to_string(i);
      file.name = "IMG_" + std::to_string(i) + ".HEIC";
      file.localPath = (dir / file.name).string();
      file.size = 1000 + i;
      file.modifiedAt = 1781600703123 + i;
      files.push_back(std::move(file));
    }
    for (const auto& [index, bytes] : contents) {
      TransferFile& file = files[static_cast<std::size_t>(index)];
      writeBytes(file.localPath, bytes);
      file.size = static_cast<std::int64_t>(bytes.size());
    }
    return lockedTaskToReceiver(pair, taskId, std::move(files));
  }

  // Stores the task as the selection left it and starts it: the offer is on its way.
  void storeAndStart(const TransferTask& task) {
    await(store->upsert(task));
    await(sender->startOrResume(task));
  }

  TransferTask stored(const std::string& taskId) const {
    auto task = store->find(taskId);
    if (!task) throw std::runtime_error("task not stored: " + taskId);
    return *task;
  }
  Status status() const { return sender->activeTask->status; }

  LoopbackPair pair;
  ReceiverDouble receiver{pair.io.get_executor(), pair.receiver(), pair.clock};
  TempDir dir;
  std::shared_ptr<MethodChannelBus> channels = std::make_shared<MethodChannelBus>(pair.io.get_executor());
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles{MethodChannel(channels, "marrobel/source_documents")};
  BackgroundLanTransfer background{pair.io.get_executor()};
  Sha256Service sha256;
  std::unique_ptr<FileFingerprintService> fingerprints;
  std::unique_ptr<SignatureResponder> responder;
  std::unique_ptr<TransferSender> sender;
  // The windows that reached the sending client, whatever the sender made of them.
  std::vector<TransferPlanUpdate> planUpdatesSeen;
  Subscription planUpdates;
};

class SenderPairTest : public ::testing::Test, public PairedSender {
 protected:
  void SetUp() override { ASSERT_TRUE(pair.connect()); }

  // The value the responder must give for a real file of `kind` "probe" or "full", read independently.
  std::string expectedValue(const std::string& kind, const TransferFile& file) {
    auto reading = [](SourceFileService& sources, std::string kind,
                      TransferFile file) -> boost::asio::awaitable<std::string> {
      auto reader = co_await sources.open(file.localPath);
      // One co_await per branch of an if, not a conditional expression (the g++ 12 rule,
      // app/utils/async.hpp).
      std::string value;
      if (kind == "probe") {
        value = co_await FileFingerprintService::probeOpenedSource(*reader, file.size);
      } else {
        value = co_await FileFingerprintService::fingerprintOpenedSource(*reader, file.size);
      }
      co_await reader->close();
      co_return value;
    };
    return await(reading(sourceFiles, kind, file));
  }
};

TEST_F(SenderPairTest, AHundredThousandFileOfferIsNegotiatedForOverAMinuteThenAcceptedInWindowsOf64And512) {
  // Files 0 and 2 have the same contents; 1 and 99999 are larger than a sample covers.
  const Bytes small = patternBytes(5000, 1);
  const Bytes large = patternBytes(200000, 2);
  const TransferTask task =
      taskTo("pair-large", 100000, {{0, small}, {1, large}, {2, small}, {99999, large}});
  const std::vector<std::int64_t> real = {0, 1, 2, 99999};
  ReceiverScript script;
  for (const char* kind : {"probe", "full"}) {
    SignatureRound round;
    round.kind = kind;
    round.indices = real;
    round.delayBeforeGroup = 20s;
    script.signatureRounds.push_back(round);
  }
  // After the last page at 40 s the user decides for 45 s: past the 30 s a signature request grants, so the
  // response timer fires once with the receiver connected and re-arms.
  script.answerDelay = 45s;
  script.marks.completed = {1};
  script.marks.deduplicated = {3, 70};
  receiver.setDefaultScript(script);

  storeAndStart(task);
  ASSERT_TRUE(pair.runUntil([&] { return receiver.requests().size() == 1; }, 120s));
  const ReceivedRequest& request = receiver.requests()[0];
  EXPECT_EQ(request.task.fileList().size(), 100000u);
  EXPECT_EQ(request.task.manifestDigest, task.manifestDigest);
  EXPECT_EQ(request.task.fileList()[99999].id, task.fileList()[99999].id);
  EXPECT_EQ(request.from.fromClientId, LoopbackPair::kSenderId);

  // Until the answer the task waits for the receiver; nothing interrupts it.
  std::set<Status> waiting;
  ASSERT_TRUE(pair.advanceUntil(
      [&] {
        if (receiver.answers().empty()) waiting.insert(status());
        return !receiver.answers().empty();
      },
      1s, 5min));
  EXPECT_EQ(waiting, std::set<Status>{Status::waitingReceiver});
  ASSERT_TRUE(receiver.answers()[0].accepted);
  EXPECT_GE(receiver.windows()[0].at - request.at, 85s);

  // The responder hashed the real files: one page per round, every value as an independent reading gives.
  const auto& pages = receiver.signaturePages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(receiver.counts().signaturePageTimeouts, 0u);
  for (const SignaturePage& page : pages) {
    SCOPED_TRACE(page.kind);
    ASSERT_TRUE(page.values.has_value());
    ASSERT_EQ(page.values->size(), real.size());
    for (std::int64_t index : real) {
      ASSERT_TRUE(page.values->at(index).has_value()) << index;
      EXPECT_EQ(*page.values->at(index),
                expectedValue(page.kind, task.fileList()[static_cast<std::size_t>(index)]))
          << index;
    }
    EXPECT_EQ(page.values->at(0), page.values->at(2));
    EXPECT_NE(page.values->at(0), page.values->at(1));
  }
  EXPECT_EQ(*pages[1].values->at(0), FileFingerprintService::fingerprintFromWholeSmallFile(small));

  // The acceptance's window of 64 is applied and stored; the sender offers a data connection that this
  // receiver never answers, so the connect timer ends the session as an interruption a reconnection mends.
  ASSERT_TRUE(pair.runUntil([&] { return planUpdatesSeen.size() == 196; }, 60s));
  ASSERT_TRUE(pair.runUntil([&] { return stored(task.taskId).status == Status::connecting; }));
  pair.advance(15s);
  ASSERT_TRUE(pair.runUntil([&] { return stored(task.taskId).status == Status::waitingConnection; }));
  // Windows that reached the sender while its connection was being made were applied, in order; how many
  // did depends on how soon the stack made the connection.
  const std::int64_t applied = sender->preparedThrough;
  EXPECT_TRUE(applied == 100000 || (applied >= 64 && (applied - 64) % 512 == 0)) << applied;
  EXPECT_EQ(TransferSenderTestAccess::chosenTransport(*sender), "data_channel");
  EXPECT_EQ(status(), Status::waitingConnection);
  EXPECT_EQ(sender->activeTask->errorMessage, kConnectTimedOut);
  EXPECT_FALSE(sender->awaitingReceiverResponse);
  const TransferTask kept = stored(task.taskId);
  EXPECT_EQ(kept.errorMessage, kConnectTimedOut);
  EXPECT_EQ(kept.fileList()[1].disposition, TransferFileDisposition::completed);
  EXPECT_EQ(kept.fileList()[3].disposition, TransferFileDisposition::deduplicated);
  EXPECT_TRUE(kept.fileList()[3].skipped);
  EXPECT_EQ(kept.fileList()[63].disposition, TransferFileDisposition::pending);

  // The windows of 512 reached the sending client in order, up to the last file; once the session they were
  // planned for had ended, none of them changes the sender or the stored files.
  std::int64_t end = 64;
  for (const TransferPlanUpdate& update : planUpdatesSeen) {
    const auto plan = ReceiverTransferPlan::fromJson(update.plan.as_object());
    ASSERT_EQ(plan.rangeStart, end);
    ASSERT_EQ(plan.preparedThrough, std::min<std::int64_t>(end + 512, 100000));
    end = plan.preparedThrough;
  }
  EXPECT_EQ(end, 100000);
  EXPECT_TRUE(
      ReceiverTransferPlan::fromJson(planUpdatesSeen[0].plan.as_object()).deduplicatedBitmap.isSet(70));
  EXPECT_EQ(stored(task.taskId).fileList()[70].disposition,
            applied > 70 ? TransferFileDisposition::deduplicated : TransferFileDisposition::pending);
  EXPECT_EQ(sender->preparedThrough, applied);
  // A wait for a file beyond the window ends at once: no session will ever plan it.
  const auto clockBefore = pair.clock.steadyNow();
  await(TransferSenderTestAccess::waitUntilFilePrepared(*sender, 5000));
  EXPECT_EQ(pair.clock.steadyNow(), clockBefore);
}

// A receiver's refusals as the sender stores them: each row is a fresh pair, as the answer is the only thing
// that differs.
TEST(SenderPairRefusals, EveryAnswerGivesItsStoredStatusAndText) {
  struct Case {
    const char* name;
    Answer answer;
    std::string reason;
    Status status;
    std::string text;
  };
  const Case cases[] = {
      {"the user rejects", Answer::refuse, "user_rejected", Status::incomplete,
       std::string(sender_text::kNotAccepted)},
      {"the identifier is taken", Answer::refuse, "task_conflict", Status::incomplete,
       std::string(sender_text::kTaskConflict)},
      {"busy", Answer::busy, "", Status::waitingConnection, std::string(kReceiverBusyMessage)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    PairedSender device;
    ASSERT_TRUE(device.pair.connect());
    ReceiverScript script;
    script.answer = row.answer;
    script.reason = row.reason;
    // A probe page first, so that the refusal comes from a receiver that was at work on the offer.
    SignatureRound probe;
    probe.indices = {0};
    script.signatureRounds.push_back(probe);
    device.receiver.setDefaultScript(script);
    const TransferTask task = device.taskTo("pair-refused", 3, {{0, patternBytes(100, 3)}});
    device.storeAndStart(task);
    ASSERT_TRUE(device.pair.runUntil([&] { return device.stored(task.taskId).status == row.status; }));
    EXPECT_EQ(device.receiver.answers().size(), 1u);
    EXPECT_EQ(device.status(), row.status);
    EXPECT_EQ(device.sender->activeTask->errorMessage, row.text);
    EXPECT_EQ(device.stored(task.taskId).errorMessage, row.text);
    EXPECT_FALSE(device.sender->awaitingReceiverResponse);
    EXPECT_EQ(device.sender->preparedThrough, 0);
  }
}

TEST_F(SenderPairTest, ASilentButConnectedReceiverIsWaitedForTenMinutesAfterItsLastMessage) {
  ReceiverScript script;
  script.answer = Answer::silent;
  receiver.setDefaultScript(script);
  const TransferTask task = taskTo("pair-silent", 3);
  storeAndStart(task);
  // The receiver's client confirms the whole offer; that is the last the sender hears of it.
  ASSERT_TRUE(pair.runUntil([&] { return receiver.requests().size() == 1; }));
  const auto lastHeard = pair.clock.steadyNow();

  std::set<Status> waiting;
  ASSERT_TRUE(pair.advanceUntil(
      [&] {
        const bool ended = status() == Status::waitingConnection;
        if (!ended) waiting.insert(status());
        return ended;
      },
      10s, 15min));
  EXPECT_EQ(waiting, std::set<Status>{Status::waitingReceiver});
  const auto waited = pair.clock.steadyNow() - lastHeard;
  EXPECT_GE(waited, TransferSender::kResponsePatience);
  EXPECT_LE(waited, TransferSender::kResponsePatience + TransferSender::kResponseTimeout);
  EXPECT_TRUE(pair.sender().hasOpenConnectionFor(LoopbackPair::kReceiverId));
  ASSERT_TRUE(pair.runUntil([&] { return stored(task.taskId).status == Status::waitingConnection; }));
  EXPECT_EQ(stored(task.taskId).errorMessage, kWaiting);
  EXPECT_TRUE(receiver.answers().empty());
}

TEST_F(SenderPairTest, AReceiverThatReconnectedSinceItLastSpokeIsNotWaitedForBeyondTheResponseTime) {
  ReceiverScript script;
  script.answer = Answer::silent;
  receiver.setDefaultScript(script);
  const TransferTask task = taskTo("pair-reconnected", 3);
  storeAndStart(task);
  ASSERT_TRUE(pair.runUntil([&] { return receiver.requests().size() == 1; }));
  const auto lastHeard = pair.clock.steadyNow();

  // The receiver's connections end and a new one is made, as when its program restarts: a program started
  // anew knows nothing of the offer, so waiting ten minutes for its answer would only stall the task.
  pair.advance(1s);
  spawnLogged(pair.io.get_executor(), pair.receiver().refreshForNetworkChange(), "Receiver refresh");
  ASSERT_TRUE(pair.runUntil([&] { return !pair.sender().hasOpenConnectionFor(LoopbackPair::kReceiverId); }));
  ASSERT_TRUE(pair.runUntil([&] { return pair.receiver().discoveryPort().has_value(); }));
  pair.sender().requestReceivers("127.0.0.1", *pair.receiver().discoveryPort());
  ASSERT_TRUE(pair.runUntil([&] { return pair.sender().hasOpenConnectionFor(LoopbackPair::kReceiverId); }));
  EXPECT_EQ(status(), Status::waitingReceiver);

  ASSERT_TRUE(pair.advanceUntil([&] { return status() == Status::waitingConnection; }, 5s, 15min));
  EXPECT_LE(pair.clock.steadyNow() - lastHeard, 2 * TransferSender::kResponseTimeout);
  ASSERT_TRUE(pair.runUntil([&] { return stored(task.taskId).status == Status::waitingConnection; }));
  EXPECT_EQ(stored(task.taskId).errorMessage, kWaiting);
}

}  // namespace
}  // namespace marrobel::testing
