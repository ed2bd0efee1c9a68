/*
 * Brings the local copy of a ledger up to the register and raises an alarm when the two contradict
 * each other. sync_ledger checks the operator's key against the pinned one, compares the tips,
 * then loads whole chunks and after them pages. Each batch goes through verify_and_store_batch,
 * whose returned hash is what the next batch must link to. recheck_history compares a single block
 * and gathers the evidence. Locks are taken one at a time and are not held during a download.
 */
#include "brennic/sync.h"
#include "white_space.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brennic/alarm.h"

namespace brennic {
namespace {

constexpr std::string_view kKeyChanged = "Der Schlüssel des Betreibers hat sich geändert";
constexpr std::string_view kShortened = "Das Register ist kürzer als die eigene Kopie";
constexpr std::string_view kNotContinuous = "Höhen nicht fortlaufend";
constexpr std::string_view kBlockMismatch = "Block passt nicht";
constexpr std::string_view kRewritten = "Ein schon geprüfter Block wurde verändert";

constexpr std::uint64_t kChunkRows = kChunkFileRows;
constexpr std::uint64_t kPageLimit = 100;
// One more would wrap to 0, which is why sync_ledger carries the flag more next to its next
// height.
constexpr std::uint64_t kMaxHeight = std::numeric_limits<std::uint64_t>::max();

void raise(Engine& engine, std::string_view ledger, std::uint64_t height, std::string_view code,
           std::string_view message, std::optional<std::vector<Json>> evidence = std::nullopt) {
  report_alarm(engine, Alarm{std::string(ledger), height, std::string(code), std::string(message),
                             std::move(evidence)});
}

// The first row of the ledger; callers hold the status write lock.
LedgerStatus* ledger_row(Status& status, std::string_view ledger) {
  for (LedgerStatus& row : status.ledgers) {
    if (row.ledger == ledger) return &row;
  }
  // No row is added for an unknown ledger; the callers then skip their update.
  return nullptr;
}

std::optional<Tip> read_tip(Engine& engine, std::string_view ledger) {
  std::lock_guard lock(engine.db_mutex);
  auto tip = load_tip(engine.db, ledger);
  // A failed read gives the same empty result as a copy without blocks.
  return tip ? std::move(*tip) : std::nullopt;
}

// The view points into the given string, which has to outlive it.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// False only when the round ran to its end and the copy is still behind, which brings run_engine
// back after its shorter wait. Errors and alarms give true, so the register is asked again at the
// normal interval.
bool sync_ledger(Engine& engine, std::string_view ledger) {
  const EngineConfig& config = engine.config;

  auto stats = engine.register_client.fetch_stats(ledger);
  if (!stats) {
    std::unique_lock lock(engine.status_mutex);
    engine.status.last_error =
        fmt::format("Register nicht erreichbar: {}", format_backend_error(stats.error()));
    return true;
  }
  const std::uint64_t register_height = stats->height;

  {
    std::unique_lock lock(engine.status_mutex);
    // Shown before anything is verified; verified_tip follows at the end of the round.
    if (LedgerStatus* row = ledger_row(engine.status, ledger)) row->register_tip = register_height;
  }

  // The key pinned in the first round: a register that swaps its key must not be followed.
  const std::string_view key_text = trim_white_space(stats->operator_key);
  bool key_changed = false;
  {
    const std::string pin_key = fmt::format("operator_pem:{}", ledger);
    std::lock_guard lock(engine.db_mutex);
    auto pin = meta_get(engine.db, pin_key);
    if (pin && *pin) {
      // Both sides are trimmed, so a different line end after the key is not taken for a new key.
      key_changed = trim_white_space(**pin) != key_text;
    } else if (!stats->operator_key.empty()) {
      (void)meta_set(engine.db, pin_key, key_text);  // the next round pins it again
    }
  }
  if (key_changed) {
    raise(engine, ledger, register_height, "operator_key_changed", kKeyChanged);
    return true;
  }

  std::optional<OperatorKey> key;
  {
    std::lock_guard lock(engine.operator_keys_mutex);
    // Parsed once per ledger and run. check_block_content takes its key from the same map and
    // finds none until this step has succeeded.
    if (auto known = engine.operator_keys.find(ledger); known != engine.operator_keys.end()) {
      key = known->second;
    } else if (auto parsed = parse_operator_key(key_text)) {
      key = *parsed;
      engine.operator_keys.emplace(std::string(ledger), *parsed);
    }
  }
  if (!key) {
    raise(engine, ledger, register_height, "operator_key_unreadable", kKeyChanged);
    return true;
  }

  // An empty copy starts at height 0 with no previous hash.
  std::uint64_t next = 0;
  std::optional<std::string> prev;
  bool more = true;  // false once the copy holds the highest height there can be
  if (const auto tip = read_tip(engine, ledger)) {
    if (register_height < tip->height) {
      raise(engine, ledger, tip->height, "chain_shortened", kShortened);
      return true;
    }
    // The head in the stats is only a claim, so recheck_history fetches the block itself and tests
    // its signature before it raises an alarm.
    if (register_height == tip->height && !stats->head.empty() && stats->head != tip->hash) {
      recheck_history(engine, ledger, tip->height, *key);
      return true;
    }
    // At the highest height next wraps to 0 in the following line; with more false neither loop
    // runs on it.
    more = tip->height != kMaxHeight;
    next = tip->height + 1;
    prev = tip->hash;
  }

  // A chunk is used only from its first height on and only if the register has all its rows.
  // Taking 1000 rows as an example, next = 2000 needs a register height of at least 2999. The test
  // against kChunkRows - 1 comes before the subtraction, which would wrap for a shorter register.
  for (std::uint64_t chunks = 0; more && chunks < config.chunks_per_round &&
                                 next % kChunkRows == 0 && register_height >= kChunkRows - 1 &&
                                 next <= register_height - (kChunkRows - 1);) {
    auto text = engine.register_client.fetch_chunk(ledger, next / kChunkRows);
    if (!text) break;
    auto rows = parse_header_chunk(*text, ledger, kChunkRows);
    // An unusable file is no evidence of anything: the same heights come as pages.
    if (!rows || rows->size() != kChunkRows) break;
    auto hash = verify_and_store_batch(engine, ledger, *rows, *key, next, as_view(prev));
    // Batches stored before this one stay; the status shows them after a later round that gets
    // through.
    if (!hash) return true;
    // Worked out before next moves on, because at the top next itself would wrap.
    more = next + (kChunkRows - 1) != kMaxHeight;
    next += kChunkRows;
    prev = std::move(*hash);
    ++chunks;
  }

  for (std::uint64_t pages = 0;
       more && pages < config.pages_per_round && next <= register_height;) {
    auto page = engine.register_client.fetch_blocks(ledger, next, kPageLimit);
    // A failed or empty page ends the loading without an alarm; the status below still shows what
    // was stored.
    if (!page || page->empty()) break;
    auto hash = verify_and_store_batch(engine, ledger, *page, *key, next, as_view(prev));
    if (!hash) return true;
    // Counted from the page, which may be shorter than the limit: 40 blocks from height 500 end at
    // 539.
    const std::uint64_t last = next + (page->size() - 1);  // verified: the heights run on
    more = last != kMaxHeight;
    next = last + 1;
    prev = std::move(*hash);
    ++pages;
  }

  std::optional<Tip> tip;
  std::uint64_t blocks = 0;
  std::uint64_t content_checked = 0;
  {
    std::lock_guard lock(engine.db_mutex);
    // Read back from the database instead of taken from next and prev, so the status shows what is
    // really stored.
    if (auto loaded = load_tip(engine.db, ledger)) tip = std::move(*loaded);
    blocks = count_blocks(engine.db, ledger).value_or(0);
    content_checked = count_content_ok(engine.db, ledger).value_or(0);
    if (tip) {
      const std::string mark_key = fmt::format("content_from:{}", ledger);
      auto mark = meta_get(engine.db, mark_key);
      // Set once, when the copy first catches up, and then left alone. With a window of 1000 a tip
      // of 5000 gives 4000 and a tip of 300 gives 0; backfill_content starts there.
      if (!(mark && *mark) && tip->height >= register_height) {
        const std::uint64_t from =
            tip->height >= config.content_window ? tip->height - config.content_window : 0;
        (void)meta_set(engine.db, mark_key, std::to_string(from));  // written again next time
      }
    }
  }
  const bool caught_up = tip && tip->height >= register_height;

  {
    std::unique_lock lock(engine.status_mutex);
    if (LedgerStatus* row = ledger_row(engine.status, ledger)) {
      row->verified_tip = tip ? std::optional(tip->height) : std::nullopt;
      row->verified_hash = tip ? std::optional(tip->hash) : std::nullopt;
      row->blocks = blocks;
      row->content_checked = content_checked;
    }
  }

  {
    std::unique_lock lock(engine.status_mutex);
    Status& status = engine.status;
    bool all_caught_up = true;
    for (const LedgerStatus& row : status.ledgers) {
      // A ledger whose tips are not known yet counts as behind.
      all_caught_up = all_caught_up && row.register_tip && row.verified_tip &&
                      *row.verified_tip >= *row.register_tip;
    }
    // Only "syncing" and "running" change places here; a paused, pairing or unconnected state
    // stays as it is.
    if (status.state == "syncing" && all_caught_up) {
      status.state = "running";
    } else if (status.state == "running" && !all_caught_up) {
      status.state = "syncing";
    }
  }

  return caught_up;
}

// Gives the hash of the last block once the whole run is stored, and nothing if it was empty,
// refused or not stored. Only a refused run has raised an alarm. The caller must pass the prev
// that belongs to start.
std::optional<std::string> verify_and_store_batch(Engine& engine, std::string_view ledger,
                                                  std::span<const Block> blocks,
                                                  const OperatorKey& key, std::uint64_t start,
                                                  std::optional<std::string_view> prev) {
  // An empty run has no last block to hand on.
  if (blocks.empty()) return std::nullopt;

  // The whole run is checked before the database is touched: a bad block stores nothing.
  std::optional<std::string_view> expected_prev = prev;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    const std::uint64_t expected = start + i;
    // With start 200 the fourth block must carry 203; a height that does not parse is unequal too.
    // Tested before the header, so that a gap is reported as a gap.
    if (block.header.ledger != ledger || parse_height(block.header.height) != expected) {
      raise(engine, ledger, expected, "height_gap", kNotContinuous);
      return std::nullopt;
    }
    if (auto verified = verify_header(block, expected_prev, key); !verified) {
      raise(engine, ledger, expected, verify_error_code(verified.error()), kBlockMismatch);
      return std::nullopt;
    }
    // From the second block on, the link is to the block before it in the same run.
    expected_prev = block.hash;
  }

