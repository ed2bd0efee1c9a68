/*
 * Reports to the service, ledger by ledger, how far the local copy is verified, and answers the
 * challenges that come back. check_in works from a snapshot of the status, signs one report per
 * eligible ledger, writes the outcome into the live status row and hands a challenge to
 * answer_challenge, which hashes block hashes read from the database. Neither holds a lock while a
 * request is under way. The returned number of seconds tells the caller when to come back.
 */
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "brennic/node.h"

namespace brennic {
namespace {

// In seconds. Returned when no identity with a key can be loaded, the state is not "running" or
// the login was lost.
constexpr std::uint64_t kIdleDelay = 10;

// The digest over the nonce and the stored hashes of the challenge's range, sent signed.
void answer_challenge(Engine& engine, const IdentityWithKey& signer, const Challenge& challenge) {
  std::expected<std::vector<std::string>, DbError> hashes;
  {
    // Held for the read only; the hashing and the request below run without it.
    std::lock_guard lock(engine.db_mutex);
    hashes = load_range_hashes(engine.db, challenge.ledger, challenge.from, challenge.to);
  }
  // The count is computed the way the service computes it, wrapping in 64 bits.
  const std::uint64_t expected = challenge.to - challenge.from + 1;
  // A range from 5 to 7 needs 3 hashes. A range from 7 to 5 wraps to 2^64 - 1, which no result can
  // match, so it ends here as well.
  if (!hashes || hashes->size() != expected) {
    push_event(engine, "warn", "Stichprobe nicht beantwortbar (Kopie noch unvollständig)");
    return;
  }

  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Hashes the decoded bytes, not the hex text: "ab01" goes in as two bytes. An odd length is
  // refused first, because the buffer is sized at half the digits.
  auto feed_hex = [&state](std::string_view hex) {
    if (hex.size() % 2 != 0) return false;
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    if (!decode_hex(hex, bytes)) return false;
    crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
    return true;
  };
  // The nonce goes in first, then the hashes in the order they were loaded; another order gives
  // another digest. Text that does not decode ends the answer without a request or an event.
  if (!feed_hex(challenge.nonce)) return;
  for (const std::string& hash : *hashes) {
    if (!feed_hex(hash)) return;
  }
  Digest digest;
  crypto_hash_sha256_final(&state, digest.data());
  const std::string result = lower_hex(digest);

  const std::uint64_t ts = engine.backend.next_ts();
  const std::string sig =
      sign_hex(signer.key, fmt::format("brennic1|answer|{}|{}|{}|{}", signer.identity.device_id,
                                       challenge.id, result, ts));
  auto reply = send_request(
      engine.backend,
      node_post(engine.backend, "challenge/" + encode_path_segment(challenge.id),
                signer.identity.node_token, Json{{"result", result}, {"ts", ts}, {"sig", sig}}),
      &reply_shape(Reply::challenge_answer));
  if (!reply) {
    handle_auth_loss(engine, reply.error());
    return;
  }
  // The object test comes first, so that the lookup by key never runs on an array or a number.
  // Only a literal true counts.
  const bool confirmed = reply->is_object() && reply->contains("ok") && (*reply)["ok"] == true;
  if (confirmed) {
    push_event(engine, "ok",
               fmt::format("Stichprobe {} #{}–#{} richtig beantwortet", challenge.ledger,
                           challenge.from, challenge.to));
  } else {
    push_event(engine, "warn", "Stichprobe nicht anerkannt");
  }
}

}  // namespace

std::uint64_t check_in(Engine& engine) {
  // The signing key wipes its secret on every way out.
  auto signer = load_identity_with_key(*engine.store);
  if (!signer) return kIdleDelay;
  if (snapshot_status(engine).state != "running") return kIdleDelay;

  // Stays in force unless an answer names its own delay; with several ledgers the last one named
  // wins.
  std::uint64_t delay = engine.config.check_interval_secs;
  const Status status = snapshot_status(engine);
  for (const LedgerStatus& row : status.ledgers) {
    // The dereferences of verified_tip and verified_hash below rely on this line.
    if (row.problem || !row.verified_tip || !row.verified_hash) continue;
    // More than 2 behind, as a difference so that a tip near the top of the range cannot wrap.
    if (row.register_tip && *row.register_tip > *row.verified_tip &&
        *row.register_tip - *row.verified_tip > 2) {
      // With a verified tip of 100, a register tip of 102 is still reported and 103 is not.
      continue;
    }

    const std::uint64_t ts = engine.backend.next_ts();
    // The signed text and the body carry the same values, ts included; if they differed, the
    // signature would not match what was sent.
    const std::string sig = sign_hex(
        signer->key, fmt::format("brennic1|check|{}|{}|{}|{}|{}", signer->identity.device_id,
                                 row.ledger, *row.verified_tip, *row.verified_hash, ts));
    const Json body = {{"ledger", row.ledger},
                       {"height", *row.verified_tip},
                       {"headHash", *row.verified_hash},
                       {"ts", ts},
                       {"sig", sig}};
    auto reply = send_request(engine.backend,
                              node_post(engine.backend, "check", signer->identity.node_token, body),
                              &reply_shape(Reply::check_answer));
    auto answer = reply ? read_check_answer(*reply)
                        : std::expected<CheckAnswer, ApiError>(std::unexpect, reply.error());
    if (!answer) {
      {
        std::unique_lock lock(engine.status_mutex);
        engine.status.last_error = format_api_error(answer.error());
      }
      handle_auth_loss(engine, answer.error());
      // The reports for the other ledgers would use the same token, so the round stops. Other
      // errors skip just this ledger.
      if (is_auth_loss(answer.error())) return kIdleDelay;
      continue;
    }
    // An answer of 5 becomes 30, one of 3600 becomes 600.
    if (answer->nextInSeconds) delay = std::clamp<std::uint64_t>(*answer->nextInSeconds, 30, 600);
    {
      std::unique_lock lock(engine.status_mutex);
      // Looked up again by name, because row belongs to the snapshot and a change to it would be
      // lost.
      for (LedgerStatus& stored : engine.status.ledgers) {
        if (stored.ledger == row.ledger) {
          stored.last_report_ok = answer->accepted;
          stored.last_report_at = now_ms();
          break;
        }
      }
    }
    if (!answer->accepted && answer->reason == "hash_mismatch") {
      push_event(engine, "warn",
                 fmt::format("{}: Kalvex kennt Block #{} anders – wird geprüft", row.ledger,
                             *row.verified_tip));
    }
    if (answer->challenge) answer_challenge(engine, *signer, *answer->challenge);
  }
  return delay;
}

}  // namespace brennic
