#pragma once

#include <QWidget>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>

#include "app/l10n/locale.hpp"
#include "app/screens/settings_state.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The Settings view: the device-name field and its save button. The field is filled once, when the view is
// made, and keeps what the user typed for the view's whole life. The save runs on the core loop; its end
// comes back to this view as a brief notice ("Settings saved", or the failure).
class SettingsView : public QWidget {
 public:
  // Shows a brief notice at the bottom of the window (already translated); GUI thread.
  using Notify = std::function<void(const QString&)>;

  // `deviceName`: the signaling client's current name, read on the core loop by whoever makes the view.
  // Without `notify` the view shows its notices itself.
  SettingsView(SettingsState& state, boost::asio::any_io_executor core, DisplayContext display,
               const std::string& deviceName, Notify notify = {}, QWidget* parent = nullptr);

  bool saving() const { return saving_; }

 private:
  void save();
  void saveEnded(std::optional<std::string> failure);
  void showNotice(const QString& text);
  QString tr(std::string_view text) const;

  SettingsState& state_;
  boost::asio::any_io_executor core_;
  DisplayContext display_;
  Notify notify_;
  bool saving_ = false;
  QLineEdit* nameField_;
  QPushButton* saveButton_;
  QLabel* notice_;
  QTimer* noticeTimer_;
};

}  // namespace marrobel::screens
