/*
 * Shows file, folder and question dialogs on the GUI thread for coroutines that wait on another
 * loop. Each prompt method packs its dialog into a `show` function, which showOnGui queues to the
 * GUI thread before suspending on a Completer. The dialog's finished signal turns the result into
 * a value, and Answer posts it back to the executor that asked. Destruction of the dialog also
 * answers, as cancelled, so a window that takes its dialog along does not leave the caller
 * waiting. The first answer counts.
 */
#include "app/screens/qt_ui_prompts.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "app/l10n/source_translations.hpp"
#include "app/utils/async.hpp"
#include "app/widgets/pairing_code_box.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Answers once, on the loop that asked; later answers (a dialog destroyed after it finished) are dropped.
template <typename T>
class Answer {
 public:
  Answer(boost::asio::any_io_executor core, Completer<T> completer)
      : core_(std::move(core)), completer_(std::move(completer)), given_(std::make_shared<bool>(false)) {}

  void operator()(T value) const {
    // A plain bool is enough: the copies held by a dialog's handlers run on the GUI thread, and
    // the one call from the asking loop happens when no dialog was queued.
    if (*given_) return;
    *given_ = true;
    boost::asio::post(core_, [completer = completer_, value = std::move(value)]() mutable {
      completer.tryComplete(std::move(value));
    });
  }

 private:
  boost::asio::any_io_executor core_;
  Completer<T> completer_;
  // Shared because each signal handler holds its own copy of the Answer; a flag per copy would let
  // both finished and destroyed answer.
  std::shared_ptr<bool> given_;
};

// Runs `show` on the GUI thread with the answer callback and waits on the calling loop for the answer.
template <typename T, typename Show>
boost::asio::awaitable<T> showOnGui(QObject* context, T cancelled, Show show) {
  // The executor of the waiting coroutine, so that it is completed on its own loop and not on the
  // GUI thread.
  auto core = co_await boost::asio::this_coro::executor;
  Completer<T> completer;
  Answer<T> answer(core, completer);
  // Without a window the application object serves as context, since its event loop also runs on
  // the GUI thread.
  if (context == nullptr) context = QCoreApplication::instance();
  bool queued = QMetaObject::invokeMethod(
      context, [answer, show = std::move(show), cancelled]() { show(answer, cancelled); },
      Qt::QueuedConnection);
  // When the call cannot be queued no dialog will ever answer, and the wait below would not end.
  if (!queued) answer(cancelled);
  co_return co_await completer.wait();
}

// A dialog's end: `finished` answers with its result, and its destruction without an answer as cancelled.
template <typename T>
void answerOnDestroy(QObject* dialog, const Answer<T>& answer, T cancelled) {
  // The handler uses its captures and not the dialog, whose derived parts are already gone when
  // destroyed is emitted.
  QObject::connect(dialog, &QObject::destroyed, [answer, cancelled] { answer(cancelled); });
}

