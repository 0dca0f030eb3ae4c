#pragma once

#include <QApplication>
#include <cstdlib>

namespace marrobel::screens::test {

// The one offscreen application of the test program, made on first use and never destroyed: destroyed at exit
// it would delete the input devices that QTest's events created after Qt's own registry of them was gone.
inline QApplication& qtApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "test_screens";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace marrobel::screens::test
