/*
 * Drives the task detail page with real widgets, clicks and key presses, while the state behind it
 * runs on an io_context that the test polls by hand. A test stores a task, opens the page on it,
 * changes the store or presses a button, and then calls settle() before it looks at the widgets,
 * because posted work has not run until then. Button effects land in one shared steps list, so
 * their order can be compared as a whole. The last suite renders pictures per language and skips
 * unless an environment variable names a directory.
 */
#include "app/screens/task_detail_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <memory>

#include "app/widgets/app_theme.hpp"
#include "app/widgets/status_badge.hpp"
#include "unit/screens/qt_application.hpp"
#include "unit/screens/task_detail_support.hpp"

namespace marrobel {
namespace {

using S = TransferTaskStatus;
using D = TransferFileDisposition;
using testing::screenTask;
using testing::Steps;

// A function-local static is initialised on the first call only, so the theme is applied once per
// process however many tests come through here.
QApplication& application() {
  QApplication& app = screens::test::qtApplication();
  static bool themed = [&app] {
    applyAppTheme(app);
    return true;
  }();
  (void)themed;
  return app;
}

// The page as the window makes it, with its state on the test's loop (the GUI and the core share the thread).
class TaskDetailViewTest : public testing::TaskDetailFixture {
 protected:
  // TEST_F builds the fixture without arguments, so the default is needed; the texts the plain
  // tests compare are the English ones. open() turns the language into the page's locale.
  explicit TaskDetailViewTest(std::string language = "en") : TaskDetailFixture(std::move(language)) {}
  // The application comes first because Qt aborts when a QWidget is constructed without a
  // QApplication.
  void SetUp() override {
    application();
    TaskDetailFixture::SetUp();
  }
  // The page is deleted while the state it was made from is still alive, and settle() then runs
  // what that left queued before the state is disposed. A test that opened no page passes through
  // too: deleting null does nothing, and detailPages is checked.
  void TearDown() override {
    delete page;
    settle();
    if (detailPages) detailPages->dispose();
    TaskDetailFixture::TearDown();
  }

  // Store the task and set up the sender before calling this, as the first model is built here.
  // Each call replaces detailPages and overwrites the raw page pointer, so a test that opens a
  // second page deletes the first one itself.
  screens::TaskDetailView* open(const std::string& taskId) {
    detailPages = std::make_unique<TaskDetailPages>(
        io.get_executor(), clock, DisplayContext{Locale{language_, ""}},
        TaskDetailServices{.taskStore = store,
                           .signaling = signaling,
                           .trustedDevices = trusted,
                           .sender = sender,
                           .receiver = receiver,
                           .pages = pages,
                           .pairingCode = [](const std::string&) { return std::string("042 917"); },
                           .deleteTask = [this](std::string id) -> boost::asio::awaitable<bool> {
                             // The call is recorded before the answer, so a refused delete still
                             // appears in steps. deleteAnswer is read when the coroutine runs,
                             // which lets a test change it between two clicks.
                             steps.push_back("delete " + id);
                             co_return deleteAnswer;
                           }});
    page = detailPages->make(taskId, nullptr, [this] { steps.push_back("back"); });
    page->resize(720, 900);
    page->show();
    page->activateWindow();
    // QApplication::focusWidget() is null while none of the application's windows is active, so
    // the keyboard checks depend on this wait. It is EXPECT and not ASSERT because ASSERT cannot
    // be used in a function that returns a value.
    EXPECT_TRUE(QTest::qWaitForWindowActive(page));
    settle();
    // make() hands back a plain QWidget. The cast is unchecked and holds only as long as the page
    // really is a TaskDetailView.
    return static_cast<screens::TaskDetailView*>(page);
  }

