/*
 * Stacks a small caption above a large code in a tinted, rounded box. The constructor fixes fonts,
 * colours and layout once; setTexts() fills both labels later, and code() reads the string back
 * from the code label, since the class keeps no other copy.
 */
#include "app/widgets/pairing_code_box.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "app/widgets/app_theme.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

PairingCodeBox::PairingCodeBox(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pairingCodeBox"));
  // Without this attribute a QWidget subclass does not paint the background from its style sheet.
  setAttribute(Qt::WA_StyledBackground);
  // The id selector keeps the background and radius from cascading to the two child labels.
  setStyleSheet(QStringLiteral("#pairingCodeBox{background:%1;border-radius:12px;}")
                    .arg(colors::kSelectedGround.name()));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(4);
  caption_ = new QLabel(this);
  caption_->setObjectName(QStringLiteral("pairingCodeCaption"));
  caption_->setTextFormat(Qt::PlainText);
  applyTextRole(*caption_, TextRole::bodySmall);
  code_ = new QLabel(this);
  code_->setObjectName(QStringLiteral("pairingCode"));
  code_->setTextFormat(Qt::PlainText);
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont font = textRoleFont(TextRole::headlineMedium);
  font.setBold(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 6);
  code_->setFont(font);
  code_->setStyleSheet(QStringLiteral("color:%1;").arg(colors::kAccent.name()));
  column->addWidget(caption_);
  column->addWidget(code_);
}

void PairingCodeBox::setTexts(const QString& caption, const QString& code) {
  caption_->setText(caption);
  code_->setText(code);
  // Lets a screen reader announce the code together with its caption.
  code_->setAccessibleName(caption + QStringLiteral(" ") + code);
}

QString PairingCodeBox::code() const {
  return code_->text();
}

}  // namespace marrobel::screens
