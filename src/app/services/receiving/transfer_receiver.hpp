#pragma once

// The receiving service: answers every transfer request, holds at most one request that waits for the
// user's decision and receives at most one incoming task at a time. The class is split by concern:
//   transfer_receiver.cpp          construction, the dispatch of peer events, status, display figures,
//   dispose transfer_receiver_intake.cpp   transfer requests: the lock, duplicates, merge, automatic
//   acceptance transfer_receiver_accept.cpp   acceptance and refusal, the first window, the transport choice
//   transfer_receiver_control.cpp  pause, resume, cancellation, interruption, failure, closing a session
//   transfer_receiver_peer.cpp     the answering WebRTC connection, its signals and channels, control sends
//   transfer_receiver_tcp.cpp      the direct-TCP listener of a session
//   transfer_receiver_upload.cpp   background-HTTP uploads (PUT) to the local HTTP server

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/file_chunk_cache.hpp"
#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/webrtc/webrtc_types.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/services/receiving/receive_directory_scan.hpp"
#include "app/services/transport/background_http_protocol.hpp"
#include "app/services/transport/transfer_rate_meter.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::hashing {
class FileFingerprintService;
class Sha256Session;
class SourceFileService;
struct SourceFileMetadata;
}  // namespace marrobel::hashing

namespace marrobel::platform {
class BackgroundLanTransfer;
class PreferenceStore;
}  // namespace marrobel::platform

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::peer {
class PeerMessenger;
}  // namespace marrobel::peer

namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::transport {
class LargeFileTcpServer;
}  // namespace marrobel::transport

namespace marrobel::signaling {
class LocalHttpRequest;
}  // namespace marrobel::signaling

namespace marrobel::webrtc {
class PeerConnection;
class DataChannel;
}  // namespace marrobel::webrtc

namespace marrobel::receiving {

class ReceiveStorageService;
class ReceivePublicationQueue;
class ReceivePartWriter;
class ReceivePublisher;

// A transfer request that waits for the user's decision. Made only by the receiver's intake.
struct IncomingTransferRequest {
  std::string senderClientId;
  std::string senderDeviceKey;
  std::string senderIdentityPublicKey;
  std::string senderPlatform = "unknown";
  // The incoming task (new or merged with a stored one), in status waiting_receiver.
  TransferTask task;
  // The sender answers live-photo digest requests.
  bool livePhotoDigest = false;
  // The request resumes a stored task whose save folder is known.
  bool hasPreviousSaveDirectory = false;
  // The request resumes a stored task that this device's user paused: never accepted automatically.
  bool wasPaused = false;
};

// The texts the receiver stores as a task's error message or sends to the sender (English; the screens
// translate them).
namespace receiver_text {
inline constexpr std::string_view kChooseFolder = "Choose a save folder before receiving";
inline constexpr std::string_view kSenderCanceled = "The sender canceled the transfer";
inline constexpr std::string_view kCanceled = "The receive task was canceled";
inline constexpr std::string_view kCanceledOrReplaced = "The receive task was canceled or replaced";
inline constexpr std::string_view kFolderUnavailable =
    "Could not access the selected folder. Connect the drive and choose a folder you can read and write to.";
inline constexpr std::string_view kDestinationUnavailable =
    "Could not prepare the destination. Choose another folder and try again.";
inline constexpr std::string_view kPublishFailed =
    "The file was received and verified but could not be saved to Photos or the Marrobel folder. Check "
    "storage and resume the transfer.";
inline constexpr std::string_view kStagingMissing =
    "The verified receive staging file is missing. Continue the task to receive this file again.";
inline constexpr std::string_view kSaveFailed =
    "Failed to save the received file. Continue the task to try again.";
inline constexpr std::string_view kLivePhotoIncomplete =
    "The Live Photo resources are incomplete. Continue the task to receive them again.";
inline constexpr std::string_view kWriteFailed =
    "Could not write to the destination. Check the drive, or choose another save location when resuming.";
inline constexpr std::string_view kInvalidData =
    "The received data is invalid. Continue the task to try again.";
inline constexpr std::string_view kReceiveFailed = "The receive task failed. Continue the task to try again.";
inline constexpr std::string_view kIndexMismatch = "The file index and ID do not match";
}  // namespace receiver_text

// The path with surrounding white space removed; ArgumentError("directoryPath", "Choose a save folder before
// receiving") when nothing is left.
std::string requireReceiveDirectoryPath(std::string_view path);
// The user text for a failure of a receive session.
std::string receiveFailureMessage(std::exception_ptr failure);

// The files of the receive folder named like `files` (their output names, else their names, in the receive
// form) that are regular files (never links) of one of the sizes offered under that name and not in
// `excludedPaths`, in name order. Failures give no candidate.
boost::asio::awaitable<std::vector<ReceiveDirectoryCandidate>> findDirectReceiveCandidates(
    std::string folder, std::set<std::string> excludedPaths, std::vector<TransferFile> files);

class TransferReceiver : public ChangeNotifier {
 public:
  static constexpr Duration kMaintenancePeriod = std::chrono::seconds(30);
  static constexpr Duration kDisplayTick = std::chrono::milliseconds(200);
  // A direct-TCP listener with no authenticated session this long after the answer is given up.
  static constexpr Duration kListenerPatience = std::chrono::seconds(60);
  // A live, unpaused session that hears nothing of its sender this long is given up.
  static constexpr Duration kSilenceLimit = std::chrono::seconds(120);
  static constexpr std::int64_t kFirstWindowFiles = 64;
  static constexpr std::int64_t kLaterWindowFiles = 512;

