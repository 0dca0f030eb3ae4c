/*
 * Serves the files of an outgoing transfer over the local HTTP server, so that the receiver pulls
 * them while control messages travel over signaling. A host is started for the active task and
 * repeats its offer on a timer; requests are checked against that offer, then answered with one
 * file or a pack of files. The bodies are streams that a shared sending loop drains, one chunk
 * being produced while another is written. The offer generation ties requests to the hosting that
 * began them: stopping or restarting raises it, and older bodies then fail at their next check.
 * Progress reports and receipts from the receiver move the task towards completion, and members
 * are touched after a suspension only once the object or its session is known to be current.
 */
#include "app/services/sending/transfer_sender.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app/platform/file_io.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

using signaling::LocalHttpRequest;

// One download as a request began it: the task and the offer in force at that moment.
struct BackgroundDownload {
  std::string taskId;
  std::uint64_t offerGeneration = 0;
};

// A response body produced chunk by chunk. next() gives the next chunk, or none once the body has ended;
// a failure ends the body early. close() releases what the stream holds and is called exactly once.
struct BackgroundBodyStream {
  virtual ~BackgroundBodyStream() = default;
  virtual boost::asio::awaitable<std::optional<Bytes>> next() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

namespace {

// Upper bound of a single read, so a large source never has to be in memory whole while it is
// streamed.
constexpr std::size_t kReadChunkBytes = 1048576;
// Limits for packs that are built in memory: the largest single file, and the largest estimated
// frame.
constexpr std::int64_t kPackFileBytes = 16 * 1048576;
constexpr std::int64_t kPackFrameBytes = 32 * 1048576;
// The pause between two offers, and how long a confirmed file holds further offers back. With both
// at five seconds, a receiver that falls silent is offered the download again within about two
// ticks.
constexpr Duration kOfferInterval = std::chrono::seconds(5);
constexpr Duration kProgressQuiet = std::chrono::seconds(5);

constexpr std::string_view kStoppedText = "The background download was paused or canceled";

using CurrentCheck = std::function<bool()>;

// The cast truncates, so 1.9 ms counts as 1.
std::int64_t millisSince(SteadyTime start, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// A whole decimal number without sign or other characters.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three ways to fail: an overflow sets error, trailing characters as in "12x" leave end short of
  // the text, and "-5" parses but is negative.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The decoded value of one query parameter of the target, or none.
std::optional<std::string> queryParameter(const std::string& target, std::string_view name) {
  // The target must be in origin form, a path with an optional query; other text gives none, just
  // as a missing parameter does.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  for (auto param : parsed->params()) {
    // The first match wins. A key without "=" gives an empty string, which keeps it apart from a
    // key that is not there.
    if (param.key == name) return param.has_value ? std::string(param.value) : std::string();
  }
  return std::nullopt;
}

// True once the task has recorded that the source was deleted or changed; such a file is not
// served, and it does not hold up the end of the task.
bool sourceGone(const TransferFile& file) {
  return file.disposition == TransferFileDisposition::sourceDeleted ||
         file.disposition == TransferFileDisposition::sourceChanged;
}

// A time of zero or less counts as unknown and matches everything: 500 against 0 does not differ,
// 500 against 600 does.
bool timesDiffer(std::int64_t a, std::int64_t b) {
  return a > 0 && b > 0 && a != b;
}

// Answers with a bare status.
boost::asio::awaitable<void> answerStatus(std::shared_ptr<LocalHttpRequest> request, int status) {
  // Status and headers can no longer change once they are on the wire, so a late call fails here
  // rather than altering a response that has begun.
  if (request->headersSent()) throw StateError("Header already sent");
  request->setStatus(status);
  request->setHeader("cache-control", "no-store");
  request->setContentLength(0);
  co_await request->close();
}

// Length is the exact size of the body that follows. A body that breaks off is therefore
// recognisable, because fewer bytes arrive than were declared.
void setDataHeaders(LocalHttpRequest& request, std::uint64_t length) {
  if (request.headersSent()) throw StateError("Header already sent");
  request.setStatus(200);
  request.setContentType("application/octet-stream");
  request.setHeader("cache-control", "no-store");
  request.setContentLength(length);
}

// The whole bytes of one file of a pack, read and hashed, or none when the source is missing or is not the
// one the task recorded. Fails when the source ends early or no longer has the recorded digest.
boost::asio::awaitable<std::optional<SmallFilePackEntry>> readPackEntry(SourceFileService& sourceFiles,
                                                                        TransferFile file, std::int64_t index,
                                                                        std::shared_ptr<Bytes> buffer) {
  auto looking = sourceFiles.stat(file.localPath);
  const std::optional<SourceFileMetadata> metadata = co_await std::move(looking);
  // None, and not an exception, so that the caller decides: the in-memory pack answers with a
  // status, the streamed pack has to abort its body.
  if (!metadata || metadata->size != file.size || timesDiffer(metadata->modifiedAt, file.modifiedAt)) {
    co_return std::nullopt;
  }
  auto opening = sourceFiles.open(file.localPath);
  std::shared_ptr<SourceReader> reader = co_await std::move(opening);
  // Sized from the recorded size, which the check above has just matched with the source. An empty
  // file skips the loop and gets the digest of no bytes.
  buffer->assign(static_cast<std::size_t>(file.size), 0);
  std::size_t filled = 0;
  std::exception_ptr failure;
  try {
    while (filled < buffer->size()) {
      const std::size_t want = std::min(kReadChunkBytes, buffer->size() - filled);
      const std::size_t got = co_await reader->readInto(std::span(buffer->data() + filled, want));
      // Zero bytes means the source ended early. The loop stops there, and the length check after
      // close() reports it.
      if (got == 0) break;
      filled += got;
    }
  } catch (...) {
    // The error is kept for later because co_await is not allowed inside a catch block, and the
    // reader has to be closed before the error goes on.
    failure = std::current_exception();
  }
  co_await reader->close();
  if (failure) std::rethrow_exception(failure);
  if (filled < buffer->size()) throw StateError("Could not calculate an integrity value for " + file.name);
  std::string digest = Sha256::hex(*buffer);
  // An empty recorded digest means there is nothing to compare with; the entry then carries the
  // digest calculated here.
  if (!file.sha256.empty() && file.sha256 != digest) {
    throw StateError(file.name + " changed while preparing the bundle");
  }
  // The buffer goes along as owner, so the memory behind the entry lives as long as the entry
  // does.
  co_return SmallFilePackEntry{
      .fileIndex = index, .sha256 = std::move(digest), .bytes = *buffer, .owner = buffer};
}

// A source's stored bytes in chunks of at most 1 MiB.
class SourceStream : public BackgroundBodyStream {
 public:
  // The count of remaining bytes is taken from the member file_, as the parameter has been moved
  // from by then. This relies on file_ being declared before remaining_, since members are
  // initialised in declaration order.
  SourceStream(SourceFileService& sourceFiles, TransferFile file, CurrentCheck current)
      : sourceFiles_(sourceFiles),
        file_(std::move(file)),
        current_(std::move(current)),
        remaining_(file_.size) {}

