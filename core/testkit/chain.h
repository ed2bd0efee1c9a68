// Signed blocks and chains for tests, benchmarks and the stand-in register: the operator's side
// of what the node verifies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brennic/verify.h"

namespace brennic::testkit {

// An operator's Ed25519 key pair, made from a 32-byte seed so that runs can be repeated.
class OperatorSigner {
 public:
  explicit OperatorSigner(std::uint64_t seed);
  ~OperatorSigner();
  OperatorSigner(const OperatorSigner&) = delete;
  OperatorSigner& operator=(const OperatorSigner&) = delete;

  [[nodiscard]] const OperatorKey& key() const { return key_; }
  [[nodiscard]] std::string public_hex() const { return lower_hex(key_.bytes()); }

  // The signature over the 32 digest bytes, as lower-case hex.
  [[nodiscard]] std::string sign_digest_hex(Bytes digest) const;

 private:
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
  OperatorKey key_;
};

// Fills in `hash` and `signature` of a block whose header is set.
void seal(Block& block, const OperatorSigner& signer);

// A header with realistic texts at `height`, linked to `prev`, committing to no transactions
// unless `merkle_root` and `tx_count` are given.
[[nodiscard]] Block make_block(std::string_view ledger, std::uint64_t height, std::string_view prev,
                               const OperatorSigner& signer, std::string_view merkle_root = {},
                               std::string_view tx_count = "0");

// `count` linked, signed blocks from height `first`; the first links to `prev`.
[[nodiscard]] std::vector<Block> make_chain(std::string_view ledger, std::uint64_t first,
                                            std::size_t count, std::string_view prev,
                                            const OperatorSigner& signer);

// The lower-case hex of SHA-256 of nothing: the merkle root of a block without transactions.
[[nodiscard]] std::string empty_root_hex();

}  // namespace brennic::testkit
