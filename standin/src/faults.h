// Faults the stand-in register can be told to show, and their two written forms: the
// `--fault` flag and the JSON body of the admin request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brennic/json_reader.h"

namespace brennic::standin {

enum class FaultKind : std::uint8_t {
  rewrite,           // block `height` replaced by another validly signed block
  rewrite_badsig,    // the same, with a signature that does not verify
  shorten,           // the ledger ends at `height`
  key_change,        // statistics name another valid key; blocks stay signed by the old one
  key_unreadable,    // statistics name a key that is no Ed25519 key (`form`)
  content_mismatch,  // block `height`'s transactions no longer match its merkle root
  chunk_short,       // chunk `file` has 999 rows
  chunk_badrow,      // chunk `file`: row `row` has a ninth, empty field
  chunk_badsig,      // chunk `file`: row `row` has a signature that does not verify
  bad_hash,          // block `height` served with a wrong hash
  bad_link,          // block `height` links to a wrong prev (hash and signature made anew)
  http500,           // register requests whose path contains `path` answer 500
  slow,              // register requests wait `ms` before answering
  oversize,          // JSON replies padded to `size` bytes
  stats_nul,         // statistics followed by a NUL byte and a second object, {"hoehe":1}
};

inline constexpr std::uint64_t kChunkRows = 1000;
inline constexpr std::uint64_t kDefaultOversize = 4'194'304 + 1024;
inline constexpr std::uint64_t kMaxOversize = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxSlowMs = 120'000;

struct Fault {
  FaultKind kind = FaultKind::rewrite;
  std::string ledger;        // empty: every ledger (only http500, slow, oversize)
  std::uint64_t height = 0;  // rewrite, rewrite_badsig, shorten, content_mismatch, bad_*
  std::uint64_t file = 0;    // chunk_*
  std::uint64_t row = 0;     // chunk_badrow, chunk_badsig: row of the file, 0..999
  std::uint64_t ms = 0;      // slow
  std::uint64_t size = 0;    // oversize: length of the padded reply in bytes
  std::string path;          // http500: only paths containing this text (empty: all)
  std::string form;          // key_unreadable: "garbage", "rsa" or "empty"

  friend bool operator==(const Fault&, const Fault&) = default;
};

// ASCII digits only, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text);

[[nodiscard]] std::string_view fault_kind_name(FaultKind kind);

// From the flag form LEDGER:KIND[:PARAM[:PARAM]], LEDGER one of `ledgers` or "*" for all.
[[nodiscard]] std::expected<Fault, std::string> fault_from_flag(
    std::string_view text, std::span<const std::string> ledgers);

// From the admin form {"ledger": ..., "kind": ..., params by name}.
[[nodiscard]] std::expected<Fault, std::string> fault_from_json(
    const Json& value, std::span<const std::string> ledgers);

// The admin form, with only the members that the kind uses.
[[nodiscard]] Json fault_to_json(const Fault& fault);

// One line per kind for --help.
[[nodiscard]] std::string fault_help();

}  // namespace brennic::standin
