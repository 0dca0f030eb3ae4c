/*
 * Puts a transfer manifest together from an offer, which carries the header, and the pages that
 * follow it. handleOffer() opens a session, handlePage() checks and stores each page, and the last
 * missing page leads to complete(), which rebuilds the task, compares its digest with the
 * announced one, and passes the request on. Declared files are charged to a global and a
 * per-identity budget when a session opens, and page bytes as they are stored; remove() gives both
 * back. Malformed messages throw and leave an open session alone, while bad content ends it
 * through reject().
 */
#include "app/services/peer/inbound_manifest_sessions.hpp"

#include <algorithm>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/heap.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

namespace json = boost::json;

namespace {

// Used only before a handler has changed anything, so an offer that is already open survives the
// exception.
[[noreturn]] void unreadable(const std::string& what) {
  throw PeerMessageError("invalid_peer_message", "The manifest message has an unreadable " + what);
}

// A member that must be a number when present: truncated to an integer; none when absent or null. A number
// out of the 64-bit range counts as present but unusable (-1), which every range check refuses.
std::optional<std::int64_t> readNumber(const json::object& object, std::string_view key) {
  const json::value* value = jsonFindNonNull(object, key);
  if (value == nullptr) return std::nullopt;
  if (!jsonIsNumber(*value)) unreadable(std::string(key));
  try {
    return jsonToInt64(*value, "invalid_number");
  } catch (const FormatError&) {
    return -1;
  }
}

std::size_t partsSize(const TransferFileParts& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  return size;
}

}  // namespace

InboundManifestSessions::InboundManifestSessions(Clock& clock, Callbacks callbacks)
    : clock_(clock), callbacks_(std::move(callbacks)) {}

InboundManifestSessions::~InboundManifestSessions() = default;

// The NUL separates the parts, so "ab" with "c" and "a" with "bc" are different sessions. Two
// senders may use the same task identifier without meeting.
std::string InboundManifestSessions::sessionKey(const std::string& senderInstanceId,
                                                const std::string& taskId) {
  std::string key = senderInstanceId;
  key.push_back('\0');
  key += taskId;
  return key;
}

bool InboundManifestSessions::has(const std::string& senderInstanceId, const std::string& taskId) const {
  return sessions_.contains(sessionKey(senderInstanceId, taskId));
}

