#include "host_channels.hpp"

#include <memory>

#include "app/platform/method_channel.hpp"
#include "host/native_sha256_channel.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
namespace {
constexpr const char* kSourceDocuments = "marrobel/source_documents";
}  // namespace

HostChannels::HostChannels(MethodChannelBus& bus) : bus_(bus) {
  NativeSha256Channel::install(bus_, std::make_shared<NativeSha256Channel>());
  // Live-photo pairing is not served yet: every method answers not-implemented, so the library keeps
  // selections unchanged.
  auto notImplemented = [](const std::string&, const MethodValue&) { return MethodResult::notImplemented(); };
  bus_.setHostHandler(kSourceDocuments, notImplemented);
}

HostChannels::~HostChannels() {
  bus_.setHostHandler(NativeSha256Channel::kChannelName, {});
  bus_.setHostHandler(kSourceDocuments, {});
}

}  // namespace marrobel::host
