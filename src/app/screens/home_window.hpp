#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "app/l10n/locale.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_screen.hpp"
#include "app/screens/send_state.hpp"
#include "app/screens/settings_state.hpp"
#include "app/utils/clock.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::platform {
class PreferenceStore;
}  // namespace marrobel::platform

namespace marrobel::screens {

class SendView;
class SettingsView;

// The window's states and the views that draw them, put together and taken apart in one order. The states
// live on the core loop, the views on the GUI thread; each method says where it runs. The caller crosses
// between the two (the program waits for the core loop; tests run both on one thread).
//
// Creation: the window's state (its listeners, then a look for peers), the Send view's state, the Settings
// view's state. Disposal: the window's state (its listeners), then the Send view's state, which releases the
// selection unless a send holds it.
class HomeWindow {
 public:
  struct Services {
    TaskRepository& taskStore;
    SignalingClient& signaling;
    PreferenceStore& preferences;
    TrustedDeviceRepository& trustedDevices;
    FilePreparationService& preparation;
    SourceFileService& sourceFiles;
    HomeSender& sender;
    HomeReceiver& receiver;
    HomeTaskLeftovers& leftovers;
  };

  HomeWindow(boost::asio::any_io_executor core, Clock& clock, DisplayContext display, Services services);
  ~HomeWindow();
  HomeWindow(const HomeWindow&) = delete;
  HomeWindow& operator=(const HomeWindow&) = delete;

  // The screen's actions: each is posted to the core loop and runs only while the window's state exists.
  // A tab switch also tells the Send view's state whether it is shown.
  HomeScreen::Actions actions();

  // Core loop, once: makes the states; the window's state publishes to `screen`, and both states ask through
  // `prompts` (which outlive the states). Gives the first view model.
  std::shared_ptr<const HomeViewModel> createStates(HomeScreen* screen, UiPrompts& prompts,
                                                    WindowPages& pages);
  // GUI thread, after createStates: installs the Send and Settings views in `screen` and posts to the core
  // loop that the Send view's state publishes to its view from now on.
  void installViews(HomeScreen* screen);
  // Core loop: disposal in the order above.
  void dispose();
  // Core loop, after dispose: destroys the states; actions still queued find nothing to act on.
  void destroyStates();

  HomePresenter* presenter() const { return presenter_.get(); }
  SendState* sendState() const { return sendState_.get(); }
  SettingsState* settingsState() const { return settingsState_.get(); }

 private:
  void onCore(std::function<void(HomeWindow&)> action);

  boost::asio::any_io_executor core_;
  Clock& clock_;
  DisplayContext display_;
  Services services_;
  std::unique_ptr<HomePresenter> presenter_;
  std::unique_ptr<SendState> sendState_;
  std::unique_ptr<SettingsState> settingsState_;
  // The device name read on the core loop when the states were made; the Settings field starts with it.
  std::string deviceName_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marrobel::screens
