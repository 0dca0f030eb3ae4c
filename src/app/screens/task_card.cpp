/*
 * Draws one transfer as a clickable card and turns input into callbacks. The constructor builds
 * the fixed layout once, and showCard later fills it from an immutable view model that the card
 * shares and keeps in card_. Clicks and keys pass that model's task id to open_, and the menu
 * entry passes it to remove_, so until a first model arrives input leads to no callback. Painting
 * adds the hover tint and the focus outline on top of the frame.
 */
#include "app/screens/task_card.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QStyleOptionFocusRect>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/l10n/source_translations.hpp"
#include "app/widgets/app_theme.hpp"
#include "app/widgets/elided_text_label.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/status_badge.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// Colours that depend on the direction, and the direction icon, are left out here; the first
// showCard sets them.
TaskCard::TaskCard(const DisplayContext& display, Action open, Action remove, QWidget* parent)
    : QFrame(parent), open_(std::move(open)), remove_(std::move(remove)) {
  setObjectName(QStringLiteral("taskCard"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Makes Qt repaint the card when the pointer enters or leaves, which the underMouse() tint in
  // paintEvent relies on.
  setAttribute(Qt::WA_Hover);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 8, 12);
  row->setSpacing(14);
  icon_ = new QLabel(this);
  icon_->setFixedSize(24, 24);
  row->addWidget(icon_, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout();
  column->setSpacing(6);
  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  pill_ = new QLabel(this);
  pill_->setObjectName(QStringLiteral("directionPill"));
  // QLabel guesses the format by default, so text that looks like markup would be rendered as rich
  // text.
  pill_->setTextFormat(Qt::PlainText);
  QFont pillFont = textRoleFont(TextRole::bodySmall);
  pillFont.setWeight(QFont::DemiBold);
  pill_->setFont(pillFont);
  title_ = new ElidedTextLabel(this);
  title_->setObjectName(QStringLiteral("taskTitle"));
  applyTextRole(*title_, TextRole::titleMedium);
  badge_ = new StatusBadge(this);
  top->addWidget(pill_);
  top->addWidget(title_, 1);
  top->addWidget(badge_);
  column->addLayout(top);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("taskSummary"));
  summary_->setTextFormat(Qt::PlainText);
  applyTextRole(*summary_, TextRole::bodySmall);
  column->addWidget(summary_);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("taskProgress"));
  // Thousandths, so the thin bar moves in finer steps than whole percents; showCard scales to the
  // same 1000.
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(4);
  progress_->hide();
  column->addWidget(progress_);
  row->addLayout(column, 1);

  menu_ = new QToolButton(this);
  menu_->setObjectName(QStringLiteral("taskMenu"));
  menu_->setIcon(appIcon(AppIcon::moreVert, colors::kMutedGrey));
  menu_->setToolTip(q(SourceTranslations::of(display, "Transfer actions")));
  menu_->setAccessibleName(menu_->toolTip());
  menu_->setPopupMode(QToolButton::InstantPopup);
  menu_->setAutoRaise(true);
  menu_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  // The button is made the parent because setMenu() does not take ownership of the menu.
  auto* menu = new QMenu(menu_);
  QAction* deleteAction = menu->addAction(appIcon(AppIcon::deleteOutlined, colors::kDarkText),
                                          q(SourceTranslations::of(display, "Delete transfer")), this,
                                          [this] { triggerDelete(); });
  deleteAction->setData(QStringLiteral("delete"));
  menu_->setMenu(menu);
  row->addWidget(menu_, 0, Qt::AlignTop);
}

// Compares pointers, not contents: a changed task must come as a new object, and a null one leaves
// the last card standing.
void TaskCard::showCard(std::shared_ptr<const TaskCardView> card) {
  if (card == card_ || !card) return;
  const bool first = !card_;
  card_ = std::move(card);
  const QColor tone = card_->outgoing ? colors::kAccent : colors::kOnlineGreen;
  // Style sheets are costly to reapply, so they change with the direction only. outgoing_ starts
  // as true, so without `first` an initial outgoing card would get no icon or colours.
  if (first || outgoing_ != card_->outgoing) {
    outgoing_ = card_->outgoing;
    icon_->setPixmap(iconPixmap(card_->outgoing ? AppIcon::arrowUpward : AppIcon::arrowDownward, tone, 24,
                                devicePixelRatioF()));
    pill_->setStyleSheet(
        QStringLiteral("QLabel#directionPill { color: %1; background: %2; border-radius: 9px;"
                       " padding: 1px 8px; }")
            .arg(tone.name(), QColor(tone.red(), tone.green(), tone.blue(), 24).name(QColor::HexArgb)));
    progress_->setStyleSheet(
        QStringLiteral("QProgressBar { background: #EEF0F3; border: none; border-radius: 2px; }"
                       "QProgressBar::chunk { background: %1; border-radius: 2px; }")
            .arg(tone.name()));
  }
  pill_->setText(q(card_->directionLabel));
  title_->setFullText(q(card_->title));
  badge_->setStatus(card_->status, q(card_->statusLabel));
  summary_->setText(q(card_->summary));
  if (card_->progress) {
    // Clamped before scaling and then truncated: 0.4567 gives 456, and 1.2 gives 1000.
    progress_->setValue(static_cast<int>(std::clamp(*card_->progress, 0.0, 1.0) * 1000));
    progress_->show();
  } else {
    progress_->hide();
  }
  setAccessibleName(q(card_->title));
}

void TaskCard::triggerDelete() {
  if (card_ && remove_) remove_(card_->taskId);
}

void TaskCard::mouseReleaseEvent(QMouseEvent* event) {
  // The release must fall inside the card, so dragging off it before letting go cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && card_ && open_) {
    open_(card_->taskId);
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void TaskCard::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      card_ && open_) {
    open_(card_->taskId);
    return;
  }
  QFrame::keyPressEvent(event);
}

void TaskCard::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 8));
    // Inset by 2 so that the 2-pixel focus outline below, drawn along the same edge, stays within
    // the widget.
    painter.drawRoundedRect(rect().adjusted(2, 2, -2, -2), 12, 12);
  }
  // Keyboard focus is always visible: an accent outline.
  if (hasFocus()) {
    painter.setPen(QPen(colors::kAccent, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 12, 12);
  }
}

}  // namespace marrobel::screens
