#pragma once

#include <QWidget>
#include <memory>

#include "app/screens/home_presenter.hpp"

class QLabel;
class QTableWidget;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The main window's content: this device and the list of transfer tasks. It only draws view models that the
// presenter publishes; it never reads a service.
class HomeScreen : public QWidget {
 public:
  explicit HomeScreen(QWidget* parent = nullptr);

  // Draws a view model; called on the GUI thread.
  void showModel(const std::shared_ptr<const HomeViewModel>& model);
  int taskRowCount() const;

 private:
  QLabel* header_;
  QTableWidget* table_;
};

}  // namespace marrobel::screens
