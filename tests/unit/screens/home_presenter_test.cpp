/*
 * Checks how task and connection changes become published home models, and how starting or
 * deleting a task acts on the sender, the receiver and the files. Tests fill the store with
 * `store_`, get the presenter from `state()` and read a model through `settle()` or `published`.
 * Actions run as coroutines and leave an ordered log in `steps`, while user-visible results land
 * in `prompts.questions` and `pages.notices`. Tests that loop over cases share these records, so
 * they clear what they compare between rounds.
 */
#include "app/screens/home_presenter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "unit/screens/screens_test_support.hpp"

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using testing::screenTask;
using testing::Steps;

class HomePresenterTest : public testing::HomeStateFixture {};

TEST_F(HomePresenterTest, ABurstOfChangesPublishesAtMostTwentyViewModelsASecond) {
  // The presenter has to exist before the burst, or the notifications would reach no listener.
  state();
  // A change every millisecond for one second, from both services.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      signaling.changes().notifyListeners();
    } else {
      store.notifyListeners();
    }
    clock.advance(1ms);
  }
  // Twenty models a second means one every 50 ms, so 1000 changes shrink to about 20. One more or
  // less is allowed for the edges of the second.
  EXPECT_GE(published.size(), 19u);
  EXPECT_LE(published.size(), 21u);

  // The last change of the burst (at 999 ms) went out with the view model at 1000 ms; nothing is left over.
  const auto afterBurst = published.size();
  clock.advance(10s);
  EXPECT_EQ(published.size(), afterBurst) << "nothing changed, nothing published";
  EXPECT_EQ(published.back()->connectionText, "Local network unavailable");
  EXPECT_FALSE(published.back()->online);
  EXPECT_TRUE(published.back()->cards.empty());
}

TEST_F(HomePresenterTest, AChangeAfterAQuietSpellIsPublishedAtOnceAndTheNextWaitsForTheInterval) {
  state();
  // Lets a full interval go by, so that the next change has nothing to wait for.
  clock.advance(1s);
  signaling.changes().notifyListeners();
  // Runs what is ready without moving time, which shows that the model came at once.
  clock.runReady();
  ASSERT_EQ(published.size(), 1u);

  state().selectTab(3);
  store.notifyListeners();
  // Stops one millisecond short of the interval, where both changes must still be held back. The
  // next millisecond completes it.
  clock.advance(HomePresenter::kMinInterval - 1ms);
  EXPECT_EQ(published.size(), 1u);
  clock.advance(1ms);
  ASSERT_EQ(published.size(), 2u) << "two changes inside one interval make one view model";
  EXPECT_EQ(published.back()->tab, HomeTab::settings);
}

