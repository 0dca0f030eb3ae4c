// Steering an accepted task: pause, resume and cancel from both sides, the status a pause holds, receive
// errors (one per acceptance), interruptions, and events of hostile peers that name the task.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using Status = TransferTaskStatus;

// The first argument is the instance identifier and the second selects the keys. kSender and
// kImpostor therefore share "peer-a" and differ only in keys, while kOther differs from the sender
// in both. A test that must prove the keys are checked needs kImpostor, since kOther could be
// turned away by its identifier alone.
const TestPeer kSender = TestPeer::make("peer-a", 1);
const TestPeer kOther = TestPeer::make("peer-c", 3);
const TestPeer kImpostor = TestPeer::make("peer-a", 7);  // the sender's instance identifier, other keys

// An accepted task on the background-HTTP path: control travels over signaling, so the session is live
// without a peer connection.
void acceptLive(ReceiverFixture& f, const std::string& taskId = "t1") {
  // Address and port are in place before offerAndAccept, because the acceptance happens inside
  // that call and values set afterwards would come too late for it.
  f.messenger.addresses[kSender.instanceId] = "127.0.0.1";
  f.messenger.port = 40123;
  f.offerAndAccept(kSender, taskId, 2, "iOS");
  // A failed ASSERT returns from this helper only, not from the test that called it. The calling
  // test then continues, so the first failure reported is the one to read.
  ASSERT_EQ(f.receiver->activeTask->status, Status::transferring);
  // The tests look for the receiver's controls among the messages the messenger sent. That works
  // only while control travels over signaling, so this is a precondition of controlTypes and not
  // just a check.
  ASSERT_TRUE(TransferReceiverTestAccess::signalingControl(*f.receiver));
}

// The type sits one level down, inside the "control" object. A missing key makes at() throw, which
// fails the test instead of skipping the message. An empty result means that no transfer_control
// has been sent since the fixture was built.
std::vector<std::string> controlTypes(const ReceiverFixture& f) {
  std::vector<std::string> out;
  for (const auto& sent : f.messenger.sentOf("transfer_control")) {
    out.emplace_back(sent.message.at("control").at("type").as_string());
  }
  return out;
}

// Unlike transfer_control, a task_control message carries its action at the top level. A local
// pause, resume or cancel sends one message of each kind, which is why the tests compare both
// lists.
std::vector<std::string> taskActions(const ReceiverFixture& f) {
  std::vector<std::string> out;
  for (const auto& sent : f.messenger.sentOf("task_control"))
    out.emplace_back(sent.message.at("action").as_string());
  return out;
}