  std::lock_guard lock(engine.db_mutex);
  // A refused run is rolled back and tried again by a later round.
  if (!store_blocks(engine.db, blocks)) return std::nullopt;
  return blocks.back().hash;
}

// Raises the alarm only if the block is stored, the register shows one, the hashes differ and the
// operator's key confirms the one shown. In all other cases it returns without a verdict.
void recheck_history(Engine& engine, std::string_view ledger, std::uint64_t height,
                     const OperatorKey& key) {
  std::optional<Block> stored;
  {
    std::lock_guard lock(engine.db_mutex);
    if (auto loaded = load_block(engine.db, ledger, height)) stored = std::move(*loaded);
  }
  auto current = engine.register_client.fetch_blocks(ledger, height, 1);
  if (!stored || !current || current->empty()) return;
  // Whatever height came first: a register that lost the height shows its successor instead.
  const Block& shown = current->front();
  if (shown.hash == stored->hash) return;
  // A block the operator did not sign proves nothing against the register.
  if (!verify_header(shown, std::nullopt, key)) return;
  // The evidence holds the stored block first, then the one the register shows now.
  raise(engine, ledger, height, "history_rewritten", kRewritten,
        std::vector<Json>{block_to_value(*stored), block_to_value(shown)});
}

}  // namespace brennic
