/*
 * Builds signed blocks with the same hashing code that verification uses. A signer derives its key
 * pair from a number; make_block fills a header and seals it, and make_chain repeats this, handing
 * each block's hash to the next as its link. Timestamps follow from the height, so equal arguments
 * give equal blocks.
 */
#include "chain.h"

#include <cstring>
#include <stdexcept>

namespace brennic::testkit {

OperatorSigner::OperatorSigner(std::uint64_t seed) {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> bytes{};
  // The number fills the first eight bytes, lowest first; the rest stay zero, so a seed always
  // gives the same key pair.
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  if (sodium_init() < 0 || crypto_sign_seed_keypair(pk.data(), secret_.data(), bytes.data()) != 0) {
    throw std::runtime_error("cannot make an Ed25519 key pair");
  }
  key_ = *OperatorKey::from_bytes(pk);
}

OperatorSigner::~OperatorSigner() {
  sodium_memzero(secret_.data(), secret_.size());
}

std::string OperatorSigner::sign_digest_hex(Bytes digest) const {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_.data());
  return lower_hex(sig);
}

// The hash must come first, because the signature covers the digest decoded from it. Any later
// change to the header needs a new seal, or verify_header reports hash_mismatch.
void seal(Block& block, const OperatorSigner& signer) {
  block.hash = header_hash_hex(block.header);
  Digest digest{};
  (void)decode_hex(block.hash, digest);
  block.signature = signer.sign_digest_hex(digest);
}

Block make_block(std::string_view ledger, std::uint64_t height, std::string_view prev,
                 const OperatorSigner& signer, std::string_view merkle_root,
                 std::string_view tx_count) {
  // Built in one go: assigning "1" to a default string trips GCC 12's -Wrestrict at -O3.
  Block block{Header{"1", std::string(ledger), std::to_string(height), std::string(prev),
                     merkle_root.empty() ? empty_root_hex() : std::string(merkle_root),
                     std::string(tx_count), std::to_string(1'760'000'000'000ULL + height * 1000)},
              {},
              {}};
  seal(block, signer);
  return block;
}

std::vector<Block> make_chain(std::string_view ledger, std::uint64_t first, std::size_t count,
                              std::string_view prev, const OperatorSigner& signer) {
  std::vector<Block> chain;
  chain.reserve(count);
  std::string link(prev);
  for (std::size_t i = 0; i < count; ++i) {
    chain.push_back(make_block(ledger, first + i, link, signer));
    link = chain.back().hash;
  }
  return chain;
}

std::string empty_root_hex() {
  return lower_hex(sha256_parts(std::string_view()));
}

}  // namespace brennic::testkit
