/*
 * Generates a ledger's blocks from a seed and seals them into a signed hash chain. Content is
 * drawn from a generator keyed by seed, ledger and height, so one block's transactions can be
 * rebuilt without the blocks before it. Sealing computes roots and times first, then hashes block
 * by block because each header holds the previous hash, and signs last. Adding or reordering draws
 * changes the generated content, and with it the roots, hashes and signatures.
 */
#include "ledger_chain.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace brennic::standin {
namespace {

constexpr std::uint64_t kGenesisTs = 1'760'000'000'000;  // ms
constexpr std::uint64_t kBlockSpacingMs = 60'000;

// splitmix64: tiny, fast and good enough for test data.
class Rng {
 public:
  explicit Rng(std::uint64_t state) : state_(state) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    // The cast keeps bytes above 127 from being sign-extended, so a name hashes alike whether char
    // is signed or not.
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The salt gives one block separate streams, 1 for its transactions and 2 for its time stamp, so
// extra draws for transactions leave the time alone.
Rng block_rng(std::uint64_t seed, std::string_view ledger, std::uint64_t height,
              std::uint64_t salt) {
  Rng mixer(seed ^ fnv1a(ledger) ^ (salt * 0xd6e8feb86659fd93ULL));
  return Rng(mixer.next() ^ (height * 0x9e3779b97f4a7c15ULL));
}

// The jitter of 0 to 4999 ms is below the spacing, so times rise strictly with height: block 1
// falls 60000 to 64999 ms after kGenesisTs, block 2 at 120000 or later.
std::uint64_t block_ts(std::uint64_t seed, std::string_view ledger, std::uint64_t height) {
  return kGenesisTs + height * kBlockSpacingMs + block_rng(seed, ledger, height, 2).below(5000);
}

constexpr std::array<std::string_view, 14> kMemos = {
    "",
    "rent",
    "Miete März",
    "Café au lait",
    "Grüße aus Zürich",
    "漢字",
    "注文番号 42",
    "🚀",
    "thanks 😀👍",
    "naïve façade",
    "order 1234",
    "Überweisung für Jürgen",
    "Ελλάδα",
    "invoice 2025-07",
};
constexpr std::array<std::string_view, 6> kTypes = {"transfer", "transfer", "transfer",
                                                    "stake",    "unstake",  "fee"};

std::string address(Rng& rng) {
  return fmt::format("kx1{:016x}{:08x}", rng.next(), rng.next() & 0xffffffffULL);
}

// Runs fn(i) for i in [0, n), on all cores when there is enough work.
template <typename Fn>
void parallel_for(std::size_t n, Fn fn) {
  // hardware_concurrency may return 0, hence the floor of 1. Fewer than 256 items stay on the
  // calling thread; 1000 items use at most 1000 / 256 + 1 = 4 threads.
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(cores, n / 256 + 1);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i)
      fn(i);
    return;
  }
  // The jthreads join when this vector is destroyed, so fn outlives them and the work is done on
  // return. Calls of fn overlap, so each may write only to what belongs to its own i.
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&fn, n, w, workers] {
      // Neighbouring ranges share a bound, so no index is skipped or run twice: 1000 items on 3
      // threads split at 333 and 666.
      for (std::size_t i = n * w / workers; i < n * (w + 1) / workers; ++i)
        fn(i);
    });
  }
}

}  // namespace

std::string transaction_field_list(const Transaction& tx) {
  // signer stands last so that a length of 9 leaves it out. The position is not a field, so it
  // does not affect the id.
  std::array<std::string_view, 10> fields = {tx.v,      tx.type,  tx.ledger, tx.from, tx.to,
                                             tx.amount, tx.nonce, tx.ts,     tx.memo, tx.signer};
  return encode_field_list(std::span(fields.data(), tx.v == "2" ? 10 : 9));
}

Json transaction_to_json(const Transaction& tx) {
  Json out = Json::object();
  out["position"] = tx.position;
  out["v"] = tx.v;
  out["type"] = tx.type;
  out["ledger"] = tx.ledger;
  out["from"] = tx.from;
  out["to"] = tx.to;
  out["amount"] = tx.amount;
  out["nonce"] = tx.nonce;
  out["ts"] = tx.ts;
  out["memo"] = tx.memo;
  if (tx.v == "2") out["signer"] = tx.signer;
  if (tx.with_id) out["id"] = lower_hex(sha256_parts(std::string_view(transaction_field_list(tx))));
  return out;
}

Digest transactions_root(std::span<const Transaction> transactions) {
  std::vector<const Transaction*> order;
  order.reserve(transactions.size());
  for (const auto& tx : transactions)
    order.push_back(&tx);
  std::sort(order.begin(), order.end(),
            [](const Transaction* a, const Transaction* b) { return a->position < b->position; });
  std::vector<Digest> leaves;
  leaves.reserve(order.size());
  // The 0x00 byte in front sets a leaf apart from the transaction id, which hashes the same field
  // list without it.
  for (const Transaction* tx : order) {
    leaves.push_back(
        sha256_parts(std::uint8_t{0x00}, std::string_view(transaction_field_list(*tx))));
  }
  return merkle_root(leaves);
}

