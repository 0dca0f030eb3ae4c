// The window put together as the program does it: the real Send and Settings views in the screen's stack,
// the states on a core loop that the test runs on the GUI thread, and the window taken apart while work is
// still under way.

#include "app/screens/home_window.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/screens/send_view.hpp"
#include "app/screens/settings_view.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/bytes.hpp"
#include "qt_application.hpp"
#include "screens_test_support.hpp"
#include "send_support.hpp"
#include "temp_dir.hpp"

#include "app/screens/imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

// Owns the whole object graph of the window. Members are declared in dependency order: the loop
// and clock first, then the services, then the window built from references to them, and last the
// screen. C++ destroys them in reverse, so the window goes before the services it was given.
class HomeWindowTest : public ::testing::Test {
 protected:
  HomeWindowTest() {
    screens::test::qtApplication();
    // The order of these steps matters: the screen takes the window's actions, the states are
    // created with the screen and pages and yield the first model, and only then are the views
    // installed.
    screen = std::make_unique<HomeScreen>(display, window.actions());
    pages = std::make_unique<HomeWindowPages>(io.get_executor(), screen.get());
    screen->showModel(window.createStates(screen.get(), prompts, *pages));
    window.installViews(screen.get());
    screen->resize(1180, 760);
    screen->show();
    // The condition is never true, so this simply runs everything for 100 ms to let the start-up
    // work finish. The returned false is expected and ignored.
    pump([] { return false; }, 100ms);
  }

  ~HomeWindowTest() override {
    // Does nothing if the test has already closed the window.
    closeWindow();
    screen.reset();
    // Handlers still queued get their turn here, while the services declared in this class are
    // alive.
    io.restart();
    io.poll();
  }

  // What the program does when the window closes: disposal, then the states go.
  void closeWindow() {
    // Tests may close the window themselves and the destructor closes it again, so the second call
    // must have no effect.
    if (closed_) return;
    closed_ = true;
    window.dispose();
    window.destroyStates();
  }

  // Runs the loop, the clock and the GUI until `done` holds or `limit` of real time has passed.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before anything runs, so one that already holds returns true at
    // once without running the loop.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // A context that ran out of work counts as stopped, and run_for() would return immediately
      // without this restart.
      io.restart();
      io.run_for(1ms);
      // The manual clock jumps by one full interval each round, so delays measured on it come due
      // without real waiting. Only the limit above uses real time.
      clock.advance(SendState::kMinInterval);
      QCoreApplication::processEvents();
    }
    return true;
  }

  // Yields null when the slot is empty or holds another kind of view; the first test asserts that
  // neither happens.
  SendView* sendView() const { return dynamic_cast<SendView*>(screen->view(HomeTab::send)); }
  SettingsView* settingsView() const { return dynamic_cast<SettingsView*>(screen->view(HomeTab::settings)); }
  // The view may have no model yet, which counts as not taking drops.
  bool dropsTaken() const { return sendView()->model() && sendView()->model()->dropEnabled; }

  DisplayContext display{.locale = {"en", ""}};
  testing::TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "preferences.json");
  TaskRepository store{preferences, dir / "marrobel.sqlite", clock};
  // A constant 32-byte seed gives the same device identity in every run. "Studio" is the starting
  // name that the settings tests compare with.
  SignalingClient signaling{io.get_executor(), clock, "Studio", DeviceIdentityService::fromSeed(Bytes(32, 7)),
                            "instance-1"};
  std::shared_ptr<MethodChannelBus> channels = std::make_shared<MethodChannelBus>(io.get_executor());
  SourceFileService sourceFiles{MethodChannel(channels, "marrobel/source_documents")};
  TrustedDeviceRepository trusted{*preferences};
  FilePreparationService preparation{store, sourceFiles, clock};
  // One object shared by the three fakes below.
  testing::Steps steps;
  testing::FakeSender sender{steps};
  testing::FakeReceiver receiver{steps};
  testing::FakeLeftovers leftovers{steps};
  screens::test::ScriptedPrompts prompts;
  HomeWindow window{io.get_executor(), clock, display,
                    HomeWindow::Services{.taskStore = store,
                                         .signaling = signaling,
                                         .preferences = *preferences,
                                         .trustedDevices = trusted,
                                         .preparation = preparation,
                                         .sourceFiles = sourceFiles,
                                         .sender = sender,
                                         .receiver = receiver,
                                         .leftovers = leftovers}};
  // Created in the constructor's body, because it needs the actions of the finished window.
  std::unique_ptr<HomeScreen> screen;
  std::unique_ptr<HomeWindowPages> pages;

 private:
  bool closed_ = false;
};

