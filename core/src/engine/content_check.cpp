#include "brennic/content_check.h"

#include <mutex>

#include "brennic/alarm.h"
#include "brennic/sync.h"

namespace brennic {

bool check_block_content(Engine& engine, std::string_view ledger, std::uint64_t height) {
  auto fetched = engine.register_client.fetch_block(ledger, height);
  if (!fetched) return false;

  std::optional<Block> stored;
  {
    std::lock_guard lock(engine.db_mutex);
    auto loaded = load_block(engine.db, ledger, height);
    if (loaded) stored = std::move(*loaded);
  }
  if (!stored) return false;

  if (fetched->block.hash != stored->hash) {
    std::optional<OperatorKey> key;
    {
      std::lock_guard lock(engine.operator_keys_mutex);
      auto found = engine.operator_keys.find(ledger);
      if (found != engine.operator_keys.end()) key = found->second;
    }
    // Without a key parsed in this run there is nothing to judge the register's block by.
    if (key) recheck_history(engine, ledger, height, *key);
    return false;
  }

  // The transactions are held against the header that was verified when it was stored.
  if (auto verdict = verify_content(*stored, fetched->transactions); !verdict) {
    report_alarm(engine,
                 Alarm{std::string(ledger), height, std::string(verify_error_code(verdict.error())),
                       "Inhalt passt nicht zur Wurzel im Block", std::nullopt});
    return false;
  }
  std::lock_guard lock(engine.db_mutex);
  (void)mark_content_ok(engine.db, ledger, height);  // a failed mark is dropped
  return true;
}

}  // namespace brennic
