/*
 * Feeds a transfer sender the receiver's resume plans and checks how it applies, refuses and waits
 * for them. A plan covers a window of file indexes with an exclusive end: the first starts at 0,
 * and a later one that brings new files has to start at the sender's preparedThrough. The fixture
 * brings a session up to its delivered offer and passes plans in as objects or as JSON updates.
 * The waiting tests ask for a file beyond the last window and end the wait by time, by a new
 * window or by the session's end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "unit/sending/sender_test_support.hpp"

namespace marrobel::testing {
namespace {

// The error's code is appended, so both texts end in a colon and a space. The first belongs to the
// plan that comes with the acceptance, the second to the windows after it.
const std::string kInvalidPlan = "The receiver returned an invalid resume plan: FormatException: ";
const std::string kInvalidWindow = "The receiver returned an invalid preparation window: FormatException: ";

// apply hands over a finished plan object, while update sends the plan through its JSON form, so
// reading it back is tested as well.
class SenderPlansTest : public SenderTest {
 protected:
  // A session to the receiver, its offer delivered: the receiver's plans are due.
  TransferTask deliveredSession(std::vector<TransferFile> files) {
    // Starts from a task without files and puts the given ones in. The manifest is locked after
    // that and before the task is stored, because a plan whose digest differs from the sender's
    // manifest is refused.
    TransferTask task = senderTask("task-a", 0);
    task = TransferManifest::lock(
        task.copyWith({.files = makeTransferFileList(std::move(files))}, task.updatedAt), task.updatedAt);
    storeAndStart(task);
    emit(delivered(task.taskId));
    // Returned by value, so tests read later changes from sender->activeTask or the store and not
    // from this copy.
    return *sender->activeTask;
  }
  TransferTask deliveredSession(int fileCount) {
    std::vector<TransferFile> files;
    // Ids follow the index: file 3 is task-a-3. A partial entry in a plan has to name a matching
    // pair.
    for (int i = 0; i < fileCount; ++i) files.push_back(senderFile("task-a", i));
    return deliveredSession(std::move(files));
  }
  void apply(ReceiverTransferPlan plan) {
    await(TransferSenderTestAccess::applyReceiverPlan(*sender, std::move(plan)));
  }
  void update(const ReceiverTransferPlan& plan) {
    await(TransferSenderTestAccess::handlePlanUpdate(*sender, planUpdate("task-a", plan.toJson())));
  }
};

// The first plan arrives with the acceptance; what is wrong with it ends the task with the error's code.
TEST_F(SenderPlansTest, EachFormatErrorOfTheFirstPlanEndsTheTaskIncomplete) {
  // Each change edits the JSON of a valid plan just before it is sent, so the expected code
  // belongs to that one edit.
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> change;
    std::string code;
  };
  // The numbers in the last two rows, 1e300 and -1.5e19, are doubles outside the range of
  // std::int64_t, whose lowest value is about -9.2e18. C++ leaves such a conversion undefined, so
  // they have to be refused before it.
  const std::vector<Case> cases = {
      {"another manifest", [](auto& plan) { plan["manifestDigest"] = std::string(64, '0'); },
       "manifest_mismatch"},
      {"one file too many",
       [](auto& plan) {
         // The task has 4 files, so a plan for 5 describes another manifest even though its digest
         // still matches.
         plan["fileCount"] = 5;
         plan["preparedThrough"] = 5;
       },
       "manifest_mismatch"},
      {"partial offset beyond the file",
       [](auto& plan) {
         // The files are 1000 bytes long, so 1001 lies one byte past the end.
         plan["partialFiles"] = boost::json::array{{{"index", 1}, {"fileId", "task-a-1"}, {"offset", 1001}}};
       },
       "invalid_partial_file"},
      {"partial of another file id",
       [](auto& plan) {
         // Offset 10 would be fine; index 1 with the id of file 2 is not, since it leaves open
         // which file is to continue.
         plan["partialFiles"] = boost::json::array{{{"index", 1}, {"fileId", "task-a-2"}, {"offset", 10}}};
       },
       "invalid_partial_file"},
      {"partial also completed",
       [](auto& plan) {
         plan["completedBitmap"] = "Ag==";  // file 1
         plan["partialFiles"] = boost::json::array{{{"index", 1}, {"fileId", "task-a-1"}, {"offset", 10}}};
       },
       "invalid_partial_file"},
      {"partial named twice",
       [](auto& plan) {
         // Two entries for one file would leave open whether to continue at 10 or at 20.
         plan["partialFiles"] = boost::json::array{{{"index", 1}, {"fileId", "task-a-1"}, {"offset", 10}},
                                                   {{"index", 1}, {"fileId", "task-a-1"}, {"offset", 20}}};
       },
       "invalid_partial_file"},
      {"completed and de-duplicated",
       [](auto& plan) {
         // A file is either completed or de-duplicated; the two set different skipped flags, so
         // one file in both bitmaps has no single outcome.
         plan["completedBitmap"] = "BA==";  // file 2
         plan["deduplicatedBitmap"] = "BA==";
       },
       "overlapping_receiver_plan"},
      {"window not at zero",
       [](auto& plan) {
         // If a first window could start at 2, files 0 and 1 would be left without an answer.
         plan["rangeStart"] = 2;
         plan["completedBitmap"] = "AA==";
         plan["deduplicatedBitmap"] = "AA==";
         plan["receivedBitmap"] = "AA==";
       },
       "initial_plan_must_start_at_zero"},
      {"window start not a finite number", [](auto& plan) { plan["rangeStart"] = 1e300; },
       "invalid_receiver_plan"},
      {"file count far beyond range", [](auto& plan) { plan["fileCount"] = -1.5e19; },
       "invalid_receiver_plan"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A refused plan ends its session, so each row needs a sender and store of its own.
    auto harness = std::make_unique<SenderHarness>();
    TransferTask task = senderTask("task-a", 4);
    harness->storeAndStart(task);
    boost::json::object plan = emptyPlan(*harness->sender->activeTask, 0, 4).toJson();
    row.change(plan);
    harness->emit(acceptance(task.taskId, plan));
    EXPECT_EQ(harness->stored(task.taskId).status, TransferTaskStatus::incomplete);
    EXPECT_EQ(harness->stored(task.taskId).errorMessage, kInvalidPlan + row.code);
    // A refused first plan must not count a single file as prepared.
    EXPECT_EQ(harness->sender->preparedThrough, 0);
  }
}

TEST_F(SenderPlansTest, APlanMarksEachFileOfItsWindow) {
  const TransferTask task = deliveredSession(11);
  // What the sender holds when the plan comes: a file it counted in part, and sources found gone or changed
  // during the session.
  std::vector<TransferFile> files = task.fileList().toVector();
  // The sender counts 600 bytes here, but the plan does not mention file 5. The receiver's word
  // decides, so the file goes back to 0 and pending.
  files[5] = files[5].copyWith({.acknowledgedBytes = 600, .disposition = TransferFileDisposition::partial});
  files[6] =
      files[6].copyWith({.acknowledgedBytes = 300, .disposition = TransferFileDisposition::sourceDeleted});
  files[7] = files[7].copyWith({.disposition = TransferFileDisposition::sourceChanged});
  files[8] = files[8].copyWith({.disposition = TransferFileDisposition::sourceDeleted, .skipped = true});
  files[9] =
      files[9].copyWith({.acknowledgedBytes = 10, .disposition = TransferFileDisposition::sourceDeleted});
  files[10] = files[10].copyWith({.acknowledgedBytes = 700, .disposition = TransferFileDisposition::partial});
  // The changed files go into the active task and not into the store. The comparison with the
  // stored files below therefore holds only if applying the plan writes them.
  sender->activeTask = task.copyWith({.files = makeTransferFileList(files)}, task.updatedAt);
  // The end is exclusive: files 0 to 9 are in the window, and file 10 must keep its 700 bytes.
  ReceiverTransferPlan plan = emptyPlan(task, 0, 10);
  plan.receivedBitmap->set(0);
  plan.completedBitmap.set(1);
  plan.deduplicatedBitmap.set(2);
  plan.partialFiles = {{3, "task-a-3", 250}, {4, "task-a-4", 0}, {7, "task-a-7", 400}};
  plan.completedBitmap.set(8);
  plan.deduplicatedBitmap.set(9);
  apply(plan);

  // Skipped and acknowledged are separate: a de-duplicated file is skipped with all 1000 bytes
  // counted, a file gone at the sender is skipped with 0.
  struct Expected {
    std::int64_t acknowledged;
    bool skipped;
    TransferFileDisposition disposition;
  };
  using D = TransferFileDisposition;
  const std::vector<Expected> expected = {
      {1000, false, D::received},     // received wins
      {1000, false, D::completed},    //
      {1000, true, D::deduplicated},  //
      {250, false, D::partial},       // continues at its offset
      {0, false, D::pending},         // a partial at 0 starts afresh
      {0, false, D::pending},         // counted in part before, not by the receiver
      {0, true, D::sourceDeleted},    // gone at the sender, whatever the plan says...
      {0, true, D::sourceChanged},    // ...also with a partial entry
      {1000, false, D::completed},    // ...unless the receiver holds it
      {1000, true, D::deduplicated},  //
      {700, false, D::partial},       // outside the window: untouched
  };
  const TransferTask kept = stored("task-a");
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    const TransferFile& file = sender->activeTask->fileList()[index];
    EXPECT_EQ(file.acknowledgedBytes, expected[index].acknowledged);
    EXPECT_EQ(file.skipped, expected[index].skipped);
    EXPECT_EQ(file.disposition, expected[index].disposition);
    if (index < 10) {
      EXPECT_EQ(kept.fileList()[index], file);  // every file of the window is stored
    }
  }
  EXPECT_EQ(sender->preparedThrough, 10);
  EXPECT_EQ(kept.status, TransferTaskStatus::connecting);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::connecting);
}

TEST_F(SenderPlansTest, LaterWindowsFollowOnAndRepeatsAreIgnored) {
  const TransferTask task = deliveredSession(600);
  apply(emptyPlan(task, 0, 64));
  ASSERT_EQ(sender->preparedThrough, 64);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::connecting);
  ReceiverTransferPlan second = emptyPlan(task, 64, 576);
  // Bits are numbered by file index, not from the start of the window: bit 100 in the window from
  // 64 marks file 100, not file 164.
  second.completedBitmap.set(100);
  update(second);
  EXPECT_EQ(sender->preparedThrough, 576);
  EXPECT_EQ(stored("task-a").fileList()[100].disposition, TransferFileDisposition::completed);
  // The same windows again, as answers to plan requests that crossed them.
  update(emptyPlan(task, 0, 64));
  update(emptyPlan(task, 64, 576));
  // The repeats carry empty bitmaps. Had they been applied, file 100 could have lost its completed
  // mark and preparedThrough could have dropped back to 64.
  EXPECT_EQ(sender->preparedThrough, 576);
  EXPECT_EQ(stored("task-a").fileList()[100].disposition, TransferFileDisposition::completed);
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::connecting);
}

TEST_F(SenderPlansTest, WindowsThatDoNotFollowOnEndTheTask) {
  struct Case {
    std::string name;
    std::int64_t start;
    std::int64_t end;
    std::string expected;
  };
  // The window from 0 to 64 is in place. Starting at 70 would leave out files 64 to 69. The window
  // from 32 to 100 is no repeat, as it reaches past 64, and yet does not start there.
  const std::vector<Case> cases = {
      {"gap after the last window", 70, 100, kInvalidWindow + "non_contiguous_receiver_plan"},
      {"overlapping the last window", 32, 100, kInvalidWindow + "non_contiguous_receiver_plan"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto harness = std::make_unique<SenderHarness>();
    TransferTask task = senderTask("task-a", 200);
    harness->storeAndStart(task);
    harness->emit(delivered(task.taskId));
    task = *harness->sender->activeTask;
    runToEnd(harness->core,
             TransferSenderTestAccess::applyReceiverPlan(*harness->sender, emptyPlan(task, 0, 64)));
    runToEnd(harness->core,
             TransferSenderTestAccess::handlePlanUpdate(
                 *harness->sender, planUpdate("task-a", emptyPlan(task, row.start, row.end).toJson())));
    EXPECT_EQ(harness->stored("task-a").status, TransferTaskStatus::incomplete);
    EXPECT_EQ(harness->stored("task-a").errorMessage, row.expected);
    EXPECT_EQ(harness->sender->preparedThrough, 64);
  }
  // A window that is not a map at all.
  const TransferTask task = deliveredSession(10);
  apply(emptyPlan(task, 0, 5));
  runToEnd(core,
           TransferSenderTestAccess::handlePlanUpdate(*sender, planUpdate("task-a", boost::json::array{})));
  // An array cannot be read as a plan at all, so no FormatException code follows the text.
  EXPECT_EQ(stored("task-a").errorMessage, "The receiver returned an invalid preparation window");
}

TEST_F(SenderPlansTest, PlanUpdatesCountOnlyInALiveSessionFromItsReceiver) {
  const TransferTask task = deliveredSession(10);
  // Before any window: the task still waits for the receiver's answer.
  emit(planUpdate("task-a", emptyPlan(task, 0, 5).toJson()));
  // If the window counted now, the session would get its first plan without the receiver having
  // accepted the transfer.
  EXPECT_EQ(sender->preparedThrough, 0);
  apply(emptyPlan(task, 0, 5));
  emit(planUpdate("task-a", emptyPlan(task, 5, 10).toJson()));
  EXPECT_EQ(sender->preparedThrough, 10);
}

TEST_F(SenderPlansTest, TheWaitForAWindowAsksEveryThreeSecondsAndGivesUpAfterAMinute) {
  const TransferTask task = deliveredSession(600);
  apply(emptyPlan(task, 0, 512));
  auto wait = start(core, TransferSenderTestAccess::waitUntilFilePrepared(*sender, 599));
  // Lets the wait run up to its first pause before the clock moves, so that its steps count from
  // second 0.
  core.restart();
  core.poll();
  for (int second = 1; second <= 59; ++second) {
    clock.advance(1s);
    ASSERT_FALSE(wait->done) << second;
  }
  const auto requests = messenger.sentOf("transfer_plan_request");
  // The requests fall at 3, 6 and so on up to 57 seconds, and 57 / 3 = 19. One sent right at the
  // start would make 20.
  ASSERT_EQ(requests.size(), 19u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.peer, kReceiver);
    // The request names the first file not yet prepared, 512, and not the awaited file 599.
    EXPECT_EQ(request.message.at("rangeStart").as_int64(), 512);
    EXPECT_EQ(request.message.at("taskId").as_string(), "task-a");
  }
  clock.advance(1s);
  ASSERT_TRUE(wait->done);
  ASSERT_TRUE(wait->error);
  // std::rethrow_exception does not return, so no failure branch is needed after it. An error of
  // another type would leave the test body and fail the test.
  try {
    std::rethrow_exception(wait->error);
  } catch (const TimeoutError& error) {
    EXPECT_EQ(error.message(),
              "Timed out waiting for the receiver to prepare more files. Resume from Transfers.");
  }
}

TEST_F(SenderPlansTest, AWindowThatArrivesEndsTheWaitAtOnce) {
  const TransferTask task = deliveredSession(600);
  apply(emptyPlan(task, 0, 512));
  auto wait = start(core, TransferSenderTestAccess::waitUntilFilePrepared(*sender, 520));
  clock.advance(4s);
  EXPECT_EQ(messenger.sentOf("transfer_plan_request").size(), 1u);
  update(emptyPlan(task, 512, 600));
  // The test does not advance the clock here, so the wait must be woken by the window itself and
  // not by its next three-second step.
  ASSERT_TRUE(runUntil(core, [&] { return wait->done; }));
  EXPECT_FALSE(wait->error);
}

TEST_F(SenderPlansTest, TheReceiversSignatureRequestsRenewTheWindowDeadline) {
  const TransferTask task = deliveredSession(600);
  apply(emptyPlan(task, 0, 512));
  auto wait = start(core, TransferSenderTestAccess::waitUntilFilePrepared(*sender, 520));
  clock.advance(50s);
  emit(signatureRequest(task.taskId));
  // This makes 100 seconds since the wait began, but 50 since the signature request, which started
  // the minute anew. The next 10 seconds complete it.
  clock.advance(50s);
  EXPECT_FALSE(wait->done);
  clock.advance(10s);
  ASSERT_TRUE(wait->done);
  EXPECT_TRUE(wait->error);
}

TEST_F(SenderPlansTest, AnEndedSessionEndsTheWaitWithoutError) {
  const TransferTask task = deliveredSession(600);
  apply(emptyPlan(task, 0, 512));
  auto wait = start(core, TransferSenderTestAccess::waitUntilFilePrepared(*sender, 520));
  clock.advance(4s);
  TaskControl cancel = fromReceiver(TaskControl{});
  cancel.taskId = task.taskId;
  cancel.action = "cancel";
  emit(cancel);
  ASSERT_TRUE(runUntil(core, [&] { return wait->done; }));
  // The cancellation is recorded on the task itself, so the wait just returns instead of reporting
  // a second failure.
  EXPECT_FALSE(wait->error);
  EXPECT_EQ(messenger.sentOf("transfer_plan_request").size(), 1u);
}

// Starting the same task again clears the ended-session flags for the new session; the wait of the earlier
// session must still stop instead of waiting, and asking, on the new session's behalf.
TEST_F(SenderPlansTest, AWaitOfAnEarlierSessionEndsWhenTheTaskStartsAgain) {
  const TransferTask task = deliveredSession(600);
  apply(emptyPlan(task, 0, 512));
  auto wait = start(core, TransferSenderTestAccess::waitUntilFilePrepared(*sender, 520));
  clock.advance(4s);
  ASSERT_EQ(messenger.sentOf("transfer_plan_request").size(), 1u);
  await(sender->startOrResume(task));
  ASSERT_TRUE(runUntil(core, [&] { return wait->done; }));
  EXPECT_FALSE(wait->error);
  // At one request every three seconds, a wait still running would send six more in this time.
  clock.advance(20s);
  EXPECT_EQ(messenger.sentOf("transfer_plan_request").size(), 1u);
}

}  // namespace
}  // namespace marrobel::testing
