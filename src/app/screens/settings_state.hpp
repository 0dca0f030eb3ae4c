#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/screens/imports.hpp"

namespace marrobel::platform {
class PreferenceStore;
}  // namespace marrobel::platform

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::screens {

// The Settings view's save action on the core loop: names the device as nearby devices see it.
class SettingsState {
 public:
  static constexpr std::string_view kDeviceNameKey = "marrobel.device_name";
  static constexpr std::string_view kDeviceNameCustomKey = "marrobel.device_name_custom";
  static constexpr std::string_view kDefaultDeviceNameKey = "marrobel.default_device_name";
  static constexpr std::string_view kSaveFailed = "Could not save settings: ";

  SettingsState(PreferenceStore& preferences, SignalingClient& signaling);

  // The name the device-name field starts with.
  std::string deviceName() const;

  // Stores the trimmed text as the device's name (the default name when the text is blank or equals it) and
  // hands it to the signaling client, which announces it. Raises when the name cannot be stored.
  boost::asio::awaitable<void> saveSettings(std::string text);

  // Expires when this state is destroyed; a save queued for the core loop checks it before it runs.
  std::weak_ptr<const bool> lifetime() const { return alive_; }

 private:
  PreferenceStore& preferences_;
  SignalingClient& signaling_;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace marrobel::screens
