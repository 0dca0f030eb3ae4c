#pragma once

// The sending service: one outgoing session at a time, from the offer of a stored task through the
// receiver's answer and its preparation windows to the end of the session. The class is split by concern:
//   transfer_sender.cpp          construction, starts, the end of a session (interruption, failure, release)
//   transfer_sender_events.cpp   the event chain, the dispatch of peer events, the receiver's answer
//   transfer_sender_plans.cpp    receiver plans, later windows and the wait for a file's window
//   transfer_sender_channel.cpp  the WebRTC connection, flow control and the performance monitor
//   transfer_sender_loop.cpp     the send loop: frames, packs, acknowledgements
//   transfer_sender_control.cpp  the receiver's control messages, pause, resume and cancel
//   transfer_sender_tcp.cpp      direct TCP
//   transfer_sender_background.cpp  hosting background downloads for the receiver

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/models/file_chunk_cache.hpp"
#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/webrtc/webrtc_types.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/sending/send_channel.hpp"
#include "app/services/sending/transfer_diagnostics.hpp"
#include "app/services/transport/background_http_protocol.hpp"
#include "app/services/transport/transfer_performance.hpp"
#include "app/services/transport/transfer_rate_meter.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/services/sending/imports.hpp"

namespace marrobel::hashing {
class FileFingerprintService;
class SourceFileService;
struct SmallSourceContent;
}  // namespace marrobel::hashing

namespace marrobel::platform {
class BackgroundLanTransfer;
}  // namespace marrobel::platform

namespace marrobel::webrtc {
class PeerConnection;
}  // namespace marrobel::webrtc

namespace marrobel::transport {
class LargeFileTcpClient;
class TcpFileReceipt;
}  // namespace marrobel::transport

namespace marrobel::models {
struct ReceiverTransferPlan;
}  // namespace marrobel::models