std::vector<Transaction> generate_transactions(std::uint64_t seed, std::string_view ledger,
                                               std::uint64_t height) {
  Rng rng = block_rng(seed, ledger, height, 1);
  // Mostly 1 to 4, sometimes none, 5 or 6.
  const std::uint64_t roll = rng.below(20);
  // Roll 0 gives no transactions, 1 to 17 cycle through 1 to 4 (17 gives 1 + 16 % 4 = 1), 18 gives
  // 5 and 19 gives 6.
  const std::size_t count = roll == 0 ? 0 : roll <= 17 ? 1 + (roll - 1) % 4 : 4 + (roll - 17);
  const std::uint64_t ts = block_ts(seed, ledger, height);

  std::vector<Transaction> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    Transaction& tx = out[i];
    tx.position = i;
    tx.v = std::string(rng.below(10) < 3 ? "2" : "1");  // GCC 12 warns wrongly on the plain form
    tx.type = kTypes[rng.below(kTypes.size())];
    tx.ledger = std::string(ledger);
    tx.from = address(rng);
    tx.to = address(rng);
    tx.amount = fmt::format("{}.{:02}", rng.below(100'000), rng.below(100));
    tx.nonce = std::to_string(rng.below(1'000'000));
    // This is at most 29999 ms before the block. Blocks are at least 55001 ms apart, so it still
    // falls after the previous block's time.
    tx.ts = std::to_string(ts - rng.below(30'000));
    tx.memo = kMemos[rng.below(kMemos.size())];
    if (tx.v == "2")
      tx.signer = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng.next(), rng.next(), rng.next(),
                              rng.next());
    tx.with_id = rng.below(5) != 0;
  }
  // The register lists transactions in no particular order; never in position order.
  for (std::size_t i = count; i > 1; --i)
    std::swap(out[i - 1], out[rng.below(i)]);
  // The shuffle can end in position order by chance. Positions are distinct, so swapping the first
  // two is enough to break it.
  if (count > 1 && std::is_sorted(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.position < b.position;
      })) {
    std::swap(out[0], out[1]);
  }
  return out;
}

// Shifts split the seed low byte first, so the result does not depend on the machine's byte order.
// The zero byte marks where the label ends.
std::uint64_t derive_seed(std::uint64_t seed, std::string_view label, std::string_view ledger) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  const Digest digest = sha256_parts(label, std::uint8_t{0}, Bytes(bytes), ledger);
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i)
    out |= std::uint64_t{digest[i]} << (8 * i);
  return out;
}

// ledger_ must stay declared ahead of signer_: members are initialised in declaration order, and
// the key is derived from ledger_ once the argument has been moved into it.
LedgerChain::LedgerChain(std::string ledger, std::uint64_t seed, std::uint64_t height)
    : ledger_(std::move(ledger)),
      seed_(seed),
      signer_(std::make_unique<testkit::OperatorSigner>(derive_seed(seed, "operator", ledger_))) {
  sealed_ = make(0, Digest{}, height + 1);
}

Header LedgerChain::header(std::uint64_t height, const Digest* prev, const Sealed& s) const {
  return Header{"1",
                ledger_,
                std::to_string(height),
                prev != nullptr ? lower_hex(*prev) : std::string(64, '0'),
                lower_hex(s.merkle_root),
                std::to_string(s.tx_count),
                std::to_string(s.ts)};
}

Block LedgerChain::block(std::uint64_t height) const {
  const Sealed& s = sealed_.at(height);
  return Block{header(height, height == 0 ? nullptr : &sealed_[height - 1].hash, s),
               lower_hex(s.hash), lower_hex(s.signature)};
}

std::vector<LedgerChain::Sealed> LedgerChain::make(std::uint64_t first, const Digest& prev,
                                                   std::uint64_t count) const {
  std::vector<Sealed> out(count);
  // Content and time stamps are independent per height; only the hash chain is sequential.
  parallel_for(count, [&](std::size_t i) {
    const auto txs = transactions(first + i);
    out[i].merkle_root = transactions_root(txs);
    out[i].tx_count = static_cast<std::uint32_t>(txs.size());
    out[i].ts = block_ts(seed_, ledger_, first + i);
  });
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t height = first + i;
    // For make(5, prev, 3), block 5 links to prev, which must be the hash of block 4, block 6 to
    // out[0].hash and block 7 to out[1].hash. Block 0 has no link and ignores prev.
    const Digest* link = height == 0 ? nullptr : i == 0 ? &prev : &out[i - 1].hash;
    (void)decode_hex(header_hash_hex(header(height, link, out[i])), out[i].hash);
  }
  // A signature needs only its own finished hash, so this pass can be parallel again;
  // sign_digest_hex must allow concurrent calls.
  parallel_for(count, [&](std::size_t i) {
    (void)decode_hex(signer_->sign_digest_hex(out[i].hash), out[i].signature);
  });
  return out;
}

// A block's index in sealed_ is its height, so a gap or overlap would shift later lookups. The
// insert may move the stored blocks, so references from sealed() must not be held across it.
void LedgerChain::append(std::vector<Sealed> blocks) {
  sealed_.insert(sealed_.end(), std::make_move_iterator(blocks.begin()),
                 std::make_move_iterator(blocks.end()));
}

}  // namespace brennic::standin
