#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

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
// with its reason. A session expires 30 seconds after its offer or its last accepted page. Lives on the core
// loop.
class InboundManifestSessions {
 public:
  static constexpr auto kExpiry = std::chrono::seconds(30);
  // A sender runs one outgoing session at a time; more open offers on one connection than this are not
  // legitimate, and the oldest is dropped so that a peer cannot pile up manifests.
  static constexpr std::size_t kMaxSessionsPerConnection = 4;

  struct Callbacks {
    // Queues a message on the connection with this id (signed like every message).
    std::function<void(std::uint64_t connectionId, boost::json::object message)> send;
    // Emits a message event.
    std::function<void(PeerEvent event)> emit;
  };

  InboundManifestSessions(Clock& clock, Callbacks callbacks);
  ~InboundManifestSessions();
  InboundManifestSessions(const InboundManifestSessions&) = delete;
  InboundManifestSessions& operator=(const InboundManifestSessions&) = delete;

  // A `transfer_offer`: opens a session or answers "invalid_manifest_header". Throws PeerMessageError
  // ("invalid_peer_message") for members of JSON types that cannot be read at all.
  void handleOffer(const ManifestSender& sender, const boost::json::object& message);
  // A `manifest_page`. Throws PeerMessageError: "invalid_manifest_task", "manifest_session_not_found" (no
  // answer, an open session stays) and "invalid_peer_message". The items of an accepted page move out of
  // `message` into the session.
  void handlePage(const ManifestSender& sender, boost::json::object message);
  // Drops the sessions of a removed connection silently.
  void dropConnection(std::uint64_t connectionId);
  // Drops every session silently (the runtime stopped).
  void clear();

  std::size_t size() const { return sessions_.size(); }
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
    std::map<std::int64_t, boost::json::array> pages;  // filled as pages arrive
    std::unordered_set<std::string> seenFileIds;
    TimerHandle expiry;
  };

  void resetExpiry(const std::string& key, Session& session);
  void reject(const std::string& key, const std::string& reason);
  void complete(const std::string& key, const ManifestSender& sender);

  Clock& clock_;
  Callbacks callbacks_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::uint64_t nextSessionId_ = 1;
};

}  // namespace marrobel::peer
