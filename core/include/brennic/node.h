// The node's work: check-in, the engine loop, pairing, pause and logout.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brennic/engine.h"
#include "brennic/stop_signal.h"

namespace brennic {

// ---- check-in ----------------------------------------------------------------------------

// Reports each ledger's verified tip, answers challenges, and gives the seconds until the next
// check-in is due.
[[nodiscard]] std::uint64_t check_in(Engine& engine);

// ---- the engine loop ---------------------------------------------------------------------

// Waits between passes and schedule constants; tests may shorten them, production never does.
struct LoopTiming {
  std::chrono::milliseconds pass_wait{2000};
  std::chrono::milliseconds behind_resync{5000};
  std::chrono::milliseconds backfill_pause{3000};
  std::chrono::milliseconds me_interval{300'000};
};

// x plus a whole number drawn uniformly from 0 to x/2.
[[nodiscard]] std::uint64_t jitter(std::uint64_t x);

// Runs passes until the stop signal holds true at the top of one.
void run_engine(const std::shared_ptr<Engine>& engine, const StopSignal& stop,
                LoopTiming timing = {});

// ---- pairing -----------------------------------------------------------------------------

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kVersion = "0.1.1";

// Keeps letters, digits and " ._'()-", at most 60 characters, trimmed; "PC" when empty.
[[nodiscard]] std::string clean_device_name(std::string_view name);

// Asks the node service for a pairing; on success the pending pairing is stored and the
// status shows it.
[[nodiscard]] std::expected<PairingInfo, ApiError> begin_pairing(Engine& engine,
                                                                 std::string_view name);

// How a poll task ended; the desktop program does not wait for it, the headless node does.
struct PairingOutcome {
  enum class Kind { connected, expired, claimed, ended, poll_failed, save_failed } kind;
  std::string text;  // the user name, or the failure's text
};

// The wait before each poll: `pollSeconds`, at least 2 s. A pairing lives for minutes, so a
// longer wait than a day only finds it over; it is cut to a day, which also keeps any number
// the service names within range of a duration. Public for tests.
[[nodiscard]] std::chrono::seconds poll_interval(std::uint64_t poll_seconds);

// How a poll task waits before each poll; empty: it sleeps. Tests record the waits instead.
using PollWait = std::function<void(std::chrono::seconds)>;

// Polls the pending pairing until it is confirmed, expires, is claimed, cancelled or replaced,
// or a poll fails. Runs as its own task.
PairingOutcome poll_pairing(std::shared_ptr<Engine> engine, const PollWait& wait = {});

// ---- pause and logout --------------------------------------------------------------------

void apply_pause(Engine& engine, bool on);
// Logs out whatever happens on the network; the result is that of removing the identity from
// the store, so that a caller can tell the user when it is still there.
[[nodiscard]] std::expected<void, IoError> logout_task(Engine& engine);

// The status follows the identity the engine works with: while it shows "not_connected" and
// no pairing, a stored identity (not one the store keeps unused) makes it "syncing" with the
// identity's user name, as a start with it would, and the journal says "Verbunden als @{}".
// The engine loop calls it on each pass that finds an identity.
void adopt_stored_identity(Engine& engine);

// For a node that shares its identity file with other processes (`brennic-node pair` and
// `logout`): takes over an identity saved there as adopt_stored_identity does, and one
// removed there as its own logout would.
void follow_stored_identity(Engine& engine);

}  // namespace brennic
