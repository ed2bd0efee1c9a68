// Downloaded text as hostile input: header chunk files and the operator's PEM key. The input is
// read as a chunk file, as a PEM text, and, wrapped into a PEM document, as the DER inside one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/err.h>
#include <sodium.h>

#include "brennic/sync.h"

namespace {

using brennic::Block;
using brennic::OperatorKey;

// The DER of an Ed25519 SubjectPublicKeyInfo up to the 32 key bytes.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// libFuzzer reports the abort together with the input.
void require(bool condition) {
  if (!condition) std::abort();
}

std::string pem_of(brennic::Bytes der) {
  std::string body(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(body.data(), body.size(), der.data(), der.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  body.resize(body.find('\0'));
  std::string text = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64)
    text += body.substr(i, 64) + "\n";
  return text + "-----END PUBLIC KEY-----\n";
}

void check_chunk(std::string_view text) {
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            (!text.empty() && text.back() != '\n' ? 1 : 0);
  const auto parsed = brennic::parse_header_chunk(text, "cold:orv");
  if (!parsed) {
    const auto* decode = std::get_if<brennic::DecodeError>(&parsed.error());
    require(decode != nullptr && decode->text.starts_with("Zeile "));
    const auto line = brennic::parse_height(std::string_view(decode->text).substr(6));
    require(line.has_value() && *line >= 1 && *line <= lines);
    return;
  }
  require(parsed->size() <= lines);

  // Written out again as rows under a column-name line, the blocks read back unchanged.
  std::string again = "height\n";
  for (const Block& b : *parsed) {
    require(b.header.ledger == "cold:orv");
    const brennic::Header& h = b.header;
    again += h.height + "," + h.v + "," + h.prev + "," + h.merkleRoot + "," + h.txCount + "," +
             h.ts + "," + b.hash + "," + b.signature + "\n";
  }
  const auto reparsed = brennic::parse_header_chunk(again, "cold:orv");
  require(reparsed.has_value() && *reparsed == *parsed);
}

void check_key(std::string_view text) {
  const std::optional<OperatorKey> key = brennic::parse_operator_key(text);
  require(ERR_peek_error() == 0);
  if (!key) return;
  require(OperatorKey::from_bytes(key->bytes()) == key);
  std::vector<std::uint8_t> der(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  der.insert(der.end(), key->bytes().begin(), key->bytes().end());
  require(brennic::parse_operator_key(pem_of(der)) == key);
}

// As DER, exactly the one encoding of an Ed25519 key without parameters is taken.
void check_der(brennic::Bytes der) {
  const std::optional<OperatorKey> key = brennic::parse_operator_key(pem_of(der));
  require(ERR_peek_error() == 0);
  const bool canonical = der.size() == sizeof kSpkiPrefix + crypto_sign_PUBLICKEYBYTES &&
                         std::equal(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), der.begin());
  const auto expected =
      canonical ? OperatorKey::from_bytes(der.subspan(sizeof kSpkiPrefix)) : std::nullopt;
  require(key == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_chunk(text);
  check_key(text);
  check_der({data, size});
  return 0;
}
