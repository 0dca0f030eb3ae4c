#pragma once

#include <QMainWindow>

#include "app/screens/home_screen.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

// The one main window: at least 900 × 600, first shown with a 1180 × 760 content area, centred.
class MainWindow : public QMainWindow {
 public:
  MainWindow(const DisplayContext& display, HomeScreen::Actions actions);
  HomeScreen* home() const { return home_; }
  // Installs the real view of a slot (Send, Devices or Settings) in place of its placeholder.
  void setView(HomeTab tab, QWidget* view) { home_->setView(tab, view); }
  void centre();

 private:
  HomeScreen* home_;
};

}  // namespace marrobel::host
