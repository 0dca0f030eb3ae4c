/*
 * Turns a peer's request for trust into a dialog and sends the user's decision back.
 * TrustPairingState hears peer events, answers already trusted peers at once and otherwise claims
 * pairingClientId_, then posts a coroutine that opens a PairingDialogState and waits for its
 * answer. The dialog's controls change that state and publish a new model, until finish()
 * completes the answer and wakes the coroutine, which sends a rejection if needed and shows a
 * notice. Waits can outlast the window, so alive_ and disposed_ are checked after them, before
 * members are used.
 */
#include "app/screens/trust_pairing_state.hpp"

#include <boost/asio/post.hpp>

#include "app/l10n/source_translations.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// ---- PairingDialogState

PairingDialogState::PairingDialogState(DisplayContext display, PairingRequester requester,
                                       TrustPairingServices services)
    : display_(std::move(display)), requester_(std::move(requester)), services_(services) {}

std::string PairingDialogState::translate(std::string_view text) const {
  return SourceTranslations::of(display_, text);
}

// Each call makes a new model from the current fields, so a model already handed to the host does
// not change later.
std::shared_ptr<const TrustPairingViewModel> PairingDialogState::build() const {
  auto model = std::make_shared<TrustPairingViewModel>();
  // The name is joined in before the lookup, so translation gets one whole sentence, such as
  // "Laptop wants to establish trust".
  model->title = translate(requester_.name + " wants to establish trust");
  model->message = translate("After authorization, files from " + requester_.name +
                             " will be received automatically in the folder below.");
  model->codeLabel = translate("Pairing code");
  model->code = requester_.code;
  model->confirmText = translate("I confirmed that both devices show the same code");
  model->confirmHint =
      translate("Reject if the codes do not match. This prevents impersonation on the local network.");
  model->confirmed = confirmed_;
  model->folderButton = translate(folder_ ? "Change receive folder" : "Choose receive folder");
  model->folderPath = folder_.value_or("");
  model->error = error_ ? translate(*error_) : std::string();
  model->rejectButton = translate("Reject");
  model->trustButton = translate(busy_ ? "Creating…" : "Trust device");
  model->busy = busy_;
  // The same conditions guard trust(), so while the dialog is open the button is enabled exactly
  // when a press would do something. A confirmed code without a folder gives false.
  model->trustEnabled = !busy_ && confirmed_ && folder_.has_value();
  return model;
}

void PairingDialogState::publish() {
  if (isOpen()) services_.dialogs.update(build());
}

void PairingDialogState::finish(std::optional<bool> answer) {
  // tryComplete lets only the first answer through. A later call, such as a dismissal after a
  // rejection, returns here and does not close the host's dialog a second time.
  if (!answer_.tryComplete(answer)) return;
  services_.dialogs.close();
}

void PairingDialogState::setConfirmed(bool confirmed) {
  // While busy, the confirmation under which trust() started stays as it is.
  if (!isOpen() || busy_) return;
  confirmed_ = confirmed;
  publish();
}

boost::asio::awaitable<void> PairingDialogState::chooseFolder() {
  if (!isOpen() || busy_) co_return;
  // Keeps the state alive while the panel is open, since the dialog may be closed and released by
  // its other owners meanwhile.
  auto self = shared_from_this();
  UiPrompts& prompts = services_.prompts;
  auto path = co_await prompts.pickFolder(translate("Allow this folder"));
  // Cancelling keeps a folder chosen earlier, and a dialog answered during the wait takes no
  // folder.
  if (!path || !isOpen()) co_return;
  folder_ = std::move(path);
  publish();
}

boost::asio::awaitable<void> PairingDialogState::trust() {
  if (!isOpen() || busy_ || !confirmed_ || !folder_) co_return;
  auto self = shared_from_this();
  // Set before the first wait, so a second press, a rejection or a changed confirmation is turned
  // away until the outcome is known.
  busy_ = true;
  error_.reset();
  publish();
  const PairingRequester requester = requester_;
  const std::string folder = *folder_;
  bool sent = false;
  try {
    // Stored before it is sent: an undelivered grant gives sent == false, yet the trust is kept
    // and the dialog still ends with true. An exception from either step goes to the handler
    // below.
    services_.trustedDevices.trustIncomingPeer(requester.deviceKey, requester.identityPublicKey,
                                               requester.instanceId, requester.name, requester.platform,
                                               folder);
    PeerMessenger& messenger = services_.messenger;
    auto folders = services_.trustedDevices.publicLocalFoldersFor(requester.instanceId);
    sent = co_await messenger.grantTrust(std::move(folders), requester.instanceId);
  } catch (...) {
    logWarning("Could not trust " + requester.instanceId + ": " + errorText(std::current_exception()));
    // A dismissal may have ended the dialog during the send, and then there is no place for an
    // error line.
    if (!isOpen()) co_return;
    // The confirmation and the folder are kept, so the user can press the trust button again at
    // once.
    busy_ = false;
    error_ = std::string(kSaveFailedText);
    publish();
    co_return;
  }
  // Recorded before finish(), because the coroutine waiting for the answer reads grantSent() once
  // it wakes.
  sent_ = sent;
  busy_ = false;
  finish(true);
}

