#pragma once

#include <QColor>
#include <QLabel>

#include "app/models/transfer_task.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The three tones of a status pill.
enum class BadgeTone { done, active, quiet };

BadgeTone badgeToneFor(TransferTaskStatus status);
QColor badgeTextColor(BadgeTone tone);
QColor badgeGroundColor(BadgeTone tone);

// A rounded pill with a status label, in the tone of the status.
class StatusBadge : public QLabel {
 public:
  explicit StatusBadge(QWidget* parent = nullptr);
  // `label` is already translated.
  void setStatus(TransferTaskStatus status, const QString& label);
  BadgeTone tone() const { return tone_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // A pill whose ends are half circles at any font height.
  void paintEvent(QPaintEvent* event) override;

 private:
  BadgeTone tone_ = BadgeTone::quiet;
};

}  // namespace marrobel::screens
