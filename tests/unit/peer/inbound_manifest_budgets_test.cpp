// What unfinished manifest offers may hold: files and bytes per sending identity and in all, and the whole
// time a session may take however its pages trickle in.

#include "app/services/peer/inbound_manifest_sessions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "peer_test_support.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Budget = InboundManifestSessions::Budget;

// Drives one InboundManifestSessions and watches it through its callbacks: outgoing messages are
// collected in sent, and the trust question is answered from a set the test fills. Events are
// dropped, as these tests look at what a session holds and not at the request it yields.
class InboundManifestBudgetsTest : public ::testing::Test {
 protected:
  // Both the instance id and the public key derive from who, because sessions are looked up by the
  // first, has("a", ...), and budgets by the second, usedBy("pk-a").
  static ManifestSender sender(const std::string& who, std::uint64_t connection) {
    return {connection, PeerSenderView{who, who, "Linux", {"dk-" + who, "pk-" + who}}};
  }
  // An offer header of `files` files (its pages never come).
  static json::object offer(const std::string& taskId, std::int64_t files) {
    json::object task;
    task["taskId"] = taskId;
    // Has the form of a real digest, 64 lower-case hex digits, so that the header itself is
    // accepted and only the budget can refuse the offer.
    task["manifestDigest"] = std::string(64, 'a');
    task["fileCount"] = files;
    // Rounds up to pages of 250 files: 251 files give 500 / 250 = 2. A page count that does not
    // fit the file count would get the header refused instead.
    task["pageCount"] = (files + 249) / 250;
    json::object message;
    message["type"] = "transfer_offer";
    message["task"] = std::move(task);
    return message;
  }
  std::vector<std::string> rejections() const {
    std::vector<std::string> out;
    for (const auto& message : sent) {
      if (message.at("type").as_string() == "manifest_rejected")
        out.push_back(std::string(message.at("taskId").as_string()) + ":" +
                      std::string(message.at("reason").as_string()));
    }
    return out;
  }

  boost::asio::io_context io;
  ManualClock clock{io};
  std::vector<json::object> sent;
  std::set<std::string> trusted;  // senders this device accepts transfers from without a prompt
  // Declared last because it is built from clock and its callbacks use sent and trusted, which
  // must outlive it. The trust callback reads the set at each call, so a test may change trusted
  // after construction.
  InboundManifestSessions sessions{
      clock,
      {[this](std::uint64_t, json::object message) { sent.push_back(std::move(message)); }, [](PeerEvent) {},
       [this](const PeerSenderView& sender) { return trusted.contains(sender.instanceId); }}};
};

TEST_F(InboundManifestBudgetsTest, OffersPastTheFileBudgetsAreRefused) {
  const std::int64_t own = InboundManifestSessions::kIdentityBudget.files;
  const std::int64_t all = InboundManifestSessions::kGlobalBudget.files;
  struct Offer {
    std::string who;
    std::string taskId;
    std::int64_t files;
    bool opened;
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
  };
  // Files count from the offer on, since no page is sent here. A refused offer blocks nobody else:
  // with a at its budget, its one-file t2 is refused while b's t3 still opens.
  const std::vector<Case> cases{
      {"one identity at its budget", {{"a", "t1", own / 2, true}, {"a", "t2", own / 2, true}}},
      {"one identity over its budget", {{"a", "t1", own, true}, {"a", "t2", 1, false}, {"b", "t3", 1, true}}},
      {"all identities at the global budget", {{"a", "t1", own, true}, {"b", "t2", all - own, true}}},
      {"all identities over the global budget",
       {{"a", "t1", own, true}, {"b", "t2", all - own, true}, {"c", "t3", 1, false}}},
      // Strangers that fill the shared budget do not turn away a trusted device, which is held to its own.
      {"a trusted sender past the global budget",
       {{"a", "t1", own, true},
        {"b", "t2", all - own, true},
        {"trusted", "t3", own, true},
        {"c", "t4", 1, false}}},
      {"a trusted sender over its own budget", {{"trusted", "t1", own, true}, {"trusted", "t2", 1, false}}},
  };
  trusted = {"trusted"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions.clear();
    sent.clear();
    std::uint64_t connection = 1;
    std::vector<std::string> refused;
    for (const Offer& o : c.offers) {
      // Each offer comes over a new connection, so the cap on sessions per connection stays out of
      // play and the budget is seen to follow the identity.
      sessions.handleOffer(sender(o.who, connection++), offer(o.taskId, o.files));
      EXPECT_EQ(sessions.has(o.who, o.taskId), o.opened) << o.taskId;
      if (!o.opened) refused.push_back(o.taskId + ":manifest_interrupted");
    }
    EXPECT_EQ(rejections(), refused);
    // The trusted case reaches this bound exactly: own + (all - own) from a and b, then own again
    // from the trusted sender.
    EXPECT_LE(sessions.used().files, all + own);
  }
  // What an ended session held is free again.
  sessions.clear();
  EXPECT_EQ(sessions.used().files, 0);
  EXPECT_EQ(sessions.usedBy("pk-a").files, 0);
  // An offer of the full identity budget opens only if nothing from the earlier cases is still
  // charged to this key.
  sessions.handleOffer(sender("a", 1), offer("t9", own));
  EXPECT_TRUE(sessions.has("a", "t9"));
}

