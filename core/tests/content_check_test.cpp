/*
 * Runs check_block_content against an engine whose register is a local HTTP server. The fixture
 * stores a block that commits to a list of transactions and separately sets what the register
 * replies, so a test can make the two agree or differ. The helpers build the transaction ids and
 * the Merkle root from the same encoding and hash functions that the library offers. Outcomes are
 * read from the returned bool, the count of blocks marked as checked, the ledger's problem and the
 * alarms in the journal.
 */
#include "brennic/content_check.h"

#include <mutex>

#include <gtest/gtest.h>

#include "chain.h"
#include "engine_fixture.h"
#include "test_server.h"

namespace brennic {
namespace {

using testing::TempDir;
using testing::TestServer;
using testkit::OperatorSigner;

// `n` well-formed transactions with ids, listed with their positions reversed.
std::vector<Json> transactions(int n) {
  std::vector<Json> list;
  // Counts down, so for n = 3 the list holds positions 2, 1, 0. Code that took the list order for
  // the block order would arrive at another root.
  for (int i = n - 1; i >= 0; --i) {
    Json tx = {{"position", static_cast<unsigned>(i)},
               {"v", "1"},
               {"type", "transfer"},
               {"ledger", "cold:orv"},
               {"from", "a"},
               {"to", "b"},
               {"amount", std::to_string(i)},
               {"nonce", "n"},
               {"ts", "1"},
               {"memo", "Grüße"}};
    // Has to repeat the values above in exactly this order, because the id is the hash of the
    // encoded list. The position is not part of it. The amount is a view into `tx`, so it must
    // stay untouched until the id is computed.
    const std::array<std::string_view, 9> fields = {
        "1", "transfer", "cold:orv", "a", "b", tx["amount"].get_ref<const std::string&>(),
        "n", "1",        "Grüße"};
    tx["id"] = lower_hex(sha256_parts(std::string_view(encode_field_list(fields))));
    list.push_back(tx);
  }
  return list;
}

// Sorts pointers by position, which leaves the caller's list as it is, then hashes one leaf per
// transaction. The order matters because the root changes when leaves swap places.
std::string root_of(const std::vector<Json>& list) {
  std::vector<const Json*> sorted;
  for (const Json& tx : list)
    sorted.push_back(&tx);
  std::sort(sorted.begin(), sorted.end(), [](const Json* a, const Json* b) {
    return (*a)["position"].get<unsigned>() < (*b)["position"].get<unsigned>();
  });
  std::vector<Digest> leaves;
  for (const Json* tx : sorted) {
    std::vector<std::string> texts;
    for (const char* key : {"v", "type", "ledger", "from", "to", "amount", "nonce", "ts", "memo"}) {
      texts.push_back((*tx)[key]);
    }
    // The views point into `texts`, so they are taken only once it is complete; adding to it later
    // could move the strings.
    std::vector<std::string_view> fields(texts.begin(), texts.end());
    // A leaf hash starts with a zero byte in front of the encoded fields, which the id does not
    // have, so the two differ for the same transaction.
    leaves.push_back(sha256_parts(std::uint8_t{0}, std::string_view(encode_field_list(fields))));
  }
  return lower_hex(merkle_root(leaves));
}

class ContentCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignores the height in the path and gives the last served block for any number; until serve()
    // is called the reply is 404.
    register_.server().Get(R"(/ledger/block/(\d+))",
                           [this](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard lock(mutex_);
                             if (!reply_) {
                               res.status = 404;
                               return;
                             }
                             res.set_content(reply_->dump(), "application/json");
                             (void)req;
                           });
    register_.server().Get("/ledger/blocks",
                           [this](const httplib::Request&, httplib::Response& res) {
                             std::lock_guard lock(mutex_);
                             res.set_content(page_.dump(), "application/json");
                           });
    // The routes are in place before the start, and the engine is built afterwards because its
    // configuration needs the server's address.
    register_.start();
    testing::EngineSetup setup;
    setup.config.register_url = register_.url("/ledger");
    setup.config.chunks_url = register_.url("/headers");
    setup.config.api_url = "http://127.0.0.1:9";
    engine = testing::make_engine(dir, setup);
  }

  // Stores a block at height 5 that commits to `txs`.
  Block store(const std::vector<Json>& txs) {
    // The count goes into the header as text beside the root, so an empty list gives "0" and the
    // root of no leaves.
    Block block = testkit::make_block("cold:orv", 5, std::string(64, '0'), signer, root_of(txs),
                                      std::to_string(txs.size()));
    std::lock_guard lock(engine->db_mutex);
    EXPECT_TRUE(store_blocks(engine->db, std::span(&block, 1)).has_value());
    return block;
  }

  // Without a value for `txs` the "transactions" key is left out entirely, which is not the same
  // reply as an empty list. The page is set to the same block, so both routes tell one story.
  void serve(const Block& block, std::optional<std::vector<Json>> txs) {
    Json reply = block_to_value(block);
    if (txs) reply["transactions"] = *txs;
    std::lock_guard lock(mutex_);
    reply_ = reply;
    page_ = Json{{"blocks", Json::array({block_to_value(block)})}};
  }

  [[nodiscard]] std::uint64_t checked() {
    std::lock_guard lock(engine->db_mutex);
    return *count_content_ok(engine->db, "cold:orv");
  }