  boost::asio::awaitable<std::optional<Bytes>> next() override {
    // The end is tested before the currency check and before opening, so an empty file ends at
    // once and its source is never opened. A file of 2.5 MiB read in full chunks gives 1 MiB, 1
    // MiB and 0.5 MiB, then none.
    if (remaining_ <= 0) co_return std::nullopt;
    // Asked before each read, so a pause, a cancel or a new offer ends the body at the next chunk
    // instead of at the end of the file.
    if (!current_()) throw StateError(std::string(kStoppedText));
    // Opened on the first read, so a stream that is dropped before then holds no file.
    if (!reader_) {
      auto opening = sourceFiles_.open(file_.localPath);
      reader_ = co_await std::move(opening);
    }
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kReadChunkBytes, remaining_));
    Bytes chunk = co_await reader_->read(want);
    // Bytes are still owed here, so an empty read can only mean that the file has become shorter
    // than its recorded size.
    if (chunk.empty()) throw StateError("The source was truncated during background download");
    // Counts what was really read: a short read is made up for by further calls.
    remaining_ -= static_cast<std::int64_t>(chunk.size());
    co_return chunk;
  }
  boost::asio::awaitable<void> close() override {
    // Taking the reader out first means a repeated close finds nothing left to release.
    if (auto reader = std::exchange(reader_, nullptr)) co_await reader->close();
  }

 protected:
  SourceFileService& sourceFiles_;
  TransferFile file_;
  CurrentCheck current_;

 private:
  std::int64_t remaining_;
  std::shared_ptr<SourceReader> reader_;
};

// The source's bytes, then their 32-byte SHA-256, hashed as they pass. The digest goes out only when the
// source still is the one the request began with.
class TrailerStream final : public SourceStream {
 public:
  TrailerStream(SourceFileService& sourceFiles, TransferFile file, CurrentCheck current,
                SourceFileMetadata atStart)
      : SourceStream(sourceFiles, std::move(file), std::move(current)), atStart_(atStart) {}

  // The stream holds one chunk ahead: while the caller writes chunk N, the next call hashes chunk N+1 on one
  // file worker and reads chunk N+2 on another, so reading, hashing and writing all run side by side. The
  // hashes are started one after another, so the updates keep their order.
  boost::asio::awaitable<std::optional<Bytes>> next() override {
    if (done_) co_return std::nullopt;
    // The first call has nothing held yet, so it reads one chunk itself before the look-ahead
    // begins. For an empty file held_ stays empty and the digest is the first and only chunk.
    if (!started_) {
      started_ = true;
      held_ = co_await SourceStream::next();
    }
    if (held_) {
      Bytes chunk = std::move(*held_);
      // A moved-from optional still has a value. Without the reset, a failed read below would
      // leave an emptied chunk behind as if it were the next one.
      held_.reset();
      // A view of the local chunk, which lives in this coroutine's frame. Neither it nor the raw
      // hash pointer keeps anything alive, which is why the wait below must not be skipped.
      const ByteSpan bytes = chunk;
      Sha256* hash = hash_.get();
      auto update = [hash, bytes] { hash->update(bytes); };
      // Carries the result of the hash update back here. Its copy in the completion handler
      // reports to the same wait, with an error or without.
      Completer<void> hashed;
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, runOnFileIo(std::move(update)),
                            [hashed](std::exception_ptr error) mutable {
                              if (error) {
                                hashed.completeError(error);
                              } else {
                                hashed.complete();
                              }
                            });
      std::exception_ptr failure;
      try {
        // Reads the following chunk while the worker hashes the current one. At the end of the
        // file this leaves held_ empty, and the next call goes on to the digest.
        held_ = co_await SourceStream::next();
      } catch (...) {
        failure = std::current_exception();
      }
      // The hash reads `chunk`: it is waited for before the chunk can go, also when the read failed.
      co_await hashed.wait();
      if (failure) std::rethrow_exception(failure);
      co_return chunk;
    }
    // Set before the checks below, so that the hash is finished once and a call after a failure
    // gives none.
    done_ = true;
    Bytes digest = hash_->finish();
    auto looking = sourceFiles_.stat(file_.localPath);
    const std::optional<SourceFileMetadata> now = co_await std::move(looking);
    // Stricter than timesDiffer: both values come from the same stat call at different moments, so
    // a change from 0 to 500 also counts as a change. Failing here leaves the body 32 bytes short
    // of its declared length, so the receiver gets no digest for a source that changed on the way.
    if (!now || now->size != atStart_.size || now->modifiedAt != atStart_.modifiedAt ||
        (!file_.sha256.empty() && file_.sha256 != toHex(digest))) {
      throw StateError(file_.name + " changed during transfer");
    }
    // The base class reports the end before it asks whether the download is current, so a pause
    // during the last chunk is first noticed here.
    if (!current_()) throw StateError(std::string(kStoppedText));
    co_return digest;
  }

 private:
  // What stat reported when the request was accepted, compared with a second stat before the
  // digest goes out.
  SourceFileMetadata atStart_;
  std::shared_ptr<Sha256> hash_ = std::make_shared<Sha256>();
  // The chunk read ahead but not yet hashed or handed out; empty before the first read and after
  // the last.
  std::optional<Bytes> held_;
  bool started_ = false;
  bool done_ = false;
};

// A pack frame produced entry by entry: the pack header, then each entry's header and bytes.
class PackStream final : public BackgroundBodyStream {
 public:
  PackStream(SourceFileService& sourceFiles, TransferFileList files, std::vector<std::int64_t> indices,
             CurrentCheck current)
      : sourceFiles_(sourceFiles),
        files_(std::move(files)),
        indices_(std::move(indices)),
        current_(std::move(current)) {}

