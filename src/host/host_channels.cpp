/*
 * Registers one handler object per served channel on the bus for as long as a HostChannels lives;
 * the bus is held by reference and must outlive it, because the destructor still calls it.
 */
#include "host_channels.hpp"

#include <memory>

#include "app/platform/method_channel.hpp"
#include "host/native_sha256_channel.hpp"
#include "host/native_source_file_channel.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
HostChannels::HostChannels(MethodChannelBus& bus) : bus_(bus) {
  NativeSha256Channel::install(bus_, std::make_shared<NativeSha256Channel>());
  NativeSourceFileChannel::install(bus_, std::make_shared<NativeSourceFileChannel>());
}

HostChannels::~HostChannels() {
  bus_.setHostHandler(NativeSha256Channel::kChannelName, {});
  bus_.setHostHandler(NativeSourceFileChannel::kChannelName, {});
}

}  // namespace marrobel::host
