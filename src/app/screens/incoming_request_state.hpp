#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/locale.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::receiving {
class TransferReceiver;
struct IncomingTransferRequest;
}  // namespace marrobel::receiving

namespace marrobel::screens {

class UiPrompts;

// One file tile of the incoming-transfer dialog.
struct IncomingFileTile {
  std::string name;
  bool video = false;
  bool operator==(const IncomingFileTile&) const = default;
};

// What the incoming-transfer dialog draws; immutable once published. `dialogId` 0 means that no dialog is
// open (the one shown closes). Every text is translated; the sender's name and the file names come from the
// peer and are drawn as plain text.
struct IncomingRequestViewModel {
  std::uint64_t dialogId = 0;
  std::string taskId;
  std::string title;
  std::string sizeText;
  // "Continue saving to <folder>" when the earlier save folder can be used again.
  std::optional<std::string> folderLine;
  // The first files only (at most kMaxTiles).
  std::vector<IncomingFileTile> tiles;
  bool trustOffered = false;
  std::string trustLabel;
  std::string trustNote;
  std::string rejectLabel;
  std::string acceptLabel;
};

struct IncomingRequestServices {
  receiving::TransferReceiver& receiver;
  UiPrompts& prompts;
  // The pairing code of this device's identity with a peer's identity public key; empty when none can be
  // derived.
  std::function<std::string(const std::string& peerIdentityPublicKey)> pairingCode;
};

// Watches the receiver for a transfer request that waits for the user and runs its dialog, on the core loop.
// A request is shown one frame after it became pending, and only when it is still pending then; while a
// dialog is open no other one opens: a request that became pending meanwhile is shown when the open dialog
// closes. The dialog closes only through its buttons; a request withdrawn meanwhile leaves it open, and its
// buttons then only close it. A dialog acts only on its own request: when another request is pending by the
// time the user answers, that one is neither accepted nor refused, and comes up in a dialog of its own.
class IncomingRequestState {
 public:
  using Publish = std::function<void(std::shared_ptr<const IncomingRequestViewModel>)>;
  static constexpr std::size_t kMaxTiles = 6;

  // Starts watching at once; a request already pending is shown after the next frame.
  IncomingRequestState(boost::asio::any_io_executor executor, Clock& clock, DisplayContext display,
                       IncomingRequestServices services, Publish publish);
  ~IncomingRequestState();
  IncomingRequestState(const IncomingRequestState&) = delete;
  IncomingRequestState& operator=(const IncomingRequestState&) = delete;

  // The window goes: nothing more is shown, and operations still running stop at their next step.
  void dispose();
  bool disposed() const { return disposed_; }

  // ---- The dialog's actions, each for the dialog it came from; actions of a dialog no longer open, and a
  // second action while one of its actions runs, do nothing.
  void setTrust(std::uint64_t dialogId, bool trusted);
  boost::asio::awaitable<void> accept(std::uint64_t dialogId);
  boost::asio::awaitable<void> reject(std::uint64_t dialogId);

  // The task identifier of the request whose dialog is waiting for its frame or open, or none.
  const std::optional<std::string>& shownRequestTaskId() const { return shownRequestTaskId_; }
  // The open dialog's model, or none.
  std::shared_ptr<const IncomingRequestViewModel> openDialog() const {
    return open_ ? open_->model : nullptr;
  }

 private:
  struct OpenDialog {
    std::shared_ptr<const IncomingRequestViewModel> model;
    std::optional<std::string> reusableFolder;
    bool trusted = false;
    bool busy = false;
  };

  void handleIncomingRequest();
  boost::asio::awaitable<void> showIncomingRequest(std::string taskId);
  std::shared_ptr<const IncomingRequestViewModel> modelFor(const receiving::IncomingTransferRequest& request,
                                                           const std::optional<std::string>& folder,
                                                           bool trustOffered, const std::string& code);
  bool stillPending(const std::string& taskId) const;
  bool isOpen(std::uint64_t dialogId) const;
  void close(std::uint64_t dialogId);
  std::string translate(std::string_view text) const;

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  DisplayContext display_;
  IncomingRequestServices services_;
  Publish publish_;
  ListenerHandle receiverListener_;
  TimerHandle frame_;
  std::optional<std::string> shownRequestTaskId_;
  std::optional<OpenDialog> open_;
  std::uint64_t lastDialogId_ = 0;
  // The dialog's folder check runs; no other request is taken up meanwhile.
  bool preparing_ = false;
  bool disposed_ = false;
  // Expires with the state: operations that outlive a wait check it before touching the state.
  std::shared_ptr<IncomingRequestState*> alive_ = std::make_shared<IncomingRequestState*>(this);
};

}  // namespace marrobel::screens