TEST_F(HomePresenterTest, NothingIsPublishedAfterDispose) {
  state();
  clock.advance(1s);
  signaling.changes().notifyListeners();
  clock.runReady();
  signaling.changes().notifyListeners();  // waits for the interval
  state().dispose();
  // Comes after dispose with a publication still waiting, so both the waiting change and this new
  // one must be dropped.
  store.notifyListeners();
  clock.advance(1s);
  EXPECT_EQ(published.size(), 1u);
  // Dispose has to cancel the waiting timer as well, not just ignore it when it fires.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

// Valid indexes run from 0 to 3. Index 2 selects the devices tab, and 4 and -1 must leave that
// choice alone rather than clamp or reset it.
TEST_F(HomePresenterTest, TabsOutsideTheFourViewsAreIgnored) {
  state().selectTab(2);
  state().selectTab(4);
  state().selectTab(-1);
  EXPECT_EQ(settle()->tab, HomeTab::devices);
}

TEST_F(HomePresenterTest, TheFilterPassesTasksByDirectionInTheStoresOrder) {
  // The tasks go in with a rising last argument, and the expected lists run from the highest to
  // the lowest. Filtering must keep that order: dropping "in" leaves "out-new" before "out-old".
  store_(screenTask("out-old", TransferDirection::outgoing, TransferTaskStatus::completed, {100}, 100,
                    1781600000000));
  store_(screenTask("in", TransferDirection::incoming, TransferTaskStatus::paused, {100}, 0, 1781600001000));
  store_(screenTask("out-new", TransferDirection::outgoing, TransferTaskStatus::failed, {100}, 0,
                    1781600002000));
  struct Case {
    TaskFilter filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{TaskFilter::all, {"out-new", "in", "out-old"}},
                        {TaskFilter::outgoing, {"out-new", "out-old"}},
                        {TaskFilter::incoming, {"in"}}};
  for (const auto& c : cases) {
    state().selectTaskFilter(c.filter);
    auto model = settle();
    std::vector<std::string> ids;
    for (const auto& card : model->cards) ids.push_back(card->taskId);
    EXPECT_EQ(ids, c.ids) << static_cast<int>(c.filter);
    EXPECT_EQ(model->taskFilter, c.filter);
  }
}

// A filter that matches nothing gives an empty list; it does not fall back to showing all tasks.
TEST_F(HomePresenterTest, WithOnlyOutgoingTasksTheReceiveFilterShowsNoCard) {
  store_(screenTask("out", TransferDirection::outgoing, TransferTaskStatus::completed));
  state().selectTaskFilter(TaskFilter::incoming);
  EXPECT_TRUE(settle()->cards.empty());
}

TEST_F(HomePresenterTest, CardsShowCountSizeTitleAndProgressOnlyWhereTheStatusCallsForIt) {
  struct Case {
    const char* id;
    TransferDirection direction;
    TransferTaskStatus status;
    std::vector<std::int64_t> sizes;
    std::int64_t acknowledged;
    // Only the start of the summary is compared, up to and including the last separator listed
    // here.
    std::string summaryStart;
    std::string title;
    std::string statusLabel;
    // Empty means that the card has no progress at all, which differs from a progress of 0.
    std::optional<double> progress;
  };
  // Progress is the acknowledged bytes over the sum of the sizes: 250 of 1000 gives 0.25, and 200
  // of 300 + 100 gives 0.5. The incomplete task without files gives 1.0 instead of dividing by
  // zero. The failed task has 50 of 100 bytes but shows no progress, because its status decides
  // that.
  const Case cases[] = {
      {"one",
       TransferDirection::outgoing,
       TransferTaskStatus::transferring,
       {1000},
       250,
       "1 item · 1000 B · ",
       "Send to Kitchen laptop",
       "Sending",
       0.25},
      {"none",
       TransferDirection::outgoing,
       TransferTaskStatus::incomplete,
       {},
       0,
       "0 items · 0 B · ",
       "Send to Kitchen laptop",
       "Incomplete",
       1.0},
      {"paused",
       TransferDirection::incoming,
       TransferTaskStatus::paused,
       {300, 100},
       200,
       "2 items · 400 B · ",
       "From Kitchen laptop",
       "Paused",
       0.5},
      {"failed",
       TransferDirection::incoming,
       TransferTaskStatus::failed,
       {100},
       50,
       "1 item · 100 B · ",
       "From Kitchen laptop",
       "Receive failed",
       std::nullopt},
      {"done",
       TransferDirection::outgoing,
       TransferTaskStatus::completed,
       {100},
       100,
       "1 item · 100 B · ",
       "Send to Kitchen laptop",
       "Completed",
       std::nullopt},
  };
  for (const auto& c : cases) {
    store_(screenTask(c.id, c.direction, c.status, c.sizes, c.acknowledged));
  }
  auto model = settle();
  ASSERT_EQ(model->cards.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Looked up by id, as the order of the cards is not under test here.
    auto found = std::find_if(model->cards.begin(), model->cards.end(),
                              [&](const auto& card) { return card->taskId == c.id; });
    ASSERT_NE(found, model->cards.end());
    const TaskCardView& card = **found;
    EXPECT_EQ(card.summary.substr(0, c.summaryStart.size()), c.summaryStart);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.statusLabel, c.statusLabel);
    EXPECT_EQ(card.directionLabel, c.direction == TransferDirection::outgoing ? "Send" : "Receive");
    // Presence is compared first; the values are read only when both sides have one, so a missing
    // progress fails here without dereferencing an empty optional.
    EXPECT_EQ(card.progress.has_value(), c.progress.has_value());
    if (c.progress && card.progress) {
      EXPECT_DOUBLE_EQ(*card.progress, *c.progress);
    }
  }
}

