/*
 * Follows a trust request from its arrival to the answer, through the real Qt dialog and the state
 * that opens it. open() builds the state over recording services, emits a request and waits for
 * the dialog; a test then presses keys or buttons and reads the outcome from the messenger's sent
 * messages and the page notices. The core loop and the GUI share one thread, so nothing moves
 * until pump() runs them both.
 */
#include "app/screens/trust_pairing_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "app/widgets/app_theme.hpp"
#include "app/widgets/pairing_code_box.hpp"
#include "unit/screens/qt_application.hpp"
#include "unit/screens/trust_pairing_support.hpp"

namespace marrobel {
namespace {

using testing::pairingRequest;

// The static's initialiser runs once per process, so repeated calls from SetUp do not apply the
// theme again.
QApplication& application() {
  QApplication& app = screens::test::qtApplication();
  static bool themed = [&app] {
    applyAppTheme(app);
    return true;
  }();
  (void)themed;
  return app;
}

// The watcher over the recording messenger with the Qt dialog over a window.
class TrustPairingDialogTest : public ::testing::Test, public ::testing::WithParamInterface<std::string> {
 protected:
  // The TEST_F tests run without a parameter, so nothing in the shared setup may call GetParam();
  // open() takes the language as an argument instead.
  void SetUp() override {
    application();
    trusted.load();
    window = std::make_unique<QWidget>();
    window->resize(900, 700);
    window->show();
    host = std::make_unique<QtPairingDialogHost>(io.get_executor(), window.get());
  }
  // Disposing comes before the pump, so that whatever it posts still runs while the window, the
  // host and the services exist. A skipped test never made a watcher, hence the check.
  void TearDown() override {
    if (watcher) watcher->dispose();
    pump();
  }
  // A failed ASSERT in here leaves only this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; without that they would go on with a null dialog.
  void open(const std::string& language = "en") {
    watcher = std::make_unique<TrustPairingState>(io.get_executor(), DisplayContext{Locale{language, ""}},
                                                  TrustPairingServices{.messenger = messenger,
                                                                       .identity = identity,
                                                                       .trustedDevices = trusted,
                                                                       .prompts = prompts,
                                                                       .pages = pages,
                                                                       .dialogs = *host});
    // The watcher has to exist by now, since it is what turns the request into a dialog.
    messenger.emit(pairingRequest(kitchen, "kitchen"));
    pump();
    dialog = host->current();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    QApplication::setActiveWindow(dialog);
  }
  // Runs the core loop and the GUI's queue in turns until both are idle.
  void pump() {
    // A fixed number of rounds lets work hop between the loop and the GUI several times and cannot
    // hang. restart() comes first because the previous poll left the io_context stopped.
    for (int i = 0; i < 6; ++i) {
      io.restart();
      io.poll();
      QCoreApplication::processEvents();
    }
  }
  // This asks the dialog and not the application, so it names the child that has the focus within
  // the dialog even if the window system has not made it active. It is null until something took
  // the focus.
  QWidget* focused() const { return dialog->focusWidget(); }
  void tab() {
    QTest::keyClick(focused(), Qt::Key_Tab);
    pump();
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "trust.json");
  TrustedDeviceRepository trusted{*preferences};
  // Two different fixed seeds give this device and the requester distinct keys without reading any
  // from disk.
  DeviceIdentityService identity = DeviceIdentityService::fromSeed(Bytes(32, 7));
  DeviceIdentityService kitchen = DeviceIdentityService::fromSeed(Bytes(32, 1));
  testing::RecordingMessenger messenger{io.get_executor()};
  testing::Steps steps;
  testing::DevicePrompts prompts;
  testing::FakePages pages{steps};
  // Made once the application exists.
  std::unique_ptr<QWidget> window;
  // The window is declared before the host and the host before the watcher. Members are destroyed
  // in reverse, so each goes before the one it refers to.
  std::unique_ptr<QtPairingDialogHost> host;
  std::unique_ptr<TrustPairingState> watcher;
  TrustPairingDialog* dialog = nullptr;
};

TEST_F(TrustPairingDialogTest, KeyboardTicksTheBoxChoosesTheFolderAndTrustsWithEnter) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The expected code is computed from this device's identity and the requester's public key, so
  // no literal has to be kept up to date.
  EXPECT_EQ(dialog->codeBox()->code().toStdString(), identity.pairingCode(kitchen.publicKey()));
  // Trusting needs both the tick and a folder: further down, the tick alone leaves the button
  // disabled and the folder then enables it.
  EXPECT_FALSE(dialog->trustButton()->isEnabled());
  EXPECT_TRUE(dialog->trustButton()->isDefault());
  EXPECT_EQ(dialog->folderButton()->text(), "Choose receive folder");
  EXPECT_FALSE(dialog->errorLine()->isVisible());

  // Tab order: the box, the folder button, "Reject"; the disabled "Trust device" is skipped.
  dialog->confirmBox()->setFocus();
  pump();
  ASSERT_EQ(focused(), dialog->confirmBox());
  tab();
  EXPECT_EQ(focused(), dialog->folderButton());
  tab();
  EXPECT_EQ(focused(), dialog->rejectButton());

  // Space ticks the box; Enter does nothing while "Trust device" is disabled.
  dialog->confirmBox()->setFocus();
  QTest::keyClick(dialog->confirmBox(), Qt::Key_Space);
  pump();
  EXPECT_TRUE(watcher->dialog()->confirmed());
  EXPECT_TRUE(dialog->confirmBox()->isChecked());
  // QDialog passes Return on to the default button, but clicks it only when it is enabled. That
  // nothing was sent and the same dialog is still current shows the key had no effect.
  QTest::keyClick(dialog->confirmBox(), Qt::Key_Return);
  pump();
  EXPECT_TRUE(messenger.sent.empty());
  ASSERT_EQ(host->current(), dialog);

