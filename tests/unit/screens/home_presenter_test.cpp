#include "app/screens/home_presenter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "app/platform/preference_store.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "temp_dir.hpp"

#include "app/screens/imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

// The presenter over real services that are never connected; their change notifications are raised by hand
// and time moves only with the manual clock.
class HomePresenterTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  TaskRepository store{PreferenceStore::open(dir / "preferences.json"), dir / "marrobel.sqlite", clock};
  SignalingClient signaling{io.get_executor(), clock, "Studio", DeviceIdentityService::fromSeed(Bytes(32, 7)),
                            "instance-1"};
  std::vector<std::shared_ptr<const HomeViewModel>> published;
  HomePresenter presenter{io.get_executor(),
                          clock,
                          store,
                          signaling,
                          false,
                          [this](std::shared_ptr<const HomeViewModel> model) { published.push_back(model); }};
};

TEST_F(HomePresenterTest, ABurstOfChangesPublishesAtMostTwentyViewModelsASecond) {
  // A change every millisecond for one second, from both services.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      signaling.changes().notifyListeners();
    } else {
      store.notifyListeners();
    }
    clock.advance(1ms);
  }
  EXPECT_GE(published.size(), 19u);
  EXPECT_LE(published.size(), 21u);

  // The last change of the burst (at 999 ms) went out with the view model at 1000 ms; nothing is left over.
  const auto afterBurst = published.size();
  clock.advance(10s);
  EXPECT_EQ(published.size(), afterBurst) << "nothing changed, nothing published";
  EXPECT_EQ(published.back()->deviceName, "Studio");
  EXPECT_EQ(published.back()->networkStatus, "Offline");
  EXPECT_TRUE(published.back()->tasks.empty());
}

TEST_F(HomePresenterTest, AChangeAfterAQuietSpellIsPublishedAtOnceAndTheNextWaitsForTheInterval) {
  clock.advance(1s);
  signaling.changes().notifyListeners();
  clock.runReady();
  ASSERT_EQ(published.size(), 1u);

  signaling.changes().notifyListeners();
  store.notifyListeners();
  clock.advance(HomePresenter::kMinInterval - 1ms);
  EXPECT_EQ(published.size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(published.size(), 2u) << "two changes inside one interval make one view model";
}

TEST_F(HomePresenterTest, NothingIsPublishedAfterDispose) {
  clock.advance(1s);
  signaling.changes().notifyListeners();
  clock.runReady();
  signaling.changes().notifyListeners();  // waits for the interval
  presenter.dispose();
  store.notifyListeners();
  clock.advance(1s);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace marrobel