// The text depends on the exception's type and, for some types, on its message too.
// PlatformError("other") falls back to the general save text, and "disk full" to the general write
// text. A StateError's own message is passed through unchanged, and a plain runtime_error ends at
// the catch-all text.
TEST(TransferReceiverStatus, ReceiveFailureMessagesFollowTheKindOfFailure) {
  struct Case {
    std::exception_ptr failure;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(PlatformError("publish_failed")), receiver_text::kPublishFailed},
      {std::make_exception_ptr(PlatformError("live_photo_missing")), receiver_text::kStagingMissing},
      {std::make_exception_ptr(PlatformError("other")), receiver_text::kSaveFailed},
      {std::make_exception_ptr(FileSystemError("The Live Photo resources are incomplete")),
       receiver_text::kLivePhotoIncomplete},
      {std::make_exception_ptr(FileSystemError("disk full")), receiver_text::kWriteFailed},
      {std::make_exception_ptr(StateError("The receive task was interrupted")),
       "The receive task was interrupted"},
      {std::make_exception_ptr(FormatError("invalid_frame")), receiver_text::kInvalidData},
      {std::make_exception_ptr(std::runtime_error("x")), receiver_text::kReceiveFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(receiveFailureMessage(c.failure), c.text);
}

TEST(TransferReceiverStatus, APauseHoldsTheStatusAgainstTheDataPath) {
  ReceiverFixture f;
  acceptLive(f);
  f.call(f.receiver->pause());
  EXPECT_EQ(f.receiver->activeTask->status, Status::paused);
  // Memory and store are checked separately, because the pause has to reach the saved record as
  // well as the active task.
  EXPECT_EQ(f.stored("t1")->status, Status::paused);
  EXPECT_EQ(controlTypes(f), (std::vector<std::string>{"receiver_paused"}));
  EXPECT_EQ(taskActions(f), (std::vector<std::string>{"pause"}));

  // Plays the part of the data path reporting progress after the pause. The call completes
  // normally, but the paused status wins over the transferring it asks for.
  f.call(TransferReceiverTestAccess::updateStatus(*f.receiver, Status::transferring));
  EXPECT_EQ(f.receiver->activeTask->status, Status::paused);

  // The sender's resume does not lift this device's pause; the local resume does.
  f.emit(taskControl(kSender, "t1", "pause"));
  f.emit(taskControl(kSender, "t1", "resume"));
  EXPECT_EQ(f.receiver->activeTask->status, Status::paused);
  // A paused status alone does not make a task resumable in place. The same query is true for the
  // direct TCP task in the next test, whose listener is still open.
  EXPECT_TRUE(f.receiver->canResumeLiveTask("t1") == false);  // the background path dropped its offer
}

TEST(TransferReceiverControl, TheSenderPausesAndResumesTheLiveTask) {
  ReceiverFixture f;
  f.messenger.addresses[kSender.instanceId] = "127.0.0.1";
  f.offerAndAccept(kSender, "t1", 2, "Linux");  // direct TCP: the listener keeps the path live
  ASSERT_EQ(f.receiver->activeTask->status, Status::transferring);

  // The pause arrives as a transfer control and the resume below as a task control. Both kinds
  // have to act on the same pause, or the resume would leave the task paused.
  f.emit(transferControl(kSender, "t1", {{"type", "sender_paused"}}));
  EXPECT_EQ(f.receiver->activeTask->status, Status::paused);
  EXPECT_TRUE(f.receiver->canResumeLiveTask("t1"));
  f.emit(taskControl(kSender, "t1", "resume"));
  EXPECT_EQ(f.receiver->activeTask->status, Status::transferring);
  EXPECT_EQ(f.stored("t1")->status, Status::transferring);
  // Nothing goes back for the sender's own pause and resume.
  EXPECT_TRUE(controlTypes(f).empty());

  // A local pause and resume tell the sender.
  f.call(f.receiver->pause());
  f.call(f.receiver->resume());
  EXPECT_EQ(f.receiver->activeTask->status, Status::transferring);
  // Both lists cover the whole test, not just the last two calls. Since they hold only the local
  // pair, the sender's earlier pause and resume were not echoed.
  EXPECT_EQ(controlTypes(f), (std::vector<std::string>{"receiver_paused", "receiver_resumed"}));
  EXPECT_EQ(taskActions(f), (std::vector<std::string>{"pause", "resume"}));
}

TEST(TransferReceiverControl, CancellationFromEitherSide) {
  {
    // Each block builds its own fixture, so messages and stored tasks of one case cannot reach the
    // next. The trace names the block in a failure message.
    SCOPED_TRACE("local");
    ReceiverFixture f;
    acceptLive(f);
    f.call(f.receiver->cancel());
    EXPECT_EQ(f.receiver->activeTask->status, Status::canceled);
    EXPECT_EQ(f.stored("t1")->status, Status::canceled);
    EXPECT_EQ(controlTypes(f), (std::vector<std::string>{"receiver_canceled"}));
    EXPECT_EQ(taskActions(f), (std::vector<std::string>{"cancel"}));
    // A second cancel of a canceled task does nothing and sends nothing.
    const auto sent = f.messenger.sent.size();
    f.call(f.receiver->cancel());
    // The total is compared without filtering by kind, so an extra message of whatever type would
    // show up here.
    EXPECT_EQ(f.messenger.sent.size(), sent);
    // The canceled task is refused when offered again.
    f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 2)));
    EXPECT_EQ(f.responses().back().at("reason").as_string(), "receiver_canceled");
  }
  {
    SCOPED_TRACE("by the sender");
    ReceiverFixture f;
    acceptLive(f);
    f.emit(transferControl(kSender, "t1", {{"type", "sender_canceled"}}));
    EXPECT_EQ(f.receiver->activeTask->status, Status::canceled);
    EXPECT_EQ(f.receiver->activeTask->errorMessage, std::string(receiver_text::kSenderCanceled));
    // The sender already knows that it canceled, so neither kind of control goes back. A local
    // cancel sends one of each.
    EXPECT_TRUE(controlTypes(f).empty());
    EXPECT_TRUE(taskActions(f).empty());
  }
  {
    SCOPED_TRACE("the pending request, by the sender and by the user");
    ReceiverFixture f;
    // The offer is emitted but not accepted, so it is still a pending request when the cancel
    // arrives and there is no session to close.
    f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
    f.emit(taskControl(kSender, "t1", "cancel"));
    EXPECT_FALSE(f.receiver->pendingRequest.has_value());
    EXPECT_EQ(f.stored("t1")->status, Status::canceled);
    EXPECT_EQ(f.stored("t1")->errorMessage, std::string(receiver_text::kSenderCanceled));

    // A new identifier and digest keep the canceled t1 out of the second case.
    f.emit(transferRequest(kSender, manifestHeader("t2", hexDigest('b'), 1)));
    f.call(f.receiver->rejectPending());
    EXPECT_EQ(f.responses().back().at("reason").as_string(), "user_rejected");
    // A rejection by the user is stored as canceled. The reason in the response is what tells it
    // apart from other refusals.
    EXPECT_EQ(f.stored("t2")->status, Status::canceled);
  }
  {
    SCOPED_TRACE("a stored task that is neither active nor pending");
    ReceiverFixture f;
    // The task is written straight to the store without an offer, so the receiver holds it neither
    // as active nor as pending. The cancel can take effect only through the stored record.
    TransferTask task =
        makeTask("t9", Status::waitingConnection, {makeFile("f0", "file0.txt", 10)}, std::nullopt);
    // The record names its peer by identifier and by both keys. The cancel is matched against
    // these, so all of them must be the sender's for the second cancel below to be accepted.
    task.destinationInstanceId = kSender.instanceId;
    task.destinationDeviceKey = kSender.deviceKey;
    task.destinationIdentityPublicKey = kSender.identityPublicKey;
    f.run(f.store->upsert(task));
    // The impostor has to go first. After the real cancel the status would be canceled either way,
    // and the check would prove nothing.
    f.emit(taskControl(kImpostor, "t9", "cancel"));
    EXPECT_EQ(f.stored("t9")->status, Status::waitingConnection);
    f.emit(taskControl(kSender, "t9", "cancel"));
    EXPECT_EQ(f.stored("t9")->status, Status::canceled);
  }
}

