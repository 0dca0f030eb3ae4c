#pragma once

#include <QLabel>
#include <QString>

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// A one-line label for text from outside (peer names, file names, paths): always plain text, never rich
// text, cut with an ellipsis by the font's metrics to the width it gets. The whole text is its tooltip.
class ElidedTextLabel : public QLabel {
 public:
  explicit ElidedTextLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return fullText_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateElision();
  QString fullText_;
};

}  // namespace marrobel::screens
