// The incoming-transfer dialog as the window opens it: drawn from its state over the real receiver, used
// with the keyboard, closed only by its buttons; and pictures of it for looking at by eye.

#include "app/screens/incoming_request_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "app/widgets/app_theme.hpp"
#include "unit/screens/incoming_request_support.hpp"
#include "unit/screens/qt_application.hpp"

namespace marrobel::screens::test {
namespace {

// Has keys, so the dialog offers to trust it.
const TestPeer kSender = TestPeer::make("peer-a", 1);
// The empty strings stand for missing keys, which leaves the dialog without a trust choice.
const TestPeer kKeyless{"peer-k", "", ""};

// Theming happens on the first call only, guarded by the static.
QApplication& application() {
  QApplication& app = qtApplication();
  static bool themed = [&app] {
    applyAppTheme(app);
    return true;
  }();
  (void)themed;
  return app;
}

// Used as a local object in plain TESTs and not through TEST_F, so that the picture test can pass
// a language to its constructor.
class IncomingRequestDialogTest : public IncomingRequestFixture {
 public:
  explicit IncomingRequestDialogTest(const std::string& language = "en") {
    application();
    window = std::make_unique<QWidget>();
    window->resize(900, 700);
    window->show();
    binding = std::make_unique<IncomingRequestBinding>(io.get_executor(), clock,
                                                       DisplayContext{Locale{language, ""}}, services());
    // The host opens and closes dialogs for the binding's state; tests reach the current dialog
    // through host->dialog(), which is null while none is open.
    host = binding->make(window.get());
    pump();
  }
  ~IncomingRequestDialogTest() {
    // The binding is disposed first so that it stops before its host goes. The host is then
    // deleted by hand while its window still exists, as members are only destroyed after this
    // body.
    binding->dispose();
    delete host;
  }

  // Runs the core loop, the frame and the GUI's queue until both sides are quiet.
  void pump() {
    // Work passes between the loop, the frame and the GUI queue, and each can leave something for
    // the others, so a single round could stop too early.
    for (int i = 0; i < 3; ++i) {
      clock.runReady();
      settle();
      QCoreApplication::processEvents();
    }
  }

  // Pumps until `done` holds: the receiver's steps go through the store and file threads, which may take a
  // while on a busy machine.
  void pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) pump();
    // Evaluates the condition once more and records a failure without ending the test, so callers
    // still have to check what they use next.
    EXPECT_TRUE(done()) << "the condition did not come true";
  }

  // Offers a transfer and waits until its dialog is up and focused.
  IncomingRequestDialog* offer(const TestPeer& peer, int count, int videos = 0) {
    emit(transferRequest(peer, manifest("t1", count, videos)));
    pumpUntil([this] { return host->dialog() != nullptr; });
    IncomingRequestDialog* dialog = host->dialog();
    EXPECT_NE(dialog, nullptr);
    // Fatal assertions cannot be used in a function that returns a value, so null is handed back
    // and the caller must assert on it.
    if (dialog == nullptr) return nullptr;
    dialog->activateWindow();
    // Focus checks and key presses need an active window.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
    return dialog;
  }

  std::unique_ptr<QWidget> window;
  std::unique_ptr<IncomingRequestBinding> binding;
  // A plain pointer, released in the destructor.
  IncomingRequestHost* host = nullptr;
};