  // What makes the answering peer connection; by default a WebRTC connection on the core loop (the
  // executor's io_context).
  using PeerFactory = std::function<boost::asio::awaitable<std::shared_ptr<PeerConnection>>()>;

  TransferReceiver(boost::asio::any_io_executor executor, Clock& clock, BackgroundLanTransfer& background,
                   FileFingerprintService& fingerprints, PreferenceStore& preferences, TaskRepository& store,
                   PeerMessenger& signaling, SourceFileService& sourceFiles, ReceiveStorageService& storage,
                   TrustedDeviceRepository& trustedDevices);
  ~TransferReceiver() override;
  TransferReceiver(const TransferReceiver&) = delete;
  TransferReceiver& operator=(const TransferReceiver&) = delete;

  // ---- Read by the screens and the coordinator; changed only by the receiver.
  std::optional<IncomingTransferRequest> pendingRequest;
  // The incoming task being received; stays, with its final status, after the task ends.
  std::optional<TransferTask> activeTask;

  // Accepts the pending request into `directoryPath`. One acceptance at a time: calls while one runs get its
  // result, whatever their arguments. ArgumentError for an empty path (the request stays pending). With
  // `taskId`, only a pending request of that task is accepted: one that took its place while the call waited
  // stays pending for its own answer.
  boost::asio::awaitable<void> acceptPending(std::string directoryPath, bool trustSender = false,
                                             std::optional<std::string> taskId = std::nullopt);
  // Refuses the pending request ("user_rejected") and cancels its stored task.
  boost::asio::awaitable<void> rejectPending();
  bool canResumeLiveTask(std::string_view taskId) const;
  std::int64_t displayAcknowledgedBytes() const;
  std::int64_t displayNetworkReceivedBytes() const;
  double backgroundNetworkBytesPerSecond() const;

  boost::asio::awaitable<void> pause();
  boost::asio::awaitable<void> resume();
  boost::asio::awaitable<void> cancel();
  // Reconciles platform background downloads; there are none on this platform.
  boost::asio::awaitable<void> reconcileBackgroundTransfers();
  void handleBackgroundExecutionExpired(const std::string& taskId);
  void dispose() override;

  // Progress figures of the data path.
  std::int64_t writtenBytes() const { return writtenBytes_; }
  double writeBytesPerSecond() const { return writeBytesPerSecond_; }
  double networkBytesPerSecond() const { return networkBytesPerSecond_; }

  // Message handlers running now (tests wait for none).
  std::size_t runningHandlers() const { return runningHandlers_; }
  // Where direct-TCP listeners bind (every IPv4 interface; tests bind loopback).
  std::string tcpBindAddress = "0.0.0.0";
  PeerFactory peerFactory;

 private:
  friend class TransferReceiverTestAccess;

  // ---- Dispatch, status and display (transfer_receiver.cpp).
  void handleSignalingMessage(const PeerEvent& event);
  boost::asio::awaitable<void> dispatch(PeerEvent event);
  // Whether a routed event comes from the active task's sender, on a connection that proved the task's keys.
  bool fromActiveSender(const PeerEventOrigin& origin) const;
  bool otherTaskOwnsReceiver(std::string_view taskId) const;
  boost::asio::awaitable<void> updateStatus(TransferTaskStatus status);
  void notifyPreparedWindow();
  void notifyChange();
  void startPerformanceMonitor();
  void performanceTick();
  // Records that the sender was heard from, for the silence watchdog.
  void noteSenderActivity();
  void armSilenceWatchdog();
  bool isCurrent(std::uint64_t epoch) const { return !disposed_ && !canceled_ && epoch == sessionEpoch_; }
  // Stops a step resumed after its receiver was destroyed, before it touches a member: the failure unwinds to
  // handlers that check `alive_` themselves.
  static void ensureAlive(const std::weak_ptr<bool>& alive);
  bool taskEnded() const;
  DateTime now() const;
  void spawn(std::function<boost::asio::awaitable<void>()> operation, std::string what);

  // ---- Transfer requests (transfer_receiver_intake.cpp).
  boost::asio::awaitable<void> handleTransferRequest(TransferRequest event);
  boost::asio::awaitable<void> handleTransferRequestLocked(TransferRequest event);
  boost::asio::awaitable<void> acceptTrustedRequestIfPossible();
  void answer(const std::string& peer, const std::string& taskId, bool accepted,
              std::optional<std::string> reason);