// A modal question with one button per answer. It ends through done() with kFirstAnswer plus the
// button's index, which ask() turns back into the index.
class QuestionDialog : public QDialog {
 public:
  QuestionDialog(QWidget* parent, const PromptQuestion& question) : QDialog(parent), question_(question) {
    setObjectName(QStringLiteral("question"));
    setWindowTitle(QString::fromStdString(question.title));
    setFixedWidth(360);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QString::fromStdString(question.title), this);
    title->setObjectName(QStringLiteral("questionTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    font.setWeight(QFont::Medium);
    title->setFont(font);
    layout->addWidget(title);
    auto* message = new QLabel(QString::fromStdString(question.message));
    message->setObjectName(QStringLiteral("questionMessage"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long message (a list of file names) scrolls inside the dialog.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The scroll area takes ownership of the message label, which was created without a parent.
    scroll->setWidget(message);
    scroll->setMaximumHeight(320);
    // The minimum follows the text height at a width of 320, up to the same cap of 320: a text 60
    // pixels high asks for 64, while one of 900 gets 320 and scrolls.
    scroll->setMinimumHeight(std::min(320, message->heightForWidth(320) + 4));
    layout->addWidget(scroll);
    if (question.code) {
      auto* box = new PairingCodeBox(this);
      box->setTexts(QString::fromStdString(question.code->caption),
                    QString::fromStdString(question.code->code));
      layout->addWidget(box);
    }
    if (!question.footer.empty()) {
      auto* footer = new QLabel(QString::fromStdString(question.footer), this);
      footer->setObjectName(QStringLiteral("questionFooter"));
      footer->setTextFormat(Qt::PlainText);
      footer->setWordWrap(true);
      layout->addWidget(footer);
    }
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    for (int i = 0; i < static_cast<int>(question.buttons.size()); ++i) {
      auto* button =
          new QPushButton(QString::fromStdString(question.buttons[static_cast<std::size_t>(i)]), this);
      button->setObjectName(QStringLiteral("answer%1").arg(i));
      if (i == question.defaultButton) {
        button->setDefault(true);
        button->setProperty("variant", QStringLiteral("filled"));
      }
      if (question.destructiveButton == i) button->setProperty("destructive", true);
      // The index is captured by value, so the second button ends the dialog with 101 whatever the
      // loop does afterwards.
      QObject::connect(button, &QPushButton::clicked, this, [this, i] { done(kFirstAnswer + i); });
      buttons->addWidget(button);
    }
    layout->addLayout(buttons);
  }

  // The offset keeps answers apart from QDialog's own codes: without it button 0 would equal
  // Rejected (0) and button 1 Accepted (1).
  static constexpr int kFirstAnswer = 100;

  // Escape gives the cancel button's answer, or none.
  void reject() override {
    // Closing the window by its frame also arrives here. With cancelButton 1 the result is 101,
    // the same as a click on that button; without a cancel button it is Rejected, which ask()
    // reports as no answer.
    if (question_.cancelButton) {
      done(kFirstAnswer + *question_.cancelButton);
    } else {
      done(QDialog::Rejected);
    }
  }

 private:
  // An own copy, because reject() reads it long after the constructor's argument may be gone.
  PromptQuestion question_;
};

}  // namespace

QtUiPrompts::QtUiPrompts(QWidget* window, DisplayContext display)
    : window_(window), display_(std::move(display)) {}

// Returns the chosen paths; an empty list means that the user cancelled or the dialog was
// destroyed.
boost::asio::awaitable<std::vector<std::string>> QtUiPrompts::pickFiles(std::string confirmLabel) {
  auto filter =
      QString::fromStdString(SourceTranslations::of(display_, "All files")) + QStringLiteral(" (*)");
  // The window may be destroyed before the queued function runs; the QPointer then gives null and
  // the dialog opens without a parent.
  QPointer<QWidget> window = window_;
  // Every argument is named: g++ 12 destroys temporaries inside a co_await expression twice.
  std::vector<std::string> none;
  auto show = [window, filter, confirmLabel](auto answer, auto cancelled) {
    auto* dialog = new QFileDialog(window.data());
    dialog->setObjectName(QStringLiteral("filePanel"));
    // Deletion after closing emits destroyed, whose cancelled answer is dropped because finished
    // has answered by then.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilter(filter);
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(confirmLabel));
    dialog->setWindowModality(Qt::WindowModal);
    answerOnDestroy(dialog, answer, cancelled);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
      std::vector<std::string> paths;
      // The result decides, because a cancelled dialog can still have files selected.
      if (result == QDialog::Accepted) {
        for (const auto& file : dialog->selectedFiles()) paths.push_back(file.toStdString());
      }
      answer(std::move(paths));
    });
    dialog->open();
  };
  co_return co_await showOnGui(window_.data(), std::move(none), std::move(show));
}

boost::asio::awaitable<std::optional<std::string>> QtUiPrompts::pickFolder(std::string confirmLabel) {
  QPointer<QWidget> window = window_;
  std::optional<std::string> none;
  auto show = [window, confirmLabel](auto answer, auto cancelled) {
    auto* dialog = new QFileDialog(window.data());
    dialog->setObjectName(QStringLiteral("folderPanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(confirmLabel));
    dialog->setWindowModality(Qt::WindowModal);
    answerOnDestroy(dialog, answer, cancelled);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
      std::optional<std::string> folder;
      auto files = dialog->selectedFiles();
      // In directory mode selectedFiles() can name the folder being viewed even though nothing was
      // chosen, so a cancelled dialog must be told apart by its result.
      if (result == QDialog::Accepted && !files.isEmpty()) folder = files.front().toStdString();
      answer(std::move(folder));
    });
    dialog->open();
  };
  co_return co_await showOnGui(window_.data(), std::move(none), std::move(show));
}

// Returns the index of the pressed button, or nothing when the dialog ended without one.
boost::asio::awaitable<std::optional<int>> QtUiPrompts::ask(PromptQuestion question) {
  QPointer<QWidget> window = window_;
  std::optional<int> none;
  auto show = [window, question = std::move(question)](auto answer, auto cancelled) {
    auto* dialog = new QuestionDialog(window.data(), question);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    answerOnDestroy(dialog, answer, cancelled);
    QObject::connect(dialog, &QDialog::finished, dialog, [answer](int result) {
      std::optional<int> chosen;
      // Undoes the offset: 100 gives 0 and 101 gives 1, while Rejected (0) lies below it and
      // leaves the answer empty.
      if (result >= QuestionDialog::kFirstAnswer) chosen = result - QuestionDialog::kFirstAnswer;
      answer(chosen);
    });
    dialog->open();
  };
  co_return co_await showOnGui(window_.data(), std::move(none), std::move(show));
}

}  // namespace marrobel::screens
