/*
 * Checks Ed25519 signing and verifying of JSON messages, and the key ids, fingerprints and pairing
 * codes derived from public keys. Identities come from fixed seeds and a fixed clock, so keys and
 * times repeat from run to run. Messages are signed either by authenticate(), which fills in its
 * own block, or by the helpers validBlock() and signWithBlock(), which let a test sign a block
 * that breaks one rule. The result then goes through verify() with an explicit time. Vectors from
 * a JSON data file and a Python script give a second opinion on the results.
 */
#include "app/services/identity/device_identity_service.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/services/identity/canonical_json.hpp"
#include "app/utils/errors.hpp"
#include "identity_test_support.hpp"

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The one instant, in epoch milliseconds, that the seeded clock, validBlock() and most verify()
// calls share. The age of a signature is therefore zero unless a test shifts it.
const DateTime kSignTime = fromEpochMillis(1'781'000'000'000);

// Reads the vector file anew on each call. A missing file leaves the text empty, and json::parse
// then throws, so the test fails instead of looping over nothing.
json::object loadVectors() {
  std::ifstream in(std::string(MARROBEL_TEST_DATA_DIR) + "/identity_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).as_object();
}

Bytes hex(std::string_view text) {
  return fromHex(text).value();
}

// Repeats one byte 32 times as the seed: the same fill gives the same key pair, another fill
// another one. The clock lambda captures `now` by value because the identity keeps using it after
// this function has returned.
DeviceIdentityService seededIdentity(std::uint8_t fill, DateTime now = kSignTime) {
  return DeviceIdentityService::fromSeed(Bytes(32, fill), [now] { return now; });
}

// The members are picked for what the change cases need: a nested object, a null, a fraction, and
// 3.0, whose canonical text differs from that of the integer 3.
json::object sampleMessage() {
  return json::parse(
             R"({"service":"marrobel-peer","protocolVersion":1,"type":"hello","name":"Studio \u00b7 Mac",
                         "capabilities":{"resume":true},"ratio":0.5,"nothing":null,"list":[1,"two",3.0]})")
      .as_object();
}

// Signs `message` with an authentication block whose members the caller chose (valid signature over it).
json::object signWithBlock(const DeviceIdentityService& identity, json::object message, json::object block) {
  // The signed bytes are the canonical message with the block in place but without its `signature`
  // member. The signature can only be added afterwards, so the block is written into the message
  // twice.
  message["authentication"] = block;
  const std::string canonical = canonicalJson(message);
  block["signature"] = base64UrlEncode(identity.sign(asBytes(canonical)));
  message["authentication"] = std::move(block);
  return message;
}

// Builds a block that meets the rules verify() is tested for, still without a signature. Callers
// alter it first and then pass it to signWithBlock().
json::object validBlock(const DeviceIdentityService& identity) {
  json::object block;
  block["algorithm"] = "Ed25519";
  block["publicKey"] = identity.publicKey();
  block["keyId"] = identity.keyId();
  block["signedAt"] = toEpochMillis(kSignTime);
  block["nonce"] = std::string(24, 'n');
  return block;
}

TEST(DeviceIdentityServiceTest, MatchesRfc8032Vectors) {
  const auto vectors = loadVectors();
  for (const auto& entry : vectors.at("rfc8032").as_array()) {
    const auto& v = entry.as_object();
    SCOPED_TRACE(std::string(v.at("name").as_string()));
    const auto identity = DeviceIdentityService::fromSeed(hex(v.at("secret").as_string()));
    EXPECT_EQ(identity.publicKey(), base64UrlEncode(hex(v.at("public").as_string())));
    const Bytes message = hex(v.at("message").as_string());
    const Bytes signature = hex(v.at("signature").as_string());
    // Ed25519 signatures are deterministic, so the bytes can be compared with the vector directly.
    EXPECT_EQ(identity.sign(message), signature);
    EXPECT_TRUE(DeviceIdentityService::verifyEd25519(hex(v.at("public").as_string()), message, signature));
    Bytes tampered = signature;
    // Flips the lowest bit of one byte; the length stays at 64, so only the signature equation can
    // fail.
    tampered[10] ^= 1;
    EXPECT_FALSE(DeviceIdentityService::verifyEd25519(hex(v.at("public").as_string()), message, tampered));
  }
}