  [[nodiscard]] std::vector<Event> alarms() const {
    std::vector<Event> out;
    for (const Event& e : snapshot_status(*engine).events) {
      if (e.kind == "alarm") out.push_back(e);
    }
    return out;
  }

  OperatorSigner signer{11};
  TestServer register_;
  std::mutex mutex_;
  std::optional<Json> reply_;
  Json page_;
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

TEST_F(ContentCheck, MarksABlockWhoseTransactionsMatchItsStoredHeader) {
  const auto txs = transactions(3);
  const Block stored = store(txs);
  serve(stored, txs);
  EXPECT_TRUE(check_block_content(*engine, "cold:orv", 5));
  EXPECT_EQ(checked(), 1u);
  EXPECT_TRUE(alarms().empty());
}

TEST_F(ContentCheck, HoldsTheTransactionsAgainstTheStoredHeaderOnly) {
  const auto txs = transactions(2);
  const Block stored = store(txs);
  Block shown = stored;
  // The block is not sealed again, so its hash still equals the stored one although root and count
  // are now wrong.
  shown.header.merkleRoot = std::string(64, 'f');  // only the hash of the reply is compared
  shown.header.txCount = "7";
  serve(shown, txs);
  EXPECT_TRUE(check_block_content(*engine, "cold:orv", 5));
}

TEST_F(ContentCheck, RaisesAnAlarmWhenTheContentDoesNotMatch) {
  const auto txs = transactions(3);
  const Block stored = store(txs);
  // Drops the last entry, which is position 0 because the list is reversed. Two transactions
  // against a stored count of three is reported as a count mismatch.
  serve(stored, std::vector<Json>(txs.begin(), txs.end() - 1));
  EXPECT_FALSE(check_block_content(*engine, "cold:orv", 5));
  EXPECT_EQ(checked(), 0u);
  ASSERT_EQ(alarms().size(), 1u);
  EXPECT_EQ(alarms()[0].text,
            "cold:orv #5: Inhalt passt nicht zur Wurzel im Block (tx_count_mismatch)");
  EXPECT_EQ(snapshot_status(*engine).ledgers[0].problem, "tx_count_mismatch");

  // The count is right again, so the root has to reveal the change. The id is removed because it
  // was computed from the old memo and would no longer fit.
  auto changed = txs;
  changed[0]["memo"] = "changed";
  changed[0].erase("id");
  serve(stored, changed);
  EXPECT_FALSE(check_block_content(*engine, "cold:orv", 5));
  EXPECT_EQ(snapshot_status(*engine).ledgers[0].problem, "merkle_mismatch");
}

TEST_F(ContentCheck, AReplyWithoutTransactionsHasNone) {
  const Block empty = store({});
  serve(empty, std::nullopt);
  EXPECT_TRUE(check_block_content(*engine, "cold:orv", 5));

  TempDir other_dir;
  const auto txs = transactions(2);
  // The header promises two transactions, so a reply without the key counts as none and fails,
  // whereas the empty block above passes.
  Block two = testkit::make_block("cold:orv", 6, empty.hash, signer, root_of(txs), "2");
  {
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(store_blocks(engine->db, std::span(&two, 1)).has_value());
  }
  serve(two, std::nullopt);
  EXPECT_FALSE(check_block_content(*engine, "cold:orv", 6));
  EXPECT_EQ(snapshot_status(*engine).ledgers[0].problem, "tx_count_mismatch");
}

TEST_F(ContentCheck, ADifferentBlockGoesToTheHistoryRecheckOnlyWithACachedKey) {
  const Block stored = store({});
  Block rewritten = stored;
  // Changing a header field and sealing again gives a block that is consistent in itself but has
  // another hash than the stored one.
  rewritten.header.ts = "other";
  testkit::seal(rewritten, signer);
  serve(rewritten, std::vector<Json>{});

  // No sync has parsed the operator key in this run yet: nothing happens.
  EXPECT_FALSE(check_block_content(*engine, "cold:orv", 5));
  EXPECT_TRUE(alarms().empty());

  {
    // Puts the key into the cache by hand, which is the one difference between the quiet call
    // above and the alarm below.
    std::lock_guard lock(engine->operator_keys_mutex);
    engine->operator_keys.emplace("cold:orv", signer.key());
  }
  EXPECT_FALSE(check_block_content(*engine, "cold:orv", 5));
  ASSERT_EQ(alarms().size(), 1u);
  EXPECT_EQ(alarms()[0].text,
            "cold:orv #5: Ein schon geprüfter Block wurde verändert (history_rewritten)");
  EXPECT_EQ(checked(), 0u);
}

TEST_F(ContentCheck, FailsQuietlyWithoutAStoredBlockOrARegister) {
  const auto txs = transactions(1);
  Block unstored = testkit::make_block("cold:orv", 5, "", signer, root_of(txs), "1");
  serve(unstored, txs);
  EXPECT_FALSE(check_block_content(*engine, "cold:orv", 5));
  // One recorded request although nothing is stored: the missing block is noticed only after the
  // register has replied.
  EXPECT_EQ(register_.received().size(), 1u);  // the register is asked first

  store(txs);
  // Now the block is stored but the register is gone; this too must leave neither a journal entry
  // nor a last_error.
  register_.stop();
  EXPECT_FALSE(check_block_content(*engine, "cold:orv", 5));
  const Status status = snapshot_status(*engine);
  EXPECT_TRUE(status.events.empty());
  EXPECT_FALSE(status.last_error);
}

}  // namespace
}  // namespace brennic
