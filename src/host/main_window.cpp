/*
 * Builds the window around one HomeScreen, which becomes its child, and centres it on the primary
 * screen's available area; centre() works from the current size, so resizing comes first.
 */
#include "main_window.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "host/imports.hpp"

namespace marrobel::host {

MainWindow::MainWindow(const DisplayContext& display, HomeScreen::Actions actions) {
  setWindowTitle(QStringLiteral("Marrobel"));
  home_ = new HomeScreen(display, std::move(actions), this);
  setCentralWidget(home_);
  setMinimumSize(900, 600);
  resize(1180, 760);
}

void MainWindow::centre() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
}

}  // namespace marrobel::host
