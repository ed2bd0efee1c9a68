/*
 * Runs sync rounds, and a few of their steps alone, against a fixture register that serves
 * statistics, chunk files and block pages, and checks what is requested, stored, reported and
 * returned. A test shapes the register, calls start and then lets rounds run; there is no engine
 * before start. Requests are compared exactly and in order, so a change in how a round is planned
 * shows up as a different target list. Results are read back from the database, the status
 * snapshot and the event journal, which the fixture wraps in small helpers.
 */
#include "brennic/sync.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "chain.h"
#include "engine_fixture.h"
#include "fixture_register.h"
#include "test_server.h"

namespace brennic {
namespace {

using testing::EngineSetup;
using testing::FixtureRegister;
using testing::FixtureReply;
using testing::TempDir;
using testing::TestServer;
using testkit::OperatorSigner;
using testkit::seal;

constexpr std::string_view kOrv = "cold:orv";
constexpr std::string_view kOlc = "cold:olc";

// One message can stand for several codes: this one goes with operator_key_changed and
// operator_key_unreadable, the block message with hash_mismatch, signature_invalid and
// prev_mismatch. The tests therefore compare message and code together.
constexpr std::string_view kKeyMessage = "Der Schlüssel des Betreibers hat sich geändert";
constexpr std::string_view kBlockMessage = "Block passt nicht";
constexpr std::string_view kGapMessage = "Höhen nicht fortlaufend";

std::string stats_target(std::string_view ledger = kOrv) {
  return fmt::format("/register?ledger={}", ledger);
}
// File n holds the heights 1000 * n to 1000 * n + 999, so file 1 runs from 1000 to 1999.
std::string chunk_target(std::uint64_t file, std::string_view ledger = kOrv) {
  return fmt::format("/chunks/{}/{}.csv", FixtureRegister::folder(ledger), file);
}
// Rounds fetch pages with the default limit of 100; the re-check of a single height asks with a
// limit of 1.
std::string page_target(std::uint64_t from, std::uint64_t limit = 100,
                        std::string_view ledger = kOrv) {
  return fmt::format("/register/blocks?ledger={}&from={}&limit={}", ledger, from, limit);
}
// `count` page starts from `from`, 100 apart.
std::vector<std::uint64_t> pages_from(std::uint64_t from, std::uint64_t count) {
  std::vector<std::uint64_t> starts;
  // The starts do not depend on how many blocks a page returns: pages_from(2000, 6) gives 2000,
  // 2100 and so on up to 2500, even if the last page holds a single block.
  for (std::uint64_t i = 0; i < count; ++i)
    starts.push_back(from + 100 * i);
  return starts;
}
// The requests of one round: statistics, then the chunk files, then the pages.
std::vector<std::string> round_targets(const std::vector<std::uint64_t>& files,
                                       const std::vector<std::uint64_t>& pages) {
  // The statistics come first because the round plans its files and pages from the height they
  // report. With both vectors empty, the expectation is a round that stopped after the statistics.
  std::vector<std::string> targets{stats_target()};
  for (std::uint64_t file : files)
    targets.push_back(chunk_target(file));
  for (std::uint64_t from : pages)
    targets.push_back(page_target(from));
  return targets;
}

// For example "cold:orv #500: Block passt nicht (hash_mismatch)". The text must match the journal
// entry character for character.
std::string alarm_text(std::uint64_t height, std::string_view message, std::string_view code,
                       std::string_view ledger = kOrv) {
  return fmt::format("{} #{}: {} ({})", ledger, height, message, code);
}

// Table rows show their name when a case fails.
template <typename Case>
requires requires(const Case& c) {
  // The constraint keeps the template to types whose name converts to a string view, so gtest
  // prints other types in its usual way.
  std::string_view(c.name);
}
// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the case structs.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The engine pins the key text without the white space around it, so the fixture's PEM loses its
// final newlines before a comparison. back() needs a non-empty string: the PEM must contain
// something other than newlines.
std::string trimmed_pem(const FixtureRegister& reg) {
  std::string pem = reg.pem();
  while (pem.back() == '\n')
    pem.pop_back();
  return pem;
}

// One engine per test on a fresh register.db, served by a fixture register.
class SyncTest : public ::testing::Test {
 protected:
  // Returns a new object on each call, so a test can change limits, ledgers or URLs before start.
  // The limits left at their defaults are part of the expected target lists: four chunk files and
  // ten pages per round.
  [[nodiscard]] EngineConfig config() const {
    EngineConfig config;
    config.register_url = reg_.register_url();
    config.chunks_url = reg_.chunks_url();
    config.api_url = "http://127.0.0.1:9";  // with no identity stored, nothing is sent
    return config;
  }
  // The configuration is moved into the engine here, so changes to it belong before this call.
  // engine_ is null until then, and the helpers below dereference it.
  Engine& start(EngineConfig config) {
    engine_ = testing::make_engine(dir_, EngineSetup{std::move(config), {}, {}});
    return *engine_;
  }
  Engine& start() { return start(config()); }

  // One round, with the register's request log starting afresh.
  bool round(std::string_view ledger = kOrv) {
    // Cleared before the round, so that reg_.targets() afterwards holds the requests of this round
    // alone.
    reg_.forget_requests();
    return sync_ledger(*engine_, ledger);
  }

  // Stores the register's heights 0 to `to` as if earlier rounds had.
  void preload(std::uint64_t to, std::string_view ledger = kOrv) {
    // The blocks go straight into the table: nothing is verified, no key is pinned and no status
    // entry is filled. That is why tests that preload still see an empty verified_tip when their
    // round ends early. `to` is inclusive, so preload(150) stores 151 blocks.
    const auto blocks = reg_.blocks(ledger, 0, to);
    std::lock_guard lock(engine_->db_mutex);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(store_blocks(engine_->db, blocks));
  }

