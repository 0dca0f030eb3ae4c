// Background-HTTP uploads as the receiver takes them, with requests whose bodies the test hands over piece by
// piece: the order of uploads, an upload stopped by a pause, and the pack progress on the manual clock.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using namespace std::chrono_literals;

// A request whose body arrives as the test hands it over: `chunks` in order, each after `beforeChunk`; while
// `gate` is set the next read waits for it.
class ScriptedRequest final : public signaling::LocalHttpRequest {
 public:
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
  const std::optional<std::string>& remoteAddress() const override { return remote_; }
  std::optional<std::uint64_t> contentLength() const override { return length; }
  boost::asio::awaitable<Bytes> readBody(std::size_t) override {
    if (gate) {
      const Completer<void> waiting = *gate;
      co_await waiting.wait();
    }
    if (beforeChunk) beforeChunk();
    if (chunks.empty()) co_return Bytes{};
    Bytes next = std::move(chunks.front());
    chunks.pop_front();
    co_return next;
  }
  bool isWebSocketUpgrade() const override { return false; }
  boost::asio::awaitable<std::shared_ptr<peer::PeerSocket>> acceptWebSocket() override {
    throw StateError("no WebSocket here");
  }
  bool headersSent() const override { return closed; }
  bool isClosed() const override { return closed; }
  void setStatus(int value) override { status = value; }
  void setHeader(std::string, std::string) override {}
  void setContentLength(std::uint64_t) override {}
  boost::asio::awaitable<void> write(ByteSpan) override { co_return; }
  boost::asio::awaitable<void> close() override {
    closed = true;
    if (onClose) onClose(status);
    co_return;
  }

  std::string method_ = "PUT";
  std::string target_;
  std::optional<std::string> remote_ = "127.0.0.1";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> length;
  std::deque<Bytes> chunks;
  std::function<void()> beforeChunk;
  std::optional<Completer<void>> gate;
  std::function<void(int)> onClose;
  int status = 0;
  bool closed = false;
};

class ReceiverUploadTest : public ::testing::Test, public ReceiverFixture {
 protected:
  void acceptFromPhone(int count) {
    taskId = "t1";
    messenger.addresses[phone.instanceId] = "127.0.0.1";
    messenger.port = 8787;
    offerAndAccept(phone, taskId, count, "iOS");
    const boost::json::object offer = responses().back().at("backgroundHttpV1").as_object();
    token = std::string(offer.at("token").as_string());
    ASSERT_FALSE(token.empty());
  }

  std::shared_ptr<ScriptedRequest> upload(std::int64_t index, const Bytes& body, std::string query = "") {
    auto request = std::make_shared<ScriptedRequest>();
    request->target_ = "/background-lan/v1/" + taskId + "/" + std::to_string(index) + query;
    request->headers = {{"authorization", "Bearer " + token}, {"x-marrobel-sha256", Sha256::hex(body)}};
    request->length = body.size();
    request->chunks.push_back(body);
    return request;
  }

  // Hands the request to the receiver's handler without waiting for the upload to end.
  void deliver(std::shared_ptr<ScriptedRequest> request) {
    ASSERT_EQ(messenger.backgroundHttpHandlers.size(), 1u);
    auto handler = messenger.backgroundHttpHandlers.front().second;
    spawnLogged(io.get_executor(), handler(request), "test upload");
  }

  std::vector<boost::json::object> progressMessages() const {
    std::vector<boost::json::object> out;
    for (const auto& sent : messenger.sentOf("transfer_control")) {
      const auto& control = sent.message.at("control").as_object();
      if (control.at("type").as_string() == "background_http_network_progress") out.push_back(control);
    }
    return out;
  }

  TestPeer phone = TestPeer::make("phone", 7);
  std::string taskId;
  std::string token;
};

