/*
 * Exercises the register store against real SQLite files, checking both what the store calls
 * return and what the file holds when read through plain SQL. The fixtures build on each other:
 * one gives a test its own folder, the next opens a database inside it, and two parameterised ones
 * run a table of failure cases through a single test body. Blocks come from the chain helpers, go
 * in through store_blocks and are compared whole after load_block. The helpers turn a failed store
 * call into a recorded test failure, so most checks can compare plain values. Tests of failures
 * look at the error itself, then at the autocommit flag and row counts, to show that nothing
 * half-done stays behind.
 */
#include "brennic/store.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "chain.h"

namespace brennic {

// Readable failure output; internal linkage so other test files may print these their own way.
[[maybe_unused]] static void PrintTo(const Tip& tip, std::ostream* os) {
  *os << "Tip{" << tip.height << ", " << tip.hash << "}";
}
// GoogleTest finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the types they print, outside the anonymous one below.
[[maybe_unused]] static void PrintTo(const Block& b, std::ostream* os) {
  *os << "Block{" << b.header.v << ", " << b.header.ledger << ", " << b.header.height << ", "
      << b.header.prev << ", " << b.header.merkleRoot << ", " << b.header.txCount << ", "
      << b.header.ts << ", " << b.hash << ", " << b.signature << "}";
}

namespace {

namespace fs = std::filesystem;
using testkit::make_block;
using testkit::make_chain;
using testkit::OperatorSigner;

// Two ledger ids that differ before the colon and agree after it. Tests store the same heights
// under both, so a query that forgot to filter by ledger would return the wrong rows.
constexpr std::string_view kLedger = "cold:orv";
constexpr std::string_view kOther = "hot:orv";

// The value of a store call; a failure is recorded at the caller and gives T's default.
template <typename T>
T get(std::expected<T, DbError> result,
      std::source_location where = std::source_location::current()) {
  // The result is a by-value parameter, so its value can be moved out, which also lets T be a type
  // that is costly to copy.
  if (result) return std::move(*result);
  // The failure has to be recorded here, because the default returned below can equal what the
  // caller expects: a failed load_tip gives nullopt, just as an empty ledger does. The location is
  // a default argument, so it is taken at the call and the report names the test's line.
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "store call failed: " << result.error().code << " " << format_db_error(result.error());
  return T{};
}

// The counterpart of get for calls that return no value. It is non-fatal too, so the test goes on
// after a failure.
void expect_ok(const std::expected<void, DbError>& result,
               std::source_location where = std::source_location::current()) {
  if (!result) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "store call failed: " << result.error().code << " " << format_db_error(result.error());
  }
}

// The first column of the first row of `sql` on a connection, as text (empty when no row).
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  // When preparing fails, SQLite leaves the statement null, so this early return has nothing to
  // finalize.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied first.
    // A NULL column leaves the result empty, the same as no row at all.
    if (text != nullptr) out = text;
  }
  sqlite3_finalize(stmt);
  return out;
}

// Every row of `sql`, its columns joined by '|'.
std::vector<std::string> query_rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      if (i > 0) row += '|';
      // A NULL column is spelled out, so it differs from an empty text. The table_info checks rely
      // on this for columns without a default, as in "0|ledger|TEXT|1|NULL|1".
      row += text != nullptr ? text : "NULL";
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