// Events for the task from a device that is not its sender, or from its instance identifier with other keys,
// change nothing.
TEST(TransferReceiverControl, HostilePeersCannotSteerAnotherDevicesTask) {
  struct Case {
    const char* name;
    // The event is built from a peer, so the same message can be sent under each identity. Only
    // the origin changes between runs.
    std::function<PeerEvent(const TestPeer&)> event;
  };
  const std::vector<Case> cases = {
      {"task control cancel", [](const TestPeer& p) -> PeerEvent { return taskControl(p, "t1", "cancel"); }},
      {"task control pause", [](const TestPeer& p) -> PeerEvent { return taskControl(p, "t1", "pause"); }},
      {"control sender_canceled",
       [](const TestPeer& p) -> PeerEvent {
         return transferControl(p, "t1", {{"type", "sender_canceled"}});
       }},
      {"control sender_paused",
       [](const TestPeer& p) -> PeerEvent {
         return transferControl(p, "t1", {{"type", "sender_paused"}});
       }},
      {"control source_unavailable",
       [](const TestPeer& p) -> PeerEvent {
         // Index 0 and "f0" belong together, so the content is valid and the origin is the only
         // ground for ignoring it. If it were applied, the first file's disposition would no
         // longer be pending.
         return transferControl(p, "t1",
                                {{"type", "source_unavailable"},
                                 {"fileIndex", 0},
                                 {"fileId", "f0"},
                                 {"reason", "source_deleted"}});
       }},
      {"signal",
       [](const TestPeer& p) -> PeerEvent {
         // An applied offer would show as a peer connection being made, which the peersMade check
         // below rules out.
         Signal signal;
         signal.taskId = "t1";
         signal.signal =
             boost::json::object{{"description", boost::json::object{{"type", "offer"}, {"sdp", "v=0"}}}};
         return fromPeer(p, signal);
       }},
  };
  // Two identities times six events give twelve runs, each with a fresh fixture and a live task,
  // so an earlier event cannot hide the effect of a later one.
  for (const TestPeer& attacker : {kImpostor, kOther}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + attacker.instanceId);
      ReceiverFixture f;
      acceptLive(f);
      f.emit(c.event(attacker));
      EXPECT_EQ(f.receiver->activeTask->status, Status::transferring);
      EXPECT_EQ(f.receiver->activeTask->fileList()[0].disposition, TransferFileDisposition::pending);
      EXPECT_EQ(f.peersMade, 0);
    }
  }
  {
    SCOPED_TRACE("cancel of the pending request with other keys");
    ReceiverFixture f;
    f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
    f.emit(taskControl(kImpostor, "t1", "cancel"));
    EXPECT_TRUE(f.receiver->pendingRequest.has_value());
    // waitingReceiver is the stored status of an offer the user has not answered. It must survive
    // together with the pending request, so that the user can still accept.
    EXPECT_EQ(f.stored("t1")->status, Status::waitingReceiver);
  }
}