void InboundManifestSessions::handleOffer(const ManifestSender& sender, const json::object& message) {
  static const json::object kEmpty;
  // An offer without a task is judged as an empty header and answered with a rejection, while a
  // task of another type throws.
  const json::object* header = &kEmpty;
  if (const json::value* task = jsonFindNonNull(message, "task")) {
    if (!task->is_object()) unreadable("task");
    header = &task->get_object();
  }
  const json::value* taskIdValue = header->if_contains("taskId");
  const json::value* digestValue = header->if_contains("manifestDigest");
  const auto fileCount = readNumber(*header, "fileCount");
  const auto pageCount = readNumber(*header, "pageCount");

  // The page count has to be the file count divided by the page size, rounded up: with a page size
  // of 100, 250 files would need (250 + 99) / 100 = 3 pages. The file count is held to its range
  // before it enters that sum.
  const bool valid =
      taskIdValue != nullptr && taskIdValue->is_string() &&
      TransferManifest::isValidWireTaskId(taskIdValue->get_string()) && digestValue != nullptr &&
      digestValue->is_string() && isLowerHexDigest(digestValue->get_string()) && fileCount &&
      *fileCount >= 1 && *fileCount <= TransferManifest::kMaxFiles && pageCount &&
      *pageCount == (*fileCount + TransferManifest::kPageSize - 1) / TransferManifest::kPageSize;
  if (!valid) {
    // Sent back just as it came, even when it is not a string, so the peer can relate the answer
    // to its offer.
    json::value taskId = taskIdValue != nullptr ? *taskIdValue : json::value(nullptr);
    callbacks_.send(sender.connectionId, PeerProtocol::manifestRejected(taskId, "invalid_manifest_header"));
    return;
  }

  const std::string taskId(taskIdValue->get_string());
  const std::string key = sessionKey(sender.peer.instanceId, taskId);
  remove(key);  // a new offer of the same task replaces the open one silently

  // The keys are copied out first because reject() erases from sessions_, which must not happen
  // during a loop over it. The pairs start with the session id, so sorting puts the oldest offer
  // first.
  std::vector<std::pair<std::uint64_t, std::string>> sameConnection;
  for (const auto& [otherKey, session] : sessions_) {
    if (session->connectionId == sender.connectionId) sameConnection.emplace_back(session->id, otherKey);
  }
  if (sameConnection.size() >= kMaxSessionsPerConnection) {
    std::sort(sameConnection.begin(), sameConnection.end());
    // The extra one makes room for the new offer: with a limit of 4 and 4 open, 4 - 4 + 1 = 1 has
    // to go.
    const std::size_t excess = sameConnection.size() - kMaxSessionsPerConnection + 1;
    for (std::size_t i = 0; i < excess; ++i) {
      logWarning("Ending an unfinished manifest offer: too many open offers on one connection");
      reject(sameConnection[i].second, kInterruptedReason);
    }
  }

  // Charging the public key makes several instance identifiers with one key share a budget. A peer
  // without a key is charged by its instance identifier.
  const std::string identity = sender.peer.keys.identityPublicKey.empty()
                                   ? sender.peer.instanceId
                                   : sender.peer.keys.identityPublicKey;
  const Budget own = usedBy(identity);
  const bool trusted = callbacks_.trustedSender && callbacks_.trustedSender(sender.peer);
  // The declared file count is charged in full before any page arrives. A trusted sender is
  // excused from the global limit only: its own budget still binds it, and its files still count
  // towards the total that others are measured against.
  if (own.files + *fileCount > kIdentityBudget.files ||
      (!trusted && used_.files + *fileCount > kGlobalBudget.files)) {
    logWarning("Refusing a manifest offer of " + std::to_string(*fileCount) +
               " files: unfinished offers hold too many already");
    callbacks_.send(sender.connectionId, PeerProtocol::manifestRejected(*taskIdValue, kInterruptedReason));
    return;
  }

  auto session = std::make_unique<Session>();
  session->id = nextSessionId_++;
  session->connectionId = sender.connectionId;
  session->header = *header;
  session->taskId = taskId;
  session->digest = std::string(digestValue->get_string());
  session->fileCount = *fileCount;
  session->pageCount = *pageCount;
  // Bounded by the largest manifest; spares the set its rehashing while the pages arrive.
  session->seenFileIds.reserve(static_cast<std::size_t>(*fileCount));
  session->identity = identity;
  session->trusted = trusted;
  // Exactly these amounts are subtracted again in remove(), so fileCount must not change while the
  // session is open.
  used_.files += *fileCount;
  usedByIdentity_[identity].files += *fileCount;
  Session& stored = *sessions_.emplace(key, std::move(session)).first->second;
  resetExpiry(key, stored);
  const std::uint64_t id = stored.id;
  // Fixed when the offer opens and not renewed by pages, so a sender that keeps the expiry timer
  // going with slow pages still has to finish. The time grows with the number of pages.
  stored.deadline =
      clock_.startTimer(kSessionTimeBase + kSessionTimePerPage * stored.pageCount, [this, key, id] {
        auto found = sessions_.find(key);
        // The key may by now belong to a later offer of the same task; the session id tells them
        // apart.
        if (found == sessions_.end() || found->second->id != id) return;
        reject(key, "manifest_timeout");
      });
}

InboundManifestSessions::Budget InboundManifestSessions::usedBy(const std::string& identity) const {
  auto found = usedByIdentity_.find(identity);
  return found == usedByIdentity_.end() ? Budget{} : found->second;
}

void InboundManifestSessions::remove(const std::string& key) {
  if (auto found = sessions_.find(key); found != sessions_.end()) remove(found);
}

// Every way a session ends comes through here, which is what keeps the budgets right. It sends
// nothing; answering the peer is left to the caller.
void InboundManifestSessions::remove(std::map<std::string, std::unique_ptr<Session>>::iterator found) {
  const Session& session = *found->second;
  // Read before the erase below, which destroys the session.
  const bool large = session.fileCount >= kLargeSessionFiles;
  used_.files -= session.fileCount;
  used_.bytes -= session.bytes;
  if (auto own = usedByIdentity_.find(session.identity); own != usedByIdentity_.end()) {
    own->second.files -= session.fileCount;
    own->second.bytes -= session.bytes;
    // Identities without open offers are dropped, so the map does not grow with each sender.
    if (own->second.files <= 0 && own->second.bytes == 0) usedByIdentity_.erase(own);
  }
  sessions_.erase(found);
  // The pages of a large manifest were many small blocks; without this the heap keeps them. Handed back a
  // little later, once the completed offer has been taken in, not on its way.
  if (large) heapTrim_ = clock_.startTimer(kHeapTrimDelay, [] { returnFreeHeapMemory(); });
}

