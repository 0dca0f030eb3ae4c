// Signed messages whose keys and values hold escaped lone surrogates, against the independent Python signer
// (tests/tools/ed25519_vectors.py): what Python signed verifies here, what is signed here verifies in Python,
// and both write the same canonical text.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/services/identity/canonical_json.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/utils/json.hpp"
#include "identity_test_support.hpp"

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json::object loadVectors() {
  return json::parse(readFile(std::string(MARROBEL_TEST_DATA_DIR) + "/surrogate_vectors.json")).as_object();
}

json::object parsePeerText(std::string_view text) {
  boost::system::error_code error;
  json::value value = jsonParsePeerText(text, error);
  EXPECT_FALSE(error) << error.message();
  return value.is_object() ? value.get_object() : json::object();
}

// The message without its signature, as the signature covers it.
std::string unsignedCanonical(json::object message) {
  message["authentication"].as_object().erase("signature");
  return canonicalJson(message);
}

bool isStrictUtf8(std::string_view text) {
  boost::system::error_code error;
  json::parse(json::serialize(json::value(json::string(text))), error);
  // boost::json refuses every sequence that is not strict UTF-8 (surrogate forms included).
  return !error;
}

TEST(SignedSurrogatesTest, MessagesSignedInPythonVerifyHereAndWriteTheSameCanonicalText) {
  ASSERT_FALSE(isStrictUtf8("\xED\xA0\x80"));
  const auto vectors = loadVectors();
  const DateTime signedAt = fromEpochMillis(vectors.at("signedAt").as_int64());
  for (const auto& entry : vectors.at("cases").as_array()) {
    const auto& vector = entry.as_object();
    SCOPED_TRACE(std::string(vector.at("name").as_string()));
    const json::object message = parsePeerText(vector.at("text").as_string());

    EXPECT_TRUE(DeviceIdentityService::verify(message, signedAt).has_value());
    EXPECT_EQ(unsignedCanonical(message), vector.at("canonical").as_string());

    // Written out again (a pong echoing "sentAt", a stored copy), the text stays UTF-8 and keeps every code
    // unit: it reads back to a message that still verifies.
    const std::string written = jsonSerialize(message);
    EXPECT_TRUE(isStrictUtf8(written)) << written;
    EXPECT_TRUE(DeviceIdentityService::verify(parsePeerText(written), signedAt).has_value()) << written;
  }
}

TEST(SignedSurrogatesTest, MessagesSignedHereVerifyInPythonWithTheSameCanonicalText) {
  const auto vectors = loadVectors();
  const DateTime signedAt = fromEpochMillis(vectors.at("signedAt").as_int64());
  const auto identity = DeviceIdentityService::fromSeed(*base64UrlDecode(vectors.at("seed").as_string()),
                                                        [signedAt] { return signedAt; });
  TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> canonicals;
  for (const auto& entry : vectors.at("cases").as_array()) {
    const auto& vector = entry.as_object();
    json::object message = parsePeerText(vector.at("text").as_string());
    message.erase("authentication");
    const json::object signed_ = identity.authenticate(message);
    ASSERT_TRUE(DeviceIdentityService::verify(signed_, signedAt).has_value());
    canonicals.push_back(unsignedCanonical(signed_));
    files.push_back(dir.path() / (std::string(vector.at("name").as_string()) + ".json"));
    std::ofstream(files.back(), std::ios::binary) << jsonSerialize(signed_);
  }
  // A changed lone surrogate must not verify: "\udc00" in place of "\ud800".
  json::object tampered = parsePeerText(readFile(files.front()));
  ASSERT_EQ(canonicalJson(tampered.at("sentAt")), R"("x\ud800y")");
  tampered["sentAt"] = "x\xED\xB0\x80y";
  files.push_back(dir.path() / "tampered.json");
  std::ofstream(files.back(), std::ios::binary) << jsonSerialize(tampered);

  const std::string script = std::string(MARROBEL_TEST_DATA_DIR) + "/../tools/ed25519_vectors.py";
  std::string command = "python3 '" + script + "' verify";
  for (const auto& file : files) command += " '" + file.string() + "'";
  command += " > '" + (dir.path() / "out.txt").string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "python3 with the cryptography module is not available";
  }
  std::string expected;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) expected += "valid\n";
  expected += "invalid\n";
  EXPECT_EQ(readFile(dir.path() / "out.txt"), expected);
  for (std::size_t i = 0; i < canonicals.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    EXPECT_EQ(readFile(files[i].string() + ".canonical"), canonicals[i]);
  }
}

}  // namespace
}  // namespace marrobel
