// Models handed from the core loop to a view: a burst reaches the view once, as its newest model.

#include "app/widgets/latest_model_publisher.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <memory>
#include <thread>
#include <vector>

#include "unit/screens/qt_application.hpp"

namespace marrobel::screens {
namespace {

struct Model {
  int serial = 0;
};

class CountingView : public QObject {
 public:
  void showModel(const std::shared_ptr<const Model>& model) { shown.push_back(model->serial); }
  std::vector<int> shown;
};

// All 1000 models are published before this thread's event loop turns, so a publisher that queued
// each one would show 1000 entries. The expected list holds just serial 1000.
TEST(LatestModelPublisherTest, ABurstFromAnotherThreadIsShownOnceAsItsNewestModelAndLaterModelsStillArrive) {
  test::qtApplication();
  CountingView view;
  auto publish = latestModelPublisher<CountingView, Model>(&view);
  std::thread core([&] {
    for (int i = 1; i <= 1000; ++i) publish(std::make_shared<const Model>(Model{i}));
  });
  // The join must come before the events are processed. Otherwise the view could be shown an
  // intermediate serial, and the exact comparison below would depend on thread timing.
  core.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(view.shown, std::vector<int>{1000});

  publish(std::make_shared<const Model>(Model{1001}));
  QCoreApplication::processEvents();
  EXPECT_EQ(view.shown, (std::vector<int>{1000, 1001}));
}

// The first model is still waiting for delivery when the view is destroyed, and the second is
// published afterwards. There is nothing left to compare, so the test passes by getting through
// both rounds without touching the dead view.
TEST(LatestModelPublisherTest, AViewGoneBeforeItsModelArrivedIsLeftAlone) {
  test::qtApplication();
  auto view = std::make_unique<CountingView>();
  auto publish = latestModelPublisher<CountingView, Model>(view.get());
  publish(std::make_shared<const Model>(Model{1}));
  view.reset();
  QCoreApplication::processEvents();
  publish(std::make_shared<const Model>(Model{2}));
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace marrobel::screens
