#include <mutex>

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

void logout_task(Engine& engine) {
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
  (void)engine.store->remove();
  std::unique_lock lock(engine.status_mutex);
  engine.status.state = "not_connected";
  engine.status.username.reset();
  engine.status.me.reset();
}

}  // namespace brennic
