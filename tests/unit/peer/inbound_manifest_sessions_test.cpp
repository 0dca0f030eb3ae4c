/*
 * Feeds offers and manifest pages to InboundManifestSessions and checks what comes out: one
 * transfer request and a receipt when the last missing page arrives, a rejection sent to the peer,
 * or an error thrown to the caller. An offer opens a session, pages fill it in whatever order they
 * come, and completion, rejection, expiry, replacement or a dropped connection ends it. The
 * fixture records messages and events through callbacks and moves time by hand, so tests clear
 * those records between cases. Rejections end a session, while thrown errors leave it as it was.
 */
#include "app/services/peer/inbound_manifest_sessions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>

#include "peer_test_support.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

namespace json = boost::json;

class InboundManifestSessionsTest : public ::testing::Test {
 protected:
  // The connection is kept beside the message so that a test can check which peer was told, not
  // only what was said.
  struct Sent {
    std::uint64_t connection;
    json::object message;
  };

  // The keys are the same whatever instanceId is given, so peer-a, peer-b and peer-c differ here
  // by instance id and connection alone.
  ManifestSender sender(std::uint64_t connection = 1, const std::string& instanceId = "peer-a") const {
    return {connection, PeerSenderView{instanceId, "Alice", "Linux", {"dk-alice", "pk-alice"}}};
  }
  static json::object offerOf(const TransferTask& task) {
    return PeerProtocol::transferOffer(task, "Alice", "peer-a");
  }
  // Gives the reason for rejections and the task id for other types. Messages of another type are
  // skipped, so comparing with a one-element list also proves that there was exactly one.
  std::vector<std::string> answers(const std::string& type = "manifest_rejected") const {
    std::vector<std::string> out;
    for (const auto& sent : sentMessages) {
      if (sent.message.at("type").as_string() != type) continue;
      out.emplace_back(type == "manifest_rejected" ? sent.message.at("reason").as_string()
                                                   : sent.message.at("taskId").as_string());
    }
    return out;
  }
  // Returns the code of a thrown PeerMessageError, or "none" when the action returns normally. An
  // exception of another type passes through and fails the test.
  std::string localError(const std::function<void()>& action) {
    try {
      action();
    } catch (const PeerMessageError& error) {
      return error.code();
    }
    return "none";
  }

  boost::asio::io_context io;
  ManualClock clock{io};
  std::vector<Sent> sentMessages;
  std::vector<PeerEvent> events;
  // Built after clock and the two vectors its callbacks fill, so they exist for as long as it
  // does. The third callback, which answers whether a sender is trusted, is left null: these tests
  // stay clear of the budgets.
  InboundManifestSessions sessions{
      clock,
      {[this](std::uint64_t connection, json::object message) {
         sentMessages.push_back({connection, std::move(message)});
       },
       [this](PeerEvent event) { events.push_back(std::move(event)); }, nullptr}};
};