  // ---- Acceptance and refusal (transfer_receiver_accept.cpp).
  boost::asio::awaitable<void> acceptPendingBody(std::string directoryPath, bool trustSender,
                                                 std::optional<std::string> taskId);
  void resetTaskState();
  void reserveSettledNames(const TransferFiles& files);
  // Plans the window after the first ones while reception runs; a failure of the session's own planning goes
  // to handleReceiveError.
  void startRemainingWindows(std::uint64_t epoch, bool resume,
                             std::optional<std::string> previousSaveDirectory, bool prioritizeFirstFile);
  // Makes the session's transport offer: a background-HTTP offer for an "iOS" sender, else a direct-TCP
  // listener; none when the sender's address is unknown or no listener could be bound.
  void chooseTransport(const std::string& senderPlatform, std::optional<boost::json::object>& tcpOffer,
                       std::optional<boost::json::object>& backgroundOffer);

  // ---- Control, cancellation, the end of a session (transfer_receiver_control.cpp).
  boost::asio::awaitable<void> handleTaskControl(TaskControl event);
  boost::asio::awaitable<void> handleControlPayload(boost::json::object control);
  boost::asio::awaitable<void> pauseFromRemote();
  boost::asio::awaitable<void> resumeFromRemote();
  boost::asio::awaitable<void> markRemoteSourceUnavailable(std::int64_t fileIndex, std::string fileId,
                                                           TransferFileDisposition disposition);
  // Queues a step of the active session on the receive chain; a step of an earlier session is dropped, a
  // failing one goes to handleReceiveError.
  boost::asio::awaitable<void> enqueueOnChain(std::function<boost::asio::awaitable<void>()> step);
  // The completion of one file and of the whole task, as the sender announces them.
  boost::asio::awaitable<void> completeFileFromSender(std::int64_t fileIndex, std::string fileId,
                                                      std::optional<std::string> sha256);
  boost::asio::awaitable<void> completeTaskFromSender();
  boost::asio::awaitable<void> cancelReceive(std::optional<std::string> remoteMessage);
  boost::asio::awaitable<void> cancelReceiveProper(bool tellSender);
  boost::asio::awaitable<void> cancelPendingReceive(IncomingTransferRequest request,
                                                    std::optional<std::string> remoteMessage);
  boost::asio::awaitable<void> cancelSavedReceive(TransferTask task, std::optional<std::string> message);
  boost::asio::awaitable<void> waitForCancellation();
  void startCancellation(std::function<boost::asio::awaitable<void>()> body);
  boost::asio::awaitable<void> fail(std::string message, bool incomplete = false);
  boost::asio::awaitable<void> markIncomplete(bool resumeRequested = false);
  void handleReceiveError(std::exception_ptr failure);
  boost::asio::awaitable<void> closePeer(bool flushOpenFile = true);
  boost::asio::awaitable<void> performClosePeer(bool flushOpenFile);
  boost::asio::awaitable<void> drainPausedReceive();

  // ---- The answering peer connection and control sends (transfer_receiver_peer.cpp).
  boost::asio::awaitable<std::shared_ptr<PeerConnection>> ensurePeer();
  boost::asio::awaitable<void> handleRemoteSignal(Signal event);
  void attachDataChannel(std::shared_ptr<DataChannel> channel);
  void sendControl(boost::json::object control);
  boost::asio::awaitable<void> sendControlAndWait(boost::json::object control);

  // ---- Direct TCP (transfer_receiver_tcp.cpp): the listener and its records, run on the receive chain.
  void bindDirectTcp(const std::string& address, std::optional<boost::json::object>& tcpOffer);
  void armListenerWatchdog();
  boost::asio::awaitable<void> tcpFileStart(std::int64_t fileIndex, std::int64_t offset, std::int64_t size);
  boost::asio::awaitable<void> tcpFileData(std::int64_t fileIndex, std::int64_t offset, ByteSpan bytes);
  boost::asio::awaitable<std::string> tcpFileFinish(std::int64_t fileIndex, std::string senderSha256);
  boost::asio::awaitable<void> tcpPack(ByteSpan frame);
  boost::asio::awaitable<void> tcpSessionEnd();