  boost::asio::awaitable<std::optional<Bytes>> next() override {
    // For the indices 4 and 5 the calls give: pack header, header of 4, bytes of 4, header of 5,
    // bytes of 5, none.
    if (!headerSent_) {
      headerSent_ = true;
      co_return encodeSmallFilePackHeader(indices_.size());
    }
    // Must come before the end test: after the last entry's header position_ is already at the
    // end, and its bytes would otherwise be lost. For an empty file this hands out an empty chunk,
    // which is not the end, since only a missing value ends the body.
    if (pendingBytes_) {
      Bytes bytes = std::move(*pendingBytes_);
      pendingBytes_.reset();
      co_return bytes;
    }
    if (position_ >= indices_.size()) co_return std::nullopt;
    if (!current_()) throw StateError(std::string(kStoppedText));
    const std::int64_t index = indices_[position_++];
    // The reference stays valid across the wait below because files_ is held by the stream for its
    // whole life.
    const TransferFile& file = (*files_)[static_cast<std::size_t>(index)];
    auto buffer = std::make_shared<Bytes>();
    auto preparing = readPackEntry(sourceFiles_, file, index, buffer);
    std::optional<SmallFilePackEntry> entry = co_await std::move(preparing);
    // The total length was declared before the body began, so an entry can be neither left out nor
    // answered with a status now. The body has to break off.
    if (!entry) throw StateError(file.name + " changed while preparing the bundle");
    // Encoded before the buffer is moved away, while the entry's bytes are still in place.
    Bytes header = encodeSmallFilePackEntryHeader(*entry);
    pendingBytes_ = std::move(*buffer);
    co_return header;
  }
  // Nothing to release: readPackEntry closes its own reader before it returns or fails.
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  SourceFileService& sourceFiles_;
  TransferFileList files_;
  std::vector<std::int64_t> indices_;
  CurrentCheck current_;
  bool headerSent_ = false;
  std::size_t position_ = 0;
  std::optional<Bytes> pendingBytes_;
};

