// The receiver double against a plain signaling client on the sending side: two clients on loopback in one
// process, the offer sent by the product's own requestTransfer, every answer of the double observed as the
// typed events the sender's pipeline will consume.

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/async.hpp"
#include "tools/loopback_pair.hpp"
#include "tools/receiver_double.hpp"
#include "unit/peer/peer_test_support.hpp"

#include "tools/harness_imports.hpp"
namespace marrobel {
using namespace marrobel::harness;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using Answer = ReceiverScript::Answer;

// Well formed for a probe: the prefix and 64 lower-case hex digits. The form matters, as the
// double ignores a response whose value has another kind's prefix.
const std::string kProbe = "probe-sha256-v1:" + std::string(64, 'a');

// The sending device's side: the events of its client's message stream and, when asked, answers to every
// signature request with a probe fingerprint for each item.
struct SenderSide {
  explicit SenderSide(SignalingClient& client) : client(client) {
    subscription = client.messages().subscribe([this](const PeerEvent& event) {
      // Recorded before the early return, so tests can wait for a signature request that is
      // deliberately left unanswered.
      events.push_back(event);
      const auto* request = std::get_if<SignatureRequest>(&event);
      if (request == nullptr || !answerSignatures) return;
      boost::json::array items;
      // Index and file id are echoed from the request, because the double checks both against the
      // page it sent.
      for (const auto& entry : request->items.as_array()) {
        const auto& item = entry.as_object();
        items.push_back(boost::json::object{
            {"index", item.at("index")}, {"fileId", item.at("fileId")}, {"value", kProbe}});
      }
      // The constructor's parameter hides the member of the same name and is not captured, hence
      // this->. The answer goes back to the client that asked, under the same request and task id.
      this->client.respondFileSignatures(items, request->kind, request->requestId, request->fromClientId,
                                         request->taskId);
    });
  }

  // Gives copies in order of arrival, so a result stays valid while later events make the vector
  // grow. An index into it is the position among events of that type only.
  template <typename Event>
  std::vector<Event> eventsOf() const {
    std::vector<Event> out;
    for (const auto& event : events) {
      if (const auto* typed = std::get_if<Event>(&event)) out.push_back(*typed);
    }
    return out;
  }
  template <typename Event>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const PeerEvent& event) {
      return std::holds_alternative<Event>(event);
    }));
  }
  std::vector<TransferResponse> responsesFor(const std::string& taskId) const {
    std::vector<TransferResponse> out;
    for (const auto& response : eventsOf<TransferResponse>()) {
      if (response.taskId == taskId) out.push_back(response);
    }
    return out;
  }

  SignalingClient& client;
  // Off by default: a test then answers pages by hand or lets them time out.
  bool answerSignatures = false;
  std::vector<PeerEvent> events;
  // Last member, so destroyed first: its handler writes to events and reads answerSignatures
  // through this.
  Subscription subscription;
};

// Each test starts with both clients connected. Offers go out through sender's client, receiver
// answers them as its scripts say, and time limits are tested by moving the pair's clock. Nothing
// happens until the test runs the pair.
class ReceiverDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair.connect()); }

  // Offers a locked task of `count` files to the receiving device through the product's offer sending.
  TransferTask offer(int count, const std::string& taskId) {
    TransferTask task = testing::taskWithFiles(count, LoopbackPair::kReceiverId, taskId);
    // Captures nothing and takes the task by value: the coroutine frame owns its copy, so it can
    // go on after offer() has returned and this lambda is gone.
    auto sending = [](SignalingClient& client, TransferTask task) -> boost::asio::awaitable<void> {
      const bool queued = co_await client.requestTransfer(std::move(task));
      if (!queued) ADD_FAILURE() << "the offer was not queued";
    };
    // Only starts the sending. The caller has to run the pair before the offer can arrive, and a
    // refused queueing shows up as a test failure from inside the coroutine.
    spawnLogged(pair.io.get_executor(), sending(pair.sender(), task), "Test offer");
    return task;
  }

  // Runs until the sender holds an answer for the task.
  [[nodiscard]] bool answered(const std::string& taskId) {
    return pair.runUntil([&] { return !sender.responsesFor(taskId).empty(); });
  }

  LoopbackPair pair;
  SenderSide sender{pair.sender()};
  // Declared after the pair: gone before its clients.
  ReceiverDouble receiver{pair.io.get_executor(), pair.receiver(), pair.clock};
};

