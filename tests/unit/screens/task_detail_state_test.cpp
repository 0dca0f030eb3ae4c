/*
 * Checks how a stored task, a session's live figures and the trust in the peer become the details
 * page: its labels, allowed actions, texts, progress and file rows. The pure steps,
 * deriveTaskDetail and fileRowFor, are called directly with tables of cases. The other tests store
 * a task, set the fakes' fields and read values() or build() from the fixture's presenter. That
 * presenter remembers which rows it has sent, so the order of builds within a test matters.
 * Published models and recorded steps show what it does by itself and which service it calls.
 */
#include "app/screens/task_detail_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "unit/screens/task_detail_support.hpp"

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using S = TransferTaskStatus;
using D = TransferFileDisposition;
using testing::screenTask;
using testing::Steps;

constexpr auto kOut = TransferDirection::outgoing;
constexpr auto kIn = TransferDirection::incoming;

class TaskDetailStateTest : public testing::TaskDetailFixture {};

// What the trust store holds about the peer: nothing, a peer this device only accepts from, or a
// grant from the peer. Only the last changes how a waiting offer is shown.
enum class Trust { none, acceptsOnly, granted };

// The derived values over statuses, directions and trust, read from the real stores.
TEST_F(TaskDetailStateTest, DerivedValuesFollowStatusDirectionActivityAndTrust) {
  // The active flag says whether the session of the task's own direction is working on it; the
  // fields from label on are the expected results.
  struct Case {
    const char* name;
    TransferDirection direction;
    S status;
    bool active;
    Trust trust;
    TransferDeliveryMode mode;
    std::string error;
    // Expected.
    std::string label;
    bool canPause, staleLive, canContinue, canCancel, hotspot;
    std::string continueText;
  };
  const auto now = TransferDeliveryMode::immediate;
  const auto later = TransferDeliveryMode::whenAvailable;
  // Pausing needs a transfer that is active, and cancelling needs an active task that has not
  // ended. An outgoing task in a live status without a session is stale and can be continued:
  // "stale live" swaps Pause for "Resume transfer". An incoming one in the same state offers
  // nothing, as "old incoming, transferring" shows. A granted peer needs no reminder, so "offer,
  // trusted" has no continue text until its session is gone, when it becomes "Resend request".
  const std::vector<Case> cases = {
      {"sending", kOut, S::transferring, true, Trust::none, now, "", "Sending", true, false, false, true,
       false, ""},
      {"stale live", kOut, S::transferring, false, Trust::none, now, "", "Sending", false, true, true, false,
       false, "Resume transfer"},
      {"paused here", kOut, S::paused, true, Trust::none, now, "", "Paused", false, false, true, true, false,
       "Resume transfer"},
      {"offer, untrusted", kOut, S::waitingReceiver, true, Trust::none, now, "", "Waiting for confirmation",
       false, false, true, true, false, "Remind them again"},
      {"offer, accepts only", kOut, S::waitingReceiver, true, Trust::acceptsOnly, now, "",
       "Waiting for confirmation", false, false, true, true, false, "Remind them again"},
      {"offer, trusted", kOut, S::waitingReceiver, true, Trust::granted, now, "",
       "Waiting for receiving device", false, false, false, true, false, ""},
      {"old offer, trusted", kOut, S::waitingReceiver, false, Trust::granted, now, "",
       "Waiting for receiving device", false, true, true, false, false, "Resend request"},
      {"offer, deliver later", kOut, S::waitingReceiver, true, Trust::none, later, "",
       "Waiting for receiving device", false, false, true, true, false, "Resend request"},
      {"busy receiver", kOut, S::waitingConnection, false, Trust::granted, later, "Receiver busy",
       "Receiver busy", false, false, false, false, false, ""},
      {"device away", kOut, S::waitingConnection, false, Trust::granted, later, "", "Waiting for device",
       false, false, false, false, true, ""},
      {"failed", kOut, S::failed, false, Trust::none, now, "The connection failed: x", "Send failed", false,
       false, true, false, false, "Resume transfer"},
      {"incomplete", kOut, S::incomplete, false, Trust::none, now, "", "Incomplete", false, false, true,
       false, false, "Resume transfer"},
      {"completed", kOut, S::completed, true, Trust::none, now, "", "Completed", false, false, false, false,
       false, ""},
      {"canceled", kOut, S::canceled, true, Trust::none, now, "", "Canceled", false, false, false, false,
       false, ""},
      {"receiving", kIn, S::transferring, true, Trust::granted, now, "", "Receiving", true, false, false,
       true, false, ""},
      {"receiving paused", kIn, S::paused, true, Trust::none, now, "", "Paused", false, false, true, true,
       false, "Resume receiving"},
      {"old incoming, paused", kIn, S::paused, false, Trust::none, now, "", "Paused", false, false, false,
       false, false, ""},
      {"old incoming, transferring", kIn, S::transferring, false, Trust::none, now, "", "Receiving", false,
       false, false, false, false, ""},
      {"request waiting", kIn, S::waitingReceiver, true, Trust::granted, now, "",
       "Waiting for your confirmation", false, false, false, true, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own identifier, since the tasks of earlier cases stay in the store.
    const std::string id = "t" + std::to_string(n++);
    auto task = screenTask(id, c.direction, c.status);
    task.deliveryMode = c.mode;
    if (!c.error.empty()) task.errorMessage = c.error;
    store_(task);
    if (c.trust != Trust::none) trustReceiver(task.destinationInstanceId, c.trust == Trust::granted);
    // The session that must count is the one of the task's direction; the other is set up below as
    // a decoy.
    testing::FakeSession& session = c.direction == kOut ? sender : receiver;
    testing::FakeSession& other = c.direction == kOut ? receiver : sender;
    session.active = c.active ? std::optional(task) : std::nullopt;
    // The other direction's service working on a task of the same identifier changes nothing.
    other.active = task;
    // state() takes the identifier only when it creates a presenter, so without this every case
    // would read the first task.
    presenter.reset();
    auto values = state(id).values();
    ASSERT_TRUE(values);
    EXPECT_EQ(values->outgoing, c.direction == kOut);
    EXPECT_EQ(values->active, c.active);
    EXPECT_EQ(values->label, c.label);
    EXPECT_EQ(values->canPause, c.canPause);
    EXPECT_EQ(values->staleLive, c.staleLive);
    EXPECT_EQ(values->canContinue, c.canContinue);
    EXPECT_EQ(values->canCancel, c.canCancel);
    EXPECT_EQ(values->hotspotApplies, c.hotspot);
    EXPECT_EQ(values->continueText, c.continueText);
    // Trust is taken back so that it cannot reach a later case with the same peer.
    if (c.trust != Trust::none) trusted.revoke(task.destinationInstanceId);
  }
}

// Shown bytes, network bytes and rate come from the active session, else from the stored task.
TEST(TaskDetailDerive, BytesAndRateFollowTheRulesOfEachDirection) {
  // Two files of 1000 bytes with 400 bytes stored as acknowledged, which is the count the inactive
  // case must show.
  auto task = screenTask("t", kOut, S::transferring, {1000, 1000}, 400);
  struct Case {
    const char* name;
    TransferDirection direction;
    bool active;
    // Given by position: acknowledged bytes, network bytes, write rate, rate of the performance
    // record, send rate, background rate.
    DetailFigures figures;
    std::int64_t shown, network;
    double rate;
  };
  // The first rate that is not zero wins, with the background rate ahead of the others. Outgoing
  // {700, 0, 0, 6, 7, 0} has no background or write rate and gives 6. Incoming tasks look only at
  // the background and write rates, so {300, 0, 0, 6, 7, 0} gives 0 although 6 and 7 are set.
  // Without an active session all six figures are ignored.
  const std::vector<Case> cases = {
      {"not active", kOut, false, {700, 900, 5, 6, 7, 8}, 400, 0, 0},
      {"receiver's write rate first", kOut, true, {700, 100, 5, 6, 7, 0}, 700, 100, 5},
      {"then the performance record", kOut, true, {700, 0, 0, 6, 7, 0}, 700, 0, 6},
      {"then the send rate", kOut, true, {700, 0, 0, 0, 7, 0}, 700, 0, 7},
      {"background rate wins", kOut, true, {700, 900, 5, 6, 7, 8}, 700, 900, 8},
      {"incoming write rate", kIn, true, {300, 0, 4, 6, 7, 0}, 300, 0, 4},
      {"incoming without writes", kIn, true, {300, 0, 0, 6, 7, 0}, 300, 0, 0},
      {"incoming background", kIn, true, {300, 500, 4, 0, 0, 9}, 300, 500, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task.direction = c.direction;
    const auto v =
        deriveTaskDetail(task, {.active = c.active, .figures = c.figures, .pairingCode = "123 456"});
    EXPECT_EQ(v.shownBytes, c.shown);
    EXPECT_EQ(v.networkBytes, c.network);
    EXPECT_DOUBLE_EQ(v.rate, c.rate);
    EXPECT_EQ(v.pairingCode, "");  // only while an outgoing offer waits
  }
  task.direction = kOut;
  task.status = S::waitingReceiver;
  // The same code is passed throughout; the status and then the direction alone decide whether it
  // is shown.
  EXPECT_EQ(deriveTaskDetail(task, {.pairingCode = "123 456"}).pairingCode, "123 456");
  task.direction = kIn;
  EXPECT_EQ(deriveTaskDetail(task, {.pairingCode = "123 456"}).pairingCode, "");
}

TEST(TaskDetailDerive, FileRowsShowTheirDispositionBytesAndBar) {
  DisplayContext display{Locale{"en", ""}};
  struct Case {
    D disposition;
    std::int64_t size, shown;
    std::string status;
    DetailTone tone;
    bool bold;
    double bar;
  };
  // The bar is the shown bytes over the size, 512 of 2048 giving 0.25, and a file of size 0 gives
  // 0 instead of dividing by it. Completed and deduplicated files have a full bar even with 0
  // shown bytes, while a changed source keeps the share it had reached, 1024 of 2048 or 0.5.
  const std::vector<Case> cases = {
      {D::pending, 0, 0, "0 B", DetailTone::muted, false, 0},
      {D::pending, 2048, 0, "2.0 KB", DetailTone::muted, false, 0},
      {D::pending, 2048, 1024, "1.0 KB / 2.0 KB", DetailTone::accent, false, 0.5},
      {D::partial, 2048, 512, "512 B / 2.0 KB", DetailTone::accent, false, 0.25},
      {D::received, 2048, 2048, "Received, waiting to save", DetailTone::accent, false, 1},
      {D::completed, 2048, 0, "Completed", DetailTone::online, true, 1},
      {D::deduplicated, 2048, 0, "Already at destination", DetailTone::online, true, 1},
      {D::sourceDeleted, 2048, 0, "Source file deleted", DetailTone::amber, true, 0},
      {D::sourceChanged, 2048, 1024, "Source file changed", DetailTone::amber, true, 0.5},
      {D::failed, 2048, 0, "Failed", DetailTone::error, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TransferFile file;
    file.name = "clip.mov";
    file.mimeType = "video/quicktime";
    file.size = c.size;
    file.disposition = c.disposition;
    const auto row = fileRowFor(file, c.shown, display);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.tone, c.tone);
    EXPECT_EQ(row.bold, c.bold);
    EXPECT_DOUBLE_EQ(row.bar, c.bar);
    EXPECT_TRUE(row.video);
  }
}

TEST_F(TaskDetailStateTest, ThePageShowsTheBoxesItsTaskCallsFor) {
  auto task = screenTask("t", kOut, S::waitingConnection, {100, 200, 300, 400});
  task.errorMessage = "Receiver busy";
  task.saveDirectory = "/home/me/Downloads";
  std::vector<TransferFile> files = task.fileList().toVector();
  // This file alone makes up the identical line, 1 item of 200 B; the deleted source below makes
  // up the unavailable line.
  files[1].disposition = D::deduplicated;
  files[1].skipped = true;
  files[2].disposition = D::sourceDeleted;
  // The vector is a copy, so its changes reach the task only through a new list.
  task.files = makeTransferFileList(files);
  store_(task);
  auto model = state().build();
  EXPECT_TRUE(model->exists);
  EXPECT_EQ(model->title, "Send to Kitchen laptop");
  EXPECT_EQ(model->waitingConnectionText, "Sending will retry automatically when the receiver is available.");
  EXPECT_EQ(model->errorText, "");  // a busy receiver is no error
  EXPECT_EQ(model->continueText, "");
  EXPECT_EQ(model->saveDirectory, "/home/me/Downloads");
  EXPECT_EQ(model->identicalText,
            "1 identical items already exist at the destination; 200 B was skipped automatically.");
  EXPECT_EQ(
      model->unavailableText,
      "1 source files were deleted or changed and will be skipped. Completed files on the destination will "
      "remain.");
  EXPECT_FALSE(model->waitingMessage);
  // The sizes 100, 200, 300 and 400 add up to 1000 B; skipped and deleted files are still counted.
  // Only the start of the line is compared.
  EXPECT_TRUE(model->summary.starts_with("4 items · 1000 B · ")) << model->summary;

  // The status is still waitingConnection, so the error alone changes the text: it is now shown,
  // and the hotspot hint applies, which it does not for a busy receiver.
  store_(task.copyWith({.errorMessage = "The connection failed: reset"}));
  model = state().build();
  EXPECT_EQ(model->waitingConnectionText, "Sending starts automatically when the device reconnects.");
  EXPECT_EQ(model->errorText, "The connection failed: reset");
  EXPECT_TRUE(state().values()->hotspotApplies);

  // A field left out of copyWith keeps its value, so removing the error takes a flag of its own.
  store_(task.copyWith({.clearError = true, .status = S::waitingReceiver}));
  model = state().build();
  EXPECT_EQ(model->waitingMessage, "Waiting for confirmation");
  EXPECT_EQ(model->continueText, "Remind them again");

  // The task still holds an error, yet a completed one must not show it.
  store_(task.copyWith({.errorMessage = "The connection failed: reset", .status = S::completed}));
  model = state().build();
  EXPECT_EQ(model->errorText, "");
  // The joined text is empty only when all three are, so no action is left.
  EXPECT_EQ(model->pauseText + model->continueText + model->cancelText, "");

  // The presenter outlives its task: the next build must report that it is gone, not fail.
  testing::await(io, store.remove("t"));
  model = state().build();
  EXPECT_FALSE(model->exists);
}

TEST_F(TaskDetailStateTest, TheProgressCardShowsShownAndNetworkRingsAndTheSavedItems) {
  auto task = screenTask("t", kIn, S::transferring, {1000, 1000, 1000, 1000});
  store_(task);
  // The figures set next are used only while the receiver reports this task as active.
  receiver.active = task;
  receiver.shown = {.acknowledgedBytes = 1000, .networkBytes = 3000, .writeBytesPerSecond = 2048.4};
  auto model = state().build();
  // The total is 4000 bytes: 1000 written give 0.25 and 3000 received give 0.75. In units of 1024,
  // 4000 bytes read 3.9 KB, 3000 read 2.9 KB and 2048.4 per second reads 2.0 KB/s.
  EXPECT_DOUBLE_EQ(model->fraction, 0.25);
  ASSERT_TRUE(model->networkFraction);
  EXPECT_DOUBLE_EQ(*model->networkFraction, 0.75);
  EXPECT_EQ(model->percent, "25%");
  EXPECT_EQ(model->bytesLine, "1000 B / 3.9 KB");
  EXPECT_EQ(model->rateLine, "2.0 KB/s");
  EXPECT_EQ(model->networkLine, "Received over network 2.9 KB");
  EXPECT_EQ(model->verifiedLine, "Progress counts data written to this device");

  std::vector<TransferFile> files = task.fileList().toVector();
  files[0].disposition = D::completed;
  files[3].disposition = D::sourceChanged;  // not counted
  auto saving = task.copyWith({.files = makeTransferFileList(files), .status = S::saving});
  store_(saving);
  receiver.active = saving;
  // No network bytes are given, so the second ring must go. The rate of 100 is there to show that
  // the saving status replaces it.
  receiver.shown = {.acknowledgedBytes = 3000, .writeBytesPerSecond = 100};
  model = state().build();
  EXPECT_FALSE(model->networkFraction);
  EXPECT_EQ(model->rateLine, "Saving");
  // Four files less the one whose source changed leave 3, of which one is completed.
  EXPECT_EQ(model->savedLine, "1 of 3 items saved");

  // Without files the card is full.
  store_(screenTask("empty", kOut, S::completed, {}));
  // The presenter still belongs to "t"; a new one is needed to read the empty task. With a total
  // of 0 bytes the fraction is set to 1 and not divided.
  presenter.reset();
  model = state("empty").build();
  EXPECT_DOUBLE_EQ(model->fraction, 1.0);
  EXPECT_EQ(model->percent, "100%");
  EXPECT_EQ(model->fileCount, 0u);
}

// A task of many files: a view model carries only the rows that changed since the one before.
TEST_F(TaskDetailStateTest, RowsTravelAsChangesAndAnUnchangedListIsNotWalked) {
  auto task = screenTask("t", kOut, S::transferring, std::vector<std::int64_t>(1000, 100));
  store_(task);
  auto first = state().build();
  // Nothing was sent before, so the receiver of the model must drop its rows and take all 1000.
  EXPECT_TRUE(first->resetRows);
  EXPECT_EQ(first->changedRows.size(), 1000u);

  auto again = state().build();
  EXPECT_FALSE(again->resetRows);
  EXPECT_TRUE(again->changedRows.empty());

  std::vector<TransferFile> files = task.fileList().toVector();
  // Changing one file in a new list must send one row: the rows are compared by content, not by
  // the list they came from.
  files[7] = files[7].copyWith({.acknowledgedBytes = 50, .disposition = D::partial});
  store_(task.copyWith({.files = makeTransferFileList(files)}));
  auto changed = state().build();
  ASSERT_EQ(changed->changedRows.size(), 1u);
  EXPECT_EQ(changed->changedRows[0].first, 7u);
  EXPECT_EQ(changed->changedRows[0].second->status, "50 B / 100 B");

  // While the sender works on the task, its per-file bytes are shown.
  sender.active = task;
  // 30 of 100 bytes, which gives the bar of 0.3 below.
  sender.perFile[files[9].id] = 30;
  auto live = state().build();
  ASSERT_EQ(live->changedRows.size(), 1u);
  EXPECT_EQ(live->changedRows[0].first, 9u);
  EXPECT_DOUBLE_EQ(live->changedRows[0].second->bar, 0.3);

  // A sender that stamps its changes by chunk has only the chunks it stamped, or the list replaced, read.
  FileChunkStamps stamps;
  sender.stamps = &stamps;
  EXPECT_EQ(state().build()->changedRows.size(), 0u);  // the first build with stamps reads every file
  // The counter is set back before each build to be measured, so it holds the reads of that build
  // alone.
  sender.reads = 0;
  EXPECT_TRUE(state().build()->changedRows.empty());
  // The stamps and the list are as they were, so the build must not ask for the bytes of a single
  // file.
  EXPECT_EQ(sender.reads, 0);
  sender.perFile[files[900].id] = 40;
  // perFile is a plain map, so the presenter learns of the new value only through this mark. The
  // build then reads the 64 files of that chunk and finds one row changed.
  stamps.mark(900);
  auto stamped = state().build();
  ASSERT_EQ(stamped->changedRows.size(), 1u);
  EXPECT_EQ(stamped->changedRows[0].first, 900u);
  EXPECT_EQ(stamped->changedRows[0].second->status, "40 B / 100 B");
  EXPECT_EQ(sender.reads, 64);
  sender.reads = 0;
  // Taken from the store and not from task, so that the change to file 7 is kept and does not show
  // up as a second row.
  files = store.find("t")->fileList().toVector();
  files[130] = files[130].copyWith({.disposition = D::deduplicated});
  store_(task.copyWith({.files = makeTransferFileList(files)}));
  auto replaced = state().build();
  // A list built anew shares no chunk with the one before: every file is read, one row changed.
  ASSERT_EQ(replaced->changedRows.size(), 1u);
  EXPECT_EQ(replaced->changedRows[0].first, 130u);
  EXPECT_EQ(sender.reads, 1000);
  sender.reads = 0;
  // Unlike a list built anew, an edit shares the chunks it leaves alone with the old list, so only
  // the chunk holding file 131 is read again.
  TransferFileEdit edit(store.find("t")->files);
  // File 130 is already deduplicated in the stored list, so the identical line must come to 2
  // items of 100 B, 200 B in all.
  edit.change(131) = edit[131].copyWith({.disposition = D::deduplicated});
  store_(task.copyWith({.files = edit.finish()}));
  auto edited = state().build();
  ASSERT_EQ(edited->changedRows.size(), 1u);
  EXPECT_EQ(edited->changedRows[0].first, 131u);
  EXPECT_EQ(sender.reads, 64);
  // The figures summed by chunk are the task's own.
  EXPECT_EQ(edited->identicalText,
            "2 identical items already exist at the destination; 200 B was skipped "
            "automatically.");
  // Marking everything costs a full read of 1000 files but sends nothing, since no row differs.
  stamps.markAll();
  sender.reads = 0;
  EXPECT_TRUE(state().build()->changedRows.empty());
  EXPECT_EQ(sender.reads, 1000);
}

// The rows of a long list come a share per build, in order, the next build following by itself; a file that
// changes before its row comes shows as it is then.
TEST_F(TaskDetailStateTest, TheRowsOfALongListComeAShareAtATime) {
  constexpr std::size_t share = TaskDetailPresenter::kRowsPerBuild;
  // Two full shares and a rest of 5, so the rows need three builds.
  const std::size_t count = 2 * share + 5;
  auto task = screenTask("t", kOut, S::transferring, std::vector<std::int64_t>(count, 100));
  store_(task);
  auto first = state().build();
  EXPECT_TRUE(first->resetRows);
  EXPECT_EQ(first->fileCount, count);
  ASSERT_EQ(first->changedRows.size(), share);
  // The rows start at index 0, so the last one of the first share is share - 1.
  EXPECT_EQ(first->changedRows.back().first, share - 1);
  EXPECT_TRUE(first->summary.starts_with(std::to_string(count) + " items · 3.1 MB"));  // every file counted

  TransferFileEdit edit(task.files);
  // Row 5 has already been sent and has to come a second time. Row share + 7 has not, so it must
  // come once, already with its 20 bytes.
  edit.change(5) = edit[5].copyWith({.acknowledgedBytes = 50, .disposition = D::partial});
  edit.change(share + 7) = edit[share + 7].copyWith({.acknowledgedBytes = 20, .disposition = D::partial});
  store_(task.copyWith({.files = edit.finish()}));
  // The two builds still due follow by themselves as time passes; ten intervals leave room to
  // spare. Nothing here calls build().
  for (int i = 0; i < 10; ++i) clock.advance(TaskDetailPresenter::kMinInterval);
  // Every row came, in order within each model and none twice but the one that changed after it came.
  std::vector<std::shared_ptr<const FileRowView>> rows(count);
  // Starts from the rows of the build called by hand and then replays the published models, as a
  // view would.
  for (const auto& [index, row] : first->changedRows) rows[index] = row;
  for (const auto& model : published) {
    EXPECT_FALSE(model->resetRows);
    // One share of new rows, and one more for row 5, which may travel along with them.
    EXPECT_LE(model->changedRows.size(), share + 1);
    for (const auto& [index, row] : model->changedRows) {
      // A slot already filled means a row was sent twice, which is allowed only for the changed
      // row 5.
      EXPECT_TRUE(!rows[index] || index == 5) << index;
      rows[index] = row;
    }
  }
  EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row != nullptr; }));
  EXPECT_EQ(rows[5]->status, "50 B / 100 B");
  EXPECT_EQ(rows[share + 7]->status, "20 B / 100 B");
  EXPECT_EQ(rows[count - 1]->status, "100 B");
  // Once all rows are out, the chain of builds must end: a further second publishes nothing.
  const auto publications = published.size();
  clock.advance(1s);
  EXPECT_EQ(published.size(), publications);
}

