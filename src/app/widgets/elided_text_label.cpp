/*
 * Shows one line of plain text cut to the label's current width while the uncut string stays in
 * fullText_. A new text and a resize both lead to updateElision(), which recomputes the visible
 * string from fullText_, so widening the label brings cut characters back.
 */
#include "app/widgets/elided_text_label.hpp"

#include <QFontMetrics>
#include <QResizeEvent>

#include "app/screens/imports.hpp"

namespace marrobel::screens {

ElidedTextLabel::ElidedTextLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  // Ignored lets a layout make the label narrower than its text; otherwise a long name would claim
  // its full width from its neighbours.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedTextLabel::setFullText(const QString& text) {
  if (text == fullText_ && !text.isEmpty()) return;
  fullText_ = text;
  setToolTip(text);
  updateElision();
}

QSize ElidedTextLabel::minimumSizeHint() const {
  QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(QStringLiteral("…")) * 3, metrics.height()};
}

QSize ElidedTextLabel::sizeHint() const {
  QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(fullText_), metrics.height()};
}

void ElidedTextLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  updateElision();
}

void ElidedTextLabel::updateElision() {
  QFontMetrics metrics(font());
  // Line breaks from outside would make a second line: they are shown as spaces.
  QString flat = fullText_;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  QLabel::setText(metrics.elidedText(flat, Qt::ElideRight, std::max(0, width())));
}

}  // namespace marrobel::screens
