#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "brennic/node.h"

namespace brennic {

void apply_pause(Engine& engine, bool on) {
  engine.paused.exchange(on);
  std::unique_lock lock(engine.status_mutex);
  if (on) {
    engine.status.state = "paused";
  } else if (engine.status.state == "paused") {
    // A store that cannot be read holds no identity.
    engine.status.state = engine.store->load() ? "running" : "not_connected";
  }
}

std::expected<void, IoError> logout_task(Engine& engine) {
  if (auto identity = engine.store->load()) {
    if (auto key = signing_key_from_hex(identity->secret_key)) {
      const std::uint64_t ts = engine.backend.next_ts();
      const std::string sig =
          sign_hex(*key, fmt::format("brennic1|logout|{}|{}", identity->device_id, ts));
      // Whatever the service answers, the node leaves.
      (void)send_request(
          engine.backend,
          node_post(engine.backend, "logout", identity->node_token, Json{{"ts", ts}, {"sig", sig}}),
          &reply_shape(Reply::unread));
    }
  }
  // The node is logged out either way; the caller decides what a failed removal means.
  auto removed = engine.store->remove();
  std::unique_lock lock(engine.status_mutex);
  engine.status.state = "not_connected";
  engine.status.username.reset();
  engine.status.me.reset();
  return removed;
}

namespace {

bool shows_no_pairing_and_no_identity(const Status& status) {
  return status.state == "not_connected" && !status.pairing;
}

// Under the status write lock: the status takes the identity over as a start with it would
// begin. Gives the user name for the journal.
std::string adopt_locked(Status& status, const Identity& identity) {
  status.state = "syncing";
  status.username = identity.username;
  return identity.username.value_or("");
}

void record_connected(Engine& engine, const std::optional<std::string>& connected_as) {
  if (connected_as) push_event(engine, "ok", fmt::format("Verbunden als @{}", *connected_as));
}

}  // namespace

void adopt_stored_identity(Engine& engine) {
  {
    std::shared_lock lock(engine.status_mutex);
    if (!shows_no_pairing_and_no_identity(engine.status)) return;
  }
  std::optional<std::string> connected_as;
  {
    // Read again under the lock, as follow_stored_identity does: a logout or a lost pairing
    // in between is never undone with an identity read before it.
    std::unique_lock lock(engine.status_mutex);
    if (!shows_no_pairing_and_no_identity(engine.status)) return;
    if (const std::optional<Identity> identity = engine.store->load()) {
      connected_as = adopt_locked(engine.status, *identity);
    }
  }
  record_connected(engine, connected_as);
}

void follow_stored_identity(Engine& engine) {
  std::optional<std::string> connected_as;
  {
    // Read under the lock, so that the decision and the update see one moment: a lost
    // pairing that removes the identity in between waits for the update and then wins,
    // instead of being undone with a stale identity.
    std::unique_lock lock(engine.status_mutex);
    const std::optional<Identity> identity = engine.store->load();
    Status& status = engine.status;
    // Its own status never shows a pairing: `pair` runs in a process of its own.
    if (identity && status.state == "not_connected") {
      connected_as = adopt_locked(status, *identity);
    } else if (!identity && status.state != "not_connected") {
      status.state = "not_connected";
      status.username.reset();
      status.me.reset();
    }
  }
  record_connected(engine, connected_as);
}

}  // namespace brennic