TEST_F(TaskDetailStateTest, ChangesOfAnyServiceAreCoalescedIntoAtMostOneViewModelPerInterval) {
  store_(screenTask("t", kOut, S::transferring));
  // Called only to create the presenter; until then nothing would turn the notifications into
  // models.
  state();
  for (int i = 0; i < 50; ++i) {
    sender.notifier.notifyListeners();
    receiver.notifier.notifyListeners();
    clock.advance(10ms);
  }
  // 500 ms of changes: one view model at once, then one per interval.
  EXPECT_LE(published.size(), 6u);
  // The lower bound matters as well: changes that keep coming must not put off publishing until
  // they stop.
  EXPECT_GE(published.size(), 5u);
  const auto count = published.size();
  // After disposal neither a new notification nor the passing of time may publish a model.
  presenter->dispose();
  sender.notifier.notifyListeners();
  clock.advance(1s);
  EXPECT_EQ(published.size(), count);
}

TEST_F(TaskDetailStateTest, ContinuePathsCallTheServicesAndSayWhatFollows) {
  // Outgoing with a live path: resumes on it, no notice.
  auto task = screenTask("t", kOut, S::paused);
  store_(task);
  sender.active = task;
  // Being active is not enough to resume; the session must also say that its path can carry the
  // task on.
  sender.canResume = true;
  run(state().continueTask());
  EXPECT_EQ(steps, (Steps{"sender.resume"}));
  EXPECT_TRUE(pages.notices.empty());

  // Without one: a fresh offer, and the notice by trust and delivery mode.
  steps.clear();
  sender.canResume = false;
  run(state().continueTask());
  EXPECT_EQ(steps, (Steps{"sender.startOrResume t"}));
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Confirmation request resent to Kitchen laptop"}));
  // Same task and same call as before: the grant alone turns the notice from a request sent again
  // into a retry.
  trustReceiver(task.destinationInstanceId, true);
  run(state().continueTask());
  EXPECT_EQ(pages.notices.back(), "Retrying transfer to Kitchen laptop");

  // A refused start is logged and says nothing.
  pages.notices.clear();
  // The fake throws this from startOrResume, and run would pass it on if continueTask let it out.
  sender.failure = std::make_exception_ptr(StateError("Finish or pause the current transfer first"));
  run(state().continueTask());
  EXPECT_TRUE(pages.notices.empty());

  // Incoming: resumes on the live path, else tells the user to resume on the sending device.
  presenter.reset();
  // The new presenter is for "in"; the steps are emptied so that only receiver calls are compared.
  steps.clear();
  auto incoming = screenTask("in", kIn, S::paused);
  store_(incoming);
  receiver.active = incoming;
  receiver.canResume = true;
  run(state("in").continueTask());
  EXPECT_EQ(steps, (Steps{"receiver.resume"}));
  receiver.canResume = false;
  run(state("in").continueTask());
  // The list still has one entry: without a live path the receiver is not called, and a notice is
  // all that follows.
  EXPECT_EQ(steps, (Steps{"receiver.resume"}));
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Resume the transfer on the sending device. A receive "
                                                     "confirmation will appear again here."}));
}

TEST_F(TaskDetailStateTest, PauseCancelAndDeleteGoToTheServiceOfTheDirectionAndFailuresAreLogged) {
  store_(screenTask("in", kIn, S::transferring));
  run(state("in").pause());
  run(state("in").cancel());
  // The fake records a call before it throws, so the failed cancel is still the third step below.
  receiver.failure = std::make_exception_ptr(StateError("gone"));
  run(state("in").cancel());  // logged, not thrown
  EXPECT_EQ(steps, (Steps{"receiver.pause", "receiver.cancel", "receiver.cancel"}));

  steps.clear();
  // The answer stands for the outcome of the deletion; the page closes only when it is true, so
  // "close" is missing from the first list.
  deleteAnswer = false;
  run(state("in").deleteTask());
  EXPECT_EQ(steps, (Steps{"delete in"}));
  deleteAnswer = true;
  run(state("in").deleteTask());
  EXPECT_EQ(steps, (Steps{"delete in", "delete in", "close"}));
}

}  // namespace
}  // namespace marrobel
