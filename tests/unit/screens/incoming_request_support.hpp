#pragma once

// The incoming-transfer dialog's state over the real receiver (temporary task store, receive storage and
// trusted-device store), with the sender's events emitted into the receiver, time on a manual clock and the
// folder panel answered from a script.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/incoming_request_state.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/utils/async.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

namespace marrobel::screens::test {

using receiving::testing::hexDigest;
using receiving::testing::manifestHeader;
using receiving::testing::TestPeer;
using receiving::testing::transferRequest;

// The folder panel answers `folder` at once, or, with `hold`, waits until the test answers it.
class ScriptedFolderPanel final : public UiPrompts {
 public:
  boost::asio::awaitable<std::vector<std::string>> pickFiles(std::string) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::optional<std::string>> pickFolder(std::string label) override {
    labels.push_back(label);
    if (!hold) co_return folder;
    Completer<std::optional<std::string>> held;
    open = held;
    co_return co_await held.wait();
  }
  boost::asio::awaitable<std::optional<int>> ask(PromptQuestion) override { co_return std::nullopt; }

  std::optional<std::string> folder;
  bool hold = false;
  std::optional<Completer<std::optional<std::string>>> open;
  std::vector<std::string> labels;
};

class IncomingRequestFixture : public receiving::testing::ReceiverFixture {
 public:
  ~IncomingRequestFixture() { state.reset(); }

  IncomingRequestServices services() {
    return IncomingRequestServices{
        .receiver = *receiver, .prompts = prompts, .pairingCode = [this](const std::string& key) {
          return self.pairingCode(key);
        }};
  }

  void makeState(const std::string& language = "en") {
    state = std::make_unique<IncomingRequestState>(
        io.get_executor(), clock, DisplayContext{Locale{language, ""}}, services(),
        [this](std::shared_ptr<const IncomingRequestViewModel> model) {
          published.push_back(std::move(model));
        });
  }

  // Lets the frame after a change pass, and what it started run to its end.
  void frame() {
    clock.runReady();
    settle();
  }

  // Runs one of the state's operations to its end.
  void act(boost::asio::awaitable<void> operation) { call(std::move(operation)); }

  // The open dialog's model; fails the test when none is open.
  std::shared_ptr<const IncomingRequestViewModel> dialog() const {
    auto model = state->openDialog();
    EXPECT_NE(model, nullptr) << "no dialog is open";
    return model;
  }

  // The reason of the last transfer_response sent, or "".
  std::string lastReason() const {
    auto sent = responses();
    if (sent.empty()) return "";
    auto found = sent.back().find("reason");
    return found == sent.back().end() ? "" : std::string(found->value().as_string());
  }

  // A manifest of `count` files whose first `videos` are videos.
  static boost::json::object manifest(const std::string& taskId, int count, int videos = 0) {
    boost::json::object header = manifestHeader(taskId, hexDigest('a'), count);
    auto& files = header.at("files").as_array();
    for (int i = 0; i < videos && i < count; ++i)
      files[static_cast<std::size_t>(i)].as_object()["mimeType"] = "video/mp4";
    return header;
  }

  DeviceIdentityService self = DeviceIdentityService::fromSeed(Bytes(32, 9));
  ScriptedFolderPanel prompts;
  std::vector<std::shared_ptr<const IncomingRequestViewModel>> published;
  std::unique_ptr<IncomingRequestState> state;
};

}  // namespace marrobel::screens::test