  // ---- Write path and completion (transfer_receiver_write.cpp, transfer_receiver_complete.cpp), shared by
  // every transport. Methods:
  // Checks `bytes` of file `fileIndex` against the file's expected offset, buffers or writes them into its
  // part file, hashes them, reports progress and stores checkpoints. The bytes are read before it returns.
  boost::asio::awaitable<void> processFilePayload(
      std::int64_t fileIndex, std::int64_t offset, ByteSpan bytes,
      std::optional<std::string> preverifiedSha256 = std::nullopt);
  // Applies one small-file batch frame (enable, file complete, flush, pack).
  boost::asio::awaitable<void> processSmallFileBatchFrame(ByteSpan frame,
                                                          bool sendBatchAcknowledgement = true);
  // Writes the buffered bytes of the current file and waits until every write handed on has landed.
  boost::asio::awaitable<void> flushPendingWrite();
  // Hands the buffered bytes of the current file to the file I/O workers once the write before them has
  // landed; returns while they are written and hashed, so that reception goes on meanwhile.
  boost::asio::awaitable<void> startPendingWrite();
  // Waits for the write handed on, then records it (offsets, progress, checkpoint). A failed write drops the
  // bytes buffered behind it and passes its failure on.
  boost::asio::awaitable<void> settleWriteInFlight();
  // Where file `fileId` continues: resume planning seeds the offsets it trusts before the first byte arrives.
  void seedReceiveOffset(std::int64_t fileIndex, const std::string& fileId, std::int64_t offset);
  // The bytes of the file at `fileIndex` of the active task written to its part (shown beside the stored
  // ones); each keeps writtenStamps_ with writtenOffsets_.
  void setWrittenOffset(std::int64_t fileIndex, const std::string& fileId, std::int64_t offset);
  void eraseWrittenOffset(std::int64_t fileIndex, const std::string& fileId);
  void clearWrittenOffsets();
  // Queues the publication of files a stored task verified but did not publish before it stopped.
  boost::asio::awaitable<void> restorePendingPublications();
  friend class TransferReceiverWriteAccess;
  // Whether a file written up to `offset` stores a checkpoint now, given the bytes its last one acknowledged.
  static bool shouldPersistReceiveCheckpoint(std::int64_t acknowledgedBytes, std::int64_t size,
                                             Duration sinceLastCheckpoint, std::int64_t offset);
  struct CompleteFileOptions {
    bool batched = false;
    bool deferPublication = false;
    bool reportVerificationStatus = true;
    bool sendAcknowledgement = true;
  };
  // Drops the write state of the previous task (at acceptance).
  void resetWriteState();
  // Ends the write state of a closing session: buffered bytes dropped, the part writer flushed (when asked)
  // and closed, the inline hash and the digests known before completion dropped.
  boost::asio::awaitable<void> closeWriteState(bool flushOpenFile);
  // Forgets what the write path knows of one file (its source became unavailable).
  boost::asio::awaitable<void> dropFileWriteState(std::int64_t fileIndex, const std::string& fileId);
  // The index of a file of the active task that reception may touch, or none.
  bool receivableIndex(std::int64_t fileIndex) const;
  std::int64_t expectedOffset(const TransferFile& file) const;
  // One file of the active task, changeable in place: the active task gets a list of its own for it. The
  // reference is valid until the active task's list is replaced.
  TransferFile& mutableFile(std::size_t index);
  void schedulePendingWriteFlush();
  boost::asio::awaitable<TransferFile> ensureReceivePartPrepared(std::int64_t fileIndex);
  boost::asio::awaitable<void> persistCheckpoint(std::int64_t fileIndex, std::string fileId,
                                                 std::int64_t offset);
  void updateSpeed();
  void addDirectTcpProgressMetrics(boost::json::object& message) const;
  void sendProgress(std::int64_t fileIndex, const std::string& fileId, std::int64_t offset);
  boost::asio::awaitable<void> discardInlineHash();
  boost::asio::awaitable<void> applySmallFilePack(const std::vector<SmallFilePackEntry>& entries,
                                                  bool sendBatchAcknowledgement);
  // Which of a pack's first entries had their bytes written into their parts by writeSmallPackParts, and the
  // first entry whose write failed, with why.
  struct SmallPackPartsWritten {
    std::vector<bool> written;
    std::optional<std::size_t> failedAt;
    std::exception_ptr failure;
  };
  boost::asio::awaitable<SmallPackPartsWritten> writeSmallPackParts(
      const std::vector<SmallFilePackEntry>& entries, std::size_t count);
  // Completion and publication (transfer_receiver_complete.cpp).
  boost::asio::awaitable<void> completeFile(std::int64_t fileIndex, std::string fileId,
                                            std::optional<std::string> expectedSha256,
                                            CompleteFileOptions options);
  // Publishes the files a pack verified, together.
  boost::asio::awaitable<void> publishPackFiles();
  boost::asio::awaitable<void> publishReceivedFile(std::int64_t fileIndex, std::string fileId,
                                                   std::string sha256, bool batched,
                                                   bool sendAcknowledgement);
  boost::asio::awaitable<std::string> fingerprintVerifiedReceiveSource(std::string fingerprint,
                                                                       std::int64_t size,
                                                                       std::string partPath);
  boost::asio::awaitable<void> queuePublication(std::int64_t fileIndex);
  boost::asio::awaitable<void> acknowledgeCompletedFile(std::int64_t fileIndex, std::string fileId,
                                                        bool batched);
  boost::asio::awaitable<void> flushCompletedFileBatch(bool sendAcknowledgement);
  boost::asio::awaitable<void> rememberCompletedFingerprint(std::string path, std::string fingerprint);
  // Remembers a published file's fingerprint with its metadata already read (none: nothing is remembered)
  // and counts it towards the next write of the cache, which is the caller's.
  void rememberStattedFingerprint(const std::string& path, const std::string& fingerprint,
                                  const std::optional<SourceFileMetadata>& metadata);
  boost::asio::awaitable<void> flushCompletedFingerprints();
  boost::asio::awaitable<void> completeTask();
  // After the final acknowledgement on the control channel: waits, briefly, for the sender to close the
  // connection, then closes the session if nothing else has.
  boost::asio::awaitable<void> awaitSenderFarewell();
  ReceivePublisher& publisher();
  // ---- end of write path and completion methods