TEST_F(ReceiverUploadTest, UploadsAreReceivedOneAtATimeInArrivalOrder) {
  acceptFromPhone(3);
  std::vector<std::string> answers;
  auto first = upload(0, toBytes("0123456789"));
  auto second = upload(1, toBytes("abcdefghij"));
  first->gate.emplace();
  first->onClose = [&](int status) { answers.push_back("first " + std::to_string(status)); };
  second->onClose = [&](int status) { answers.push_back("second " + std::to_string(status)); };
  deliver(first);
  deliver(second);
  settle();
  // The first holds the chain while its body waits; the second has not started.
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(receiver->activeTask->fileList()[1].disposition, TransferFileDisposition::pending);
  first->gate->complete();
  waitUntil([&] { return answers.size() == 2; });
  EXPECT_EQ(answers, (std::vector<std::string>{"first 200", "second 200"}));
  EXPECT_EQ(readText(dir / "inbox" / "file0.txt"), "0123456789");
  EXPECT_EQ(readText(dir / "inbox" / "file1.txt"), "abcdefghij");
}

TEST_F(ReceiverUploadTest, APauseStopsTheRunningUploadAndRefusesTheQueuedOne) {
  acceptFromPhone(3);
  auto running = upload(0, toBytes("0123456789"));
  auto queued = upload(1, toBytes("abcdefghij"));
  running->gate.emplace();
  deliver(running);
  deliver(queued);
  settle();
  call(receiver->pause());
  running->gate->complete();
  waitUntil([&] { return running->closed && queued->closed; });
  EXPECT_EQ(running->status, 422);  // stopped at its next chunk
  EXPECT_EQ(queued->status, 409);   // refused when its turn came
  EXPECT_EQ(receiver->activeTask->status, TransferTaskStatus::paused);
  // Without an offer the receiver leaves later requests to others.
  auto later = upload(2, toBytes("klmnopqrst"));
  EXPECT_FALSE(call(messenger.backgroundHttpHandlers.front().second(later)));
}

TEST_F(ReceiverUploadTest, PackProgressIsRecordedAtMostEvery200MillisecondsAndAtTheEnd) {
  acceptFromPhone(3);
  std::vector<SmallFilePackEntry> entries;
  std::vector<Bytes> contents = {toBytes("aaaaaaaaaa"), toBytes("bbbbbbbbbb"), toBytes("cccccccccc")};
  for (std::int64_t i = 0; i < 3; ++i) {
    entries.push_back({i, Sha256::hex(contents[static_cast<std::size_t>(i)]),
                       contents[static_cast<std::size_t>(i)], nullptr});
  }
  const Bytes frame = encodeSmallFilePackFrame(entries);
  ASSERT_EQ(frame.size(), 162u);
  auto request = upload(0, frame, "?pack=0,1,2");
  request->headers = {
      {"authorization", "Bearer " + token}, {"x-marrobel-pack", "1"}, {"X-Marrobel-Pack-Digests", "entries"}};
  request->chunks.clear();
  for (std::size_t at = 0; at < frame.size(); at += 10) {
    request->chunks.emplace_back(
        frame.begin() + static_cast<std::ptrdiff_t>(at),
        frame.begin() + static_cast<std::ptrdiff_t>(std::min(at + 10, frame.size())));
  }
  // 17 chunks, 50 ms apart: records at 50, 250, 450, 650 ms, and the last chunk (850 ms) completes the body.
  request->beforeChunk = [this] { clock.advance(50ms); };
  deliver(request);
  waitUntil([&] { return request->closed; });
  EXPECT_EQ(request->status, 200);
  const auto progress = progressMessages();
  // Five records; the pack completed the task, whose session ended with its acknowledgement, so no clearing
  // follows.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0].at("receivedBytes").as_int64(), 0);  // only frame and entry headers so far
  EXPECT_EQ(progress[4].at("receivedBytes").as_int64(), 30);
  EXPECT_EQ(progress[4].at("manifestDigest").as_string(), hexDigest('a'));
  for (const TransferFile& file : receiver->activeTask->fileList()) {
    EXPECT_EQ(file.disposition, TransferFileDisposition::completed) << file.name;
  }
  // Every file arrived over uploads and every window is planned: the task ended without "all_complete".
  EXPECT_EQ(receiver->activeTask->status, TransferTaskStatus::completed);
}