TEST_F(HomePresenterTest, SizesFromAPeerThatOverflowASumStayAtTheLargestValue) {
  // Two such sizes don't fit in 64 signed bits. A sum that wrapped around would be -2 and make the
  // progress negative; held at the largest value, it gives a progress close to 1.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  store_(
      screenTask("huge", TransferDirection::incoming, TransferTaskStatus::transferring, {huge, huge}, huge));
  auto model = settle();
  ASSERT_EQ(model->cards.size(), 1u);
  ASSERT_TRUE(model->cards[0]->progress.has_value());
  EXPECT_GT(*model->cards[0]->progress, 0.99);
  EXPECT_LE(*model->cards[0]->progress, 1.0);
}

TEST_F(HomePresenterTest, AChangedTaskRebuildsOnlyItsOwnCard) {
  store_(screenTask("a", TransferDirection::outgoing, TransferTaskStatus::transferring, {100, 100}, 10));
  store_(screenTask("b", TransferDirection::incoming, TransferTaskStatus::transferring, {100}, 10));
  auto before = settle();
  auto again = settle();
  ASSERT_EQ(again->cards.size(), 2u);
  // Comparing shared pointers compares addresses, so equality means that the very same card object
  // was reused, not one with equal contents.
  EXPECT_EQ(again->cards[0], before->cards[0]) << "an unchanged task keeps its card view";
  EXPECT_EQ(again->cards[1], before->cards[1]);

  clock.advance(1s);
  // Storing under the same id replaces the task. Its progress goes from 10 of 200, or 0.05, to 60
  // of 200, or 0.3.
  store_(screenTask("a", TransferDirection::outgoing, TransferTaskStatus::transferring, {100, 100}, 60,
                    1781600005000));
  auto after = settle();
  // Returns an empty pointer when the id is missing. The empty pointer's type is spelled out
  // because both returns must have the same type.
  auto card = [&](const std::shared_ptr<const HomeViewModel>& model, const std::string& id) {
    for (const auto& c : model->cards) {
      if (c->taskId == id) return c;
    }
    return std::shared_ptr<const TaskCardView>();
  };
  EXPECT_NE(card(after, "a"), card(before, "a"));
  EXPECT_DOUBLE_EQ(*card(after, "a")->progress, 0.3);
  EXPECT_EQ(card(after, "b"), card(before, "b"));
}

TEST_F(HomePresenterTest, ChineseCardsTranslateTheFrameAndKeepThePeersName) {
  // Set before `settle()` asks for the first model, so the texts are made in this language from
  // the start.
  language_ = "zh";
  store_(screenTask("one", TransferDirection::outgoing, TransferTaskStatus::transferring, {1000}, 0));
  auto model = settle();
  ASSERT_EQ(model->cards.size(), 1u);
  EXPECT_EQ(model->cards[0]->directionLabel, "发送");
  EXPECT_NE(model->cards[0]->title.find("Kitchen laptop"), std::string::npos);
  // The length is taken from the string itself because `substr` counts bytes, and each Chinese
  // character takes several in UTF-8.
  EXPECT_EQ(model->cards[0]->summary.substr(0, std::string("1 项 · ").size()), "1 项 · ");
  EXPECT_EQ(model->connectionText, "局域网不可用");
}

// ---- Starting and opening.

