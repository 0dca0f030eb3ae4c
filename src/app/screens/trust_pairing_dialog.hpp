#pragma once

#include <QDialog>
#include <QPointer>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "app/screens/trust_pairing_state.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

class PairingCodeBox;

// The pairing dialog: the requester's title, the pairing code to compare, the confirmation box, the folder
// button with the chosen path, the error line, "Reject" and "Trust device". It draws view models and forwards
// its controls; the state on the core loop decides and closes it. Escape or the close button end it without
// an answer, except while the trust is being stored.
//
// Object names for tests and accessibility: "pairingTitle", "pairingMessage", "pairingCodeBox",
// "pairingConfirm", "pairingHint", "pairingFolder", "pairingFolderPath", "pairingError", "pairingReject",
// "pairingTrust".
class TrustPairingDialog : public QDialog {
 public:
  struct Actions {
    std::function<void(bool)> setConfirmed;
    std::function<void()> chooseFolder;
    std::function<void()> reject;
    std::function<void()> trust;
    // Closed otherwise (Escape, the close button).
    std::function<void()> dismissed;
  };
  static constexpr int kMaxWidth = 480;

  TrustPairingDialog(QWidget* parent, Actions actions);
  void showModel(const std::shared_ptr<const TrustPairingViewModel>& model);
  // Closes the dialog as its state decided (its answer is already given).
  void closeDecided();

  QCheckBox* confirmBox() const { return confirm_; }
  QPushButton* folderButton() const { return folder_; }
  QPushButton* rejectButton() const { return reject_; }
  QPushButton* trustButton() const { return trust_; }
  PairingCodeBox* codeBox() const { return code_; }
  QLabel* errorLine() const { return error_; }
  QLabel* folderPath() const { return path_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Actions actions_;
  QLabel* title_;
  QLabel* message_;
  PairingCodeBox* code_;
  QCheckBox* confirm_;
  QLabel* hint_;
  QPushButton* folder_;
  QLabel* path_;
  QLabel* error_;
  QPushButton* reject_;
  QPushButton* trust_;
  bool busy_ = false;
  bool decided_ = false;
};

// Shows the pairing dialog over the window: called on the core loop, drawn on the GUI thread; the dialog's
// controls are posted back to the dialog's state on the core loop. A dialog that goes away without an answer
// (Escape, the window closing) answers as closed.
class QtPairingDialogHost final : public PairingDialogHost {
 public:
  QtPairingDialogHost(boost::asio::any_io_executor core, QWidget* window);

  void open(std::shared_ptr<PairingDialogState> dialog,
            std::shared_ptr<const TrustPairingViewModel> model) override;
  void update(std::shared_ptr<const TrustPairingViewModel> model) override;
  void close() override;

  // GUI thread, for tests: the open dialog.
  TrustPairingDialog* current() const { return current_->data(); }

 private:
  boost::asio::any_io_executor core_;
  QPointer<QWidget> window_;
  // GUI thread only.
  std::shared_ptr<QPointer<TrustPairingDialog>> current_ = std::make_shared<QPointer<TrustPairingDialog>>();
};

}  // namespace marrobel::screens
