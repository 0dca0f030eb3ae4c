// Pause, resume and cancel on both sides, the receiver's control messages, checkpoints and live progress,
// and what the sender sends back, under the manual clock.

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "unit/sending/fake_send_channel.hpp"
#include "unit/sending/sender_control_test_support.hpp"
#include "unit/sending/sender_test_support.hpp"

namespace marrobel::testing {
namespace {

namespace json = boost::json;
using Access = TransferSenderControlTestAccess;
using Path = Access::Path;
using S = TransferTaskStatus;

// The texts below are compared with the stored errorMessage character for character, so a changed
// wording in the sender has to be changed here too.
const std::string kUnrecognized = "Received an unrecognized message from the receiver";
const std::string kReconnecting = "Reconnecting to resume the background transfer";
// Used in two ways: the "interrupted" step passes it to markIncomplete as the reason, and a failed
// control send is expected to store the same text by itself.
const std::string kControlDisconnected =
    "Control connection disconnected. Waiting for the device to reconnect.";
const std::string kWaiting(sender_text::kWaitingForReconnect);

// A sender whose task's offer the receiver confirmed; tests put the session on a live path.
class ControlHarness : public SenderHarness {
 public:
  // Starts `task`, has the receiver confirm the offer and puts the session on `path` in status transferring
  // (stored); forgets what was sent so far.
  void startLive(const TransferTask& task, Path path = Path::dataChannel) {
    // The order matters: the task has to be stored and started before the confirmation can refer
    // to it, and goLive then works on the session that this start opened.
    storeAndStart(task);
    emit(delivered(task.taskId));
    Access::goLive(*sender, path, controlChannel, dataChannel);
    // goLive is followed by an explicit write, so that tests comparing the stored row start from
    // the same state as the active task in memory.
    await(store->persistTaskState(*sender->activeTask));
    // Drops the messages of the start, so that taskControls() and relayedTypes() report only what
    // a test's own steps caused.
    messenger.sent.clear();
  }
  // Starts a default task of three files. Its identifier "control-1" is also written out in the
  // canResumeLiveTask table, so the two have to change together.
  TransferTask startLive(Path path = Path::dataChannel) {
    TransferTask task = senderTask("control-1", 3);
    startLive(task, path);
    return task;
  }
  // Waits for the handlers the control dispatch started and the store writes they made.
  void settle() {
    // Each round waits for a query on the store and then for the sender's handlers. One round may
    // not be enough when a handler that continues after a write starts further work, hence the
    // repetition.
    for (int i = 0; i < 3; ++i) {
      await(store->database().query("SELECT 1", {}));
      await(sender->eventsHandled());
    }
  }
  // Delivers a task_control event as the receiver would send it over signaling. It takes the
  // identifier from the active task, so a task must have been started before.
  void taskControl(const std::string& action) {
    TaskControl event = fromReceiver(TaskControl{});
    event.taskId = sender->activeTask->taskId;
    event.action = action;
    emit(event);
    settle();
  }
  // A control message relayed over signaling, as a direct-TCP receiver sends it.
  void relayed(json::object control) {
    TransferControl event = fromReceiver(TransferControl{});
    event.taskId = sender->activeTask->taskId;
    // The type is copied out before control is moved into the event below; afterwards the object
    // can no longer be relied on. A control without a text under "type" throws here, so malformed
    // messages have to go through onChannel.
    event.controlType = std::string(control.at("type").as_string());
    event.control = std::move(control);
    emit(event);
    settle();
  }
  // A control message on the session's control channel.
  std::shared_ptr<FakeChannel> controlChannel = std::make_shared<FakeChannel>();
  // Both fakes are shared with the session that goLive sets up, so a test can set closed or
  // sendFailure on them and the sender meets that state at its next use.
  std::shared_ptr<FakeChannel> dataChannel = std::make_shared<FakeChannel>();

