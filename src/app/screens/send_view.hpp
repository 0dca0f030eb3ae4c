#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "app/l10n/locale.hpp"
#include "app/screens/send_state.hpp"

class QGridLayout;
class QStackedWidget;
class QTableView;
class QTimer;
class QToolButton;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// A label for one line of outside text (a file or device name): always plain text, cut with an ellipsis to
// the width it gets.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return fullText_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString fullText_;
};

// A push button that Enter and Return activate as well as Space.
class ActionButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

class SelectionListModel;

// The Send view: the selection card, which is also the drop area for files and folders, the error line and
// the nearby devices. Draws the view models that SendState publishes and posts every action to the core loop.
class SendView : public QWidget {
 public:
  SendView(SendState& state, boost::asio::any_io_executor core, DisplayContext display,
           QWidget* parent = nullptr);
  ~SendView() override;

  // Draws a view model; GUI thread.
  void showModel(const std::shared_ptr<const SendViewModel>& model);
  // A brief notice at the bottom of the view, for four seconds; GUI thread.
  void showNotice(const QString& text);

  // The state's callbacks that reach this view from the core loop (queued to the GUI thread; dropped once the
  // view is gone).
  static SendState::Publish publisherFor(SendView* view);
  static SendState::Notify notifierFor(SendView* view);

  bool expanded() const { return expanded_; }
  const std::shared_ptr<const SendViewModel>& model() const { return model_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void post(std::function<void(SendState&)> action);
  void drawSelection();
  void drawDevices();
  QString tr(std::string_view text) const;

  SendState& state_;
  std::weak_ptr<const bool> stateLifetime_;
  boost::asio::any_io_executor core_;
  DisplayContext display_;
  std::shared_ptr<const SendViewModel> model_;
  SelectionList shownSelection_;
  bool expanded_ = false;

  QFrame* card_;
  QStackedWidget* cardPages_;
  QPushButton* chooseFiles_;
  QPushButton* chooseFolder_;
  QLabel* countLabel_;
  ElidedLabel* firstItem_;
  QPushButton* showButton_;
  QToolButton* clearButton_;
  QTableView* list_;
  SelectionListModel* listModel_;
  QPushButton* chooseAgain_;
  QLabel* errorLine_;
  QToolButton* refreshButton_;
  QStackedWidget* devicePages_;
  QLabel* emptyIcon_;
  QLabel* emptyTitle_;
  QLabel* emptyMessage_;
  QWidget* deviceGrid_;
  QGridLayout* deviceLayout_;
  std::vector<QPushButton*> deviceCards_;
  QLabel* notice_;
  QTimer* noticeTimer_;
};

}  // namespace marrobel::screens