  // Space on the folder button opens the panel; the folder enables "Trust device".
  prompts.folder = (dir / "From kitchen").string();
  dialog->folderButton()->setFocus();
  QTest::keyClick(dialog->folderButton(), Qt::Key_Space);
  pump();
  EXPECT_EQ(dialog->folderButton()->text(), "Change receive folder");
  EXPECT_EQ(dialog->folderPath()->text().toStdString(), (dir / "From kitchen").string());
  EXPECT_TRUE(dialog->trustButton()->isEnabled());
  // The same Tab from "Reject" now reaches "Trust device", which was skipped earlier while it was
  // disabled.
  dialog->rejectButton()->setFocus();
  tab();
  EXPECT_EQ(focused(), dialog->trustButton());

  // Enter from the box runs the default button.
  dialog->confirmBox()->setFocus();
  QTest::keyClick(dialog->confirmBox(), Qt::Key_Return);
  pump();
  EXPECT_EQ(messenger.types(), (std::vector<std::string>{"trust_granted"}));
  EXPECT_EQ(host->current(), nullptr);
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Kitchen laptop can now send automatically"}));
  // The device is matched by its client id together with its key id and public key, so the grant
  // is bound to the key and not just to the name.
  EXPECT_TRUE(trusted.matchIncoming("kitchen", kitchen.keyId(), kitchen.publicKey()));
}

TEST_F(TrustPairingDialogTest, WhileBusyEveryControlIsDisabledAndEscapeDoesNotClose) {
  ASSERT_NO_FATAL_FAILURE(open());
  // A copy of the real model is altered and pushed straight into the dialog. The state behind it
  // is not busy, so it is the dialog that has to hold back Escape because of the model it shows.
  auto model = std::make_shared<TrustPairingViewModel>(*watcher->dialog()->build());
  model->busy = true;
  model->trustEnabled = false;
  model->trustButton = "Creating…";
  dialog->showModel(model);
  EXPECT_FALSE(dialog->confirmBox()->isEnabled());
  EXPECT_FALSE(dialog->folderButton()->isEnabled());
  EXPECT_FALSE(dialog->rejectButton()->isEnabled());
  EXPECT_FALSE(dialog->trustButton()->isEnabled());
  EXPECT_EQ(dialog->trustButton()->text(), "Creating…");
  QTest::keyClick(dialog, Qt::Key_Escape);
  pump();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(watcher->dialog()->isOpen());

  // Not busy, Escape closes it without an answer: the requester is told no.
  model = std::make_shared<TrustPairingViewModel>(*watcher->dialog()->build());
  // The rebuilt model is not busy, since the state never was. Only the error text is added by
  // hand, and an error on show must not keep Escape from closing.
  model->error = "Could not save trust. Try again.";
  dialog->showModel(model);
  EXPECT_TRUE(dialog->errorLine()->isVisible());
  QTest::keyClick(dialog, Qt::Key_Escape);
  pump();
  EXPECT_EQ(host->current(), nullptr);
  // On the wire, closing looks the same as pressing "Reject"; only the local notice tells the two
  // apart.
  EXPECT_EQ(messenger.types(), (std::vector<std::string>{"trust_pairing_rejected"}));
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Trust request closed"}));
}

TEST_F(TrustPairingDialogTest, TheRejectButtonAnswersNoAndClosingTheWindowClosesTheDialog) {
  ASSERT_NO_FATAL_FAILURE(open());
  QTest::mouseClick(dialog->rejectButton(), Qt::LeftButton);
  pump();
  EXPECT_EQ(host->current(), nullptr);
  EXPECT_EQ(messenger.types(), (std::vector<std::string>{"trust_pairing_rejected"}));
  EXPECT_EQ(pages.notices, (std::vector<std::string>{"Trust request from Kitchen laptop rejected"}));

  // The first request was answered, so a new one from the same device opens a dialog again.
  messenger.emit(pairingRequest(kitchen, "kitchen"));
  pump();
  ASSERT_NE(host->current(), nullptr);
  // A QPointer becomes null when its object is destroyed, so no stale pointer remains after the
  // delete.
  QPointer<TrustPairingDialog> second = host->current();
  delete second.data();  // the window took its dialogs along
  pump();
  // Destroying the dialog without an answer has to end the pairing as well, or the watcher would
  // still name a client that no dialog belongs to.
  EXPECT_FALSE(watcher->pairingClientId());
  EXPECT_EQ(pages.notices.back(), "Trust request closed");
}

TEST_P(TrustPairingDialogTest, Picture) {
  const char* pictures = std::getenv("MARROBEL_SCREENSHOT_DIR");
  if (!pictures) GTEST_SKIP() << "MARROBEL_SCREENSHOT_DIR is not set";
  ASSERT_NO_FATAL_FAILURE(open(GetParam()));
  prompts.folder = "/home/alex/Pictures/From the kitchen laptop";
  watcher->dialog()->setConfirmed(true);
  // Calling chooseFolder() only creates the coroutine. It runs once it is spawned on the loop, and
  // the pump after it carries the chosen path to the dialog.
  spawnLogged(io.get_executor(), watcher->dialog()->chooseFolder(), "choose");
  pump();
  // The size is adjusted after the folder path has appeared, so the picture fits the final
  // contents.
  dialog->adjustSize();
  EXPECT_TRUE(dialog->grab().save(
      QString::fromStdString(std::string(pictures) + "/trust-pairing-" + GetParam() + ".png")));
}

// The language is part of each file name, so the two runs do not overwrite each other's picture.
INSTANTIATE_TEST_SUITE_P(Languages, TrustPairingDialogTest, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace marrobel