  // ---- Data-channel reception methods (transfer_receiver_channel.cpp)
  friend class TransferReceiverChannelAccess;
  // Takes one binary message of the channel "data": counts it against the backlog bound and queues it on the
  // receive chain.
  void takeDataFrame(Bytes frame);
  // Applies one message of the channel "data": a file-data frame or a small-file batch frame.
  boost::asio::awaitable<void> processFrame(ByteSpan frame);
  // Starts the receiver_ready preparation once both channels are open, once per peer connection.
  void sendReadyIfPossible();
  boost::asio::awaitable<void> prepareAndSendReady();
  bool readySentThisSession() const { return readySent_ && readySentEpoch_ == sessionEpoch_; }
  bool readyPreparationRunning() const {
    return readyPreparation_ != 0 && readyPreparationEpoch_ == sessionEpoch_;
  }
  // ---- end of data-channel reception methods

  // ---- De-duplication methods (transfer_receiver_dedupe.cpp)
  friend class TransferReceiverDedupeAccess;
  // A file of the folder (or a finished file of the task) that may stand in for an incoming file.
  struct ReceiveExistingCandidate {
    std::string path;
    std::string name;
    std::optional<std::string> storageLabel;
  };
  // Key text ("size|fingerprint" or "size|sha256") to the candidates found under it, first found first.
  using CandidateIndex = std::map<std::string, std::vector<ReceiveExistingCandidate>>;
  // A sample fingerprint covers every byte of a file only up to this size; a larger file is matched only by
  // its SHA-256.
  static constexpr std::int64_t kWholeSampleBytes = 3 * 65536;
  static std::string dedupeKey(std::int64_t size, std::string_view value);
  // Fingerprints `candidates` of the wanted keys' sizes and enters those whose key is wanted (and which are
  // still the regular file the scan saw) in `fingerprintIndex`. The paths of the candidates that got a
  // fingerprint and passed.
  boost::asio::awaitable<std::set<std::string>> indexFingerprintCandidates(
      std::vector<ReceiveDirectoryCandidate> candidates, CandidateIndex& fingerprintIndex,
      std::set<std::string> wantedKeys);
  // Hashes candidates of the wanted sizes until each wanted digest of a size has one entry in `digestIndex`.
  boost::asio::awaitable<void> indexDigestCandidates(
      std::vector<ReceiveDirectoryCandidate> candidates,
      std::map<std::int64_t, std::set<std::string>> wantedDigests, CandidateIndex& digestIndex);
  // Deletes the part file at `path` (nothing for an empty path; only managed part names).
  boost::asio::awaitable<void> deletePartialFile(std::string path);
  // The answer of a negotiation: the task with the values the sender gave, the window to plan, the folder's
  // files the probes proved different, and the scan it used.
  struct FingerprintNegotiationResult {
    TransferTask task;
    std::int64_t windowEnd = 0;
    std::set<std::string> excludedPaths;
    bool prioritizeFirstFiles = false;
    std::shared_ptr<const ReceiveDirectoryScanResult> directoryScanSnapshot;
    std::shared_ptr<const std::set<std::int64_t>> directoryScanSnapshotRelevantSizes;
  };
  struct SignatureCandidate {
    std::string path;
    std::string name;
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
  };
  using SignatureValues = std::map<std::int64_t, std::optional<std::string>>;
  struct SignatureRequestWaiter {
    std::string kind;
    std::set<std::int64_t> pendingIndices;
    Completer<SignatureValues> completion;
  };
  static constexpr Duration kSignatureWait = std::chrono::seconds(60);
  // Asks the sender for content signatures of the window's files that have same-size files in the folder.
  boost::asio::awaitable<FingerprintNegotiationResult> negotiateFingerprints(
      TransferTask task, std::string folder, std::int64_t requestedWindowEnd, std::int64_t windowStart,
      bool livePhotoDigest, std::shared_ptr<const ReceiveDirectoryScanResult> directoryScanSnapshot = nullptr,
      std::shared_ptr<const std::set<std::int64_t>> directoryScanSnapshotRelevantSizes = nullptr,
      bool startReadyFilesEarly = false);
  boost::asio::awaitable<SignatureValues> requestSignatures(
      std::vector<std::int64_t> indices, std::string kind, TransferTask task,
      std::map<std::int64_t, std::vector<std::string>> candidateFingerprints = {});
  boost::asio::awaitable<SignatureValues> requestSignaturePage(
      const std::map<std::int64_t, std::vector<std::string>>& candidateFingerprints,
      std::vector<std::int64_t> page, std::string kind, std::int64_t offset, std::int64_t total,
      std::string senderClientId, const TransferTask& task);
  void handleSignatureResponse(const SignatureResponse& response);
  boost::asio::awaitable<std::map<std::int64_t, std::vector<std::string>>> livePhotoCandidateFingerprints(
      std::set<std::int64_t> sizes,
      const std::map<std::int64_t, std::vector<SignatureCandidate>>& candidates);
  // Completes every outstanding signature request with no values (pause, cancel).
  void completeSignatureWaiters();
  static bool shouldNegotiateSourceFingerprint(const TransferFile& file);
  static bool needsLivePhotoDigest(const TransferFile& file);
  // ---- end of de-duplication methods

