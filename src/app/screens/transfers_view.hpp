#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/l10n/locale.hpp"
#include "app/screens/home_presenter.hpp"

class QAbstractButton;
class QButtonGroup;
class QVBoxLayout;
class QFrame;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

class TaskCard;

// The Transfers view: the title, the filter segments and one card per task that passes the filter, or the
// empty panel. It keeps a card per task and redraws only the cards whose view model changed.
class TransfersView : public QWidget {
 public:
  struct Actions {
    std::function<void(TaskFilter)> selectFilter;
    std::function<void(const std::string&)> open;
    std::function<void(const std::string&)> remove;
  };

  TransfersView(const DisplayContext& display, Actions actions, QWidget* parent = nullptr);

  void showTasks(TaskFilter filter, const std::vector<std::shared_ptr<const TaskCardView>>& cards);

  // For tests.
  std::vector<TaskCard*> cards() const;
  QAbstractButton* segment(TaskFilter filter) const;
  QWidget* emptyPanel() const { return empty_; }
  // How many cards were redrawn by the last showTasks.
  int lastRedrawCount() const { return lastRedraws_; }

 private:
  DisplayContext display_;
  Actions actions_;
  QButtonGroup* segments_;
  QFrame* panel_;
  QVBoxLayout* list_;
  QWidget* empty_;
  std::map<std::string, TaskCard*> byId_;
  std::vector<TaskCard*> order_;
  int lastRedraws_ = 0;
};

}  // namespace marrobel::screens
