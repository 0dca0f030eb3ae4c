/*
 * Drives the home screen's widgets with synthetic mouse and key events and checks what they show
 * and what they report. Tests build view models with small helpers, hand them to the screen, and
 * read the widgets back; clicks and keys travel the other way, through callbacks that append to a
 * record owned by the test. Qt needs its application object before any widget exists, so the tests
 * here ask for it first. Later tests cover a task card, the status badge and the theme on their
 * own, and the last one draws the Transfers view from stored tasks in two languages.
 */
#include "app/screens/home_screen.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include "app/screens/task_card.hpp"
#include "app/screens/transfers_view.hpp"
#include "app/widgets/app_theme.hpp"
#include "app/widgets/elided_text_label.hpp"
#include "app/widgets/status_badge.hpp"
#include "unit/screens/screens_test_support.hpp"
#include "unit/screens/qt_application.hpp"

namespace marrobel {
namespace {

// The function-local static runs its lambda on the first call only, so the theme is applied once
// per process however many tests call this.
QApplication& application() {
  QApplication& app = screens::test::qtApplication();
  static bool themed = [&app] {
    applyAppTheme(app);
    return true;
  }();
  (void)themed;
  return app;
}

// Pins the language, because the tests compare labels such as "Transfer actions" literally.
const DisplayContext kEnglish{Locale{"en", ""}};

// Holds what the callbacks reported, in call order. Tests compare whole vectors, so a repeated or
// missing report fails just as a wrong one does.
struct Recorded {
  std::vector<int> tabs;
  std::vector<TaskFilter> filters;
  std::vector<std::string> opened;
  std::vector<std::string> deleted;
};

// The callbacks capture the record by reference, so it must outlive the screen that holds them.
// Tests declare it before the screen, which makes it the last of the two to be destroyed.
HomeScreen::Actions recording(Recorded& r) {
  return {.selectTab = [&r](int index) { r.tabs.push_back(index); },
          .selectTaskFilter = [&r](TaskFilter filter) { r.filters.push_back(filter); },
          .openTask = [&r](const std::string& id) { r.opened.push_back(id); },
          .deleteTask = [&r](const std::string& id) { r.deleted.push_back(id); }};
}

// Progress is a fraction from 0 to 1, and nullopt means that the card has none to show. Each call
// makes a new object, so a test that wants an unchanged row passes the same pointer again instead
// of calling this twice.
std::shared_ptr<const TaskCardView> card(const std::string& id, TransferTaskStatus status,
                                         std::optional<double> progress = std::nullopt, bool outgoing = true,
                                         std::string title = "Send to Kitchen laptop") {
  auto view = std::make_shared<TaskCardView>();
  view->taskId = id;
  view->outgoing = outgoing;
  view->directionLabel = outgoing ? "Send" : "Receive";
  view->title = std::move(title);
  view->status = status;
  view->statusLabel = "Status of " + id;
  view->summary = "1 item · 1.0 KB · Today 09:05";
  view->progress = progress;
  return view;
}

// The tab defaults to transfers, so showing such a model also brings the screen to view 1. Without
// cards it asks for the empty panel.
std::shared_ptr<HomeViewModel> model(std::vector<std::shared_ptr<const TaskCardView>> cards = {},
                                     HomeTab tab = HomeTab::transfers) {
  auto m = std::make_shared<HomeViewModel>();
  m->tab = tab;
  m->connectionText = "Starting";
  m->cards = std::move(cards);
  return m;
}

TEST(HomeScreen, SwitchingViewsKeepsEachViewAliveWithItsState) {
  application();
  Recorded r;
  HomeScreen screen(kEnglish, recording(r));
  auto* settings = new QWidget();
  auto* field = new QLineEdit(settings);
  // A layout constructed with a widget installs itself on it, which is why the next line can reach
  // it through layout().
  new QVBoxLayout(settings);
  settings->layout()->addWidget(field);
  screen.setView(HomeTab::settings, settings);
  screen.resize(1180, 760);
  screen.show();

  // Sidebar indices follow HomeTab: 0 is Send, 1 is Transfers and 3 is Settings.
  QTest::mouseClick(screen.navItem(3), Qt::LeftButton);
  EXPECT_EQ(screen.currentTab(), 3);
  // The two trailing spaces are part of the check: a field that was rebuilt or trimmed on the way
  // would not give them back.
  QTest::keyClicks(field, QStringLiteral("Studio desk  "));
  QTest::mouseClick(screen.navItem(0), Qt::LeftButton);
  EXPECT_EQ(screen.currentTab(), 0);
  QTest::mouseClick(screen.navItem(3), Qt::LeftButton);
  // Comparing pointers shows that the very same widget came back, not an equal copy of it.
  EXPECT_EQ(screen.view(HomeTab::settings), settings);
  EXPECT_EQ(field->text(), QStringLiteral("Studio desk  ")) << "the unsaved text survives the switch";
  EXPECT_EQ(r.tabs, (std::vector<int>{3, 0, 3}));
  // Exactly one item may be checked, so the others are tested for being unchecked too.
  for (int i = 0; i < kHomeTabCount; ++i) EXPECT_EQ(screen.navItem(i)->isChecked(), i == 3);

  // The presenter's view model decides in the end.
  screen.showModel(model({}, HomeTab::transfers));
  // The model moves the screen from view 3 to view 1 without a click.
  EXPECT_EQ(screen.currentTab(), 1);
  EXPECT_TRUE(screen.navItem(1)->isChecked());
}

TEST(HomeScreen, TheKeyboardWalksTheSidebarAndActivatesWithSpaceAndEnter) {
  application();
  Recorded r;
  HomeScreen screen(kEnglish, recording(r));
  screen.resize(1180, 760);
  screen.show();
  // QApplication::focusWidget() is only set while one of the application's windows is active, and
  // the key events below are sent to that widget.
  QApplication::setActiveWindow(&screen);
  screen.navItem(0)->setFocus(Qt::TabFocusReason);
  // Baseline picture of item 1, taken while item 0 has the focus.
  const QImage unfocused = screen.navItem(1)->grab().toImage();
  for (int i = 1; i < kHomeTabCount; ++i) {
    // Each Tab goes to whichever widget has the focus now, so one wrong stop shows up at that
    // step.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), screen.navItem(i)) << "Tab reaches item " << i;
  }
  QTest::keyClick(screen.navItem(3), Qt::Key_Space);
  QTest::keyClick(screen.navItem(3), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), screen.navItem(2));
  QTest::keyClick(screen.navItem(2), Qt::Key_Return);
  screen.navItem(1)->setFocus(Qt::TabFocusReason);
  // Compared before Enter is pressed on the item, so that the selection made by that key cannot be
  // what changes the picture.
  EXPECT_NE(screen.navItem(1)->grab().toImage(), unfocused) << "focus is visible";
  // Qt::Key_Enter is the keypad key and Qt::Key_Return the main one; both have to activate an
  // item.
  QTest::keyClick(screen.navItem(1), Qt::Key_Enter);
  // Space on 3, Return on 2 and Enter on 1 are the only reports: moving the focus by Tab, Backtab
  // or setFocus selects nothing.
  EXPECT_EQ(r.tabs, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(screen.currentTab(), 1);
}

TEST(HomeScreen, TheConnectionLineShowsTheStatusTextAndColour) {
  application();
  Recorded r;
  HomeScreen screen(kEnglish, recording(r));
  struct Case {
    bool online;
    const char* text;
  };
  // The flag goes false, true, false, so the last row also proves that the line returns from
  // online to offline. Two different texts share the offline state, which shows that text and flag
  // are carried separately.
  const Case cases[] = {
      {false, "Starting"}, {true, "Local network available"}, {false, "Local network unavailable"}};
  for (const auto& c : cases) {
    auto m = model();
    m->online = c.online;
    m->connectionText = c.text;
    screen.showModel(m);
    EXPECT_EQ(screen.connectionStatus()->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(screen.connectionStatus()->online(), c.online);
  }
}

TEST(HomeScreen, PagesAreStackedOverTheWindowAndReportTheirClosing) {
  application();
  Recorded r;
  // Declared outside the inner scope because the screen's destruction still runs a callback that
  // increments it.
  int closed = 0;
  {
    HomeScreen screen(kEnglish, recording(r));
    screen.show();
    screen.pushTaskPage("t1", [&] { ++closed; });
    EXPECT_EQ(screen.pageDepth(), 1);
    auto* back = screen.findChild<QPushButton*>(QStringLiteral("pageBack"));
    ASSERT_NE(back, nullptr);
    // The Back button takes the depth from 1 to 0 and runs the page's callback once.
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(screen.pageDepth(), 0);
    EXPECT_EQ(closed, 1);
    // This page is left open on purpose: leaving the scope destroys the screen, which must take
    // the count from 1 to 2.
    screen.pushTaskPage("t2", [&] { ++closed; });
  }
  EXPECT_EQ(closed, 2) << "a page open when the window goes is reported closed";
}

// The presenter's wait for a details page runs on the core loop's thread; the page lives on the GUI thread.
TEST(HomeScreen, AnOpenedTaskCompletesOnTheCoreLoopWhenItsPageCloses) {
  application();
  Recorded r;
  HomeScreen screen(kEnglish, recording(r));
  screen.show();
  boost::asio::io_context io;
  // Without this guard run() would return as soon as the loop had nothing to do, possibly before
  // the coroutine below is spawned.
  auto guard = boost::asio::make_work_guard(io);
  std::thread core([&] { io.run(); });
  HomeWindowPages pages(io.get_executor(), &screen);
  // Written by the completion handler on the core thread and read on the GUI thread, hence atomic.
  std::atomic<bool> done{false};
  boost::asio::co_spawn(io, pages.openTask("task-7"), [&](std::exception_ptr) { done = true; });
  pages.showNotice("Transfer deleted");
  // qWait keeps processing GUI events while it waits, so the page can be opened on this thread; a
  // plain sleep would block it. The limit is 200 rounds of 5 ms, about one second.
  for (int i = 0; i < 200 && screen.pageDepth() == 0; ++i) QTest::qWait(5);
  ASSERT_EQ(screen.pageDepth(), 1);
  // The coroutine must still be waiting while its page is open, otherwise the check after
  // popPage() would prove nothing.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(screen.notice()->text(), QStringLiteral("Transfer deleted"));
  screen.popPage();
  for (int i = 0; i < 200 && !done.load(); ++i) QTest::qWait(5);
  EXPECT_TRUE(done.load());
  // Releasing the guard lets run() return once its work is done; join() would otherwise wait
  // forever.
  guard.reset();
  core.join();
}

TEST(HomeScreen, ANoticeShowsForFourSeconds) {
  application();
  Recorded r;
  HomeScreen screen(kEnglish, recording(r));
  screen.resize(1180, 760);
  screen.show();
  screen.showNotice(QStringLiteral("Transfer deleted"));
  EXPECT_TRUE(screen.notice()->isVisible());
  EXPECT_EQ(screen.notice()->text(), QStringLiteral("Transfer deleted"));
  auto timers = screen.findChildren<QTimer*>();
  ASSERT_FALSE(timers.empty());
  bool fourSeconds = false;
  // Looks for a running timer of 4000 ms instead of waiting four seconds. One match among all the
  // screen's timers is enough, as other widgets may have timers of their own.
  for (auto* timer : timers) fourSeconds |= timer->isActive() && timer->interval() == 4000;
  EXPECT_TRUE(fourSeconds);
}

TEST(TransfersView, CardsFollowTheListRowByRowAndTheEmptyPanelStandsInForNone) {
  application();
  Recorded r;
  HomeScreen screen(kEnglish, recording(r));
  screen.resize(1180, 760);
  screen.show();
  TransfersView& view = *screen.transfers();
  screen.showModel(model());
  EXPECT_TRUE(view.emptyPanel()->isVisible());
  EXPECT_TRUE(view.cards().empty());

  // The pointer for "b" is passed again in the later models, which makes it the unchanged row.
  auto a = card("a", TransferTaskStatus::transferring, 0.5);
  auto b = card("b", TransferTaskStatus::completed);
  screen.showModel(model({a, b}));
  ASSERT_EQ(view.cards().size(), 2u);
  EXPECT_FALSE(view.emptyPanel()->isVisible());
  EXPECT_EQ(view.lastRedrawCount(), 2);

  // Same task id with a new object and a new progress value, so the row is updated in place and
  // not added.
  auto a2 = card("a", TransferTaskStatus::transferring, 0.75);
  TaskCard* bWidget = view.cards()[1];
  screen.showModel(model({a2, b}));
  EXPECT_EQ(view.lastRedrawCount(), 1) << "only the changed row is redrawn";
  EXPECT_EQ(view.cards()[1], bWidget);
  // The bar counts in thousandths, so 0.75 reads as 750.
  EXPECT_EQ(view.cards()[0]->progressBar()->value(), 750);

  screen.showModel(model({b}));
  ASSERT_EQ(view.cards().size(), 1u);
  // With the first row gone, the widget of "b" moves from index 1 to index 0 and is not built
  // anew.
  EXPECT_EQ(view.cards()[0], bWidget);

  QTest::mouseClick(view.segment(TaskFilter::incoming), Qt::LeftButton);
  EXPECT_EQ(r.filters, std::vector<TaskFilter>{TaskFilter::incoming});
}

TEST(TransfersView, TabReachesEachCardAndItsMenuAndEnterOrSpaceOpens) {
  application();
  Recorded r;
  HomeScreen screen(kEnglish, recording(r));
  screen.resize(1180, 760);
  screen.show();
  QApplication::setActiveWindow(&screen);
  screen.showModel(
      model({card("a", TransferTaskStatus::paused, 0.1), card("b", TransferTaskStatus::failed)}));
  TransfersView& view = *screen.transfers();
  // Starts from the filter segment that comes just before the first card in the Tab order.
  view.segment(TaskFilter::incoming)->setFocus(Qt::TabFocusReason);
  QWidget* expected[] = {view.cards()[0], view.cards()[0]->menuButton(), view.cards()[1]};
  for (QWidget* next : expected) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next);
  }
  QTest::keyClick(view.cards()[1], Qt::Key_Return);
  QTest::keyClick(view.cards()[0], Qt::Key_Space);
  QTest::mouseClick(view.cards()[1]->summaryLabel(), Qt::LeftButton);
  // Return opens "b", Space opens "a", and the click on a label inside card "b" counts as a click
  // on the card itself.
  EXPECT_EQ(r.opened, (std::vector<std::string>{"b", "a", "b"}));
  // Asks for the deletion directly, so no menu has to be opened and left waiting for a choice.
  view.cards()[0]->triggerDelete();
  EXPECT_EQ(r.deleted, std::vector<std::string>{"a"});
  EXPECT_EQ(view.cards()[0]->menuButton()->toolTip(), QStringLiteral("Transfer actions"));
}

TEST(TaskCard, ShowsProgressOnlyWhenGivenAndPeerTextsAsPlainElidedText) {
  application();
  struct Case {
    TransferTaskStatus status;
    std::optional<double> progress;
  };
  // A progress of 0.0 is still a given value and shows an empty bar; only nullopt hides the bar.
  const Case cases[] = {{TransferTaskStatus::transferring, 0.4},
                        {TransferTaskStatus::paused, 0.0},
                        {TransferTaskStatus::incomplete, 1.0},
                        {TransferTaskStatus::failed, std::nullopt},
                        {TransferTaskStatus::completed, std::nullopt}};
  for (const auto& c : cases) {
    TaskCard widget(kEnglish, nullptr, nullptr);
    widget.resize(600, 90);
    widget.showCard(card("t", c.status, c.progress));
    widget.show();
    EXPECT_EQ(widget.progressBar()->isVisible(), c.progress.has_value());
  }
  // A title can contain a peer's device name, so tags in it must appear as typed and not be
  // rendered.
  const std::string hostile =
      "Send to <b>Evil</b> <img src=x> with a very long name that does not fit anywhere";
  TaskCard widget(kEnglish, nullptr, nullptr);
  // Too narrow for the long title, which forces it to be cut.
  widget.resize(520, 90);
  widget.showCard(card("t", TransferTaskStatus::transferring, 0.2, false, hostile));
  widget.show();
  // Lets the layout give the label its final width, on which the cut depends.
  QApplication::processEvents();
  ElidedTextLabel* title = widget.titleLabel();
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->fullText(), QString::fromStdString(hostile));
  // text() is the shortened form that is drawn, while fullText() keeps the whole title.
  EXPECT_TRUE(title->text().endsWith(QStringLiteral("…"))) << title->text().toStdString();
  EXPECT_TRUE(title->text().startsWith(QStringLiteral("Send to <b>"))) << title->text().toStdString();
}