// The indices 0 to count - 1, so that in a round built from them a page offset is also a file
// index.
std::vector<std::int64_t> range(std::int64_t count) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(count));
  std::iota(out.begin(), out.end(), 0);
  return out;
}

TEST_F(ReceiverDoubleTest, AnOfferOf100000FilesIsTakenWholeNegotiatedForOver30SecondsAndPlannedInWindows) {
  ReceiverScript script;
  SignatureRound round;
  round.kind = "probe";
  round.indices = range(600);
  // The wait comes before each group of pages, also the first, so two groups take 40 seconds of
  // the pair's clock.
  round.delayBeforeGroup = 20s;
  script.signatureRounds.push_back(round);
  // The three marks fall in three different windows: file 1 in [0, 64), file 70 in [64, 576) and
  // file 600 in [576, 1088). Each plan is thereby checked for its own marks.
  script.marks.completed = {1};
  script.marks.deduplicated = {70};
  script.marks.partialOffsets = {{600, 50}};
  receiver.setDefaultScript(script);
  // Without answers the probe pages would time out after 60 seconds and the offer would be
  // refused.
  sender.answerSignatures = true;

  const TransferTask task = offer(100000, "mx1k2-large");
  ASSERT_TRUE(pair.runUntil([&] { return receiver.requests().size() == 1; }, 120s));
  const ReceivedRequest& request = receiver.requests()[0];
  EXPECT_EQ(request.task.fileList().size(), 100000u);
  EXPECT_EQ(request.task.manifestDigest, task.manifestDigest);
  // The last id shows that the list arrived to its end, beyond the right length.
  EXPECT_EQ(request.task.fileList()[99999].id, task.fileList()[99999].id);
  EXPECT_EQ(request.from.fromClientId, LoopbackPair::kSenderId);
  EXPECT_EQ(request.from.identityPublicKey, pair.senderIdentity().publicKey());
  // The file list does not travel in the header; the double has it in the task only.
  EXPECT_FALSE(request.header.contains("files"));
  // The clock has not moved yet, so the request is still waiting before its first group.
  EXPECT_TRUE(receiver.handling());

  // Two groups, 20 seconds apart on the clock: pages of 250, 250 and 100 items out of 600.
  ASSERT_TRUE(pair.advanceUntil([&] { return !sender.responsesFor(task.taskId).empty(); }, 1s, 120s));
  const auto requests = sender.eventsOf<SignatureRequest>();
  ASSERT_EQ(requests.size(), 3u);
  // Each pair is the offset of a page and its number of items; 500 + 100 ends exactly at the 600
  // indices of the round.
  const std::vector<std::pair<std::int64_t, std::size_t>> expectedPages = {{0, 250}, {250, 250}, {500, 100}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    // The page number runs on across groups: the page of the second group is
    // "mx1k2-large-probe-2", not a new 0.
    EXPECT_EQ(requests[i].requestId, task.taskId + "-probe-" + std::to_string(i));
    EXPECT_EQ(requests[i].kind, "probe");
    EXPECT_EQ(requests[i].progressOffset, expectedPages[i].first);
    EXPECT_EQ(requests[i].progressTotal, 600);
    EXPECT_EQ(requests[i].items.as_array().size(), expectedPages[i].second);
    const auto& first = requests[i].items.as_array()[0].as_object();
    EXPECT_EQ(first.at("fileId").as_string(),
              task.fileList()[static_cast<std::size_t>(expectedPages[i].first)].id);
    // signaturePages() is in sending order, so its entry i belongs to request i. values is unset
    // until a valid response or, for some kinds, a timeout settles the page.
    ASSERT_TRUE(receiver.signaturePages()[i].values.has_value());
    EXPECT_EQ(receiver.signaturePages()[i].values->size(), expectedPages[i].second);
    EXPECT_EQ(receiver.signaturePages()[i].values->begin()->second, kProbe);
  }
  EXPECT_EQ(receiver.counts().signatureResponsesTaken, 3u);
  EXPECT_GE(receiver.signaturePages()[2].sentAt - receiver.signaturePages()[0].sentAt, 20s);
  // Two waits of 20 seconds make 40. If the wait came only between the groups, 20 seconds would
  // pass and this would fail.
  EXPECT_GT(receiver.windows()[0].at - request.at, 30s);

  // The acceptance carries the first window of 64 files.
  const TransferResponse response = sender.responsesFor(task.taskId)[0];
  EXPECT_TRUE(response.accepted);
  EXPECT_EQ(response.fromClientId, LoopbackPair::kReceiverId);
  EXPECT_EQ(response.identityPublicKey, pair.receiverIdentity().publicKey());
  const auto first = ReceiverTransferPlan::fromJson(response.plan.as_object());
  // The acceptance already plans files 0 to 63, so the first separate update has to start at 64.
  EXPECT_EQ(first.rangeStart, 0);
  EXPECT_EQ(first.preparedThrough, 64);
  EXPECT_EQ(first.manifestDigest, task.manifestDigest);
  EXPECT_TRUE(first.completedBitmap.isSet(1));

  // Then windows of 512, one after another, up to the last file: 64 + 195 * 512 + 32.
  ASSERT_TRUE(pair.runUntil([&] { return sender.count<TransferPlanUpdate>() == 196; }, 60s));
  std::int64_t end = 64;
  for (const auto& update : sender.eventsOf<TransferPlanUpdate>()) {
    const auto plan = ReceiverTransferPlan::fromJson(update.plan.as_object());
    // Every window must begin where the one before ended, which rules out gaps, overlaps and a
    // changed order. The assertion stops at the first break instead of reporting all later windows
    // too.
    ASSERT_EQ(plan.rangeStart, end);
    // The last window is cut at the end of the list: 195 full ones reach 99904, and the 196th
    // holds the remaining 96 files.
    ASSERT_EQ(plan.preparedThrough, std::min<std::int64_t>(end + 512, 100000));
    if (plan.rangeStart == 64) {
      EXPECT_TRUE(plan.deduplicatedBitmap.isSet(70));
    }
    // 64 + 512 = 576 starts the window that holds file 600. Its partial offset must appear there
    // and in no other update.
    if (plan.rangeStart == 576) {
      ASSERT_EQ(plan.partialFiles.size(), 1u);
      EXPECT_EQ(plan.partialFiles[0], (PartialTransferFile{600, task.fileList()[600].id, 50}));
    } else {
      EXPECT_TRUE(plan.partialFiles.empty());
    }
    end = plan.preparedThrough;
  }
  EXPECT_EQ(end, 100000);
  EXPECT_EQ(receiver.preparedThrough(), 100000);
  // Handling ends with the last window and not with the acceptance, so until then another offer
  // would be answered as busy.
  EXPECT_FALSE(receiver.handling());
}