  // ---- Background-HTTP uploads (transfer_receiver_upload.cpp): the sender PUTs each file, or a pack of
  // small files, to the local HTTP server; uploads are received one at a time on the upload chain.
  friend class TransferReceiverUploadAccess;
  // What a pack upload has received so far, for the sender's progress figures.
  struct UploadProgress {
    std::int64_t fileIndex = 0;
    std::vector<std::int64_t> packedFileIndices;
    std::int64_t receivedBytes = 0;
    std::string taskId;
  };
  // Takes the requests that name the active task (answers true); leaves every other one to other handlers.
  // `alive` is checked before anything else: the handler may be asked after the receiver is gone.
  boost::asio::awaitable<bool> handleBackgroundHttpRequest(
      std::weak_ptr<bool> alive, std::shared_ptr<signaling::LocalHttpRequest> request);
  // Runs `step` after every upload step queued before it; its failure goes back to this caller only.
  boost::asio::awaitable<void> serializeBackgroundUpload(std::function<boost::asio::awaitable<void>()> step);
  boost::asio::awaitable<void> runBackgroundUpload(std::shared_ptr<signaling::LocalHttpRequest> request,
                                                   std::int64_t fileIndex, std::string taskId);
  boost::asio::awaitable<void> receiveBackgroundUpload(std::shared_ptr<signaling::LocalHttpRequest> request,
                                                       std::int64_t fileIndex, std::string taskId);
  boost::asio::awaitable<void> receiveBackgroundPackUpload(
      std::shared_ptr<signaling::LocalHttpRequest> request, std::int64_t fileIndex, std::string taskId);
  // Waits until file `fileIndex` lies in a planned window; StateError when the planning stops first.
  boost::asio::awaitable<void> waitForPreparedFile(std::int64_t fileIndex, std::string taskId);
  // StateError unless the upload of `taskId` may go on.
  void requireBackgroundUploadTask(const std::string& taskId) const;
  // Empties the file's part and sets the file back to pending, so the upload writes it from byte 0.
  boost::asio::awaitable<bool> resetBackgroundReceivePart(std::int64_t fileIndex, std::string taskId);
  // Completes the task when every file has arrived over uploads and every window is planned.
  boost::asio::awaitable<void> finishBackgroundUploadIfReady(std::string taskId);
  // Queues the completion check behind the uploads (after the last window is planned).
  void queueBackgroundUploadCompletionCheck(const std::string& taskId);
  void recordBackgroundHttpReceiveProgress(const UploadProgress& progress);
  void clearBackgroundHttpReceiveProgress(const std::string& taskId,
                                          const std::vector<std::int64_t>& indices);
  void sendBackgroundHttpNetworkProgress(const TransferTask& task);
  static bool hasBackgroundDownloadedFile(const TransferFile& file);
  // Answers the upload being received with 409 and closes it (cancel, a superseded paused task).
  void interruptBackgroundUpload();
  // ---- end of background-HTTP upload methods

