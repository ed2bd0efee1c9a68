// One ledger of the stand-in register: a chain of signed blocks generated from a seed.
//
// Only what cannot be recomputed cheaply is kept per block (hash, signature, merkle root, time
// stamp, transaction count); the block texts and the transactions are rebuilt on demand from
// (seed, ledger, height), so long chains stay small in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brennic/json_reader.h"
#include "brennic/verify.h"
#include "chain.h"

namespace brennic::standin {

// The highest height a ledger may be generated to; keeps memory within a few hundred MiB.
inline constexpr std::uint64_t kMaxHeight = 2'000'000;

struct Transaction {
  std::uint64_t position = 0;
  std::string v;  // "1", or "2" with `signer`
  std::string type;
  std::string ledger;
  std::string from;
  std::string to;
  std::string amount;
  std::string nonce;
  std::string ts;
  std::string memo;
  std::string signer;
  bool with_id = true;  // some register entries leave the id out
};

// The transaction's field list, encoded (9 fields for v "1", 10 for v "2").
[[nodiscard]] std::string transaction_field_list(const Transaction& tx);
// The reply form: every field a string, `position` a number, `id` when `with_id`.
[[nodiscard]] Json transaction_to_json(const Transaction& tx);
// The merkle root over the transactions taken in position order.
[[nodiscard]] Digest transactions_root(std::span<const Transaction> transactions);

// The transactions of a block, in the order the register lists them (positions shuffled).
[[nodiscard]] std::vector<Transaction> generate_transactions(std::uint64_t seed,
                                                             std::string_view ledger,
                                                             std::uint64_t height);

// A 64-bit seed for one purpose (`label`) of one ledger, from the program's seed.
[[nodiscard]] std::uint64_t derive_seed(std::uint64_t seed, std::string_view label,
                                        std::string_view ledger);

class LedgerChain {
 public:
  // What is kept of one block.
  struct Sealed {
    Digest hash{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    Digest merkle_root{};
    std::uint64_t ts = 0;
    std::uint32_t tx_count = 0;
  };

  // Blocks 0..height (at most kMaxHeight), signed with the operator key derived from (seed,
  // ledger).
  LedgerChain(std::string ledger, std::uint64_t seed, std::uint64_t height);

  [[nodiscard]] const std::string& ledger() const { return ledger_; }
  [[nodiscard]] std::uint64_t seed() const { return seed_; }
  [[nodiscard]] std::uint64_t height() const { return sealed_.size() - 1; }
  [[nodiscard]] const testkit::OperatorSigner& signer() const { return *signer_; }

  // `height` must not be above height().
  [[nodiscard]] Block block(std::uint64_t height) const;
  [[nodiscard]] const Sealed& sealed(std::uint64_t height) const { return sealed_[height]; }
  [[nodiscard]] std::vector<Transaction> transactions(std::uint64_t height) const {
    return generate_transactions(seed_, ledger_, height);
  }

  // Growing in two steps so that readers are not held up: `make` touches nothing that changes
  // (it may run without a lock), `append` then takes blocks made for first == height() + 1.
  [[nodiscard]] std::vector<Sealed> make(std::uint64_t first, const Digest& prev,
                                         std::uint64_t count) const;
  void append(std::vector<Sealed> blocks);

 private:
  [[nodiscard]] Header header(std::uint64_t height, const Digest* prev, const Sealed& s) const;

  std::string ledger_;
  std::uint64_t seed_;
  std::unique_ptr<testkit::OperatorSigner> signer_;
  std::vector<Sealed> sealed_;
};

}  // namespace brennic::standin
