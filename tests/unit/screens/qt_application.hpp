#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

namespace marrobel::screens::test {

// The one offscreen application of the test program, made on first use. It goes when the tests have ended,
// before the program's exit: destroyed among the static objects at exit it would delete the input devices
// that QTest's events made after Qt's own registry of them was gone.
inline QApplication& qtApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "test_screens";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  struct Ending : ::testing::Environment {
    explicit Ending(QApplication* app) : app(app) {}
    void TearDown() override { delete app; }
    QApplication* app;
  };
  auto* app = new QApplication(argc, argv);
  ::testing::AddGlobalTestEnvironment(new Ending(app));
  return *app;
}

}  // namespace marrobel::screens::test
