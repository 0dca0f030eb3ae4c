#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

// The connection a manifest message arrived on, and its peer as the hello proved it.
struct ManifestSender {
  std::uint64_t connectionId = 0;
  PeerSenderView peer;
};

// Offers being received: the pages of each offer are collected, checked page by page and item by item, and
// the reassembled manifest's digest is recomputed; only then does the receiving pipeline get one
// "transfer_request" event and the sender a `manifest_received`. Every problem answers `manifest_rejected`
// with its reason. A session expires 30 seconds after its offer or its last accepted page, and in any case
// once its whole time (growing with its page count) has passed, so that a trickle of pages cannot keep it for
// ever. What unfinished sessions hold is budgeted, in all and per sending identity: files announced by the
// offers and bytes of the pages received. Lives on the core loop.
class InboundManifestSessions {
 public:
  // How long after a large session ends its memory is handed back to the system.
  static constexpr auto kHeapTrimDelay = std::chrono::seconds(2);
  static constexpr auto kExpiry = std::chrono::seconds(30);
  // The whole time of a session: the base, and this much more for each page it announces.
  static constexpr auto kSessionTimeBase = std::chrono::seconds(60);
  static constexpr auto kSessionTimePerPage = std::chrono::seconds(1);
  // A sender runs one outgoing session at a time; more open offers on one connection than this are not
  // legitimate, and the oldest is ended (answered with a rejection) so that a peer cannot pile up manifests.
  static constexpr std::size_t kMaxSessionsPerConnection = 4;
  // Files announced and page bytes received by the unfinished sessions. One identity may hold one manifest
  // of the largest size; all together a few. An offer or page past a budget is refused.
  struct Budget {
    std::int64_t files = 0;
    std::size_t bytes = 0;
  };
  static constexpr Budget kIdentityBudget{100'000, 64u << 20};
  static constexpr Budget kGlobalBudget{200'000, 96u << 20};
  // The reason given for a session ended to make room or refused for a budget: an interruption, which the
  // sender may try again.
  static constexpr const char* kInterruptedReason = "manifest_interrupted";
  // A session at least this large hands its memory back to the system when it ends.
  static constexpr std::int64_t kLargeSessionFiles = 10'000;

  struct Callbacks {
    // Queues a message on the connection with this id (signed like every message).
    std::function<void(std::uint64_t connectionId, boost::json::object message)> send;
    // Emits a message event.
    std::function<void(PeerEvent event)> emit;
    // Whether a verified sender is a device this one accepts transfers from without a prompt. Its offers
    // are held only to the per-identity budget: otherwise a few fresh identities that fill the shared one
    // would turn away the devices the user trusts.
    std::function<bool(const PeerSenderView& sender)> trustedSender;
  };

  InboundManifestSessions(Clock& clock, Callbacks callbacks);
  ~InboundManifestSessions();
  InboundManifestSessions(const InboundManifestSessions&) = delete;
  InboundManifestSessions& operator=(const InboundManifestSessions&) = delete;

  // A `transfer_offer`: opens a session or answers "invalid_manifest_header". Throws PeerMessageError
  // ("invalid_peer_message") for members of JSON types that cannot be read at all.
  void handleOffer(const ManifestSender& sender, const boost::json::object& message);
  // A `manifest_page` of `wireBytes` bytes as received. Throws PeerMessageError: "invalid_manifest_task",
  // "manifest_session_not_found" (no answer, an open session stays) and "invalid_peer_message". The items of
  // an accepted page move out of `message` into the session.
  // `files` are the page's items as TransferTask::offeredFiles reads them, when that was done ahead (off the
  // loop); else they are read here.
  void handlePage(const ManifestSender& sender, boost::json::object message, std::size_t wireBytes = 0,
                  std::optional<TransferFileParts> files = std::nullopt);
  // A page's items read for handlePage, or none when the message has no readable items (handlePage then
  // finds out what is wrong). Touches no session: may run on any thread.
  static std::optional<TransferFileParts> readPageFiles(const boost::json::object& message);
  // Drops the sessions of a removed connection silently.
  void dropConnection(std::uint64_t connectionId);
  // Drops every session silently (the runtime stopped).
  void clear();

  std::size_t size() const { return sessions_.size(); }
  // What the unfinished sessions hold, in all and of one identity (its identity public key).
  const Budget& used() const { return used_; }
  Budget usedBy(const std::string& identity) const;
  bool has(const std::string& senderInstanceId, const std::string& taskId) const;

  static std::string sessionKey(const std::string& senderInstanceId, const std::string& taskId);

 private:
  struct Session {
    std::uint64_t id = 0;
    std::uint64_t connectionId = 0;
    boost::json::object header;
    std::string taskId;
    std::string digest;
    std::int64_t fileCount = 0;
    std::int64_t pageCount = 0;
    std::map<std::int64_t, boost::json::array> pages;     // filled as pages arrive
    std::map<std::int64_t, TransferFileParts> pageFiles;  // the same items, read
    std::unordered_set<std::string> seenFileIds;
    std::string identity;  // whose budget it counts against
    bool trusted = false;  // held to its identity's budget only
    std::size_t bytes = 0;
    TimerHandle expiry;
    TimerHandle deadline;
  };

  void resetExpiry(const std::string& key, Session& session);
  // Ends a session without an answer, giving back what it counted.
  void remove(std::map<std::string, std::unique_ptr<Session>>::iterator found);
  void remove(const std::string& key);
  void reject(const std::string& key, const std::string& reason);
  void complete(const std::string& key, const ManifestSender& sender);

  Clock& clock_;
  Callbacks callbacks_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::uint64_t nextSessionId_ = 1;
  Budget used_;
  std::map<std::string, Budget> usedByIdentity_;
  TimerHandle heapTrim_;
};

}  // namespace marrobel::peer
