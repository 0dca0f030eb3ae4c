/*
 * Turns one announced JSON object into a ReceiverInstance, with a default for each absent field.
 */
#include "app/models/receiver_instance.hpp"

#include "app/utils/json.hpp"

namespace marrobel::models {

ReceiverInstance ReceiverInstance::fromJson(const boost::json::object& json) {
  // Replaces a missing capabilities map, so the four flag reads below need no null check and come
  // out false.
  static const boost::json::object kNoCapabilities;
  const boost::json::object* capabilities = jsonOptionalObject(json, "capabilities");
  if (capabilities == nullptr) capabilities = &kNoCapabilities;
  ReceiverInstance out;
  out.instanceId = jsonOptionalString(json, "instanceId").value_or("");
  out.deviceKey = jsonOptionalString(json, "deviceKey").value_or("");
  out.identityPublicKey = jsonOptionalString(json, "identityPublicKey").value_or("");
  // value_or overwrites the member's initial value, so the defaults for name and platform must be
  // repeated here and kept equal to those in the struct.
  out.name = jsonOptionalString(json, "name").value_or("Unnamed device");
  out.platform = jsonOptionalString(json, "platform").value_or("desktop");
  out.browser = jsonOptionalString(json, "browser").value_or("");
  out.supportsResume = jsonIsLiteralTrue(*capabilities, "resume");
  out.supportsContentDedupe = jsonIsLiteralTrue(*capabilities, "contentDedupe");
  out.supportsStandaloneTrustedPairing = jsonIsLiteralTrue(*capabilities, "standaloneTrustedPairing");
  out.supportsFolderTree = jsonIsLiteralTrue(*capabilities, "folderTreeV1");
  return out;
}

}  // namespace marrobel::models
