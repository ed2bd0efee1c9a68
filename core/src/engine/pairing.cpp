/*
 * Connects this device to an account. begin_pairing creates a key, registers it and leaves it in
 * engine.pairing_slot together with the service's answer; poll_pairing then asks until the pairing
 * is connected, expired or claimed, or a request fails. The slot, guarded by pairing_mutex,
 * decides which pairing is current: a poller works on its own copy and compares pairing ids, so
 * that a replaced one ends without changing the status of its successor. The identity is saved
 * before the slot is emptied and the status moves on.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "brennic/node.h"

namespace brennic {

// Keeps letters, numbers and a few ASCII signs, trims the blanks at both ends and falls back to
// "PC" when nothing is left. "  Büro/PC #1 " becomes "BüroPC 1".
std::string clean_device_name(std::string_view name) {
  constexpr int kMaxCharacters = 60;
  std::string kept;
  int count = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  // The limit counts kept characters, not bytes; dropped ones use up nothing, but leading blanks
  // do, since they are trimmed afterwards.
  while (i < length && count < kMaxCharacters) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the whole sequence, also when it is malformed, so the loop makes progress
    // before every continue.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // not UTF-8: dropped like any other unwanted character
    const auto type = static_cast<UCharCategory>(u_charType(c));
    const bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                              type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                              type == U_OTHER_NUMBER;
    // The ASCII test must come first: the cast alone would cut U+2020 down to 0x20 and let it pass
    // as a blank.
    const bool allowed = c < 0x80 && std::string_view(" ._'()-").find(static_cast<char>(c)) !=
                                         std::string_view::npos;
    if (!alphanumeric && !allowed) continue;
    // Copied as the original bytes from start to i, so a character of several bytes stays whole.
    kept.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    ++count;
  }
  // Of the kept characters only the blank is white space.
  const auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "PC";
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::expected<PairingInfo, ApiError> begin_pairing(Engine& engine, std::string_view name) {
  const std::string cleaned = clean_device_name(name);
  SigningKey key = SigningKey::generate();
  const std::string public_key = lower_hex(key.public_key());
  const std::uint64_t ts = engine.backend.next_ts();
  // The key signs its own public half, which shows that the sender holds the secret one.
  const std::string sig = sign_hex(key, fmt::format("brennic1|pair|{}|{}", public_key, ts));

  HttpRequest request;
  request.method = "POST";
  request.url = engine.backend.base_url() + "/v1/node/pairing";
  request.headers = {{"content-type", "application/json"}};
  request.body = write_body(Json{{"name", cleaned},
                                 {"os", kPlatform},
                                 {"publicKey", public_key},
                                 {"sig", sig},
                                 {"ts", ts},
                                 {"version", kVersion}});
  auto reply = send_request(engine.backend, request, &reply_shape(Reply::pairing_started));
  auto started = reply ? read_pairing_started(*reply)
                       : std::expected<PairingStarted, ApiError>(std::unexpect, reply.error());
  // Slot and status are still untouched here, so a failed start leaves an earlier pairing as it
  // was.
  if (!started) return std::unexpected(started.error());

  // Filled before started is moved into the slot below.
  PairingInfo info{started->userCode, started->verifyUrl, started->expiresAt};
  {
    std::lock_guard lock(engine.pairing_mutex);
    // Replaces a pairing that is already there; its poller finds a different id at its next look
    // and ends.
    engine.pairing_slot.emplace(PendingPairing{std::move(key), std::move(*started)});
  }
  {
    std::unique_lock lock(engine.status_mutex);
    engine.status.state = "pairing";
    engine.status.pairing = info;
  }
  return info;
}

namespace {

enum class Slot { ours, empty, other };

// The answer holds only for the moment of the call, as the lock is gone on return. Clearing the
// slot therefore goes through end_pairing, which compares and resets under one lock.
Slot slot_holds(Engine& engine, const std::string& pairing_id) {
  std::lock_guard lock(engine.pairing_mutex);
  if (!engine.pairing_slot) return Slot::empty;
  return engine.pairing_slot->started.pairingId == pairing_id ? Slot::ours : Slot::other;
}

// Ends the pairing in the slot unless a newer one has taken its place.
bool end_pairing(Engine& engine, const std::string& pairing_id) {
  std::lock_guard lock(engine.pairing_mutex);
  // An empty slot gives true as well: there is no newer pairing to protect.
  if (engine.pairing_slot && engine.pairing_slot->started.pairingId != pairing_id) return false;
  engine.pairing_slot.reset();
  return true;
}

}  // namespace

// Keeps the service's wish between 2 seconds and a day: 0 becomes 2, 100000 becomes 86400.
std::chrono::seconds poll_interval(std::uint64_t poll_seconds) {
  constexpr std::uint64_t kLeast = 2;
  constexpr std::uint64_t kMost = 24 * 60 * 60;
  // Clamped while still unsigned: converted first, 2^63 and more would turn negative.
  return std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::clamp(poll_seconds, kLeast, kMost)));
}

PairingOutcome poll_pairing(std::shared_ptr<Engine> engine, const PollWait& wait) {
  using Kind = PairingOutcome::Kind;
  std::optional<PendingPairing> copy;
  {
    std::lock_guard lock(engine->pairing_mutex);
    if (!engine->pairing_slot) return {Kind::ended, {}};
    // A copy with a cloned key lets the polling run without the lock, while begin_pairing is free
    // to replace the slot.
    copy.emplace(PendingPairing{engine->pairing_slot->key.clone(), engine->pairing_slot->started});
  }
  const PairingStarted& started = copy->started;
  const std::chrono::seconds interval = poll_interval(started.pollSeconds);

  HttpRequest poll;
  poll.url =
      engine->backend.base_url() + "/v1/node/pairing/" + encode_path_segment(started.pairingId);
  poll.headers = {{"x-node-poll", started.pollToken}};

  for (;;) {
    // The wait comes before the first request too. The slot is looked at after it, because the
    // user may have cancelled meanwhile.
    if (wait) {
      wait(interval);
    } else {
      std::this_thread::sleep_for(interval);
    }
    // Cancelled or replaced.
    if (slot_holds(*engine, started.pairingId) != Slot::ours) return {Kind::ended, {}};

    auto reply = send_request(engine->backend, poll, &reply_shape(Reply::poll_answer));
    auto answer = reply ? read_poll_answer(*reply)
                        : std::expected<PollAnswer, ApiError>(std::unexpect, reply.error());
    // The code stays on screen until the user cancels or starts again.
    if (!answer) return {Kind::poll_failed, format_api_error(answer.error())};

    if (answer->state == "connected") {
      // A terminal answer that arrives after a newer pairing began leaves that one alone.
      if (slot_holds(*engine, started.pairingId) == Slot::other) return {Kind::ended, {}};
      // The secret comes from the local copy; the requests carried only the public key.
      const Identity identity(answer->deviceId.value_or(""), answer->nodeToken.value_or(""),
                              copy->key.secret_hex(), answer->username);
      // Saved before anything is shown as connected, since a failure here has to lead back to the
      // connect screen.
      if (auto saved = engine->store->save(identity); !saved) {
        // Shown as waiting the user would wait for ever: say why and bring the connect
        // screen back, unless a newer pairing has taken this one's place meanwhile.
        push_event(*engine, "warn",
                   fmt::format("Identität nicht gespeichert: {}", saved.error().text));
        if (end_pairing(*engine, started.pairingId)) {
          std::unique_lock lock(engine->status_mutex);
          engine->status.state = "not_connected";
          engine->status.pairing.reset();
        }
        return {Kind::save_failed, saved.error().text};
      }
      // A newer pairing that arrived during the save keeps the slot and the display; the identity
      // stays stored.
      if (!end_pairing(*engine, started.pairingId)) return {Kind::ended, {}};
      {
        std::unique_lock lock(engine->status_mutex);
        engine->status.state = "syncing";
        engine->status.username = answer->username;
        engine->status.pairing.reset();
      }
      push_event(*engine, "ok", fmt::format("Verbunden als @{}", answer->username.value_or("")));
      return {Kind::connected, answer->username.value_or("")};
    }
    // Any other state goes round the loop again.
    if (answer->state == "expired" || answer->state == "claimed") {
      if (!end_pairing(*engine, started.pairingId)) return {Kind::ended, {}};
      std::unique_lock lock(engine->status_mutex);
      engine->status.state = "not_connected";
      engine->status.pairing.reset();
      return {answer->state == "expired" ? Kind::expired : Kind::claimed, {}};
    }
  }
}

}  // namespace brennic
