#include "app/screens/home_screen.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTableWidget>
#include <cstdlib>

#include "qt_application.hpp"

#include "app/screens/imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
}  // namespace marrobel

namespace marrobel {
namespace {

QApplication& application() {
  return screens::test::qtApplication();
}

std::shared_ptr<HomeViewModel> sampleModel(int rows) {
  auto model = std::make_shared<HomeViewModel>();
  model->deviceName = "Linux · studio";
  model->networkStatus = "Online";
  const char* statuses[] = {"Completed", "Paused", "Waiting for confirmation", "Receiving"};
  for (int i = 0; i < rows; ++i) {
    model->tasks.push_back({.taskId = "t" + std::to_string(i),
                            .title = i % 2 == 0 ? "Send to Kitchen laptop" : "From Office desktop",
                            .status = statuses[i % 4],
                            .size = std::to_string(i + 1) + ".5 MB",
                            .time = "Today 09:0" + std::to_string(i),
                            .progress = 0.25 * (i % 5)});
  }
  return model;
}

TEST(HomeScreen, DrawsEveryTaskRowAndShrinksWithTheList) {
  application();
  HomeScreen screen;
  screen.resize(1180, 760);
  screen.showModel(sampleModel(4));
  ASSERT_EQ(screen.taskRowCount(), 4);
  auto* table = screen.findChild<QTableWidget*>(QStringLiteral("taskTable"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->item(2, 1)->text(), QStringLiteral("Waiting for confirmation"));
  EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("From Office desktop"));
  EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("deviceHeader"))->text(),
            QStringLiteral("Linux · studio · Online"));

  screen.showModel(sampleModel(1));
  EXPECT_EQ(screen.taskRowCount(), 1);

  // For looking at the screen by eye: MARROBEL_SCREENSHOT=/path/file.png
  if (const char* path = std::getenv("MARROBEL_SCREENSHOT")) {
    screen.showModel(sampleModel(4));
    screen.show();
    EXPECT_TRUE(screen.grab().save(QString::fromUtf8(path)));
  }
}

}  // namespace
}  // namespace marrobel
