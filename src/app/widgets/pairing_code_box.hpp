#pragma once

#include <QWidget>

class QLabel;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// A full-width pale box with a small caption ("Pairing code", translated by the caller) and under it the
// code, large, bold, in the accent colour and widely spaced, so two people can compare it digit by digit.
class PairingCodeBox : public QWidget {
 public:
  explicit PairingCodeBox(QWidget* parent = nullptr);
  void setTexts(const QString& caption, const QString& code);
  QString code() const;

 private:
  QLabel* caption_;
  QLabel* code_;
};

}  // namespace marrobel::screens
