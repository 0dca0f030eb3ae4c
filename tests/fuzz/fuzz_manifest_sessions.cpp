// Inbound manifest sessions: a sequence of offers, pages, time steps and dropped connections from peers.
//
// Input: records, one per line. The first byte of a record chooses the action, the second the connection
// (0..3, whose peer instance is "peer-<n>"), the rest is the message JSON:
//   'o' transfer_offer, 'p' manifest_page, 't' advance the clock by (second byte) seconds, 'd' drop the
//   connection. Anything else is ignored.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/services/peer/inbound_manifest_sessions.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/json.hpp"
#include "fuzz_support.hpp"

#include "app/services/peer/imports.hpp"

namespace json = boost::json;
using namespace marrobel;
using namespace marrobel::peer;

namespace {

ManifestSender senderOf(std::uint8_t selector) {
  const std::uint64_t connection = selector % 4;
  const std::string instance = "peer-" + std::to_string(connection);
  return {connection, PeerSenderView{instance, "Peer", "linux", {"device-key", "public-key"}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  ManualClock clock(io);
  std::vector<std::pair<std::uint64_t, json::object>> sent;
  std::vector<PeerEvent> events;
  InboundManifestSessions sessions(
      clock, {[&](std::uint64_t connection, json::object message) { sent.emplace_back(connection, message); },
              [&](PeerEvent event) { events.push_back(std::move(event)); }, nullptr});

  fuzz::FuzzReader in(data, size);
  for (int step = 0; !in.empty() && step < 256; ++step) {
    const std::string_view line = in.line();
    if (line.size() < 2) continue;
    const char action = line[0];
    const auto selector = static_cast<std::uint8_t>(line[1]);
    const ManifestSender sender = senderOf(selector);
    if (action == 't') {
      clock.advance(std::chrono::seconds(selector % 64));
      continue;
    }
    if (action == 'd') {
      sessions.dropConnection(sender.connectionId);
      continue;
    }
    if (action != 'o' && action != 'p') continue;
    boost::system::error_code error;
    json::value parsed = jsonParse(line.substr(2), error);
    if (error || !parsed.is_object()) continue;
    const json::object& message = parsed.get_object();
    const std::size_t sentBefore = sent.size();
    const std::size_t eventsBefore = events.size();
    const std::size_t sessionsBefore = sessions.size();
    try {
      if (action == 'o') {
        sessions.handleOffer(sender, message);
      } else {
        sessions.handlePage(sender, message);
      }
    } catch (const PeerMessageError& failure) {
      FUZZ_CHECK(!failure.code().empty());
    }
    // A refused or completed manifest leaves no session behind: whatever the answer names is closed. A
    // refused header opens nothing (an earlier offer of the same task stays as it was).
    for (std::size_t i = sentBefore; i < sent.size(); ++i) {
      const json::object& answer = sent[i].second;
      const json::value* taskId = answer.if_contains("taskId");
      const json::value* reason = answer.if_contains("reason");
      if (reason != nullptr && *reason == "invalid_manifest_header") {
        FUZZ_CHECK(sessions.size() == sessionsBefore);
      } else if (taskId != nullptr && taskId->is_string()) {
        FUZZ_CHECK(!sessions.has(sender.peer.instanceId, std::string(taskId->get_string())));
      }
    }
    FUZZ_CHECK(events.size() <= eventsBefore + 1);
    for (std::size_t i = eventsBefore; i < events.size(); ++i) {
      FUZZ_CHECK(std::holds_alternative<TransferRequest>(events[i]));
    }
    // A connection holds at most a few open offers.
    FUZZ_CHECK(sessions.size() <= InboundManifestSessions::kMaxSessionsPerConnection * 4);
  }

  // Every session expires 30 seconds after its last accepted message, and nothing stays armed.
  clock.advance(InboundManifestSessions::kExpiry);
  FUZZ_CHECK(sessions.size() == 0);
  FUZZ_CHECK(clock.pendingTimerCount() == 0);
  return 0;
}
