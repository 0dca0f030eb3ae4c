#pragma once

#include <QFrame>
#include <functional>
#include <memory>

#include "app/l10n/locale.hpp"
#include "app/screens/home_presenter.hpp"

class QLabel;
class QProgressBar;
class QToolButton;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

class ElidedTextLabel;
class StatusBadge;

// One task of the Transfers view: a clickable row (mouse, Space or Enter) that opens the task, with a menu
// whose one entry deletes it. It draws a card view model and nothing else.
class TaskCard : public QFrame {
 public:
  using Action = std::function<void(const std::string& taskId)>;

  TaskCard(const DisplayContext& display, Action open, Action remove, QWidget* parent = nullptr);

  // Redraws only when the view model is another one.
  void showCard(std::shared_ptr<const TaskCardView> card);
  const std::shared_ptr<const TaskCardView>& card() const { return card_; }

  // For tests: the parts the card shows.
  QLabel* directionPill() const { return pill_; }
  ElidedTextLabel* titleLabel() const { return title_; }
  StatusBadge* badge() const { return badge_; }
  QLabel* summaryLabel() const { return summary_; }
  QProgressBar* progressBar() const { return progress_; }
  QToolButton* menuButton() const { return menu_; }
  // Runs the menu's delete entry, as choosing it does.
  void triggerDelete();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Action open_;
  Action remove_;
  std::shared_ptr<const TaskCardView> card_;
  QLabel* icon_;
  QLabel* pill_;
  ElidedTextLabel* title_;
  StatusBadge* badge_;
  QLabel* summary_;
  QProgressBar* progress_;
  QToolButton* menu_;
  bool outgoing_ = true;
};

}  // namespace marrobel::screens