TEST_F(ReceiverDoubleTest, RefusalsAndBusyAnswersReachTheSenderAsTypedResponses) {
  // An absent expected reason marks the case where the double takes the offer and stays silent,
  // which needs another way of waiting.
  struct Case {
    Answer answer;
    std::string reason;                   // the script's reason, for a refusal
    std::optional<std::string> expected;  // the reason the sender gets; none: no answer at all
  };
  const std::vector<Case> cases = {
      {Answer::refuse, "task_conflict", "task_conflict"},
      {Answer::refuse, "user_rejected", "user_rejected"},
      {Answer::busy, "", "receiver_busy"},
      {Answer::silent, "", std::nullopt},
  };
  for (const auto& item : cases) {
    ReceiverScript script;
    script.answer = item.answer;
    script.reason = item.reason;
    // Queued scripts are used up one per offer, in this order, so script i belongs to the offer of
    // case i.
    receiver.queueScript(script);
  }
  // One more, accepted: every answer before it on the connection has arrived once it has.
  receiver.queueScript(ReceiverScript{});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string taskId = "mx1k2-refused" + std::to_string(i);
    offer(3, taskId);
    if (!cases[i].expected) {
      // No event will reach the sender here, so the wait is on the receiver's side: the offer has
      // been taken and its handling is over. The size is i + 1 because refused and busy offers are
      // recorded as well.
      ASSERT_TRUE(pair.runUntil([&] { return receiver.requests().size() == i + 1 && !receiver.handling(); }));
      continue;
    }
    ASSERT_TRUE(answered(taskId));
    const auto responses = sender.responsesFor(taskId);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_FALSE(responses[0].accepted);
    EXPECT_EQ(responses[0].reason, cases[i].expected);
    // A refusal carries no plan at all, not an empty one.
    EXPECT_TRUE(responses[0].plan.is_null());
    EXPECT_EQ(responses[0].fromClientId, LoopbackPair::kReceiverId);
  }
  offer(3, "mx1k2-after");
  ASSERT_TRUE(answered("mx1k2-after"));
  EXPECT_TRUE(sender.responsesFor("mx1k2-after")[0].accepted);
  // Case 3 is the silent one. Its absence means something only now, after a later answer has
  // arrived.
  EXPECT_TRUE(sender.responsesFor("mx1k2-refused3").empty());
  // Three refusing answers and one acceptance; the silent case is not counted.
  EXPECT_EQ(receiver.counts().answers, 4u);
}