  // The test shares the database handle with the engine, hence the lock. value() throws when the
  // query failed, so a database error fails the test and does not pass for a count of 0.
  std::uint64_t stored(std::string_view ledger = kOrv) {
    std::lock_guard lock(engine_->db_mutex);
    return count_blocks(engine_->db, ledger).value();
  }
  // There are two levels: value() unwraps the outcome of the query, and the optional inside is
  // empty when the key is not stored. The key tests need this to tell a missing pin from an empty
  // one.
  std::optional<std::string> meta(const std::string& key) {
    std::lock_guard lock(engine_->db_mutex);
    return meta_get(engine_->db, key).value();
  }
  // A missing entry is recorded as a failure and an empty entry is returned, so the remaining
  // checks of the test still run.
  LedgerStatus row(std::string_view ledger = kOrv) const {
    for (const LedgerStatus& row : snapshot_status(*engine_).ledgers) {
      if (row.ledger == ledger) return row;
    }
    ADD_FAILURE() << "no status row for " << ledger;
    return {};
  }
  // The journal's alarm entries, oldest first.
  std::vector<std::string> alarms() const {
    std::vector<std::string> texts;
    for (const Event& event : snapshot_status(*engine_).events) {
      // The snapshot lists the newest event first; inserting at the front turns the order round.
      if (event.kind == "alarm") texts.insert(texts.begin(), event.text);
    }
    return texts;
  }
  void set_state(std::string state) {
    // Writing the status needs the exclusive lock, as status_mutex can also be held shared by
    // readers.
    std::unique_lock lock(engine_->status_mutex);
    engine_->status.state = std::move(state);
  }

