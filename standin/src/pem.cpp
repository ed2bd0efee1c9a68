/*
 * Writes an Ed25519 public key as PEM text, reads that form back, and supplies two texts in the
 * same frame that the reader refuses. A key passes through a 44-byte buffer, 12 fixed bytes and
 * then the 32 key bytes, which becomes 60 base64 characters on one line. Writer and reader share
 * the frame and prefix constants, so they change together.
 */
#include "pem.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <sodium.h>

namespace brennic::standin {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----\n";

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits, 32 bytes) }
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The last line may be shorter: 130 characters give lines of 64, 64 and 2.
std::string wrap_pem(std::string_view base64) {
  std::string pem(kBegin);
  for (std::size_t at = 0; at < base64.size(); at += 64) {
    pem.append(base64.substr(at, 64));
    pem.push_back('\n');
  }
  pem.append(kEnd);
  return pem;
}

}  // namespace

std::string ed25519_public_pem(const OperatorKey& key) {
  std::array<std::uint8_t, kSpkiPrefix.size() + crypto_sign_PUBLICKEYBYTES> der{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin());
  std::copy(key.bytes().begin(), key.bytes().end(), der.begin() + kSpkiPrefix.size());
  // The length macro counts the closing NUL, here 60 + 1, so the buffer can be passed on as a C
  // string.
  std::array<char, sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL)> b64{};
  sodium_bin2base64(b64.data(), b64.size(), der.data(), der.size(), sodium_base64_VARIANT_ORIGINAL);
  return wrap_pem(b64.data());
}

std::optional<OperatorKey> ed25519_key_from_pem(std::string_view pem) {
  // Without its newline the end line also matches a text that stops right after the dashes.
  std::string_view end_line = kEnd.substr(0, kEnd.size() - 1);
  if (!pem.starts_with(kBegin)) return std::nullopt;
  const auto end = pem.find(end_line);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = pem.substr(end + end_line.size());
  if (rest.find_first_not_of("\r\n") != std::string_view::npos) return std::nullopt;
  const std::string_view body = pem.substr(kBegin.size(), end - kBegin.size());

  std::array<std::uint8_t, kSpkiPrefix.size() + crypto_sign_PUBLICKEYBYTES> der{};
  std::size_t length = 0;
  const char* body_end = nullptr;
  // Given an end pointer, the decoder may stop early and still succeed, hence the comparison with
  // the end of the body.
  if (sodium_base642bin(der.data(), der.size(), body.data(), body.size(), "\r\n", &length,
                        &body_end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      body_end != body.data() + body.size() || length != der.size() ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    return std::nullopt;
  }
  return OperatorKey::from_bytes(Bytes(der).subspan(kSpkiPrefix.size()));
}

std::string garbage_public_pem() {
  // Base64 that is not even DER.
  return wrap_pem("bm8ga2V5IGhlcmUsIGp1c3QgdGV4dA==");
}

std::string rsa_public_pem() {
  // A throwaway 1024-bit RSA key: a well-formed public key of the wrong algorithm.
  return wrap_pem(
      "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDcznyuFuP1opmULfBsk+DVF+lr"
      "V3HEETe6RzjOYSxD3BoUF8AGkoQbsiOvvsUr8ZVrQd9utSkkmtQc8UrjSiJhM4u6"
      "5Olj5yMXbNQw3PmibKPtnWslsAyLgUKA1OVS8DPegLNdgY0+2ZIgKjzQsA64uC9L"
      "9V5tDHP95eRb8RG3lQIDAQAB");
}

}  // namespace brennic::standin
