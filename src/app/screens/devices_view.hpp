#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/l10n/locale.hpp"
#include "app/screens/devices_state.hpp"

class QLabel;
class QVBoxLayout;
class QToolButton;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The Devices view: the title, and one panel with the nearby, trusted and offline sections drawn from view
// models. It never reads a service; its buttons call the actions with a device's instance identifier.
class DevicesView : public QWidget {
 public:
  struct Actions {
    std::function<void()> searchAgain;
    std::function<void(const std::string&)> requestTrust;
    std::function<void(const std::string&)> changeFolder;
    std::function<void(const std::string&)> revoke;
  };
  static constexpr int kMaxWidth = 900;

  DevicesView(const DisplayContext& display, Actions actions, QWidget* parent = nullptr);
  void showModel(const std::shared_ptr<const DevicesViewModel>& model);

  // For tests: the section widgets by index (0 nearby, 1 trusted, 2 offline).
  QWidget* section(int index) const { return sections_[index]; }
  QToolButton* searchButton() const { return search_; }

 private:
  void fillSection(int index, const DeviceSectionView& section, bool nearby);
  QWidget* nearbyRow(const DeviceRowView& row, QWidget* parent);
  QWidget* trustedRow(const DeviceRowView& row, QWidget* parent);

  DisplayContext display_;
  Actions actions_;
  QWidget* sections_[3];
  QLabel* titles_[3];
  QLabel* counts_[3];
  QVBoxLayout* rows_[3];
  QToolButton* search_;
  std::shared_ptr<const DevicesViewModel> shown_;
};

// Builds the Devices view with its state on the core loop.
class DevicesBinding {
 public:
  DevicesBinding(boost::asio::any_io_executor core, Clock& clock, DisplayContext display,
                 DevicesServices services);
  // On the GUI thread, once.
  DevicesView* make(QWidget* parent);
  // On the core loop, before the services go.
  void dispose();

 private:
  struct Holder;
  boost::asio::any_io_executor core_;
  Clock& clock_;
  DisplayContext display_;
  DevicesServices services_;
  std::shared_ptr<Holder> holder_;
};

}  // namespace marrobel::screens
