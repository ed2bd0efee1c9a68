/*
 * Keeps blocks and key-value settings in an SQLite database and reports SQLite failures as DbError
 * values. open_register opens the connection and creates the tables that the operations further
 * down rely on. Operations made of one statement go through with_statement, which prepares, binds
 * and hands the live Statement to a callback, often one built by first_row. store_blocks drives
 * its Statement by hand, because it reuses it for a whole batch inside one transaction. The
 * Database owns the connection; a Statement only borrows it.
 */
#include "brennic/store.h"

#include <fmt/format.h>

namespace brennic {

// Run on each open_register, hence IF NOT EXISTS. The height is an integer so that ORDER BY and
// BETWEEN compare numbers; as text, 10 would sort before 9. The primary key allows one block per
// ledger and height, and its index also serves the tip and range queries. content_ok starts at 0
// until mark_content_ok sets it.
const char* const register_schema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS blocks ("
    "ledger TEXT NOT NULL, "
    "height INTEGER NOT NULL, "
    "v TEXT NOT NULL, "
    "prev TEXT NOT NULL, "
    "merkle_root TEXT NOT NULL, "
    "tx_count TEXT NOT NULL, "
    "ts TEXT NOT NULL, "
    "hash TEXT NOT NULL, "
    "signature TEXT NOT NULL, "
    "content_ok INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (ledger, height));"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

std::string format_db_error(const DbError& error) {
  // A negative offset means no place in the SQL is known. last_error sets -1, and only
  // Statement::prepare may replace it.
  if (error.offset >= 0) return fmt::format("{} at offset {}", error.message, error.offset);
  return error.message;
}

namespace {

// Call this before anything else touches the connection, since sqlite3_errmsg describes the latest
// call on it.
DbError last_error(sqlite3* db, int code) {
  return DbError{code, sqlite3_errmsg(db), -1};
}

// A prepared statement, finalised when released.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static std::expected<Statement, DbError> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along because a string_view need not end in a zero byte.
    const int rc =
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      DbError error = last_error(db, rc);
#if SQLITE_VERSION_NUMBER >= 3038000
      error.offset = sqlite3_error_offset(db);
#endif
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    return Statement(db, stmt);
  }

  // The source is left null, and finalising null does nothing, so the SQLite statement is
  // finalised once however often it is moved.
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

  // SQLITE_STATIC: SQLite reads the caller's text without copying it. Every caller keeps the
  // text alive until the statement has been stepped and reset or finalised.
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::string_view text) {
    return check(
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::uint64_t value) {
    // The height's 64 bits, carried as SQLite's signed integer.
    return check(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
  }

  // One step: true when a row stands ready, false when the statement is done.
  [[nodiscard]] std::expected<bool, DbError> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(last_error(db_, rc));
  }

  // Runs a statement that returns no row and gives the number of changed rows.
  [[nodiscard]] std::expected<int, DbError> execute() {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    // A row here means the SQL was a query, so the change count would say nothing about it.
    if (*row) return std::unexpected(DbError{SQLITE_MISUSE, "statement returned rows", -1});
    return sqlite3_changes(db_);
  }

  [[nodiscard]] std::expected<void, DbError> reset() {
    return check(sqlite3_reset(stmt_));
  }

  [[nodiscard]] std::string text(int column) const {
    // The text call must come first: it may convert the value, and sqlite3_column_bytes then gives
    // the length of the converted text. An SQL NULL comes out as an empty string.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data == nullptr
               ? std::string()
               : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  // Undoes the cast made in bind, so a stored height reads back with the same 64 bits.
  [[nodiscard]] std::uint64_t integer(int column) const {
    return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, column));
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  std::expected<void, DbError> check(int rc) const {
    if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
    return {};
  }

  // Borrowed for error texts and change counts; closing it is left to the Database.
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Prepares `sql`, binds the parameters as ?1, ?2, ... and hands the statement to `use`.
template <typename Use, typename... Params>
auto with_statement(Database& db, std::string_view sql, Use use, const Params&... params)
    -> decltype(use(std::declval<Statement&>())) {
  // Finalised when this function returns, so the result of `use` must own its data and not point
  // into the current row.
  auto stmt = Statement::prepare(db.handle(), sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 0;
  // Starts as success. The fold below binds from left to right and stops calling bind after the
  // first failure, which is the error returned. For (ledger, height), ledger becomes ?1 and height
  // ?2.
  std::expected<void, DbError> bound;
  ((bound = bound ? stmt->bind(++index, params) : bound), ...);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return use(*stmt);
}

// The first row's value, or none when the statement finds no row.
template <typename Read>
auto first_row(Read read) {
  using Value = decltype(read(std::declval<Statement&>()));
  // `read` is captured by copy because the returned function outlives this call. What `read`
  // itself captured by reference, as in load_block, need only last until with_statement returns.
  return [read](Statement& stmt) -> std::expected<std::optional<Value>, DbError> {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return read(stmt);
  };
}

std::expected<std::uint64_t, DbError> count(Database& db, std::string_view sql,
                                            std::string_view ledger) {
  auto n = with_statement(db, sql, first_row([](Statement& s) { return s.integer(0); }), ledger);
  if (!n) return std::unexpected(std::move(n.error()));
  // COUNT(*) yields one row even for an unknown ledger, with 0 in it, so the fallback only unwraps
  // the optional.
  return n->value_or(0);
}

std::expected<void, DbError> exec(Database& db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db.handle(), sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // sqlite3_exec allocates the message and leaves its release to the caller. Where it gives
    // none, the connection's own text is used; sqlite3_free accepts null.
    DbError error{rc, message != nullptr ? message : sqlite3_errmsg(db.handle()), -1};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

// ---- the connection ----------------------------------------------------------------------

std::expected<Database, DbError> Database::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
#ifdef SQLITE_OPEN_EXRESCODE
  constexpr int extended_codes = SQLITE_OPEN_EXRESCODE;
#else
  constexpr int extended_codes = 0;
#endif
  // NOMUTEX leaves out the connection's own lock, so two threads must not use one Database at the
  // same time. URI lets a path that begins with file: be read as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | extended_codes;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Database owner(db);  // even a failed open hands back a handle that must be closed
  if (rc != SQLITE_OK) {
    // When SQLite can't allocate a handle there is no connection to ask, so the text comes from
    // the code alone.
    return std::unexpected(db != nullptr ? last_error(db, rc)
                                         : DbError{rc, sqlite3_errstr(rc), -1});
  }
  // Before 3.37 SQLite ignores the open flag; the call gives the same codes.
  if (extended_codes == 0 || sqlite3_libversion_number() < 3037000) {
    sqlite3_extended_result_codes(db, 1);
  }
  // Lets SQLite keep retrying for up to 5000 ms while another connection holds a lock it needs.
  const int busy = sqlite3_busy_timeout(db, 5000);
  if (busy != SQLITE_OK) return std::unexpected(last_error(db, busy));
  return owner;
}

Database& Database::operator=(Database&& other) noexcept {
  // Without this test a self-move would close the connection and then keep the closed handle.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // Does nothing for a moved-from Database, whose handle is null. With statements still open,
  // close_v2 puts off the release until the last one is finalised.
  sqlite3_close_v2(db_);
}

std::expected<void, DbError> run_schema(Database& db) {
  return exec(db, register_schema);
}

std::expected<Database, DbError> open_register(const std::filesystem::path& path) {
  auto db = Database::open(path);
  if (!db) return db;
  // On failure db is destroyed on return, so the caller gets the error and the connection is
  // closed.
  if (auto schema = run_schema(*db); !schema) return std::unexpected(std::move(schema.error()));
  return db;
}

// ---- operations --------------------------------------------------------------------------

std::expected<std::optional<Block>, DbError> load_block(Database& db, std::string_view ledger,
                                                        std::uint64_t height) {
  return with_statement(db,
                        "SELECT v, prev, merkle_root, tx_count, ts, hash, signature FROM blocks "
                        "WHERE ledger=?1 AND height=?2",
                        first_row([&](Statement& s) {
                          // Ledger and height come from the arguments, since the WHERE clause has
                          // already fixed them. The height turns back into the decimal text that a
                          // Header holds.
                          return Block{
                              Header{s.text(0), std::string(ledger), std::to_string(height),
                                     s.text(1), s.text(2), s.text(3), s.text(4)},
                              s.text(5), s.text(6)};
                        }),
                        ledger, height);
}

// The tip is the block with the greatest height. A ledger without blocks gives an empty optional,
// not an error.
std::expected<std::optional<Tip>, DbError> load_tip(Database& db, std::string_view ledger) {
  return with_statement(
      db, "SELECT height, hash FROM blocks WHERE ledger=?1 ORDER BY height DESC LIMIT 1",
      first_row([](Statement& s) {
        return Tip{s.integer(0), s.text(1)};
      }),
      ledger);
}

// A missing key gives an empty optional, a key stored with an empty value an empty string.
std::expected<std::optional<std::string>, DbError> meta_get(Database& db, std::string_view key) {
  return with_statement(db, "SELECT value FROM meta WHERE key=?1",
                        first_row([](Statement& s) { return s.text(0); }), key);
}

// Insert and overwrite are one statement, so no other connection can slip in between a lookup and
// the write.
std::expected<int, DbError> meta_set(Database& db, std::string_view key, std::string_view value) {
  return with_statement(
      db,
      "INSERT INTO meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      [](Statement& s) { return s.execute(); }, key, value);
}

// Gives 1 when the block exists, even if it was marked before, because SQLite counts rows updated
// and not values changed. 0 means there is no such block.
std::expected<int, DbError> mark_content_ok(Database& db, std::string_view ledger,
                                            std::uint64_t height) {
  return with_statement(
      db, "UPDATE blocks SET content_ok=1 WHERE ledger=?1 AND height=?2",
      [](Statement& s) { return s.execute(); }, ledger, height);
}

std::expected<std::uint64_t, DbError> count_blocks(Database& db, std::string_view ledger) {
  return count(db, "SELECT COUNT(*) FROM blocks WHERE ledger=?1", ledger);
}

std::expected<std::uint64_t, DbError> count_content_ok(Database& db, std::string_view ledger) {
  return count(db, "SELECT COUNT(*) FROM blocks WHERE ledger=?1 AND content_ok=1", ledger);
}

// `from` itself is included. With heights 1 to 5 stored and 1, 2 and 4 marked, from=2 gives 3 and
// from=4 gives 5. Heights that have no row go unnoticed.
std::expected<std::optional<std::uint64_t>, DbError> first_unchecked_height(Database& db,
                                                                            std::string_view ledger,
                                                                            std::uint64_t from) {
  return with_statement(db,
                        "SELECT height FROM blocks WHERE ledger=?1 AND height>=?2 AND content_ok=0 "
                        "ORDER BY height ASC LIMIT 1",
                        first_row([](Statement& s) { return s.integer(0); }), ledger, from);
}

// Both ends are included. A height without a row is skipped, so the result can hold fewer than to
// - from + 1 hashes; a caller that needs an unbroken range must compare the size.
std::expected<std::vector<std::string>, DbError> load_range_hashes(Database& db,
                                                                   std::string_view ledger,
                                                                   std::uint64_t from,
                                                                   std::uint64_t to) {
  return with_statement(
      db,
      "SELECT hash FROM blocks WHERE ledger=?1 AND height BETWEEN ?2 AND ?3 ORDER BY height ASC",
      [](Statement& s) -> std::expected<std::vector<std::string>, DbError> {
        std::vector<std::string> hashes;
        for (;;) {
          auto row = s.step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) return hashes;
          hashes.push_back(s.text(0));
        }
      },
      ledger, from, to);
}

// Stores the whole batch or none of it: a block whose ledger and height are already present breaks
// the primary key and undoes the rest. Don't call it while a transaction is open on this
// connection, as BEGIN would fail and the rollback would end that outer transaction.
std::expected<void, DbError> store_blocks(Database& db, std::span<const Block> blocks) {
  // Being a lambda, it finalises stmt on each early return, before the rollback below runs.
  auto insert_all = [&]() -> std::expected<void, DbError> {
    if (auto begin = exec(db, "BEGIN DEFERRED"); !begin) return begin;
    auto stmt = Statement::prepare(
        db.handle(),
        "INSERT INTO blocks (ledger, height, v, prev, merkle_root, tx_count, ts, hash, signature) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const Block& block : blocks) {
      const Header& h = block.header;
      const auto height = parse_height(h.height);
      if (!height) return std::unexpected(DbError{SQLITE_MISMATCH, "height not readable", -1});
      // The list is built in full first, so all nine binds run before the first result is looked
      // at. The texts belong to `blocks` and outlive the step.
      for (auto step :
           {stmt->bind(1, h.ledger), stmt->bind(2, *height), stmt->bind(3, h.v),
            stmt->bind(4, h.prev), stmt->bind(5, h.merkleRoot), stmt->bind(6, h.txCount),
            stmt->bind(7, h.ts), stmt->bind(8, block.hash), stmt->bind(9, block.signature)}) {
        if (!step) return step;
      }
      if (auto inserted = stmt->execute(); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      // SQLite refuses new bindings on a stepped statement until it is reset, so the next block
      // depends on this.
      if (auto reset = stmt->reset(); !reset) return reset;
    }
    return exec(db, "COMMIT");
  };
  auto stored = insert_all();
  // Autocommit is off only while a transaction is open. After a failed BEGIN, or when SQLite has
  // already rolled back by itself, there is nothing to undo. A COMMIT refused as busy leaves the
  // transaction open, and it is ended here.
  if (!stored && sqlite3_get_autocommit(db.handle()) == 0) {
    (void)exec(db, "ROLLBACK");  // the batch's own failure is what the caller needs to see
  }
  return stored;
}

}  // namespace brennic