// Reads only the message and no session, so it can run ahead of handlePage(). No result is not a
// refusal: handlePage() then reads the items itself and gives the proper answer.
std::optional<TransferFileParts> InboundManifestSessions::readPageFiles(const json::object& message) {
  const json::value* items = message.if_contains("items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  // Where the page claims to start; handlePage refuses a page whose claim is wrong.
  const json::value* start = message.if_contains("startIndex");
  const std::size_t firstIndex = start != nullptr && start->is_int64() && start->get_int64() >= 0
                                     ? static_cast<std::size_t>(start->get_int64())
                                     : 0;
  try {
    return TransferTask::offeredFiles(items->get_array(), firstIndex);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void InboundManifestSessions::handlePage(const ManifestSender& sender, json::object message,
                                         std::size_t wireBytes, std::optional<TransferFileParts> files) {
  const json::value* taskIdValue = message.if_contains("taskId");
  if (taskIdValue == nullptr || !taskIdValue->is_string() || taskIdValue->get_string().empty()) {
    throw PeerMessageError("invalid_manifest_task", "The manifest page names no task");
  }
  const std::string key = sessionKey(sender.peer.instanceId, std::string(taskIdValue->get_string()));
  auto found = sessions_.find(key);
  const json::value* digestValue = message.if_contains("manifestDigest");
  // The page must come over the connection that made the offer and carry its digest. A late page
  // of a replaced offer with another digest therefore throws without ending the new one.
  if (found == sessions_.end() || found->second->connectionId != sender.connectionId ||
      digestValue == nullptr || !digestValue->is_string() ||
      digestValue->get_string() != found->second->digest) {
    throw PeerMessageError("manifest_session_not_found", "No open manifest offer for this page");
  }
  Session& session = *found->second;

  const auto pageIndex = readNumber(message, "pageIndex");
  const auto startIndex = readNumber(message, "startIndex");
  json::value* itemsValue = message.if_contains("items");
  json::array* items = itemsValue != nullptr && itemsValue->is_array() ? &itemsValue->get_array() : nullptr;
  if (items != nullptr) {
    for (const json::value& item : *items) {
      // A null item passes here and ends the offer as an invalid item further down; other
      // non-objects count as a malformed message.
      if (!item.is_object() && !item.is_null()) unreadable("item");
    }
  }

  // Pages may arrive in any order, but each only once and at the start its index implies: with a
  // page size of 100, page 2 would have to start at 200.
  if (!pageIndex || *pageIndex < 0 || *pageIndex >= session.pageCount || !startIndex ||
      *startIndex != *pageIndex * TransferManifest::kPageSize || items == nullptr || items->empty() ||
      static_cast<std::int64_t>(items->size()) > TransferManifest::kPageSize ||
      session.pages.contains(*pageIndex)) {
    reject(key, "invalid_manifest_page");
    return;
  }
  // Only the last page may be shorter: of 250 files in pages of 100, page 2 starts at 200 and must
  // hold min(100, 50) = 50.
  const std::int64_t expected =
      std::min<std::int64_t>(TransferManifest::kPageSize, session.fileCount - *startIndex);
  if (static_cast<std::int64_t>(items->size()) != expected) {
    reject(key, "invalid_manifest_page_length");
    return;
  }

  // Each item has to name its own place in the whole manifest, counted on from the start of the
  // page.
  std::int64_t position = *startIndex;
  for (const json::value& value : *items) {
    bool valid = false;
    if (value.is_object()) {
      const json::object& item = value.get_object();
      const json::value* index = item.if_contains("index");
      const json::value* id = item.if_contains("id");
      // The file id is recorded last, once the item has passed the other tests, and a repeat on
      // this or an earlier page makes the item invalid. Recorded ids need no undoing, because each
      // later failure ends the session.
      valid = index != nullptr && (index->is_int64() || index->is_uint64()) &&
              index->to_number<std::int64_t>() == position && id != nullptr && id->is_string() &&
              TransferManifest::isValidWireFileItem(item) &&
              session.seenFileIds.emplace(id->get_string()).second;
    }
    if (!valid) {
      reject(key, "invalid_manifest_item");
      return;
    }
    ++position;
  }
  const Budget own = usedBy(session.identity);
  // Tested before the page is stored, so the bytes held do not pass the limit even for one page.
  // The global limit again leaves out trusted senders.
  if (own.bytes + wireBytes > kIdentityBudget.bytes ||
      (!session.trusted && used_.bytes + wireBytes > kGlobalBudget.bytes)) {
    logWarning("Ending an unfinished manifest offer: unfinished offers hold too many bytes");
    reject(key, kInterruptedReason);
    return;
  }
  // Files read ahead are used only when they are as many as the items. Otherwise they are read
  // here, with the start index that has been checked by now.
  if (!files || partsSize(*files) != items->size()) {
    try {
      files = TransferTask::offeredFiles(*items, static_cast<std::size_t>(*startIndex));
    } catch (const std::exception& error) {
      logInfo("Refusing a manifest that cannot be read: " + errorText(error));
      reject(key, "invalid_manifest");
      return;
    }
  }
  // The three counters must rise together, since remove() subtracts session.bytes from both
  // budgets.
  session.bytes += wireBytes;
  used_.bytes += wireBytes;
  usedByIdentity_[session.identity].bytes += wireBytes;
  // The items are moved out of the message, so nothing after this may look at them.
  session.pages.emplace(*pageIndex, std::move(*items));
  session.pageFiles.emplace(*pageIndex, std::move(*files));
  resetExpiry(key, session);

  // Repeated pages were refused above, so an equal count means that none is missing. complete()
  // destroys the session, and the reference must not be used after it.
  if (static_cast<std::int64_t>(session.pages.size()) == session.pageCount) complete(key, sender);
}

void InboundManifestSessions::complete(const std::string& key, const ManifestSender& sender) {
  Session& session = *sessions_.at(key);
  json::object manifest;
  std::string digest;
  std::shared_ptr<const TransferTask> offered;
  try {
    // Copied rather than moved, because reject() still takes the task identifier from the
    // session's header if a later step fails.
    manifest = session.header;
    json::array files;
    files.reserve(static_cast<std::size_t>(session.fileCount));
    // Items are joined without looking at their indexes, so the pages have to come out in index
    // order whatever order they arrived in.
    for (auto& [index, page] : session.pages) {
      for (auto& item : page) files.push_back(std::move(item));
    }
    session.pages.clear();
    manifest["files"] = std::move(files);
    TransferFileParts offeredFiles;
    // Reserves for the full chunks and two further parts a page. It is only capacity; a larger
    // number of parts would still fit.
    offeredFiles.reserve(static_cast<std::size_t>(session.fileCount) / TransferFiles::kChunkFiles +
                         2 * session.pageFiles.size());
    for (auto& [index, page] : session.pageFiles) {
      for (auto& part : page) offeredFiles.push_back(std::move(part));
    }
    session.pageFiles.clear();
    // The sender's name and keys come from the connection's peer, not from the offer, so a header
    // cannot speak for someone else.
    auto task = std::make_shared<const TransferTask>(TransferTask::fromIncomingOffer(
        session.header, std::move(offeredFiles), sender.peer.instanceId, sender.peer.name,
        toDateTime(clock_.systemNow()), sender.peer.keys.deviceKey, sender.peer.keys.identityPublicKey));
    // Computed from the finished task, so the comparison covers what is handed on and not merely
    // the text that was received.
    digest = TransferManifest::digestFor(*task);
    offered = std::move(task);
  } catch (const std::exception& error) {
    logInfo("Refusing a manifest that cannot be read: " + errorText(error));
    reject(key, "invalid_manifest");
    return;
  }
  if (digest != session.digest) {
    reject(key, "manifest_digest_mismatch");
    return;
  }
  // Copied out before remove() destroys the session they belong to.
  const std::uint64_t connectionId = session.connectionId;
  const std::string taskId = session.taskId;
  // Closed before the callbacks run, so they find the offer gone and its budget free.
  remove(key);

  TransferRequest event;
  event.fromClientId = sender.peer.instanceId;
  event.deviceKey = sender.peer.keys.deviceKey;
  event.identityPublicKey = sender.peer.keys.identityPublicKey;
  event.senderName = sender.peer.name;
  event.senderPlatform = sender.peer.platform;
  event.task = std::move(manifest);
  event.offered = std::move(offered);
  // The request is handed on before the receipt is sent; if handing it on throws, the peer gets no
  // confirmation.
  callbacks_.emit(std::move(event));
  callbacks_.send(connectionId, PeerProtocol::manifestReceived(taskId, digest));
}

void InboundManifestSessions::reject(const std::string& key, const std::string& reason) {
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return;
  // The connection and the task identifier are taken before the session is destroyed, and the
  // answer goes out after its budget is free again.
  const std::uint64_t connectionId = found->second->connectionId;
  json::value taskId =
      found->second->header.contains("taskId") ? found->second->header.at("taskId") : json::value(nullptr);
  remove(found);
  callbacks_.send(connectionId, PeerProtocol::manifestRejected(taskId, reason));
}

// Called when the offer opens and after each stored page, so the time runs from the last progress.
// Refused pages do not extend it.
void InboundManifestSessions::resetExpiry(const std::string& key, Session& session) {
  const std::uint64_t id = session.id;
  session.expiry = clock_.startTimer(kExpiry, [this, key, id] {
    auto found = sessions_.find(key);
    if (found == sessions_.end() || found->second->id != id) return;
    reject(key, "manifest_timeout");
  });
}

void InboundManifestSessions::dropConnection(std::uint64_t connectionId) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The next position is taken first because remove() invalidates the current one; other
    // iterators of a map survive an erase. The peer is not answered, as its connection is being
    // dropped.
    auto next = std::next(it);
    if (it->second->connectionId == connectionId) remove(it);
    it = next;
  }
}

// Goes through remove() instead of emptying the map, so the budgets return to zero with the
// sessions. No peer is told.
void InboundManifestSessions::clear() {
  while (!sessions_.empty()) remove(sessions_.begin());
}

}  // namespace marrobel::peer