// A fresh folder per test, removed afterwards with everything SQLite left in it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes running at the same time apart, and the counter
    // separates tests within one process, including repeats of the same test.
    std::string name = fmt::format("brennic-store-{}-{}-{}", getpid(), counter++, info->name());
    // Names of parameterised tests contain a slash, as in
    // "FailsWithSqliteCodeAndMessage/TextFile". Left in, it would mean a nested folder, and
    // create_directory makes just one level.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / name;
    // A process id can be reused, so a folder left by an earlier run may have this name.
    // create_directory returns false for an existing folder, and the assertion would then fail.
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    // The overload with an error code does not throw for a file that cannot be removed, so a
    // cleanup problem does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Gives the name without creating the file, so each test decides how the file comes into being.
  [[nodiscard]] fs::path path() const { return dir_ / "register.db"; }

  // A raw second connection to the same file, as another process would hold it.
  [[nodiscard]] sqlite3* raw_connection() const {
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE this fails when the file does not exist yet, so the store must
    // have opened it first. The caller owns the handle and has to close it.
    EXPECT_EQ(sqlite3_open_v2(path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    return raw;
  }

  fs::path dir_;
  OperatorSigner signer_{7};
};

// ---- open settings and schema ------------------------------------------------------------

TEST_F(StoreTest, OpenAppliesConnectionSettings) {
  {
    // The inner block ends the store's connection before the raw one opens, so the second look at
    // journal_mode reads the setting from the file.
    auto db = open_register(path());
    ASSERT_TRUE(db) << format_db_error(db.error());
    sqlite3* h = db->handle();
    EXPECT_EQ(query_text(h, "PRAGMA journal_mode"), "wal");
    // SQLite reports the level as a number, and 1 is NORMAL. Unlike the journal mode, this and the
    // busy timeout belong to the connection, so they are checked on the store's own handle.
    EXPECT_EQ(query_text(h, "PRAGMA synchronous"), "1");
    EXPECT_EQ(query_text(h, "PRAGMA busy_timeout"), "5000");
    // Opened without SQLite's own connection mutex: the engine's mutex serialises use.
    EXPECT_EQ(sqlite3_db_mutex(h), nullptr);
    EXPECT_TRUE(fs::exists(path()));
  }
  // Write-ahead logging is a property of the file, seen by any later connection.
  sqlite3* raw = raw_connection();
  EXPECT_EQ(query_text(raw, "PRAGMA journal_mode"), "wal");
  sqlite3_close(raw);
}

TEST_F(StoreTest, OpenAcceptsUriFileNames) {
  auto db = open_register(fs::path("file:" + path().string() + "?cache=private"));
  ASSERT_TRUE(db) << format_db_error(db.error());
  EXPECT_TRUE(fs::exists(path()));
  // The part after the question mark must be read as a URI parameter and not become part of the
  // file name.
  EXPECT_FALSE(fs::exists(dir_ / "register.db?cache=private"));
}

TEST_F(StoreTest, SchemaHasTheDefinedTablesAndNoOtherIndex) {
  auto db = open_register(path());
  ASSERT_TRUE(db) << format_db_error(db.error());
  // cid|name|type|notnull|default|pk
  EXPECT_EQ(query_rows(db->handle(), "PRAGMA table_info(blocks)"),
            (std::vector<std::string>{"0|ledger|TEXT|1|NULL|1", "1|height|INTEGER|1|NULL|2",
                                      "2|v|TEXT|1|NULL|0", "3|prev|TEXT|1|NULL|0",
                                      "4|merkle_root|TEXT|1|NULL|0", "5|tx_count|TEXT|1|NULL|0",
                                      "6|ts|TEXT|1|NULL|0", "7|hash|TEXT|1|NULL|0",
                                      "8|signature|TEXT|1|NULL|0", "9|content_ok|INTEGER|1|0|0"}));
  // The notnull field of key is 0 although it is the primary key, because SQLite does not imply
  // NOT NULL for a key that is not an INTEGER PRIMARY KEY.
  EXPECT_EQ(query_rows(db->handle(), "PRAGMA table_info(meta)"),
            (std::vector<std::string>{"0|key|TEXT|0|NULL|1", "1|value|TEXT|1|NULL|0"}));
  // The filter drops the indexes SQLite creates by itself for primary keys. Anything else in the
  // schema, such as an added index or trigger, would show up as an extra row.
  EXPECT_EQ(query_rows(db->handle(),
                       "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_auto%' "
                       "ORDER BY name"),
            (std::vector<std::string>{"table|blocks", "table|meta"}));
  EXPECT_TRUE(query_rows(db->handle(), "PRAGMA foreign_key_list(blocks)").empty());
}

TEST_F(StoreTest, SchemaRerunKeepsEveryRowAndContentMark) {
  const auto chain = make_chain(kLedger, 0, 5, "", signer_);
  {
    auto db = open_register(path());
    ASSERT_TRUE(db) << format_db_error(db.error());
    expect_ok(store_blocks(*db, chain));
    // Marks heights 1 and 3 of 0 to 4, so a rerun that reset the marks, or set them all, would
    // change the pattern read back below.
    EXPECT_EQ(get(mark_content_ok(*db, kLedger, 1)), 1);
    EXPECT_EQ(get(mark_content_ok(*db, kLedger, 3)), 1);
    EXPECT_EQ(get(meta_set(*db, "content_from:cold:orv", "0")), 1);
    // Once more on the open connection, as a second start would on a fresh one.
    expect_ok(run_schema(*db));
  }
  auto db = open_register(path());
  ASSERT_TRUE(db) << format_db_error(db.error());
  expect_ok(run_schema(*db));
  EXPECT_EQ(get(count_blocks(*db, kLedger)), 5u);
  EXPECT_EQ(query_rows(db->handle(), "SELECT height, content_ok FROM blocks ORDER BY height"),
            (std::vector<std::string>{"0|0", "1|1", "2|0", "3|1", "4|0"}));
  for (const Block& block : chain) {
    // Heights 1 and 3 are marked by now and still compare equal to the blocks that went in, so a
    // mark leaves the loaded block unchanged.
    EXPECT_EQ(get(load_block(*db, kLedger, *parse_height(block.header.height))), block);
  }
  EXPECT_EQ(get(meta_get(*db, "content_from:cold:orv")), "0");
}

struct OpenFailureCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> prepare;  // gives the path to open
  // The expected SQLite result code. The expected message is derived from it with sqlite3_errstr,
  // so a case does not spell it out.
  int code;
};