  // ---- Planning and resume methods (transfer_receiver_plan.cpp, transfer_receiver_resume.cpp)
  // One planned window: its files with the decisions, and its plan.
  struct ReceivePlan {
    std::int64_t windowStart = 0;
    std::vector<TransferFile> windowFiles;
    ReceiverTransferPlan plan;
    // `onto` with the window's files replaced by the planned ones; files outside the window stay as `onto`
    // has them (reception may have changed them meanwhile).
    TransferTask applyTo(const TransferTask& onto, DateTime now) const;
  };
  // The verdict on one finished file of a resumed task.
  struct FinishedReceiveValidation {
    bool valid = false;
    // Computed while a file was validated by its SHA-256 (none otherwise).
    std::optional<std::string> fingerprint;
  };
  // Plans files [windowStart, windowEnd) of `task` in its save folder, which the task has not used before or
  // which is treated as new: finished files still present stay finished, files whose source is gone are
  // skipped, every other file gets a unique output name and, unless it never started, its part file.
  boost::asio::awaitable<ReceivePlan> prepareDestination(
      TransferTask task, std::int64_t windowEnd, std::set<std::string> excludedPaths,
      std::shared_ptr<const ReceiveDirectoryScanResult> directoryScan,
      std::shared_ptr<const std::set<std::int64_t>> directoryScanSizes,
      std::optional<std::string> previousSaveDirectory, std::int64_t windowStart,
      bool trustInitialDirectoryScan = false);
  // Plans files [windowStart, windowEnd) of `task` in the save folder it used before: finished files are
  // checked, verified files left unpublished keep their part only when it hashes right, part files continue
  // from a safe offset. Names stay as recorded.
  boost::asio::awaitable<ReceivePlan> prepareResumeDestination(
      TransferTask task, std::int64_t windowEnd, std::optional<std::string> previousSaveDirectory,
      std::int64_t windowStart);
  // Whether each finished file of `indices` is still where `files` say, with its size and content.
  boost::asio::awaitable<std::map<std::int64_t, FinishedReceiveValidation>> validateFinishedReceiveFiles(
      std::vector<TransferFile> files, std::vector<std::int64_t> indices);
  // Plans the windows after `preparedThrough_` one after another, stores each window's files and sends its
  // plan to the sender.
  boost::asio::awaitable<void> prepareRemainingWindows(std::uint64_t epoch, bool resume,
                                                       std::optional<std::string> previousSaveDirectory,
                                                       bool prioritizeFirstFile);
  // Waits at most a second while the first file that still needs data is being received.
  boost::asio::awaitable<void> giveFirstReceivePriority(std::string taskId);
  // A plan over `plan`'s window built from the files' current dispositions, for background uploads.
  ReceiverTransferPlan currentBackgroundUploadPlan(const TransferTask& task,
                                                   const ReceiverTransferPlan& plan) const;
  // Whether a finished file is still where its record points, with its recorded size.
  boost::asio::awaitable<bool> existingTaskPublicationIsAvailable(TransferFile file);
  // Whether the planning of `taskId` in session `epoch` is to stop.
  bool planningStopped(std::uint64_t epoch, const std::string& taskId) const;
  // ---- end of planning and resume methods

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  [[maybe_unused]] BackgroundLanTransfer& background_;
  FileFingerprintService& fingerprints_;
  [[maybe_unused]] PreferenceStore& preferences_;
  TaskRepository& store_;
  PeerMessenger& signaling_;
  SourceFileService& sourceFiles_;
  ReceiveStorageService& storage_;
  TrustedDeviceRepository& trustedDevices_;

  Subscription messageSubscription_;
  TimerHandle maintenanceTimer_;
  bool disposed_ = false;
  std::size_t runningHandlers_ = 0;
  // Keeps the handlers' view of the receiver: a handler resumed after the receiver is gone stops.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // The request lock.
  bool requestLocked_ = false;
  std::optional<std::string> lockedTaskId_;
  std::optional<std::string> lockedSenderClientId_;
  std::optional<std::string> lockedManifestDigest_;

  // The session. Every acceptance and every close moves the epoch on; work queued for an earlier epoch stops.
  std::uint64_t sessionEpoch_ = 0;
  std::optional<std::string> senderClientId_;
  bool localPaused_ = false;
  bool remotePaused_ = false;
  bool canceled_ = false;
  bool sessionClosed_ = true;
  bool receiveErrorHandled_ = false;
  bool signalingControl_ = false;
  bool smallFileBatching_ = false;
  bool tcpReceptionFinished_ = false;
  bool tcpDataSeen_ = false;
  std::unique_ptr<LargeFileTcpServer> tcpServer_;
  std::optional<BackgroundHttpOffer> backgroundOffer_;
  std::optional<std::string> backgroundPeerAddress_;
  std::unique_ptr<ReceivePublicationQueue> publicationQueue_;

  std::shared_ptr<PeerConnection> peer_;
  std::shared_ptr<DataChannel> controlChannel_;
  std::shared_ptr<DataChannel> dataChannel_;
  std::vector<IceCandidate> pendingCandidates_;
  bool remoteDescriptionSet_ = false;

  // Planning.
  std::int64_t preparedThrough_ = 0;
  std::map<std::int64_t, ReceiverTransferPlan> windowPlans_;
  std::optional<ReceiverTransferPlan> acceptedPlan_;
  std::optional<Completer<void>> remainingWindows_;
  std::optional<Completer<void>> preparedWindowWaiter_;
  // Output names taken so far, per folder of the relative paths ("" for the save folder itself).
  std::map<std::string, std::set<std::string>> reservedNames_;

  // Running operations.
  SharedOperation<void> accepting_;
  SharedOperation<void> closing_;
  std::optional<Completer<void>> canceling_;
  // Set while a finished task's connection stays open after "all_complete_ack", until the sender closes it:
  // channels are separate streams, so a close of ours could overtake the acknowledgement.
  std::optional<Completer<void>> senderFarewell_;
  SerialQueue receiveChain_;

