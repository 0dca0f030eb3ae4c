/*
 * Draws a pairing dialog on the GUI thread for a state object that lives on the core loop. The
 * host's open(), update() and close() queue calls to the GUI thread, where showModel() fills the
 * widgets and closeDecided() ends the dialog. In the other direction, the controls run callbacks
 * that post to the core loop and reach the state through a weak pointer. busy_ holds the dialog
 * open against the user, and decided_ lifts that hold once the state has closed it.
 */
#include "app/screens/trust_pairing_dialog.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

#include "app/utils/async.hpp"
#include "app/widgets/app_theme.hpp"
#include "app/widgets/pairing_code_box.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// The dialog's texts arrive later from view models. Plain text format shows any markup in them as
// typed characters.
QLabel* plainLabel(QWidget* parent, TextRole role, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  applyTextRole(*label, role);
  return label;
}

// A shield with a tick, in the accent colour, on a pale accent circle.
QPixmap verifiedUserBadge(int size, qreal ratio) {
  // The pixmap has size times ratio device pixels but is painted in logical units: size 48 at
  // ratio 2 gives 96 by 96 pixels, still addressed as 0 to 48.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QColor ground = colors::kAccent;
  ground.setAlphaF(0.12);
  p.setPen(Qt::NoPen);
  p.setBrush(ground);
  p.drawEllipse(QRectF(0, 0, size, size));
  // The shield and the tick are laid out on a 48-unit grid. Size 48 leaves them as they are, and
  // size 96 would double them together with the pen width.
  p.scale(size / 48.0, size / 48.0);
  QPainterPath shield;
  shield.moveTo(24, 11);
  shield.lineTo(34, 15);
  shield.lineTo(34, 23);
  shield.cubicTo(34, 30, 29.5, 35, 24, 37);
  shield.cubicTo(18.5, 35, 14, 30, 14, 23);
  shield.lineTo(14, 15);
  shield.closeSubpath();
  p.setPen(QPen(colors::kAccent, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shield);
  QPainterPath tick;
  tick.moveTo(19.5, 24);
  tick.lineTo(23, 27.5);
  tick.lineTo(29, 20.5);
  p.drawPath(tick);
  return pixmap;
}

QIcon folderIcon(const QColor& color) {
  // Drawn at a fixed ratio of 2, so the 24-unit icon has 48 by 48 pixels whatever the screen's own
  // ratio is.
  QPixmap pixmap(QSize(24, 24) * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath path;
  path.moveTo(3, 18.5);
  path.lineTo(3, 6);
  path.lineTo(9, 6);
  path.lineTo(11, 8.5);
  path.lineTo(21, 8.5);
  path.lineTo(21, 18.5);
  path.closeSubpath();
  p.drawPath(path);
  return QIcon(pixmap);
}

}  // namespace

TrustPairingDialog::TrustPairingDialog(QWidget* parent, Actions actions)
    : QDialog(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("trustPairingDialog"));
  // Equal maximum and minimum fix the width, so long texts wrap and the dialog grows in height
  // only.
  setMaximumWidth(kMaxWidth);
  setMinimumWidth(kMaxWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(12);
  auto* badge = new QLabel(this);
  badge->setPixmap(verifiedUserBadge(48, devicePixelRatioF()));
  badge->setFixedSize(48, 48);
  column->addWidget(badge, 0, Qt::AlignHCenter);
  title_ = plainLabel(this, TextRole::titleLarge, "pairingTitle");
  title_->setAlignment(Qt::AlignHCenter);
  column->addWidget(title_);
  message_ = plainLabel(this, TextRole::bodyMedium, "pairingMessage");
  column->addWidget(message_);
  code_ = new PairingCodeBox(this);
  column->addWidget(code_);
  confirm_ = new QCheckBox(this);
  confirm_->setObjectName(QStringLiteral("pairingConfirm"));
  column->addWidget(confirm_);
  hint_ = plainLabel(this, TextRole::bodySmall, "pairingHint");
  // The left margin indents the hint below the check box.
  hint_->setContentsMargins(24, 0, 0, 0);
  column->addWidget(hint_);
  folder_ = new QPushButton(this);
  folder_->setObjectName(QStringLiteral("pairingFolder"));
  folder_->setIcon(folderIcon(colors::kAccent));
  folder_->setProperty("outlined", true);
  column->addWidget(folder_, 0, Qt::AlignLeft);
  path_ = plainLabel(this, TextRole::bodySmall, "pairingFolderPath");
  // At most two lines: a long path is cut, and shown whole in the tooltip.
  path_->setMaximumHeight(path_->fontMetrics().lineSpacing() * 2 + 2);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(path_);
  error_ = plainLabel(this, TextRole::bodySmall, "pairingError");
  error_->setStyleSheet(QStringLiteral("color:%1;").arg(colors::kErrorRed.name()));
  column->addWidget(error_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  reject_ = new QPushButton(this);
  reject_->setObjectName(QStringLiteral("pairingReject"));
  trust_ = new QPushButton(this);
  trust_->setObjectName(QStringLiteral("pairingTrust"));
  trust_->setProperty("filled", true);
  // Enter presses this button while it is enabled, unless another button has the focus.
  trust_->setDefault(true);
  buttons->addWidget(reject_);
  buttons->addWidget(trust_);
  column->addLayout(buttons);
  setTabOrder(confirm_, folder_);
  setTabOrder(folder_, reject_);
  setTabOrder(reject_, trust_);

  connect(confirm_, &QCheckBox::toggled, this, [this](bool checked) {
    if (actions_.setConfirmed) actions_.setConfirmed(checked);
  });
  connect(folder_, &QPushButton::clicked, this, [this] {
    if (actions_.chooseFolder) actions_.chooseFolder();
  });
  // The button only reports the choice; it does not call the dialog's own reject(). The dialog
  // stays open until closeDecided() is called.
  connect(reject_, &QPushButton::clicked, this, [this] {
    if (actions_.reject) actions_.reject();
  });
  connect(trust_, &QPushButton::clicked, this, [this] {
    if (actions_.trust) actions_.trust();
  });
}

// Each model replaces everything shown, so a model must carry all the texts and flags, not just
// the changed ones. A null model leaves the dialog as it is.
void TrustPairingDialog::showModel(const std::shared_ptr<const TrustPairingViewModel>& model) {
  if (!model) return;
  setWindowTitle(q(model->title));
  title_->setText(q(model->title));
  message_->setText(q(model->message));
  code_->setTexts(q(model->codeLabel), q(model->code));
  {
    // The state's value, without reporting it back as a new choice.
    QSignalBlocker blocker(confirm_);
    confirm_->setChecked(model->confirmed);
  }
  confirm_->setText(q(model->confirmText));
  hint_->setText(q(model->confirmHint));
  folder_->setText(q(model->folderButton));
  path_->setText(q(model->folderPath));
  path_->setToolTip(q(model->folderPath));
  // Hiding the empty line also removes its row and spacing from the column; the error line below
  // works the same way.
  path_->setVisible(!model->folderPath.empty());
  error_->setText(q(model->error));
  error_->setVisible(!model->error.empty());
  reject_->setText(q(model->rejectButton));
  trust_->setText(q(model->trustButton));
  // Kept for reject() and closeEvent(), which run between models and need to know whether closing
  // is allowed.
  busy_ = model->busy;
  confirm_->setEnabled(!model->busy);
  folder_->setEnabled(!model->busy);
  reject_->setEnabled(!model->busy);
  // The model alone decides this; the dialog does not combine it with the check box or with busy.
  trust_->setEnabled(model->trustEnabled);
}

// decided_ is set before done(), so a close event or reject() during closing is neither held back
// by busy_ nor reported as dismissed. The result code is Accepted whatever the answer was, so it
// must not be read as the user's choice.
void TrustPairingDialog::closeDecided() {
  decided_ = true;
  done(QDialog::Accepted);
}

// Qt calls this for Escape, and for the window's close button by way of QDialog::closeEvent().
void TrustPairingDialog::reject() {
  // While the trust is being stored and sent the dialog stays: its outcome decides what the user is told.
  if (busy_ && !decided_) return;
  if (!decided_ && actions_.dismissed) actions_.dismissed();
  QDialog::reject();
}

// Refuses the close before the base class sees it. Otherwise the base class calls reject(), which
// reports the dismissal.
void TrustPairingDialog::closeEvent(QCloseEvent* event) {
  if (busy_ && !decided_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// ---- QtPairingDialogHost

QtPairingDialogHost::QtPairingDialogHost(boost::asio::any_io_executor core, QWidget* window)
    : core_(std::move(core)), window_(window) {}

// Runs on the core loop and returns before the dialog exists, as the widget is created in the
// queued call. The callbacks capture copies, not the host, so they stay usable after the host is
// gone.
void QtPairingDialogHost::open(std::shared_ptr<PairingDialogState> dialog,
                               std::shared_ptr<const TrustPairingViewModel> model) {
  std::weak_ptr<PairingDialogState> weak = dialog;
  auto core = core_;
  // Carries a control's action to the core loop. The state is locked only when the action runs
  // there: if it has gone by then, the action is dropped, and an open dialog does not keep its
  // state alive.
  auto onCore = [core, weak](std::function<void(PairingDialogState&)> action) {
    boost::asio::post(core, [weak, action = std::move(action)] {
      if (auto state = weak.lock()) action(*state);
    });
  };
  TrustPairingDialog::Actions actions{
      .setConfirmed =
          [onCore](bool checked) { onCore([checked](auto& state) { state.setConfirmed(checked); }); },
      .chooseFolder =
          [onCore, core] {
            onCore([core](auto& state) {
              spawnLogged(core, state.chooseFolder(), "Choosing a receive folder");
            });
          },
      .reject = [onCore] { onCore([](auto& state) { state.reject(); }); },
      .trust =
          [onCore, core] {
            onCore([core](auto& state) { spawnLogged(core, state.trust(), "Trusting a device"); });
          },
      .dismissed = [onCore] { onCore([](auto& state) { state.dismiss(); }); },
  };
  QPointer<QWidget> window = window_;
  auto current = current_;
  // The context object picks the thread that runs the call. Without a window the application
  // object stands in, and the dialog then gets no parent.
  QObject* context = window ? static_cast<QObject*>(window.data()) : QCoreApplication::instance();
  QMetaObject::invokeMethod(
      context,
      [window, current, actions = std::move(actions), model, onCore] {
        // Only one dialog is tracked, so an earlier one is closed first. Its callbacks still point
        // to its own state, not to the new one.
        if (!current->isNull()) (*current)->closeDecided();
        auto* widget = new TrustPairingDialog(window.data(), actions);
        // Closing also deletes the widget, which clears the QPointer in current_ and emits the
        // destroyed signal handled below.
        widget->setAttribute(Qt::WA_DeleteOnClose);
        widget->setWindowModality(Qt::WindowModal);
        widget->showModel(model);
        // Gone without an answer (the window closed): answers as closed; after an answer this does nothing.
        QObject::connect(widget, &QObject::destroyed,
                         [onCore] { onCore([](auto& state) { state.dismiss(); }); });
        *current = widget;
        // Filled before it is shown, the dialog never appears blank. open() returns at once, so
        // later updates and the close arrive through the normal event loop.
        widget->open();
      },
      Qt::QueuedConnection);
}

// Queued calls run in the order they were posted, so an update sent after open() finds the dialog
// already made. With no dialog open the model is dropped.
void QtPairingDialogHost::update(std::shared_ptr<const TrustPairingViewModel> model) {
  auto current = current_;
  QObject* context = window_ ? static_cast<QObject*>(window_.data()) : QCoreApplication::instance();
  QMetaObject::invokeMethod(
      context,
      [current, model] {
        if (!current->isNull()) (*current)->showModel(model);
      },
      Qt::QueuedConnection);
}

void QtPairingDialogHost::close() {
  auto current = current_;
  QObject* context = window_ ? static_cast<QObject*>(window_.data()) : QCoreApplication::instance();
  QMetaObject::invokeMethod(
      context,
      [current] {
        // The user may have closed the dialog before this call ran. If it is still there, the
        // pointer is cleared by hand after closing, because the widget itself is deleted later and
        // an update in between would still reach it.
        if (current->isNull()) return;
        (*current)->closeDecided();
        *current = nullptr;
      },
      Qt::QueuedConnection);
}

}  // namespace marrobel::screens
