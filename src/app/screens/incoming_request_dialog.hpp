#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/l10n/locale.hpp"
#include "app/screens/incoming_request_state.hpp"
#include "app/utils/clock.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The incoming-transfer dialog, drawn from one view model. It answers only through its two buttons: Escape,
// the close button of its frame and a click beside it leave it open. Enter presses the accept button.
//
// Object names for tests and accessibility: "incomingRequest", "incomingTitle", "incomingSize",
// "incomingFolder", "incomingTile" (one per tile, property "video"), "incomingTrust", "incomingTrustNote",
// "incomingReject", "incomingAccept".
class IncomingRequestDialog : public QDialog {
 public:
  struct Actions {
    std::function<void(std::uint64_t dialogId, bool trusted)> setTrust;
    std::function<void(std::uint64_t dialogId)> accept;
    std::function<void(std::uint64_t dialogId)> reject;
  };
  static constexpr int kWidth = 520;

  IncomingRequestDialog(QWidget* parent, std::shared_ptr<const IncomingRequestViewModel> model,
                        Actions actions);

  std::uint64_t dialogId() const { return model_->dialogId; }
  QCheckBox* trustBox() const { return trust_; }
  QPushButton* rejectButton() const { return reject_; }
  QPushButton* acceptButton() const { return accept_; }

  void reject() override {}

 private:
  std::shared_ptr<const IncomingRequestViewModel> model_;
  Actions actions_;
  QCheckBox* trust_ = nullptr;
  QPushButton* reject_ = nullptr;
  QPushButton* accept_ = nullptr;
};

// Opens and closes the incoming-transfer dialog over the window as view models arrive (GUI thread).
class IncomingRequestHost : public QObject {
 public:
  IncomingRequestHost(QWidget* window, IncomingRequestDialog::Actions actions);
  ~IncomingRequestHost() override;

  void showModel(const std::shared_ptr<const IncomingRequestViewModel>& model);
  // The open dialog, or null.
  IncomingRequestDialog* dialog() const { return dialog_.data(); }

 private:
  QPointer<QWidget> window_;
  IncomingRequestDialog::Actions actions_;
  QPointer<IncomingRequestDialog> dialog_;
};

// Builds the dialog's host with its state on the core loop.
class IncomingRequestBinding {
 public:
  IncomingRequestBinding(boost::asio::any_io_executor core, Clock& clock, DisplayContext display,
                         IncomingRequestServices services);
  // On the GUI thread, once: the host lives as a child of `window` and opens its dialogs over it; the state
  // is made on the core loop and starts watching the receiver.
  IncomingRequestHost* make(QWidget* window);
  // On the core loop, before the services go.
  void dispose();

 private:
  struct Holder;
  boost::asio::any_io_executor core_;
  Clock& clock_;
  DisplayContext display_;
  IncomingRequestServices services_;
  std::shared_ptr<Holder> holder_;
};

}  // namespace marrobel::screens
