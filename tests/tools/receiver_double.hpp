#pragma once

// A receiving device for the sender's tests, until the real receiver takes its place: on its own signaling
// client it takes the transfer requests that the client's inbound manifest sessions reassemble, and answers
// each as the test scripted it. It follows the receiving side's wire behaviour where the sender can see it:
// one request handled at a time (an identical duplicate is dropped, any other offer meanwhile is answered
// "receiver_busy"), signature_request pages before the answer (250 items a page, 16 for live-photo digests,
// sent a group of two pages at a time, each page waited for 60 seconds), the first window of 64 files with
// the acceptance, later windows of 512 as transfer_plan_update, and plan requests answered for planned
// windows only. It records what it received and sent. It stores nothing, touches no file and opens no
// transport.
//
// In a test, with the sender under test on pair.sender():
//   LoopbackPair pair;                    // declared first: its clients outlive the double
//   ReceiverDouble receiver{pair.io.get_executor(), pair.receiver(), pair.clock};
//   ASSERT_TRUE(pair.connect());
//   receiver.queueScript(script);         // then drive time with pair.advanceUntil(...)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_task.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::harness {

// One negotiation round: the items asked for, in pages, before the answer (or whenever the test asks).
struct SignatureRound {
  std::string kind = "probe";  // "probe", "full" or "live_photo_sha256"
  std::vector<std::int64_t> indices;
  // "candidateFingerprints" of the items of a "live_photo_sha256" round, by file index.
  std::map<std::int64_t, std::vector<std::string>> candidateFingerprints;
  // Clock time waited before each group of pages is sent: a receiver that is slow to look at its folder.
  Duration delayBeforeGroup = Duration::zero();
};

// What the windows' plans say of single files; every other file is needed from its start.
struct PlanMarks {
  std::set<std::int64_t> completed;
  std::set<std::int64_t> deduplicated;
  std::set<std::int64_t> received;
  std::map<std::int64_t, std::int64_t> partialOffsets;  // file index -> offset
};

// How the double answers one transfer request.
struct ReceiverScript {
  enum class Answer {
    accept,  // accepted, with the first window's plan
    refuse,  // accepted false with `reason`
    busy,    // accepted false with "receiver_busy"
    silent,  // no answer at all
  };
  Answer answer = Answer::accept;
  std::string reason = "user_rejected";
  // Rounds asked, in order, before an acceptance. A "probe" or "full" page that stays unanswered for 60
  // seconds fails the negotiation, which the double answers with "destination_unavailable".
  std::vector<SignatureRound> signatureRounds;
  // Clock time waited before the answer (after the rounds): the user deciding.
  Duration answerDelay = Duration::zero();
  PlanMarks marks;
  std::int64_t firstWindow = 64;
  std::int64_t windowSize = 512;
  // Later windows follow one another by themselves (each after `windowDelay` of clock time, or a turn of the
  // loop); otherwise only releaseWindows() sends them.
  bool automaticWindows = true;
  Duration windowDelay = Duration::zero();
  // The acceptance asks the sender to host background downloads ("backgroundHttpRequested").
  bool backgroundHttpRequested = false;
};

// A transfer request as the double received it.
struct ReceivedRequest {
  PeerEventOrigin from;
  std::string senderName;
  std::string senderPlatform;
  boost::json::object header;  // the manifest header, without "files"
  TransferTask task;           // the incoming task read from the manifest
  SteadyTime at;
};

// One signature_request page sent, and its answer once a valid one came.
struct SignaturePage {
  std::string taskId;
  std::string requestId;
  std::string kind;
  boost::json::array items;
  std::int64_t progressOffset = 0;
  std::int64_t progressTotal = 0;
  SteadyTime sentAt;
  // File index -> value (none for null), once answered.
  std::optional<std::map<std::int64_t, std::optional<std::string>>> values;
  bool timedOut = false;
};

// One plan sent: the first window with the acceptance, later ones as transfer_plan_update (also again, as
// the answer to a plan request).
struct SentWindow {
  ReceiverTransferPlan plan;
  bool withAcceptance = false;
  bool repeated = false;  // the answer to a transfer_plan_request
  SteadyTime at;
};