TEST(IncomingRequestDialog, TheKeyboardTicksTheTrustBoxAndEnterAcceptsWithTrust) {
  IncomingRequestDialogTest f;
  IncomingRequestDialog* dialog = f.offer(kSender, 10, 1);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  // Ten files are offered but the dialog draws only six tiles.
  EXPECT_EQ(dialog->findChildren<QWidget*>(QStringLiteral("incomingTile")).size(), 6);
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("incomingTitle"))->text(),
            QStringLiteral("Sender wants to send 10 items"));
  // The title contains the sender's name, which must not be read as markup.
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("incomingTitle"))->textFormat(), Qt::PlainText);
  ASSERT_NE(dialog->trustBox(), nullptr);

  // Focus starts on the trust choice and goes on to Reject, then to the accept button, then round again.
  EXPECT_EQ(QApplication::focusWidget(), dialog->trustBox());
  // Three Tab presses visit the other two controls and come back to the start.
  const std::vector<QWidget*> order = {dialog->rejectButton(), dialog->acceptButton(), dialog->trustBox()};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next);
  }

  QTest::keyClick(dialog->trustBox(), Qt::Key_Space);
  EXPECT_TRUE(dialog->trustBox()->isChecked());
  // Escape does not answer the request.
  QTest::keyClick(dialog->trustBox(), Qt::Key_Escape);
  // A dialog closed by Escape would be gone after this round, so the two checks below mean
  // something.
  f.pump();
  EXPECT_EQ(f.host->dialog(), dialog);
  EXPECT_TRUE(dialog->isVisible());

  f.prompts.folder = (f.dir / "inbox").string();
  // Enter accepts even though the focus is on the trust box, which only Space toggles.
  QTest::keyClick(dialog->trustBox(), Qt::Key_Return);
  f.pumpUntil([&f] { return f.host->dialog() == nullptr; });
  EXPECT_EQ(f.prompts.labels, std::vector<std::string>{"Choose this folder"});
  ASSERT_TRUE(f.receiver->activeTask.has_value());
  EXPECT_EQ(f.receiver->activeTask->saveDirectory, (f.dir / "inbox").string());
  // The tick made the receiver remember the sender by its instance id, device key and identity key
  // together.
  EXPECT_TRUE(f.trusted.matchIncoming(kSender.instanceId, kSender.deviceKey, kSender.identityPublicKey));
  EXPECT_EQ(f.host->dialog(), nullptr) << "the dialog closed";
}

TEST(IncomingRequestDialog, WithoutKeysThereIsNoTrustBoxAndRejectRefuses) {
  IncomingRequestDialogTest f;
  IncomingRequestDialog* dialog = f.offer(kKeyless, 1);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->trustBox(), nullptr);
  EXPECT_EQ(dialog->findChild<QWidget*>(QStringLiteral("incomingTrustNote")), nullptr);
  // With no trust box to start on, the focus begins at Reject.
  EXPECT_EQ(QApplication::focusWidget(), dialog->rejectButton());
  QTest::keyClick(dialog->rejectButton(), Qt::Key_Space);
  f.pumpUntil([&f] { return f.host->dialog() == nullptr; });
  EXPECT_EQ(f.lastReason(), "user_rejected");
  EXPECT_EQ(f.host->dialog(), nullptr);
}

class IncomingRequestPictures : public ::testing::TestWithParam<const char*> {};

TEST_P(IncomingRequestPictures, WithTrustChoiceAndEarlierFolder) {
  const char* dir = std::getenv("MARROBEL_SCREENSHOT_DIR");
  // The test exists to produce pictures, so without a target folder it is skipped.
  if (!dir) GTEST_SKIP() << "MARROBEL_SCREENSHOT_DIR is not set";
  IncomingRequestDialogTest f(GetParam());
  // A long folder name shows in the picture how the folder line copes with it.
  const std::filesystem::path folder = f.dir / "Pictures from the trip to the mountains";
  std::filesystem::create_directories(folder);
  // A paused task with the same id and the same sender as the coming request makes the dialog
  // offer its folder again. It has to be stored before the offer is made.
  TransferTask task = receiving::testing::makeTask("t1", TransferTaskStatus::paused, {}, folder.string());
  std::vector<TransferFile> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(
        receiving::testing::makeFile("f" + std::to_string(i), "file" + std::to_string(i) + ".txt", 10));
  }
  task.files = makeTransferFileList(std::move(files));
  task.destinationInstanceId = kSender.instanceId;
  task.destinationDeviceKey = kSender.deviceKey;
  task.destinationIdentityPublicKey = kSender.identityPublicKey;
  task.manifestDigest = hexDigest('a');
  f.run(f.store->upsert(task));
  IncomingRequestDialog* dialog = f.offer(kSender, 10, 3);
  ASSERT_NE(dialog, nullptr);
  ASSERT_NE(dialog->findChild<QLabel*>(QStringLiteral("incomingFolder")), nullptr);
  // Fits the dialog to its contents before it is drawn into the picture.
  dialog->adjustSize();
  EXPECT_TRUE(dialog->grab().save(
      QString::fromStdString(std::string(dir) + "/incoming-request-" + GetParam() + ".png")));
}

// Runs the picture test once per language; the value also becomes part of the file name.
INSTANTIATE_TEST_SUITE_P(Languages, IncomingRequestPictures, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace marrobel::screens::test