// Without this overload GoogleTest would print the raw bytes of the struct when it describes a
// parameter.
void PrintTo(const OpenFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreOpenFailureTest : public StoreTest,
                             public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(StoreOpenFailureTest, FailsWithSqliteCodeAndMessage) {
  // SetUp has already created the folder, so a case can put files in it before the open is tried.
  const fs::path target = GetParam().prepare(dir_);
  std::string before;
  // For the missing folder there is no file to read, so the text stays empty and the comparison at
  // the end is skipped.
  if (fs::is_regular_file(target)) {
    std::ifstream in(target, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto db = open_register(target);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code, GetParam().code) << db.error().message;
  EXPECT_EQ(db.error().message, sqlite3_errstr(GetParam().code));
  // SQLite uses -1 for an error that does not point into a statement, and here it is the open that
  // fails.
  EXPECT_EQ(db.error().offset, -1);
  if (!before.empty()) {
    // A foreign file is left exactly as it was.
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Store, StoreOpenFailureTest,
                         ::testing::Values(OpenFailureCase{"TextFile",
                                                           [](const fs::path& dir) {
                                                             const fs::path file =
                                                                 dir / "register.db";
                                                             // The stream is destroyed when the lambda returns,
                                                             // which flushes and closes the file before the test
                                                             // reads it and tries to open it.
                                                             std::ofstream out(file,
                                                                               std::ios::binary);
                                                             // A hundred lines come to 2390 bytes, well past the
                                                             // 100-byte header of a SQLite file, so the open
                                                             // meets a full header with the wrong content and not
                                                             // an empty or very short file.
                                                             for (int i = 0; i < 100; ++i)
                                                               out << "not a register, line " << i
                                                                   << "\n";
                                                             return file;
                                                           },
                                                           SQLITE_NOTADB},
                                           OpenFailureCase{"MissingFolder",
                                                           [](const fs::path& dir) {
                                                             // SQLite creates a missing file but not a missing
                                                             // folder, so the open itself fails.
                                                             return dir / "absent" / "register.db";
                                                           },
                                                           SQLITE_CANTOPEN}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reads and writes --------------------------------------------------------------------

// An open register.db in a fresh folder.
class StoreDbTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base has to run first, because path() is built from the folder it creates.
    StoreTest::SetUp();
    auto opened = open_register(path());
    ASSERT_TRUE(opened) << format_db_error(opened.error());
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The connection is closed before the base deletes the folder, so SQLite is finished with its
    // files by then.
    db_.reset();
    StoreTest::TearDown();
  }

  // Valid between a successful SetUp and TearDown. Outside that span the optional is empty and
  // must not be dereferenced.
  Database& db() { return *db_; }

  std::optional<Database> db_;
};

TEST_F(StoreDbTest, EmptyDatabaseGivesNoneAndZero) {
  for (std::string_view ledger : {kLedger, kOther, std::string_view()}) {
    SCOPED_TRACE(ledger);
    // Missing data counts as a successful call with an empty value. get would report an error
    // separately, so these comparisons cannot pass because of one.
    EXPECT_EQ(get(load_tip(db(), ledger)), std::nullopt);
    EXPECT_EQ(get(load_block(db(), ledger, 0)), std::nullopt);
    EXPECT_EQ(get(count_blocks(db(), ledger)), 0u);
    EXPECT_EQ(get(count_content_ok(db(), ledger)), 0u);
    EXPECT_EQ(get(first_unchecked_height(db(), ledger, 0)), std::nullopt);
    EXPECT_TRUE(get(load_range_hashes(db(), ledger, 0, 100)).empty());
    EXPECT_EQ(get(mark_content_ok(db(), ledger, 0)), 0);
  }
  EXPECT_EQ(get(meta_get(db(), "operator_pem:cold:orv")), std::nullopt);
}

TEST_F(StoreDbTest, StoredBlocksComeBackAsReceivedPerLedger) {
  // Both chains start at height 0, so heights 0 and 1 exist in each ledger. That works because the
  // ledger is part of the key, and each lookup below must return its own ledger's block.
  const auto ours = make_chain(kLedger, 0, 4, "", signer_);
  const auto theirs = make_chain(kOther, 0, 2, "", signer_);
  expect_ok(store_blocks(db(), ours));
  expect_ok(store_blocks(db(), theirs));

  for (const Block& block : ours) {
    EXPECT_EQ(get(load_block(db(), kLedger, *parse_height(block.header.height))), block);
  }
  EXPECT_EQ(get(load_block(db(), kOther, 1)), theirs[1]);
  EXPECT_EQ(get(load_block(db(), kOther, 2)), std::nullopt);
  EXPECT_EQ(get(load_tip(db(), kLedger)), (Tip{3, ours[3].hash}));
  EXPECT_EQ(get(load_tip(db(), kOther)), (Tip{1, theirs[1].hash}));
  EXPECT_EQ(get(count_blocks(db(), kLedger)), 4u);
  EXPECT_EQ(get(count_blocks(db(), kOther)), 2u);
  EXPECT_EQ(get(count_content_ok(db(), kLedger)), 0u);
  EXPECT_EQ(get(load_tip(db(), "cold")), std::nullopt);  // the ledger id is matched whole
}

TEST_F(StoreDbTest, TextsAreKeptAsReceivedAndOnlyHeightIsANumber) {
  // Texts the store must not normalise: a numeric-looking count with leading zeros, a version
  // with white space, quotes, and non-ASCII bytes.
  Block odd = make_block(kLedger, 3, "prev 'quoted'", signer_, "", "007");
  // These fields change after make_block and the block is not sealed again. The store is still
  // expected to take it and give back exactly these texts.
  odd.header.v = " 1.0 ";
  odd.header.ts = "1760000000000.50";
  odd.signature = "sig\xC3\xA9";
  expect_ok(store_blocks(db(), std::span(&odd, 1)));
  EXPECT_EQ(get(load_block(db(), kLedger, 3)), odd);
  EXPECT_EQ(query_rows(db().handle(),
                       "SELECT typeof(height), typeof(tx_count), tx_count, typeof(ts), content_ok "
                       "FROM blocks"),
            (std::vector<std::string>{"integer|text|007|text|0"}));
}

TEST_F(StoreDbTest, HeightTextIsStoredAsItsNumber) {
  struct Case {
    std::string text;
    std::uint64_t height;
    const char* stored;  // the column value as SQLite shows it
  };
  const std::vector<Case> cases = {
      {"+7", 7, "7"},
      {"005", 5, "5"},
      {"+0", 0, "0"},
      {"9223372036854775807", 9223372036854775807ULL, "9223372036854775807"},
      // Beyond 2^63 the same 64 bits travel as SQLite's signed integer.
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets a ledger of its own, so load_tip sees a single row and earlier cases cannot
    // influence it.
    const std::string ledger = "l:" + c.text;
    Block block = make_block(ledger, 0, "", signer_);
    block.header.height = c.text;
    // The block was made for height 0, so it is sealed again once its height text has changed.
    testkit::seal(block, signer_);
    expect_ok(store_blocks(db(), std::span(&block, 1)));

    const std::string sql = fmt::format("SELECT height FROM blocks WHERE ledger='{}'", ledger);
    EXPECT_EQ(query_text(db().handle(), sql.c_str()), c.stored);
    Block expected = block;
    // Of the whole block, only the height text is not kept as received: "005" is stored as 5 and
    // comes back as "5". Everything else, the hash included, must match the original.
    expected.header.height = std::to_string(c.height);
    EXPECT_EQ(get(load_block(db(), ledger, c.height)), expected);
    // The largest case shows the round trip: 2^64 - 1 has all 64 bits set, which SQLite holds as
    // -1, and reading it back as unsigned must give 2^64 - 1 again.
    EXPECT_EQ(get(load_tip(db(), ledger)), (Tip{c.height, block.hash}));
  }
}

TEST_F(StoreDbTest, MetaSetReplacesValueInPlace) {
  const std::vector<std::pair<std::string, std::string>> marks = {
      {"operator_pem:cold:orv",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----"},
      {"content_from:cold:orv", "0"},
      {"alarm:cold:orv:12:hash_mismatch", "1760000000123"},
  };
  for (const auto& [key, value] : marks)
    EXPECT_EQ(get(meta_set(db(), key, value)), 1);
  for (const auto& [key, value] : marks)
    EXPECT_EQ(get(meta_get(db(), key)), value);

  // Overwriting an existing key reports one changed row, the same as a first insert, so the return
  // value does not tell the two apart.
  EXPECT_EQ(get(meta_set(db(), "content_from:cold:orv", "250")), 1);
  EXPECT_EQ(get(meta_get(db(), "content_from:cold:orv")), "250");
  // The count is still the three keys set above, so the second write replaced the row and did not
  // add one.
  EXPECT_EQ(query_text(db().handle(), "SELECT COUNT(*) FROM meta"), "3");
  // Keys are matched whole: neither a prefix nor another ledger's key finds the row.
  EXPECT_EQ(get(meta_get(db(), "content_from:cold")), std::nullopt);
  EXPECT_EQ(get(meta_get(db(), "content_from:hot:orv")), std::nullopt);
}

TEST_F(StoreDbTest, MarkContentOkCountsChangedRows) {
  expect_ok(store_blocks(db(), make_chain(kLedger, 0, 3, "", signer_)));
  struct Case {
    std::string_view ledger;
    std::uint64_t height;
    int changed;
  };
  // The result counts rows that match ledger and height, not marks that flip. Marking height 1
  // twice gives 1 both times, and 0 means there is no such block. Height 0 exists under the first
  // ledger, so the last case shows that the ledger is matched as well.
  for (const Case& c : std::vector<Case>{{kLedger, 1, 1},
                                         {kLedger, 1, 1},  // already marked: the row still matches
                                         {kLedger, 3, 0},  // not stored
                                         {kOther, 0, 0}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.ledger, c.height));
    EXPECT_EQ(get(mark_content_ok(db(), c.ledger, c.height)), c.changed);
  }
  // The two calls for height 1 leave a single mark, and the calls that matched nothing did not
  // create rows.
  EXPECT_EQ(get(count_content_ok(db(), kLedger)), 1u);
  EXPECT_EQ(get(count_blocks(db(), kLedger)), 3u);
  EXPECT_EQ(get(count_blocks(db(), kOther)), 0u);
}

TEST_F(StoreDbTest, FirstUncheckedHeight) {
  expect_ok(store_blocks(db(), make_chain(kLedger, 0, 10, "", signer_)));
  // Of heights 0 to 9, this leaves 3, 4 and 6 unmarked.
  for (std::uint64_t h : {0, 1, 2, 5, 7, 8, 9})
    EXPECT_EQ(get(mark_content_ok(db(), kLedger, h)), 1);

  struct Case {
    std::string_view ledger;
    std::uint64_t from;
    std::optional<std::uint64_t> expected;
  };
  // The start height is included: from 3 the answer is 3 itself. From 5 the search passes the
  // marked 5 and stops at 6. From 7 it finds only the marked 7, 8 and 9 and gives no value.
  for (const Case& c : std::vector<Case>{
           {kLedger, 0, 3},
           {kLedger, 3, 3},
           {kLedger, 4, 4},
           {kLedger, 5, 6},
           {kLedger, 7, std::nullopt},   // every row from here up is checked
           {kLedger, 10, std::nullopt},  // above the tip
           {kLedger, 1'000'000, std::nullopt},
           {kOther, 0, std::nullopt},
       }) {
    SCOPED_TRACE(fmt::format("{} from {}", c.ledger, c.from));
    EXPECT_EQ(get(first_unchecked_height(db(), c.ledger, c.from)), c.expected);
  }
}

TEST_F(StoreDbTest, RangeHashesSkipMissingHeights) {
  auto chain = make_chain(kLedger, 10, 5, "", signer_);
  // Stored out of order and without 12, as two runs would leave a gap.
  const std::vector<Block> stored = {chain[4], chain[0], chain[3], chain[1]};
  expect_ok(store_blocks(db(), stored));
  // The other ledger does have height 12, so a query without the ledger filter would fill the gap
  // and return doubled heights.
  expect_ok(store_blocks(db(), make_chain(kOther, 10, 5, "", signer_)));
  // SQLite then hands out rows without ORDER BY backwards, so a missing ORDER BY shows.
  ASSERT_EQ(
      sqlite3_exec(db().handle(), "PRAGMA reverse_unordered_selects=ON", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The chain starts at height 10, so height 13 is chain[3].
  const auto h = [&](std::uint64_t height) { return chain[height - 10].hash; };

  struct Case {
    std::uint64_t from;
    std::uint64_t to;
    std::vector<std::string> expected;
  };
  // Both ends are included, so 13 to 13 gives one hash. A gap is skipped without an error, which
  // means the result can be shorter than the range and a position in it does not give the height.
  // A reversed range is simply empty.
  for (const Case& c : std::vector<Case>{
           {10, 14, {h(10), h(11), h(13), h(14)}},
           {11, 13, {h(11), h(13)}},
           {12, 12, {}},
           {13, 13, {h(13)}},
           {0, 1000, {h(10), h(11), h(13), h(14)}},
           {14, 10, {}},
           {15, 20, {}},
       }) {
    SCOPED_TRACE(fmt::format("{}..{}", c.from, c.to));
    EXPECT_EQ(get(load_range_hashes(db(), kLedger, c.from, c.to)), c.expected);
  }
}

// ---- the batch transaction ---------------------------------------------------------------

TEST_F(StoreDbTest, BatchStoresAWholeRun) {
  const auto chain = make_chain(kLedger, 0, 1000, "", signer_);
  expect_ok(store_blocks(db(), chain));
  EXPECT_EQ(get(count_blocks(db(), kLedger)), 1000u);
  EXPECT_EQ(get(load_tip(db(), kLedger)), (Tip{999, chain.back().hash}));
  EXPECT_EQ(get(load_block(db(), kLedger, 500)), chain[500]);
  // Autocommit is 1 when no transaction is open, so the batch has been committed by the time the
  // call returns.
  EXPECT_EQ(sqlite3_get_autocommit(db().handle()), 1);

  // An empty batch succeeds, changes no rows and adds nothing to the count.
  expect_ok(store_blocks(db(), std::span<const Block>()));
  EXPECT_EQ(get(count_blocks(db(), kLedger)), 1000u);
}

struct BatchFailureCase {
  const char* name;
  std::size_t already_stored;  // heights 0.. stored before the batch
  // The batch, made from a chain of heights 0..9.
  std::function<std::vector<Block>(const std::vector<Block>& chain)> batch;
  // Empty when the store itself rejects the batch. The test then skips the checks of code and
  // message but still checks that nothing was stored.
  std::optional<int> code;  // SQLite's extended code, when the failure is SQLite's
};

void PrintTo(const BatchFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreBatchFailureTest : public StoreDbTest,
                              public ::testing::WithParamInterface<BatchFailureCase> {};

TEST_P(StoreBatchFailureTest, LeavesNothingOfTheBatchAndNoTransactionOpen) {
  const auto chain = make_chain(kLedger, 0, 10, "", signer_);
  const auto& param = GetParam();
  if (param.already_stored > 0) {
    // These blocks are committed as a batch of their own, so the rollback of the failing batch
    // must leave them in place.
    expect_ok(store_blocks(db(), std::span(chain).first(param.already_stored)));
  }
  const auto batch = param.batch(chain);

  const auto stored = store_blocks(db(), batch);
  ASSERT_FALSE(stored);
  if (param.code) {
    EXPECT_EQ(stored.error().code, *param.code);
    // One text fits every case that has a code, since each of them collides on the same primary
    // key.
    EXPECT_EQ(stored.error().message, "UNIQUE constraint failed: blocks.ledger, blocks.height");
    EXPECT_EQ(stored.error().offset, -1);
    // With an offset of -1 the formatted error is the bare message, without the "at offset"
    // ending.
    EXPECT_EQ(format_db_error(stored.error()), stored.error().message);
  }
  // A transaction left open would show as 0 here and would break the next batch, which has to
  // begin its own.
  EXPECT_EQ(sqlite3_get_autocommit(db().handle()), 1);
  // The count must be back at what was stored beforehand: 3 for HeightAlreadyStored and 0 for the
  // others, even though valid blocks come before the bad one in each batch.
  EXPECT_EQ(get(count_blocks(db(), kLedger)), param.already_stored);
  EXPECT_EQ(get(count_blocks(db(), kOther)), 0u);

  // The connection goes on: the next batch and a mark are stored.
  const auto next = make_chain(kLedger, 100, 3, "", signer_);
  // Heights 100 to 102 lie above every height used in the cases, so this batch cannot collide with
  // rows stored earlier.
  expect_ok(store_blocks(db(), next));
  EXPECT_EQ(get(load_tip(db(), kLedger)), (Tip{102, next.back().hash}));
  EXPECT_EQ(get(meta_set(db(), "content_from:cold:orv", "0")), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreBatchFailureTest,
    ::testing::Values(BatchFailureCase{"DuplicateInsideRun", 0,
                                       [](const std::vector<Block>& c) {
                                         // Heights 0 to 3 are fine, and the second block of height
                                         // 2 then breaks the key, so four good blocks have to be
                                         // undone.
                                         return std::vector<Block>{c[0], c[1], c[2],
                                                                   c[3], c[2], c[4]};
                                       },
                                       SQLITE_CONSTRAINT_PRIMARYKEY},
                      BatchFailureCase{"SameNumberOtherText", 0,
                                       [](const std::vector<Block>& c) {
                                         Block again = c[5];
                                         // "+05" reads as 5, the height of c[5], so the two
                                         // collide although their texts differ. Uniqueness is
                                         // decided on the number.
                                         again.header.height = "+05";
                                         return std::vector<Block>{c[4], c[5], c[6], again};
                                       },
                                       SQLITE_CONSTRAINT_PRIMARYKEY},
                      BatchFailureCase{
                          "HeightAlreadyStored", 3,
                          [](const std::vector<Block>& c) {
                            // The run starts fine and then meets a stored height.
                            Block other_ledger = c[3];
                            // Heights 0 to 2 are stored already, so c[2] is the one that collides.
                            // The block moved to the other ledger comes first and is valid, and
                            // the test's zero count for that ledger shows that it is rolled back
                            // too.
                            other_ledger.header.ledger = kOther;
                            return std::vector<Block>{other_ledger, c[3], c[4], c[2], c[5]};
                          },
                          SQLITE_CONSTRAINT_PRIMARYKEY},
                      BatchFailureCase{"UnreadableHeight", 0,
                                       [](const std::vector<Block>& c) {
                                         Block bad = c[2];
                                         // "2x" starts with a digit but is not a number as a
                                         // whole. Two good blocks come before it, and neither may
                                         // remain.
                                         bad.header.height = "2x";
                                         return std::vector<Block>{c[0], c[1], bad, c[3]};
                                       },
                                       std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures from SQLite ----------------------------------------------------------------

TEST_F(StoreDbTest, BusyDatabaseFailsTheBatchAfterTheWait) {
  const auto first = make_chain(kLedger, 0, 3, "", signer_);
  expect_ok(store_blocks(db(), first));

  sqlite3* other = raw_connection();
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything. In WAL mode there is
  // one writer at a time, so the store's batch has to wait for this connection.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Waits out the 5000 ms busy timeout, then gives up.
  const auto stored = store_blocks(db(), make_chain(kLedger, 3, 3, first.back().hash, signer_));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, SQLITE_BUSY);
  EXPECT_EQ(stored.error().message, sqlite3_errstr(SQLITE_BUSY));
  EXPECT_EQ(sqlite3_get_autocommit(db().handle()), 1);
  // Readers are not held up by the other writer.
  EXPECT_EQ(get(load_tip(db(), kLedger)), (Tip{2, first.back().hash}));

  // Ending the transaction frees the write lock, so the same three blocks that failed above can
  // now be stored, making six in all.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  expect_ok(store_blocks(db(), make_chain(kLedger, 3, 3, first.back().hash, signer_)));
  EXPECT_EQ(get(count_blocks(db(), kLedger)), 6u);
}

TEST_F(StoreTest, PrepareFailureCarriesTheOffset) {
  // A file whose tables have the right names but not the right columns: the schema script keeps
  // them (it creates only what is absent), and the statements then fail to prepare.
  {
    sqlite3* raw = nullptr;
    // Plain sqlite3_open creates the file, which raw_connection would not do, and it has to exist
    // before open_register first sees it.
    ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE blocks (ledger TEXT, height INTEGER);"
                           "CREATE TABLE meta (key TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  // Opening still succeeds, because the mismatch shows up only when a statement names a column the
  // old tables lack.
  auto db = open_register(path());
  ASSERT_TRUE(db) << format_db_error(db.error());
  const std::vector<Block> blocks = make_chain(kLedger, 0, 1, "", signer_);

  // The store calls return different types, so this reduces each result to its error, or to
  // nothing on success. That lets one table hold all the cases.
  const auto error_of = [](const auto& result) -> std::optional<DbError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Where SQLite names the offending column, the offset points at it in the statement.
  struct Offset {
    // The opening part of the store's own SQL, long enough to reach the column. Changing the
    // store's statement ahead of that column moves the offset, and this text has to follow.
    std::string_view statement;
    std::string_view column;
  };
  struct Case {
    const char* name;
    std::function<std::optional<DbError>()> run;
    const char* message;
    // Left empty where the case compares just the code and the message.
    std::optional<Offset> offset;
  };
  const std::vector<Case> cases = {
      {"load_block", [&] { return error_of(load_block(*db, kLedger, 0)); }, "no such column: v",
       Offset{"SELECT v, prev, merkle_root, tx_count, ts, hash, signature FROM blocks", "v"}},
      {"load_tip", [&] { return error_of(load_tip(*db, kLedger)); }, "no such column: hash",
       Offset{"SELECT height, hash FROM blocks", "hash"}},
      {"meta_get", [&] { return error_of(meta_get(*db, "k")); }, "no such column: value",
       Offset{"SELECT value FROM meta", "value"}},
      {"count_content_ok", [&] { return error_of(count_content_ok(*db, kLedger)); },
       "no such column: content_ok",
       Offset{"SELECT COUNT(*) FROM blocks WHERE ledger=?1 AND content_ok=1", "content_ok"}},
      {"first_unchecked_height", [&] { return error_of(first_unchecked_height(*db, kLedger, 0)); },
       "no such column: content_ok",
       Offset{"SELECT height FROM blocks WHERE ledger=?1 AND height>=?2 AND content_ok=0",
              "content_ok"}},
      {"load_range_hashes", [&] { return error_of(load_range_hashes(*db, kLedger, 0, 9)); },
       "no such column: hash", Offset{"SELECT hash FROM blocks", "hash"}},
      {"meta_set", [&] { return error_of(meta_set(*db, "k", "v")); },
       "table meta has no column named value", std::nullopt},
      {"mark_content_ok", [&] { return error_of(mark_content_ok(*db, kLedger, 0)); },
       "no such column: content_ok", std::nullopt},
      {"store_blocks", [&] { return error_of(store_blocks(*db, blocks)); },
       "table blocks has no column named v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.run();
    // Fatal, because the lines below dereference the error, which is empty if the call
    // unexpectedly succeeded.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SQLITE_ERROR);
    EXPECT_EQ(error->message, c.message);
    if (c.offset) {
      // The first occurrence gives the expected offset: in "SELECT height, hash FROM blocks" the
      // column hash starts at byte 15, so the formatted error ends in "at offset 15".
      const auto at = static_cast<int>(c.offset->statement.find(c.offset->column));
      EXPECT_EQ(error->offset, at);
      EXPECT_EQ(format_db_error(*error), fmt::format("{} at offset {}", c.message, at));
    }
    // This matters most for store_blocks: its insert cannot be prepared, and no transaction may
    // stay open because of that.
    EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 1);
  }
  // The tables keep their shape and the count that needs no other column still works.
  EXPECT_EQ(get(count_blocks(*db, kLedger)), 0u);
}

}  // namespace
}  // namespace brennic
