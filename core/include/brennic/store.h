// register.db: the node's own copy of the register's verified headers and its few marks.
//
// Every operation runs on the one connection and expects its caller to hold the engine's `db`
// mutex for the whole call. Failures are SQLite's own: the extended result code and message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "brennic/verify.h"

namespace brennic {

struct DbError {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;      // SQLite's own text
  int offset = -1;          // byte offset into the statement of a failed prepare, or -1

  friend bool operator==(const DbError&, const DbError&) = default;
};

// SQLite's message, with the statement offset when a prepare failed.
[[nodiscard]] std::string format_db_error(const DbError& error);

// Owner of one sqlite3 connection; closes it when released.
class Database {
 public:
  // Opens (and creates) the file read-write with URI names, without SQLite's own mutex, with
  // extended result codes and a busy timeout of 5000 ms. The schema is not run here.
  [[nodiscard]] static std::expected<Database, DbError> open(const std::filesystem::path& path);

  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The schema script: WAL, synchronous NORMAL, and the two tables. Idempotent.
extern const char* const register_schema;
[[nodiscard]] std::expected<void, DbError> run_schema(Database& db);

// Opens the file and runs the schema script, as the set-up step does.
[[nodiscard]] std::expected<Database, DbError> open_register(const std::filesystem::path& path);

struct Tip {
  std::uint64_t height = 0;
  std::string hash;

  friend bool operator==(const Tip&, const Tip&) = default;
};

[[nodiscard]] std::expected<std::optional<Block>, DbError> load_block(Database& db,
                                                                      std::string_view ledger,
                                                                      std::uint64_t height);
[[nodiscard]] std::expected<std::optional<Tip>, DbError> load_tip(Database& db,
                                                                  std::string_view ledger);
[[nodiscard]] std::expected<std::optional<std::string>, DbError> meta_get(Database& db,
                                                                          std::string_view key);
// Gives the number of changed rows.
[[nodiscard]] std::expected<int, DbError> meta_set(Database& db, std::string_view key,
                                                   std::string_view value);
[[nodiscard]] std::expected<int, DbError> mark_content_ok(Database& db, std::string_view ledger,
                                                          std::uint64_t height);
[[nodiscard]] std::expected<std::uint64_t, DbError> count_blocks(Database& db,
                                                                 std::string_view ledger);
[[nodiscard]] std::expected<std::uint64_t, DbError> count_content_ok(Database& db,
                                                                     std::string_view ledger);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, DbError> first_unchecked_height(
    Database& db, std::string_view ledger, std::uint64_t from);
// Stored hashes from `from` to `to`, both included, in ascending height; heights without a row
// contribute nothing.
[[nodiscard]] std::expected<std::vector<std::string>, DbError> load_range_hashes(
    Database& db, std::string_view ledger, std::uint64_t from, std::uint64_t to);

// The batch transaction: every block inserted by one prepared statement between BEGIN DEFERRED
// and COMMIT, stored whole or not at all. Each block's height must read by `parse_height`.
[[nodiscard]] std::expected<void, DbError> store_blocks(Database& db,
                                                        std::span<const Block> blocks);

}  // namespace brennic