void PairingDialogState::reject() {
  if (!isOpen() || busy_) return;
  finish(false);
}

// Unlike reject(), this also works while busy, because the window can go away at any moment. A
// finish(true) that follows changes nothing.
void PairingDialogState::dismiss() {
  finish(std::nullopt);
}

// ---- TrustPairingState

TrustPairingState::TrustPairingState(boost::asio::any_io_executor executor, DisplayContext display,
                                     TrustPairingServices services)
    : executor_(std::move(executor)), display_(std::move(display)), services_(services) {
  subscription_ = services_.messenger.messages().subscribe(
      [this](const PeerEvent& event) { handleSignalingMessage(event); });
}

TrustPairingState::~TrustPairingState() {
  dispose();
}

void TrustPairingState::dispose() {
  if (disposed_) return;
  // Set before the dialog is dismissed: dismissal wakes the waiting coroutine, which must see the
  // flag and send no rejection.
  disposed_ = true;
  subscription_.cancel();
  if (dialog_) dialog_->dismiss();
}

std::string TrustPairingState::translate(std::string_view text) const {
  return SourceTranslations::of(display_, text);
}

void TrustPairingState::handleSignalingMessage(const PeerEvent& event) {
  const auto* request = std::get_if<TrustPairingRequested>(&event);
  if (!request || disposed_) return;
  if (request->fromClientId.empty() || request->deviceKey.empty() || request->identityPublicKey.empty())
    return;
  // One pairing at a time: while a dialog is pending or open, further requests, from any peer, are dropped
  // unanswered.
  if (pairingClientId_) return;
  if (services_.trustedDevices.matchIncoming(request->fromClientId, request->deviceKey,
                                             request->identityPublicKey)) {
    // Already trusted with the same keys: the grant goes again, and the user is not asked.
    spawnLogged(
        executor_,
        services_.messenger.grantTrust(services_.trustedDevices.publicLocalFoldersFor(request->fromClientId),
                                       request->fromClientId),
        "Granting trust again to " + request->fromClientId);
    return;
  }
  // Claimed now and not when the dialog opens, so a second request that arrives before the posted
  // step runs is dropped by the check above.
  pairingClientId_ = request->fromClientId;
  // The dialog opens in a later turn of the loop, never from inside the listener.
  std::weak_ptr<TrustPairingState*> alive = alive_;
  // The event is only lent to the listener, so the request is copied. The weak pointer is tested
  // first, because disposed_ cannot be read once the object is gone.
  boost::asio::post(executor_, [this, alive, request = *request] {
    if (alive.expired()) return;
    if (disposed_) {
      pairingClientId_.reset();
      return;
    }
    spawnLogged(executor_, showTrustPairingRequest(request), "Showing a pairing request");
  });
}

boost::asio::awaitable<void> TrustPairingState::showTrustPairingRequest(TrustPairingRequested request) {
  // These copies live in the coroutine's frame and stay usable after the wait, when this object
  // may be destroyed.
  std::weak_ptr<TrustPairingState*> alive = alive_;
  TrustPairingServices services = services_;
  PairingRequester requester{.instanceId = request.fromClientId,
                             .deviceKey = request.deviceKey,
                             .identityPublicKey = request.identityPublicKey,
                             .name = request.name.empty() ? std::string("Unnamed device") : request.name,
                             .platform = request.platform.empty() ? std::string("unknown") : request.platform,
                             .code = services.identity.pairingCode(request.identityPublicKey)};
  // Without a code the two users have nothing to compare, so no dialog opens and the slot is freed
  // for the next request.
  if (requester.code.empty() || disposed_) {
    pairingClientId_.reset();
    co_return;
  }
  auto dialog = std::make_shared<PairingDialogState>(display_, requester, services);
  dialog_ = dialog;
  services.dialogs.open(dialog, dialog->build());
  // Resumes on trust, rejection or dismissal. The local pointer keeps the dialog's state alive,
  // also for grantSent() below.
  const std::optional<bool> answer = co_await dialog->answer();
  if (alive.expired()) co_return;
  pairingClientId_.reset();
  if (dialog_ == dialog) dialog_.reset();
  // A window that went away sends and shows nothing more.
  if (disposed_) co_return;
  // Also true for an empty answer: a closed dialog sends a rejection just as the reject button
  // does, and only the notice differs.
  if (answer != true) {
    try {
      co_await services.messenger.rejectTrustPairing(requester.instanceId);
    } catch (...) {
      logWarning("Could not reject the pairing request of " + requester.instanceId + ": " +
                 errorText(std::current_exception()));
    }
    // Sending was another wait, so both checks are needed again before translate() reads display_.
    if (alive.expired() || disposed_) co_return;
  }
  std::string notice;
  if (answer == true) {
    notice = dialog->grantSent() ? requester.name + " can now send automatically"
                                 : "Trust saved and will sync when the device reconnects";
  } else if (answer == false) {
    notice = "Trust request from " + requester.name + " rejected";
  } else {
    notice = "Trust request closed";
  }
  services.pages.showNotice(translate(notice));
}

}  // namespace marrobel::screens