TEST_F(InboundManifestSessionsTest, CompleteManifestsBecomeOneTransferRequestInAnyPageOrder) {
  struct Case {
    int files;
    std::vector<std::int64_t> order;
    bool readAhead = false;  // the items of each page read before it is handled, as off the loop
  };
  // The sizes sit around the page limit of 250: 250 files fill one page, 251 need a second page
  // with one item, and 600 make pages of 250, 250 and 100.
  for (const Case& c :
       {Case{250, {0}}, Case{251, {0, 1}}, Case{600, {2, 0, 1}}, Case{600, {2, 0, 1}, true}}) {
    SCOPED_TRACE(::testing::Message() << c.files << (c.readAhead ? " read ahead" : ""));
    sentMessages.clear();
    events.clear();
    const TransferTask task = taskWithFiles(c.files);
    sessions.handleOffer(sender(), offerOf(task));
    // Guards the table itself: an order that left out a page would never complete the manifest.
    ASSERT_EQ(static_cast<std::int64_t>(c.order.size()), TransferManifest::pageCount(c.files));
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      // Checked before each page, so the request may appear only after the last missing one. With
      // the order 2, 0, 1 that is page 1, not the page with the highest index.
      EXPECT_TRUE(events.empty());
      json::object page = PeerProtocol::manifestPage(task, c.order[i]);
      std::optional<TransferFileParts> files;
      if (c.readAhead) {
        // Must run before page is moved into handlePage below. Without read-ahead, files stays
        // empty and handlePage reads the items itself; both ways must give the same result.
        files = InboundManifestSessions::readPageFiles(page);
        ASSERT_TRUE(files.has_value());
      }
      sessions.handlePage(sender(), std::move(page), 0, std::move(files));
    }
    ASSERT_EQ(events.size(), 1u);
    const auto* request = std::get_if<TransferRequest>(&events[0]);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->fromClientId, "peer-a");
    EXPECT_EQ(request->deviceKey, "dk-alice");
    const json::object event = peerEventToJson(events[0]);
    std::vector<std::string> keys;
    for (const auto& entry : event) keys.emplace_back(entry.key());
    // Compares the order of the members as well as their names, since a JSON object here is
    // iterated in insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "senderClientId", "senderName", "senderInstanceId",
                                              "senderDeviceKey", "senderIdentityPublicKey", "senderPlatform",
                                              "task"}));
    EXPECT_EQ(event.at("type").as_string(), "transfer_request");
    EXPECT_EQ(event.at("senderDeviceKey").as_string(), "dk-alice");
    const json::object& manifest = event.at("task").as_object();
    EXPECT_EQ(manifest.at("files").as_array().size(), static_cast<std::size_t>(c.files));
    // The receiver's task reads back with the offered digest.
    const TransferTask received =
        TransferTask::fromIncomingManifest(manifest, "peer-a", "Alice", toDateTime(clock.systemNow()));
    EXPECT_EQ(TransferManifest::digestFor(received), task.manifestDigest);
    // The task the event carries is that manifest's, in list order whatever order the pages came in.
    ASSERT_NE(request->offered, nullptr);
    // Comparing whole file lists catches pages joined in order of arrival: for 2, 0, 1 the list
    // would then start with the file at index 500.
    EXPECT_EQ(request->offered->fileList(),
              TransferTask::fromIncomingOffer(manifest, "peer-a", "Alice", toDateTime(clock.systemNow()))
                  .fileList());
    EXPECT_EQ(TransferManifest::digestFor(*request->offered), task.manifestDigest);
    ASSERT_EQ(sentMessages.size(), 1u);
    // Compares the serialized text, so the receipt's member order and the absence of further
    // members are fixed too.
    EXPECT_EQ(json::serialize(sentMessages[0].message), R"({"type":"manifest_received","taskId":")" +
                                                            task.taskId + R"(","manifestDigest":")" +
                                                            task.manifestDigest + "\"}");
    EXPECT_EQ(sessions.size(), 0u);
  }
}