namespace marrobel::peer {
class PeerMessenger;
}  // namespace marrobel::peer

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::sending {

class SignatureResponder;
class TransferDiagnosticsLog;
struct BackgroundDownload;
struct BackgroundBodyStream;

// A signaling error that a reconnection can mend: only "target_unavailable".
bool isRecoverableSignalingError(std::string_view code);
// An undelivered offer that a reconnection can mend: "receiver_offline", "manifest_interrupted",
// "manifest_timeout".
bool isRecoverableTransferUnavailableReason(std::string_view reason);

// The texts the sender stores as a task's error message (English; the screens translate them).
namespace sender_text {
inline constexpr std::string_view kBusyStart = "Finish or pause the current transfer first";
inline constexpr std::string_view kWaitingForReconnect = "Waiting for the device to reconnect";
inline constexpr std::string_view kRejectedPrefix = "The receiver rejected the transfer: ";
inline constexpr std::string_view kUnknownReason = "Unknown reason";
inline constexpr std::string_view kNotAccepted = "The other device did not accept this transfer";
inline constexpr std::string_view kTaskConflict =
    "The other device already holds a transfer with this identifier from another device";
inline constexpr std::string_view kNoPlan = "The receiver did not return a valid resume plan";
inline constexpr std::string_view kInvalidPlanPrefix = "The receiver returned an invalid resume plan: ";
inline constexpr std::string_view kInvalidWindow = "The receiver returned an invalid preparation window";
inline constexpr std::string_view kConnectionFailedPrefix = "The connection failed: ";
inline constexpr std::string_view kCanceledByPeer = "The other device canceled the transfer";
inline constexpr std::string_view kWindowTimeout =
    "Timed out waiting for the receiver to prepare more files. Resume from Transfers.";
}  // namespace sender_text

class TransferSender : public ChangeNotifier {
 public:
  // The receiver has this long to answer after the offer and again after its delivery.
  static constexpr Duration kResponseTimeout = std::chrono::seconds(30);
  // While an authenticated connection to the receiver is open, the response timer re-arms instead of
  // interrupting, until this long after the receiver's last message (its user may take a while to decide;
  // its de-duplication hashes files meanwhile).
  static constexpr Duration kResponsePatience = std::chrono::minutes(10);
  // The wait for the receiver's next preparation window, and the interval of plan requests within it.
  static constexpr Duration kWindowTimeout = std::chrono::seconds(60);
  static constexpr Duration kPlanRequestInterval = std::chrono::seconds(3);

  TransferSender(boost::asio::any_io_executor executor, Clock& clock, TaskRepository& store,
                 PeerMessenger& signaling, SourceFileService& sourceFiles, BackgroundLanTransfer& background,
                 FileFingerprintService& fingerprints, SignatureResponder& signatureResponder);
  ~TransferSender() override;
  TransferSender(const TransferSender&) = delete;
  TransferSender& operator=(const TransferSender&) = delete;

  // ---- Read by the screens and the deferred-delivery coordinator; changed only by the sender.
  // The task of the current or last session; stays after the session until the next start.
  std::optional<TransferTask> activeTask;
  // From the start of a session until the offer is confirmed delivered, answered, or the session released.
  bool awaitingReceiverResponse = false;
  // The de-duplication work in progress (none when idle), items done and items in all.
  std::optional<std::string> preparationLabel;
  std::int64_t preparationCompleted = 0;
  std::int64_t preparationTotal = 0;
  TransferPerformance performance = TransferPerformance::idle();
  double sendBytesPerSecond = 0;
  double receiverWriteBytesPerSecond = 0;
  // The first file index the receiver has not prepared yet; no file at or above it is sent.
  std::int64_t preparedThrough = 0;
  // The sources of the next pack, read while the pack before it is on its way over direct TCP.
  struct PackReadAhead {
    std::vector<std::pair<std::string, std::int64_t>> reads;
    Completer<std::vector<SmallSourceContent>> contents;
  };
  std::optional<PackReadAhead> packReadAhead;

  // Starts a session for the task: offers it to its receiver and completes once the offer has been handed
  // to the signaling client. While a start runs, every call gets that start's result. Fails with the state
  // error "Finish or pause the current transfer first" while another task needs a live session.
  boost::asio::awaitable<void> startOrResume(TransferTask task);
  // Reconciles platform background uploads; there are none on this platform.
  boost::asio::awaitable<void> reconcileBackgroundTransfers() { co_return; }
  // Pauses the active session on this device; the connection stays open. Nothing happens without an active
  // task, when it is completed or canceled, or when this device already paused it.
  boost::asio::awaitable<void> pause();
  // Continues a session paused on this device on its open connection, when canResumeLiveTask holds for it;
  // otherwise nothing happens (startOrResume offers the task afresh).
  boost::asio::awaitable<void> resume();
  // Cancels the active task and ends its session, in any status but completed or canceled.
  boost::asio::awaitable<void> cancel();
  // Whether resume() can continue the task with this identifier on its live path.
  bool canResumeLiveTask(const std::string& taskId) const;
  // The bytes of the active task the receiver confirmed, for display: the files whose source is available.
  std::int64_t displayAcknowledgedBytes() const;
  // The bytes of one file confirmed in this session or stored, between its stored bytes and its size.
  std::int64_t displayAcknowledgedBytesFor(const TransferFile& file) const;
  // Stamps, by chunk of the active task's file list, that change whenever the confirmed bytes of a file in
  // the chunk change beside the list: a reader of displayAcknowledgedBytesFor walks again only such chunks
  // and the ones the list replaced.
  const FileChunkStamps& displayStamps() const { return displayStamps_; }
  // The receiver's reported background-download byte count and rate, while hosting and not paused.
  std::int64_t displayNetworkReceivedBytes() const;
  double backgroundNetworkBytesPerSecond() const;
  // Ends the service: nothing acts, stores or notifies afterwards.
  void dispose() override;

  // Peer events waiting in the chain or being handled.
  std::size_t pendingEvents() const { return messageChain.pendingCount(); }
  // Completes once every event received before it is awaited has been handled.
  boost::asio::awaitable<void> eventsHandled();

 private:
  friend class TransferSenderTestAccess;

  // ---- Sessions (transfer_sender.cpp).
  boost::asio::awaitable<void> runStart(TransferTask task);
  void resetSession();
  void armReceiverResponseTimeout(const std::string& taskId);
  void onReceiverResponseTimeout(std::uint64_t session, const std::string& taskId);
  // A failure that a reconnection can mend: waiting_connection with the reason, or paused (no text) while
  // a pause holds or, unless a resume was asked for, the task already is paused.
  boost::asio::awaitable<void> transitionAfterRecoverableInterruption(std::string reason,
                                                                      bool resumeRequested = false);
  boost::asio::awaitable<void> waitForConnection();
  // A refusal or error: incomplete (or failed) with the message.
  boost::asio::awaitable<void> fail(std::string message, bool incomplete = false);
  // Releases the session's resources; the task and the pause flags stay.
  void closePeer();
  // True while `session` is the current session and the service lives.
  bool isCurrent(std::uint64_t session) const { return !disposed && session == sessionGeneration; }
  // The active task is completed or canceled: late failures leave it alone.
  bool taskEnded() const;
  DateTime now() const;

  // ---- Peer events (transfer_sender_events.cpp).
  void enqueueEvent(const PeerEvent& event);
  boost::asio::awaitable<void> handleSignalingMessage(PeerEvent event);
  // Whether an event of a peer comes from the active task's receiver, with the keys recorded for it.
  bool fromTaskReceiver(const PeerEventOrigin& origin) const;
  void noteReceiverMessage();
  boost::asio::awaitable<void> handleDelivered(const TransferRequestDelivered& event);
  boost::asio::awaitable<void> handleUnavailable(const TransferUnavailable& event);
  boost::asio::awaitable<void> handleResponse(const TransferResponse& event);
  boost::asio::awaitable<void> handleSignatureRequest(const SignatureRequest& event);
  boost::asio::awaitable<void> handleTaskControl(const TaskControl& event);
  boost::asio::awaitable<void> handleError(const PeerErrorEvent& event);
  // ---- WebRTC data channels: the connection, flow control, the performance monitor
  // (transfer_sender_channel.cpp) and the send loop (transfer_sender_loop.cpp).
  boost::asio::awaitable<void> createPeer();
  boost::asio::awaitable<void> handleRemoteSignal(const Signal& event);
  // Drops the session's data-path state when a session starts.
  void resetDataPathState();
  // Releases the session's data path (channels, connection, waiters, meters) when a session ends.
  void releaseDataPath();

 public:
  // The addresses the WebRTC connections gather their candidates on; empty (the default): every interface
  // address. Tests name 127.0.0.1.
  void setDataChannelAddresses(std::vector<std::string> addresses) {
    dataChannelAddresses = std::move(addresses);
  }

 private:
  friend class DataChannelTestAccess;
  // One file sent and not yet acknowledged by the receiver.
  struct PendingFileCompletion {
    std::int64_t fileIndex = 0;
    std::string fileId;
    std::int64_t size = 0;
    Completer<void> completer;
  };

  // The connection (transfer_sender_channel.cpp).
  void handleControlMessage(std::uint64_t session, const webrtc::DataChannelMessage& message);
  void onConnectionState(std::uint64_t session, webrtc::PeerConnectionState state);
  void onChannelClosed(std::uint64_t session, bool control);
  void onConnectTimeout(std::uint64_t session);
  // The session's data-path failure as its recoverable interruption (no-op once the session changed).
  void interruptSession(std::uint64_t session, std::string reason);
  // Flow control and pause.
  void onBufferedAmount(std::uint64_t amount);
  void completeBackpressureIfReady();
  boost::asio::awaitable<void> waitForBackpressure(SendChannel& channel);
  boost::asio::awaitable<std::int64_t> readBufferedAmount(SendChannel& channel);
  boost::asio::awaitable<void> waitForReceiverWindow(std::int64_t start, const std::string& fileId,
                                                     std::int64_t offset);
  // Waits for `waiter` until it completes or `limit` passes; true when it completed.
  boost::asio::awaitable<bool> waitAtMost(const Completer<void>& waiter, Duration limit);
  // The state failure of a wait that outlived its session.
  [[noreturn]] void throwSessionEnded() const;
  bool stopRequested(std::uint64_t session) const { return canceled || sessionClosed || !isCurrent(session); }
  // The performance monitor.
  void updateSpeed();
  void startPerformanceMonitor();
  void onPerformanceTick();
  boost::asio::awaitable<void> refreshPerformance();

  // The seam for the receiver's control messages (their parsing lives with the other control messages):
  // `receiver_ready`; counts once per session and only from the session's own control channel.
  boost::asio::awaitable<void> onReceiverReady(bool smallFileBatch,
                                               std::optional<boost::json::object> directTcpOffer,
                                               bool fromControlChannel);
  // A file's completion acknowledged (`file_complete_ack`, or one id of `file_complete_batch_ack`).
  void onFileAcknowledged(const std::string& fileId);
  void onAllCompleteAcknowledged();
  // Wakes the waits for the receiver's progress.
  void notifyReceiverProgress();
  // Completes the pending write confirmation of the file.
  void completeWriteConfirmation(const std::string& fileId);
  // The state of the connection and its channels, for the control messages.
  bool hasPeerConnection() const;
  bool controlChannelExists() const;
  bool controlChannelOpen() const;
  bool dataChannelOpen() const;
  // Sends the text on the control channel; throws what the channel's send throws.
  boost::asio::awaitable<void> sendOnControlChannel(std::string text);

  // The send loop (transfer_sender_loop.cpp).
  void startSendingFiles();
  // Ends the session's loop and waits until it has stopped.
  boost::asio::awaitable<void> finishSendLoop();
  boost::asio::awaitable<void> sendFiles(std::uint64_t session);
  boost::asio::awaitable<void> runSendLoop(std::uint64_t session);
  boost::asio::awaitable<void> sendSingleFile(std::uint64_t session, std::int64_t index);
  // The index after the last file the pack carried; none when no pack could be made.
  boost::asio::awaitable<std::optional<std::int64_t>> sendPack(std::uint64_t session, std::int64_t index);
  boost::asio::awaitable<void> finishTransfer(std::uint64_t session);
  boost::asio::awaitable<std::vector<SmallFilePackEntry>> prepareSmallFilePack(
      const TransferTask& task, std::int64_t startIndex, bool allowPreviouslyTransferred = false,
      std::optional<std::int64_t> endIndexExclusive = std::nullopt, std::int64_t maximumFileBytes = 65536,
      std::int64_t maximumFiles = 32, std::int64_t maximumFrameBytes = 262144,
      std::optional<std::int64_t> preparedThroughOverride = std::nullopt);
  static std::optional<SmallFilePackEntry> packEntryFromContent(const TransferFile& file, std::int64_t index,
                                                                SmallSourceContent content);
  // The run of files a pack from `startIndex` may hold, known from the task alone (the arguments as above).
  std::vector<std::pair<TransferFile, std::int64_t>> smallFilePackCandidates(
      const TransferTask& task, std::int64_t startIndex, bool allowPreviouslyTransferred = false,
      std::optional<std::int64_t> endIndexExclusive = std::nullopt, std::int64_t maximumFileBytes = 65536,
      std::int64_t maximumFiles = 32, std::int64_t maximumFrameBytes = 262144,
      std::optional<std::int64_t> preparedThroughOverride = std::nullopt) const;
  // Starts reading the sources of the pack that would start at `startIndex`; the pack prepared next takes
  // them when it holds exactly those files, and reads its own otherwise.
  void startPackReadAhead(std::int64_t startIndex);
  // Waits for a read started ahead that no pack took, and forgets it.
  boost::asio::awaitable<void> settlePackReadAhead();
  boost::asio::awaitable<void> markSourceUnavailable(std::int64_t index, TransferFileDisposition disposition);
  boost::asio::awaitable<void> drainFileCompletionsToWindow(std::uint64_t session);
  boost::asio::awaitable<void> drainAllFileCompletions(std::uint64_t session);
  boost::asio::awaitable<void> drainOldestFileCompletion(std::uint64_t session);
  boost::asio::awaitable<void> flushSmallFileCompletionBatch(std::uint64_t session);
  boost::asio::awaitable<void> sendSmallFileBatchFrame(std::uint64_t session, Bytes frame);
  // Sends one message on the data channel within the send time-out.
  boost::asio::awaitable<void> sendDataMessage(SendChannel& channel, ByteSpan message);
  // A control message on the control channel, or over signaling while control runs there.
  boost::asio::awaitable<void> sendLoopControl(boost::json::object message);
  void abortPendingAcknowledgements(const std::string& message);
  // ---- end of the data-channel members.

  // ---- Receiver control, pause and resume (transfer_sender_control.cpp).
  boost::asio::awaitable<void> handleControlPayload(const TransferControl& event);
  // Dispatches one control message of the receiver by its "type", starting its handler without waiting for
  // it. `fromControlChannel` tells the session's control channel from a relay over signaling.
  void handleControlPayload(const boost::json::object& control, bool fromControlChannel);
  boost::asio::awaitable<void> pauseFromRemote();
  boost::asio::awaitable<void> resumeFromRemote();
  boost::asio::awaitable<void> applyCheckpoint(std::int64_t fileIndex, std::string fileId,
                                               std::int64_t offset);
  // A progress report; the rates and the pending byte count are none when not given as usable numbers.
  struct LiveReceiverProgress {
    std::int64_t fileIndex = -1;
    std::string fileId;
    std::int64_t offset = 0;
    std::optional<double> networkBytesPerSecond;
    std::optional<double> writeBytesPerSecond;
    std::optional<std::int64_t> pendingReceiveBytes;
  };
  void applyLiveReceiverProgress(const LiveReceiverProgress& progress);
  // Sends a control message to the receiver: over signaling for a session whose control travels there,
  // else on the control channel; dropped when neither exists.
  boost::asio::awaitable<void> sendControl(boost::json::object control);
  // The recoverable interruption with the reason; never stores incomplete.
  boost::asio::awaitable<void> markIncomplete(std::string reason);
  // Returns once neither pause flag holds, or the session is canceled, closed or replaced.
  boost::asio::awaitable<void> waitWhilePaused();
  void completePauseWaiter();
  // Drops the receiver-control state when a session starts, and releases it when the session ends.
  void resetControlState();
  void releaseControlState();
  // ---- end of the receiver-control members.

  // ---- Direct TCP (transfer_sender_tcp.cpp).
  // Whether the offer can be used (a known, authenticated receiver address and a valid offer); if so the
  // session's direct-TCP client is made.
  boost::asio::awaitable<bool> configureLargeFileTcp(const std::optional<boost::json::object>& offer,
                                                     std::string receiver);
  // True when the file (or the pack) went out over direct TCP; false when the data channel must carry it.
  boost::asio::awaitable<bool> trySendFileOverTcp(std::int64_t fileIndex, TransferFile file);
  boost::asio::awaitable<bool> trySendSmallFilePackOverTcp(std::vector<SmallFilePackEntry> entries);
  // Completes once every outstanding receipt has been handled; fails with the first failure among them.
  boost::asio::awaitable<void> drainTcpReceipts();
  // Whether the session has a direct-TCP client.
  bool hasTcpClient() const;
  // Releases the session's direct-TCP client when a session ends.
  void releaseTcp();
  // Ends the direct-TCP connection at the end of the transfer, once every receipt is drained (end and its
  // acknowledgement); nothing when the session has no client or its client never connected.
  boost::asio::awaitable<void> finishTcp();
  // Sets the direct-TCP client's paused flag and wakes a stream that a pause holds, so that it looks at the
  // pause flags again; called on every pause and resume with whether a pause still holds.
  void setTcpPaused(bool paused);
  // A direct-TCP session chosen at the receiver's answer: control over signaling, small files in packs, and
  // the send loop started.
  void startDirectTcpSession();
  // The one place where a direct-TCP session's send loop starts.
  void startSendLoopForTcp();
  // The gate the client awaits before each record of a file: fails once the session has ended, holds while
  // a pause holds.
  boost::asio::awaitable<void> beforeTcpChunk(std::uint64_t session, std::weak_ptr<const bool> life);
  // The whole source's SHA-256 for a file resumed over direct TCP; fails with "Resume verification
  // interrupted" once the session, its client or its task has changed.
  boost::asio::awaitable<std::string> hashResumedTcpSource(
      std::function<boost::asio::awaitable<void>()> clientCheckpoint, std::uint64_t session,
      std::weak_ptr<LargeFileTcpClient> client, std::string taskId, std::string path, std::int64_t size,
      std::weak_ptr<const bool> life);
  boost::asio::awaitable<void> resumeTcpCheckpoint(
      std::function<boost::asio::awaitable<void>()> clientCheckpoint, std::uint64_t session,
      std::weak_ptr<LargeFileTcpClient> client, std::string taskId, std::weak_ptr<const bool> life);
  // Waits for the receiver's receipt of a file sent over direct TCP and has the file recorded as received,
  // unless the session, its client or its task changed meanwhile. Completes `handling` either way; fails it
  // when the receipt names a file the task does not hold at that index.
  boost::asio::awaitable<void> handleTcpReceipt(TcpFileReceipt receipt, std::int64_t fileIndex,
                                                std::string fileId, std::weak_ptr<LargeFileTcpClient> client,
                                                std::string taskId, std::uint64_t session,
                                                Completer<void> handling, std::weak_ptr<const bool> life);
  // Whether the session, its direct-TCP client and its task are still the ones a piece of work began with.
  bool tcpWorkCurrent(std::uint64_t session, const std::weak_ptr<LargeFileTcpClient>& client,
                      const std::string& taskId) const;
  // Gives up the client after it could not connect: the session goes on without direct TCP.
  boost::asio::awaitable<void> dropTcpClient(std::shared_ptr<LargeFileTcpClient> client);
  // Writes the files confirmed since the last record into the task, and starts storing them once the previous
  // store write has ended; `due` records only when the interval has passed since the last record.
  boost::asio::awaitable<void> recordTcpConfirmedFiles(bool due);
  // Waits for the store write of the last record.
  boost::asio::awaitable<void> awaitTcpFilesWrite();
  // File bytes handed to direct TCP (data records and packs).
  void noteTcpBytesSent(std::int64_t bytes);
  // The receiver confirmed `offset` bytes of the file at `fileIndex` of the active task; a lower offset than
  // one confirmed before changes nothing.
  void raiseConfirmedOffset(std::int64_t fileIndex, const std::string& fileId, std::int64_t offset);
  void forgetConfirmedOffsets();
  // ---- end of the direct-TCP members.

  // ---- Background-download hosting (transfer_sender_background.cpp).
 public:
  // The local log of interruptions and download steps; none (the default) records nothing. The log outlives
  // the sender.
  void setDiagnosticsLog(TransferDiagnosticsLog* log) { diagnosticsLog = log; }
  // Whether a receiver's confirmation may raise the file's acknowledged bytes to `offset`.
  static bool canApplyTransferCheckpoint(const TransferFile& file, std::int64_t offset);

 private:
  friend class BackgroundHostTestAccess;
  // The receiver's last accepted report of its download: bytes, rate and when it came.
  struct BackgroundNetworkProgress {
    std::int64_t receivedBytes = 0;
    double bytesPerSecond = 0;
    std::optional<SteadyTime> at;
  };
  BackgroundNetworkProgress backgroundNetworkProgress() const;
  // The receiver's control messages of a hosted download: confirmed files, download figures, and the
  // confirmation of the whole task.
  boost::asio::awaitable<void> applyBackgroundDownloadProgress(boost::json::object control);
  void applyBackgroundDownloadNetworkProgress(const boost::json::object& control);
  boost::asio::awaitable<void> finishHostedTask();
  // Becomes the download host of the active task for the receiver: a fresh offer, re-sent every 5 seconds
  // until the receiver shows progress. StateError when the receiver's authenticated address or the local
  // server is unknown.
  boost::asio::awaitable<void> startBackgroundDownloadHost(std::string receiver);
  boost::asio::awaitable<void> retryBackgroundHttpOffer(std::string taskId, std::string receiver);
  void stopBackgroundDownloadHost();
  void registerBackgroundHttpHandler();
  void removeBackgroundHttpHandler();
  // True when the request was the active hosted task's (and has been answered).
  boost::asio::awaitable<bool> handleBackgroundHttpRequest(
      std::shared_ptr<signaling::LocalHttpRequest> request);
  boost::asio::awaitable<void> serveBackgroundPack(std::shared_ptr<signaling::LocalHttpRequest> request,
                                                   BackgroundDownload download, std::int64_t index,
                                                   std::string query, SteadyTime startedAt);
  boost::asio::awaitable<void> serveBackgroundFile(std::shared_ptr<signaling::LocalHttpRequest> request,
                                                   BackgroundDownload download, std::int64_t index,
                                                   std::string query, SteadyTime startedAt);
  // Writes the chunks of `body` and closes the response; every chunk counts as sent while the download is
  // current.
  boost::asio::awaitable<void> sendBackgroundDownloadBody(
      std::shared_ptr<signaling::LocalHttpRequest> request, BackgroundDownload download,
      std::shared_ptr<BackgroundBodyStream> body);
  // The download of `download` is still the one in force and neither paused nor canceled.
  bool backgroundDownloadCurrent(const BackgroundDownload& download, bool ignorePause = false) const;
  // Takes the control messages of a hosted session; false for any other.
  boost::asio::awaitable<bool> handleBackgroundHttpControl(const TransferControl& event);
  boost::asio::awaitable<void> finishBackgroundHttpSend(TransferTask task);
  // The stored task a receipt or retry names, when it proves the task's peer, keys and manifest.
  std::optional<TransferTask> verifiedBackgroundTask(const PeerEventOrigin& origin, const std::string& taskId,
                                                     const std::string& manifestDigest) const;
  boost::asio::awaitable<void> handleBackgroundHttpReceipt(const BackgroundHttpReceipt& event);
  boost::asio::awaitable<void> handleBackgroundHttpRetry(const BackgroundHttpRetry& event);
  void recordDiagnostics(const TransferTask& task, TransferDiagnosticsEvent::Kind event) const;
  // ---- end of the background-hosting members.

  // ---- Receiver plans (transfer_sender_plans.cpp).
  // Checks the plan against the active task, marks the window's files and persists them; FormatError
  // ("manifest_mismatch", "invalid_partial_file", "non_contiguous_receiver_plan",
  // "overlapping_receiver_plan") changes nothing.
  boost::asio::awaitable<void> applyReceiverPlan(const ReceiverTransferPlan& plan);
  boost::asio::awaitable<void> handlePlanUpdate(const TransferPlanUpdate& event);
  // Completes once the window holding `fileIndex` has been applied or the session has ended; TimeoutError
  // after 60 seconds without that window (renewed by the receiver's signature requests).
  boost::asio::awaitable<void> waitUntilFilePrepared(std::int64_t fileIndex);
  void completeWindowWaiter();

  boost::asio::any_io_executor executor;
  Clock& clock;
  TaskRepository& store;
  PeerMessenger& signaling;
  [[maybe_unused]] SourceFileService& sourceFiles;
  [[maybe_unused]] BackgroundLanTransfer& background;
  [[maybe_unused]] FileFingerprintService& fingerprints;
  SignatureResponder& signatureResponder;

  SerialQueue messageChain;
  Subscription messagesSubscription;
  SharedOperation<void> startInFlight;
  bool disposed = false;

  // Session state. Every session has a generation of its own; releasing a session or starting the next
  // moves it on, so a timer, continuation or handler of an earlier session finds it changed after its wait
  // and stops.
  std::uint64_t sessionGeneration = 0;
  std::optional<std::string> receiverClientId;
  TimerHandle responseTimer;
  SteadyTime lastReceiverMessageAt{};
  bool pausedLocally = false;
  bool pausedByReceiver = false;
  bool canceled = false;
  bool sessionClosed = false;
  std::optional<std::string> sessionEndMessage;
  bool directTcpControl = false;
  bool batchMode = false;
  bool hostingBackgroundDownload = false;
  std::optional<Completer<void>> windowWaiter;
  // The deadline of a running wait for a window; the receiver's signature requests renew it.
  std::optional<SteadyTime> windowDeadline;
  // The transport the last accepted answer chose ("background_http", "direct_tcp", "data_channel").
  std::string_view chosenTransport;

  // ---- Data-channel and send-loop state.
  std::vector<std::string> dataChannelAddresses;
  std::shared_ptr<webrtc::PeerConnection> peerConnection;
  std::shared_ptr<SendChannel> controlChannel;
  std::shared_ptr<SendChannel> dataChannel;
  TimerHandle connectTimer;
  bool receiverReadySeen = false;
  // Flow control.
  std::int64_t bufferedAmount = 0;
  int sendsSinceBufferRead = 0;
  std::optional<Completer<void>> backpressureWaiter;
  std::optional<Completer<void>> receiverProgressWaiter;
  // The window wait let one frame go beyond the window since the last new confirmation.
  bool windowOvershootUsed = false;
  // Rates and the monitor.
  std::int64_t sentBytes = 0;
  TransferRateMeter sendRateMeter{clock};
  std::optional<SteadyTime> lastSendAt;
  TimerHandle performanceTimer;
  std::int64_t monitorSentBytes = 0;
  int monitorTicks = 0;
  bool statsInFlight = false;
  std::optional<std::int64_t> lastStatsBytes;
  std::optional<SteadyTime> lastStatsAt;
  bool usedDirectTcp = false;
  // Acknowledgements.
  std::map<std::string, Completer<void>> writeConfirmations;
  std::map<std::string, Completer<void>> completionAcks;
  std::optional<Completer<void>> allCompleteAck;
  std::deque<PendingFileCompletion> pendingCompletions;
  std::int64_t unacknowledgedBytes = 0;
  std::map<std::int64_t, std::string> batchDigests;
  // The running loop: completed when it has stopped.
  std::optional<Completer<void>> sendLoop;
  // Expires with the sender: callbacks of the WebRTC stack that outlive it find it gone.
  std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
  // ---- end of the data-channel state.

  // ---- Receiver-control state.
  friend class TransferSenderControlTestAccess;
  // The waiter the send loop sleeps on while paused.
  std::optional<Completer<void>> pauseWaiter;
  // File identifier to the highest offset the receiver confirmed in this session. Hashed: the task page looks
  // every file up on each refresh, and a tree of 100,000 identifiers took most of the core loop for it.
  // Changed only through raiseConfirmedOffset and forgetConfirmedOffsets, which keep displayStamps_ with it.
  std::unordered_map<std::string, std::int64_t> confirmedOffsets;
  FileChunkStamps displayStamps_;
  // displayAcknowledgedBytes by chunk of the active task's list.
  mutable FileChunkCache<std::int64_t> displaySums_;
  TransferRateMeter receiverRateMeter{clock};
  std::optional<SteadyTime> lastReceiverProgressAt;
  double receiverNetworkBytesPerSecond = 0;
  std::int64_t pendingReceiveBytes = 0;
  // ---- end of the receiver-control state.

  // ---- Direct-TCP state.
  // The session's client, or none; at most one per session.
  std::shared_ptr<LargeFileTcpClient> tcpClient;
  // The receipt handlings of files sent over direct TCP and not yet drained, oldest first; at most
  // kMaxTcpReceiptHandlings.
  static constexpr std::size_t kMaxTcpReceiptHandlings = 8;
  std::deque<Completer<void>> tcpReceiptHandlings;
  // Woken by setTcpPaused and by the release of the session.
  std::optional<Completer<void>> tcpPauseWaiter;
  // File bytes handed to direct TCP in this session.
  std::int64_t tcpBytesSent = 0;
  // Files the receiver confirmed (receipts and packs) not yet written into the task, and when confirmed files
  // were last written (none yet in this session). The first confirmation is recorded at once, then at most
  // every kTcpRecordInterval and at the drain, not file by file: each record copies the task's whole file
  // list and stores it.
  struct TcpConfirmedFile {
    std::int64_t index = 0;
    std::string sha256;
    TransferFileDisposition disposition = TransferFileDisposition::received;
  };
  static constexpr Duration kTcpRecordInterval = std::chrono::milliseconds(250);
  std::vector<TcpConfirmedFile> tcpConfirmedFiles;
  std::optional<SteadyTime> tcpFilesRecordedAt;
  // The store write of the last record: it runs beside the next files, and the next record and the drain
  // wait for it (its failure surfaces there).
  std::optional<Completer<void>> tcpFilesWrite;
  // Work that outlives a call (receipt handlings, resume hashes, pause waits) holds this weakly and stops
  // once the sender is gone.
  std::shared_ptr<const bool> tcpLife = std::make_shared<const bool>(true);
  // ---- end of the direct-TCP state.

  // ---- Background-hosting state.
  TransferDiagnosticsLog* diagnosticsLog = nullptr;
  BackgroundHttpHandlerId backgroundHttpHandlerId = 0;
  // Held weakly by the request handler and the streams, which may outlive the sender.
  std::shared_ptr<int> backgroundLife = std::make_shared<int>(0);
  std::optional<BackgroundHttpOffer> backgroundHttpOffer;
  // Moves on with every offer: a request or stream is current only while its offer is still in force.
  std::uint64_t backgroundOfferGeneration = 0;
  std::optional<std::string> backgroundHttpPeerAddress;
  TimerHandle backgroundOfferTimer;
  bool backgroundOfferSending = false;
  std::int64_t backgroundNetworkReceivedBytes = 0;
  double backgroundNetworkRate = 0;
  std::optional<SteadyTime> backgroundNetworkProgressAt;
  // When the receiver last confirmed downloaded files; no re-offer for 5 seconds after.
  std::optional<SteadyTime> backgroundReceiverProgressAt;
  std::int64_t backgroundSentBytes = 0;
  // ---- end of the background-hosting state.
};

}  // namespace marrobel::sending
