/*
 * Paints a transfer status as a coloured pill. setStatus() reduces the status to a tone through
 * badgeToneFor() and keeps it in tone_; paintEvent() turns that tone into text and ground colours
 * and draws everything itself, without QLabel's own painting. sizeHint() measures the text with
 * the same font, and the Fixed size policy holds layouts to that size.
 */
#include "app/widgets/status_badge.hpp"

#include <QPainter>

#include "app/widgets/app_theme.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

BadgeTone badgeToneFor(TransferTaskStatus status) {
  switch (status) {
    case TransferTaskStatus::completed:
      return BadgeTone::done;
    case TransferTaskStatus::transferring:
    case TransferTaskStatus::connecting:
    case TransferTaskStatus::waitingConnection:
    case TransferTaskStatus::waitingReceiver:
    case TransferTaskStatus::deduplicating:
      return BadgeTone::active;
    // A status not listed above, including one added to the enum later, silently becomes quiet.
    default:
      return BadgeTone::quiet;
  }
}

QColor badgeTextColor(BadgeTone tone) {
  switch (tone) {
    case BadgeTone::done:
      return colors::kOnlineGreen;
    case BadgeTone::active:
      return colors::kAccent;
    case BadgeTone::quiet:
      break;
  }
  return colors::kMutedGrey;
}

QColor badgeGroundColor(BadgeTone tone) {
  switch (tone) {
    case BadgeTone::done:
      return QColor(0xF0, 0xF6, 0xF3);
    case BadgeTone::active:
      return QColor(0xF0, 0xF2, 0xF5);
    case BadgeTone::quiet:
      break;
  }
  return QColor(0xF0, 0xF2, 0xF6);
}

StatusBadge::StatusBadge(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("statusBadge"));
  setTextFormat(Qt::PlainText);
  QFont font = textRoleFont(TextRole::bodySmall);
  font.setWeight(QFont::DemiBold);
  setFont(font);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusBadge::setStatus(TransferTaskStatus status, const QString& label) {
  BadgeTone tone = badgeToneFor(status);
  if (tone != tone_) {
    tone_ = tone;
    update();
  }
  // The width depends on the text alone, so a change of tone needs just a repaint, while a new
  // label also needs a new layout.
  if (text() != label) {
    setText(label);
    updateGeometry();
  }
}

QSize StatusBadge::sizeHint() const {
  QFontMetrics metrics(font());
  // The text is drawn centred, so this leaves 10 pixels at each side and 3 above and below.
  return {metrics.horizontalAdvance(text()) + 20, metrics.height() + 6};
}

void StatusBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = rect();
  painter.setPen(Qt::NoPen);
  painter.setBrush(badgeGroundColor(tone_));
  painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
  painter.setPen(badgeTextColor(tone_));
  painter.setFont(font());
  painter.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace marrobel::screens