TEST(DeviceIdentityServiceTest, FromSeedRefusesOtherLengths) {
  for (std::size_t length : {0, 31, 33, 64}) {
    try {
      DeviceIdentityService::fromSeed(Bytes(length, 1));
      // Reached only if nothing was thrown. FAIL() records the failure and returns from the test;
      // it does not throw, so the handler below cannot swallow it.
      FAIL() << length;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.name(), "seed");
      // The message has to name the length that was given, for example "31".
      EXPECT_NE(error.message().find(std::to_string(length)), std::string::npos);
    }
  }
  const auto identity = seededIdentity(7);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(identity.publicKey().size(), 43u);
  EXPECT_EQ(identity.keyId(), DeviceIdentityService::keyIdForPublicKey(identity.publicKey()));
  EXPECT_EQ(identity.keyId().size(), 43u);
}

TEST(DeviceIdentityServiceTest, VerifiesAMessageSignedByPython) {
  // Held as an object of its own, because the document returned by loadVectors() is gone at the
  // end of this statement.
  const auto data = loadVectors().at("python_signed").as_object();
  const auto identity = DeviceIdentityService::fromSeed(*base64UrlDecode(data.at("seed").as_string()));
  EXPECT_EQ(identity.publicKey(), data.at("publicKey").as_string());

  // The text arrives with other member order and whitespace; it verifies all the same.
  const auto message = json::parse(data.at("text").as_string()).as_object();
  // Verifying at the recorded signing time keeps the time window out of play, however old the
  // vector gets.
  const DateTime signedAt = fromEpochMillis(data.at("signedAt").as_int64());
  const auto verified = DeviceIdentityService::verify(message, signedAt);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->publicKey, identity.publicKey());
  EXPECT_EQ(verified->keyId, identity.keyId());

  // Our canonical form of the unsigned envelope is byte for byte Python's.
  json::object unsigned_ = message;
  // The signature does not cover itself, so it has to go before the canonical texts can match.
  unsigned_["authentication"].as_object().erase("signature");
  EXPECT_EQ(canonicalJson(unsigned_), data.at("canonical").as_string());

  json::object changed = message;
  changed["count"] = -41;
  EXPECT_FALSE(DeviceIdentityService::verify(changed, signedAt));
}

TEST(DeviceIdentityServiceTest, MessageSignedHereVerifiesInPython) {
  TempDir dir;
  const auto identity = seededIdentity(3);
  json::object message = sampleMessage();
  message.erase("ratio");  // the Python side writes doubles in its own form
  // The list goes for the same reason: it holds the double 3.0.
  message.erase("list");
  // Mixes characters that JSON must escape (quote, backslash, control character) with ones the
  // canonical form leaves raw (slash, DEL, and UTF-8 sequences of two, three and four bytes). Both
  // sides must agree on all of them for the signature to hold.
  message["name"] = "Wohnzimmer \xC2\xB7 Mac \"q\" \\ / \x7f \x1f \xE6\x97\xA5 \xF0\x9F\x98\x80";
  const auto signed_ = identity.authenticate(message);
  json::object tampered = signed_;
  tampered["name"] = "Other";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir.path() / "good.json") << json::serialize(signed_);
  std::ofstream(dir.path() / "bad.json") << json::serialize(tampered);

  const std::string script = std::string(MARROBEL_TEST_DATA_DIR) + "/../tools/ed25519_vectors.py";
  const std::string command = "python3 '" + script + "' verify '" + (dir.path() / "good.json").string() +
                              "' '" + (dir.path() / "bad.json").string() + "' > '" +
                              (dir.path() / "out.txt").string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // 127 is the shell's code for a command it cannot find, and 3 is taken as the script lacking its
  // module. Any other exit code goes on to the comparison below, so a crashed script fails the
  // test instead of skipping it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "python3 with the cryptography module is not available";
  }
  std::ifstream out(dir.path() / "out.txt");
  std::stringstream text;
  text << out.rdbuf();
  EXPECT_EQ(text.str(), "valid\ninvalid\n");
}