struct ReceiverDoubleCounts {
  std::uint64_t requests = 0;            // transfer requests received (duplicates and busy ones included)
  std::uint64_t unreadableRequests = 0;  // dropped: the manifest could not be read as a task
  std::uint64_t duplicatesDropped = 0;   // identical to the request being handled: no answer
  std::uint64_t busyWhileHandling = 0;   // another offer while one was handled: "receiver_busy"
  std::uint64_t answers = 0;             // transfer_response messages sent
  std::uint64_t signatureResponsesTaken = 0;
  std::uint64_t signatureResponsesIgnored = 0;  // failed a check; the page waits on
  std::uint64_t signaturePageTimeouts = 0;
  std::uint64_t planRequestsAnswered = 0;
  std::uint64_t planRequestsIgnored = 0;
};

class ReceiverDouble {
 public:
  static constexpr auto kSignaturePageWait = std::chrono::seconds(60);
  static constexpr std::size_t kPageSize = 250;
  static constexpr std::size_t kGroupSize = 500;
  static constexpr std::size_t kLivePhotoPageSize = 16;
  static constexpr std::size_t kLivePhotoGroupSize = 32;

  // Subscribes to the client's messages at once. The client and the clock outlive the double; its work runs
  // on `executor`, the client's core loop.
  ReceiverDouble(boost::asio::any_io_executor executor, SignalingClient& client, Clock& clock);
  ~ReceiverDouble();
  ReceiverDouble(const ReceiverDouble&) = delete;
  ReceiverDouble& operator=(const ReceiverDouble&) = delete;

  // Each new request takes the first queued script; with none queued, the default one (accept).
  void setDefaultScript(ReceiverScript script) { defaultScript_ = std::move(script); }
  void queueScript(ReceiverScript script) { scripts_.push_back(std::move(script)); }

  // Sends up to `count` further windows of the accepted session now; gives how many went out.
  std::int64_t releaseWindows(std::int64_t count = 1);
  // Asks the accepted session's sender for a round of signatures and waits for the answers; false when a
  // "probe" or "full" page went unanswered for 60 seconds or there is no session.
  boost::asio::awaitable<bool> requestSignatures(SignatureRound round);

  const std::vector<ReceivedRequest>& requests() const { return requests_; }
  const std::vector<SignaturePage>& signaturePages() const { return pages_; }
  const std::vector<SentWindow>& windows() const { return windows_; }
  // The answers sent, in order.
  const std::vector<TransferAnswer>& answers() const { return answers_; }
  // Every other event the client delivered (transfer requests are in requests()), in arrival order.
  const std::vector<PeerEvent>& events() const { return events_; }
  template <typename Event>
  std::vector<Event> eventsOf() const {
    std::vector<Event> out;
    for (const auto& event : events_) {
      if (const auto* typed = std::get_if<Event>(&event)) out.push_back(*typed);
    }
    return out;
  }
  const ReceiverDoubleCounts& counts() const { return counts_; }

  // A request is being handled (received, not yet answered).
  bool handling() const { return handling_.has_value(); }
  // The accepted session: its sender, its task and the end of its planned windows.
  const std::optional<std::string>& senderClientId() const { return senderClientId_; }
  const std::optional<TransferTask>& activeTask() const { return activeTask_; }
  std::int64_t preparedThrough() const { return preparedThrough_; }

  SignalingClient& client() { return client_; }

  // ---- The data connection (receiver_double_channel.cpp). Once enabled, the double answers the sender's
  // WebRTC offer with a connection gathering on `localAddresses`, takes the channels "control" and "data",
  // sends receiver_ready with small-file batches, writes received frames and packs into `folder` (by file
  // name), reports progress after writes at most every 200 ms of clock time, confirms each file's last write
  // with a checkpoint, checks each announced SHA-256 against the file written and acknowledges it (batched
  // files at each flush, up to 64 ids a message), and answers all_complete.
  void enableDataChannel(std::filesystem::path folder, std::vector<std::string> localAddresses);
  // Closes the channel "data" once `bytes` of file `index` have been written.
  void closeDataChannelAfter(std::int64_t index, std::int64_t bytes);
  // Bytes written of each file, from its start, by file index.
  std::map<std::int64_t, std::int64_t> writtenBytes() const;
  // What a plan would say of the files on disk: acknowledged files completed, the others partial.
  PlanMarks marksFromWrittenFiles() const;
  // Files acknowledged, announced digests that did not match, and receiver_ready messages sent.
  std::int64_t filesAcknowledged() const;
  std::int64_t digestMismatches() const;
  std::int64_t readySent() const;
  // ---- end of the data-connection members.

