#include "app/screens/incoming_request_state.hpp"

#include "app/l10n/source_translations.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/format.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Sizes come from the peer: a sum that would overflow stays at the largest value.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

}  // namespace

IncomingRequestState::IncomingRequestState(boost::asio::any_io_executor executor, Clock& clock,
                                           DisplayContext display, IncomingRequestServices services,
                                           Publish publish)
    : executor_(std::move(executor)),
      clock_(clock),
      display_(std::move(display)),
      services_(std::move(services)),
      publish_(std::move(publish)) {
  receiverListener_ = services_.receiver.addListener([this] { handleIncomingRequest(); });
  handleIncomingRequest();
}

IncomingRequestState::~IncomingRequestState() {
  dispose();
}

void IncomingRequestState::dispose() {
  disposed_ = true;
  receiverListener_.cancel();
  frame_.cancel();
}

std::string IncomingRequestState::translate(std::string_view text) const {
  return SourceTranslations::of(display_, text);
}

bool IncomingRequestState::stillPending(const std::string& taskId) const {
  const auto& pending = services_.receiver.pendingRequest;
  return pending && pending->task.taskId == taskId;
}

bool IncomingRequestState::isOpen(std::uint64_t dialogId) const {
  return !disposed_ && open_ && open_->model->dialogId == dialogId;
}

void IncomingRequestState::handleIncomingRequest() {
  if (disposed_ || !services_.receiver.pendingRequest) return;
  const std::string taskId = services_.receiver.pendingRequest->task.taskId;
  if (shownRequestTaskId_ == taskId) return;
  // One dialog at a time: the request is taken up when the dialog being prepared or open closes.
  if (preparing_ || open_) return;
  shownRequestTaskId_ = taskId;
  // A request queued earlier and since replaced never reaches its frame.
  frame_ = clock_.startTimer(Duration::zero(), [this, taskId] {
    if (disposed_ || shownRequestTaskId_ != taskId) return;
    if (!stillPending(taskId)) {
      shownRequestTaskId_.reset();
      return;
    }
    spawnLogged(executor_, showIncomingRequest(taskId), "Showing an incoming transfer request");
  });
}

boost::asio::awaitable<void> IncomingRequestState::showIncomingRequest(std::string taskId) {
  std::weak_ptr<IncomingRequestState*> alive = alive_;
  // The request may have gone between the frame and the start of this operation.
  if (disposed_) co_return;
  if (!stillPending(taskId)) {
    shownRequestTaskId_.reset();
    handleIncomingRequest();
    co_return;
  }
  preparing_ = true;
  const std::optional<std::string> saveDirectory = services_.receiver.pendingRequest->task.saveDirectory;
  std::optional<std::string> folder;
  try {
    folder = co_await receiving::reusableReceiveDirectoryPath(saveDirectory, "manual-resume-" + taskId);
  } catch (const std::exception& error) {
    logWarning("The earlier save folder of " + taskId + " could not be checked: " + errorText(error));
  }
  if (alive.expired()) co_return;
  preparing_ = false;
  if (disposed_) co_return;
  if (!stillPending(taskId)) {
    shownRequestTaskId_.reset();
    handleIncomingRequest();
    co_return;
  }
  const receiving::IncomingTransferRequest& request = *services_.receiver.pendingRequest;
  const std::string code =
      services_.pairingCode ? services_.pairingCode(request.senderIdentityPublicKey) : "";
  const bool trustOffered = !code.empty() && !request.senderDeviceKey.empty();
  OpenDialog dialog;
  dialog.model = modelFor(request, folder, trustOffered, code);
  dialog.reusableFolder = std::move(folder);
  open_ = std::move(dialog);
  publish_(open_->model);
}

