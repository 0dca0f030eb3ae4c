// The window's panels and questions: asked from a coroutine on the core loop, shown and answered in the GUI.

#include "app/screens/qt_ui_prompts.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "app/widgets/pairing_code_box.hpp"
#include "core_runner.hpp"
#include "qt_application.hpp"

#include "app/screens/imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
using namespace marrobel::screens::test;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

// The core loop and the GUI share the test's thread here, so neither advances unless a test calls
// `pump`. A coroutine that waits for a click therefore needs `pump` both to show its dialog and to
// receive the answer.
class QtUiPromptsTest : public ::testing::Test {
 protected:
  QtUiPromptsTest() {
    window.resize(800, 600);
    window.show();
  }

  // Runs the core loop and the GUI until `done` holds (false after five seconds).
  bool pump(const std::function<bool()>& done) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that has run out of work stays stopped, and `run_for` would then return at
      // once without running handlers posted since. The restart makes every round able to pick up
      // new work.
      io.restart();
      io.run_for(1ms);
      QCoreApplication::processEvents();
      // No `exec` is running, and `processEvents` leaves objects passed to `deleteLater` waiting
      // in that situation. Sending these events explicitly lets closed dialogs really disappear
      // from the window's children.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
  }

  // Searches the window's children by object name until the dialog is visible, since it is created
  // only once the loops have run. A null result means that no child of that name and type was
  // found within the time limit, so callers assert on it before use.
  template <typename T = QDialog>
  T* openDialog(const char* name) {
    T* dialog = nullptr;
    pump([&] {
      dialog = window.findChild<T*>(QString::fromLatin1(name));
      return dialog != nullptr && dialog->isVisible();
    });
    return dialog;
  }

  // Members are initialised in declaration order, so this has to stay above `window`: Qt aborts
  // when a widget is built without an application. The comma expression exists to make the call
  // inside an initialiser.
  bool applicationMade = (qtApplication(), true);  // before the first widget
  boost::asio::io_context io;
  QWidget window;
  QtUiPrompts prompts{&window, DisplayContext{.locale = {"en", ""}}};
};

// An answer is the index of a button, not its text: clicking "answer1" gives 1. Escape gives the
// cancel button's index, here 0, or no answer when the question names none. Destroying the dialog
// gives no answer even though a cancel button is set.
TEST_F(QtUiPromptsTest, AQuestionAnswersWithTheClickedButtonOrItsCancelButton) {
  struct Case {
    const char* name;
    std::optional<int> cancelButton;
    std::function<void(QDialog&)> act;
    std::optional<int> answer;
  };
  const Case cases[] = {
      {"click the second", 0,
       [](QDialog& d) { QTest::mouseClick(d.findChild<QPushButton*>("answer1"), Qt::LeftButton); }, 1},
      {"escape with a cancel button", 0, [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 0},
      {"escape without one", std::nullopt, [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
       std::nullopt},
      {"the window closes it", 0, [](QDialog& d) { delete &d; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptQuestion question{.title = "Some files could not be read",
                            .message = "2 files could not be read.\n\n• <b>a.txt</b>\n• b.txt",
                            .code = std::nullopt,
                            .footer = {},
                            .buttons = {"Go back", "Send the remaining 3 files"},
                            .defaultButton = 1,
                            .cancelButton = c.cancelButton,
                            .destructiveButton = std::nullopt};
    // The operation stays pending while the dialog is open; its outcome is read only after `done`.
    auto outcome = testing::start(io, prompts.ask(question));
    auto* dialog = openDialog("question");
    ASSERT_NE(dialog, nullptr);
    // Names are shown as they are, never as markup.
    auto* message = dialog->findChild<QLabel*>("questionMessage");
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_TRUE(message->text().contains(QStringLiteral("<b>a.txt</b>")));
    EXPECT_TRUE(dialog->findChild<QPushButton*>("answer1")->isDefault());
    c.act(*dialog);
    ASSERT_TRUE(pump([&] { return outcome->done; }));
    ASSERT_FALSE(outcome->error);
    // Two optionals are nested here: the outer one says that the coroutine returned a value, the
    // inner one whether a button was chosen. A dismissed question is thus a finished outcome
    // holding nullopt.
    EXPECT_EQ(*outcome->value, c.answer);
    // The next case looks for a dialog of the same name. Waiting until this one has gone keeps
    // `openDialog` from returning the old dialog.
    pump([&] { return window.findChild<QDialog*>("question") == nullptr; });
  }
}

TEST_F(QtUiPromptsTest, AQuestionWithACodeShowsItInItsBoxBeforeTheFooter) {
  PromptQuestion question{.title = "Waiting for Kitchen laptop to confirm",
                          .message = "Verify that both devices show exactly the same code.",
                          .code = PromptCode{.caption = "Pairing code", .code = "123 456"},
                          .footer = "After confirmation, this device will appear in Trusted devices.",
                          .buttons = {"Close"},
                          .defaultButton = 0,
                          .cancelButton = 0,
                          .destructiveButton = std::nullopt};
  auto outcome = testing::start(io, prompts.ask(question));
  auto* dialog = openDialog("question");
  ASSERT_NE(dialog, nullptr);
  // The box has no meta-object of its own: found by its object name.
  auto* box = dialog->findChild<QWidget*>("pairingCodeBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(static_cast<PairingCodeBox*>(box)->code(), "123 456");
  auto* footer = dialog->findChild<QLabel*>("questionFooter");
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->text(), "After confirmation, this device will appear in Trusted devices.");
  // The single button is both default and cancel button, so Escape answers 0 just as a click on
  // Close would.
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(pump([&] { return outcome->done; }));
  EXPECT_EQ(*outcome->value, 0);
}

// A cancel looks different for each panel: the file panel gives an empty list, the folder panel an
// empty optional. Both count as normal completion, not as an error.
TEST_F(QtUiPromptsTest, ThePanelsCarryTheirConfirmLabelsAndACancelAnswersNothing) {
  auto files = testing::start(io, prompts.pickFiles("Choose files"));
  auto* filePanel = openDialog<QFileDialog>("filePanel");
  ASSERT_NE(filePanel, nullptr);
  EXPECT_EQ(filePanel->labelText(QFileDialog::Accept), QStringLiteral("Choose files"));
  EXPECT_EQ(filePanel->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_EQ(filePanel->nameFilters(), QStringList{QStringLiteral("All files (*)")});
  filePanel->reject();
  ASSERT_TRUE(pump([&] { return files->done; }));
  EXPECT_TRUE(files->value->empty());

  auto folder = testing::start(io, prompts.pickFolder("Choose this folder"));
  auto* folderPanel = openDialog<QFileDialog>("folderPanel");
  ASSERT_NE(folderPanel, nullptr);
  EXPECT_EQ(folderPanel->labelText(QFileDialog::Accept), QStringLiteral("Choose this folder"));
  EXPECT_EQ(folderPanel->fileMode(), QFileDialog::Directory);
  folderPanel->reject();
  ASSERT_TRUE(pump([&] { return folder->done; }));
  EXPECT_FALSE(folder->value->has_value());
}

}  // namespace
}  // namespace marrobel