TEST_F(ReceiverDoubleTest, WhileARequestIsHandledAnotherOfferIsBusyAndAnIdenticalOneGetsNoAnswer) {
  ReceiverScript script;
  SignatureRound round;
  // The round keeps the first request open: the sender does not answer signatures by itself in
  // this test, so the double waits on this page while the other offers come in.
  round.indices = {0, 1};
  script.signatureRounds.push_back(round);
  receiver.queueScript(script);

  const TransferTask first = offer(5, "mx1k2-first");
  ASSERT_TRUE(pair.runUntil([&] { return !sender.eventsOf<SignatureRequest>().empty(); }));
  ASSERT_TRUE(receiver.handling());

  // Another task id while one is handled: refused at once, without using a script.
  offer(5, "mx1k2-second");
  ASSERT_TRUE(answered("mx1k2-second"));
  EXPECT_EQ(sender.responsesFor("mx1k2-second")[0].reason, "receiver_busy");
  // The same id and files once more. A refusal here would reach the sender as the answer to the
  // first offer, so the double drops it, and only its counter tells.
  offer(5, "mx1k2-first");
  ASSERT_TRUE(pair.runUntil([&] { return receiver.counts().duplicatesDropped == 1; }));

  // The first request goes on once its page is answered, and is answered once.
  const auto request = sender.eventsOf<SignatureRequest>()[0];
  boost::json::array items;
  for (std::int64_t index : {0, 1}) {
    items.push_back(boost::json::object{{"index", index},
                                        {"fileId", first.fileList()[static_cast<std::size_t>(index)].id},
                                        {"value", nullptr}});
  }
  // The kind, request id and task id must match the open page, or the response would be ignored
  // and the first request would stay open.
  pair.sender().respondFileSignatures(items, "probe", request.requestId, LoopbackPair::kReceiverId,
                                      first.taskId);
  ASSERT_TRUE(answered(first.taskId));
  // Gives a second answer the chance to arrive before the count is checked.
  pair.settle();
  ASSERT_EQ(sender.responsesFor(first.taskId).size(), 1u);
  EXPECT_TRUE(sender.responsesFor(first.taskId)[0].accepted);
  EXPECT_EQ(receiver.counts().busyWhileHandling, 1u);
  // Neither the busy offer nor the duplicate is recorded as a request.
  EXPECT_EQ(receiver.requests().size(), 1u);
  // Null values answer a page.
  EXPECT_EQ(receiver.signaturePages()[0].values,
            (std::map<std::int64_t, std::optional<std::string>>{{0, std::nullopt}, {1, std::nullopt}}));
}

