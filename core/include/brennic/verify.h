// Register records, field-list hashing, and the verification of headers and block content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "brennic/json_reader.h"

namespace brennic {

// ---- records -----------------------------------------------------------------------------

// The seven header texts, in the order of the header's field list. Texts are kept exactly as
// received; verification decides what they are worth.
struct Header {
  std::string v;
  std::string ledger;
  std::string height;
  std::string prev;
  std::string merkleRoot;
  std::string txCount;
  std::string ts;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Block {
  Header header;
  std::string hash;
  std::string signature;

  friend bool operator==(const Block&, const Block&) = default;
};

// ---- readers -----------------------------------------------------------------------------

// A failed read; its text is the reader's own description, which no caller shows to the user.
struct ReadError {
  std::string message;
};

[[nodiscard]] std::expected<Header, ReadError> header_from_value(const Json& value,
                                                                 const JsonDocument* doc = nullptr);
[[nodiscard]] std::expected<Block, ReadError> block_from_value(const Json& value,
                                                               const JsonDocument* doc = nullptr);
// A JSON array of blocks; one bad element fails the whole list.
[[nodiscard]] std::expected<std::vector<Block>, ReadError> blocks_from_value(
    const Json& value, const JsonDocument* doc = nullptr);

// What the block reader looks at in a value: the parse keeps only that (see JsonShape).
[[nodiscard]] const JsonShape& block_shape();

// The same readers on JSON text; a key given twice inside a record fails its read.
[[nodiscard]] std::expected<Header, ReadError> header_from_json(std::string_view text);
[[nodiscard]] std::expected<Block, ReadError> block_from_json(std::string_view text);
[[nodiscard]] std::expected<std::vector<Block>, ReadError> blocks_from_json(std::string_view text);

// The evidence form of a block, keys in ascending byte order.
[[nodiscard]] Json block_to_value(const Block& block);

// ---- field-list hashing ------------------------------------------------------------------

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;
using Bytes = std::span<const std::uint8_t>;

[[nodiscard]] inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends each text as its 4-byte big-endian length and its bytes.
void append_field_list(std::string& out, std::span<const std::string_view> fields);
[[nodiscard]] std::string encode_field_list(std::span<const std::string_view> fields);

namespace detail {
inline Bytes part_bytes(Bytes bytes) {
  return bytes;
}
inline Bytes part_bytes(std::string_view text) {
  return as_bytes(text);
}
inline Bytes part_bytes(const std::uint8_t& byte) {
  return {&byte, 1};
}
}  // namespace detail

// SHA-256 over the parts (byte spans, texts or single bytes) taken one after the other,
// streamed into one computation without joining them.
template <typename... Parts>
[[nodiscard]] Digest sha256_parts(const Parts&... parts) {
  static_assert(sizeof...(Parts) > 0, "sha256_parts needs at least one part");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  auto feed = [&state](Bytes bytes) {
    crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
  };
  (feed(detail::part_bytes(parts)), ...);
  Digest out;
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

[[nodiscard]] std::string lower_hex(Bytes bytes);

// Decodes hex of even length in either letter case into exactly `out.size()` bytes.
[[nodiscard]] bool decode_hex(std::string_view text, std::span<std::uint8_t> out);

// The header hash as lower-case hex: SHA-256 of the encoded header field list.
[[nodiscard]] std::string header_hash_hex(const Header& header);

// ---- header verification -----------------------------------------------------------------

enum class VerifyError : std::uint8_t {
  hash_mismatch,
  prev_mismatch,
  signature_invalid,
  height_gap,
  merkle_mismatch,
  tx_count_mismatch,
  tx_id_mismatch,
  history_rewritten,
};

// The code that travels in alarms and in the status, such as "hash_mismatch".
[[nodiscard]] std::string_view verify_error_code(VerifyError error);

// The one reading of unsigned decimal text: an optional "+", then ASCII digits, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_height(std::string_view text);

// An operator's Ed25519 public key: 32 bytes that decode as a point of the curve. Whether the
// point is fit to sign (not of small order) is left to verification.
class OperatorKey {
 public:
  [[nodiscard]] static std::optional<OperatorKey> from_bytes(Bytes bytes);
  [[nodiscard]] const std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>& bytes() const {
    return bytes_;
  }
  friend bool operator==(const OperatorKey&, const OperatorKey&) = default;

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> bytes_{};
};

// Strict Ed25519 (RFC 8032, S below L, R and A not of small order, cofactorless equation,
// canonical R).
[[nodiscard]] bool verify_signature_strict(Bytes signature, Bytes message, const OperatorKey& key);

// Checks height, header hash, link and signature, in this order; the first failure is the
// result. Without `expected_prev` the link is not looked at.
[[nodiscard]] std::expected<void, VerifyError> verify_header(
    const Block& block, std::optional<std::string_view> expected_prev, const OperatorKey& key);

// ---- content verification ----------------------------------------------------------------

// The merkle root over leaf digests; the leaves are used as working space. Public for tests.
[[nodiscard]] Digest merkle_root(std::span<Digest> leaves);

// What the content check needs of a transaction list, gathered element by element in the order
// of the reply: how many elements there were, whether any of them is malformed or fails its id,
// and each transaction's order key and leaf. An element can be dropped once it is added, so a
// long list is never held as a whole; after the first failure the rest are only counted.
class TransactionSummary {
 public:
  TransactionSummary() = default;
  // The summary of a whole list.
  [[nodiscard]] static TransactionSummary of(std::span<const Json> transactions);

  // Encodes the element, checks its id and keeps its leaf.
  void add(const Json& element);
  // Forgets every element added so far.
  void clear();

  [[nodiscard]] std::size_t size() const { return count_; }

  friend bool operator==(const TransactionSummary& a, const TransactionSummary& b) {
    return a.count_ == b.count_ && a.failed_ == b.failed_ && a.leaves_ == b.leaves_;
  }

 private:
  friend std::expected<void, VerifyError> verify_content(const Block& block,
                                                         const TransactionSummary& transactions);
  struct Leaf {
    std::uint64_t key;
    Digest digest;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  std::size_t count_ = 0;
  bool failed_ = false;
  std::vector<Leaf> leaves_;  // in the order of the reply; none once an element failed
  std::string encoded_;       // working space for one element's field list
};

// Whether `transactions`, as the register lists them for the block, are the content that the
// block's `txCount` and `merkleRoot` commit to.
[[nodiscard]] std::expected<void, VerifyError> verify_content(
    const Block& block, const TransactionSummary& transactions);
[[nodiscard]] std::expected<void, VerifyError> verify_content(const Block& block,
                                                              std::span<const Json> transactions);

}  // namespace brennic