TEST(TransferReceiverControl, TheSendersSourceUnavailableMarksTheFileOnTheChain) {
  ReceiverFixture f;
  acceptLive(f);
  f.emit(transferControl(
      kSender, "t1",
      {{"type", "source_unavailable"}, {"fileIndex", 1}, {"fileId", "f1"}, {"reason", "source_changed"}}));
  // The step runs on the receive chain, which is no message handler: settling alone does not wait for its
  // part deletion and store write, which a loaded machine can stretch.
  f.waitUntil([&] {
    // The record is copied out once per poll, and the optional is tested before it is read, so a
    // record not found counts as "not yet".
    const std::optional<TransferTask> stored = f.stored("t1");
    return stored && stored->fileList()[1].disposition == TransferFileDisposition::sourceChanged;
  });
  const TransferFile& file = f.receiver->activeTask->fileList()[1];
  EXPECT_EQ(file.disposition, TransferFileDisposition::sourceChanged);
  EXPECT_TRUE(file.skipped);
  EXPECT_EQ(f.stored("t1")->fileList()[1].disposition, TransferFileDisposition::sourceChanged);

  // An index and identifier that do not match are invalid data: the task ends incomplete.
  f.emit(transferControl(
      kSender, "t1",
      {{"type", "source_unavailable"}, {"fileIndex", 0}, {"fileId", "f1"}, {"reason", "source_deleted"}}));
  f.waitUntil([&] { return f.receiver->activeTask->status == Status::incomplete; });
  EXPECT_EQ(f.receiver->activeTask->status, Status::incomplete);
  EXPECT_EQ(f.receiver->activeTask->errorMessage, std::string(receiver_text::kInvalidData));
}

TEST(TransferReceiverErrors, OnlyTheFirstReceiveErrorOfAnAcceptanceActs) {
  ReceiverFixture f;
  acceptLive(f);
  TransferReceiverTestAccess::handleReceiveError(*f.receiver,
                                                 std::make_exception_ptr(FormatError("bad_frame")));
  TransferReceiverTestAccess::handleReceiveError(*f.receiver, std::make_exception_ptr(SocketError("reset")));
  f.settle();
  // The two errors lead to different ends, which shows which one acted. The FormatError ends the
  // task as incomplete, while a SocketError alone would leave it waitingConnection, as the next
  // test shows.
  EXPECT_EQ(f.receiver->activeTask->status, Status::incomplete);
  EXPECT_EQ(f.receiver->activeTask->errorMessage, std::string(receiver_text::kInvalidData));
  EXPECT_EQ(controlTypes(f), (std::vector<std::string>{"receiver_error"}));
  // The sender is told the same text that the task keeps as its error message.
  EXPECT_EQ(f.messenger.sentOf("transfer_control")[0].message.at("control").at("message").as_string(),
            std::string(receiver_text::kInvalidData));
}

TEST(TransferReceiverErrors, ARecoverableErrorWaitsForAConnectionAndAPausedTaskStaysPaused) {
  {
    ReceiverFixture f;
    acceptLive(f);
    TransferReceiverTestAccess::handleReceiveError(*f.receiver,
                                                   std::make_exception_ptr(SocketError("reset")));
    f.settle();
    EXPECT_EQ(f.receiver->activeTask->status, Status::waitingConnection);
    // Waiting for a connection is not a failure: no error text is kept and the sender gets no
    // receiver_error.
    EXPECT_FALSE(f.receiver->activeTask->errorMessage.has_value());
    EXPECT_TRUE(controlTypes(f).empty());
    // A local resume after the session closed does nothing.
    f.call(f.receiver->resume());
    EXPECT_EQ(f.receiver->activeTask->status, Status::waitingConnection);
  }
  {
    ReceiverFixture f;
    acceptLive(f);
    f.call(f.receiver->pause());
    // The session fails while the task is paused. The pause outranks waitingConnection, so the
    // user's choice is not lost with the connection.
    TransferReceiverTestAccess::handleReceiveError(*f.receiver, std::make_exception_ptr(TimeoutError()));
    f.settle();
    EXPECT_EQ(f.receiver->activeTask->status, Status::paused);
  }
}