TEST_F(ReceiverDoubleTest, WindowsWaitForTheTestAndPlanRequestsAreAnsweredOnlyForPlannedWindows) {
  ReceiverScript script;
  // Only the first window, inside the acceptance, now goes out by itself.
  script.automaticWindows = false;
  script.marks.completed = {1};
  script.marks.deduplicated = {2};
  script.marks.received = {3};
  // File 4 lies in the first window and file 100 in the second, so each plan must list just one of
  // them.
  script.marks.partialOffsets = {{4, 10}, {100, 7}};
  receiver.queueScript(script);

  const TransferTask task = offer(600, "mx1k2-windows");
  ASSERT_TRUE(answered(task.taskId));
  const auto first = ReceiverTransferPlan::fromJson(sender.responsesFor(task.taskId)[0].plan.as_object());
  EXPECT_EQ(first.preparedThrough, 64);
  EXPECT_TRUE(first.completedBitmap.isSet(1));
  EXPECT_TRUE(first.deduplicatedBitmap.isSet(2));
  ASSERT_TRUE(first.receivedBitmap.has_value());
  EXPECT_TRUE(first.receivedBitmap->isSet(3));
  EXPECT_EQ(first.partialFiles, (std::vector<PartialTransferFile>{{4, task.fileList()[4].id, 10}}));
  // Lets anything still on its way arrive, so that the empty list shows that no window was sent
  // unasked.
  pair.settle();
  EXPECT_TRUE(sender.eventsOf<TransferPlanUpdate>().empty());

  // Plan requests: a window not planned yet and another task get nothing; a planned window is sent again.
  auto ask = [&](std::string taskId, std::int64_t rangeStart) {
    // Takes everything as parameters, since the coroutine runs on after this lambda object is
    // gone.
    auto asking = [](SignalingClient& client, std::string taskId,
                     std::int64_t rangeStart) -> boost::asio::awaitable<void> {
      co_await client.requestReceiverPlan(LoopbackPair::kReceiverId, std::move(taskId), rangeStart);
    };
    spawnLogged(pair.io.get_executor(), asking(pair.sender(), std::move(taskId), rangeStart), "Plan request");
  };
  ask(task.taskId, 64);
  ask("mx1k2-other", 0);
  // The answerable request goes last: once its update is there, the two before it have been dealt
  // with and the count of ignored ones can be checked.
  ask(task.taskId, 0);
  ASSERT_TRUE(pair.runUntil([&] { return sender.count<TransferPlanUpdate>() == 1; }));
  // Sending a window again gives the same plan as the acceptance did, marks included.
  EXPECT_EQ(ReceiverTransferPlan::fromJson(sender.eventsOf<TransferPlanUpdate>()[0].plan.as_object()), first);
  EXPECT_EQ(receiver.counts().planRequestsIgnored, 2u);

  // The test releases the next windows: [64, 576) and [576, 600) are left.
  EXPECT_EQ(receiver.releaseWindows(5), 2);
  ASSERT_TRUE(pair.runUntil([&] { return sender.count<TransferPlanUpdate>() == 3; }));
  // Entry 0 is the window that was sent again above, so the released ones are 1 and 2.
  const auto updates = sender.eventsOf<TransferPlanUpdate>();
  const auto second = ReceiverTransferPlan::fromJson(updates[1].plan.as_object());
  EXPECT_EQ(second.rangeStart, 64);
  EXPECT_EQ(second.preparedThrough, 576);
  EXPECT_EQ(second.partialFiles, (std::vector<PartialTransferFile>{{100, task.fileList()[100].id, 7}}));
  const auto third = ReceiverTransferPlan::fromJson(updates[2].plan.as_object());
  EXPECT_EQ(third.rangeStart, 576);
  EXPECT_EQ(third.preparedThrough, 600);
  // With the list planned to its end nothing is left to release.
  EXPECT_EQ(receiver.releaseWindows(), 0);

  // This start was not planned before the release; a request for it is answered only now.
  ask(task.taskId, 576);
  ASSERT_TRUE(pair.runUntil([&] { return sender.count<TransferPlanUpdate>() == 4; }));
  EXPECT_EQ(ReceiverTransferPlan::fromJson(sender.eventsOf<TransferPlanUpdate>()[3].plan.as_object()), third);
  // The repeats of the windows at 0 and at 576. Released windows are not counted as answers.
  EXPECT_EQ(receiver.counts().planRequestsAnswered, 2u);
}

