/*
 * Supplies device tests with peers whose keys are repeatable, prompts that record what they were
 * asked, and a fixture that wires both to a presenter. A test sets `prompts.folder` or
 * `prompts.answer` first, then passes a coroutine to `run()`, which drives it on the fixture's
 * `io`. Models published by the presenter are collected in `published`.
 */
#pragma once

// The Devices view's state over a real trusted-device store and an unconnected signaling client, with time
// on a manual clock and the prompts answered from a script.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/devices_state.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "unit/screens/screens_test_support.hpp"

namespace marrobel::testing {

// Questions and folder panels answered from a script.
class DevicePrompts final : public UiPrompts {
 public:
  boost::asio::awaitable<std::vector<std::string>> pickFiles(std::string) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::optional<std::string>> pickFolder(std::string label) override {
    labels.push_back(label);
    co_return folder;
  }
  boost::asio::awaitable<std::optional<int>> ask(PromptQuestion question) override {
    questions.push_back(question);
    co_return answer;
  }
  // Empty means cancelled or dismissed. Answers are not used up: the same one is given again until
  // a test changes it.
  std::optional<std::string> folder;
  std::optional<int> answer;
  std::vector<std::string> labels;
  std::vector<PromptQuestion> questions;
};

struct Peer {
  DeviceIdentityService identity;
  ReceiverInstance instance;
};

// The seed fills all 32 bytes of the key seed, so equal seeds give equal keys. Calling with seeds
// 3 and 9 but one id gives a device that keeps its id and changes its key.
inline Peer peer(std::uint8_t seed, const std::string& id, const std::string& name,
                 const std::string& platform) {
  Peer p{DeviceIdentityService::fromSeed(Bytes(32, seed)), {}};
  p.instance.instanceId = id;
  p.instance.deviceKey = p.identity.keyId();
  p.instance.identityPublicKey = p.identity.publicKey();
  p.instance.name = name;
  p.instance.platform = platform;
  p.instance.supportsStandaloneTrustedPairing = true;
  return p;
}

class DevicesFixture : public ::testing::Test {
 protected:
  // A derived fixture that overrides `SetUp` has to call this one, or its tests start with a store
  // that was not loaded.
  void SetUp() override { trusted.load(); }
  DevicesPresenter& state() {
    if (!presenter) {
      presenter = std::make_unique<DevicesPresenter>(
          clock, DisplayContext{Locale{"en", ""}},
          DevicesServices{
              .trustedDevices = trusted, .signaling = signaling, .prompts = prompts, .pages = pages},
          [this](std::shared_ptr<const DevicesViewModel> model) { published.push_back(model); });
    }
    return *presenter;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return await(io, std::move(operation));
  }

  // Order matters: members are built from top to bottom, and later ones use earlier ones, such as
  // `clock` with `io` and `trusted` with `*preferences`. The presenter comes last, so it is
  // destroyed before the services and the list its callback writes to.
  TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "trust.json");
  TrustedDeviceRepository trusted{*preferences};
  SignalingClient signaling{io.get_executor(), clock, "Studio", DeviceIdentityService::fromSeed(Bytes(32, 7)),
                            "instance-1"};
  Steps steps;
  DevicePrompts prompts;
  FakePages pages{steps};
  std::vector<std::shared_ptr<const DevicesViewModel>> published;
  std::unique_ptr<DevicesPresenter> presenter;
};

}  // namespace marrobel::testing
