#pragma once

#include "host/imports.hpp"

namespace marrobel::platform {
class MethodChannelBus;
}  // namespace marrobel::platform

namespace marrobel::host {

// The platform channels the host serves for the library. "marrobel/receive_storage" and
// "marrobel/deferred_tasks" stay unserved, which the library treats as the feature being absent.
class HostChannels {
 public:
  explicit HostChannels(MethodChannelBus& bus);
  ~HostChannels();
  HostChannels(const HostChannels&) = delete;
  HostChannels& operator=(const HostChannels&) = delete;

 private:
  MethodChannelBus& bus_;
};

}  // namespace marrobel::host
