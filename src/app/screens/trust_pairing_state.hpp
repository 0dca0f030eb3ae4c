#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/l10n/locale.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/utils/async.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::peer {
class PeerMessenger;
}  // namespace marrobel::peer
namespace marrobel::identity {
class DeviceIdentityService;
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::screens {

class UiPrompts;
class WindowPages;
class PairingDialogState;

// The pairing dialog, ready to draw; every text is translated. The requester's name is plain text.
struct TrustPairingViewModel {
  std::string title;
  std::string message;
  std::string codeLabel;
  std::string code;
  std::string confirmText;
  std::string confirmHint;
  bool confirmed = false;
  std::string folderButton;
  // The chosen folder's path; empty while none is chosen.
  std::string folderPath;
  // The error line; empty when there is none.
  std::string error;
  std::string rejectButton;
  // "Trust device", or "Creating…" while busy.
  std::string trustButton;
  // While the trust is stored and sent: every control but the (disabled) trust button is disabled too.
  bool busy = false;
  bool trustEnabled = false;
  bool operator==(const TrustPairingViewModel&) const = default;
};

// Where the pairing dialog is shown: the window on the GUI thread, or a test. Called on the core loop; one
// dialog at a time. The dialog's controls reach the state given to `open`, on the core loop.
class PairingDialogHost {
 public:
  virtual ~PairingDialogHost() = default;
  // Opens the dialog over the window, drawing `model`.
  virtual void open(std::shared_ptr<PairingDialogState> dialog,
                    std::shared_ptr<const TrustPairingViewModel> model) = 0;
  // Draws a newer model in the open dialog.
  virtual void update(std::shared_ptr<const TrustPairingViewModel> model) = 0;
  // Closes the open dialog; nothing when none is open.
  virtual void close() = 0;
};

// The services the pairing watcher reads and drives.
struct TrustPairingServices {
  PeerMessenger& messenger;
  // This device's identity, for the pairing code.
  const DeviceIdentityService& identity;
  TrustedDeviceRepository& trustedDevices;
  UiPrompts& prompts;
  WindowPages& pages;
  PairingDialogHost& dialogs;
};

// The requester of a pairing dialog, as its request named it.
struct PairingRequester {
  std::string instanceId;
  std::string deviceKey;
  std::string identityPublicKey;
  std::string name;
  std::string platform;
  std::string code;
};

// The state of one open pairing dialog, on the core loop: whether the user confirmed the code, the chosen
// folder, whether the trust is being stored and sent, and the error line. It ends once with an answer:
// true (trusted), false (rejected) or none (closed otherwise).
class PairingDialogState : public std::enable_shared_from_this<PairingDialogState> {
 public:
  static constexpr std::string_view kSaveFailedText = "Could not save trust. Try again.";

  PairingDialogState(DisplayContext display, PairingRequester requester, TrustPairingServices services);

  std::shared_ptr<const TrustPairingViewModel> build() const;

  // ---- The dialog's controls. Each does nothing once the dialog has its answer.
  void setConfirmed(bool confirmed);
  // Opens the folder panel; the chosen folder becomes the dialog's while it is still open. Not while busy.
  boost::asio::awaitable<void> chooseFolder();
  // Stores the trust and sends the grant; ends the dialog with true, or keeps it open with the error line.
  // Only when confirmed, with a folder, and not busy.
  boost::asio::awaitable<void> trust();
  // "Reject": ends the dialog with false. Not while busy.
  void reject();
  // The dialog went away otherwise (Escape, its close button, the window): ends it without an answer.
  void dismiss();

  // Waits for the answer.
  boost::asio::awaitable<std::optional<bool>> answer() const { return answer_.wait(); }
  bool isOpen() const { return !answer_.isCompleted(); }
  // Whether the grant reached an authenticated connection (after a trusted answer).
  bool grantSent() const { return sent_.value_or(false); }
  const PairingRequester& requester() const { return requester_; }
  bool confirmed() const { return confirmed_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& folder() const { return folder_; }

 private:
  std::string translate(std::string_view text) const;
  void publish();
  void finish(std::optional<bool> answer);

  DisplayContext display_;
  PairingRequester requester_;
  TrustPairingServices services_;
  bool confirmed_ = false;
  bool busy_ = false;
  std::optional<bool> sent_;
  std::optional<std::string> folder_;
  std::optional<std::string> error_;
  Completer<std::optional<bool>> answer_;
};

// The window's watcher of pairing requests: it listens to the signaling client's message events, answers a
// request of a device already trusted with the same keys at once, and shows every other one in the pairing
// dialog, one at a time. Lives on the core loop from the window's creation to its disposal.
class TrustPairingState {
 public:
  TrustPairingState(boost::asio::any_io_executor executor, DisplayContext display,
                    TrustPairingServices services);
  ~TrustPairingState();
  TrustPairingState(const TrustPairingState&) = delete;
  TrustPairingState& operator=(const TrustPairingState&) = delete;

  // Stops listening; an open dialog closes without an answer and nothing more is sent or shown.
  void dispose();
  bool disposed() const { return disposed_; }

  // The peer whose dialog is pending or open, if any.
  const std::optional<std::string>& pairingClientId() const { return pairingClientId_; }
  // The open dialog's state, if any.
  std::shared_ptr<PairingDialogState> dialog() const { return dialog_; }

 private:
  void handleSignalingMessage(const PeerEvent& event);
  boost::asio::awaitable<void> showTrustPairingRequest(TrustPairingRequested request);
  std::string translate(std::string_view text) const;

  boost::asio::any_io_executor executor_;
  DisplayContext display_;
  TrustPairingServices services_;
  std::optional<std::string> pairingClientId_;
  std::shared_ptr<PairingDialogState> dialog_;
  Subscription subscription_;
  bool disposed_ = false;
  // Expires with the state: operations that outlive a wait check it before touching the state.
  std::shared_ptr<TrustPairingState*> alive_ = std::make_shared<TrustPairingState*>(this);
};

}  // namespace marrobel::screens