  // Progress and the display monitor.
  std::map<std::string, std::int64_t> writtenOffsets_;
  FileChunkStamps writtenStamps_;
  // displayAcknowledgedBytes by chunk of the active task's list.
  mutable FileChunkCache<std::int64_t> displaySums_;
  std::int64_t writtenBytes_ = 0;
  std::int64_t networkBytes_ = 0;
  double writeBytesPerSecond_ = 0;
  double networkBytesPerSecond_ = 0;
  TransferRateMeter writeRate_;
  TransferRateMeter networkRate_;
  std::optional<SteadyTime> lastWriteAt_;
  TimerHandle performanceTimer_;
  int performanceTicks_ = 0;
  std::int64_t lastNotifiedWrittenBytes_ = 0;
  bool refreshingPerformance_ = false;
  std::map<std::int64_t, std::int64_t> uploadInFlightBytes_;
  std::optional<SteadyTime> uploadProgressAt_;
  double uploadBytesPerSecond_ = 0;

  // Watchdogs of a live session.
  SteadyTime lastSenderActivity_{};
  TimerHandle silenceWatchdog_;
  TimerHandle listenerWatchdog_;
  bool tcpSessionSeen_ = false;

  // ---- Write path and completion state
  Bytes pendingWrite_;
  TimerHandle pendingWriteTimer_;
  std::optional<std::int64_t> pendingWriteFileIndex_;
  std::string pendingWriteFileId_;
  std::int64_t pendingWriteEnd_ = 0;
  std::shared_ptr<ReceivePartWriter> partWriter_;
  std::string partWriterFileId_;
  // The one write on the file I/O workers, with what is recorded once it has landed.
  struct WriteInFlight {
    std::string taskId;
    std::int64_t fileIndex = 0;
    std::string fileId;
    std::int64_t end = 0;
    std::shared_ptr<const Bytes> bytes;
    std::shared_ptr<ReceivePartWriter> writer;
    Completer<void> done;
  };
  std::shared_ptr<WriteInFlight> writeInFlight_;
  boost::asio::awaitable<void> recordWrite(const WriteInFlight& write);
  // Waits for the write in flight without recording it (a closing session, a dropped file).
  boost::asio::awaitable<void> abandonWriteInFlight();
  std::string inlineHashFileId_;
  std::shared_ptr<Sha256Session> inlineHashSession_;
  std::map<std::string, std::string> verifiedDigests_;
  // Parts a pack wrote whole in one job this session, with the length that job left them at: their
  // completion need not ask the disk again.
  std::map<std::string, std::int64_t> wholePartLengths_;
  std::map<std::string, std::string> wholeFileFingerprints_;
  std::map<std::string, std::int64_t> receivedOffsets_;
  std::map<std::string, SteadyTime> checkpointTimes_;
  std::map<std::string, SteadyTime> progressTimes_;
  bool packing_ = false;
  bool largeTcpFileActive_ = false;
  struct PackPublication {
    std::int64_t fileIndex = 0;
    std::string fileId;
    std::string sha256;
    bool sendAcknowledgement = true;
  };
  std::vector<PackPublication> packPublications_;
  std::vector<std::int64_t> pendingBatchAckIndices_;
  std::vector<std::string> pendingBatchAckFileIds_;
  int unflushedFingerprints_ = 0;
  std::shared_ptr<ReceivePublisher> publisher_;
  // ---- end of write path and completion state

  // ---- Data-channel reception state
  // The data channel has no backpressure of its own: frames wait on the receive chain as they arrive. Beyond
  // this many bytes waiting (four times the sender's window) the session fails instead of growing memory.
  static constexpr std::int64_t kMaxQueuedFrameBytes = 32 * 1024 * 1024;
  // Bytes of data-channel frames queued on the receive chain and not yet applied, for the session
  // `frameQueueEpoch_`; a later session starts from zero.
  std::int64_t queuedFrameBytes_ = 0;
  std::uint64_t frameQueueEpoch_ = 0;
  bool frameBacklogExceeded_ = false;
  // receiver_ready went out on the peer connection of session `readySentEpoch_` (closing a peer moves the
  // epoch on, so a new connection announces itself again).
  bool readySent_ = false;
  std::uint64_t readySentEpoch_ = 0;
  // The running receiver_ready preparation (0 for none) and the session it belongs to.
  std::uint64_t readyPreparation_ = 0;
  std::uint64_t readyPreparationEpoch_ = 0;
  std::uint64_t readyPreparations_ = 0;
  // ---- end of data-channel reception state

  // ---- De-duplication state
  std::map<std::string, SignatureRequestWaiter> signatureWaiters_;
  std::uint64_t signatureRequestCounter_ = 0;
  // The sender of the active task answers live-photo digest requests.
  bool livePhotoDigest_ = false;
  // ---- end of de-duplication state

  // ---- Background-HTTP upload state
  std::uint64_t backgroundHttpHandlerId_ = 0;
  Subscription downloadProgressSubscription_;
  bool backgroundUploadStarted_ = false;
  SerialQueue backgroundUploadChain_;
  // The request of the upload being received, while it runs.
  std::shared_ptr<signaling::LocalHttpRequest> activeUploadResponse_;
  // ---- end of background-HTTP upload state

  // ---- Planning and resume state
  // ---- end of planning and resume state
};

}  // namespace marrobel::receiving
