/*
 * Runs the engine's recurring work in one thread until it is told to stop. Each pass of run_engine
 * syncs the ledgers that are due, backfills their content checks and then, each at its own time,
 * does a spot check, the check-in and the presence report. The steps run one after another, so a
 * slow one delays those behind it. Due times are local, in milliseconds, and are lost when the
 * function ends.
 */
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "brennic/content_check.h"
#include "brennic/node.h"
#include "brennic/sync.h"

namespace brennic {
namespace {

std::mt19937_64& thread_rng() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// Both ends can come up; low must not be above high.
std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high)(thread_rng());
}

void backfill_content(Engine& engine, const std::string& ledger, const LoopTiming& timing) {
  std::optional<std::uint64_t> start;
  {
    std::lock_guard lock(engine.db_mutex);
    auto value = meta_get(engine.db, fmt::format("content_from:{}", ledger));
    if (value && value->has_value()) start = parse_height(**value);
  }
  // sync_ledger writes the mark once the copy has caught up; until then there is nothing to
  // backfill.
  if (!start) return;
  for (std::uint64_t done = 0; done < engine.config.content_checks_per_pass; ++done) {
    std::optional<std::uint64_t> height;
    {
      std::lock_guard lock(engine.db_mutex);
      auto found = first_unchecked_height(engine.db, ledger, *start);
      if (found) height = *found;
    }
    if (!height) return;
    // The block was not marked, so the next query could give the same height again at once. The
    // rest waits for a later pass.
    if (!check_block_content(engine, ledger, *height)) return;
    std::this_thread::sleep_for(timing.backfill_pause);
  }
}

void spot_check(Engine& engine) {
  const auto& ledgers = engine.config.ledgers;
  const std::string ledger = ledgers[uniform(0, ledgers.size() - 1)];
  std::optional<Tip> tip;
  {
    std::lock_guard lock(engine.db_mutex);
    auto loaded = load_tip(engine.db, ledger);
    if (loaded) tip = *loaded;
  }
  if (!tip) return;
  // Drawn from the whole copy, so blocks below the backfill mark get their turn too.
  const std::uint64_t height = uniform(0, tip->height);
  if (check_block_content(engine, ledger, height)) {
    push_event(engine, "ok",
               fmt::format("Stichprobe {} #{}: unverändert, Inhalt stimmt", ledger, height));
  }
}

void report_me(Engine& engine) {
  // The signing key wipes its secret when this function ends.
  auto signer = load_identity_with_key(*engine.store);
  if (!signer) return;
  const std::uint64_t ts = engine.backend.next_ts();
  const std::string sig =
      sign_hex(signer->key, fmt::format("brennic1|me|{}|{}", signer->identity.device_id, ts));
  auto reply = send_presence(
      engine.backend,
      node_post(engine.backend, "me", signer->identity.node_token, Json{{"ts", ts}, {"sig", sig}}));
  if (!reply) {
    handle_auth_loss(engine, reply.error());
    return;
  }
  std::unique_lock lock(engine.status_mutex);
  // An answer without a name keeps the known one, while me is replaced by whatever came.
  if (reply->username) engine.status.username = std::move(*reply->username);
  engine.status.me = std::move(reply->me);
}

}  // namespace

// Adds up to half of x at random, so that many nodes do not call in step: 60 gives 60 to 90.
std::uint64_t jitter(std::uint64_t x) {
  return x + uniform(0, x / 2);
}

void run_engine(const std::shared_ptr<Engine>& engine, const StopSignal& stop, LoopTiming timing) {
  const EngineConfig& config = engine->config;
  std::map<std::string, std::uint64_t> ledger_due;
  std::uint64_t next_check = 0;
  std::uint64_t next_me = 0;
  // The first spot check waits a full interval, while the check-in and the presence report start
  // at 0 and are due in the first active pass.
  std::uint64_t next_spot = now_ms() + jitter(config.spot_check_interval_secs) * 1000;

  while (!stop.value()) {
    // One time decides what is due in this pass; the new due times read the clock again, so that
    // intervals count from the end of the work.
    const std::uint64_t pass_now = now_ms();
    // The store is read on every pass, also while paused.
    const bool paired = engine->store->load().has_value();
    // An identity that became readable while none was shown (a keyring unlocked late, a
    // pairing that ended while one was stored) is the one the engine works with.
    if (paired) adopt_stored_identity(*engine);
    if (paired && !engine->paused.load()) {
      for (const std::string& ledger : config.ledgers) {
        auto due = ledger_due.find(ledger);
        if (due != ledger_due.end() && pass_now < due->second) continue;
        const bool caught_up = sync_ledger(*engine, ledger);
        const std::uint64_t interval =
            caught_up ? jitter(config.sync_interval_secs) * 1000
                      : static_cast<std::uint64_t>(timing.behind_resync.count());
        // Set before the backfill, so the pauses in there count towards the wait.
        ledger_due[ledger] = now_ms() + interval;
        backfill_content(*engine, ledger, timing);
      }
      if (pass_now >= next_spot) {
        spot_check(*engine);
        next_spot = now_ms() + jitter(config.spot_check_interval_secs) * 1000;
      }
      if (pass_now >= next_check) {
        const std::uint64_t delay = check_in(*engine);
        next_check = now_ms() + delay * 1000;
      }
      if (pass_now >= next_me) {
        report_me(*engine);
        next_me = now_ms() + static_cast<std::uint64_t>(timing.me_interval.count());
      }
    }
    // Without this wait a pass with nothing due would spin.
    stop.wait_for_change(timing.pass_wait);
  }
}

}  // namespace brennic