TEST(StatusBadge, TonesByStatus) {
  application();
  struct Case {
    TransferTaskStatus status;
    BadgeTone tone;
    const char* text;
    const char* ground;
  };
  // Only completed has the done tone, five statuses count as active, and the remaining seven are
  // quiet. Failed is among the quiet ones and gets no colour of its own.
  const Case cases[] = {
      {TransferTaskStatus::completed, BadgeTone::done, "#168a55", "#f0f6f3"},
      {TransferTaskStatus::transferring, BadgeTone::active, "#246bde", "#f0f2f5"},
      {TransferTaskStatus::connecting, BadgeTone::active, "#246bde", "#f0f2f5"},
      {TransferTaskStatus::waitingConnection, BadgeTone::active, "#246bde", "#f0f2f5"},
      {TransferTaskStatus::waitingReceiver, BadgeTone::active, "#246bde", "#f0f2f5"},
      {TransferTaskStatus::deduplicating, BadgeTone::active, "#246bde", "#f0f2f5"},
      {TransferTaskStatus::preparing, BadgeTone::quiet, "#727a85", "#f0f2f6"},
      {TransferTaskStatus::paused, BadgeTone::quiet, "#727a85", "#f0f2f6"},
      {TransferTaskStatus::incomplete, BadgeTone::quiet, "#727a85", "#f0f2f6"},
      {TransferTaskStatus::verifying, BadgeTone::quiet, "#727a85", "#f0f2f6"},
      {TransferTaskStatus::saving, BadgeTone::quiet, "#727a85", "#f0f2f6"},
      {TransferTaskStatus::canceled, BadgeTone::quiet, "#727a85", "#f0f2f6"},
      {TransferTaskStatus::failed, BadgeTone::quiet, "#727a85", "#f0f2f6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TransferTaskStatusValue::toString(c.status));
    StatusBadge badge;
    badge.setStatus(c.status, QStringLiteral("label"));
    EXPECT_EQ(badge.tone(), c.tone);
    EXPECT_EQ(badgeTextColor(c.tone).name(), QString::fromLatin1(c.text));
    EXPECT_EQ(badgeGroundColor(c.tone).name(), QString::fromLatin1(c.ground));
    // The pill is drawn in the tone: its middle left edge is the ground colour.
    badge.resize(badge.sizeHint());
    const QImage image = badge.grab().toImage();
    // An eighth of the width at half height, for example x = 10 in an image 80 pixels wide, lies
    // inside the pill but before the label's letters, whose colour would spoil the sample.
    EXPECT_EQ(image.pixelColor(image.width() / 8, image.height() / 2).name(), QString::fromLatin1(c.ground));
  }
}

TEST(AppTheme, FontsFallBackInOrderAndTheColoursAreTheSharedOnes) {
  application();
  const QStringList families = appFontFamilies();
  // A fatal check, since the comparison below skips the first family and looks at the three that
  // follow it.
  ASSERT_EQ(families.size(), 4);
  EXPECT_EQ(families.mid(1), (QStringList{QStringLiteral("PingFang SC"), QStringLiteral("Microsoft YaHei"),
                                          QStringLiteral("Noto Sans CJK SC")}));
  AppTheme theme = buildAppTheme();
  EXPECT_EQ(theme.font.families(), appFontFamilies());
  EXPECT_EQ(theme.palette.color(QPalette::Window).name(), QStringLiteral("#f8f9fb"));
  EXPECT_EQ(theme.palette.color(QPalette::Highlight).name(), QStringLiteral("#246bde"));
  EXPECT_EQ(textRoleFont(TextRole::headlineLarge).pixelSize(), 26);
  EXPECT_EQ(textRoleColor(TextRole::bodyMedium).name(), QStringLiteral("#727a85"));
  // The packaged Chinese family is present, so Chinese text has glyphs.
  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
}

// The Transfers view with cards from the window's state over a real task store, in English and Chinese.
// MARROBEL_SCREENSHOT_DIR=/folder saves them for looking at.
class TransfersScreenshots : public testing::HomeStateFixture {};

TEST_F(TransfersScreenshots, TransfersWithCards) {
  application();
  for (const char* language : {"en", "zh"}) {
    // The previous round's presenter goes before the language changes, so the Chinese round starts
    // with a new one.
    presenter.reset();
    language_ = language;
    // The second round stores the same five ids again. The count below is still 5, so these calls
    // replace tasks and do not add to them.
    store_(testing::screenTask("done", TransferDirection::outgoing, TransferTaskStatus::completed,
                               {2400000, 1800000}, 2400000, 1781600000000));
    store_(testing::screenTask("recv", TransferDirection::incoming, TransferTaskStatus::transferring,
                               {52000000, 1000}, 31000000, 1781600100000));
    store_(testing::screenTask("paused", TransferDirection::outgoing, TransferTaskStatus::paused, {900000000},
                               270000000, 1781600200000));
    store_(testing::screenTask("wait", TransferDirection::outgoing, TransferTaskStatus::waitingReceiver,
                               {1000}, 0, 1781600300000));
    store_(testing::screenTask("failed", TransferDirection::incoming, TransferTaskStatus::failed, {1000}, 0,
                               1781600400000));
    state().selectTab(1);
    auto built = settle();
    Recorded r;
    HomeScreen screen(DisplayContext{Locale{language, ""}}, recording(r));
    screen.resize(1180, 760);
    screen.showModel(built);
    screen.show();
    QApplication::processEvents();
    ASSERT_EQ(screen.transfers()->cards().size(), 5u);
    // Without the variable the test still checks the cards and merely saves no picture.
    if (const char* folder = std::getenv("MARROBEL_SCREENSHOT_DIR")) {
      QDir().mkpath(QString::fromUtf8(folder));
      // arg() is applied to the literal before the folder is joined to it, so a "%1" in the
      // folder's name stays untouched. The language in the file name keeps the two rounds apart.
      const QString file = QString::fromUtf8(folder) + QStringLiteral("/transfers-%1.png").arg(language);
      EXPECT_TRUE(screen.grab().save(file));
    }
  }
}

}  // namespace
}  // namespace marrobel
