#pragma once

#include <QApplication>
#include <memory>

#include "app/app.hpp"
#include "app/platform/method_channel.hpp"
#include "app/screens/devices_view.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/home_screen.hpp"
#include "app/screens/home_services.hpp"
#include "app/screens/home_window.hpp"
#include "app/screens/incoming_request_dialog.hpp"
#include "app/screens/qt_ui_prompts.hpp"
#include "app/screens/task_detail_view.hpp"
#include "app/screens/trust_pairing_dialog.hpp"
#include "app/screens/trust_pairing_state.hpp"
#include "app/utils/clock.hpp"
#include "core_loop.hpp"
#include "host/imports.hpp"
#include "host_channels.hpp"
#include "main_window.hpp"
#include "network_monitor.hpp"

namespace marrobel::host {

// The program as it runs inside the Qt application: the core loop with the library's services, the host's
// platform channels, the main window with the states behind it, and the network-change reports. `main` runs
// one; the window tests run the very same one and drive its window.
class Program {
 public:
  // Sets the process up as the program runs: the C heap tuned for large offers (which may restart the process
  // in place, with the same arguments) and the descriptor limit raised. Called first thing in main, before
  // other threads exist.
  static void prepareProcess(char** argv);

  // Starts the library on the state folder of the environment and shows the window; the network side comes
  // up after the first frame. Throws, with the reason, when the library cannot start.
  explicit Program(QApplication& app);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  CoreLoop& core() { return core_; }
  MarrobelApp& root() { return *root_; }
  MainWindow& window() { return *window_; }

  // Closes it down once the event loop has ended: no more network reports, then every state and service is
  // disposed and the task store finishes its queued writes before the database closes. False (reported on
  // standard error) when that failed.
  bool shutdown();

 private:
  // Declared in the order they are made: they go in the reverse one.
  CoreLoop core_;
  SystemClock clock_;
  std::shared_ptr<MethodChannelBus> channels_;
  HostChannels hostChannels_;
  std::unique_ptr<MarrobelApp> root_;
  DisplayContext display_;
  std::unique_ptr<HomeSender> homeSender_;
  std::unique_ptr<HomeReceiver> homeReceiver_;
  std::unique_ptr<HomeTaskLeftovers> leftovers_;
  std::unique_ptr<DetailSession> detailSender_;
  std::unique_ptr<DetailSession> detailReceiver_;
  std::unique_ptr<TaskDetailPages> detailPages_;
  std::unique_ptr<DevicesBinding> devices_;
  std::unique_ptr<IncomingRequestBinding> incoming_;
  std::unique_ptr<TrustPairingState> pairing_;
  std::unique_ptr<HomeWindow> home_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QtUiPrompts> prompts_;
  std::unique_ptr<HomeWindowPages> pages_;
  std::unique_ptr<QtPairingDialogHost> pairingDialogs_;
  std::shared_ptr<const HomeViewModel> firstModel_;
  std::unique_ptr<NetworkMonitor> monitor_;
};

}  // namespace marrobel::host
