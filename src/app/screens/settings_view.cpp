/*
 * Shows the form for the device name and carries a save from the GUI thread to the core executor
 * and back. A save locks the button, posts a task that runs the state's coroutine, and gets the
 * outcome as an optional failure text, queued to the view's thread. There saveEnded unlocks the
 * form and shows a notice, either through the callback given to the constructor or in the view's
 * own label. The saving_ flag is touched on the GUI thread alone and keeps two saves from
 * overlapping.
 */
#include "app/screens/settings_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

#include "app/l10n/source_translations.hpp"
#include "app/screens/send_view.hpp"
#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

constexpr auto kStyleSheet = R"css(
QWidget#settingsContent { background: #F8F9FB; }
QLabel#settingsTitle { color: #23272E; font-size: 26px; font-weight: 500; letter-spacing: -0.5px; }
QLabel#settingsLead, QLabel#settingsNote { color: #727A85; font-size: 14px; }
QLabel#fieldLabel { color: #23272E; font-size: 14px; font-weight: 500; }
QLabel#fieldHint { color: #727A85; font-size: 12px; }
QFrame#settingsPanel { background: #FFFFFF; border-radius: 16px; }
QLineEdit { background: #FFFFFF; border: 1px solid #DFE3E8; border-radius: 6px; padding: 8px 10px; font-size: 15px; }
QLineEdit:focus { border: 1.5px solid #246BDE; }
QPushButton#saveSettings { background: #246BDE; color: #FFFFFF; border: none; min-height: 40px; padding: 0 16px;
                           border-radius: 10px; font-size: 14px; font-weight: 500; }
QPushButton#saveSettings:disabled { background: #9DB9EC; }
QPushButton#saveSettings:focus { border: 2px solid #123F8C; }
QLabel#notice { background: #23272E; color: #FFFFFF; border-radius: 8px; padding: 10px 16px; }
)css";

QLabel* plainLabel(const QString& text, const char* objectName, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextFormat(Qt::PlainText);
  // Wrapping is on for all labels made here, since the explanatory texts are long; the notice
  // turns it off again.
  label->setWordWrap(true);
  return label;
}

// Runs the save and reports its end (none, or the failure's text) to `done` on the GUI thread.
boost::asio::awaitable<void> runSave(SettingsState* state, std::string text,
                                     std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> failure;
  // The exception is turned into text here so that done is called after a failure as well; without
  // that call the button would stay locked.
  try {
    co_await state->saveSettings(std::move(text));
  } catch (const std::exception& error) {
    failure = errorText(error);
    logWarning("Saving the settings failed: " + *failure);
  }
  done(std::move(failure));
}

}  // namespace

