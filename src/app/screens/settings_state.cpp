/*
 * Settles which device name applies, stores it together with a flag for a custom name, and then
 * passes it to the signaling client.
 */
#include "app/screens/settings_state.hpp"

#include "app/platform/preference_store.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/text.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

SettingsState::SettingsState(PreferenceStore& preferences, SignalingClient& signaling)
    : preferences_(preferences), signaling_(signaling) {}

std::string SettingsState::deviceName() const {
  return signaling_.deviceName();
}

boost::asio::awaitable<void> SettingsState::saveSettings(std::string text) {
  auto trimmed = std::string(trimWhiteSpace(text));
  auto defaultName =
      preferences_.getString(std::string(kDefaultDeviceNameKey)).value_or(signaling_.deviceName());
  // With the default "Desk", the input " Desk " or a blank one gives "Desk" and false, while "Lab"
  // gives "Lab" and true.
  bool custom = !trimmed.empty() && trimmed != defaultName;
  auto name = custom ? trimmed : defaultName;
  preferences_.setString(std::string(kDeviceNameKey), name);
  // An exception here skips the steps below, so the client is not given a name that failed to
  // store.
  co_await preferences_.flush();
  preferences_.setBool(std::string(kDeviceNameCustomKey), custom);
  co_await preferences_.flush();
  co_await signaling_.updateConfiguration(name);
}

}  // namespace marrobel::screens
