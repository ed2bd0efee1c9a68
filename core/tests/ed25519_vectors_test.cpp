// The strict verifier against published Ed25519 vectors: RFC 8032, Wycheproof, and the
// "Taming the many EdDSAs" edge cases, whose expected results for a strict verifier are given.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brennic/verify.h"

namespace brennic {
namespace {

Json read_data(const std::string& name) {
  std::ifstream in(std::string(BRENNIC_TEST_DATA) + "/" + name);
  return Json::parse(in);
}

std::vector<std::uint8_t> bytes_of(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  if (hex.size() % 2 != 0 || !decode_hex(hex, out)) return {};
  return out;
}

// Verifies as the node does: the key must first decode as a point, the signature be 64 bytes.
bool node_accepts(const std::string& key_hex, const std::string& msg_hex,
                  const std::string& sig_hex) {
  const auto key_bytes = bytes_of(key_hex);
  const auto key = OperatorKey::from_bytes(key_bytes);
  if (!key) return false;
  if (sig_hex.size() != 128) return false;
  return verify_signature_strict(bytes_of(sig_hex), bytes_of(msg_hex), *key);
}

TEST(Ed25519Vectors, Rfc8032SignaturesVerify) {
  const Json data = read_data("rfc8032-ed25519.json");
  ASSERT_FALSE(data["vectors"].empty());
  for (const Json& v : data["vectors"]) {
    EXPECT_TRUE(node_accepts(v["public_key_hex"], v["message_hex"], v["signature_hex"]))
        << v["name"];
    // Any change to the message refuses the signature.
    std::string msg = v["message_hex"];
    msg += "00";
    EXPECT_FALSE(node_accepts(v["public_key_hex"], msg, v["signature_hex"])) << v["name"];
  }
}

TEST(Ed25519Vectors, WycheproofResults) {
  const Json data = read_data("wycheproof-ed25519.json");
  int checked = 0;
  for (const Json& group : data["testGroups"]) {
    const std::string key = group["publicKey"]["pk"];
    for (const Json& t : group["tests"]) {
      const bool valid = t["result"] == "valid";
      EXPECT_EQ(node_accepts(key, t["msg"], t["sig"]), valid)
          << "tcId " << t["tcId"] << " " << t["comment"];
      ++checked;
    }
  }
  EXPECT_EQ(checked, data["numberOfTests"].get<int>());
}

TEST(Ed25519Vectors, SpeccheckCasesAsAStrictVerifier) {
  const Json data = read_data("ed25519-speccheck.json");
  for (const Json& c : data["cases"]) {
    // Every key of these cases decodes as a point, small and mixed order included.
    EXPECT_TRUE(OperatorKey::from_bytes(bytes_of(c["pub_key_hex"])).has_value()) << c["index"];
    EXPECT_EQ(node_accepts(c["pub_key_hex"], c["message_hex"], c["signature_hex"]),
              c["expected_dalek_verify_strict"].get<bool>())
        << "case " << c["index"] << ": " << c["description"];
  }
}

TEST(OperatorKeyBytes, MustDecodeAsACurvePoint) {
  // y = 2 is on no point of the curve; 31 or 33 bytes are no key at all.
  std::string not_on_curve = "02" + std::string(62, '0');
  EXPECT_FALSE(OperatorKey::from_bytes(bytes_of(not_on_curve)).has_value());
  EXPECT_FALSE(OperatorKey::from_bytes(std::vector<std::uint8_t>(31, 1)).has_value());
  EXPECT_FALSE(OperatorKey::from_bytes(std::vector<std::uint8_t>(33, 1)).has_value());
  // The neutral element is a point (of small order): it decodes and refuses every signature.
  const auto neutral = OperatorKey::from_bytes(bytes_of("01" + std::string(62, '0')));
  ASSERT_TRUE(neutral.has_value());
  EXPECT_FALSE(verify_signature_strict(std::vector<std::uint8_t>(64, 0),
                                       std::vector<std::uint8_t>(32, 0), *neutral));
}

}  // namespace
}  // namespace brennic