TEST(TransferReceiverErrors, ASilentSenderEndsTheSessionAfterTwoMinutesUnlessPaused) {
  ReceiverFixture f;
  acceptLive(f);
  // With a limit of 120 seconds this stops at 110. The sender's message then restarts the count,
  // so 60 more seconds leave the task transferring although 170 have passed since acceptance. The
  // last 60 bring the silence to 120 and end the session.
  f.advance(TransferReceiver::kSilenceLimit - std::chrono::seconds(10));
  // The sender speaks: the silence starts again.
  f.emit(transferControl(kSender, "t1", {{"type", "unknown_progress"}}));
  f.advance(std::chrono::seconds(60));
  EXPECT_EQ(f.receiver->activeTask->status, Status::transferring);
  f.advance(std::chrono::seconds(60));
  EXPECT_EQ(f.receiver->activeTask->status, Status::waitingConnection);

  ReceiverFixture g;
  acceptLive(g);
  g.call(g.receiver->pause());
  // Twice the limit is 240 seconds, well past the point where an unpaused task would have moved to
  // waitingConnection.
  g.advance(TransferReceiver::kSilenceLimit * 2);
  EXPECT_EQ(g.receiver->activeTask->status, Status::paused);
}

TEST(TransferReceiverChain, StepsOfAnEndedSessionAreDropped) {
  ReceiverFixture f;
  acceptLive(f);
  int ran = 0;
  // The counter is captured by reference, so both queued copies of the step add to the same
  // number.
  auto step = [&ran]() -> boost::asio::awaitable<void> {
    ++ran;
    co_return;
  };
  // Queued in the live session, run in order.
  f.call(TransferReceiverTestAccess::enqueueOnChain(*f.receiver, step));
  EXPECT_EQ(ran, 1);
  // Queued, then the session ends before the step runs.
  auto queued = marrobel::testing::start(f.io, TransferReceiverTestAccess::enqueueOnChain(*f.receiver, step));
  // Both operations are only started here, the step first and the close second, and the wait below
  // drives them together. Using call for the step would run it to its end before the session
  // closes, as in the first half.
  auto closed = marrobel::testing::start(f.io, TransferReceiverTestAccess::closePeer(*f.receiver));
  // The dropped step's awaitable must still finish. If it did not, whoever awaits a step would
  // hang when the session ends.
  f.waitUntil([&] { return queued->done && closed->done; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace marrobel::receiving::testing

namespace marrobel::receiving::testing {
namespace {

TEST(TransferReceiverControl, APausedTaskGivesWayToTheNextAcceptedOneAndKeepsItsState) {
  ReceiverFixture f;
  f.messenger.addresses[kSender.instanceId] = "127.0.0.1";
  f.messenger.addresses[kOther.instanceId] = "127.0.0.1";
  f.offerAndAccept(kSender, "t1", 2, "Linux");
  f.call(f.receiver->pause());
  ASSERT_EQ(f.receiver->activeTask->status, TransferTaskStatus::paused);

  // A paused task does not hold the receiver: another sender's offer waits for the user and is accepted.
  f.emit(transferRequest(kOther, manifestHeader("t2", hexDigest('b'), 1)));
  // Fatal on purpose, because acceptPending below needs a request to accept.
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  f.call(f.receiver->acceptPending((f.dir / "second").string()));
  // The active slot now holds t2, so from here on t1 can be observed only through the store.
  ASSERT_EQ(f.receiver->activeTask->taskId, "t2");
  EXPECT_EQ(f.receiver->activeTask->status, TransferTaskStatus::transferring);
  EXPECT_EQ(f.stored("t1")->status, TransferTaskStatus::paused);
  // The first task's sender can no longer steer anything: its controls name a task that is not active.
  f.emit(taskControl(kSender, "t1", "resume"));
  // Had the resume been applied by identifier alone, the stored t1 would have left paused or taken
  // the active slot back from t2.
  EXPECT_EQ(f.stored("t1")->status, TransferTaskStatus::paused);
  EXPECT_EQ(f.receiver->activeTask->taskId, "t2");
}

}  // namespace
}  // namespace marrobel::receiving::testing
