/*
 * Builds the window's states, connects them to their views and carries user actions from the
 * screen to the core loop. A user action becomes a posted handler that checks the window and its
 * presenter before touching either. In the other direction, the Send view's state publishes models
 * through a callback that first updates the presenter's busy flags and then passes the model to
 * the view. The calls go in the order createStates, installViews, dispose, destroyStates.
 */
#include "app/screens/home_window.hpp"

#include <QMetaObject>
#include <QPointer>
#include <boost/asio/post.hpp>

#include "app/screens/send_view.hpp"
#include "app/screens/settings_view.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"

#include "app/widgets/latest_model_publisher.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

HomeWindow::HomeWindow(boost::asio::any_io_executor core, Clock& clock, DisplayContext display,
                       Services services)
    : core_(std::move(core)), clock_(clock), display_(std::move(display)), services_(services) {}

// Handlers still queued hold only a weak pointer to this flag. Clearing it also stops a holder
// that has locked the pointer, for which the lock alone would still succeed.
HomeWindow::~HomeWindow() {
  *alive_ = false;
}

// The weak pointer is captured beside the raw `this` because the handler can run after the window
// is gone. The token is tested first: only when it holds true may presenter_ be read, and the
// short-circuit keeps that order.
void HomeWindow::onCore(std::function<void(HomeWindow&)> action) {
  std::weak_ptr<bool> alive = alive_;
  boost::asio::post(core_, [this, alive, action = std::move(action)] {
    auto token = alive.lock();
    if (!token || !*token || !presenter_ || presenter_->disposed()) return;
    action(*this);
  });
}

HomeScreen::Actions HomeWindow::actions() {
  return HomeScreen::Actions{
      .selectTab =
          [this](int index) {
            onCore([index](HomeWindow& window) {
              window.presenter_->selectTab(index);
              // The tab is read back from the presenter after the switch, so the Send state
              // follows the tab actually in effect and not the requested index.
              if (window.sendState_) window.sendState_->setShown(window.presenter_->tab() == HomeTab::send);
            });
          },
      .selectTaskFilter =
          [this](TaskFilter filter) {
            onCore([filter](HomeWindow& window) { window.presenter_->selectTaskFilter(filter); });
          },
      .openTask =
          [this](const std::string& taskId) {
            onCore([taskId](HomeWindow& window) {
              spawnLogged(window.core_, window.presenter_->openTaskById(taskId), "Opening a transfer");
            });
          },
      .deleteTask =
          [this](const std::string& taskId) {
            onCore([taskId](HomeWindow& window) {
              spawnLogged(window.core_, window.presenter_->deleteTaskById(taskId), "Deleting a transfer");
            });
          },
  };
}

std::shared_ptr<const HomeViewModel> HomeWindow::createStates(HomeScreen* screen, UiPrompts& prompts,
                                                              WindowPages& pages) {
  // The presenter comes first: the Send state's setup below reads its tab, and the start callback
  // goes through it.
  presenter_ = std::make_unique<HomePresenter>(core_, clock_, display_,
                                               HomeServices{.taskStore = services_.taskStore,
                                                            .signaling = services_.signaling,
                                                            .sender = services_.sender,
                                                            .receiver = services_.receiver,
                                                            .leftovers = services_.leftovers,
                                                            .prompts = prompts,
                                                            .pages = pages},
                                               latestModelPublisher<HomeScreen, HomeViewModel>(screen));
  // A new task made from the selection is started and opened by the window's state, which also reports a
  // failed start; the wait lasts until the task's page is closed.
  std::weak_ptr<bool> alive = alive_;
  // This can run long after the states were made, so it repeats onCore's checks; when the window
  // is gone or its presenter disposed, it finishes without starting the task.
  auto startAndOpenTask = [this, alive](TransferTask task) -> boost::asio::awaitable<void> {
    auto token = alive.lock();
    if (!token || !*token || !presenter_ || presenter_->disposed()) co_return;
    co_await presenter_->startAndOpenTask(std::move(task));
  };
  sendState_ = std::make_unique<SendState>(
      core_, clock_,
      SendState::Services{services_.taskStore, services_.signaling, services_.trustedDevices,
                          services_.preparation, services_.sourceFiles, prompts},
      display_, std::move(startAndOpenTask), nullptr, nullptr);
  // Gives the Send state its starting visibility, since selectTab's handler reports only later
  // switches.
  sendState_->setShown(presenter_->tab() == HomeTab::send);
  settingsState_ = std::make_unique<SettingsState>(services_.preferences, services_.signaling);
  deviceName_ = services_.signaling.deviceName();
  return presenter_->build();
}

void HomeWindow::installViews(HomeScreen* screen) {
  // Both views are built from dereferenced states, so before createStates or after destroyStates
  // nothing is installed.
  if (!sendState_ || !settingsState_) return;
  auto* sendView = new SendView(*sendState_, core_, display_);
  // The guarded pointer turns null when the screen is destroyed, so a late notice is dropped.
  QPointer<HomeScreen> target(screen);
  auto* settingsView =
      new SettingsView(*settingsState_, core_, display_, deviceName_, [target](const QString& text) {
        if (!target.isNull()) target->showNotice(text);
      });
  screen->setView(HomeTab::send, sendView);
  screen->setView(HomeTab::settings, settingsView);
  // The window's busy flags follow the Send view's: each view model the Send view gets also sets them.
  auto toView = SendView::publisherFor(sendView);
  auto notify = SendView::notifierFor(sendView);
  // The Send state belongs to the core loop, so its callbacks are set there. It may have been
  // destroyed before this handler runs, hence the second check.
  onCore([toView, notify](HomeWindow& window) {
    if (!window.sendState_) return;
    window.sendState_->setNotify(notify);
    // Capturing the window by reference relies on the Send state, which holds this callback, being
    // owned by that window.
    window.sendState_->setPublish([&window, toView](std::shared_ptr<const SendViewModel> model) {
      if (window.presenter_ && !window.presenter_->disposed()) {
        window.presenter_->setPicking(model->picking);
        window.presenter_->setSending(model->sending);
      }
      // The move comes last because the flags above are read through the same pointer, which is
      // null once moved from.
      toView(std::move(model));
    });
  });
}

void HomeWindow::dispose() {
  // Once the presenter is disposed, onCore drops the actions still queued, so none of them reaches
  // the Send state during its own disposal.
  if (presenter_) presenter_->dispose();
  if (sendState_) sendState_->dispose();
}

void HomeWindow::destroyStates() {
  // The Send state goes before the presenter because its callbacks use the presenter. With
  // presenter_ null, handlers that run later stop at onCore's check.
  sendState_.reset();
  settingsState_.reset();
  presenter_.reset();
}

}  // namespace marrobel::screens