  // Runs what is posted on both sides and lets the coalescing interval pass.
  void settle() {
    // One user action crosses between the loop and the GUI more than once: a click posts work, the
    // work changes state, and the new model goes back to the widgets. Four rounds leave room for
    // that and move the test clock by four times kMinInterval in total.
    for (int i = 0; i < 4; ++i) {
      io.poll();
      // An io_context that runs out of work counts as stopped, and a later poll() would return
      // without running anything; restart() clears that.
      io.restart();
      clock.advance(TaskDetailPresenter::kMinInterval);
      // The first poll ran what was already queued; this one runs what became due when the clock
      // moved.
      io.poll();
      io.restart();
      QCoreApplication::processEvents();
    }
  }

  std::unique_ptr<TaskDetailPages> detailPages;
  QWidget* page = nullptr;
};

TEST_F(TaskDetailViewTest, ASendingTaskShowsItsRingBytesAndThePauseAndCancelButtons) {
  auto task = screenTask("t", TransferDirection::outgoing, S::transferring, {1000, 3000});
  store_(task);
  sender.active = task;
  // The two files add up to 4000 bytes, so 1000 acknowledged gives 0.25 and 2000 on the network
  // gives 0.5. In units of 1024, 4000 bytes read as 3.9 KB and the rate of 4096 as 4.0 KB/s.
  sender.shown = {.acknowledgedBytes = 1000, .networkBytes = 2000, .writeBytesPerSecond = 4096};
  auto* view = open("t");
  EXPECT_DOUBLE_EQ(view->ring()->fraction(), 0.25);
  // ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(view->ring()->networkFraction());
  EXPECT_DOUBLE_EQ(*view->ring()->networkFraction(), 0.5);
  EXPECT_EQ(view->ring()->percent(), "25%");
  EXPECT_EQ(view->bytesLine()->text(), "1000 B / 3.9 KB");
  EXPECT_EQ(view->rateLine()->text(), "4.0 KB/s");
  EXPECT_TRUE(view->networkLine()->isVisible());
  EXPECT_EQ(view->badge()->text(), "Sending");
  EXPECT_TRUE(view->pauseButton()->isVisible());
  EXPECT_TRUE(view->cancelButton()->isVisible());
  EXPECT_FALSE(view->continueButton()->isVisible());
  EXPECT_FALSE(view->error()->isVisible());
  EXPECT_FALSE(view->code()->isVisible());

  // Keyboard: Space presses the focused button; Tab walks the top bar, then the actions in order.
  view->pauseButton()->setFocus();
  QTest::keyClick(view->pauseButton(), Qt::Key_Space);
  settle();
  // Tab is sent to whichever widget holds the focus after the pause was handled, so this step also
  // relies on the focus not having been lost by the update.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view->cancelButton());
  QTest::keyClick(view->cancelButton(), Qt::Key_Space);
  settle();
  EXPECT_EQ(steps, (Steps{"sender.pause", "sender.cancel"}));
  view->backButton()->setFocus();
  QTest::keyClick(view->backButton(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view->deleteButton());

  // Escape goes back (the shortcut's click is animated).
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  // The animated click is released by a real timer that the test clock does not move, so settle()
  // alone would not be enough. steps already holds two entries here, which makes back() valid.
  EXPECT_TRUE(QTest::qWaitFor([&] { return steps.back() == "back"; }));
}

TEST_F(TaskDetailViewTest, AnOfferWaitingForAnUntrustedReceiverShowsTheCodeAndRemindButton) {
  auto task = screenTask("t", TransferDirection::outgoing, S::waitingReceiver);
  store_(task);
  sender.active = task;
  auto* view = open("t");
  // No peer is discovered on the test's signaling client: no code.
  EXPECT_FALSE(view->code()->isVisible());
  EXPECT_TRUE(view->waiting()->isVisible());
  EXPECT_EQ(view->waiting()->text(), "Waiting for confirmation");
  EXPECT_EQ(view->continueButton()->text(), "Remind them again");
  EXPECT_TRUE(view->continueButton()->isDefault());
  // QPushButton clicks on Return when it is the default button, so this takes another path than
  // the Space presses in the first test.
  QTest::keyClick(view->continueButton(), Qt::Key_Return);
  settle();
  // Reminding goes through the same sender call as starting or resuming. The notice is kept apart
  // in pages.notices, so it does not show up in steps.
  EXPECT_EQ(steps, (Steps{"sender.startOrResume t"}));
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Confirmation request resent to Kitchen laptop"}));
}

TEST_F(TaskDetailViewTest, TheFileListScrollsFromTwentyRowsAndKeepsItsLeastHeightWhenEmpty) {
  // Twenty rows need more than the maximum height, so the list is clamped and the rest becomes
  // scroll range; with no rows the height stops at the minimum instead of falling to zero.
  store_(screenTask("many", TransferDirection::outgoing, S::paused, std::vector<std::int64_t>(20, 10)));
  store_(screenTask("none", TransferDirection::outgoing, S::completed, {}));
  auto* view = open("many");
  EXPECT_EQ(view->files()->height(), TaskDetailView::kListMaxHeight);
  EXPECT_EQ(view->fileModel()->rowCount(), 20);
  EXPECT_GT(view->files()->verticalScrollBar()->maximum(), 0);
  delete page;
  // Cleared at once so that TearDown cannot delete the same page twice if the second open() fails
  // before it assigns a new one.
  page = nullptr;
  view = open("none");
  EXPECT_EQ(view->files()->height(), TaskDetailView::kListMinHeight);
  EXPECT_EQ(view->fileModel()->rowCount(), 0);
}

TEST_F(TaskDetailViewTest, AChangedFileUpdatesOnlyItsRow) {
  auto task =
      screenTask("t", TransferDirection::incoming, S::transferring, std::vector<std::int64_t>(500, 100));
  store_(task);
  auto* view = open("t");
  // The spies are attached after open(), so the first filling of the list is not counted.
  QSignalSpy resets(view->fileModel(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(view->fileModel(), &QAbstractItemModel::dataChanged);
  // This is a copy. The task gets a list built anew from all 500 entries, so the model has to find
  // out by itself that only row 42 differs.
  std::vector<TransferFile> files = task.fileList().toVector();
  files[42] = files[42].copyWith({.disposition = D::completed});
  store_(task.copyWith({.files = makeTransferFileList(files)}));
  settle();
  // A reset would make the list view drop its selection and current row, which is why zero resets
  // matters as much as the single change.
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(changes.count(), 1);
  // The first index picks the signal and the second its argument; argument 0 of dataChanged is the
  // top left index, which carries the row.
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 42);
  EXPECT_EQ(view->fileModel()->row(42)->status, "Completed");
  EXPECT_EQ(view->fileModel()->data(view->fileModel()->index(42), Qt::DisplayRole).toString(),
            "photo42.jpg — Completed");
}

TEST_F(TaskDetailViewTest, RowsOfEveryModelAreShownWhenSeveralWaitForTheView) {
  auto task =
      screenTask("t", TransferDirection::incoming, S::transferring, std::vector<std::int64_t>(500, 100));
  store_(task);
  auto* view = open("t");
  // Each change is built into its own view model on the core loop before the GUI thread runs: a model that
  // carries only its changed rows must not be dropped for a newer one.
  for (std::size_t index : {std::size_t{10}, std::size_t{20}, std::size_t{30}}) {
    // The edit starts from the list now in the store and not from the one in task. Otherwise the
    // second round would undo row 10, and the third would undo rows 10 and 20.
    TransferFileEdit files(store.find("t")->files);
    TransferFile& file = files.change(index);
    file = file.copyWith({.disposition = D::completed});
    store_(task.copyWith({.files = files.finish()}));
    // Passing the interval in each round lets every change become a model of its own. No GUI
    // events are processed in the loop, so the models pile up until settle().
    clock.advance(TaskDetailPresenter::kMinInterval);
    io.poll();
    io.restart();
  }
  settle();
  for (int row : {10, 20, 30}) EXPECT_EQ(view->fileModel()->row(row)->status, "Completed") << row;
  // Rows 11 and 12 were never edited, so they must agree with each other and must not read as
  // completed; this catches a change applied to a neighbouring row.
  EXPECT_EQ(view->fileModel()->row(11)->status, view->fileModel()->row(12)->status);
  EXPECT_NE(view->fileModel()->row(11)->status, "Completed");
}

TEST_F(TaskDetailViewTest, DeletingClosesThePageAndAVanishedTaskSaysSo) {
  store_(screenTask("t", TransferDirection::outgoing, S::completed));
  auto* view = open("t");
  deleteAnswer = false;
  view->deleteButton()->click();
  settle();
  // The refused delete leaves no "back" in steps, so the page stays open and the button can be
  // clicked again.
  EXPECT_EQ(steps, (Steps{"delete t"}));
  deleteAnswer = true;
  view->deleteButton()->click();
  settle();
  EXPECT_EQ(steps, (Steps{"delete t", "delete t", "back"}));

  // The delete callback only records its call and the back callback does not destroy the page. The
  // task is therefore removed from the store by hand, and view is still valid for the checks that
  // follow.
  testing::await(io, store.remove("t"));
  settle();
  EXPECT_TRUE(view->missing()->isVisible());
  EXPECT_EQ(view->missing()->text(), "This transfer no longer exists");
}

// Pictures of the page for review, written when MARROBEL_SCREENSHOT_DIR is set.
class TaskDetailPictures : public TaskDetailViewTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() may be used
  // here.
  TaskDetailPictures() : TaskDetailViewTest(GetParam()) {}
};

TEST_P(TaskDetailPictures, TransferringAndCompleted) {
  const char* dir = std::getenv("MARROBEL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "MARROBEL_SCREENSHOT_DIR is not set";
  auto task =
      screenTask("t", TransferDirection::outgoing, S::transferring, {4'000'000, 9'000'000, 2'500'000});
  std::vector<TransferFile> files = task.fileList().toVector();
  files[0] = files[0].copyWith({.acknowledgedBytes = 4'000'000, .disposition = D::completed});
  files[1] = files[1].copyWith({.acknowledgedBytes = 3'000'000, .disposition = D::partial});
  files[1].mimeType = "video/mp4";
  files[1].name = "holiday-clip.mp4";
  task = task.copyWith({.files = makeTransferFileList(files)});
  task.saveDirectory = "/home/me/Downloads/Marrobel";
  store_(task);
  sender.active = task;
  // The total matches the files: 4'000'000 for the finished one plus 3'000'000 for the partial
  // one, out of 15'500'000, or about 45%. Keep these figures in step when changing one, or the
  // picture contradicts itself.
  sender.shown = {.acknowledgedBytes = 7'000'000, .writeBytesPerSecond = 3'400'000};
  sender.perFile[files[1].id] = 3'000'000;
  auto* view = open("t");
  view->resize(760, 900);
  settle();
  // save() takes the format from the file extension and returns false when it cannot write. The
  // directory is not created here, so it has to exist.
  EXPECT_TRUE(view->grab().save(
      QString::fromStdString(std::string(dir) + "/details-transferring-" + GetParam() + ".png")));
  files[1] = files[1].copyWith({.acknowledgedBytes = 9'000'000, .disposition = D::completed});
  // files still carries the earlier edits, so the finished picture shows two completed rows and
  // one that was skipped as a duplicate.
  files[2] = files[2].copyWith({.disposition = D::deduplicated, .skipped = true});
  store_(task.copyWith({.files = makeTransferFileList(files), .status = S::completed}));
  sender.active.reset();
  settle();
  EXPECT_TRUE(view->grab().save(
      QString::fromStdString(std::string(dir) + "/details-completed-" + GetParam() + ".png")));
}

// Only the TEST_P is run per language; the TEST_F tests belong to the base fixture and run once.
INSTANTIATE_TEST_SUITE_P(Languages, TaskDetailPictures, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace marrobel
