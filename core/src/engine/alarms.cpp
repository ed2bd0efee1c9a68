/*
 * Reports an alarm in the status, as an event and to the register's service. The ledger's status
 * row is updated on every call, but the event and the signed request are skipped once a mark for
 * the same ledger, height and code is stored. The mark is written only after the request
 * succeeded, so a failed one is tried again at the next report, event included.
 */
#include "brennic/alarm.h"

#include <mutex>

#include <fmt/format.h>

namespace brennic {

std::string alarm_mark_key(std::string_view ledger, std::uint64_t height, std::string_view code) {
  return fmt::format("alarm:{}:{}:{}", ledger, height, code);
}

std::string cut_details(std::string_view message) {
  constexpr std::size_t kMaxCharacters = 500;
  std::size_t characters = 0;
  std::size_t end = 0;
  while (end < message.size() && characters < kMaxCharacters) {
    // A character is its lead byte and the continuation bytes (10xxxxxx) after it.
    ++end;
    // Taking all continuation bytes keeps a UTF-8 character whole: 500 two-byte letters keep their
    // 1000 bytes.
    while (end < message.size() && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) {
      ++end;
    }
    ++characters;
  }
  return std::string(message.substr(0, end));
}

void report_alarm(Engine& engine, const Alarm& alarm) {
  {
    std::unique_lock lock(engine.status_mutex);
    for (LedgerStatus& row : engine.status.ledgers) {
      if (row.ledger == alarm.ledger) {
        row.problem = alarm.code;
        break;
      }
    }
  }

  const std::string mark = alarm_mark_key(alarm.ledger, alarm.height, alarm.code);
  {
    // Held for this read only, so the database is not locked while the request is under way.
    std::lock_guard lock(engine.db_mutex);
    auto reported = meta_get(engine.db, mark);
    // A failed read counts as not yet reported.
    if (reported && reported->has_value()) return;
  }

  push_event(engine, "alarm",
             fmt::format("{} #{}: {} ({})", alarm.ledger, alarm.height, alarm.message, alarm.code));

  // The signing key wipes its secret on every way out of this function.
  auto signer = load_identity_with_key(*engine.store);
  // Without an identity nothing is sent or marked.
  if (!signer) return;

  // Taken once, because the signed text and the body must carry the same value.
  const std::uint64_t ts = engine.backend.next_ts();
  const std::string sig =
      sign_hex(signer->key, fmt::format("brennic1|alarm|{}|{}|{}|{}|{}", signer->identity.device_id,
                                        alarm.ledger, alarm.height, alarm.code, ts));
  Json body = {{"ledger", alarm.ledger},
               {"height", alarm.height},
               {"kind", alarm.code},
               {"ts", ts},
               {"sig", sig},
               {"details", cut_details(alarm.message)}};
  if (alarm.evidence) body["blocks"] = *alarm.evidence;

  auto reply = send_request(engine.backend,
                            node_post(engine.backend, "alarm", signer->identity.node_token, body),
                            &reply_shape(Reply::unread));
  if (!reply) {
    handle_auth_loss(engine, reply.error());
    return;
  }
  std::lock_guard lock(engine.db_mutex);
  (void)meta_set(engine.db, mark, std::to_string(now_ms()));  // a failed write is dropped
}

}  // namespace brennic