  // Hands the object straight to the sender's control dispatch, without a signaling event around
  // it. The sender treats the two routes differently: receiver_ready is accepted here and ignored
  // when it comes through relayed(). The object may lack a type or carry wrong value types.
  void onChannel(const json::object& control) {
    Access::control(*sender, control);
    settle();
  }
  // The actions of the task_control messages sent, and the types of the controls relayed over signaling.
  std::vector<std::string> taskControls() const {
    // Keeps repeats and order, so comparing the result with a row's list also catches a message
    // sent twice or in the wrong order. The recipient is checked on the way, in each test that
    // calls this.
    std::vector<std::string> actions;
    for (const auto& sent : messenger.sentOf("task_control")) {
      EXPECT_EQ(sent.peer, kReceiver);
      actions.emplace_back(sent.message.at("action").as_string());
    }
    return actions;
  }
  // The type sits in the nested "control" object, since a relayed control is wrapped in a
  // transfer_control message.
  std::vector<std::string> relayedTypes() const {
    std::vector<std::string> types;
    for (const auto& sent : messenger.sentOf("transfer_control")) {
      types.emplace_back(sent.message.at("control").as_object().at("type").as_string());
    }
    return types;
  }
  // Whether the waiter completed, and the text of its failure (empty when it completed without one).
  std::optional<std::string> outcomeOf(const Completer<void>& waiter) {
    // Checked first because waiting on an open completer would block the test. The three results
    // stay distinct: nullopt for still open, an empty string for success, and the exception's text
    // for a failure.
    if (!waiter.isCompleted()) return std::nullopt;
    try {
      await(waiter.wait());
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string();
  }
  // An empty optional never equals a string, not even an empty one, so a waiter that is still open
  // gives false here just as a failed one does.
  bool completedWell(const Completer<void>& waiter) { return outcomeOf(waiter) == std::string(); }
  // Runs one named step of the tables below.
  void step(const std::string& name) {
    // The names are matched from exact words to prefixes, and the rest of a prefixed name becomes
    // the message type. A control built this way carries nothing but its type; messages with more
    // fields are passed to onChannel or relayed directly.
    if (name == "pause") {
      await(sender->pause());
    } else if (name == "resume") {
      await(sender->resume());
    } else if (name == "cancel") {
      await(sender->cancel());
    } else if (name == "remote pause" || name == "remote resume" || name == "remote cancel") {
      // "remote " has seven characters, so "remote pause" yields the action "pause".
      taskControl(name.substr(7));
    } else if (name.starts_with("channel ")) {
      // The prefix has eight characters, blank included: "channel receiver_paused" becomes the
      // type "receiver_paused". The "relayed " prefix below is equally long.
      onChannel(json::object{{"type", name.substr(8)}});
    } else if (name.starts_with("relayed ")) {
      relayed(json::object{{"type", name.substr(8)}});
    } else if (name == "interrupted") {
      await(Access::markIncomplete(*sender, kControlDisconnected));
    } else if (name == "data channel closes") {
      // Only flips the flag on the fake. The sender is not told, so it has to notice the closed
      // channel when it next looks, as in the row that resumes afterwards.
      dataChannel->closed = true;
    } else {
      // FAIL returns from this function at once, so a misspelled step is reported by name and does
      // not pass as a step without effect.
      FAIL() << "unknown step " << name;
    }
    settle();
  }
};

// For tests that need a single sender. The table tests create a ControlHarness for each row
// instead, so that no pause, message or stored task carries over from one row to the next.
class ControlTest : public ::testing::Test, public ControlHarness {};

// ---- Pause, resume and cancel, on this device and by the receiver.

TEST(SenderPauseTable, EverySequenceGivesItsStatusAndWhatWentOut) {
  // One row is a sequence of step names and the state after the last of them. The three lists hold
  // everything sent since startLive, in order, and not just the effect of the final step.
  struct Case {
    std::string name;
    // The path decides where the sender's own control goes: "sender_paused" leaves on the control
    // channel for dataChannel and as a transfer_control over signaling for relay. The task_control
    // message goes over signaling in both cases, so a pause is announced twice.
    Path path;
    std::vector<std::string> steps;
    S status;
    // The text expected in the store. Pauses and this device's own cancel leave it empty, while a
    // cancel by the receiver or a lost connection stores a reason.
    std::optional<std::string> error;
    bool closed;
    std::vector<std::string> channel;  // on the control channel
    std::vector<std::string> relayed;  // transfer_control over signaling
    std::vector<std::string> taskControls;
  };
  const auto dc = Path::dataChannel;
  // The receiver's cancel arrives by two routes with different texts: a task_control stores this
  // one, a receiver_canceled control stores the literal in its row. Both end as incomplete,
  // whereas canceled is kept for a cancel on this device.
  const std::string kPeerCanceled(sender_text::kCanceledByPeer);
  // The two sides' pauses are held separately, and the task transfers again only when both are
  // gone. After "pause", "remote pause", "resume" the sender has sent sender_resumed, yet the
  // status is still paused. A repeated pause or a resume without a pause sends nothing. When the
  // live path cannot carry on, the resuming side matters: this device's resume leaves the task
  // paused and sends nothing, while the receiver's resume closes the session and leaves the task
  // waiting for a connection.
  const std::vector<Case> cases = {
      {"pause", dc, {"pause"}, S::paused, {}, false, {"sender_paused"}, {}, {"pause"}},
      {"pause twice", dc, {"pause", "pause"}, S::paused, {}, false, {"sender_paused"}, {}, {"pause"}},
      {"pause, resume",
       dc,
       {"pause", "resume"},
       S::transferring,
       {},
       false,
       {"sender_paused", "sender_resumed"},
       {},
       {"pause", "resume"}},
      {"resume without a pause", dc, {"resume"}, S::transferring, {}, false, {}, {}, {}},
      {"receiver pauses", dc, {"remote pause"}, S::paused, {}, false, {}, {}, {}},
      {"receiver pauses and resumes",
       dc,
       {"remote pause", "remote resume"},
       S::transferring,
       {},
       false,
       {},
       {},
       {}},
      {"receiver_paused on the channel", dc, {"channel receiver_paused"}, S::paused, {}, false, {}, {}, {}},
      {"receiver_paused, receiver_resumed relayed",
       dc,
       {"relayed receiver_paused", "relayed receiver_resumed"},
       S::transferring,
       {},
       false,
       {},
       {},
       {}},
      {"both paused, this device resumes first",
       dc,
       {"pause", "remote pause", "resume"},
       S::paused,
       {},
       false,
       {"sender_paused", "sender_resumed"},
       {},
       {"pause", "resume"}},
      {"both paused, the receiver resumes first",
       dc,
       {"remote pause", "pause", "remote resume"},
       S::paused,
       {},
       false,
       {"sender_paused"},
       {},
       {"pause"}},
      {"both paused, both resume",
       dc,
       {"pause", "remote pause", "remote resume", "resume"},
       S::transferring,
       {},
       false,
       {"sender_paused", "sender_resumed"},
       {},
       {"pause", "resume"}},
      {"cancel", dc, {"cancel"}, S::canceled, {}, true, {"sender_canceled"}, {}, {"cancel"}},
      {"cancel while paused",
       dc,
       {"pause", "cancel"},
       S::canceled,
       {},
       true,
       {"sender_paused", "sender_canceled"},
       {},
       {"pause", "cancel"}},
      {"receiver cancels", dc, {"remote cancel"}, S::incomplete, kPeerCanceled, true, {}, {}, {}},
      {"receiver_canceled on the channel",
       dc,
       {"channel receiver_canceled"},
       S::incomplete,
       "The receiver canceled the transfer",
       true,
       {},
       {},
       {}},
      {"paused, then the control channel closes",
       dc,
       {"pause", "interrupted"},
       S::paused,
       {},
       true,
       {"sender_paused"},
       {},
       {"pause"}},
      {"the control channel closes",
       dc,
       {"interrupted"},
       S::waitingConnection,
       kControlDisconnected,
       true,
       {},
       {},
       {}},
      {"resume after the data channel closed",
       dc,
       {"pause", "data channel closes", "resume"},
       S::paused,
       {},
       false,
       {"sender_paused"},
       {},
       {"pause"}},
      {"pause over signaling",
       Path::relay,
       {"pause"},
       S::paused,
       {},
       false,
       {},
       {"sender_paused"},
       {"pause"}},
      {"no live resume without a direct-TCP client",
       Path::relay,
       {"pause", "resume"},
       S::paused,
       {},
       false,
       {},
       {"sender_paused"},
       {"pause"}},
      {"receiver resumes a session with no data path left",
       Path::relay,
       {"remote pause", "remote resume"},
       S::waitingConnection,
       kReconnecting,
       true,
       {},
       {},
       {}},
      {"receiver resumes while this device holds its pause",
       Path::relay,
       {"pause", "remote pause", "remote resume"},
       S::paused,
       {},
       false,
       {},
       {"sender_paused"},
       {"pause"}},
      {"receiver pauses hosting and resumes",
       Path::hosting,
       {"remote pause", "remote resume"},
       S::waitingConnection,
       kReconnecting,
       true,
       {},
       {},
       {}},
      {"cancel over signaling",
       Path::relay,
       {"cancel"},
       S::canceled,
       {},
       true,
       {},
       {"sender_canceled"},
       {"cancel"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Created inside the loop, so each row has its own store, messenger and channels.
    ControlHarness t;
    const TransferTask task = t.startLive(row.path);
    for (const std::string& step : row.steps) t.step(step);
    // Status is compared in memory and in the store, because a change that was not persisted would
    // be lost at the next start.
    EXPECT_EQ(t.sender->activeTask->status, row.status);
    EXPECT_EQ(t.stored(task.taskId).status, row.status);
    EXPECT_EQ(t.stored(task.taskId).errorMessage, row.error);
    EXPECT_EQ(Access::sessionClosed(*t.sender), row.closed);
    EXPECT_EQ(t.controlChannel->textTypes(), row.channel);
    EXPECT_EQ(t.relayedTypes(), row.relayed);
    EXPECT_EQ(t.taskControls(), row.taskControls);
    // Holds for the row on Path::hosting as well: after the receiver's pause and resume it waits
    // for a new connection and is no longer hosting.
    EXPECT_FALSE(Access::hosting(*t.sender));
  }
}

// Uses the relay path so that the control passes through the messenger, where the whole message
// with its addressing can be inspected.
TEST_F(ControlTest, OwnControlMessagesNameTheirTypeAndTask) {
  const TransferTask task = startLive(Path::relay);
  step("pause");
  const auto sent = messenger.sentOf("transfer_control");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer, kReceiver);
  EXPECT_EQ(sent[0].message.at("taskId").as_string(), task.taskId);
  // Compares the complete object, so an additional field fails the test as much as a missing one.
  EXPECT_EQ(sent[0].message.at("control").as_object(),
            (json::object{{"type", "sender_paused"}, {"taskId", task.taskId}}));
  EXPECT_EQ(messenger.sentOf("task_control")[0].message.at("taskId").as_string(), task.taskId);
  // A cancel ends the session's waits for acknowledgements with its text.
  const Completer<void> acknowledgement = Access::awaitFileAcknowledgement(*sender, task.fileList()[0].id);
  step("cancel");
  const std::optional<std::string> failure = outcomeOf(acknowledgement);
  ASSERT_TRUE(failure);
  // Only the end is compared, since the exception's what() may put its own prefix before the text.
  EXPECT_TRUE(failure->ends_with("Transfer canceled")) << *failure;
}

// Once a task is completed or canceled, its status, its stored row and the outgoing traffic must
// stay as they are, whichever side sends a command afterwards.
TEST(SenderEndedTask, PauseResumeCancelAndLateReceiverMessagesChangeNothing) {
  const std::vector<std::string> steps = {"pause",        "resume",        "cancel",
                                          "remote pause", "remote cancel", "channel receiver_error"};
  for (const S ended : {S::completed, S::canceled}) {
    for (const std::string& step : steps) {
      SCOPED_TRACE(TransferTaskStatusValue::toString(ended) + " / " + step);
      ControlHarness t;
      const TransferTask task = t.startLive();
      // Canceled is reached through the real cancel. Completed is set directly and then stored,
      // which spares the test a whole transfer but requires the explicit write, since the stored
      // status is checked below.
      if (ended == S::canceled) {
        t.step("cancel");
      } else {
        Access::replaceActiveTask(*t.sender, t.sender->activeTask->copyWith({.status = S::completed}));
        t.await(t.store->persistTaskState(*t.sender->activeTask));
      }
      // A second clearing is needed because the cancel above has itself sent a task_control and a
      // sender_canceled.
      t.messenger.sent.clear();
      t.controlChannel->sent.clear();
      // A copy, so that the later comparison of updatedAt does not read the same object twice. An
      // equal timestamp shows that the task was not touched even where the status would have come
      // out the same.
      const TransferTask before = *t.sender->activeTask;
      t.step(step);
      EXPECT_EQ(t.sender->activeTask->status, ended);
      EXPECT_EQ(t.sender->activeTask->updatedAt, before.updatedAt);
      EXPECT_EQ(t.stored(task.taskId).status, ended);
      EXPECT_TRUE(t.messenger.sent.empty());
      EXPECT_TRUE(t.controlChannel->sent.empty());
    }
  }
}

// Cancels a task that never reached a live path. The rows differ in how far the offer got, which
// decides whether the receiver is told.
TEST(SenderCancelBeforeAnswer, StoresCanceledKeepsTheTextAndTellsOnlyAKnownReceiver) {
  struct Case {
    std::string name;
    // Brings the session to the point at which the cancel arrives; it runs after storeAndStart and
    // before the messages are cleared.
    std::function<void(ControlHarness&, const TransferTask&)> before;
    std::optional<std::string> error;
    std::vector<std::string> taskControls;
  };
  // A receiver that has not confirmed the offer gets no cancel, and one that has confirmed it gets
  // exactly one. In the last row 30 seconds pass without an answer, which interrupts the task and
  // stores kWaiting; the cancel then changes the status, keeps that text and sends nothing.
  const std::vector<Case> cases = {
      {"offer not yet confirmed", [](ControlHarness&, const TransferTask&) {}, std::nullopt, {}},
      {"offer confirmed",
       [](ControlHarness& t, const TransferTask& task) { t.emit(delivered(task.taskId)); },
       std::nullopt,
       {"cancel"}},
      {"after an interruption", [](ControlHarness& t, const TransferTask&) { t.advance(30s); }, kWaiting, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ControlHarness t;
    const TransferTask task = senderTask("cancel-early", 2);
    t.storeAndStart(task);
    row.before(t, task);
    t.messenger.sent.clear();
    t.step("cancel");
    EXPECT_EQ(t.sender->activeTask->status, S::canceled);
    EXPECT_EQ(t.stored(task.taskId).status, S::canceled);
    EXPECT_EQ(t.stored(task.taskId).errorMessage, row.error);
    EXPECT_EQ(t.taskControls(), row.taskControls);
    EXPECT_FALSE(t.sender->awaitingReceiverResponse);
    // The response timer went with the session.
    t.advance(60s);
    EXPECT_EQ(t.stored(task.taskId).status, S::canceled);
  }
}

// The offer is confirmed but goLive is not called, so there is no control channel and the pause
// can reach the receiver only as a task_control.
TEST(SenderPauseBeforeAnswer, StopsWaitingForTheAnswerAndStaysPaused) {
  ControlHarness t;
  const TransferTask task = senderTask("pause-early", 2);
  t.storeAndStart(task);
  t.emit(delivered(task.taskId));
  t.step("pause");
  EXPECT_FALSE(t.sender->awaitingReceiverResponse);
  EXPECT_EQ(t.taskControls(), std::vector<std::string>{"pause"});
  // Nothing answers a live resume here; the response timer no longer interrupts.
  EXPECT_FALSE(t.sender->canResumeLiveTask(task.taskId));
  // Twice the 30 seconds after which an unanswered offer is interrupted in the test above. A timer
  // left running would replace the paused status or add its text.
  t.advance(60s);
  EXPECT_EQ(t.stored(task.taskId).status, S::paused);
  EXPECT_EQ(t.stored(task.taskId).errorMessage, std::nullopt);
}

// The kind of exception decides: SocketError and TimeoutError count as a lost connection and close
// the session, while a StateError leaves it open and usable.
TEST(SenderControlSendFailure, ATransportFailureInterruptsAndAnyOtherIsIgnored) {
  struct Case {
    std::string name;
    // Held as exception_ptr so that the concrete type survives in the table; the sender chooses
    // its reaction by that type.
    std::exception_ptr failure;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"socket failure", std::make_exception_ptr(SocketError("Broken pipe")), true},
      {"time-out", std::make_exception_ptr(TimeoutError("send")), true},
      {"other failure", std::make_exception_ptr(StateError("Channel busy")), false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ControlHarness t;
    const TransferTask task = t.startLive();
    // Set only after startLive, so the start is unaffected and the control sent by the pause is
    // the one that fails.
    t.controlChannel->sendFailure = row.failure;
    t.step("pause");
    // The pause holds either way: an interruption of a paused session stores paused without a text.
    EXPECT_EQ(t.stored(task.taskId).status, S::paused);
    EXPECT_EQ(t.stored(task.taskId).errorMessage, std::nullopt);
    EXPECT_EQ(Access::sessionClosed(*t.sender), row.closed);
    // The flags are opposites here: a session that survived the failed send can still be resumed
    // live, a closed one needs a new connection.
    EXPECT_EQ(t.sender->canResumeLiveTask(task.taskId), !row.closed);
  }
  // Without a pause the same failure leaves the task waiting for a reconnection.
  ControlHarness t;
  const TransferTask task = t.startLive();
  // The stored text is expected to be the general disconnection message, not the "Broken pipe"
  // carried by the exception.
  t.controlChannel->sendFailure = std::make_exception_ptr(SocketError("Broken pipe"));
  t.await(Access::sendControl(*t.sender, json::object{{"type", "file_complete"}}));
  t.settle();
  EXPECT_EQ(t.stored(task.taskId).status, S::waitingConnection);
  EXPECT_EQ(t.stored(task.taskId).errorMessage, kControlDisconnected);
}

// Each refusing row breaks one condition and leaves the others as in the first row, so a failure
// points to the check that is missing.
TEST(SenderCanResumeLiveTask, HoldsOnlyForAPausedOpenSessionOfThatTask) {
  struct Case {
    std::string name;
    Path path;
    std::function<void(ControlHarness&)> setup;
    // The identifier asked about, not the one started: the active task is "control-1" throughout,
    // and "control-2" tests that a paused session does not answer for a different task.
    std::string taskId;
    bool expected;
  };
  const auto pause = [](ControlHarness& t) { t.step("pause"); };
  const std::vector<Case> cases = {
      {"paused here, all open", Path::dataChannel, pause, "control-1", true},
      {"paused by the receiver", Path::dataChannel, [](ControlHarness& t) { t.step("remote pause"); },
       "control-1", true},
      {"another task", Path::dataChannel, pause, "control-2", false},
      {"not paused", Path::dataChannel, [](ControlHarness&) {}, "control-1", false},
      {"session closed", Path::dataChannel,
       [](ControlHarness& t) {
         t.step("pause");
         // An interruption after a pause keeps the status paused, so the refusal has to come from
         // the closed session and not from the status.
         t.step("interrupted");
       },
       "control-1", false},
      {"no connection left", Path::dataChannel,
       [](ControlHarness& t) {
         t.step("pause");
         // Dropped after the pause, so that the task is properly paused and only the missing
         // connection is left to refuse the resume. The two rows that close a channel follow the
         // same order.
         Access::dropConnection(*t.sender);
       },
       "control-1", false},
      {"control channel closed", Path::dataChannel,
       [](ControlHarness& t) {
         t.step("pause");
         t.controlChannel->closed = true;
       },
       "control-1", false},
      {"data channel closed", Path::dataChannel,
       [](ControlHarness& t) {
         t.step("pause");
         t.dataChannel->closed = true;
       },
       "control-1", false},
      {"control over signaling without a direct-TCP client", Path::relay, pause, "control-1", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ControlHarness t;
    t.startLive(row.path);
    row.setup(t);
    EXPECT_EQ(t.sender->canResumeLiveTask(row.taskId), row.expected);
  }
}

// The send loop must stand still as long as one of the two pauses holds. The test follows three
// waiters: one started without a pause, one released by the second resume and one released by a
// cancel.
TEST_F(ControlTest, ThePauseWaiterHoldsWhileEitherSideHasPaused) {
  startLive();
  // Not paused: no wait.
  auto free = start(core, Access::waitWhilePaused(*sender));
  settle();
  EXPECT_TRUE(free->done);

  step("pause");
  // start() runs the wait without blocking the test, which then reads done after each step. At
  // this point only this device has paused; the receiver's pause is added while the waiter is
  // already waiting, and must extend its wait.
  auto waiting = start(core, Access::waitWhilePaused(*sender));
  step("remote pause");
  step("resume");
  EXPECT_FALSE(waiting->done) << "the receiver's pause still holds";
  step("remote resume");
  EXPECT_TRUE(waiting->done);
  EXPECT_FALSE(waiting->error);

  step("pause");
  auto canceled = start(core, Access::waitWhilePaused(*sender));
  settle();
  // Shows that the waiter was really held, as otherwise the check after the cancel would prove
  // nothing.
  EXPECT_FALSE(canceled->done);
  step("cancel");
  EXPECT_TRUE(canceled->done);
}

// A waiter left behind by a closed session would never return, because no resume can reach it any
// more.
TEST_F(ControlTest, AnInterruptionEndsThePauseWait) {
  startLive();
  step("pause");
  auto waiting = start(core, Access::waitWhilePaused(*sender));
  settle();
  EXPECT_FALSE(waiting->done);
  step("interrupted");
  EXPECT_TRUE(waiting->done);
  // The task is still paused although the wait has ended, so the wait follows the session as well
  // as the pauses. Code that runs after it cannot conclude that sending may go on.
  EXPECT_EQ(sender->activeTask->status, S::paused);
}

// ---- Checkpoints and live progress.

TEST(SenderCheckpoints, AreAppliedStoredOrRefusedAsTheirFileAllows) {
  // JSON text has no infinity, but a json::value can hold one as a double. The controls are passed
  // as objects without being parsed, so these values reach the sender's range checks.
  const double inf = std::numeric_limits<double>::infinity();
  // The rows separate two kinds of bad input. A field that is missing or of the wrong type fails
  // the task, while a well-typed report that fits no file, or an offset that is negative or NaN,
  // is ignored and the transfer goes on.
  struct Case {
    std::string name;
    json::object control;
    std::int64_t file;  // the file looked at afterwards
    // The offset is cut to a whole number, limited to the file's size and never lowers the count:
    // 400.7 gives 400, 5000 gives 1000, and for file 2, which starts at 500, an offset of 700
    // gives 700 while 400 leaves 500.
    std::int64_t acknowledged;
    TransferFileDisposition disposition;
    // Expected when a checkpoint brings a file that is not yet received up to its 1000 bytes. The
    // disposition is still partial then: reaching the size confirms the write but does not mark
    // the file as received.
    bool writeConfirmed;
    bool failed;
  };
  using D = TransferFileDisposition;
  // Takes json::value for all three fields, so that a row can put a text, a null or a fraction
  // where a whole number belongs.
  const auto checkpoint = [](json::value index, json::value fileId, json::value offset) {
    return json::object{{"type", "checkpoint"}, {"fileIndex", index}, {"fileId", fileId}, {"offset", offset}};
  };
  // File 0 pending, file 1 received, file 2 partial at 500; every file has 1000 bytes.
  const std::vector<Case> cases = {
      {"within the file", checkpoint(0, "ck-0", 400), 0, 400, D::partial, false, false},
      {"at the size", checkpoint(0, "ck-0", 1000), 0, 1000, D::partial, true, false},
      {"beyond the size", checkpoint(0, "ck-0", 5000), 0, 1000, D::partial, true, false},
      {"beyond 64 bits", checkpoint(0, "ck-0", 1e300), 0, 1000, D::partial, true, false},
      {"infinite offset", checkpoint(0, "ck-0", inf), 0, 1000, D::partial, true, false},
      {"fractional numbers", checkpoint(0.9, "ck-0", 400.7), 0, 400, D::partial, false, false},
      {"raises a partial file", checkpoint(2, "ck-2", 700), 2, 700, D::partial, false, false},
      {"below the acknowledged bytes", checkpoint(2, "ck-2", 400), 2, 500, D::partial, false, false},
      {"negative offset", checkpoint(0, "ck-0", -5), 0, 0, D::pending, false, false},
      {"a received file", checkpoint(1, "ck-1", 1000), 1, 1000, D::received, false, false},
      {"another file's identifier", checkpoint(0, "ck-1", 400), 0, 0, D::pending, false, false},
      {"index beyond the files", checkpoint(3, "ck-0", 400), 0, 0, D::pending, false, false},
      {"negative index", checkpoint(-1, "ck-0", 400), 0, 0, D::pending, false, false},
      {"index beyond 64 bits", checkpoint(1e30, "ck-0", 400), 0, 0, D::pending, false, false},
      {"infinite index", checkpoint(-inf, "ck-0", 400), 0, 0, D::pending, false, false},
      {"NaN offset", checkpoint(0, "ck-0", std::nan("")), 0, 0, D::pending, false, false},
      {"offset missing", json::object{{"type", "checkpoint"}, {"fileIndex", 0}, {"fileId", "ck-0"}}, 0, 0,
       D::pending, false, true},
      {"offset a text", checkpoint(0, "ck-0", "400"), 0, 0, D::pending, false, true},
      {"identifier a number", checkpoint(0, 7, 400), 0, 0, D::pending, false, true},
      {"index null", checkpoint(nullptr, "ck-0", 400), 0, 0, D::pending, false, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ControlHarness t;
    TransferTask task = senderTask("ck", 3);
    std::vector<TransferFile> files = task.fileList().toVector();
    // Fixed identifiers let the rows name a file as a literal, including the deliberate mismatch
    // of index 0 with "ck-1".
    for (int i = 0; i < 3; ++i) files[static_cast<std::size_t>(i)].id = "ck-" + std::to_string(i);
    files[1] = files[1].copyWith({.acknowledgedBytes = 1000, .disposition = D::received});
    files[2] = files[2].copyWith({.acknowledgedBytes = 500, .disposition = D::partial});
    // Locked after identifiers, counts and dispositions are in place, so the manifest is made from
    // the file list that the task is started with.
    task = TransferManifest::lock(task.copyWith({.files = makeTransferFileList(files)}), task.createdAt);
    t.startLive(task);
    const auto index = static_cast<std::size_t>(row.file);
    // Registered before the checkpoint is delivered, because the checkpoint is what completes it.
    const Completer<void> written = Access::awaitWriteConfirmation(*t.sender, task.fileList()[index].id);
    t.onChannel(row.control);
    const TransferFile& held = t.sender->activeTask->fileList()[index];
    const TransferFile& stored = t.stored(task.taskId).fileList()[index];
    EXPECT_EQ(held.acknowledgedBytes, row.acknowledged);
    EXPECT_EQ(held.disposition, row.disposition);
    EXPECT_EQ(stored.acknowledgedBytes, row.acknowledged);
    EXPECT_EQ(stored.disposition, row.disposition);
    EXPECT_EQ(t.completedWell(written), row.writeConfirmed);
    // Failed is reserved for messages that cannot be read; the other rows must leave the transfer
    // running, even when their checkpoint was refused.
    EXPECT_EQ(t.sender->activeTask->status, row.failed ? S::failed : S::transferring);
    if (row.failed) {
      EXPECT_EQ(t.stored(task.taskId).errorMessage, kUnrecognized);
    }
  }
}

// receive_progress drives only the display and the rates, while checkpoint is what changes the
// acknowledged bytes in the store. The steps build on each other, so the expected sums depend on
// the reports before them.
TEST_F(ControlTest, LiveProgressIsShownAndMeasuredButNeverStored) {
  const TransferTask task = startLive();
  const std::string id0 = task.fileList()[0].id;
  const std::string id1 = task.fileList()[1].id;
  const auto progress = [&](std::int64_t index, const std::string& id, std::int64_t offset) {
    return json::object{
        {"type", "receive_progress"}, {"fileIndex", index}, {"fileId", id}, {"offset", offset}};
  };
  json::object first = progress(0, id0, 300);
  first["writeBytesPerSecond"] = 1234.5;
  first["networkBytesPerSecond"] = 5000;
  first["pendingReceiveBytes"] = 42;
  // The count of change notifications up to here; the report below has to raise it, or a view
  // would not redraw.
  const int before = notified;
  const Completer<void> progressed = Access::awaitReceiverProgress(*sender);
  onChannel(first);
  EXPECT_EQ(sender->displayAcknowledgedBytes(), 300);
  EXPECT_EQ(sender->receiverWriteBytesPerSecond, 1234.5);
  EXPECT_EQ(Access::receiverNetworkBytesPerSecond(*sender), 5000);
  EXPECT_EQ(Access::pendingReceiveBytes(*sender), 42);
  EXPECT_TRUE(completedWell(progressed));
  EXPECT_GT(notified, before);

  // A lower offset changes nothing, its figures included.
  json::object lower = progress(0, id0, 200);
  // A rate that would be valid by itself, so the unchanged 1234.5 below shows that the whole
  // report was dropped with its offset.
  lower["writeBytesPerSecond"] = 1.0;
  onChannel(lower);
  EXPECT_EQ(sender->displayAcknowledgedBytes(), 300);
  EXPECT_EQ(sender->receiverWriteBytesPerSecond, 1234.5);

  // Without a usable write rate the sender measures one from the confirmed bytes; unusable figures keep
  // the last ones.
  json::object measured = progress(0, id0, 400);
  // The offset of 400 is valid and counts, although the three figures beside it are not usable: a
  // negative rate, a text and a negative amount. Each figure is judged separately from the offset.
  measured["writeBytesPerSecond"] = -1;
  measured["networkBytesPerSecond"] = "fast";
  measured["pendingReceiveBytes"] = -3;
  onChannel(measured);
  // Gives the measurement its time span. The confirmed bytes go from 400 to 900 across both files,
  // 400 + 500, within this one second of the manual clock, which makes 500 bytes per second.
  clock.advance(1s);
  // Carries no figures at all. A missing write rate leads to a measured one, and the network rate
  // and the pending bytes keep the values of the first report.
  json::object later = progress(1, id1, 500);
  onChannel(later);
  EXPECT_EQ(sender->displayAcknowledgedBytes(), 900);
  EXPECT_DOUBLE_EQ(sender->receiverWriteBytesPerSecond, 500.0);
  EXPECT_EQ(Access::receiverNetworkBytesPerSecond(*sender), 5000);
  EXPECT_EQ(Access::pendingReceiveBytes(*sender), 42);

  // An offset past the size shows the size; nothing of it is stored.
  onChannel(progress(1, id1, 999999));
  EXPECT_EQ(sender->displayAcknowledgedBytesFor(sender->activeTask->fileList()[1]), 1000);
  // Still zero although 400 bytes of this file were displayed: after a restart the transfer relies
  // on checkpoints, not on live reports.
  EXPECT_EQ(stored(task.taskId).fileList()[0].acknowledgedBytes, 0);
  EXPECT_EQ(stored(task.taskId).fileList()[1].acknowledgedBytes, 0);

  // A report for another file at that index, or one missing its offset.
  onChannel(progress(2, id0, 700));
  // Index and identifier must name the same file. The report gave index 2 with the identifier of
  // file 0, so nothing was recorded for file 2.
  EXPECT_EQ(Access::confirmedOffsets(*sender).count(task.fileList()[2].id), 0u);
  // A missing offset is treated as in a checkpoint: the message cannot be read and the task fails.
  onChannel(json::object{{"type", "receive_progress"}, {"fileIndex", 2}, {"fileId", task.fileList()[2].id}});
  EXPECT_EQ(stored(task.taskId).status, S::failed);
  EXPECT_EQ(stored(task.taskId).errorMessage, kUnrecognized);
  // The session's confirmations went with it.
  EXPECT_EQ(sender->displayAcknowledgedBytes(), 0);
}

// The displayed total adds, for each file that is still available, the larger of the stored and
// the live count, limited to the file's size.
TEST_F(ControlTest, DisplayedBytesStayBetweenTheStoredBytesAndTheSizeAndSkipUnavailableSources) {
  TransferTask task = senderTask("display", 3);
  std::vector<TransferFile> files = task.fileList().toVector();
  files[0] = files[0].copyWith({.acknowledgedBytes = 600, .disposition = TransferFileDisposition::partial});
  task = TransferManifest::lock(task.copyWith({.files = makeTransferFileList(files)}), task.createdAt);
  startLive(task);
  EXPECT_EQ(sender->displayAcknowledgedBytes(), 600);
  onChannel(
      json::object{{"type", "receive_progress"}, {"fileIndex", 2}, {"fileId", files[2].id}, {"offset", 250}});
  // 600 stored bytes of file 0 plus 250 live bytes of file 2; file 1 has neither.
  EXPECT_EQ(sender->displayAcknowledgedBytes(), 850);
  // A source that went away no longer counts.
  files = sender->activeTask->fileList().toVector();
  // The list was read again from the active task, so this edit starts from what the session holds
  // now and not from the list prepared above.
  files[2] = files[2].copyWith({.disposition = TransferFileDisposition::sourceDeleted});
  Access::replaceActiveTask(*sender, sender->activeTask->copyWith({.files = makeTransferFileList(files)}));
  EXPECT_EQ(sender->displayAcknowledgedBytes(), 600);
  // A stored count above the size shows as the size.
  TransferFile oversized = files[1].copyWith({.acknowledgedBytes = 5000});
  // The file is passed in directly and is not part of the active task, so only the limit is
  // tested: 5000 becomes 1000.
  EXPECT_EQ(sender->displayAcknowledgedBytesFor(oversized), 1000);
  // Not hosting: no background figures.
  EXPECT_EQ(sender->displayNetworkReceivedBytes(), 0);
  // The background figures belong to hosting; on a data channel they must be zero and not repeat
  // the live progress.
  EXPECT_EQ(sender->backgroundNetworkBytesPerSecond(), 0);
}

// ---- The rest of the receiver's control messages.

TEST_F(ControlTest, AcknowledgementsAndReadinessReachTheSendLoop) {
  const TransferTask task = startLive();
  // Together with the number appended below, the batch has 64 entries and is accepted. The other
  // list has 65 and is refused as a whole, so not even its first identifier is acknowledged.
  json::array batch;
  for (int i = 0; i < 63; ++i) batch.emplace_back("b-" + std::to_string(i));
  batch.emplace_back(7);  // not an identifier: skipped
  json::array tooLong;
  for (int i = 0; i < 65; ++i) tooLong.emplace_back("long-" + std::to_string(i));
  std::map<std::string, Completer<void>> acknowledgements;
  // "b-0" and "b-62" are the first and last identifiers of the accepted batch, so a loop that
  // stops early would leave one of them open. "long-0" and "other" must stay open.
  for (const char* id : {"one", "b-0", "b-62", "long-0", "other"}) {
    acknowledgements.emplace(id, Access::awaitFileAcknowledgement(*sender, id));
  }
  const Completer<void> allComplete = Access::awaitAllComplete(*sender);

  onChannel({{"type", "file_complete_ack"}, {"fileId", "one"}});
  // From here on several messages are unusable: no fileId, too many entries, a text in place of
  // the list, an unknown type and no type at all. Unlike a malformed checkpoint they are ignored
  // and do not fail the task.
  onChannel({{"type", "file_complete_ack"}});
  onChannel({{"type", "file_complete_batch_ack"}, {"fileIds", batch}});
  onChannel({{"type", "file_complete_batch_ack"}, {"fileIds", tooLong}});
  onChannel({{"type", "file_complete_batch_ack"}, {"fileIds", "other"}});
  onChannel({{"type", "background_http_network_progress"}});
  onChannel({{"type", "something_new"}});
  onChannel({{"kind", "checkpoint"}});
  for (const char* id : {"one", "b-0", "b-62"}) EXPECT_TRUE(completedWell(acknowledgements.at(id))) << id;
  for (const char* id : {"long-0", "other"}) EXPECT_FALSE(acknowledgements.at(id).isCompleted()) << id;
  // Acknowledging single files never completes the wait for the whole transfer; that takes the
  // receiver's all_complete_ack.
  EXPECT_FALSE(allComplete.isCompleted());
  onChannel({{"type", "all_complete_ack"}});
  EXPECT_TRUE(completedWell(allComplete));

  // receiver_ready counts only from the session's control channel; there it starts the loop in the mode
  // it asks for (the loop then waits for the receiver's first window).
  relayed({{"type", "receiver_ready"}, {"smallFileBatchV1", true}});
  EXPECT_FALSE(Access::receiverReadySeen(*sender));
  EXPECT_FALSE(Access::loopRunning(*sender));
  onChannel(
      {{"type", "receiver_ready"}, {"smallFileBatchV1", true}, {"directTcpV2", json::object{{"port", 1}}}});
  EXPECT_TRUE(Access::receiverReadySeen(*sender));
  EXPECT_TRUE(Access::batchMode(*sender));
  EXPECT_TRUE(Access::loopRunning(*sender));
  // Confirms that none of the ignored messages above ended the task.
  EXPECT_EQ(stored(task.taskId).status, S::transferring);
}

// A problem reported by the receiver ends as incomplete, so the task can be resumed, in contrast
// to failed for a message the sender cannot read. The session is closed in each case.
TEST(SenderReceiverFailures, EndTheTaskIncompleteWithTheReceiversText) {
  struct Case {
    json::object control;
    std::string text;
  };
  // A "message" sent by the receiver is stored as it is; without one the sender uses its own text
  // for that type. The rows with and without it check both cases for verification_failed and
  // receiver_error.
  const std::vector<Case> cases = {
      {{{"type", "verification_failed"}}, "The receiver could not verify the file. Resume to try again."},
      {{{"type", "verification_failed"}, {"message", "Digest mismatch for a.bin"}},
       "Digest mismatch for a.bin"},
      {{{"type", "receiver_error"}}, "The receiver stopped the transfer. Resume from Transfers."},
      {{{"type", "receiver_error"}, {"message", "Disk full"}}, "Disk full"},
      {{{"type", "receiver_canceled"}}, "The receiver canceled the transfer"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    ControlHarness t;
    const TransferTask task = t.startLive();
    t.onChannel(row.control);
    EXPECT_EQ(t.stored(task.taskId).status, S::incomplete);
    EXPECT_EQ(t.stored(task.taskId).errorMessage, row.text);
    EXPECT_TRUE(Access::sessionClosed(*t.sender));
  }
}

// Both rows run on the same sender, which works only because neither may change anything; a row
// that got through would also disturb the next one.
TEST_F(ControlTest, ControlFromAnotherDeviceIsIgnored) {
  const TransferTask task = startLive();
  struct Origin {
    std::string name;
    PeerEventOrigin origin;
  };
  // The second row matches the receiver in its identifier and identity key and differs only in the
  // device key, so a single differing part is enough to refuse an event.
  const std::vector<Origin> origins = {
      {"another device", {"instance-c", "device-key-c", "identity-key-c"}},
      {"the receiver's identifier with other keys", {kReceiver, "device-key-c", kReceiverIdentityKey}},
  };
  for (const Origin& row : origins) {
    SCOPED_TRACE(row.name);
    TaskControl pause;
    // Assigns only the origin part of the event through its base class and leaves the task fields
    // to be set below. The taskControl and relayed helpers cannot be used here, as they stamp the
    // events as coming from the receiver.
    static_cast<PeerEventOrigin&>(pause) = row.origin;
    pause.taskId = task.taskId;
    // A cancel, despite the variable's name: if it were accepted, the task would be stored as
    // incomplete and the status check below would fail.
    pause.action = "cancel";
    emit(pause);
    TransferControl control;
    static_cast<PeerEventOrigin&>(control) = row.origin;
    control.taskId = task.taskId;
    control.controlType = "receiver_paused";
    control.control = json::object{{"type", "receiver_paused"}};
    emit(control);
    settle();
    EXPECT_EQ(stored(task.taskId).status, S::transferring);
    // Checked apart from the stored status, so that a pause noted in the session without a status
    // change is found too.
    EXPECT_FALSE(Access::pausedByReceiver(*sender));
  }
}

}  // namespace
}  // namespace marrobel::testing
