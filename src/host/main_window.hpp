#pragma once

#include <QMainWindow>

#include "host/imports.hpp"

namespace marrobel::screens {
class HomeScreen;
}  // namespace marrobel::screens

namespace marrobel::host {

// The one main window: at least 900 × 600, first shown with a 1180 × 760 content area, centred.
class MainWindow : public QMainWindow {
 public:
  MainWindow();
  HomeScreen* home() const { return home_; }
  void centre();

 private:
  HomeScreen* home_;
};

}  // namespace marrobel::host