// Chunks held in memory, handed on in order.
class HeldStream final : public BackgroundBodyStream {
 public:
  explicit HeldStream(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::optional<Bytes>> next() override {
    if (position_ >= chunks_.size()) co_return std::nullopt;
    // Moves the chunk out, so its memory goes once it has been written. The stream can be read
    // through only once.
    co_return std::move(chunks_[position_++]);
  }
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  std::vector<Bytes> chunks_;
  std::size_t position_ = 0;
};

// A coroutine that answers false, for a caller that has to return an awaitable without being a
// coroutine itself.
boost::asio::awaitable<bool> notTaken() {
  co_return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Registration, diagnostics, small rules

void TransferSender::registerBackgroundHttpHandler() {
  // The handler may still be called after this object is gone. It holds a weak pointer and tests
  // that before it uses `this`.
  std::weak_ptr<int> life = backgroundLife;
  backgroundHttpHandlerId = signaling.addBackgroundHttpHandler(
      [this, life](std::shared_ptr<LocalHttpRequest> request) -> boost::asio::awaitable<bool> {
        // The lambda is a plain function that passes an awaitable on, so no coroutine frame
        // depends on the lambda's captures.
        if (life.expired()) return notTaken();
        return handleBackgroundHttpRequest(std::move(request));
      });
}

void TransferSender::removeBackgroundHttpHandler() {
  // Zero stands for "not registered". The exchange below puts it back, so a second call does
  // nothing.
  if (backgroundHttpHandlerId == 0) return;
  signaling.removeBackgroundHttpHandler(std::exchange(backgroundHttpHandlerId, 0));
}

// The facts about the connection are gathered at the moment of the call and not when the download
// began. Without a log, nothing is gathered.
void TransferSender::recordDiagnostics(const TransferTask& task, TransferDiagnosticsEvent::Kind event) const {
  if (!diagnosticsLog) return;
  const TransferDiagnosticsFacts facts{
      .peerAdvertised = signaling.isAdvertised(task.destinationInstanceId),
      .peerSocketOpen = signaling.hasOpenConnectionFor(task.destinationInstanceId),
      .httpServing = hostingBackgroundDownload,
      .directTcpControl = directTcpControl,
  };
  diagnosticsLog->recordTransferDiagnostics(task, TransferDiagnosticsEvent{std::move(event)}, facts);
}

// Decides whether a report may move a file's acknowledged position. Files with a settled
// disposition refuse any report; for the others the position may stay or grow but not fall, so
// with 300 bytes acknowledged a report of 200 is refused and one of 300 is accepted.
bool TransferSender::canApplyTransferCheckpoint(const TransferFile& file, std::int64_t offset) {
  switch (file.disposition) {
    case TransferFileDisposition::received:
    case TransferFileDisposition::completed:
    case TransferFileDisposition::deduplicated:
    case TransferFileDisposition::sourceDeleted:
    case TransferFileDisposition::sourceChanged:
      return false;
    default:
      return offset >= file.acknowledgedBytes;
  }
}

// A snapshot of the receiver's last accepted network report. Stopping the host clears it, after
// which `at` is empty.
TransferSender::BackgroundNetworkProgress TransferSender::backgroundNetworkProgress() const {
  return {.receivedBytes = backgroundNetworkReceivedBytes,
          .bytesPerSecond = backgroundNetworkRate,
          .at = backgroundNetworkProgressAt};
}

// The single test for whether a request still belongs to what is being hosted: the same task and
// the same offer generation. The task id alone would not do, as the same task can be offered again
// after an interruption.
bool TransferSender::backgroundDownloadCurrent(const BackgroundDownload& download, bool ignorePause) const {
  if (disposed || !hostingBackgroundDownload || !backgroundHttpOffer ||
      backgroundOfferGeneration != download.offerGeneration || !activeTask ||
      activeTask->taskId != download.taskId) {
    return false;
  }
  // A pause or cancel does not change the generation here, so it is looked at separately and can
  // be left out by callers that need just the identity.
  return ignorePause || !(pausedLocally || pausedByReceiver || canceled);
}

// ---------------------------------------------------------------------------------------------------------
// Hosting and offering

boost::asio::awaitable<void> TransferSender::startBackgroundDownloadHost(std::string receiver) {
  chosenTransport = "background_http";
  // Only the address of the receiver's authenticated connection: a discovery record is not proof of who
  // is at an address, and file data must not go to a spoofed one.
  const std::optional<std::string> address = signaling.authenticatedPeerAddress(receiver);
  const std::optional<int> port = signaling.httpPort();
  // Checked before hosting state is set, so a failure here leaves no half-started host behind.
  if (!activeTask || !address || address->empty() || !port) {
    throw StateError("The background download peer disconnected");
  }
  backgroundHttpOffer = BackgroundHttpOffer{.port = *port,
                                            .token = newBackgroundHttpToken(),
                                            .streamingDownloads = true,
                                            .mixedUploadPacks = false};
  // Outdates downloads begun under an earlier offer, even those of the same task.
  ++backgroundOfferGeneration;
  backgroundHttpPeerAddress = std::move(address);
  hostingBackgroundDownload = true;
  directTcpControl = true;
  backgroundSentBytes = 0;
  // Both are compared after the write below, because the session or the task can be replaced while
  // this coroutine is suspended.
  const std::uint64_t session = sessionGeneration;
  const std::string taskId = activeTask->taskId;
  activeTask = activeTask->copyWith({.status = TransferTaskStatus::connecting}, now());
  // A copy for the store, as activeTask itself has to stay in place for whatever runs during the
  // write.
  TransferTask stored = *activeTask;
  co_await store.persistTaskState(std::move(stored));
  if (!isCurrent(session)) co_return;
  notifyListeners();
  // The same session can have stopped hosting in the meantime. Starting the timer regardless would
  // offer a download that is no longer served.
  if (!hostingBackgroundDownload || !activeTask || activeTask->taskId != taskId) co_return;
  // Repeats the offer, since a single one can be missed while the receiver is disconnected. The
  // session check keeps a tick from acting for a later session.
  backgroundOfferTimer = clock.startPeriodic(kOfferInterval, [this, session, taskId, receiver] {
    if (!isCurrent(session)) return;
    spawnLogged(executor, retryBackgroundHttpOffer(taskId, receiver), "Background download offer");
  });
  recordDiagnostics(*activeTask, TransferDiagnosticsEvent::HttpDownloadOffered{});
  logInfo("Hosting background downloads of " + taskId + " for " + receiver);
  // The first offer goes out now, without waiting for the first tick.
  co_await retryBackgroundHttpOffer(taskId, receiver);
}

// Sends one offer if it is still of use. Called directly at the start and then by the timer, so it
// has to cope with hosting that has ended, a receiver already at work and an earlier call that is
// still sending.
boost::asio::awaitable<void> TransferSender::retryBackgroundHttpOffer(std::string taskId,
                                                                      std::string receiver) {
  if (disposed) co_return;
  if (!hostingBackgroundDownload || !activeTask || activeTask->taskId != taskId || !backgroundHttpOffer) {
    // The timer stops itself once its task is no longer hosted.
    backgroundOfferTimer.cancel();
    co_return;
  }
  // A file confirmed moments ago shows that the receiver has the offer. With progress at second
  // 10, a tick at 12 sends nothing and one at 15 does, because exactly five seconds is no longer
  // below the limit.
  if (backgroundReceiverProgressAt && clock.steadyNow() - *backgroundReceiverProgressAt < kProgressQuiet)
    co_return;
  // Sending can take longer than the timer's interval; this keeps offers from overlapping.
  if (backgroundOfferSending) co_return;
  backgroundOfferSending = true;
  std::weak_ptr<int> life = backgroundLife;
  const std::optional<int> port = signaling.httpPort();
  // The offer names a port, so after the server has moved or stopped it leads nowhere. Hosting
  // ends and the task takes the path of a recoverable interruption.
  if (!port || *port != backgroundHttpOffer->port) {
    // Cleared before leaving, or later calls would stop at the check above and no offer would go
    // out again.
    backgroundOfferSending = false;
    stopBackgroundDownloadHost();
    co_await transitionAfterRecoverableInterruption("The local download service restarted");
    co_return;
  }
  try {
    // Without an open connection nothing is sent, and the next tick tries again.
    if (signaling.hasOpenConnectionFor(receiver)) {
      if (auto address = signaling.authenticatedPeerAddress(receiver)) {
        // The receiver may have reconnected from another address. Requests are checked against
        // this one, so it is brought up to date before the offer goes out.
        backgroundHttpPeerAddress = std::move(address);
      }
      auto sending = signaling.sendBackgroundHttpOffer(backgroundHttpOffer->toJson(), receiver, taskId);
      co_await std::move(sending);
    }
  } catch (const std::exception& error) {
    // A failed offer does not end the hosting, as the timer brings another.
    logDebug(std::string("Background download offer not sent: ") + error.what());
  }
  // The object can be gone after the wait above; its members may be written only if it still
  // lives.
  if (!life.expired()) backgroundOfferSending = false;
}

// Ends hosting without saving or notifying, which is left to the callers. Bodies under way are not
// waited for: the raised generation makes their next currency check fail.
void TransferSender::stopBackgroundDownloadHost() {
  // Reset only while hosting, so that a call at another time does not wipe a rate this host did
  // not set.
  if (hostingBackgroundDownload) sendBytesPerSecond = 0;
  hostingBackgroundDownload = false;
  backgroundNetworkReceivedBytes = 0;
  backgroundNetworkRate = 0;
  backgroundNetworkProgressAt.reset();
  backgroundReceiverProgressAt.reset();
  backgroundHttpOffer.reset();
  ++backgroundOfferGeneration;
  backgroundHttpPeerAddress.reset();
  backgroundOfferTimer.cancel();
}

// ---------------------------------------------------------------------------------------------------------
// Serving

boost::asio::awaitable<bool> TransferSender::handleBackgroundHttpRequest(
    std::shared_ptr<LocalHttpRequest> request) {
  // False means the request is not for this host and has been left unanswered; true means a
  // response was made. A path with another task's id gives false too, while a wrong index or token
  // for the hosted task is answered with 403.
  if (disposed || !hostingBackgroundDownload || !activeTask || !backgroundHttpOffer ||
      !backgroundHttpPeerAddress) {
    co_return false;
  }
  const std::string target = request->target();
  const auto segments = backgroundHttpPathSegments(target);
  // Expects exactly four path segments, with the task id third and the file index fourth.
  if (!segments || segments->size() != 4 || (*segments)[2] != activeTask->taskId) co_return false;

  std::weak_ptr<int> life = backgroundLife;
  // Copies of the task and the generation as they are now, because activeTask and the offer can
  // change at each wait below.
  const TransferTask task = *activeTask;
  const BackgroundDownload download{task.taskId, backgroundOfferGeneration};
  const auto fileCount = static_cast<std::int64_t>(task.fileList().size());
  const std::optional<std::int64_t> index = parseDecimal((*segments)[3]);
  const std::optional<std::string> authorization = request->header("authorization");
  const std::string remote = request->remoteAddress().value_or("");
  // Holds a view into the local authorization string, so the locals must outlive the check that
  // uses it.
  const BackgroundHttpRequestInfo info{
      .target = target,
      .remoteAddress = remote,
      .authorization = authorization ? std::optional<std::string_view>(*authorization) : std::nullopt};
  // The index is tested first because the matching below uses its value. The causes share one
  // status, so the answer does not tell which check failed.
  if (!index || *index >= fileCount || request->method() != "GET" ||
      !backgroundHttpRequestMatches(*backgroundHttpPeerAddress, *index, info, task.taskId,
                                    backgroundHttpOffer->token)) {
    co_await answerStatus(request, 403);
    co_return true;
  }

  const SteadyTime startedAt = clock.steadyNow();
  const bool pack = request->header("x-marrobel-pack") == std::optional<std::string>("1");
  recordDiagnostics(task, TransferDiagnosticsEvent::HttpDownloadRequested{.fileIndex = *index, .pack = pack});

  // The first accepted request is the sign that the receiver took the offer, and it moves the task
  // from connecting to transferring. Later requests skip the write.
  if (activeTask->status == TransferTaskStatus::connecting) {
    activeTask = activeTask->copyWith({.status = TransferTaskStatus::transferring}, now());
    TransferTask stored = *activeTask;
    co_await store.persistTaskState(std::move(stored));
    if (life.expired()) throw StateError("The sender has been disposed");
    notifyListeners();
  }
  // Hosting can have ended while the state was stored. A pause is ignored here and left to the
  // later checks of the serving methods.
  if (!backgroundDownloadCurrent(download, true)) {
    co_await answerStatus(request, 410);
    co_return true;
  }
  if (pack) {
    co_await serveBackgroundPack(request, download, *index, target, startedAt);
  } else {
    co_await serveBackgroundFile(request, download, *index, target, startedAt);
  }
  co_return true;
}

// Serves a run of neighbouring files as one frame, either streamed with a digest per entry or
// built in memory with one digest for the whole. Relies on the caller having just checked that the
// task and the offer are there, as both are used at once.
boost::asio::awaitable<void> TransferSender::serveBackgroundPack(std::shared_ptr<LocalHttpRequest> request,
                                                                 BackgroundDownload download,
                                                                 std::int64_t index, std::string target,
                                                                 SteadyTime startedAt) {
  std::weak_ptr<int> life = backgroundLife;
  const TransferTask task = *activeTask;
  const TransferFileList files = task.files;
  const auto fileCount = static_cast<std::int64_t>(files->size());
  const bool streaming = backgroundHttpOffer->streamingDownloads && queryParameter(target, "stream") == "1";

  // The list: 2 to 128 whole numbers counting up by one from the path's index, all within the task.
  std::vector<std::int64_t> indices;
  bool malformed = false;
  const std::string list = queryParameter(target, "pack").value_or("");
  std::string_view rest = list;
  while (!malformed) {
    const std::size_t comma = rest.find(',');
    // When there is no further comma, substr takes the whole rest. An empty list or a trailing
    // comma as in "7,8," leaves an empty piece, which does not parse and makes the list malformed.
    const std::optional<std::int64_t> value = parseDecimal(rest.substr(0, comma));
    // Tested before adding, so the list cannot grow past the limit however long the query is.
    if (!value || indices.size() >= kBackgroundPackMaxIndices) {
      malformed = true;
      break;
    }
    indices.push_back(*value);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!malformed) {
    malformed = indices.size() < 2;
    for (std::size_t i = 0; i < indices.size() && !malformed; ++i) {
      // For a path index of 7, "7,8,9" passes and "7,9" fails, because 9 is not 7 + 1.
      malformed = indices[i] != index + static_cast<std::int64_t>(i);
    }
    // The numbers rise by one, so testing the last covers the others. back() is reached only when
    // the list is not empty.
    malformed = malformed || indices.back() >= fileCount;
  }
  if (malformed) {
    co_await answerStatus(request, 400);
    co_return;
  }
  // The list is well formed but these files may not be packed together, hence 409 and not 400.
  if (!isBackgroundPackRange(*files, indices, streaming)) {
    co_await answerStatus(request, 409);
    co_return;
  }
  // The life check stands first, so `this` is not used once the sender is gone.
  CurrentCheck current = [this, life, download] {
    return !life.expired() && backgroundDownloadCurrent(download);
  };

  if (streaming) {
    // Worked out before a single file is read. A source that then turns out different makes the
    // stream fail, as the promised length can no longer be met.
    const std::int64_t length = backgroundPackLength(*files, indices);
    setDataHeaders(*request, static_cast<std::uint64_t>(length));
    request->setHeader("X-Marrobel-Pack-Digests", "entries");
    auto body = std::make_shared<PackStream>(sourceFiles, files, indices, std::move(current));
    std::exception_ptr failure;
    try {
      co_await sendBackgroundDownloadBody(request, download, std::move(body));
    } catch (...) {
      failure = std::current_exception();
    }
    // The diagnostics and the clock are members, so with the sender gone just the outcome of the
    // sending is passed on.
    if (life.expired()) {
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    const std::int64_t elapsed = millisSince(startedAt, clock.steadyNow());
    if (failure) {
      recordDiagnostics(task, TransferDiagnosticsEvent::HttpDownloadStreamInterrupted{.fileIndex = index,
                                                                                      .elapsedMs = elapsed});
      std::rethrow_exception(failure);
    }
    recordDiagnostics(
        task, TransferDiagnosticsEvent::HttpDownloadServed{.fileIndex = index,
                                                           .files = static_cast<std::int64_t>(indices.size()),
                                                           .bytes = length,
                                                           .preparationMs = std::nullopt,
                                                           .elapsedMs = elapsed});
    co_return;
  }

  // Held in memory: the digest header goes before the body.
  std::vector<SmallFilePackEntry> entries;
  // A running estimate of the frame: 12 bytes, plus 40 and the file's size for each entry. Two
  // files of exactly 16 MiB give 33554524, which is 92 over the 32 MiB limit, so the second is
  // refused and the request ends in 409.
  std::int64_t estimate = 12;
  for (std::int64_t i = index; i <= indices.back() && entries.size() < kBackgroundPackMaxIndices; ++i) {
    const TransferFile& file = (*files)[static_cast<std::size_t>(i)];
    if (file.size < 0 || file.size > kPackFileBytes || file.skipped || sourceGone(file)) break;
    estimate += file.size + 40;
    if (!entries.empty() && estimate > kPackFrameBytes) break;
    auto preparing = readPackEntry(sourceFiles, file, i, std::make_shared<Bytes>());
    std::optional<SmallFilePackEntry> entry = co_await std::move(preparing);
    if (life.expired()) throw StateError("The sender has been disposed");
    // Leaving the loop early is not an error in itself; the count comparison after it turns a
    // missing entry into a 409.
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  // A pack is served whole or not at all. Nothing has been sent yet, so a status can still be
  // given.
  if (entries.size() != indices.size()) {
    co_await answerStatus(request, 409);
    co_return;
  }
  SmallFilePackChunks encoded = encodeSmallFilePackChunks(entries);
  Sha256 hash;
  std::vector<Bytes> chunks;
  std::uint64_t length = 0;
  for (ByteSpan chunk : encoded.chunks) {
    hash.update(chunk);
    length += chunk.size();
    // Copied into chunks of their own, so the body does not depend on the entries, which are
    // released after this loop.
    chunks.emplace_back(chunk.begin(), chunk.end());
  }
  entries.clear();
  // Reading the files took time, and a pause or a new offer in between is better answered with a
  // status than with a body that breaks off.
  if (!backgroundDownloadCurrent(download)) {
    co_await answerStatus(request, 410);
    co_return;
  }
  const std::int64_t preparation = millisSince(startedAt, clock.steadyNow());
  setDataHeaders(*request, length);
  request->setHeader("X-Marrobel-SHA256", hash.finishHex());
  auto body = std::make_shared<HeldStream>(std::move(chunks));
  co_await sendBackgroundDownloadBody(request, download, std::move(body));
  if (life.expired()) co_return;
  recordDiagnostics(task, TransferDiagnosticsEvent::HttpDownloadServed{
                              .fileIndex = index,
                              .files = static_cast<std::int64_t>(indices.size()),
                              .bytes = static_cast<std::int64_t>(length),
                              .preparationMs = preparation,
                              .elapsedMs = millisSince(startedAt, clock.steadyNow())});
}

// Serves one file in one of two ways. With a trailer, the body starts at once and the digest
// follows the data; without it, the digest has to be known for a header, so the source may be read
// once for hashing and again for sending.
boost::asio::awaitable<void> TransferSender::serveBackgroundFile(std::shared_ptr<LocalHttpRequest> request,
                                                                 BackgroundDownload download,
                                                                 std::int64_t index, std::string target,
                                                                 SteadyTime startedAt) {
  std::weak_ptr<int> life = backgroundLife;
  const TransferTask task = *activeTask;
  const bool trailer =
      backgroundHttpOffer->streamingDownloads && queryParameter(target, "digest") == "trailer";
  const TransferFile file = task.fileList()[static_cast<std::size_t>(index)];
  auto looking = sourceFiles.stat(file.localPath);
  const std::optional<SourceFileMetadata> metadata = co_await std::move(looking);
  if (life.expired()) throw StateError("The sender has been disposed");
  // The file is settled or its source is no longer the recorded one, so asking again for the same
  // file would not help: 410.
  if (file.skipped || sourceGone(file) || !metadata || metadata->size != file.size ||
      timesDiffer(metadata->modifiedAt, file.modifiedAt)) {
    co_await answerStatus(request, 410);
    co_return;
  }
  CurrentCheck current = [this, life, download] {
    return !life.expired() && backgroundDownloadCurrent(download);
  };

  if (trailer) {
    // The digest is part of the body: a file of 5 bytes is announced as 37.
    setDataHeaders(*request, static_cast<std::uint64_t>(file.size) + Sha256::kDigestBytes);
    request->setHeader("X-Marrobel-File-Digest", "sha256-trailer");
    // The stat result from above becomes the stream's starting point, so a change at any time
    // after that check is noticed before the digest is sent.
    auto body = std::make_shared<TrailerStream>(sourceFiles, file, std::move(current), *metadata);
    co_await sendBackgroundDownloadBody(request, download, std::move(body));
    if (life.expired()) co_return;
    recordDiagnostics(task, TransferDiagnosticsEvent::HttpDownloadServed{
                                .fileIndex = index,
                                .files = 1,
                                .bytes = file.size,
                                .preparationMs = std::nullopt,
                                .elapsedMs = millisSince(startedAt, clock.steadyNow())});
    co_return;
  }

  const std::string stored = file.sha256;
  std::string digest = stored;
  // A stored digest is used as it stands unless the times disagree. A time known to the task but
  // reported as 0 by the source got past the tolerant check above, and it leads to a new hash
  // here.
  if (stored.empty() || (file.modifiedAt != 0 && file.modifiedAt != metadata->modifiedAt)) {
    auto hashing = signatureResponder.hashSourceFile(file, std::nullopt);
    digest = co_await std::move(hashing);
    if (life.expired()) throw StateError("The sender has been disposed");
  }
  // Hashing can take long, so the source is looked at again. Otherwise the header could carry the
  // digest of contents that have since been replaced.
  auto lookingAgain = sourceFiles.stat(file.localPath);
  const std::optional<SourceFileMetadata> again = co_await std::move(lookingAgain);
  if (life.expired()) throw StateError("The sender has been disposed");
  // A fresh hash that differs from the stored digest means other contents under the same name and
  // size, even when the times gave no sign of it.
  if (!again || again->size != metadata->size || timesDiffer(again->modifiedAt, metadata->modifiedAt) ||
      (!stored.empty() && digest != stored)) {
    co_await answerStatus(request, 409);
    co_return;
  }
  if (!backgroundDownloadCurrent(download)) {
    co_await answerStatus(request, 410);
    co_return;
  }
  // Kept in the task so that the next request for this file need not hash it again.
  if (stored.empty()) {
    // Starts from the live task and not from the copy taken at the beginning, so confirmations
    // that arrived during hashing are kept. The check just above ensures it is the same task, and
    // nothing suspends in between, so the index still fits.
    TransferFileEdit changed(activeTask->files);
    TransferFile& withDigest = changed.change(static_cast<std::size_t>(index));
    withDigest = withDigest.copyWith({.sha256 = digest});
    activeTask = activeTask->copyWith({.files = changed.finish()}, now());
    TransferTask storing = *activeTask;
    co_await store.persistFileUpdate(std::move(storing), index);
    if (life.expired()) throw StateError("The sender has been disposed");
  }
  const std::int64_t preparation = millisSince(startedAt, clock.steadyNow());
  setDataHeaders(*request, static_cast<std::uint64_t>(file.size));
  request->setHeader("X-Marrobel-SHA256", digest);
  auto body = std::make_shared<SourceStream>(sourceFiles, file, std::move(current));
  co_await sendBackgroundDownloadBody(request, download, std::move(body));
  if (life.expired()) co_return;
  recordDiagnostics(task, TransferDiagnosticsEvent::HttpDownloadServed{
                              .fileIndex = index,
                              .files = 1,
                              .bytes = file.size,
                              .preparationMs = preparation,
                              .elapsedMs = millisSince(startedAt, clock.steadyNow())});
}

// Drains a body into the response and releases it on success and failure alike. It returns
// normally only when the whole body was written and the response closed.
boost::asio::awaitable<void> TransferSender::sendBackgroundDownloadBody(
    std::shared_ptr<LocalHttpRequest> request, BackgroundDownload download,
    std::shared_ptr<BackgroundBodyStream> body) {
  // The next chunk is produced (read, hashed) while the current one is written, so the source and the
  // socket work side by side. A chunk is a shared buffer so that handing it over copies nothing; none is the
  // end of the body.
  using Chunk = std::shared_ptr<Bytes>;
  auto produce = [executor = executor, body] {
    Completer<Chunk> ready;
    // Captures nothing and takes the body as a parameter: a coroutine keeps its parameters in its
    // frame, whereas captures would go with the lambda as soon as produce() returns.
    auto producing = [](std::shared_ptr<BackgroundBodyStream> body) -> boost::asio::awaitable<Chunk> {
      std::optional<Bytes> chunk = co_await body->next();
      if (!chunk) co_return nullptr;
      co_return std::make_shared<Bytes>(std::move(*chunk));
    };
    boost::asio::co_spawn(executor, producing(body), [ready](std::exception_ptr error, Chunk chunk) mutable {
      if (error) {
        ready.completeError(error);
      } else {
        ready.complete(std::move(chunk));
      }
    });
    return ready;
  };
  std::weak_ptr<int> life = backgroundLife;
  std::exception_ptr failure;
  std::optional<Completer<Chunk>> inFlight = produce();
  try {
    while (true) {
      // Emptied before waiting, so that after the loop inFlight has a value only if a chunk was
      // started and not yet waited for.
      Chunk chunk = co_await std::exchange(inFlight, std::nullopt)->wait();
      if (!chunk) break;
      // Started before the write and at most one at a time, because a stream's next() must not run
      // twice at once.
      inFlight = produce();
      co_await request->write(*chunk);
      // A body of an earlier offer can still finish a write after a new host has reset the
      // counter; those bytes must not be added to the new count.
      if (!life.expired() && backgroundDownloadCurrent(download)) {
        backgroundSentBytes += static_cast<std::int64_t>(chunk->size());
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The source is released only once no read is under way.
  if (inFlight) {
    // Reached when a write failed while the next chunk was being produced. An error from that
    // chunk is dropped, since the write's own error is already kept and is the one reported.
    try {
      co_await inFlight->wait();
    } catch (...) {
    }
  }
  co_await body->close();
  // Comes before closing the request, so a body that broke off is not closed here as if it were
  // complete.
  if (failure) std::rethrow_exception(failure);
  co_await request->close();
}

// ---------------------------------------------------------------------------------------------------------
// The receiver's progress, completion, receipts and retries

boost::asio::awaitable<bool> TransferSender::handleBackgroundHttpControl(const TransferControl& event) {
  // True means the message was dealt with. The two progress messages count as dealt with even when
  // nothing is hosted; a completion message outside hosting is left to others.
  if (event.controlType == "background_http_progress") {
    co_await applyBackgroundDownloadProgress(event.control);
    co_return true;
  }
  if (event.controlType == "background_http_network_progress") {
    applyBackgroundDownloadNetworkProgress(event.control);
    co_return true;
  }
  if (event.controlType == "all_complete_ack" && hostingBackgroundDownload) {
    co_await finishHostedTask();
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> TransferSender::finishHostedTask() {
  if (!hostingBackgroundDownload || !activeTask) co_return;
  TransferTask task = *activeTask;
  co_await finishBackgroundHttpSend(std::move(task));
}

// Marks files the receiver says it has in full. In a task of five files, a list of 3, 9 and a text
// marks file 3 alone: the others are passed over without rejecting the report.
boost::asio::awaitable<void> TransferSender::applyBackgroundDownloadProgress(boost::json::object control) {
  if (!hostingBackgroundDownload || !activeTask || pausedLocally || pausedByReceiver) co_return;
  const auto* digest = control.if_contains("manifestDigest");
  const auto* received = control.if_contains("received");
  // The digest ties the report to this exact list of files, as an index means nothing for another
  // list.
  if (!digest || !digest->is_string() || digest->get_string() != activeTask->manifestDigest) co_return;
  if (!received || !received->is_array() || received->get_array().empty() ||
      received->get_array().size() > kBackgroundPackMaxIndices) {
    co_return;
  }
  TransferFileEdit edit(activeTask->files);
  std::vector<std::int64_t> changed;
  for (const auto& item : received->get_array()) {
    if (!item.is_int64() && !item.is_uint64()) continue;
    // The JSON parser uses the unsigned kind for numbers too large for a signed one. Such a number
    // becomes -1 and is dropped by the range check.
    const std::int64_t index = item.is_int64() ? item.get_int64() : -1;
    if (index < 0 || index >= static_cast<std::int64_t>(edit.size())) continue;
    const TransferFile& current = edit[static_cast<std::size_t>(index)];
    // A file already marked as received is refused here, so repeating a report changes nothing.
    if (current.skipped || !canApplyTransferCheckpoint(current, current.size)) continue;
    TransferFile& file = edit.change(static_cast<std::size_t>(index));
    file = file.copyWith({.acknowledgedBytes = file.size, .disposition = TransferFileDisposition::received});
    changed.push_back(index);
  }
  // A report without news returns before the progress time is set, so it does not hold back the
  // next offer.
  if (changed.empty()) co_return;
  TransferFileList files = edit.finish();
  const bool allDone = std::ranges::all_of(*files, [](const TransferFile& file) {
    return file.skipped || sourceGone(file) || file.disposition == TransferFileDisposition::received ||
           file.disposition == TransferFileDisposition::completed;
  });
  activeTask =
      activeTask->copyWith({.files = std::move(files),
                            .status = allDone ? std::optional(TransferTaskStatus::saving) : std::nullopt},
                           now());
  // Keeps retryBackgroundHttpOffer quiet for a while, as the receiver is evidently downloading.
  backgroundReceiverProgressAt = clock.steadyNow();
  std::weak_ptr<int> life = backgroundLife;
  // Taken now, because the list is moved into the store call.
  const std::int64_t count = static_cast<std::int64_t>(changed.size());
  TransferTask stored = *activeTask;
  co_await store.persistFileUpdates(std::move(stored), std::move(changed));
  if (life.expired() || !activeTask) co_return;
  recordDiagnostics(*activeTask, TransferDiagnosticsEvent::HttpDownloadConfirmed{
                                     .files = count, .bytes = activeTask->acknowledgedBytes()});
  notifyListeners();
}

// Takes in how many bytes have reached the receiver and how fast. These figures are kept apart
// from the files: no file is acknowledged by them, and they do not delay the next offer.
void TransferSender::applyBackgroundDownloadNetworkProgress(const boost::json::object& control) {
  if (!hostingBackgroundDownload || !activeTask || pausedLocally || pausedByReceiver) return;
  const auto* digest = control.if_contains("manifestDigest");
  if (!digest || !digest->is_string() || digest->get_string() != activeTask->manifestDigest) return;
  // Numbers from the receiver are taken only when they are whole and in range (bytes) or finite and not
  // negative (rate); anything else fails the check rather than being cast.
  const auto* bytes = control.if_contains("receivedBytes");
  const auto* rate = control.if_contains("bytesPerSecond");
  if (!bytes || !rate) return;
  std::int64_t received = -1;
  if (bytes->is_int64()) {
    received = bytes->get_int64();
  } else if (bytes->is_uint64()) {
    return;  // above every task's size
  } else {
    return;
  }
  // With 1000 bytes to transfer, 1000 is accepted and 1001 is dropped.
  if (received < 0 || received > activeTask->transferableBytes()) return;
  // Stays negative when the rate is not a number, so the check below rejects that case as well.
  double perSecond = -1;
  if (rate->is_double()) {
    perSecond = rate->get_double();
  } else if (rate->is_int64()) {
    perSecond = static_cast<double>(rate->get_int64());
  } else if (rate->is_uint64()) {
    perSecond = static_cast<double>(rate->get_uint64());
  }
  if (!std::isfinite(perSecond) || perSecond < 0) return;
  // Written only after both values have passed, so a bad rate does not leave a new byte count
  // beside an old rate.
  backgroundNetworkReceivedBytes = received;
  backgroundNetworkRate = perSecond;
  backgroundNetworkProgressAt = clock.steadyNow();
  notifyListeners();
}

// Ends a task the receiver has downloaded, be it the active one or one known only from the store.
// Files are marked complete without individual confirmations, since the receiver's message covers
// the whole task.
boost::asio::awaitable<void> TransferSender::finishBackgroundHttpSend(TransferTask task) {
  const bool active = activeTask && activeTask->taskId == task.taskId;
  // The caller's copy may be older than the live task, which holds the latest confirmations.
  if (active) task = *activeTask;
  // Completion can be reported both by a control message and by a receipt; a task that has already
  // ended is left as it is.
  if (task.status == TransferTaskStatus::completed || task.status == TransferTaskStatus::canceled) co_return;
  TransferFileEdit edit(task.files);
  for (std::size_t i = 0; i < edit.size(); ++i) {
    const TransferFile& current = edit[i];
    if (sourceGone(current) || current.skipped ||
        current.disposition == TransferFileDisposition::deduplicated)
      continue;
    TransferFile& file = edit.change(i);
    file = file.copyWith({.acknowledgedBytes = file.size, .disposition = TransferFileDisposition::completed});
  }
  TransferFileList files = edit.finish();
  // The final status is drawn from the files as they now stand, since some may have been skipped
  // or lost their source.
  const TransferTaskStatus status = statusAfterTransferCompletion(*files);
  TransferTask finished =
      task.copyWith({.clearError = true, .files = std::move(files), .status = status}, now());
  if (active) {
    // Set before the store call suspends, so whatever runs meanwhile sees the finished task and no
    // longer a hosted one.
    activeTask = finished;
    stopBackgroundDownloadHost();
  }
  std::weak_ptr<int> life = backgroundLife;
  logInfo("Transfer " + finished.taskId + " downloaded by the receiver");
  co_await store.upsert(finished);
  if (life.expired() || disposed) co_return;
  // Another task can have become active during the write, and its connection must not be closed.
  if (activeTask && activeTask->taskId == finished.taskId) {
    closePeer();
    notifyListeners();
  }
}

// Finds the stored task a receiver's message refers to, but only if the origin is the very device
// the task was sent to: client id, device key and identity key must match, as must the manifest
// digest. An empty digest in the task matches nothing.
std::optional<TransferTask> TransferSender::verifiedBackgroundTask(const PeerEventOrigin& origin,
                                                                   const std::string& taskId,
                                                                   const std::string& manifestDigest) const {
  if (taskId.empty() || origin.fromClientId.empty()) return std::nullopt;
  std::optional<TransferTask> task = store.find(taskId);
  if (!task || task->direction != TransferDirection::outgoing ||
      task->status == TransferTaskStatus::canceled || task->destinationInstanceId != origin.fromClientId ||
      task->manifestDigest.empty() || task->manifestDigest != manifestDigest ||
      task->destinationDeviceKey != origin.deviceKey ||
      task->destinationIdentityPublicKey != origin.identityPublicKey) {
    return std::nullopt;
  }
  return task;
}

boost::asio::awaitable<void> TransferSender::handleBackgroundHttpReceipt(const BackgroundHttpReceipt& event) {
  // Completed tasks pass this check too. A receipt that is sent again is therefore acknowledged
  // again, though there is nothing left to finish.
  std::optional<TransferTask> task = verifiedBackgroundTask(event, event.taskId, event.manifestDigest);
  if (!task) {
    logDebug("Sender ignored a background download receipt it could not verify");
    co_return;
  }
  std::weak_ptr<int> life = backgroundLife;
  // Finished and stored first, acknowledged afterwards, so the receiver is not told of a
  // completion the store does not have yet.
  co_await finishBackgroundHttpSend(std::move(*task));
  if (life.expired()) co_return;
  try {
    auto acknowledging = signaling.acknowledgeBackgroundHttpReceipt(event.fromClientId, event.taskId);
    co_await std::move(acknowledging);
  } catch (const std::exception& error) {
    logDebug(std::string("Background download receipt not acknowledged: ") + error.what());
  }
}

boost::asio::awaitable<void> TransferSender::handleBackgroundHttpRetry(const BackgroundHttpRetry& event) {
  std::optional<TransferTask> task = verifiedBackgroundTask(event, event.taskId, event.manifestDigest);
  // A retry does not wake a paused task, and a completed one has nothing to resume.
  if (!task || task->status == TransferTaskStatus::completed || task->status == TransferTaskStatus::paused) {
    co_return;
  }
  if (activeTask && activeTask->taskId == task->taskId) {
    if (taskEnded() || !hostingBackgroundDownload) co_return;
    // Hosting is taken down first, so that requests under the old offer are refused while the task
    // goes through its interruption.
    stopBackgroundDownloadHost();
    co_await transitionAfterRecoverableInterruption("The receiving device requested to resume the transfer");
    co_return;
  }
  // A task that is not active has no host to stop; it is stored as waiting for a connection.
  TransferTask waiting = task->copyWith({.status = TransferTaskStatus::waitingConnection}, now());
  co_await store.persistTaskState(std::move(waiting));
}

}  // namespace marrobel::sending