std::shared_ptr<const IncomingRequestViewModel> IncomingRequestState::modelFor(
    const receiving::IncomingTransferRequest& request, const std::optional<std::string>& folder,
    bool trustOffered, const std::string& code) {
  auto model = std::make_shared<IncomingRequestViewModel>();
  model->dialogId = ++lastDialogId_;
  model->taskId = request.task.taskId;
  const std::string& name = request.task.destinationName;
  const TransferFiles& files = request.task.fileList();
  model->title = translate(name + " wants to send " + std::to_string(files.size()) + " items");
  std::int64_t total = 0;
  for (const auto& file : files) total = saturatingSum(total, file.size);
  model->sizeText = translate(formatBytes(total));
  if (folder) model->folderLine = translate("Continue saving to " + *folder);
  for (std::size_t i = 0; i < files.size() && i < kMaxTiles; ++i) {
    model->tiles.push_back({files[i].name, files[i].mimeType.starts_with("video/")});
  }
  model->trustOffered = trustOffered;
  if (trustOffered) {
    model->trustLabel = translate("Allow " + name + " to send to me automatically");
    model->trustNote = translate(
        "When selected, future files are saved to this folder automatically. Verify that both devices show " +
        code + ".");
  }
  model->rejectLabel = translate("Reject");
  model->acceptLabel = translate(folder ? "Resume receiving" : "Accept and choose folder");
  return model;
}

void IncomingRequestState::close(std::uint64_t dialogId) {
  if (!isOpen(dialogId)) return;
  open_.reset();
  shownRequestTaskId_.reset();
  publish_(std::make_shared<IncomingRequestViewModel>());
  // A request that became pending while the dialog was open is shown next.
  handleIncomingRequest();
}

void IncomingRequestState::setTrust(std::uint64_t dialogId, bool trusted) {
  if (!isOpen(dialogId) || !open_->model->trustOffered) return;
  open_->trusted = trusted;
}

boost::asio::awaitable<void> IncomingRequestState::accept(std::uint64_t dialogId) {
  if (!isOpen(dialogId) || open_->busy) co_return;
  open_->busy = true;
  std::weak_ptr<IncomingRequestState*> alive = alive_;
  IncomingRequestServices services = services_;
  const std::string taskId = open_->model->taskId;
  const bool trusted = open_->trusted;
  std::optional<std::string> folder = open_->reusableFolder;
  // The dialog stays open after a failure or a cancelled panel, ready for the next click.
  auto release = [this, alive, dialogId] {
    if (!alive.expired() && isOpen(dialogId)) open_->busy = false;
  };
  std::exception_ptr failure;
  if (!folder) {
    try {
      folder = co_await services.prompts.pickFolder(translate("Choose this folder"));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !folder) {
      release();
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    if (alive.expired() || !isOpen(dialogId)) co_return;
  }
  // Another request may be pending by now (this one withdrawn, a new one offered): the receiver is asked
  // for this dialog's request only, and only while it still is pending.
  if (stillPending(taskId)) {
    try {
      co_await services.receiver.acceptPending(*folder, trusted, taskId);
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    logInfo("Transfer request " + taskId + " is no longer pending: its dialog closes without accepting");
  }
  if (failure) {
    release();
    std::rethrow_exception(failure);
  }
  if (!alive.expired()) close(dialogId);
}

boost::asio::awaitable<void> IncomingRequestState::reject(std::uint64_t dialogId) {
  if (!isOpen(dialogId) || open_->busy) co_return;
  open_->busy = true;
  std::weak_ptr<IncomingRequestState*> alive = alive_;
  IncomingRequestServices services = services_;
  const std::string taskId = open_->model->taskId;
  std::exception_ptr failure;
  // Refusing is for this dialog's request only; a newer one keeps waiting for its own dialog.
  if (stillPending(taskId)) {
    try {
      co_await services.receiver.rejectPending();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (alive.expired()) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (failure) {
    if (isOpen(dialogId)) open_->busy = false;
    std::rethrow_exception(failure);
  }
  close(dialogId);
}

}  // namespace marrobel::screens
