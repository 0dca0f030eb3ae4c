/*
 * Lets a test drive the pairing watcher step by step on one io_context: it emits an event, drains
 * the loop and then reads what reached the dialogs, pages, messenger and store. The watcher is
 * created by the first state() call and works on the fixture's own members. Both deliver() and
 * run() drain the loop before they return.
 */
#pragma once

// The pairing watcher over a recording messenger and a real trusted-device store, with a dialog host that
// records what it was asked to show.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/trust_pairing_state.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "recording_messenger.hpp"
#include "unit/screens/devices_support.hpp"

namespace marrobel::testing {

// Records the dialog's models; the test works the dialog through its state.
class RecordingDialogHost final : public PairingDialogHost {
 public:
  void open(std::shared_ptr<PairingDialogState> dialog,
            std::shared_ptr<const TrustPairingViewModel> model) override {
    ++opened;
    current = std::move(dialog);
    models.push_back(std::move(model));
  }
  void update(std::shared_ptr<const TrustPairingViewModel> model) override {
    // Appends rather than replaces, so that passing states such as the busy one can be checked
    // later.
    models.push_back(std::move(model));
  }
  void close() override { ++closed; }
  // Needs at least one recorded model; back() on an empty vector is undefined.
  const TrustPairingViewModel& last() const { return *models.back(); }

  int opened = 0;
  int closed = 0;
  // Stays set after close(), until the next open() replaces it.
  std::shared_ptr<PairingDialogState> current;
  std::vector<std::shared_ptr<const TrustPairingViewModel>> models;
};

// The key id and public key come from the same identity, so the request is consistent until a test
// alters a field.
inline TrustPairingRequested pairingRequest(const DeviceIdentityService& from, const std::string& id,
                                            const std::string& name = "Kitchen laptop") {
  TrustPairingRequested request;
  request.fromClientId = id;
  request.deviceKey = from.keyId();
  request.identityPublicKey = from.publicKey();
  request.name = name;
  request.platform = "Linux";
  return request;
}

class TrustPairingFixture : public ::testing::Test {
 public:
  void SetUp() override { trusted.load(); }
  // The language is ignored once the watcher exists.
  TrustPairingState& state(const std::string& language = "en") {
    if (!watcher) {
      watcher = std::make_unique<TrustPairingState>(io.get_executor(), DisplayContext{Locale{language, ""}},
                                                    TrustPairingServices{.messenger = messenger,
                                                                         .identity = identity,
                                                                         .trustedDevices = trusted,
                                                                         .prompts = prompts,
                                                                         .pages = pages,
                                                                         .dialogs = dialogs});
    }
    return *watcher;
  }
  // Delivers the event as the signaling client would and runs the loop until it has settled.
  void deliver(PeerEvent event) {
    messenger.emit(std::move(event));
    settle();
  }
  // A loop that runs out of work is stopped, and poll() would then return at once, hence the first
  // restart. The second leaves the loop ready for a test that runs it directly.
  void settle() {
    io.restart();
    io.poll();
    io.restart();
  }
  void run(boost::asio::awaitable<void> operation) {
    auto outcome = start(io, std::move(operation));
    settle();
    // The operation must finish without waiting for anything outside the loop. A failure here
    // returns from run() only, and the calling test goes on.
    ASSERT_TRUE(outcome->done);
    if (outcome->error) std::rethrow_exception(outcome->error);
  }
  std::vector<std::string> sentTypes() const { return messenger.types(); }

  TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  // Declared before the repository, which dereferences it during construction.
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "trust.json");
  TrustedDeviceRepository trusted{*preferences};
  DeviceIdentityService identity = DeviceIdentityService::fromSeed(Bytes(32, 7));
  RecordingMessenger messenger{io.get_executor()};
  Steps steps;
  DevicePrompts prompts;
  FakePages pages{steps};
  RecordingDialogHost dialogs;
  // Declared last so that it is destroyed first, while the members it uses still exist.
  std::unique_ptr<TrustPairingState> watcher;
};

}  // namespace marrobel::testing