TEST_F(InboundManifestBudgetsTest, APagePastTheByteBudgetsEndsItsSession) {
  const std::size_t own = InboundManifestSessions::kIdentityBudget.bytes;
  // 600 files make three pages, so page 0 alone leaves the session open and its bytes still held
  // when they are checked.
  const TransferTask task = taskWithFiles(600);
  const auto offerOf = [&](const std::string& who) { return PeerProtocol::transferOffer(task, who, who); };
  struct Case {
    const char* name;
    std::size_t firstPageBytes;
    bool ended;
  };
  for (const Case c :
       {Case{"at the identity's budget", own, false}, Case{"over the identity's budget", own + 1, true}}) {
    SCOPED_TRACE(c.name);
    sessions.clear();
    sent.clear();
    sessions.handleOffer(sender("a", 1), offerOf("a"));
    // The last argument is the size charged to the budget, whatever the page really measures, so
    // the limit can be hit to the byte without building a huge page.
    sessions.handlePage(sender("a", 1), PeerProtocol::manifestPage(task, 0), c.firstPageBytes);
    EXPECT_EQ(sessions.has("a", task.taskId), !c.ended);
    EXPECT_EQ(rejections(), c.ended ? std::vector<std::string>{task.taskId + ":manifest_interrupted"}
                                    : std::vector<std::string>{});
    EXPECT_EQ(sessions.usedBy("pk-a").bytes, c.ended ? 0 : c.firstPageBytes);
  }
  // The global budget: two identities whose pages together pass it.
  sessions.clear();
  sent.clear();
  const std::size_t all = InboundManifestSessions::kGlobalBudget.bytes;
  sessions.handleOffer(sender("a", 1), offerOf("a"));
  sessions.handleOffer(sender("b", 2), offerOf("b"));
  sessions.handlePage(sender("a", 1), PeerProtocol::manifestPage(task, 0), own);
  // With own bytes held by a, this page would bring the total to all + 1. Only the session whose
  // page went over ends, and its bytes are not kept, so the total falls back to a's own.
  sessions.handlePage(sender("b", 2), PeerProtocol::manifestPage(task, 0), all - own + 1);
  EXPECT_TRUE(sessions.has("a", task.taskId));
  EXPECT_FALSE(sessions.has("b", task.taskId));
  EXPECT_EQ(sessions.used().bytes, own);
  // A trusted sender's pages pass the global budget up to its own.
  trusted = {"t"};
  sessions.handleOffer(sender("t", 3), offerOf("t"));
  sessions.handlePage(sender("t", 3), PeerProtocol::manifestPage(task, 0), own);
  EXPECT_TRUE(sessions.has("t", task.taskId));
  EXPECT_EQ(sessions.used().bytes, 2 * own);
}

TEST_F(InboundManifestBudgetsTest, ATrickleOfPagesDoesNotKeepASessionPastItsWholeTime) {
  // Ten pages: 60 s and 10 s more. A page every 20 s re-arms the 30-s expiry each time.
  const TransferTask task = taskWithFiles(2500);
  sessions.handleOffer(sender("a", 1), PeerProtocol::transferOffer(task, "a", "a"));
  // Pages land at 20, 40 and 60 s, each within 30 s of the last, so the page expiry would next
  // fall at 90 s. The whole time of 60 + 10 = 70 s comes first: the session still stands at 69 s
  // and is gone at 70 s.
  for (std::int64_t page = 0; page < 3; ++page) {
    clock.advance(20s);
    sessions.handlePage(sender("a", 1), PeerProtocol::manifestPage(task, page), 1000);
    EXPECT_TRUE(sent.empty());
  }
  clock.advance(9s);
  EXPECT_TRUE(sessions.has("a", task.taskId));
  clock.advance(1s);
  EXPECT_FALSE(sessions.has("a", task.taskId));
  EXPECT_EQ(rejections(), std::vector<std::string>{task.taskId + ":manifest_timeout"});
  // The three accepted pages were charged 1000 bytes each and the offer 2500 files; a timeout must
  // give both back.
  EXPECT_EQ(sessions.used().bytes, 0u);
  EXPECT_EQ(sessions.used().files, 0);
}

}  // namespace
}  // namespace marrobel::testing
