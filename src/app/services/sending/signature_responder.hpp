#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/utils/clock.hpp"

#include "app/services/sending/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::hashing {
class FileFingerprintService;
class Sha256Service;
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::peer {
class PeerMessenger;
}  // namespace marrobel::peer

namespace marrobel::sending {

// The figures of the de-duplication work in progress, as the sender publishes them to the screens.
struct PreparationProgress {
  std::optional<std::string> label;  // English; none when idle
  std::int64_t completed = 0;
  std::int64_t total = 0;

  bool operator==(const PreparationProgress&) const = default;
};

// The sender's answers to the receiver's de-duplication questions. Before it plans a window, the receiver
// asks for content signatures of the files it may already hold: probe fingerprints ("probe"), sample
// fingerprints ("full") and whole-file SHA-256 digests ("live_photo_sha256"). Each request is computed over
// the task's source files, what was learned is recorded in the task, the progress is published, and one
// `signature_response` goes back. A request that breaks any rule gets no answer at all: the receiver's own
// time-out takes over.
//
// Owned by the sender, which calls handle() from its event chain (one request at a time, after checking that
// the request comes from the task's receiver) and resets the figures at the start of every session. Lives on
// the core loop.
class SignatureResponder {
 public:
  static constexpr std::string_view kProbeKind = "probe";
  static constexpr std::string_view kFullKind = "full";
  static constexpr std::string_view kDigestKind = "live_photo_sha256";
  static constexpr std::string_view kProbeLabel = "Checking candidate files";
  static constexpr std::string_view kConfirmLabel = "Confirming identical files";
  static constexpr std::size_t kMaxItems = 250;
  static constexpr std::size_t kMaxCandidates = 32;
  static constexpr std::int64_t kMaxProgressTotal = 100000;
  static constexpr long long kFingerprintConcurrency = 8;
  static constexpr long long kDigestConcurrency = 4;
  static constexpr std::size_t kReadBytes = 1048576;
  static constexpr auto kNotifyInterval = std::chrono::milliseconds(200);

  // What the responder reads and changes of its owner's session.
  struct Owner {
    // The owner's active task as it is now, or none.
    std::function<std::optional<TransferTask>()> activeTask;
    // Makes a changed copy of the active task the owner's active task.
    std::function<void(TransferTask)> replaceActiveTask;
    // Tells the owner's listeners that the preparation figures changed.
    std::function<void()> notifyListeners;
  };

  SignatureResponder(boost::asio::any_io_executor executor, Clock& clock, TaskRepository& store,
                     SourceFileService& sourceFiles, FileFingerprintService& fingerprints,
                     Sha256Service& sha256, PeerMessenger& messenger, Owner owner = {});
  SignatureResponder(const SignatureResponder&) = delete;
  SignatureResponder& operator=(const SignatureResponder&) = delete;

  // Answers one `signature_request` about `task` (the owner's active task when the request arrived), or
  // ignores it. `stillCurrent()` is false once the task was replaced or its session ended: after every wait
  // the work stops there, without an answer and without touching the figures, which then belong to the next
  // session. Completes once the answer was handed to the messenger, or at once for an ignored request. Fails
  // (with no answer sent) only when recording the learned values in the task store fails. The task and the
  // request are copied at the call.
  boost::asio::awaitable<void> handle(const TransferTask& task, const peer::SignatureRequest& request,
                                      std::function<bool()> stillCurrent);

  // The SHA-256 of the file's whole source as 64 lowercase hex digits. With candidate fingerprints (all of
  // one kind, sample or probe), an empty text when the file's own fingerprint of that kind is none of them,
  // and the file is then not hashed. Fails when the source cannot be opened or read, and with StateError
  // "<file name> changed size" when it does not hold exactly the recorded size.
  boost::asio::awaitable<std::string> hashSourceFile(
      TransferFile file, std::optional<std::set<std::string>> candidateFingerprints);

  // Notifies the owner's listeners when forced, the first time, or 200 ms or more after the last time.
  void notifyPreparationProgress(bool force = false);

  // Binds the owner, for an owner made after its responder (the sender, which is given the responder).
  void setOwner(Owner owner) { owner_ = std::move(owner); }

  const PreparationProgress& progress() const { return progress_; }
  // A new session: no label, both figures 0, and the next notification is not held back.
  void resetProgress();

 private:
  struct Item;
  struct Request;

  // The request's checked form, or none when it breaks a rule of its header or of any item.
  static std::optional<Request> parseRequest(const TransferTask& task, const peer::SignatureRequest& request);
  boost::asio::awaitable<void> respond(TransferTask task, peer::SignatureRequest request,
                                       std::function<bool()> stillCurrent);
  // The values of the items at the positions `work` of request.items, in that order; none where no value
  // could be given. `onDone` gets the number of items finished so far.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> computeValues(
      const Request& request, std::vector<std::size_t> work, std::function<void(std::size_t)> onDone,
      const std::function<bool()>& stillCurrent);
  // One "live_photo_sha256" value: none when the file is not hashed (the session ended first), does not
  // match the candidates or cannot be read.
  boost::asio::awaitable<std::optional<std::string>> digestForAnswer(
      TransferFile file, std::optional<std::set<std::string>> candidates, std::function<bool()> stillCurrent,
      std::function<void()> onFinished);
  // Writes the values of a "full" or "live_photo_sha256" answer into the owner's active task and stores the
  // changed files.
  boost::asio::awaitable<void> recordValues(const Request& request);

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  TaskRepository& store_;
  SourceFileService& sourceFiles_;
  FileFingerprintService& fingerprints_;
  Sha256Service& sha256_;
  PeerMessenger& messenger_;
  Owner owner_;
  PreparationProgress progress_;
  std::optional<SteadyTime> preparationNotifiedAt_;
};

}  // namespace marrobel::sending