TEST(DeviceIdentityServiceTest, AuthenticateAddsABlockThatSurvivesTransitAndCatchesChanges) {
  const auto identity = seededIdentity(1);
  json::object message = sampleMessage();
  message["authentication"] = "stale";
  const auto signed_ = identity.authenticate(message);
  EXPECT_EQ(message["authentication"], "stale");  // the input is not changed

  const auto& block = signed_.at("authentication").as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this checks the order of the members as
  // well as their names.
  for (const auto& member : block) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"algorithm", "publicKey", "keyId", "signedAt", "nonce", "signature"}));
  EXPECT_EQ(block.at("signedAt").as_int64(), toEpochMillis(kSignTime));
  EXPECT_EQ(block.at("nonce").as_string().size(), 24u);
  // A 64-byte signature is 512 bits, which takes 86 characters without padding.
  EXPECT_EQ(block.at("signature").as_string().size(), 86u);
  // The message and the clock are the same in both calls, so a differing nonce shows that each
  // call draws a new one.
  EXPECT_NE(identity.authenticate(message).at("authentication").at("nonce"), block.at("nonce"));

  // Through text with other order and whitespace.
  json::object reordered;
  // Walks backwards to reverse the member order. The decrement comes first because end() itself
  // cannot be dereferenced.
  for (auto it = signed_.end(); it != signed_.begin();) {
    --it;
    reordered[it->key()] = it->value();
  }
  const auto received = json::parse(json::serialize(reordered)).as_object();
  const auto verified = DeviceIdentityService::verify(received, kSignTime + 1s);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, (VerifiedDeviceSignature{identity.publicKey(), identity.keyId(),
                                                std::string(block.at("nonce").as_string())}));

  // Each change leaves the signature as it was. The new signedAt, 1 ms later, is well inside the
  // time window and the new nonce is well formed, so those two are refused for the signature and
  // not for their values. The null cases show that an absent member and a null one are different
  // messages.
  const std::vector<std::pair<std::string, std::function<void(json::object&)>>> changes = {
      {"changed value", [](json::object& m) { m["type"] = "hello_ack"; }},
      {"changed double", [](json::object& m) { m["ratio"] = 0.25; }},
      {"double became integer", [](json::object& m) { m["list"].as_array()[2] = 3; }},
      {"added member", [](json::object& m) { m["extra"] = 1; }},
      {"added null member", [](json::object& m) { m["extra"] = nullptr; }},
      {"removed null member", [](json::object& m) { m.erase("nothing"); }},
      {"nested change", [](json::object& m) { m["capabilities"].as_object()["resume"] = false; }},
      {"signedAt",
       [](json::object& m) { m["authentication"].as_object()["signedAt"] = toEpochMillis(kSignTime) + 1; }},
      {"nonce", [](json::object& m) { m["authentication"].as_object()["nonce"] = std::string(24, 'x'); }},
      {"extra block member", [](json::object& m) { m["authentication"].as_object()["extra"] = 1; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy for each case, so that one change cannot hide behind another.
    json::object copy = received;
    change(copy);
    EXPECT_FALSE(DeviceIdentityService::verify(copy, kSignTime)) << name;
  }
}

TEST(DeviceIdentityServiceTest, AuthenticateRefusesMessagesWithoutACanonicalForm) {
  const auto identity = seededIdentity(1);
  json::object message = sampleMessage();
  message["ratio"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(identity.authenticate(message), ArgumentError);
}

TEST(DeviceIdentityServiceTest, VerifyRefusesEachFailedCheck) {
  const auto identity = seededIdentity(9);
  const auto other = seededIdentity(10);
  const json::object message = sampleMessage();
  const std::int64_t t = toEpochMillis(kSignTime);

  // Each case is signed correctly over its own block, so only the check under test can refuse it.
  struct Case {
    std::string name;
    // Applied to a valid block before signing, so the signature covers the altered members.
    std::function<void(json::object&)> blockChange;
    bool valid;
  };
  // The unchanged first case shows that a refusal comes from the change alone. The nonces with "+"
  // and "=" are 24 characters long, so only their alphabet is wrong. The time window includes its
  // ends: 300,000 ms either way passes, 300,001 does not. The minimum would overflow a plain
  // 64-bit subtraction from the current time, and the huge value does not fit a signed 64-bit
  // integer.
  const std::vector<Case> cases = {
      {"reference", [](json::object&) {}, true},
      {"algorithm lower case", [](json::object& b) { b["algorithm"] = "ed25519"; }, false},
      {"algorithm missing", [](json::object& b) { b.erase("algorithm"); }, false},
      {"publicKey not a string", [](json::object& b) { b["publicKey"] = 5; }, false},
      {"keyId of another key", [&](json::object& b) { b["keyId"] = other.keyId(); }, false},
      {"keyId missing", [](json::object& b) { b.erase("keyId"); }, false},
      {"nonce 16 characters", [](json::object& b) { b["nonce"] = std::string(16, 'a'); }, true},
      {"nonce 128 characters", [](json::object& b) { b["nonce"] = std::string(128, '_'); }, true},
      {"nonce 15 characters", [](json::object& b) { b["nonce"] = std::string(15, 'a'); }, false},
      {"nonce 129 characters", [](json::object& b) { b["nonce"] = std::string(129, 'a'); }, false},
      {"nonce with +", [](json::object& b) { b["nonce"] = "abcdefghijklmnopqrstuv+x"; }, false},
      {"nonce with =", [](json::object& b) { b["nonce"] = "abcdefghijklmnopqrstuvw="; }, false},
      {"nonce not a string", [](json::object& b) { b["nonce"] = 123456789012345678; }, false},
      {"signedAt as double", [&](json::object& b) { b["signedAt"] = static_cast<double>(t); }, false},
      {"signedAt 1.7e12", [](json::object& b) { b["signedAt"] = 1.7e12; }, false},
      {"signedAt as text", [&](json::object& b) { b["signedAt"] = std::to_string(t); }, false},
      {"signedAt missing", [](json::object& b) { b.erase("signedAt"); }, false},
      {"signedAt 300 s early", [&](json::object& b) { b["signedAt"] = t - 300'000; }, true},
      {"signedAt 300 s late", [&](json::object& b) { b["signedAt"] = t + 300'000; }, true},
      {"signedAt 300.001 s early", [&](json::object& b) { b["signedAt"] = t - 300'001; }, false},
      {"signedAt 300.001 s late", [&](json::object& b) { b["signedAt"] = t + 300'001; }, false},
      {"signedAt minimum", [](json::object& b) { b["signedAt"] = std::numeric_limits<std::int64_t>::min(); },
       false},
      {"signedAt huge", [](json::object& b) { b["signedAt"] = std::numeric_limits<std::uint64_t>::max(); },
       false},
  };
  for (const auto& c : cases) {
    json::object block = validBlock(identity);
    c.blockChange(block);
    const auto signed_ = signWithBlock(identity, message, block);
    EXPECT_EQ(DeviceIdentityService::verify(signed_, kSignTime).has_value(), c.valid) << c.name;
  }

  // Signature and envelope shapes.
  const auto good = signWithBlock(identity, message, validBlock(identity));
  // If the untouched message did not verify, the refusals below would prove nothing.
  ASSERT_TRUE(DeviceIdentityService::verify(good, kSignTime));
  const std::string signature(good.at("authentication").at("signature").as_string());
  const Bytes signatureBytes = *base64UrlDecode(signature);
  // The "!" replaces the first character instead of being added, so the text keeps its length and
  // only the alphabet is wrong.
  const std::vector<std::pair<std::string, json::value>> signatures = {
      {"63 bytes", json::value(base64UrlEncode(ByteSpan(signatureBytes).first(63)))},
      {"65 bytes", json::value(base64UrlEncode([&] {
         Bytes b = signatureBytes;
         b.push_back(0);
         return b;
       }()))},
      {"not base64", json::value("!" + signature.substr(1))},
      {"not a string", json::value(1)},
      {"empty", json::value("")},
  };
  for (const auto& [name, value] : signatures) {
    json::object copy = good;
    copy["authentication"].as_object()["signature"] = value;
    EXPECT_FALSE(DeviceIdentityService::verify(copy, kSignTime)) << name;
  }
  // The standard alphabet decodes to the same bytes.
  json::object standard = good;
  // Rewriting the signature text does not disturb the signed bytes, since they leave that member
  // out.
  standard["authentication"].as_object()["signature"] = base64Encode(signatureBytes);
  EXPECT_TRUE(DeviceIdentityService::verify(standard, kSignTime));

  json::object noBlock = good;
  noBlock["authentication"] = "x";
  EXPECT_FALSE(DeviceIdentityService::verify(noBlock, kSignTime));
  noBlock.erase("authentication");
  EXPECT_FALSE(DeviceIdentityService::verify(noBlock, kSignTime));

  // A public key that is not a valid curve point fails the signature check, not the program.
  json::object badKey = validBlock(identity);
  const std::string junkKey = base64UrlEncode(Bytes(32, 0xff));
  badKey["publicKey"] = junkKey;
  // The key id is computed for the junk key, so the two agree and the refusal cannot come from a
  // mismatch between them.
  badKey["keyId"] = DeviceIdentityService::keyIdForPublicKey(junkKey);
  EXPECT_FALSE(DeviceIdentityService::verify(signWithBlock(identity, message, badKey), kSignTime));
}

TEST(DeviceIdentityServiceTest, KeyIdAcceptsEitherAlphabetAndExactPadding) {
  // Find a key whose text holds "-" or "_" so that the standard alphabet differs.
  std::string key;
  for (std::uint8_t fill = 0; key.empty(); ++fill) {
    const auto identity = seededIdentity(fill);
    if (identity.publicKey().find_first_of("-_") != std::string::npos) key = identity.publicKey();
  }
  const std::string id = DeviceIdentityService::keyIdForPublicKey(key);
  const std::string standard = base64Encode(*base64UrlDecode(key));  // with "+", "/" and "=" padding
  // Makes sure the two texts differ in their alphabet and not just in the padding.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(standard), id);
  // 43 characters and one "=" make 44, a multiple of four, which is the exact padding for 32
  // bytes.
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(key + "="), id);
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(key + "=="), "");  // wrong padding
  // 42 characters carry 252 bits, too few for 32 bytes. The next two are well-formed base64 of the
  // wrong key length. Refusal shows as an empty string, not as an exception.
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(key.substr(0, 42)), "");
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(base64UrlEncode(Bytes(31, 1))), "");
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(base64UrlEncode(Bytes(33, 1))), "");
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(""), "");
  EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(" " + key), "");

  const auto vectors = loadVectors();
  for (const auto& entry : vectors.at("keys").as_array()) {
    const auto& k = entry.as_object();
    EXPECT_EQ(DeviceIdentityService::keyIdForPublicKey(k.at("publicKey").as_string()),
              k.at("keyId").as_string());
    EXPECT_EQ(DeviceIdentityService::fingerprint(k.at("publicKey").as_string()),
              k.at("fingerprint").as_string());
  }
}

TEST(DeviceIdentityServiceTest, PairingCodesAreSymmetricAndMatchPython) {
  const auto vectors = loadVectors();
  for (const auto& entry : vectors.at("pairing").as_array()) {
    const auto& p = entry.as_object();
    const std::string a(p.at("a").as_string());
    const std::string b(p.at("b").as_string());
    EXPECT_EQ(DeviceIdentityService::pairingCodeFor(a, b), p.at("code").as_string());
    EXPECT_EQ(DeviceIdentityService::pairingCodeFor(b, a), p.at("code").as_string());
  }
  const auto identity = seededIdentity(1);
  const auto peer = seededIdentity(2);
  // Each side passes the other's public key, as two devices would, and both must arrive at the
  // same code.
  EXPECT_EQ(identity.pairingCode(peer.publicKey()), peer.pairingCode(identity.publicKey()));
  EXPECT_EQ(identity.pairingCode(""), "");
  EXPECT_EQ(DeviceIdentityService::pairingCodeFor("", peer.publicKey()), "");
  const std::string code = identity.pairingCode(peer.publicKey());
  // Two groups of three characters with a space between them, at index 3.
  ASSERT_EQ(code.size(), 7u);
  EXPECT_EQ(code[3], ' ');
}

TEST(DeviceIdentityServiceTest, FingerprintIsTheKeyIdInFourGroups) {
  const auto identity = seededIdentity(4);
  const std::string fp = DeviceIdentityService::fingerprint(identity.publicKey());
  // 16 characters in groups of four need three spaces, which makes 19.
  ASSERT_EQ(fp.size(), 19u);
  std::string expected;
  for (std::size_t i = 0; i < 16; ++i) {
    // Puts a space before characters 4, 8 and 12; the test for a nonzero index keeps one from
    // leading the text.
    if (i && i % 4 == 0) expected += ' ';
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char. Digits, "-" and "_" pass through unchanged.
    expected += static_cast<char>(std::toupper(static_cast<unsigned char>(identity.keyId()[i])));
  }
  EXPECT_EQ(fp, expected);
  EXPECT_EQ(DeviceIdentityService::fingerprint("not a key"), "");
  EXPECT_EQ(DeviceIdentityService::fingerprint(""), "");
}

}  // namespace
}  // namespace marrobel
