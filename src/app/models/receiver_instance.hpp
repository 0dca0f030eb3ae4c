#pragma once

#include <boost/json/object.hpp>

#include <string>

namespace marrobel::models {

// A peer device as discovery announces it.
struct ReceiverInstance {
  std::string instanceId;         // empty when not announced
  std::string deviceKey;          // base64url SHA-256 of the identity public key; empty when not announced
  std::string identityPublicKey;  // Ed25519 public key, base64url; empty when not announced
  std::string name = "Unnamed device";
  std::string platform = "desktop";
  std::string browser;
  bool supportsResume = false;
  bool supportsContentDedupe = false;
  bool supportsStandaloneTrustedPairing = false;
  bool supportsFolderTree = false;

  // Builds the record from announced fields. A flag is set only by the JSON literal true under its capability
  // ("resume", "contentDedupe", "standaloneTrustedPairing", "folderTreeV1"). Announced fields of the wrong
  // type (a non-string name, a non-map capabilities value) raise FormatError.
  static ReceiverInstance fromJson(const boost::json::object& json);

  bool operator==(const ReceiverInstance&) const = default;
};

}  // namespace marrobel::models
