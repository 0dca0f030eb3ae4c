#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/l10n/locale.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/widgets/icons.hpp"

class QLabel;
class QStackedWidget;
class QTimer;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

class TransfersView;

// A sidebar entry: a thin accent bar, the icon and the label; selected, it shows the filled icon in the
// accent colour, a medium-weight label and a light grey ground. Click, Space or Enter selects it.
class DesktopNavItem : public QAbstractButton {
 public:
  DesktopNavItem(AppIcon icon, AppIcon selectedIcon, const QString& label, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  AppIcon icon_;
  AppIcon selectedIcon_;
};

// The sidebar's line for the signaling client: a small dot and a short text.
class ConnectionStatus : public QWidget {
 public:
  explicit ConnectionStatus(QWidget* parent = nullptr);
  void setStatus(bool online, const QString& text);
  QString text() const;
  bool online() const { return online_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* label_;
  bool online_ = false;
};

// The brand row's image.
class BrandMark : public QWidget {
 public:
  explicit BrandMark(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {28, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The window's content: the sidebar beside a stack that keeps the four views alive and shows one, under a
// stack of pushed pages, with brief notices at the bottom. It draws view models and forwards user actions;
// it never reads a service.
class HomeScreen : public QWidget {
 public:
  struct Actions {
    std::function<void(int)> selectTab;
    std::function<void(TaskFilter)> selectTaskFilter;
    std::function<void(const std::string&)> openTask;
    std::function<void(const std::string&)> deleteTask;
  };
  static constexpr int kNoticeMilliseconds = 4000;

  HomeScreen(const DisplayContext& display, Actions actions, QWidget* parent = nullptr);
  ~HomeScreen() override;

  // Draws a view model; called on the GUI thread.
  void showModel(const std::shared_ptr<const HomeViewModel>& model);

  // Installs the real view of a slot in place of its placeholder (the Send, Devices and Settings views are
  // built elsewhere); the screen takes ownership. The view keeps its state while other views are shown.
  void setView(HomeTab tab, QWidget* view);
  QWidget* view(HomeTab tab) const;
  int currentTab() const;

  // Makes the details page of a task; `back` goes back from it. Without a maker the page is only a way back.
  using TaskPageMaker =
      std::function<QWidget*(const std::string& taskId, QWidget* parent, std::function<void()> back)>;
  void setTaskPageMaker(TaskPageMaker maker) { taskPageMaker_ = std::move(maker); }

  // Pushes the details page of a task; `closed` runs once when the page is closed (also when the screen
  // goes away with the page open).
  void pushTaskPage(const std::string& taskId, std::function<void()> closed);
  // Closes the topmost pushed page.
  void popPage();
  int pageDepth() const;
  void showNotice(const QString& text);

  // For tests.
  DesktopNavItem* navItem(int index) const { return nav_[static_cast<std::size_t>(index)]; }
  ConnectionStatus* connectionStatus() const { return status_; }
  TransfersView* transfers() const { return transfers_; }
  QLabel* notice() const { return notice_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Page {
    QWidget* widget;
    std::function<void()> closed;
  };
  void showTab(int index);
  void placeNotice();

  DisplayContext display_;
  Actions actions_;
  QStackedWidget* pages_;
  QStackedWidget* views_;
  std::vector<DesktopNavItem*> nav_;
  ConnectionStatus* status_;
  TransfersView* transfers_;
  QLabel* notice_;
  QTimer* noticeTimer_;
  std::vector<Page> pushed_;
  TaskPageMaker taskPageMaker_;
};

// The window's pages and notices for the presenter: each call crosses to the GUI thread; the details page's
// closing completes the wait back on the core loop.
class HomeWindowPages final : public WindowPages {
 public:
  HomeWindowPages(boost::asio::any_io_executor core, HomeScreen* screen);
  boost::asio::awaitable<void> openTask(std::string taskId) override;
  void showNotice(std::string text) override;

 private:
  boost::asio::any_io_executor core_;
  QPointer<HomeScreen> screen_;
};

}  // namespace marrobel::screens