// The name arrives as a parameter, so the constructor does not have to ask the state for it. An
// empty notify is allowed and makes the view show notices itself.
SettingsView::SettingsView(SettingsState& state, boost::asio::any_io_executor core, DisplayContext display,
                           const std::string& deviceName, Notify notify, QWidget* parent)
    : QWidget(parent),
      state_(state),
      core_(std::move(core)),
      display_(std::move(display)),
      notify_(std::move(notify)) {
  setStyleSheet(QString::fromUtf8(kStyleSheet));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(scroll);
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("settingsContent"));
  scroll->setWidget(content);
  auto* centre = new QHBoxLayout(content);
  auto* column = new QWidget(content);
  // The layout centres the column once the window is wider than this.
  column->setMaximumWidth(680);
  centre->addWidget(column);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(32, 28, 32, 28);
  layout->setSpacing(12);
  layout->addWidget(plainLabel(tr("Settings"), "settingsTitle", column));
  layout->addWidget(plainLabel(tr("Set this device’s name on the local network."), "settingsLead", column));

  auto* panel = new QFrame(column);
  panel->setObjectName(QStringLiteral("settingsPanel"));
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(20, 20, 20, 20);
  panelLayout->setSpacing(8);
  auto* fieldLabel = plainLabel(tr("Device name"), "fieldLabel", panel);
  nameField_ = new QLineEdit(QString::fromStdString(deviceName), panel);
  nameField_->setObjectName(QStringLiteral("deviceName"));
  nameField_->setAccessibleName(tr("Device name"));
  // Ties the label to the field, so that assistive tools can relate the two.
  fieldLabel->setBuddy(nameField_);
  panelLayout->addWidget(fieldLabel);
  panelLayout->addWidget(nameField_);
  panelLayout->addWidget(
      plainLabel(tr("Visible to nearby devices; leave blank to use the system default"), "fieldHint", panel));
  panelLayout->addWidget(plainLabel(tr("This device automatically finds others on the same local network, "
                                       "with no server or advance pairing "
                                       "required."),
                                    "settingsNote", panel));
  auto* buttonRow = new QHBoxLayout();
  buttonRow->addStretch(1);
  saveButton_ = new ActionButton(tr("Save settings"), panel);
  saveButton_->setObjectName(QStringLiteral("saveSettings"));
  buttonRow->addWidget(saveButton_);
  panelLayout->addLayout(buttonRow);
  layout->addWidget(panel);
  layout->addStretch(1);

  notice_ = plainLabel({}, "notice", this);
  // The notice is sized by adjustSize to fit its text, and without wrapping it stays on one line.
  notice_->setWordWrap(false);
  notice_->setVisible(false);
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);

  connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
  // Return in the field takes the same path as the button. Disabling the button does not block
  // this one, which is why save tests saving_ itself.
  connect(nameField_, &QLineEdit::returnPressed, this, [this] { save(); });
}

QString SettingsView::tr(std::string_view text) const {
  return QString::fromStdString(SourceTranslations::of(display_, text));
}

void SettingsView::save() {
  if (saving_) return;
  saving_ = true;
  saveButton_->setEnabled(false);
  saveButton_->setText(tr("Saving"));
  // A guarded pointer, because the view can be destroyed while the save is still running; the
  // result is then dropped.
  QPointer<SettingsView> self(this);
  // Called from the save's coroutine, so it touches no widget and only queues the call to
  // saveEnded.
  auto done = [self](std::optional<std::string> failure) {
    if (self.isNull()) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, failure = std::move(failure)] {
          if (!self.isNull()) self->saveEnded(failure);
        },
        Qt::QueuedConnection);
  };
  // The view may outlive the state (the window closing while the save is queued): the save runs only while
  // the state still exists.
  boost::asio::post(core_, [state = &state_, lifetime = state_.lifetime(),
                            text = nameField_->text().toStdString(), done, core = core_] {
    if (lifetime.expired()) {
      logInfo("The settings were not saved: the window closed first");
      return;
    }
    spawnLogged(core, runSave(state, text, done), "Saving the settings");
  });
}

// Unlocks the form on success and failure alike, so a failed save can be tried again; the text in
// the field is left as the user typed it.
void SettingsView::saveEnded(std::optional<std::string> failure) {
  saving_ = false;
  saveButton_->setEnabled(true);
  saveButton_->setText(tr("Save settings"));
  if (failure) {
    // Prefix and reason are joined before the lookup: a failure of "disk full" is passed on as
    // "Could not save settings: disk full".
    showNotice(QString::fromStdString(
        SourceTranslations::errorOf(display_, std::string(SettingsState::kSaveFailed) + *failure)));
  } else {
    showNotice(tr("Settings saved"));
  }
}

void SettingsView::showNotice(const QString& text) {
  // A given callback replaces the local label entirely, so the same notice is not shown twice.
  if (notify_) {
    notify_(text);
    return;
  }
  notice_->setText(text);
  notice_->adjustSize();
  // Placed after adjustSize, since the position depends on the notice's size: centred, with 24
  // pixels left below it.
  notice_->move((width() - notice_->width()) / 2, height() - notice_->height() - 24);
  notice_->raise();
  notice_->show();
  noticeTimer_->start(4000);
}

}  // namespace marrobel::screens
