/*
 * Runs a sender from its start through the receiver's answer, and checks which status and error
 * text each event leaves in the active task and in the store. A table covers short event
 * sequences, each row with its own sender and store; the tests after it cover competing starts,
 * restarts, timers, foreign origins, the choice of transport and disposal. A start sends the
 * offer, then the receiver's events move the session on or renew its deadline. When the time runs
 * out, the task waits for a connection and can be started again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "unit/sending/sender_test_support.hpp"

namespace marrobel::testing {
namespace {

const std::string kWaiting = "Waiting for the device to reconnect";

// One row of the session's state table: a task of a delivery mode, what happens to it, and what the sender
// then holds and stores.
struct StateCase {
  std::string name;
  TransferDeliveryMode mode;
  // Runs after the start, so an empty function checks what the start alone leaves behind.
  std::function<void(SenderHarness&, const TransferTask&)> events;
  TransferTaskStatus status;
  std::optional<std::string> error;  // the stored text, exactly
  // Drops as soon as the offer is delivered, although the answer is still due: the deferred,
  // delivered row expects waitingReceiver together with false.
  bool awaitingResponse;
};

TEST(SenderStateTable, EveryEventGivesItsStatusAndText) {
  const auto plan = [](const TransferTask& task, std::int64_t start, std::int64_t end) {
    return boost::json::value(emptyPlan(task, start, end).toJson());
  };
  const auto unavailable = [](const TransferTask& task, std::string reason, std::string message, bool own) {
    TransferUnavailable event;
    // With own set, the event keeps its default origin, as a report raised on the sender's side
    // and not sent by the receiver. The sender acts on it all the same, as the receiver_offline
    // row shows.
    if (!own) static_cast<PeerEventOrigin&>(event) = receiverOrigin();
    event.taskId = task.taskId;
    event.reason = std::move(reason);
    event.message = std::move(message);
    return event;
  };
  // The task id is optional because an error can concern the connection as a whole. Without an id,
  // or with that of another task, the session stays as it is.
  const auto error = [](std::optional<std::string> taskId, std::string code) {
    PeerErrorEvent event;
    event.taskId = std::move(taskId);
    event.code = std::move(code);
    return event;
  };
  using S = TransferTaskStatus;
  const auto immediate = TransferDeliveryMode::immediate;
  const auto whenAvailable = TransferDeliveryMode::whenAvailable;
  const std::vector<StateCase> cases = {
      {"immediate start", immediate, [](SenderHarness&, const TransferTask&) {}, S::waitingReceiver,
       std::nullopt, true},
      {"deferred start", whenAvailable, [](SenderHarness&, const TransferTask&) {}, S::waitingConnection,
       std::nullopt, true},
      {"deferred, delivered", whenAvailable,
       [](SenderHarness& t, const TransferTask& task) { t.emit(delivered(task.taskId)); }, S::waitingReceiver,
       std::nullopt, false},
      {"no answer within 30 s", immediate, [](SenderHarness& t, const TransferTask&) { t.advance(30s); },
       S::waitingConnection, kWaiting, false},
      {"no answer within 30 s of the delivery", whenAvailable,
       [](SenderHarness& t, const TransferTask& task) {
         // The 30 seconds count from the delivery, not from the start: 20 + 29 = 49 seconds after
         // the start the task still waits, and the 50th second ends it.
         t.advance(20s);
         t.emit(delivered(task.taskId));
         t.advance(29s);
         // A failed ASSERT leaves only this lambda; the checks in the loop below still run for the
         // row.
         ASSERT_EQ(t.sender->activeTask->status, S::waitingReceiver);
         t.advance(1s);
       },
       S::waitingConnection, kWaiting, false},
      {"receiver offline", immediate,
       [&](SenderHarness& t, const TransferTask& task) {
         // An offline receiver, an interrupted manifest and a manifest timeout are passing
         // troubles. They leave the task waiting for a connection with the same text as a missing
         // answer, whether the report is the sender's own or the receiver's.
         t.emit(unavailable(task, "receiver_offline", "", true));
       },
       S::waitingConnection, kWaiting, false},
      {"manifest interrupted", immediate,
       [&](SenderHarness& t, const TransferTask& task) {
         t.emit(unavailable(task, "manifest_interrupted", "", true));
       },
       S::waitingConnection, kWaiting, false},
      {"manifest timed out", immediate,
       [&](SenderHarness& t, const TransferTask& task) {
         t.emit(unavailable(task, "manifest_timeout", "", false));
       },
       S::waitingConnection, kWaiting, false},
      {"manifest rejected", immediate,
       [&](SenderHarness& t, const TransferTask& task) {
         // This reason is final, so the task ends incomplete. The event has no message, so the
         // text is built from the reason; an empty reason reads as Unknown reason in the next row.
         t.emit(unavailable(task, "manifest_rejected", "", false));
       },
       S::incomplete, "The receiver rejected the transfer: manifest_rejected", false},
      {"unavailable without reason", immediate,
       [&](SenderHarness& t, const TransferTask& task) { t.emit(unavailable(task, "", "", true)); },
       S::incomplete, "The receiver rejected the transfer: Unknown reason", false},
      {"unavailable with a message", immediate,
       [&](SenderHarness& t, const TransferTask& task) {
         // A message that comes with the event is stored as it stands, and the reason does not
         // appear in the text.
         t.emit(unavailable(task, "manifest_too_large", "A manifest page is too large to send", true));
       },
       S::incomplete, "A manifest page is too large to send", false},
      {"busy", immediate,
       [](SenderHarness& t, const TransferTask& task) { t.emit(refusal(task.taskId, "receiver_busy")); },
       S::waitingConnection, "Receiver busy", false},
      {"declined", immediate,
       [](SenderHarness& t, const TransferTask& task) { t.emit(refusal(task.taskId, "declined")); },
       S::incomplete, "The other device did not accept this transfer", false},
      {"declined without reason", immediate,
       [](SenderHarness& t, const TransferTask& task) { t.emit(refusal(task.taskId, std::nullopt)); },
       S::incomplete, "The other device did not accept this transfer", false},
      {"task identifier taken on the receiver", immediate,
       [](SenderHarness& t, const TransferTask& task) { t.emit(refusal(task.taskId, "task_conflict")); },
       S::incomplete, "The other device already holds a transfer with this identifier from another device",
       false},
      {"accepted without plan", immediate,
       [](SenderHarness& t, const TransferTask& task) { t.emit(acceptance(task.taskId, nullptr)); },
       S::incomplete, "The receiver did not return a valid resume plan", false},
      {"accepted, plan from index 1", immediate,
       [&](SenderHarness& t, const TransferTask& task) { t.emit(acceptance(task.taskId, plan(task, 1, 3))); },
       S::incomplete,
       "The receiver returned an invalid resume plan: FormatException: initial_plan_must_start_at_zero",
       false},
      {"accepted, plan applied, data connection offered", immediate,
       [&](SenderHarness& t, const TransferTask& task) { t.emit(acceptance(task.taskId, plan(task, 0, 3))); },
       S::connecting, std::nullopt, false},
      {"target unavailable", immediate,
       [&](SenderHarness& t, const TransferTask& task) { t.emit(error(task.taskId, "target_unavailable")); },
       S::waitingConnection, kWaiting, false},
      {"other signaling error", immediate,
       [&](SenderHarness& t, const TransferTask& task) { t.emit(error(task.taskId, "protocol_error")); },
       S::failed, "The connection failed: protocol_error", false},
      {"error without task", immediate,
       [&](SenderHarness& t, const TransferTask&) { t.emit(error(std::nullopt, "protocol_error")); },
       S::waitingReceiver, std::nullopt, true},
      {"error of another task", immediate,
       [&](SenderHarness& t, const TransferTask&) { t.emit(error("other-task", "protocol_error")); },
       S::waitingReceiver, std::nullopt, true},
      {"canceled by the receiver", immediate,
       [](SenderHarness& t, const TransferTask& task) {
         // The receiver can cancel before it has answered: the offer is delivered here, but no
         // acceptance has come.
         t.emit(delivered(task.taskId));
         TaskControl control = fromReceiver(TaskControl{});
         control.taskId = task.taskId;
         control.action = "cancel";
         t.emit(control);
       },
       S::incomplete, "The other device canceled the transfer", false},
      {"paused wins over an interruption", immediate,
       [](SenderHarness& t, const TransferTask&) {
         // Without the pause, 30 seconds without an answer would give waitingConnection and the
         // reconnect text. With it the same timeout gives paused and no error, so a pause by the
         // user does not look like a fault.
         TransferSenderTestAccess::setPausedLocally(*t.sender, true);
         t.advance(30s);
       },
       S::paused, std::nullopt, false},
  };
  for (const StateCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh sender and store for each row.
    auto fixture = std::make_unique<SenderHarness>();
    // The row's position in the table gives the id: row 0 uses task-0. This works because row is a
    // reference into the vector and not a copy.
    const TransferTask task = senderTask("task-" + std::to_string(&row - cases.data()), 3, row.mode);
    // The stored task carries an earlier error text; a start clears it.
    const TransferTask withError =
        task.copyWith({.errorMessage = std::string("Earlier failure")}, task.updatedAt);
    fixture->storeAndStart(withError);
    row.events(*fixture, task);
    ASSERT_TRUE(fixture->sender->activeTask);
    EXPECT_EQ(fixture->sender->activeTask->status, row.status);
    EXPECT_EQ(fixture->sender->activeTask->errorMessage, row.error);
    EXPECT_EQ(fixture->sender->awaitingReceiverResponse, row.awaitingResponse);
    // Checked apart from the active task, since a status that was set in memory but never written
    // would otherwise go unnoticed.
    const TransferTask kept = fixture->stored(task.taskId);
    EXPECT_EQ(kept.status, row.status);
    EXPECT_EQ(kept.errorMessage, row.error);
    // Each session sends its offer once and, besides the data connection's signals, nothing else.
    std::vector<std::string> types = fixture->messenger.types();
    // A row that gets as far as the data connection also sends signals, whose number does not
    // matter here. With them taken out, a second offer or any other message still fails the
    // comparison.
    std::erase(types, "signal");
    EXPECT_EQ(types, std::vector<std::string>{"transfer_offer"});
    EXPECT_EQ(fixture->messenger.sent[0].peer, kReceiver);
  }
}

class SenderSessionTest : public SenderTest {};

TEST_F(SenderSessionTest, SecondTaskIsRefusedWhileTheFirstIsLiveAndStartsOnceItIsPaused) {
  const TransferTask first = senderTask("task-a", 2);
  const TransferTask second = senderTask("task-b", 2);
  storeAndStart(first);
  await(store->upsert(second));
  try {
    await(sender->startOrResume(second));
    // FAIL returns from the test and throws nothing, so the handler below cannot mistake it for
    // the expected StateError.
    FAIL() << "a second task started while the first was live";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "Finish or pause the current transfer first");
  }
  EXPECT_EQ(sender->activeTask->taskId, "task-a");
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
  EXPECT_EQ(offers(), 1u);

  // Paused, the first task no longer holds the sender.
  TransferSenderTestAccess::setPausedLocally(*sender, true);
  advance(30s);
  ASSERT_EQ(sender->activeTask->status, TransferTaskStatus::paused);
  await(sender->startOrResume(second));
  EXPECT_EQ(sender->activeTask->taskId, "task-b");
  // Starting the second task must not touch the stored state of the first, or it could no longer
  // be resumed as a paused one.
  EXPECT_EQ(stored("task-a").status, TransferTaskStatus::paused);
  ASSERT_EQ(offers(), 2u);
  EXPECT_EQ(messenger.sentOf("transfer_offer")[1].message.at("taskId").as_string(), "task-b");
}

TEST_F(SenderSessionTest, TwoCallsDuringOneStartShareItAndSendOneOffer) {
  const TransferTask task = senderTask("task-a", 2);
  const TransferTask other = senderTask("task-b", 2);
  await(store->upsert(task));
  // Both calls are launched before either is awaited. The second finds a start under way and joins
  // it, so it ends without an error even though it named task-b, and task-b is not started. Once
  // the first start is complete, such a call is refused with a StateError, as the test above
  // shows.
  auto firstCall = start(core, sender->startOrResume(task));
  auto secondCall = start(core, sender->startOrResume(other));
  ASSERT_TRUE(runUntil(core, [&] { return firstCall->done && secondCall->done; }));
  EXPECT_FALSE(firstCall->error);
  EXPECT_FALSE(secondCall->error);
  EXPECT_EQ(offers(), 1u);
  EXPECT_EQ(sender->activeTask->taskId, "task-a");
}

TEST_F(SenderSessionTest, FilesWhoseSourceChangedAreResetAndStoredWithTheTask) {
  TransferTask task = senderTask("task-a", 3);
  std::vector<TransferFile> files = task.fileList().toVector();
  // A changed source makes the 400 bytes counted so far worthless, as they belong to the old
  // content. The start therefore sets the file back to pending with 0 bytes and no longer skips
  // it.
  files[0] = files[0].copyWith(
      {.acknowledgedBytes = 400, .disposition = TransferFileDisposition::sourceChanged, .skipped = true});
  files[2] = files[2].copyWith(
      {.acknowledgedBytes = 0, .disposition = TransferFileDisposition::sourceDeleted, .skipped = true});
  // The counterpart: the source of this file is unchanged, so its 300 bytes must survive the
  // start.
  files[1] = files[1].copyWith({.acknowledgedBytes = 300, .disposition = TransferFileDisposition::partial});
  task = task.copyWith({.files = makeTransferFileList(files)}, task.updatedAt);
  storeAndStart(task);

  const TransferTask kept = stored("task-a");
  for (int index : {0, 2}) {
    SCOPED_TRACE(index);
    const TransferFile& file = kept.fileList()[static_cast<std::size_t>(index)];
    EXPECT_EQ(file.disposition, TransferFileDisposition::pending);
    EXPECT_EQ(file.acknowledgedBytes, 0);
    EXPECT_FALSE(file.skipped);
  }
  EXPECT_EQ(kept.fileList()[1].disposition, TransferFileDisposition::partial);
  EXPECT_EQ(kept.fileList()[1].acknowledgedBytes, 300);
  // Compares the contents of the two lists, so the reset must have reached the active task and the
  // store alike.
  EXPECT_EQ(*sender->activeTask->files, *kept.files);
}

TEST_F(SenderSessionTest, AnUnchangedTaskStoresOnlyItsRow) {
  const TransferTask task = senderTask("task-a", 2);
  await(store->upsert(task));
  // The caller's copy counts bytes the store never saw: a start that stored the files would write them.
  std::vector<TransferFile> files = task.fileList().toVector();
  files[0] = files[0].copyWith({.acknowledgedBytes = 700, .disposition = TransferFileDisposition::partial});
  const TransferTask callerCopy = task.copyWith({.files = makeTransferFileList(files)}, task.updatedAt);
  await(sender->startOrResume(callerCopy));

  const TransferTask kept = stored("task-a");
  // The new status shows that the start did write the task's row. The 0 bytes below therefore mean
  // that the files were left out, not that nothing was stored.
  EXPECT_EQ(kept.status, TransferTaskStatus::waitingReceiver);
  EXPECT_EQ(kept.fileList()[0].acknowledgedBytes, 0);
  EXPECT_EQ(kept.fileList()[0].disposition, TransferFileDisposition::pending);
}

TEST_F(SenderSessionTest, AStartTheStoreRefusesLeavesNoLiveTaskBehind) {
  const TransferTask task = senderTask("task-a", 2);
  await(store->upsert(task));
  // The store never rewrites a task for another peer identity.
  TransferTask otherPeer = task;
  // The id stays the same and the destination key differs, so the store finds its task and refuses
  // the write.
  otherPeer.destinationDeviceKey = "device-key-c";
  EXPECT_THROW(await(sender->startOrResume(otherPeer)), StateError);
  // The sender must let go of the task when the write fails. If it stayed live, the start of
  // task-b below would be refused until task-a was finished or paused.
  EXPECT_FALSE(sender->activeTask);
  EXPECT_FALSE(sender->awaitingReceiverResponse);
  EXPECT_EQ(offers(), 0u);

  storeAndStart(senderTask("task-b", 2));
  EXPECT_EQ(sender->activeTask->taskId, "task-b");
  EXPECT_EQ(offers(), 1u);
  // The timer of the new session also works as usual after the failed start.
  advance(30s);
  EXPECT_EQ(stored("task-b").status, TransferTaskStatus::waitingConnection);
}

// Events that name the task but do not come from its receiver, on a connection with its recorded keys, are
// not the receiver's word.
TEST_F(SenderSessionTest, EventsFromAnyoneButTheTaskReceiverAreIgnored) {
  struct Origin {
    std::string name;
    PeerEventOrigin origin;
  };
  // The first three rows differ from the receiver in a single field, so leaving out one of the
  // three comparisons lets a row through. The last has the right instance and empty keys, which
  // must not pass as a match.
  const std::vector<Origin> origins = {
      {"another device", {"instance-c", kReceiverDeviceKey, kReceiverIdentityKey}},
      {"another device key", {kReceiver, "device-key-c", kReceiverIdentityKey}},
      {"another identity key", {kReceiver, kReceiverDeviceKey, "identity-key-c"}},
      {"no keys", {kReceiver, "", ""}},
  };
  const TransferTask task = senderTask("task-a", 3);
  storeAndStart(task);
  // The plan is valid and covers all 3 files, so an acceptance that carries it can be turned down
  // only for its origin.
  const auto plan = boost::json::value(emptyPlan(*sender->activeTask, 0, 3).toJson());
  for (const Origin& origin : origins) {
    SCOPED_TRACE(origin.name);
    // Takes the event by value and replaces the origin that helpers such as refusal have filled
    // in, while the rest of the event stays as it was.
    const auto from = [&](auto event) {
      static_cast<PeerEventOrigin&>(event) = origin.origin;
      event.taskId = task.taskId;
      return event;
    };
    emit(from(TransferRequestDelivered{}));
    TransferResponse accept = from(TransferResponse{});
    accept.accepted = true;
    accept.plan = plan;
    emit(accept);
    emit(from(refusal(task.taskId, "declined")));
    TransferUnavailable unavailable = from(TransferUnavailable{});
    unavailable.reason = "manifest_rejected";
    emit(unavailable);
    emit(from(planUpdate(task.taskId, plan)));
    emit(from(signatureRequest(task.taskId)));
    // The rows share one session, so an event that slips through in one of them also shows in the
    // rows after it. An unset client id means that no acceptance was taken.
    EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
    EXPECT_TRUE(sender->awaitingReceiverResponse);
    EXPECT_FALSE(TransferSenderTestAccess::receiverClientId(*sender));
  }
  // The receiver's own answer still counts, and a second answer after it does not.
  emit(refusal(task.taskId, "declined"));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::incomplete);
  // Had this second answer counted, the stored text would now be Receiver busy.
  emit(refusal(task.taskId, "receiver_busy"));
  EXPECT_EQ(stored("task-a").errorMessage, "The other device did not accept this transfer");
}

TEST_F(SenderSessionTest, TheAnswerTimerWaitsForAConnectedReceiverUpToTenMinutesAfterItsLastMessage) {
  const TransferTask task = senderTask("task-a", 2);
  // An open connection is what extends the wait here. Without one, the session ends 30 seconds
  // after the delivery or the last signature request.
  messenger.openConnections.insert(kReceiver);
  storeAndStart(task);
  emit(delivered(task.taskId));
  advance(9min + 59s);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
  // Its de-duplication requests show the receiver is still at work.
  emit(signatureRequest(task.taskId));
  // Now 19 minutes and 58 seconds have passed since the delivery, but less than ten minutes since
  // the signature request, and that is the time that counts.
  advance(9min + 59s);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
  // The ten minutes are over one second into this step. The step is longer than that, so the test
  // does not fix the exact second at which the session ends.
  advance(30s);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingConnection);
  EXPECT_EQ(sender->activeTask->errorMessage, kWaiting);
}

TEST_F(SenderSessionTest, ASignatureRequestGivesTheReceiverAnother30Seconds) {
  const TransferTask task = senderTask("task-a", 2);
  storeAndStart(task);
  emit(delivered(task.taskId));
  advance(25s);
  emit(signatureRequest(task.taskId));
  // 54 seconds after the delivery the task still waits, because the request at 25 seconds set the
  // deadline to 55. The next second reaches it.
  advance(29s);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
  advance(1s);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingConnection);
}

TEST_F(SenderSessionTest, TheAcceptedAnswerPicksItsTransport) {
  const std::string key(43, 'A');  // 32 zero bytes, unpadded base64url
  struct Case {
    std::string name;
    bool backgroundRequested;
    std::optional<boost::json::object> directTcp;
    bool addressKnown;
    std::string_view transport;
  };
  // Direct TCP needs three things together: an offer from the receiver, a key in that offer and a
  // known address. Each of the other rows lacks one of them and falls back to the data channel,
  // without an error.
  const std::vector<Case> cases = {
      {"direct TCP to a known address", false, boost::json::object{{"port", 40000}, {"key", key}}, true,
       "direct_tcp"},
      {"direct TCP, address unknown", false, boost::json::object{{"port", 40000}, {"key", key}}, false,
       "data_channel"},
      {"direct TCP offer without key", false, boost::json::object{{"port", 40000}}, true, "data_channel"},
      {"no direct TCP offer", false, std::nullopt, true, "data_channel"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    SenderHarness t;
    const TransferTask task = senderTask("task-a", 2);
    // A known address is that of the receiver's authenticated connection.
    if (row.addressKnown) {
      t.messenger.addresses[kReceiver] = "192.168.1.20";
      t.messenger.openConnections.insert(kReceiver);
    }
    t.storeAndStart(task);
    // The plan covers both files, so the session has no further window to wait for.
    TransferResponse answer = acceptance(task.taskId, emptyPlan(*t.sender->activeTask, 0, 2).toJson());
    answer.backgroundHttpRequested = row.backgroundRequested;
    answer.directTcpV5 = row.directTcp;
    t.emit(answer);
    EXPECT_EQ(TransferSenderTestAccess::chosenTransport(*t.sender), row.transport);
    if (row.transport == "data_channel") {
      // A data connection is being made; nobody answers it, and its timer ends the session as an
      // interruption that a later start mends.
      EXPECT_EQ(t.stored(task.taskId).status, TransferTaskStatus::connecting);
      // This is half of the 30 seconds allowed for an answer, so the answer timer is not what ends
      // the session here.
      t.advance(15s);
      EXPECT_EQ(t.stored(task.taskId).status, TransferTaskStatus::waitingConnection);
    } else {
      // A direct-TCP session goes on to its send loop at once.
      EXPECT_TRUE(TransferSenderTestAccess::sendLoopRunning(*t.sender));
      // Moves no time and lets work that is already due run, so that the transferring status
      // reaches the store before it is read.
      t.advance(0s);
      EXPECT_EQ(t.stored(task.taskId).status, TransferTaskStatus::transferring);
    }
  }
}

TEST_F(SenderSessionTest, TimersOfAnEarlierSessionDoNotActOnTheNext) {
  const TransferTask task = senderTask("task-a", 2);
  storeAndStart(task);
  advance(20s);
  // A live session refuses another task but lets its own be started again, which sends a second
  // offer and begins a new wait.
  await(sender->startOrResume(task));  // the same task again
  advance(10s);                        // the first session's timer would fire now
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
  EXPECT_EQ(offers(), 2u);
  // 30 seconds after the second start, the timer of that session does act.
  advance(20s);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingConnection);
}

TEST_F(SenderSessionTest, DisposeEndsTheSession) {
  const TransferTask task = senderTask("task-a", 2);
  storeAndStart(task);
  // Read before dispose, so a notification raised by dispose itself would fail the test too.
  const int before = notified;
  sender->dispose();
  emit(refusal(task.taskId, "declined"));
  // Twice the time allowed for an answer, so a timer that outlived dispose would have fired by
  // now.
  advance(60s);
  // Dispose writes no final status. The task stays stored as it last was, and the refusal sent
  // after dispose leaves no trace either.
  EXPECT_EQ(stored("task-a").status, TransferTaskStatus::waitingReceiver);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::waitingReceiver);
  EXPECT_EQ(notified, before);
  EXPECT_THROW(await(sender->startOrResume(task)), StateError);
  EXPECT_EQ(offers(), 1u);
}

TEST(SenderLibraryFunctions, RecoverableCodesAndReasons) {
  EXPECT_TRUE(isRecoverableSignalingError("target_unavailable"));
  // The whole code has to match, including its case, and an empty code is not recoverable. In the
  // state table such an error ends the task as failed.
  for (const char* code : {"", "protocol_error", "Target_unavailable"})
    EXPECT_FALSE(isRecoverableSignalingError(code));
  for (const char* reason : {"receiver_offline", "manifest_interrupted", "manifest_timeout"}) {
    EXPECT_TRUE(isRecoverableTransferUnavailableReason(reason)) << reason;
  }
  // receiver_busy counts as final here, although a refusal with the same word leaves the task
  // waiting for a connection. The two kinds of event are judged separately.
  for (const char* reason : {"", "manifest_rejected", "receiver_busy"}) {
    EXPECT_FALSE(isRecoverableTransferUnavailableReason(reason)) << reason;
  }
}

}  // namespace
}  // namespace marrobel::testing