TEST_F(HomeWindowTest, ShowsTheSendViewFirstAndTellsItsStateWhenItIsShown) {
  ASSERT_NE(sendView(), nullptr);
  ASSERT_NE(settingsView(), nullptr);
  EXPECT_EQ(screen->currentTab(), 0);
  EXPECT_EQ(screen->view(HomeTab::send), sendView());
  ASSERT_TRUE(pump([&] { return dropsTaken(); }));

  // Each switch reaches the Send view's state: drops are taken only while the Send view is shown.
  for (int tab : {1, 0, 3, 2, 0}) {
    QTest::mouseClick(screen->navItem(tab), Qt::LeftButton);
    // The screen's own tab, the presenter's tab and the drop flag are awaited together, because
    // the states learn of a click through the loop and may lag behind the widget. For tab 0 drops
    // must be on, for 1, 2 and 3 off.
    ASSERT_TRUE(pump([&] {
      return screen->currentTab() == tab && window.presenter()->tab() == static_cast<HomeTab>(tab) &&
             dropsTaken() == (tab == 0);
    })) << "after switching to view "
        << tab;
  }
}

TEST_F(HomeWindowTest, TheSendViewsBusyFlagsReachTheWindowsState) {
  // As long as this gate is not completed the scripted folder prompt stays open, which holds the
  // window in its picking state for the check.
  Completer<> gate;
  prompts.hold = gate;
  QTest::mouseClick(sendView()->findChild<QPushButton*>(QStringLiteral("chooseFolder")), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return window.presenter()->picking(); }));
  gate.complete();
  ASSERT_TRUE(pump([&] { return !window.presenter()->picking(); }));
}

TEST_F(HomeWindowTest, ClosingTheWindowWhileAFolderIsWalkedIsClean) {
  prompts.folders.push_back((screens::test::limitTree() / "full").string());
  QTest::mouseClick(sendView()->findChild<QPushButton*>(QStringLiteral("chooseFolder")), Qt::LeftButton);
  // A recorded label means that the folder was asked for, and picking() still being true means
  // that the work on it has not finished. Closing now therefore interrupts it midway.
  ASSERT_TRUE(pump([&] { return !prompts.folderLabels.empty() && window.presenter()->picking(); }));
  closeWindow();
  EXPECT_EQ(window.sendState(), nullptr);
  // The walk stops at its next entry and finds its state gone; the view stays and takes no more actions.
  pump([] { return false; }, 1500ms);
  // The buttons outlive the states, so these clicks must find nothing to act on. The label count
  // staying at 1 shows that no second prompt was opened.
  QTest::mouseClick(sendView()->findChild<QPushButton*>(QStringLiteral("chooseFolder")), Qt::LeftButton);
  QTest::mouseClick(screen->navItem(1), Qt::LeftButton);
  pump([] { return false; }, 100ms);
  EXPECT_EQ(prompts.folderLabels.size(), 1u);
}

TEST_F(HomeWindowTest, ASaveQueuedAsTheWindowClosesDoesNothing) {
  QTest::mouseClick(screen->navItem(3), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return screen->currentTab() == 3; }));
  auto* field = settingsView()->findChild<QLineEdit*>(QStringLiteral("deviceName"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), QStringLiteral("Studio"));
  field->setText(QStringLiteral("Desk"));
  // The click only queues the save. Pumping between this line and the close would let it run and
  // defeat the test.
  QTest::mouseClick(settingsView()->findChild<QPushButton*>(QStringLiteral("saveSettings")), Qt::LeftButton);
  closeWindow();  // before the core loop takes the queued save
  // Gives the queued save every chance to run, so the checks below show that it was dropped and
  // not just late.
  pump([] { return false; }, 200ms);
  EXPECT_EQ(signaling.deviceName(), "Studio");
  // Neither the running client nor the stored preferences may have taken the new name "Desk".
  EXPECT_FALSE(preferences->getString(std::string(SettingsState::kDeviceNameKey)).has_value());
}

TEST_F(HomeWindowTest, SavingTheSettingsShowsTheWindowsNotice) {
  QTest::mouseClick(screen->navItem(3), Qt::LeftButton);
  auto* field = settingsView()->findChild<QLineEdit*>(QStringLiteral("deviceName"));
  field->setText(QStringLiteral("Desk"));
  QTest::mouseClick(settingsView()->findChild<QPushButton*>(QStringLiteral("saveSettings")), Qt::LeftButton);
  // pump() tests its condition before running anything, so this relies on saving() being true as
  // soon as the click returns.
  ASSERT_TRUE(pump([&] { return !settingsView()->saving(); }));
  EXPECT_EQ(signaling.deviceName(), "Desk");
  EXPECT_EQ(screen->notice()->text(), QStringLiteral("Settings saved"));
}

}  // namespace
}  // namespace marrobel
