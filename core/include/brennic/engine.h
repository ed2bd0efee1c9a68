// The node core's shared state: configuration, clients, register.db, the status the window
// shows and the event journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "brennic/backend.h"
#include "brennic/clock.h"
#include "brennic/identity.h"
#include "brennic/json_reader.h"
#include "brennic/register.h"
#include "brennic/store.h"
#include "brennic/verify.h"

namespace brennic {

struct EngineConfig {
  std::string register_url;
  std::string chunks_url;
  std::string api_url;
  std::vector<std::string> ledgers = {"cold:orv", "cold:olc"};
  std::uint64_t sync_interval_secs = 90;
  std::uint64_t pages_per_round = 10;
  std::uint64_t chunks_per_round = 4;
  std::uint64_t content_checks_per_pass = 3;
  std::uint64_t content_window = 20;
  std::uint64_t spot_check_interval_secs = 900;
  std::uint64_t check_interval_secs = 60;
};

struct LedgerStatus {
  std::string ledger;
  std::optional<std::uint64_t> register_tip;
  std::optional<std::uint64_t> verified_tip;
  std::optional<std::string> verified_hash;
  std::uint64_t blocks = 0;
  std::uint64_t content_checked = 0;
  std::optional<std::string> problem;
  std::optional<bool> last_report_ok;
  std::optional<std::uint64_t> last_report_at;
};

struct Event {
  std::uint64_t at = 0;
  std::string kind;  // "ok", "warn" or "alarm"
  std::string text;
};

struct PairingInfo {
  std::string user_code;
  std::string verify_url;
  std::string expires_at;
};

struct Status {
  std::string state;  // not_connected, pairing, syncing, running, paused
  std::optional<std::string> username;
  std::vector<LedgerStatus> ledgers;
  // Kept as its text and shared by every copy of the status.
  std::optional<JsonText> me;
  std::vector<Event> events;  // newest first, at most kMaxEvents
  std::optional<std::string> last_error;
  std::optional<PairingInfo> pairing;
};

inline constexpr std::size_t kMaxEvents = 50;

// The pairing the node waits for: the key made for it and the service's reply.
struct PendingPairing {
  SigningKey key;
  PairingStarted started;
};

// Shared by reference counting between the program, the engine task, the pairing poll tasks
// and the running network commands. Each guarded field is reached only under its lock, held
// for a few statements and never across a network wait or a sleep.
struct Engine {
  Engine(EngineConfig config, RegisterClient register_client, Backend backend,
         std::shared_ptr<const IdentityStore> store, Database db, Status status);

  const EngineConfig config;
  const RegisterClient register_client;
  Backend backend;  // its timestamp counter is atomic
  // The store handed in, seen through the engine's memory of the identity it gave up.
  const std::shared_ptr<const RetiringIdentityStore> store;

  std::mutex db_mutex;
  Database db;

  mutable std::shared_mutex status_mutex;
  Status status;

  std::mutex pairing_mutex;
  std::optional<PendingPairing> pairing_slot;

  std::mutex operator_keys_mutex;
  std::map<std::string, OperatorKey, std::less<>> operator_keys;

  std::atomic<bool> paused{false};
};

// The initial status: "syncing" with the user name when an identity is stored, otherwise
// "not_connected"; one empty row per configured ledger.
[[nodiscard]] Status initial_status(const EngineConfig& config,
                                    const std::optional<Identity>& identity);

// The logger of the journal lines, named "brennic_core::engine" (created on first use).
[[nodiscard]] std::shared_ptr<spdlog::logger> engine_logger();

// Logs "[{kind}] {text}", then records the event at the front of the journal, keeping 50.
void push_event(Engine& engine, std::string_view kind, std::string_view text);

// Records that the identity the node gave up could not be removed and is left unused
// ("Identität nicht entfernt: {} – sie bleibt ungenutzt", a warning).
void record_identity_left_unused(Engine& engine, const IoError& error);

// A complete copy of the status, made under the read lock.
[[nodiscard]] Status snapshot_status(const Engine& engine);

// The status object: compact JSON with its keys in the fixed order.
[[nodiscard]] std::string status_to_json(const Status& status);
// {"user_code":…,"verify_url":…,"expires_at":…}, in this order.
[[nodiscard]] std::string write_pairing_info(const PairingInfo& pairing);

}  // namespace brennic