TEST_F(ReceiverDoubleTest, AnInvalidSignatureResponseIsIgnoredAndTheUnansweredPageFailsAfter60Seconds) {
  // Each case changes one thing in a valid answer to a "probe" page of files 0 and 1.
  struct Case {
    const char* what;
    std::function<void(std::string& taskId, std::string& requestId, std::string& kind,
                       boost::json::array& items)>
        change;
  };
  // Each function receives a complete, valid answer and spoils one part, so the response being
  // ignored can be put down to that part. Together they cover the envelope (kind, task, request)
  // and the items (number, index, file id, value, type).
  const std::vector<Case> cases = {
      {"another kind", [](auto&, auto&, auto& kind, auto&) { kind = "full"; }},
      {"another task", [](auto& taskId, auto&, auto&, auto&) { taskId = "mx1k2-other"; }},
      {"an unknown request", [](auto&, auto& requestId, auto&, auto&) { requestId += "9"; }},
      {"an item missing", [](auto&, auto&, auto&, auto& items) { items.pop_back(); }},
      {"an index twice", [](auto&, auto&, auto&, auto& items) { items[1].as_object()["index"] = 0; }},
      {"an index not asked", [](auto&, auto&, auto&, auto& items) { items[1].as_object()["index"] = 2; }},
      {"a file id that does not match",
       [](auto&, auto&, auto&, auto& items) { items[1].as_object()["fileId"] = "x"; }},
      {"a value of another kind's form",
       [](auto&, auto&, auto&, auto& items) {
         // A well-formed fingerprint, but of the sample kind: the prefix has to fit the kind that
         // the page asked for.
         items[0].as_object()["value"] = "sample-sha256-v3:" + std::string(64, 'a');
       }},
      {"an item that is no object", [](auto&, auto&, auto&, auto& items) { items[0] = 1; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ReceiverScript script;
    SignatureRound round;
    round.indices = {0, 1};
    script.signatureRounds.push_back(round);
    receiver.queueScript(script);
    // Three files, though the page asks for two: index 2 in the case above is a real file of the
    // task that is not on the page.
    const TransferTask task = offer(3, "mx1k2-bad" + std::to_string(i));
    // Events pile up over the loop, so case i waits for i + 1 requests and then reads number i.
    ASSERT_TRUE(pair.runUntil([&] { return sender.count<SignatureRequest>() == i + 1; }));
    const auto request = sender.eventsOf<SignatureRequest>()[i];

    std::string taskId = task.taskId;
    std::string requestId = request.requestId;
    std::string kind = "probe";
    boost::json::array items;
    for (std::size_t index : {0u, 1u}) {
      items.push_back(
          boost::json::object{{"index", index}, {"fileId", task.fileList()[index].id}, {"value", kProbe}});
    }
    cases[i].change(taskId, requestId, kind, items);
    // Read before sending, because the counter also runs on from case to case.
    const auto ignored = receiver.counts().signatureResponsesIgnored;
    pair.sender().respondFileSignatures(items, kind, requestId, LoopbackPair::kReceiverId, taskId);
    ASSERT_TRUE(pair.runUntil([&] { return receiver.counts().signatureResponsesIgnored == ignored + 1; }));
    // An ignored response must not settle the page, which stays open until its time limit.
    EXPECT_FALSE(receiver.signaturePages()[i].values.has_value());

    // The clock has stood still since the page was sent: at 59 seconds there must be no answer
    // yet, and one second more reaches the limit.
    pair.advance(59s);
    EXPECT_TRUE(sender.responsesFor(task.taskId).empty());
    pair.advance(1s);
    ASSERT_TRUE(answered(task.taskId));
    // An unanswered probe page refuses the whole offer. That also ends its handling, so the next
    // case is not met with a busy answer.
    EXPECT_EQ(sender.responsesFor(task.taskId)[0].reason, "destination_unavailable");
    EXPECT_TRUE(receiver.signaturePages()[i].timedOut);
  }
  EXPECT_EQ(receiver.counts().signaturePageTimeouts, cases.size());
}

TEST_F(ReceiverDoubleTest, ALivePhotoPageLeftUnansweredCountsAsNoValuesAndTheAcceptanceFollows) {
  ReceiverScript script;
  SignatureRound round;
  round.kind = "live_photo_sha256";
  round.indices = range(20);
  // Candidates are given per file index; only the item of file 3 may carry the key, as the check
  // of item 2 shows.
  round.candidateFingerprints = {{3, {kProbe}}};
  script.signatureRounds.push_back(round);
  receiver.queueScript(script);

  const TransferTask task = offer(64, "mx1k2-live");
  // Both pages are out although neither has been answered: the second does not wait for the first.
  ASSERT_TRUE(pair.runUntil([&] { return sender.count<SignatureRequest>() == 2; }));
  const auto requests = sender.eventsOf<SignatureRequest>();
  // Pages of this kind hold 16 items, so 20 indices make 16 and 4, and the second page begins at
  // offset 16.
  EXPECT_EQ(requests[0].items.as_array().size(), 16u);
  EXPECT_EQ(requests[1].items.as_array().size(), 4u);
  EXPECT_EQ(requests[1].progressOffset, 16);
  const auto& item = requests[0].items.as_array()[3].as_object();
  EXPECT_EQ(item.at("candidateFingerprints"), (boost::json::array{kProbe}));
  EXPECT_FALSE(requests[0].items.as_array()[2].as_object().contains("candidateFingerprints"));

  // One step of 60 seconds ends both pages, as they were sent without the clock moving in between.
  pair.advance(60s);
  ASSERT_TRUE(answered(task.taskId));
  EXPECT_TRUE(sender.responsesFor(task.taskId)[0].accepted);
  for (const auto& page : receiver.signaturePages()) {
    EXPECT_TRUE(page.timedOut);
    // values is set but empty: the page is settled without any entry. A page answered with nulls
    // would instead have an entry without a value for each index.
    EXPECT_EQ(page.values, (std::map<std::int64_t, std::optional<std::string>>{}));
  }
}

}  // namespace
}  // namespace marrobel