  // Members are destroyed in reverse order: first the hold on the engine, then the register it
  // talks to, then the directory with its database. Keep the engine last in this list.
  TempDir dir_;
  FixtureRegister reg_;
  std::shared_ptr<Engine> engine_;
};

// ---- whole rounds from an empty store ------------------------------------------------------

struct Round {
  // The expected result of sync_ledger: false while heights are left for a further round, true
  // once the tip has reached the register's height.
  bool result;
  std::vector<std::uint64_t> files;
  std::vector<std::uint64_t> pages;
  // Heights start at 0, so a tip of 2500 means 2501 stored blocks.
  std::uint64_t tip;
};

struct RoundsCase {
  const char* name;
  std::uint64_t height;
  // The rounds run one after another on the same store, each going on from the tip of the one
  // before.
  std::vector<Round> rounds;
};

class SyncRoundsTest : public SyncTest, public ::testing::WithParamInterface<RoundsCase> {};

// A chunk file is asked for when it starts at the next missing height and ends no higher than the
// register does. What the files leave open comes as pages.
TEST_P(SyncRoundsTest, TakesWholeChunkFilesThenPagesUntilCaughtUp) {
  const RoundsCase& c = GetParam();
  reg_.set_height(kOrv, c.height);
  start();
  for (std::size_t i = 0; i < c.rounds.size(); ++i) {
    SCOPED_TRACE(fmt::format("round {}", i + 1));
    const Round& expected = c.rounds[i];
    EXPECT_EQ(round(), expected.result);
    EXPECT_EQ(reg_.targets(), round_targets(expected.files, expected.pages));
    const LedgerStatus entry = row();
    EXPECT_EQ(entry.register_tip, c.height);
    EXPECT_EQ(entry.verified_tip, expected.tip);
    EXPECT_EQ(entry.verified_hash, reg_.block(kOrv, expected.tip).hash);
    // The entry's count and the table's count are checked separately, so an entry that drifts away
    // from the store is noticed.
    EXPECT_EQ(entry.blocks, expected.tip + 1);
    EXPECT_EQ(stored(), expected.tip + 1);
    // The content mark belongs to the round that catches up; a round that leaves heights open must
    // not write it.
    if (!expected.result) {
      EXPECT_EQ(meta("content_from:cold:orv"), std::nullopt);
    }
  }
  // The mark lies 20 below the height of the first catch-up, so 2480 for 2500. The heights are
  // unsigned, and 15 - 20 would wrap to a huge number, so below 20 the mark is 0.
  EXPECT_EQ(meta("content_from:cold:orv"), std::to_string(c.height >= 20 ? c.height - 20 : 0));
  EXPECT_EQ(meta("operator_pem:cold:orv"), trimmed_pem(reg_));
  EXPECT_EQ(row().content_checked, 0u);
  EXPECT_TRUE(alarms().empty());
}

// At height 10000, round 1 takes files 0 to 3 (heights 0 to 3999) and ten pages up to 4999. The
// next height, 5000, starts a file again, so round 2 takes files 5 to 8 and ten pages up to 9999.
// File 10 would end at 10999, above the register, so round 3 fetches height 10000 as a page.
INSTANTIATE_TEST_SUITE_P(
    Sync, SyncRoundsTest,
    ::testing::Values(
        // File 2 would end at 2999, above the register.
        RoundsCase{"Height2500", 2500, {{true, {0, 1}, pages_from(2000, 6), 2500}}},
        RoundsCase{"Height998", 998, {{true, {}, pages_from(0, 10), 998}}},
        // File 1 ends exactly at the register's height; no page is left to fetch.
        RoundsCase{"Height1999", 1999, {{true, {0, 1}, {}, 1999}}},
        RoundsCase{"Height15", 15, {{true, {}, {0}, 15}}},
        RoundsCase{"Height10000",
                   10000,
                   {{false, {0, 1, 2, 3}, pages_from(4000, 10), 4999},
                    {false, {5, 6, 7, 8}, pages_from(9000, 10), 9999},
                    {true, {}, {10000}, 10000}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- where a round starts ------------------------------------------------------------------

struct LocalTipCase {
  const char* name;
  std::uint64_t local_tip;
  bool result;
  std::vector<std::uint64_t> files;
  std::vector<std::uint64_t> pages;
};

class SyncLocalTipTest : public SyncTest, public ::testing::WithParamInterface<LocalTipCase> {};

TEST_P(SyncLocalTipTest, ContinuesAfterTheStoredTip) {
  const LocalTipCase& c = GetParam();
  reg_.set_height(kOrv, 2500);
  start();
  preload(c.local_tip);
  EXPECT_EQ(round(), c.result);
  EXPECT_EQ(reg_.targets(), round_targets(c.files, c.pages));
  EXPECT_TRUE(alarms().empty());
}

// After tip 999 the next height is 1000, the start of file 1. After tip 1000 it is 1001, inside
// file 1, so no file is asked for: ten pages reach 2000, and with 500 heights left the round
// returns false.
INSTANTIATE_TEST_SUITE_P(
    Sync, SyncLocalTipTest,
    ::testing::Values(LocalTipCase{"TipBeforeFileBoundary", 999, true, {1}, pages_from(2000, 6)},
                      LocalTipCase{"TipOnFileStart", 1000, false, {}, pages_from(1001, 10)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- chunk files that are not used ---------------------------------------------------------

struct UnusableChunkCase {
  const char* name;
  // A function and not a finished reply, because the table is built before a fixture register
  // exists to supply the blocks.
  std::function<FixtureReply(const FixtureRegister&)> file0;
};

class SyncUnusableChunkTest : public SyncTest,
                              public ::testing::WithParamInterface<UnusableChunkCase> {};

TEST_P(SyncUnusableChunkTest, IsDroppedQuietlyAndTheHeightsComeAsPages) {
  reg_.set_height(kOrv, 1500);
  reg_.override_chunk(kOrv, 0, GetParam().file0(reg_));
  start();
  // The ten pages end at height 999, short of 1500, so the round has not caught up. File 1 is not
  // tried, as it would end at 1999.
  EXPECT_FALSE(round());
  EXPECT_EQ(reg_.targets(), round_targets({0}, pages_from(0, 10)));
  // The request list above shows that these 1000 blocks came as pages from height 0; the file
  // contributed none.
  EXPECT_EQ(stored(), 1000u);
  EXPECT_TRUE(alarms().empty());
}

// `last` is a height, so the file gets last + 1 rows: 998 gives 999 rows, 999 a full file and 1000
// one row too many.
FixtureReply chunk_of(const FixtureRegister& reg, std::uint64_t last) {
  return {200, FixtureRegister::chunk_text(reg.blocks(kOrv, 0, last))};
}

INSTANTIATE_TEST_SUITE_P(
    Sync, SyncUnusableChunkTest,
    ::testing::Values(
        UnusableChunkCase{"NotFound",
                          [](const FixtureRegister&) {
                            return FixtureReply{404, ""};
                          }},
        UnusableChunkCase{"Rows999", [](const FixtureRegister& reg) { return chunk_of(reg, 998); }},
        UnusableChunkCase{"Rows1001",
                          [](const FixtureRegister& reg) { return chunk_of(reg, 1000); }},
        UnusableChunkCase{"RowEndingInComma",
                          [](const FixtureRegister& reg) {
                            auto blocks = reg.blocks(kOrv, 0, 999);
                            // The text is joined from three parts, heights 0 to 499, 500 and 501
                            // to 999, so that row 500 alone can be given an extra comma. The comma
                            // adds an empty field at the end of that row.
                            std::string text =
                                FixtureRegister::chunk_text(std::span(blocks).first(500), true);
                            text += FixtureRegister::chunk_row(blocks[500]) + ",\n";
                            text +=
                                FixtureRegister::chunk_text(std::span(blocks).subspan(501), false);
                            return FixtureReply{200, text};
                          }},
        // A file of rows of empty fields is refused once more rows than 1000 have come.
        UnusableChunkCase{"TinyRows",
                          [](const FixtureRegister&) {
                            std::string text;
                            // 500,000 rows of 8 bytes make 4,000,000 bytes, so the reply is large
                            // although each row is tiny.
                            for (int i = 0; i < 500'000; ++i)
                              text += ",,,,,,,\n";
                            return FixtureReply{200, text};
                          }},
        UnusableChunkCase{"TinyRowsAfterAUsableFile",
                          [](const FixtureRegister& reg) {
                            // The first 1000 rows would make a usable file by themselves. The
                            // surplus behind them must still spoil the whole file, so the reader
                            // may not settle for the rows it has.
                            std::string text = chunk_of(reg, 999).body;
                            for (int i = 0; i < 500'000; ++i)
                              text += ",,,,,,,\n";
                            return FixtureReply{200, text};
                          }},
        // The column names are read as a row once they are not on line 1.
        UnusableChunkCase{"ColumnNamesAfterEmptyLine",
                          [](const FixtureRegister& reg) {
                            return FixtureReply{200, "\n" + chunk_of(reg, 999).body};
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- runs that fail verification ------------------------------------------------------------

struct BadRowCase {
  const char* name;
  std::function<void(Block&, const OperatorSigner&)> spoil;
  std::string_view message;
  std::string_view code;
};

// A case that seals the block after changing it leaves hash and signature fitting the new header,
// so the broken height or link is what gets reported. A case that does not seal leaves the old
// hash or signature behind, and that mismatch is the point.
const std::vector<BadRowCase>& bad_rows() {
  static const std::vector<BadRowCase> cases{
      {"WrongHeight",
       [](Block& b, const OperatorSigner& s) {
         // The row claims 501, yet the alarm names 500, the height the run expects at this place.
         b.header.height = "501";
         seal(b, s);
       },
       kGapMessage, "height_gap"},
      {"AlteredField", [](Block& b, const OperatorSigner&) { b.header.ts += "1"; }, kBlockMessage,
       "hash_mismatch"},
      // Only the line is trimmed, so the blank belongs to the signature.
      {"BlankAfterComma", [](Block& b, const OperatorSigner&) { b.signature = " " + b.signature; },
       kBlockMessage, "signature_invalid"},
      {"BrokenLink",
       [](Block& b, const OperatorSigner& s) {
         // This has the form of a hash but is not the hash of block 499.
         b.header.prev = std::string(64, 'f');
         seal(b, s);
       },
       kBlockMessage, "prev_mismatch"},
      {"ForeignSignature", [](Block& b, const OperatorSigner&) { seal(b, OperatorSigner(99)); },
       kBlockMessage, "signature_invalid"},
  };
  return cases;
}

class SyncBadChunkRowTest : public SyncTest, public ::testing::WithParamInterface<BadRowCase> {};

// A file that reads well but does not verify is evidence, not noise: no pages stand in for it.
TEST_P(SyncBadChunkRowTest, IsRaisedEveryRoundAndNothingOfTheFileIsStored) {
  const BadRowCase& c = GetParam();
  reg_.set_height(kOrv, 1500);
  auto blocks = reg_.blocks(kOrv, 0, 999);
  // The run starts at height 0, so index 500 is also height 500.
  c.spoil(blocks[500], reg_.signer());
  reg_.override_chunk(kOrv, 0, {200, FixtureRegister::chunk_text(blocks)});
  start();
  const std::string alarm = alarm_text(500, c.message, c.code);
  for (std::size_t i = 1; i <= 2; ++i) {
    SCOPED_TRACE(fmt::format("round {}", i));
    // The round counts as finished although nothing was stored. An unusable file, by contrast, is
    // replaced by pages and gives false here.
    EXPECT_TRUE(round());
    EXPECT_EQ(reg_.targets(), round_targets({0}, {}));
    EXPECT_EQ(stored(), 0u);
    // Alarms are not merged: the same finding adds one more equal entry in each round.
    EXPECT_EQ(alarms(), std::vector<std::string>(i, alarm));
    EXPECT_EQ(row().problem, std::string(c.code));
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncBadChunkRowTest, ::testing::ValuesIn(bad_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadPageCase {
  const char* name;
  std::function<void(FixtureRegister&)> spoil;  // around height 1250
  std::string_view message;
  std::string_view code;
};

class SyncBadPageTest : public SyncTest, public ::testing::WithParamInterface<BadPageCase> {};

TEST_P(SyncBadPageTest, EndsTheRoundKeepingEarlierRunsAndTheOldLedgerEntry) {
  const BadPageCase& c = GetParam();
  reg_.set_height(kOrv, 1500);
  c.spoil(reg_);
  start();
  const std::string alarm = alarm_text(1250, c.message, c.code);

  EXPECT_TRUE(round());
  // File 0 brings heights 0 to 999 and the pages from 1000 and 1100 bring 200 more. The page from
  // 1200 contains the bad height 1250 and is dropped whole, including the good blocks before it,
  // which leaves 1200 blocks.
  EXPECT_EQ(reg_.targets(), round_targets({0}, pages_from(1000, 3)));
  EXPECT_EQ(stored(), 1200u);
  EXPECT_EQ(alarms(), std::vector<std::string>{alarm});
  // The round ended early: the entry waits for the next full round.
  EXPECT_EQ(row().verified_tip, std::nullopt);
  EXPECT_EQ(row().blocks, 0u);
  EXPECT_EQ(row().register_tip, 1500u);

  EXPECT_TRUE(round());
  // The stored tip is 1199. The next height, 1200, is not the start of a file, so the round goes
  // straight to the page that failed before.
  EXPECT_EQ(reg_.targets(), round_targets({}, {1200}));
  EXPECT_EQ(stored(), 1200u);
  EXPECT_EQ(alarms(), std::vector<std::string>(2, alarm));
}

INSTANTIATE_TEST_SUITE_P(
    Sync, SyncBadPageTest,
    ::testing::Values(
        BadPageCase{"ForeignSignature",
                    [](FixtureRegister& reg) {
                      Block block = reg.block(kOrv, 1250);
                      // The content stays as it was and only the signer changes, so the hash still
                      // fits and the signature check is the one that fails.
                      seal(block, OperatorSigner(99));
                      reg.replace_block(kOrv, 1250, block);
                    },
                    kBlockMessage, "signature_invalid"},
        BadPageCase{"MissingHeight",
                    [](FixtureRegister& reg) {
                      auto blocks = reg.blocks(kOrv, 1200, 1299);
                      // Index 50 of this page is height 1250. After the removal 1251 stands in its
                      // place, and the alarm names the missing height, not the one found.
                      blocks.erase(blocks.begin() + 50);
                      reg.override_page(kOrv, 1200, {200, FixtureRegister::page_body(blocks)});
                    },
                    kGapMessage, "height_gap"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- verify_and_store_batch on its own ------------------------------------------------------

struct BatchCase {
  const char* name;
  std::function<void(std::vector<Block>&, const OperatorSigner&)> spoil;  // of heights 100..109
  std::optional<std::string> prev;  // none: the hash of height 99
  // The height expected at the bad position: 100 plus the index in the run, so index 3 gives 103.
  std::uint64_t height;
  std::string_view message;
  std::string_view code;
};

class SyncBatchTest : public SyncTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SyncBatchTest, RaisesAtTheExpectedHeightAndStoresNothing) {
  const BatchCase& c = GetParam();
  reg_.set_height(kOrv, 120);
  start();
  auto run = reg_.blocks(kOrv, 100, 109);
  c.spoil(run, reg_.signer());
  const std::string prev = c.prev.value_or(reg_.block(kOrv, 99).hash);
  // 100 is the height the run must start with, and prev the hash its first block must link to. A
  // run that fails returns no hash.
  EXPECT_EQ(verify_and_store_batch(*engine_, kOrv, run, reg_.signer().key(), 100, prev),
            std::nullopt);
  // The whole run is verified before anything is written: even with the fault in the last block,
  // 109, the nine blocks before it are not stored.
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(alarms(), std::vector<std::string>{alarm_text(c.height, c.message, c.code)});
}

INSTANTIATE_TEST_SUITE_P(
    Sync, SyncBatchTest,
    ::testing::Values(BatchCase{"OtherLedger",
                                [](std::vector<Block>& run, const OperatorSigner& s) {
                                  // The block is sealed for its new ledger and so is sound in
                                  // itself. It is out of place in this run, which is reported as a
                                  // gap at 103.
                                  run[3].header.ledger = std::string(kOlc);
                                  seal(run[3], s);
                                },
                                {},
                                103,
                                kGapMessage,
                                "height_gap"},
                      BatchCase{"SkippedHeight",
                                [](std::vector<Block>& run, const OperatorSigner&) {
                                  run.erase(run.begin() + 3);
                                },
                                {},
                                103,
                                kGapMessage,
                                "height_gap"},
                      BatchCase{"WrongPrevForTheFirst",
                                [](std::vector<Block>&, const OperatorSigner&) {},
                                std::string(64, 'a'), 100, kBlockMessage, "prev_mismatch"},
                      BatchCase{"BadHashInside",
                                [](std::vector<Block>& run, const OperatorSigner&) {
                                  // Picks a hex digit that differs from the present one whatever
                                  // it is, so the hash is still well-formed but wrong.
                                  run[9].hash[0] = run[9].hash[0] == 'a' ? 'b' : 'a';
                                },
                                {},
                                109,
                                kBlockMessage,
                                "hash_mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncTest, BatchWithoutPrevDoesNotCheckTheFirstLink) {
  reg_.set_height(kOrv, 120);
  start();
  const auto run = reg_.blocks(kOrv, 100, 109);
  // On success the call returns the hash of the last block, which is what a following run has to
  // link to.
  EXPECT_EQ(verify_and_store_batch(*engine_, kOrv, run, reg_.signer().key(), 100, std::nullopt),
            run.back().hash);
  // The store was empty before, so a run may begin at height 100 without the heights below it.
  EXPECT_EQ(stored(), 10u);
  EXPECT_TRUE(alarms().empty());
}

// A height that is already stored makes the database refuse the run: nothing of it stays, and
// a refusal is not an alarm.
TEST_F(SyncTest, BatchRefusedByTheDatabaseStoresNothingAndRaisesNothing) {
  reg_.set_height(kOrv, 120);
  start();
  const auto earlier = reg_.blocks(kOrv, 105, 105);
  {
    std::lock_guard lock(engine_->db_mutex);
    ASSERT_TRUE(store_blocks(engine_->db, earlier));
  }
  const auto run = reg_.blocks(kOrv, 100, 109);
  EXPECT_EQ(verify_and_store_batch(*engine_, kOrv, run, reg_.signer().key(), 100,
                                   reg_.block(kOrv, 99).hash),
            std::nullopt);
  // The one block is 105 from above. Heights 100 to 104 come before the clash in the run, and they
  // are undone with the rest.
  EXPECT_EQ(stored(), 1u);
  EXPECT_TRUE(alarms().empty());
}

// ---- the register against the local copy ----------------------------------------------------

TEST_F(SyncTest, ShorterRegisterIsRaisedAtTheLocalTipWithoutAskingForBlocks) {
  // The register has to reach 1200 first, because preload takes its blocks from there; only then
  // is it shortened.
  reg_.set_height(kOrv, 1200);
  start();
  preload(1200);
  reg_.set_height(kOrv, 1100);
  EXPECT_TRUE(round());
  EXPECT_EQ(reg_.targets(), round_targets({}, {}));
  EXPECT_EQ(alarms(),
            std::vector<std::string>{alarm_text(
                1200, "Das Register ist kürzer als die eigene Kopie", "chain_shortened")});
  // The reported height is taken over even though the round ends with an alarm, so the entry shows
  // the shortened register.
  EXPECT_EQ(row().register_tip, 1100u);
  EXPECT_EQ(row().verified_tip, std::nullopt);
  EXPECT_EQ(stored(), 1201u);
}

struct HeadCase {
  const char* name;
  std::function<void(FixtureRegister&)> change;  // the register at height 150 = local tip
  // Whether the round asks for the stored tip a second time.
  bool rechecks;
  std::optional<std::string_view> code;
};

class SyncHeadTest : public SyncTest, public ::testing::WithParamInterface<HeadCase> {};

// A block at 150 in place of the stored one, with the register's head pointing at it.
void rewrite_tip(FixtureRegister& reg, const OperatorSigner& signer) {
  Block block = reg.block(kOrv, 150);
  // Changing a header field and sealing again gives a block with a new hash that is valid under
  // the given signer's key.
  block.header.ts += "7";
  seal(block, signer);
  reg.replace_block(kOrv, 150, block);
}

TEST_P(SyncHeadTest, RechecksTheTipOnlyWhenTheHeadDiffers) {
  const HeadCase& c = GetParam();
  reg_.set_height(kOrv, 150);
  start();
  preload(150);
  c.change(reg_);
  EXPECT_TRUE(round());
  if (c.rechecks) {
    // The extra parentheses keep the commas of the initializer list from splitting the macro's
    // arguments. The re-check asks for height 150 alone.
    EXPECT_EQ(reg_.targets(), (std::vector<std::string>{stats_target(), page_target(150, 1)}));
    EXPECT_EQ(row().verified_tip, std::nullopt);  // the round ended with the re-check
  } else {
    EXPECT_EQ(reg_.targets(), round_targets({}, {}));
    EXPECT_EQ(row().verified_tip, 150u);
  }
  std::vector<std::string> expected;
  // A re-check may end without an alarm: the block can turn out to be the stored one, or it can
  // lack the operator's signature, in which case it does not prove that the operator rewrote
  // anything.
  if (c.code) {
    expected.push_back(alarm_text(150, "Ein schon geprüfter Block wurde verändert", *c.code));
  }
  EXPECT_EQ(alarms(), expected);
  EXPECT_EQ(stored(), 151u);
}

// The cast to unsigned char is required: std::toupper is undefined for negative values, which a
// plain char can have.
std::string upper(std::string text) {
  for (char& ch : text)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Heads are compared without regard to letter case, and a missing head counts as no difference. A
// different head is merely a reason to look; the fetched block decides about the alarm.
INSTANTIATE_TEST_SUITE_P(
    Sync, SyncHeadTest,
    ::testing::Values(
        HeadCase{"HeadInUpperCase",
                 [](FixtureRegister& reg) {
                   reg.override_stats(
                       kOrv, {200, FixtureRegister::stats_body(150, reg.pem(),
                                                               upper(reg.block(kOrv, 150).hash))});
                 },
                 false, std::nullopt},
        HeadCase{"NoHead",
                 [](FixtureRegister& reg) {
                   reg.override_stats(
                       kOrv, {200, FixtureRegister::stats_body(150, reg.pem(), std::nullopt)});
                 },
                 false, std::nullopt},
        HeadCase{"OtherHeadSameBlock",
                 [](FixtureRegister& reg) {
                   reg.override_stats(kOrv, {200, FixtureRegister::stats_body(
                                                      150, reg.pem(), std::string(64, 'c'))});
                 },
                 true, std::nullopt},
        HeadCase{"RewrittenAndSigned", [](FixtureRegister& reg) { rewrite_tip(reg, reg.signer()); },
                 true, "history_rewritten"},
        HeadCase{"RewrittenWithForeignSignature",
                 [](FixtureRegister& reg) { rewrite_tip(reg, OperatorSigner(99)); }, true,
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With an identity the alarm goes to the node service, which shows the evidence.
class SyncEvidenceTest : public SyncTest {
 protected:
  void SetUp() override {
    node_.server().Post("/v1/node/alarm", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    node_.start();
    // The identity is saved before start so that the engine finds it in its directory; without
    // one, no reports would be sent.
    ASSERT_TRUE(FileIdentityStore(dir_ / "identity.json")
                    .save(Identity("dev-1", "token-1", std::string(64, '1'), "anna")));
    // The register goes on to 160 while the local copy ends at 150, which gives the tests a later
    // block, 151, and a height that is not stored, 155.
    reg_.set_height(kOrv, 160);
    EngineConfig c = config();
    c.api_url = node_.url();
    start(std::move(c));
    preload(150);
  }
  // The engine's open connection would keep the node server waiting out its keep-alive.
  void TearDown() override { engine_.reset(); }

  // The evidence of every alarm report, in order.
  std::vector<Json> reported_blocks() const {
    std::vector<Json> reported;
    for (const auto& request : node_.received()) {
      const Json body = Json::parse(request.body);
      EXPECT_EQ(body.value("kind", ""), "history_rewritten");
      EXPECT_EQ(body.value("height", 0u), 150u);
      // A report without blocks becomes a null value, so it shows up as a difference in the
      // comparison and the key is not read when absent.
      reported.push_back(body.contains("blocks") ? body["blocks"] : Json());
    }
    return reported;
  }

  // Members of a derived class are destroyed before those of its base, so this server goes before
  // engine_ would. TearDown therefore has to let go of the engine first.
  TestServer node_;
};

TEST_F(SyncEvidenceTest, RewrittenTipCarriesTheStoredThenTheRegistersBlock) {
  // Copied before the rewrite, since the register returns the replacement for height 150
  // afterwards.
  const Block stored_block = reg_.block(kOrv, 150);
  reg_.set_height(kOrv, 150);
  rewrite_tip(reg_, reg_.signer());
  EXPECT_TRUE(round());
  EXPECT_EQ(reported_blocks(),
            std::vector<Json>{Json::array(
                {block_to_value(stored_block), block_to_value(reg_.block(kOrv, 150))})});
}

TEST_F(SyncEvidenceTest, RegisterThatLostTheHeightShowsItsSuccessorAsEvidence) {
  const auto later = reg_.blocks(kOrv, 151, 151);
  // The request for 150 is answered with block 151, as by a register that no longer has the height
  // and starts at the next one.
  reg_.override_page(kOrv, 150, {200, FixtureRegister::page_body(later)});
  recheck_history(*engine_, kOrv, 150, reg_.signer().key());
  EXPECT_EQ(reported_blocks(), std::vector<Json>{Json::array({block_to_value(reg_.block(kOrv, 150)),
                                                              block_to_value(later.front())})});
  EXPECT_EQ(row().problem, "history_rewritten");
}

TEST_F(SyncEvidenceTest, NothingIsRaisedWithoutAStoredBlockOrWithoutADifference) {
  recheck_history(*engine_, kOrv, 150, reg_.signer().key());  // the same block
  // The register does have 155, but the local copy ends at 150, so there is nothing to compare it
  // with.
  recheck_history(*engine_, kOrv, 155, reg_.signer().key());  // not stored here
  EXPECT_TRUE(node_.received().empty());
  EXPECT_TRUE(alarms().empty());
}

// ---- the operator key -----------------------------------------------------------------------

const std::string kNotAKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----";

struct FirstKeyCase {
  const char* name;
  // The key text to put into the statistics; nullopt stands for a missing key.
  std::function<std::optional<std::string>(const FixtureRegister&)> key;
  std::function<std::optional<std::string>(const FixtureRegister&)> pin;
  bool unreadable;
};

class SyncFirstKeyTest : public SyncTest, public ::testing::WithParamInterface<FirstKeyCase> {};

TEST_P(SyncFirstKeyTest, PinsTheTrimmedTextAndParsesIt) {
  const FirstKeyCase& c = GetParam();
  reg_.set_height(kOrv, 150);
  reg_.override_stats(kOrv, {200, FixtureRegister::stats_body(150, c.key(reg_), std::nullopt)});
  start();
  EXPECT_TRUE(round());
  // An unreadable text is pinned all the same: the NotAKey case expects its trimmed text in the
  // store along with the alarm.
  EXPECT_EQ(meta("operator_pem:cold:orv"), c.pin(reg_));
  EXPECT_EQ(row().register_tip, 150u);
  if (c.unreadable) {
    EXPECT_EQ(reg_.targets(), round_targets({}, {}));
    EXPECT_EQ(alarms(),
              std::vector<std::string>{alarm_text(150, kKeyMessage, "operator_key_unreadable")});
    EXPECT_EQ(stored(), 0u);
  } else {
    EXPECT_TRUE(alarms().empty());
    EXPECT_EQ(stored(), 151u);
  }
}

// A missing key and an empty text leave no pin. White space alone is not empty when it arrives, so
// it is trimmed to "" and that is pinned.
INSTANTIATE_TEST_SUITE_P(
    Sync, SyncFirstKeyTest,
    ::testing::Values(
        FirstKeyCase{"Absent", [](const FixtureRegister&) { return std::nullopt; },
                     [](const FixtureRegister&) { return std::nullopt; }, true},
        FirstKeyCase{"Empty", [](const FixtureRegister&) { return ""; },
                     [](const FixtureRegister&) { return std::nullopt; }, true},
        FirstKeyCase{"WhiteSpaceOnly", [](const FixtureRegister&) { return " \r\n\t"; },
                     [](const FixtureRegister&) { return ""; }, true},
        FirstKeyCase{"NotAKey", [](const FixtureRegister&) { return kNotAKey + "\n"; },
                     [](const FixtureRegister&) { return kNotAKey; }, true},
        // Unicode white space (here U+3000, U+00A0, U+2028) is trimmed like ASCII white space.
        FirstKeyCase{
            "UnicodeWhiteSpaceAround",
            [](const FixtureRegister& reg) { return "\u3000" + reg.pem() + "\u00a0\u2028"; },
            [](const FixtureRegister& reg) { return trimmed_pem(reg); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LaterKeyCase {
  const char* name;
  std::function<std::optional<std::string>(const FixtureRegister&)> key;
  bool changed;
};

class SyncLaterKeyTest : public SyncTest, public ::testing::WithParamInterface<LaterKeyCase> {};

TEST_P(SyncLaterKeyTest, ComparesWithThePinEveryRound) {
  const LaterKeyCase& c = GetParam();
  reg_.set_height(kOrv, 150);
  start();
  // The first round pins the genuine key; the later texts are measured against that pin.
  ASSERT_TRUE(round());
  // The higher register gives the next round something to fetch, 151 to 200, so a refused key is
  // visible as a tip that stays at 150.
  reg_.set_height(kOrv, 200);
  reg_.override_stats(kOrv, {200, FixtureRegister::stats_body(200, c.key(reg_), std::nullopt)});
  for (std::size_t i = 1; i <= 2; ++i) {
    SCOPED_TRACE(fmt::format("round {}", i));
    EXPECT_TRUE(round());
    EXPECT_EQ(row().register_tip, 200u);
    if (c.changed) {
      EXPECT_EQ(reg_.targets(), round_targets({}, {}));
      // The alarm carries the height the register reports, 200, and not the local tip.
      EXPECT_EQ(alarms(),
                std::vector<std::string>(i, alarm_text(200, kKeyMessage, "operator_key_changed")));
      EXPECT_EQ(row().verified_tip, 150u);
    } else {
      EXPECT_TRUE(alarms().empty());
      EXPECT_EQ(row().verified_tip, 200u);
    }
  }
  // The pin is never replaced by a later text, which is why the second round raises the alarm
  // again.
  EXPECT_EQ(meta("operator_pem:cold:orv"), trimmed_pem(reg_));
}

// Once a pin exists the text is compared with it before any parsing, so a text that is no key is
// reported as changed, not as unreadable. White space around the same key makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Sync, SyncLaterKeyTest,
    ::testing::Values(
        LaterKeyCase{"OtherKey",
                     [](const FixtureRegister&) {
                       return FixtureRegister::pem_of(OperatorSigner(99).key());
                     },
                     true},
        LaterKeyCase{"Absent", [](const FixtureRegister&) { return std::nullopt; }, true},
        LaterKeyCase{"NotAKey", [](const FixtureRegister&) { return kNotAKey; }, true},
        LaterKeyCase{
            "SameKeyOtherWhiteSpace",
            [](const FixtureRegister& reg) { return "\n  " + trimmed_pem(reg) + " \t\r\n\r\n"; },
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures that are not alarms -----------------------------------------------------------

struct StatsFailureCase {
  const char* name;
  FixtureReply reply;
  std::string_view error;
};

class SyncStatsFailureTest : public SyncTest,
                             public ::testing::WithParamInterface<StatsFailureCase> {};

TEST_P(SyncStatsFailureTest, SetsLastErrorAndLeavesEverythingElse) {
  const StatsFailureCase& c = GetParam();
  reg_.set_height(kOrv, 150);
  start();
  ASSERT_TRUE(round());
  // The height moves on to 200, so a register_tip that stays at 150 shows that nothing was taken
  // from the failed answer.
  reg_.set_height(kOrv, 200);
  reg_.override_stats(kOrv, c.reply);

  // The round ends with true although the statistics failed, and it asks for neither files nor
  // pages.
  EXPECT_TRUE(round());
  EXPECT_EQ(reg_.targets(), round_targets({}, {}));
  const Status status = snapshot_status(*engine_);
  EXPECT_EQ(status.last_error, std::string(c.error));
  EXPECT_EQ(row().register_tip, 150u);
  EXPECT_EQ(row().verified_tip, 150u);
  EXPECT_TRUE(alarms().empty());

  // A later success does not clear it.
  reg_.clear_overrides();
  EXPECT_TRUE(round());
  EXPECT_EQ(snapshot_status(*engine_).last_error, std::string(c.error));
  EXPECT_EQ(row().register_tip, 200u);
}

// The second reply is valid JSON with status 200, but a null hoehe is treated like a missing one
// and the error text says so.
INSTANTIATE_TEST_SUITE_P(
    Sync, SyncStatsFailureTest,
    ::testing::Values(
        StatsFailureCase{"ServerError", {500, "{}"}, "Register nicht erreichbar: HTTP 500"},
        StatsFailureCase{"NoHeight",
                         {200, R"({"hoehe":null,"kopf":"ab"})"},
                         "Register nicht erreichbar: Antwort unlesbar: hoehe fehlt"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PageFailureCase {
  const char* name;
  FixtureReply reply;
};

class SyncPageFailureTest : public SyncTest,
                            public ::testing::WithParamInterface<PageFailureCase> {};

// Without a block the round has not caught up, and nothing of it is reported.
TEST_P(SyncPageFailureTest, EndsThePagesQuietly) {
  reg_.set_height(kOrv, 150);
  reg_.override_page(kOrv, 0, GetParam().reply);
  start();
  // The page failed, so none of the heights up to 150 arrived and the result is false. A page that
  // fails verification gives true and an alarm.
  EXPECT_FALSE(round());
  EXPECT_EQ(reg_.targets(), round_targets({}, {0}));
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(row().verified_tip, std::nullopt);
  EXPECT_EQ(row().register_tip, 150u);
  EXPECT_TRUE(alarms().empty());
  // Failed statistics set last_error; a failed page does not.
  EXPECT_EQ(snapshot_status(*engine_).last_error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncPageFailureTest,
                         ::testing::Values(PageFailureCase{"ServerError", {500, "{}"}},
                                           PageFailureCase{"NotABlockList", {200, "[]"}},
                                           PageFailureCase{"EmptyPage", {200, R"({"blocks":[]})"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another connection holds the write lock, so storing the page waits out the busy timeout.
TEST_F(SyncTest, PageTheDatabaseRefusesIsAskedForAgainNextRound) {
  reg_.set_height(kOrv, 150);
  EngineConfig c = config();
  // With one page per round, the first round stores heights 0 to 99 and leaves the page from 100
  // for the round that meets the lock.
  c.pages_per_round = 1;
  start(std::move(c));
  ASSERT_FALSE(round());
  ASSERT_EQ(stored(), 100u);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "register.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once and still lets others read, so the engine can
  // find its tip and fetch the page but cannot store it.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(round());
  EXPECT_EQ(reg_.targets(), round_targets({}, {100}));
  // The lock must be gone before the last round, which has to be able to write.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(stored(), 100u);
  EXPECT_TRUE(alarms().empty());
  EXPECT_EQ(row().verified_tip, 99u);

  EXPECT_TRUE(round());
  EXPECT_EQ(reg_.targets(), round_targets({}, {100}));
  // The page from 100 brings the 51 heights up to 150, which makes 151 blocks in all.
  EXPECT_EQ(stored(), 151u);
  EXPECT_EQ(row().verified_tip, 150u);
}

// ---- the ledger entry, the content mark and the overall state --------------------------------

TEST_F(SyncTest, ContentMarkIsWrittenOnceAndCountsFollowTheStore) {
  reg_.set_height(kOrv, 150);
  start();
  ASSERT_TRUE(round());
  EXPECT_EQ(meta("content_from:cold:orv"), "130");
  {
    std::lock_guard lock(engine_->db_mutex);
    // These marks are set behind the engine's back, so the count of 3 below can only come from
    // reading the store in the next round.
    for (std::uint64_t height : {130u, 131u, 140u})
      ASSERT_TRUE(mark_content_ok(engine_->db, kOrv, height));
  }
  reg_.set_height(kOrv, 300);
  EXPECT_TRUE(round());
  // A mark worked out anew would be 280; the one from the first catch-up stays.
  EXPECT_EQ(meta("content_from:cold:orv"), "130");
  const LedgerStatus entry = row();
  EXPECT_EQ(entry.blocks, 301u);
  EXPECT_EQ(entry.content_checked, 3u);
  EXPECT_EQ(entry.verified_hash, reg_.block(kOrv, 300).hash);
}

struct StateCase {
  const char* name;
  std::string before;
  std::vector<std::string> ledgers;  // configured
  std::vector<std::string> synced;   // one round each
  std::uint64_t pages_per_round;
  std::string after;
};

class SyncStateTest : public SyncTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SyncStateTest, MovesOnlyBetweenSyncingAndRunning) {
  const StateCase& c = GetParam();
  reg_.set_height(kOrv, 150);
  reg_.set_height(kOlc, 150);
  EngineConfig setup = config();
  setup.ledgers = c.ledgers;
  setup.pages_per_round = c.pages_per_round;
  start(std::move(setup));
  // Set after start and before the rounds, so the rounds alone decide whether the state changes.
  set_state(c.before);
  for (const std::string& ledger : c.synced)
    (void)round(ledger);
  EXPECT_EQ(snapshot_status(*engine_).state, c.after);
}

// Each ledger has 151 blocks and needs two pages. A limit of 10 is enough to catch up, while a
// limit of 1 stops at height 99 and gives syncing. A configured ledger that has had no round has
// no register tip yet, and that keeps the overall state at syncing.
INSTANTIATE_TEST_SUITE_P(
    Sync, SyncStateTest,
    ::testing::Values(
        StateCase{"CaughtUp", "syncing", {"cold:orv"}, {"cold:orv"}, 10, "running"},
        StateCase{"FallenBehind", "running", {"cold:orv"}, {"cold:orv"}, 1, "syncing"},
        StateCase{"OtherLedgerWithoutRegisterTip",
                  "syncing",
                  {"cold:orv", "cold:olc"},
                  {"cold:orv"},
                  10,
                  "syncing"},
        StateCase{"BothCaughtUp",
                  "syncing",
                  {"cold:orv", "cold:olc"},
                  {"cold:orv", "cold:olc"},
                  10,
                  "running"},
        StateCase{"PausedStays", "paused", {"cold:orv"}, {"cold:orv"}, 10, "paused"},
        StateCase{
            "NotConnectedStays", "not_connected", {"cold:orv"}, {"cold:orv"}, 1, "not_connected"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brennic