TEST_F(HomePresenterTest, AStartedTaskOpensItsDetails) {
  auto task = screenTask("new", TransferDirection::outgoing, TransferTaskStatus::waitingReceiver);
  // The log pins the order: the start is requested first and the details open after it.
  run(state().startAndOpenTask(task));
  EXPECT_EQ(steps, (Steps{"sender.startOrResume new", "open new"}));
  EXPECT_TRUE(pages.notices.empty());
}

TEST_F(HomePresenterTest, AFailedStartIsReportedOnceAndTheTaskStillOpens) {
  struct Case {
    std::string language;
    std::exception_ptr failure;
    std::string notice;
  };
  // One error in two languages: the Chinese notice translates the reason too, not just the words
  // around it.
  const Case cases[] = {
      {"en", std::make_exception_ptr(StateError("Finish or pause the current transfer first")),
       "Could not start sending: Finish or pause the current transfer first"},
      {"zh", std::make_exception_ptr(StateError("Finish or pause the current transfer first")),
       "无法开始发送：请先完成或暂停当前传输"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Drops the presenter of the previous round, so that `state()` makes a new one after the
    // language has changed.
    presenter.reset();
    steps.clear();
    pages.notices.clear();
    language_ = c.language;
    sender.startFailure = c.failure;
    run(state().startAndOpenTask(
        screenTask("new", TransferDirection::outgoing, TransferTaskStatus::waitingReceiver)));
    // The same steps as for a successful start: the error is turned into a notice and does not
    // stop the details from opening.
    EXPECT_EQ(steps, (Steps{"sender.startOrResume new", "open new"}));
    EXPECT_EQ(pages.notices, std::vector<std::string>{c.notice});
  }
}

// ---- Deleting.

struct DeleteCase {
  const char* name;
  TransferTask task;
  // The sessions as read before the question.
  std::optional<TransferTask> senderActive;
  std::optional<TransferTask> receiverActive;
  // The id of the request that the receiver is still waiting to have answered, if there is one.
  std::optional<std::string> pending;
  // The parts of the dialog's message, joined by blank lines before the comparison.
  std::vector<std::string> paragraphs;
  // The exact calls expected, in order; an additional call fails the case as much as a missing
  // one.
  Steps steps;
};

TEST_F(HomePresenterTest, DeleteAsksWithTheTextsOfTheReadingsAndStopsWhatRunsInOrder) {
  auto completed = screenTask("done", TransferDirection::outgoing, TransferTaskStatus::completed);
  auto waitingIn = screenTask("asking", TransferDirection::incoming, TransferTaskStatus::waitingReceiver);
  auto sending = screenTask("sending", TransferDirection::outgoing, TransferTaskStatus::transferring);
  auto receiving = screenTask("receiving", TransferDirection::incoming, TransferTaskStatus::transferring);
  auto pausedOut = screenTask("paused", TransferDirection::outgoing, TransferTaskStatus::paused);
  // Another live outgoing task whose sources stay in use.
  auto other = screenTask("other", TransferDirection::outgoing, TransferTaskStatus::waitingConnection);
  // The path belongs to `other`, not to the deleted task: cleaning up an outgoing task must spare
  // files that another outgoing task still needs.
  const std::string sendingKeep = "cleanupTaskSources sending keep /photos/other/photo0.jpg";
  const char* canceledFirst = "The active transfer will be canceled first.";
  const char* outgoingText =
      "Deleting this transfer also removes the option to resume sending. The other device keeps its transfer "
      "record and received files.";
  const char* incomingText =
      "Deleting this transfer also removes the option to resume receiving. Fully received files are kept.";
  // The completed task is still the sender's active one, yet it gets neither the cancel paragraph
  // nor a cancel call. For the live cases, the stop comes before the cleanup, so files are not
  // removed under a running transfer. Outgoing tasks clean up sources and incoming ones delete
  // parts.
  const DeleteCase cases[] = {
      {"completed",
       completed,
       completed,
       std::nullopt,
       std::nullopt,
       {"Only the local transfer record will be deleted. Sent and received files are kept."},
       {"cleanupTaskSources done keep /photos/other/photo0.jpg"}},
      {"pending request",
       waitingIn,
       std::nullopt,
       std::nullopt,
       "asking",
       {canceledFirst, incomingText},
       {"receiver.rejectPending asking", "deleteTaskParts asking of 2"}},
      {"sending",
       sending,
       sending,
       std::nullopt,
       std::nullopt,
       {canceledFirst, outgoingText},
       {"sender.cancel sending", sendingKeep}},
      {"receiving",
       receiving,
       std::nullopt,
       receiving,
       std::nullopt,
       {canceledFirst, incomingText},
       {"receiver.cancel receiving", "deleteTaskParts receiving of 2"}},
      {"not live",
       pausedOut,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {outgoingText},
       {"cleanupTaskSources paused keep /photos/other/photo0.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored again in each round; the check at the end of the round confirms that deleting one
    // task leaves this one in place.
    store_(other);
    store_(c.task);
    steps.clear();
    pages.notices.clear();
    prompts.questions.clear();
    prompts.answer = 1;
    sender.active = c.senderActive;
    receiver.active = c.receiverActive;
    receiver.pending = c.pending;

    EXPECT_TRUE(run(state().deleteTask(c.task)));
    ASSERT_EQ(prompts.questions.size(), 1u);
    const PromptQuestion& question = prompts.questions[0];
    EXPECT_EQ(question.title, "Delete this transfer?");
    std::string body;
    // The separator goes before each paragraph except the first, so one paragraph stays as it is
    // and two get a single blank line between them.
    for (const auto& paragraph : c.paragraphs) body += (body.empty() ? "" : "\n\n") + paragraph;
    EXPECT_EQ(question.message, body);
    EXPECT_EQ(question.buttons, (std::vector<std::string>{"Cancel", "Delete"}));
    // Index 1 is "Delete", the button that the dialog marks as destructive.
    EXPECT_EQ(question.destructiveButton, 1);
    EXPECT_EQ(steps, c.steps);
    EXPECT_FALSE(store.find(c.task.taskId).has_value()) << "the record is gone";
    EXPECT_TRUE(store.find("other").has_value());
    EXPECT_EQ(pages.notices, std::vector<std::string>{"Transfer deleted"});
  }
}

TEST_F(HomePresenterTest, CancelOrADismissedDialogChangesNothing) {
  auto task = screenTask("sending", TransferDirection::outgoing, TransferTaskStatus::transferring);
  store_(task);
  sender.active = task;
  // 0 is the "Cancel" button, and the empty optional is a dialog closed without a choice. Both
  // must leave the live transfer running, which the empty `steps` confirms after the two rounds.
  for (std::optional<int> answer : {std::optional<int>(0), std::optional<int>()}) {
    prompts.answer = answer;
    EXPECT_FALSE(run(state().deleteTask(task)));
  }
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(store.find("sending").has_value());
  EXPECT_TRUE(pages.notices.empty());
}

TEST_F(HomePresenterTest, AFailedDeletionKeepsTheRecordAndSaysWhyByDirection) {
  struct Case {
    TransferDirection direction;
    std::string notice;
  };
  // The same failure is worded by direction: an incoming task gets advice about its save location,
  // while an outgoing one gets the error's own text.
  const Case cases[] = {
      {TransferDirection::incoming,
       "The original save location is unavailable. Reconnect the drive or restore the folder and try again."},
      {TransferDirection::outgoing, "Could not delete the transfer: Bad state: The drive is gone"},
  };
  for (const auto& c : cases) {
    auto task = screenTask(c.direction == TransferDirection::incoming ? "in" : "out", c.direction,
                           TransferTaskStatus::incomplete);
    store_(task);
    pages.notices.clear();
    prompts.answer = 1;
    leftovers.failure = std::make_exception_ptr(StateError("The drive is gone"));
    EXPECT_FALSE(run(state().deleteTask(task)));
    // The record may go only after the cleanup has succeeded, so the user can try the deletion
    // again.
    EXPECT_TRUE(store.find(task.taskId).has_value());
    EXPECT_EQ(pages.notices, std::vector<std::string>{c.notice});
  }
}

// The coordinator may start a waiting task, and a new request may arrive, while the dialog is open: the
// steps act on the sessions as they are after "Delete", so that a deleted task is never left running and
// no other task is stopped.
TEST_F(HomePresenterTest, AfterDeleteTheStepsReadTheSessionsAgain) {
  auto waiting = screenTask("waiting", TransferDirection::outgoing, TransferTaskStatus::waitingConnection);
  auto asking = screenTask("asking", TransferDirection::incoming, TransferTaskStatus::waitingReceiver);
  auto another = screenTask("another", TransferDirection::outgoing, TransferTaskStatus::transferring);
  struct Case {
    const char* name;
    TransferTask task;
    // `before` sets the sessions that the question is based on; `meanwhile` changes them while the
    // dialog is open.
    std::function<void()> before;
    std::function<void()> meanwhile;
    Steps steps;
  };
  // Same id with a new status, as the sender would hold it once the waiting task has started.
  auto live = waiting.copyWith({.status = TransferTaskStatus::transferring});
  // In the first case the task became active during the dialog, so it must be canceled. In the
  // second, the sender has moved to `another`, and a cancel would stop the wrong transfer. In the
  // third, the pending request is no longer "asking", so nothing is rejected and just the parts
  // are deleted.
  const Case cases[] = {
      {"became live meanwhile",
       waiting,
       [] {},
       [&] { sender.active = live; },
       {"sender.cancel waiting", "cleanupTaskSources waiting keep /photos/another/photo0.jpg"}},
      {"sender moved to another task",
       waiting,
       [&] { sender.active = live; },
       [&] { sender.active = another; },
       {"cleanupTaskSources waiting keep /photos/another/photo0.jpg"}},
      {"request replaced by another",
       asking,
       [&] { receiver.pending = "asking"; },
       [&] { receiver.pending = "someone-else"; },
       {"deleteTaskParts asking of 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_(another);
    store_(c.task);
    steps.clear();
    sender.active.reset();
    receiver.pending.reset();
    c.before();
    // Keeps the dialog open until the test completes it, which makes room for `meanwhile`.
    prompts.hold = true;
    // Starts the deletion without waiting for its end; the test then runs the io context until the
    // dialog is up.
    auto outcome = testing::start(io, state().deleteTask(c.task));
    ASSERT_TRUE(testing::runUntil(io, [&] { return prompts.open.has_value(); }));
    c.meanwhile();
    prompts.open->complete(1);
    // Emptied for the next round, whose wait for an open dialog would otherwise be met at once by
    // this one.
    prompts.open.reset();
    ASSERT_TRUE(testing::runUntil(io, [&] { return outcome->done; }));
    // A deletion that ended without a value counts as false, so it fails this check too.
    EXPECT_TRUE(outcome->value.value_or(false));
    EXPECT_EQ(steps, c.steps);
    EXPECT_FALSE(store.find(c.task.taskId).has_value());
  }
}

TEST_F(HomePresenterTest, ADialogAnsweredAfterTheWindowClosedChangesNothing) {
  auto task = screenTask("done", TransferDirection::outgoing, TransferTaskStatus::completed);
  store_(task);
  prompts.hold = true;
  auto outcome = testing::start(io, state().deleteTask(task));
  ASSERT_TRUE(testing::runUntil(io, [&] { return prompts.open.has_value(); }));
  // Destroys the presenter while its coroutine is waiting for the answer. When it resumes, it must
  // notice this and stop before touching the store or the sessions.
  presenter.reset();
  prompts.open->complete(1);
  ASSERT_TRUE(testing::runUntil(io, [&] { return outcome->done; }));
  // Here a missing value counts as true and fails: the coroutine has to finish normally and report
  // that nothing was deleted, although the answer was "Delete".
  EXPECT_FALSE(outcome->value.value_or(true));
  EXPECT_TRUE(store.find("done").has_value());
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace marrobel
