#include "app/widgets/status_badge.hpp"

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
  if (tone != tone_ || styleSheet().isEmpty()) {
    tone_ = tone;
    setStyleSheet(QStringLiteral("QLabel#statusBadge { color: %1; background: %2; border-radius: 11px;"
                                 " padding: 3px 10px; }")
                      .arg(badgeTextColor(tone).name(), badgeGroundColor(tone).name()));
  }
  if (text() != label) setText(label);
}

}  // namespace marrobel::screens