// An upload that arrives as soon as the task is accepted, while the later windows are still planned: the
// completion check queued behind it when the last window is planned runs (and ends) cleanly, and the last
// upload then completes the task by itself.
TEST_F(ReceiverUploadTest, ACompletionCheckQueuedBehindARunningUploadCompletesTheTaskLater) {
  constexpr int kFiles = 70;  // past the first window
  // An identifier as long as the program's own, kept on the heap by every copy of it.
  taskId = "hp5jt7mymm-194j2xf-upload";
  messenger.addresses[phone.instanceId] = "127.0.0.1";
  messenger.port = 8787;
  emit(transferRequest(phone, manifestHeader(taskId, hexDigest('a'), kFiles), "iOS"));
  ASSERT_TRUE(receiver->pendingRequest.has_value());
  auto accepting = marrobel::testing::start(io, receiver->acceptPending((dir / "inbox").string()));
  // One handler at a time, so that the upload arrives right after the answer, before anything else runs.
  while (responses().empty() && !accepting->done) {
    io.restart();
    io.run_one();
  }
  ASSERT_FALSE(responses().empty());
  token = std::string(responses().back().at("backgroundHttpV1").at("token").as_string());
  auto first = upload(0, toBytes("0000000000"));
  first->gate.emplace();
  deliver(first);
  // The later window is planned while the first upload holds the chain: the check waits behind it (so the
  // receiver cannot settle yet).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto plans = messenger.sentOf("transfer_plan_update");
    if (accepting->done && !plans.empty() &&
        plans.back().message.at("plan").at("preparedThrough").to_number<std::int64_t>() == kFiles) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the later window was not planned";
    io.restart();
    if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  first->gate->complete();
  waitUntil([&] { return first->closed; });
  EXPECT_EQ(first->status, 200);
  settle();
  EXPECT_NE(receiver->activeTask->status, TransferTaskStatus::completed);  // 69 files still to come

  std::vector<std::shared_ptr<ScriptedRequest>> rest;
  for (int i = 1; i < kFiles; ++i) {
    std::string body = std::to_string(i);
    body.resize(10, '.');
    rest.push_back(upload(i, toBytes(body)));
    deliver(rest.back());
  }
  waitUntil([&] { return rest.back()->closed; });
  for (const auto& request : rest) EXPECT_EQ(request->status, 200) << request->target();
  EXPECT_EQ(receiver->activeTask->status, TransferTaskStatus::completed);
  EXPECT_EQ(readText(dir / "inbox" / "file69.txt"), "69........");
}

TEST_F(ReceiverUploadTest, RequestsAreDeclinedOrRefusedBeforeAnyUploadRuns) {
  acceptFromPhone(3);
  struct Case {
    const char* what;
    std::function<void(ScriptedRequest&)> change;
    std::optional<int> status;  // none: declined, left to other handlers
  };
  const std::vector<Case> cases = {
      {"another task", [](ScriptedRequest& r) { r.target_ = "/background-lan/v1/t2/0"; }, std::nullopt},
      {"a fifth segment", [](ScriptedRequest& r) { r.target_ = "/background-lan/v1/t1/0/x"; }, std::nullopt},
      {"another address", [](ScriptedRequest& r) { r.remote_ = "127.0.0.2"; }, 403},
      {"no address", [](ScriptedRequest& r) { r.remote_.reset(); }, 403},
      {"a GET", [](ScriptedRequest& r) { r.method_ = "GET"; }, 403},
      {"an index past the files", [](ScriptedRequest& r) { r.target_ = "/background-lan/v1/t1/3"; }, 403},
      {"a wrong token", [](ScriptedRequest& r) { r.headers[0].second += "x"; }, 403},
  };
  for (const Case& c : cases) {
    auto request = upload(0, toBytes("0123456789"));
    c.change(*request);
    const bool taken = call(messenger.backgroundHttpHandlers.front().second(request));
    EXPECT_EQ(taken, c.status.has_value()) << c.what;
    if (c.status) {
      EXPECT_EQ(request->status, *c.status) << c.what;
    }
  }
  EXPECT_EQ(receiver->activeTask->fileList()[0].disposition, TransferFileDisposition::pending);
}

}  // namespace
}  // namespace marrobel::receiving::testing
