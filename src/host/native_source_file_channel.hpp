#pragma once

#include <memory>
#include <string>

#include "app/platform/method_channel.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

// The host's side of "marrobel/source_documents": "expandLivePhotoSelections" finds the live photos in a
// selection (a still image and a movie with one folder, one base name and one content identifier) and gives
// both items a shared "resourceGroupId" and their "resourceRole". The bus runs every call of the channel on
// the channel's own serial worker thread, so the file reads never touch the library's core loop.
class NativeSourceFileChannel {
 public:
  static constexpr const char* kChannelName = "marrobel/source_documents";

  // Serves the channel on `bus` with `channel` (the handler keeps the object alive while calls run).
  static void install(MethodChannelBus& bus, std::shared_ptr<NativeSourceFileChannel> channel);

  // Answers one call: malformed arguments with "invalid_live_photo_selection", an unknown method as not
  // implemented.
  MethodResult handle(const std::string& method, MethodValue&& arguments);

  // All `items` in order, the paired ones with their group and role. Files are opened only for place groups
  // (folder and base name) that hold both a photo and a movie; reading never fails the call.
  static MethodList expandLivePhotoSelections(MethodList items);
};

}  // namespace marrobel::host