 private:
  struct Lock {
    std::string taskId;
    std::string senderClientId;
    std::string manifestDigest;
  };
  // One page waiting for its answer, with what the answer is checked against.
  struct PageWaiter {
    std::size_t page = 0;  // index into pages_
    std::string taskId;
    std::string sender;
    std::string kind;
    TransferFileList files;
    std::set<std::int64_t> pending;
    Completer<void> done;
  };

  void handleEvent(const PeerEvent& event);
  void takeRequest(const TransferRequest& event);
  boost::asio::awaitable<void> handleRequest(std::size_t requestIndex, ReceiverScript script);
  // The pages of one round, a group at a time; false when a "probe" or "full" page timed out.
  boost::asio::awaitable<bool> runRound(SignatureRound round, TransferTask task, std::string sender);
  void handleSignatureResponse(const SignatureResponse& response);
  void handlePlanRequest(const TransferPlanRequest& request);
  void answer(TransferAnswer answer);
  ReceiverTransferPlan planFor(std::int64_t start, std::int64_t end) const;
  bool sendNextWindow();
  boost::asio::awaitable<void> sendWindowsInTurn(std::uint64_t session);

  boost::asio::any_io_executor executor_;
  SignalingClient& client_;
  Clock& clock_;
  ReceiverScript defaultScript_;
  std::deque<ReceiverScript> scripts_;

  std::optional<Lock> handling_;
  std::uint64_t session_ = 0;  // moves on with every accepted request
  std::optional<std::string> senderClientId_;
  std::optional<TransferTask> activeTask_;
  ReceiverScript sessionScript_;
  std::int64_t preparedThrough_ = 0;
  std::map<std::int64_t, ReceiverTransferPlan> windowPlans_;  // by rangeStart

  std::uint64_t signatureRequestCounter_ = 0;
  std::map<std::string, PageWaiter> pageWaiters_;  // by request identifier

  std::vector<ReceivedRequest> requests_;
  std::vector<SignaturePage> pages_;
  std::vector<SentWindow> windows_;
  std::vector<TransferAnswer> answers_;
  std::vector<PeerEvent> events_;
  ReceiverDoubleCounts counts_;

  Subscription subscription_;
  // ---- Data-connection state.
  struct ChannelState;
  std::shared_ptr<ChannelState> channel_;
  void handleChannelSignal(const Signal& signal);
  void handleChannelData(ChannelState& state, const Bytes& frame);
  void handleChannelControl(ChannelState& state, const boost::json::object& message);
  void sendChannelControl(ChannelState& state, boost::json::object message);
  // ---- end of the data-connection state.

  // Coroutines hold this weakly and stop once the double is gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// ---- Background downloads (receiver_double_http.cpp).
// What the receiving side does once the sender hosts its downloads: at each background_http_offer for the
// double's accepted task it fetches every file over HTTP with the offer's token (streamed packs where the
// pack rules allow, the trailer form otherwise), checks each body's digests, reports each file done with
// background_http_progress, then sends background_http_receipt. One download run at a time.
class BackgroundDownloader {
 public:
  // `hostAddress`: where the sender's local server is reached.
  BackgroundDownloader(boost::asio::any_io_executor executor, SignalingClient& client,
                       const ReceiverDouble& receiver, std::string hostAddress = "127.0.0.1");
  ~BackgroundDownloader();
  BackgroundDownloader(const BackgroundDownloader&) = delete;
  BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

  // The verified bytes of each downloaded file, by index.
  const std::map<std::int64_t, Bytes>& files() const { return files_; }
  std::size_t offersSeen() const { return offersSeen_; }
  std::size_t requestsMade() const { return requestsMade_; }
  bool receiptSent() const { return receiptSent_; }
  // The first failure of a run, when one failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  boost::asio::awaitable<void> run(std::string sender, std::string taskId, boost::json::object offer);

  boost::asio::any_io_executor executor_;
  SignalingClient& client_;
  const ReceiverDouble& receiver_;
  std::string hostAddress_;
  std::map<std::int64_t, Bytes> files_;
  std::size_t offersSeen_ = 0;
  std::size_t requestsMade_ = 0;
  bool running_ = false;
  bool receiptSent_ = false;
  std::optional<std::string> failure_;
  Subscription subscription_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
// ---- end of background downloads.

}  // namespace marrobel::harness
