#include "ledger_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "brennic/verify.h"
#include "pem.h"

namespace brennic::standin {
namespace {

// As text, a failed comparison prints the error's code instead of a bare false.
std::string verdict(const std::expected<void, VerifyError>& result) {
  return result ? "ok" : std::string(verify_error_code(result.error()));
}

// Keeps the order of the list, which is not the order of the positions; `verify_content` gets the
// transactions just as the chain lists them.
std::vector<Json> as_json(const std::vector<Transaction>& txs) {
  std::vector<Json> out;
  for (const auto& tx : txs)
    out.push_back(transaction_to_json(tx));
  return out;
}

TEST(StandinPem, MatchesTheKnownEncodingOfAnEd25519Key) {
  // The Ed25519 public key example of RFC 8410, section 10.1.
  std::array<std::uint8_t, 32> bytes{};
  // An assertion, because the zeros left in `bytes` after a failed decode would make every later
  // failure misleading.
  ASSERT_TRUE(
      decode_hex("19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1", bytes));
  const auto key = OperatorKey::from_bytes(bytes);
  ASSERT_TRUE(key);
  const std::string pem = ed25519_public_pem(*key);
  EXPECT_EQ(pem,
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
            "-----END PUBLIC KEY-----\n");
  // Compares the wrapped results, so a PEM that does not read back fails here as well as one that
  // gives another key.
  EXPECT_EQ(ed25519_key_from_pem(pem), key);
}

TEST(StandinPem, KeysThatAreNoEd25519KeyDoNotReadBack) {
  // Three different ways to fail: broken content, a key of another algorithm, and no text at all.
  for (const std::string& pem : {garbage_public_pem(), rsa_public_pem(), std::string()}) {
    EXPECT_FALSE(ed25519_key_from_pem(pem)) << pem;
  }
  // Pins the start of the RSA text, so that the loop above really meets another algorithm and not
  // a second broken text.
  EXPECT_TRUE(
      rsa_public_pem().starts_with("-----BEGIN PUBLIC KEY-----\nMIGfMA0GCSqGSIb3DQEBAQUAA"));
}

class StandinChain : public ::testing::Test {
 protected:
  // The height of the top block, not a count: the chain has 301 blocks, hence the `<=` in the
  // loops.
  static constexpr std::uint64_t kHeight = 300;
  LedgerChain chain_{"cold:orv", 7, kHeight};
};

TEST_F(StandinChain, EveryBlockVerifiesAgainstTheKeyOfItsPem) {
  const auto key = ed25519_key_from_pem(ed25519_public_pem(chain_.signer().key()));
  ASSERT_TRUE(key);
  ASSERT_EQ(chain_.height(), kHeight);
  // Block 0 has nothing below it, so its `prev` must be 64 zeros.
  std::string prev(64, '0');
  for (std::uint64_t h = 0; h <= kHeight; ++h) {
    const Block block = chain_.block(h);
    EXPECT_EQ(block.header.v, "1");
    EXPECT_EQ(block.header.ledger, "cold:orv");
    EXPECT_EQ(block.header.height, std::to_string(h));
    // Stops at the first bad block; otherwise one fault in the chain could print hundreds of
    // failures.
    ASSERT_EQ(verdict(verify_header(block, prev, *key)), "ok") << h;
    const auto txs = as_json(chain_.transactions(h));
    ASSERT_EQ(verdict(verify_content(block, txs)), "ok") << h;
    prev = block.hash;
  }
}

TEST_F(StandinChain, TransactionsCoverTheShapesTheNodeMustRead) {
  std::size_t one_to_four = 0;
  std::set<std::size_t> counts;
  bool v2 = false, without_id = false, multibyte = false, emoji = false;
  for (std::uint64_t h = 0; h <= kHeight; ++h) {
    const auto txs = chain_.transactions(h);
    counts.insert(txs.size());
    one_to_four += txs.size() >= 1 && txs.size() <= 4;
    std::vector<std::uint64_t> positions;
    for (const auto& tx : txs) {
      positions.push_back(tx.position);
      EXPECT_TRUE(tx.v == "1" || tx.v == "2");
      EXPECT_EQ(tx.signer.empty(), tx.v == "1");
      EXPECT_EQ(tx.ledger, "cold:orv");
      const Json j = transaction_to_json(tx);
      EXPECT_EQ(j.contains("signer"), tx.v == "2");
      EXPECT_EQ(j.contains("id"), tx.with_id);
      EXPECT_TRUE(j.at("position").is_number_unsigned());
      v2 |= tx.v == "2";
      without_id |= !tx.with_id;
      // The cast is needed where `char` is signed: there a byte such as 0xC3 is negative and would
      // not compare as at least 0x80.
      multibyte |= std::any_of(tx.memo.begin(), tx.memo.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      emoji |= tx.memo.find("\xF0\x9F") != std::string::npos;  // an emoji
    }
    // Positions 0..n-1, never listed in that order.
    EXPECT_FALSE(positions.size() > 1 && std::is_sorted(positions.begin(), positions.end())) << h;
    // Once sorted, each value must equal its index, which rules out gaps and duplicates: 2, 0, 1
    // passes, while 0, 2 fails at index 1.
    std::sort(positions.begin(), positions.end());
    for (std::size_t i = 0; i < positions.size(); ++i)
      EXPECT_EQ(positions[i], i);
  }
  EXPECT_LE(*counts.rbegin(), 6U);
  EXPECT_TRUE(counts.contains(0));
  EXPECT_TRUE(counts.contains(5) || counts.contains(6));
  // In whole numbers, more than 70 percent: of 301 blocks at least 211 must hold 1 to 4
  // transactions, since 2110 is above 2107 and 2100 is not.
  EXPECT_GT(one_to_four * 10, (kHeight + 1) * 7) << "mostly 1 to 4 transactions";
  EXPECT_TRUE(v2);
  EXPECT_TRUE(without_id);
  EXPECT_TRUE(multibyte);
  EXPECT_TRUE(emoji);
}

TEST_F(StandinChain, TheSameSeedGivesTheSameChainAndGrowingChangesNothingBelow) {
  LedgerChain shorter("cold:orv", 7, 120);
  // The new blocks start at 121 and link to the hash of block 120; 300 - 120 = 180 of them bring
  // the top to 300.
  shorter.append(shorter.make(121, shorter.sealed(120).hash, kHeight - 120));
  ASSERT_EQ(shorter.height(), kHeight);
  EXPECT_EQ(shorter.signer().key(), chain_.signer().key());
  for (std::uint64_t h = 0; h <= kHeight; ++h) {
    ASSERT_EQ(shorter.block(h), chain_.block(h)) << h;
    ASSERT_EQ(as_json(shorter.transactions(h)), as_json(chain_.transactions(h))) << h;
  }
}

TEST_F(StandinChain, SeedAndLedgerEachChangeKeyAndBlocks) {
  // Each of the two chains differs from the fixture's in one input only, so a seed or a ledger id
  // that had no effect would show.
  const LedgerChain other_seed("cold:orv", 8, 5);
  const LedgerChain other_ledger("cold:olc", 7, 5);
  for (const LedgerChain* other : {&other_seed, &other_ledger}) {
    EXPECT_NE(other->signer().key(), chain_.signer().key());
    EXPECT_NE(other->block(0).hash, chain_.block(0).hash);
    EXPECT_NE(other->block(5).header.merkleRoot, chain_.block(5).header.merkleRoot);
  }
}

TEST(StandinChainSize, HeightZeroIsTheFirstBlockAlone) {
  const LedgerChain chain("cold:olc", 1, 0);
  EXPECT_EQ(chain.height(), 0U);
  EXPECT_EQ(chain.block(0).header.prev, std::string(64, '0'));
  EXPECT_EQ(verdict(verify_header(chain.block(0), std::string(64, '0'), chain.signer().key())),
            "ok");
}

}  // namespace
}  // namespace brennic::standin