TEST_F(InboundManifestSessionsTest, InvalidHeadersAreRefusedWithoutASession) {
  const TransferTask task = taskWithFiles(3);
  const json::object good = offerOf(task).at("task").as_object();
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
  };
  const std::vector<Case> cases = {
      {"no task id", [](json::object& h) { h.erase("taskId"); }},
      {"empty task id", [](json::object& h) { h["taskId"] = ""; }},
      {"upper-case digest", [](json::object& h) { h["manifestDigest"] = std::string(64, 'A'); }},
      {"zero files",
       [](json::object& h) {
         // The page count is zero as well, so the two numbers agree and the refusal is due to the
         // file count alone.
         h["fileCount"] = 0;
         h["pageCount"] = 0;
       }},
      {"too many files",
       [](json::object& h) {
         // 100001 files really need 401 pages, (100001 + 249) / 250, so only the upper limit is
         // broken. Exactly 100000 files are accepted in the last test.
         h["fileCount"] = 100001;
         h["pageCount"] = 401;
       }},
      {"page count does not fit", [](json::object& h) { h["pageCount"] = 2; }},
      {"file count missing", [](json::object& h) { h.erase("fileCount"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sentMessages.clear();
    json::object header = good;
    c.change(header);
    sessions.handleOffer(sender(), json::object{{"type", "transfer_offer"}, {"task", header}});
    EXPECT_EQ(answers(), std::vector<std::string>{"invalid_manifest_header"});
    EXPECT_EQ(sessions.size(), 0u);
  }
  sentMessages.clear();
  // With no task there is no id to echo, yet the sender still gets an answer, whose taskId is
  // null. Code that reads answers must allow for that.
  sessions.handleOffer(sender(), json::object{{"type", "transfer_offer"}});
  ASSERT_EQ(sentMessages.size(), 1u);
  EXPECT_TRUE(sentMessages[0].message.at("taskId").is_null());
  // A fractional count is truncated, as the sender's numbers are read.
  json::object fractional = good;
  fractional["fileCount"] = 3.7;
  sessions.handleOffer(sender(), json::object{{"type", "transfer_offer"}, {"task", fractional}});
  EXPECT_EQ(sessions.size(), 1u);
  // Members of unreadable types are local errors.
  EXPECT_EQ(localError([&] {
              // A task that is a number is thrown back to the caller, unlike an absent one, which
              // is answered with a rejection.
              sessions.handleOffer(sender(), {{"type", "transfer_offer"}, {"task", 5}});
            }),
            "invalid_peer_message");
}

TEST_F(InboundManifestSessionsTest, EachRejectionReasonEndsTheSession) {
  const TransferTask task = taskWithFiles(600);
  struct Case {
    std::string reason;
    std::function<void()> pages;
  };
  auto page = [&](std::int64_t index) { return PeerProtocol::manifestPage(task, index); };
  auto send = [&](json::object message) { sessions.handlePage(sender(), message); };
  // Each entry breaks one rule of a three-page manifest and leaves the rest intact, so the reason
  // points to that rule.
  const std::vector<Case> cases = {
      {"invalid_manifest_page",
       [&] {
         // The second copy of a page already held ends the session; it is not ignored as a
         // harmless repeat.
         send(page(0));
         send(page(0));
       }},
      {"invalid_manifest_page",
       [&] {
         auto p = page(0);
         // The start index is moved along, 3 * 250 = 750, so the page is consistent in itself and
         // fails only because the valid indexes are 0 to 2.
         p["pageIndex"] = 3;
         p["startIndex"] = 750;
         send(p);
       }},
      {"invalid_manifest_page",
       [&] {
         auto p = page(1);
         // Page 1 has to start at 1 * 250 = 250, so 249 is off by one.
         p["startIndex"] = 249;
         send(p);
       }},
      {"invalid_manifest_page",
       [&] {
         auto p = page(0);
         // An empty page is an invalid page, while one that is merely short, as in the case with
         // 249 items below, has a reason of its own.
         p["items"] = json::array{};
         send(p);
       }},
      {"invalid_manifest_page",
       [&] {
         auto p = page(0);
         p["items"] = "x";
         send(p);
       }},
      {"invalid_manifest_page",
       [&] {
         auto p = page(0);
         p.erase("pageIndex");
         send(p);
       }},
      {"invalid_manifest_page_length",
       [&] {
         auto p = page(0);
         p["items"].as_array().pop_back();
         send(p);
       }},
      {"invalid_manifest_item",
       [&] {
         // Page 0 goes first because ids must be unique over the whole manifest: the fourth item
         // of page 1 then repeats the id of the very first file.
         send(page(0));
         auto p = page(1);
         p["items"].as_array()[3].as_object()["id"] = page(0)["items"].as_array()[0].as_object()["id"];
         send(p);
       }},
      {"invalid_manifest_item",
       [&] {
         auto p = page(0);
         p["items"].as_array()[1].as_object()["index"] = 7;
         send(p);
       }},
      {"invalid_manifest_item",
       [&] {
         auto p = page(0);
         // A null item is a rejection, whereas an item that is a number is a local error in the
         // next test.
         p["items"].as_array()[1] = nullptr;
         send(p);
       }},
      {"invalid_manifest_item",
       [&] {
         auto p = page(0);
         p["items"].as_array()[1].as_object()["size"] = -1;
         send(p);
       }},
      {"manifest_digest_mismatch",
       [&] {
         // Each page passes its own checks, the changed one included, since a size of 99999 is
         // valid in itself. Only the digest over the complete list shows that it is not the
         // manifest offered.
         send(page(0));
         send(page(1));
         auto p = page(2);
         p["items"].as_array()[0].as_object()["size"] = 99999;
         send(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    sentMessages.clear();
    events.clear();
    sessions.handleOffer(sender(), offerOf(task));
    c.pages();
    // Exactly one answer, no request and no session left; the next case can then offer the same
    // task from a clean start.
    EXPECT_EQ(answers(), std::vector<std::string>{c.reason});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sessions.size(), 0u);
  }

  // A header member the task cannot be read from fails only when the manifest is built.
  sentMessages.clear();
  json::object offer = offerOf(task);
  offer["task"].as_object()["deliveryMode"] = 5;
  sessions.handleOffer(sender(), offer);
  // The offer and the first pages draw no other answer: the bad member surfaces once the third
  // page completes the list and the task is built from it.
  for (std::int64_t i = 0; i < 3; ++i) sessions.handlePage(sender(), page(i));
  EXPECT_EQ(answers(), std::vector<std::string>{"invalid_manifest"});
}

TEST_F(InboundManifestSessionsTest, PagesWithoutTheirSessionAreLocalErrorsOnly) {
  const TransferTask task = taskWithFiles(600);
  sessions.handleOffer(sender(1), offerOf(task));
  auto page = PeerProtocol::manifestPage(task, 0);

  json::object noTask = page;
  noTask.erase("taskId");
  EXPECT_EQ(localError([&] { sessions.handlePage(sender(1), noTask); }), "invalid_manifest_task");
  // Same sender and same task, but another connection: a session takes pages only from the
  // connection that made the offer.
  EXPECT_EQ(localError([&] { sessions.handlePage(sender(2), page); }), "manifest_session_not_found");
  json::object otherDigest = page;
  otherDigest["manifestDigest"] = std::string(64, 'b');
  EXPECT_EQ(localError([&] { sessions.handlePage(sender(1), otherDigest); }), "manifest_session_not_found");
  json::object textIndex = page;
  // An index of the wrong type is a local error, while a page with no index at all is rejected and
  // ends the session.
  textIndex["pageIndex"] = "0";
  EXPECT_EQ(localError([&] { sessions.handlePage(sender(1), textIndex); }), "invalid_peer_message");
  json::object badItem = page;
  badItem["items"].as_array()[0] = 5;
  EXPECT_EQ(localError([&] { sessions.handlePage(sender(1), badItem); }), "invalid_peer_message");
  // None of the five errors above reached the peer or closed the session.
  EXPECT_TRUE(sentMessages.empty());
  EXPECT_EQ(sessions.size(), 1u);

  // The session is still good for its own connection.
  for (std::int64_t i = 0; i < 3; ++i) sessions.handlePage(sender(1), PeerProtocol::manifestPage(task, i));
  EXPECT_EQ(events.size(), 1u);
  // Completion removed the session, so a late page finds none and cannot raise a second request.
  EXPECT_EQ(localError([&] { sessions.handlePage(sender(1), page); }), "manifest_session_not_found");
}

TEST_F(InboundManifestSessionsTest, ExpiresThirtySecondsAfterTheLastAcceptedPage) {
  const TransferTask task = taskWithFiles(600);
  sessions.handleOffer(sender(), offerOf(task));
  clock.advance(29s);
  sessions.handlePage(sender(), PeerProtocol::manifestPage(task, 0));
  // 58 s after the offer but only 29 s after page 0, so the session must still stand. One second
  // more makes 30 s since that page.
  clock.advance(29s);
  EXPECT_TRUE(sentMessages.empty());
  EXPECT_EQ(sessions.size(), 1u);
  clock.advance(1s);
  EXPECT_EQ(answers(), std::vector<std::string>{"manifest_timeout"});
  EXPECT_EQ(sessions.size(), 0u);

  // An offer with no page at all expires 30 s after the offer.
  sentMessages.clear();
  sessions.handleOffer(sender(), offerOf(task));
  clock.advance(30s);
  EXPECT_EQ(answers(), std::vector<std::string>{"manifest_timeout"});
}

TEST_F(InboundManifestSessionsTest, SessionsAreKeptPerSenderAndBoundedPerConnection) {
  // 300 files make two pages, so page 1 completes the manifest only if page 0 is still held.
  const TransferTask task = taskWithFiles(300);
  sessions.handleOffer(sender(1, "peer-a"), offerOf(task));
  sessions.handlePage(sender(1, "peer-a"), PeerProtocol::manifestPage(task, 0));
  // The same offer again replaces the open session silently: its page 0 counts no more.
  sessions.handleOffer(sender(1, "peer-a"), offerOf(task));
  // Had the replaced session's page 0 been kept, this page would finish the manifest and raise an
  // event.
  sessions.handlePage(sender(1, "peer-a"), PeerProtocol::manifestPage(task, 1));
  EXPECT_TRUE(events.empty());
  // Another sender's offer of the same task identifier is independent.
  sessions.handleOffer(sender(2, "peer-b"), offerOf(task));
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sentMessages.empty());
  // The old replaced session's timer does not fire for the new one.
  clock.advance(29s);
  EXPECT_EQ(sessions.size(), 2u);

  // More open offers on one connection than a sender ever needs: the oldest is ended, and its sender told.
  for (int i = 0; i < 5; ++i) {
    sessions.handleOffer(sender(3, "peer-c"),
                         offerOf(taskWithFiles(2, "peer-b", "mx1k2-t" + std::to_string(i))));
  }
  EXPECT_FALSE(sessions.has("peer-c", "mx1k2-t0"));
  EXPECT_TRUE(sessions.has("peer-c", "mx1k2-t4"));
  // The cap counts one connection's sessions only, so those of peer-a and peer-b remain beside the
  // four of peer-c.
  EXPECT_EQ(sessions.size(), 2u + InboundManifestSessions::kMaxSessionsPerConnection);
  EXPECT_EQ(answers(), std::vector<std::string>{"manifest_interrupted"});
  ASSERT_EQ(sentMessages.size(), 1u);
  EXPECT_EQ(sentMessages[0].connection, 3u);
  EXPECT_EQ(sentMessages[0].message.at("taskId").as_string(), "mx1k2-t0");
  sentMessages.clear();

  // A removed connection's sessions go silently.
  sessions.dropConnection(3);
  // Only connection 3 loses its sessions, and no rejection is sent, as its peer is no longer there
  // to read it.
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sentMessages.empty());
}

TEST_F(InboundManifestSessionsTest, AHundredThousandFilesBecomeOneRequest) {
  const TransferTask task = taskWithFiles(100000);
  // Real time is used for the measurement only. The sessions run on the manual clock, which stands
  // still here, so a slow machine cannot make the manifest expire.
  const auto started = std::chrono::steady_clock::now();
  sessions.handleOffer(sender(), offerOf(task));
  for (std::int64_t i = 0; i < TransferManifest::pageCount(100000); ++i) {
    sessions.handlePage(sender(), PeerProtocol::manifestPage(task, i));
  }
  // The time covers building the offer and the pages in the loop as well as handling them. It is
  // printed and not checked, so it cannot fail the test.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<TransferRequest>(events[0]).task->at("files").as_array().size(), 100000u);
  EXPECT_EQ(answers("manifest_received").size(), 1u);
  std::printf("[ info ] 100000-file manifest: 400 pages reassembled and verified in %lld ms\n",
              static_cast<long long>(elapsed.count()));
}

}  // namespace
}  // namespace marrobel::testing
