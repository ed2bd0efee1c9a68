/*
 * Answers the HTTP calls of nodes that pair, poll and send signed requests, and offers admin calls
 * that steer and inspect the same state. A pairing starts out pending; once connected it yields a
 * device, whose token and public key then authenticate the signed calls. In the node handlers an
 * injected failure wins over both a refusal and the real action, and the outcome goes through
 * `finish`, which logs it and sends it. Pairings, devices, challenges, failures and the log share
 * one mutex. Expiry, automatic confirmation and daily counters are brought up to date when a
 * request touches them, not by a timer.
 */
#include "node_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "brennic/backend.h"
#include "brennic/clock.h"
#include "brennic/verify.h"

namespace brennic::standin {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::uint64_t kDayMs = 24ULL * 60 * 60 * 1000;
// Two hex digits per byte, so 128 characters for a 64-byte signature.
constexpr std::size_t kSignatureHex = 2 * crypto_sign_BYTES;

// Why a request is turned down. Handlers keep it as a value instead of answering at once, because
// an injected failure may still replace it and the request has to be logged either way.
struct Refusal {
  int status;
  std::string_view code;
  std::string message;
};

// Compact output. With the `replace` handler, bytes that are not valid UTF-8 become U+FFFD; the
// default handler would throw, and replies can echo text taken from the request path.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The result has two characters per byte, so random_hex(8) gives 16. The bytes come from
// libsodium's generator, which fits them for tokens as well as for ids.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  return lower_hex(buffer);
}

// Uniform enough for picking heights: the modulo bias of 64 random bits is negligible.
std::uint64_t random_below(std::uint64_t bound) {
  // A bound of 0 gives 0 instead of dividing by zero. That also covers a caller's `top + 1` that
  // wraps round to 0.
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof(value));
  return bound == 0 ? 0 : value % bound;
}

// "ABCD-1234", without the letters I and O that read like digits.
std::string random_user_code() {
  // 24 letters and 10 digits in four places each give 24^4 * 10^4, about 3.3 billion codes.
  // `randombytes_uniform` draws without modulo bias.
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::string code;
  for (int i = 0; i < 4; ++i)
    code += kLetters[randombytes_uniform(kLetters.size())];
  code += '-';
  for (int i = 0; i < 4; ++i)
    code += static_cast<char>('0' + randombytes_uniform(10));
  return code;
}

// UTC with whole seconds; the milliseconds are cut off, not rounded. For example 90061999 becomes
// 1970-01-02T01:01:01Z. `gmtime_r` writes into the local `tm`, so threads do not share a buffer.
std::string iso_time(std::uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The request body as JSON; null when there is none or it is not JSON.
Json parse_body(std::string_view text) {
  if (text.empty()) return Json();
  auto doc = JsonDocument::parse(text);
  return doc ? doc->root() : Json();
}

// Whether the body is what the node writes: one compact object, keys in ascending byte order.
bool canonical_body(std::string_view text, const Json& body) {
  // A null body stands for no text, for text that did not parse and for a literal `null`. Of
  // these, just the empty text counts as canonical.
  if (body.is_null()) return text.empty();
  return body.is_object() && text == write_body(body);
}

// Null when the member is absent or not a string. The pointer leads into `body`, so it must not
// outlive it. On a value that is not an object `find` returns `end()`, so this gives null there
// too.
const std::string* string_member(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Takes just integers that were parsed as unsigned: -1 and 5.0 both give nullopt, as does a number
// in quotes.
std::optional<std::uint64_t> unsigned_member(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Checks a detached signature over the exact bytes of `text`. A signature of the wrong length or
// with bad hex counts as not holding, so callers need no separate error for it.
bool signature_holds(std::span<const std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key,
                     std::string_view text, std::string_view sig_hex) {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  if (sig_hex.size() != kSignatureHex || !decode_hex(sig_hex, sig)) return false;
  return crypto_sign_verify_detached(sig.data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), public_key.data()) == 0;
}

void send_admin_error(httplib::Response& res, int status, std::string message) {
  res.status = status;
  res.set_content(dump(Json{{"ok", false}, {"error", std::move(message)}}), std::string(kJson));
}

// `body` must be an object, or null, which the assignment turns into one. The status is left
// alone, so the server's default for a handled request applies.
void send_admin_ok(httplib::Response& res, Json body) {
  body["ok"] = true;
  res.set_content(dump(body), std::string(kJson));
}

// An admin body: empty means {}; otherwise it must be a JSON object.
std::expected<Json, std::string> admin_body(const httplib::Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json body = parse_body(req.body);
  if (!body.is_object()) return std::unexpected("the body must be a JSON object");
  return body;
}

// The names stand in the order of the `PairingState` values, so a new or moved state needs the
// same change here. A value past the end makes `at` throw instead of reading beyond the array.
std::string_view pairing_state_name(int state) {
  static constexpr std::array<std::string_view, 4> kNames = {"pending", "connected", "expired",
                                                             "claimed"};
  return kNames.at(static_cast<std::size_t>(state));
}

// Indexed by the `TokenState` value, with the same duty to keep both orders equal.
std::string_view token_state_name(int state) {
  static constexpr std::array<std::string_view, 4> kNames = {"valid", "revoked", "expired",
                                                             "logged_out"};
  return kNames.at(static_cast<std::size_t>(state));
}

}  // namespace

// Uses the real clock. The other constructor takes the clock as an argument, so that time can be
// driven from outside.
NodeService::NodeService(NodeOptions options, const ChainSource& chain)
    : NodeService(std::move(options), chain, now_ms) {}

NodeService::NodeService(NodeOptions options, const ChainSource& chain, Clock clock)
    : options_(std::move(options)), chain_(chain), clock_(std::move(clock)) {
  // `sodium_init` returns 1 when the library was set up before, for instance by an earlier
  // instance, so just a negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no random source: nothing here can work
}

// These names do more than label log entries: `admin_fail` accepts them as `path`, and
// `take_failure` compares against them. They must stay in the order of the `Endpoint` values.
std::string_view NodeService::endpoint_name(Endpoint endpoint) {
  static constexpr std::array<std::string_view, 7> kNames = {"pairing",   "poll",  "me",    "check",
                                                             "challenge", "alarm", "logout"};
  return kNames.at(static_cast<std::size_t>(endpoint));
}

// ---- state -------------------------------------------------------------------------------

NodeService::Pairing* NodeService::find_pairing_by_id(std::string_view id) {
  auto it = std::find_if(pairings_.begin(), pairings_.end(),
                         [&](const Pairing& p) { return p.id == id; });
  return it == pairings_.end() ? nullptr : &*it;
}

NodeService::Pairing* NodeService::find_pairing_by_code(std::string_view code) {
  // The newest first: an old, settled pairing may have drawn the same code.
  auto it = std::find_if(pairings_.rbegin(), pairings_.rend(),
                         [&](const Pairing& p) { return p.user_code == code; });
  return it == pairings_.rend() ? nullptr : &*it;
}

NodeService::Device* NodeService::find_device_by_token(std::string_view token) {
  // A request without the token header arrives here as an empty string, which must not match a
  // device.
  if (token.empty()) return nullptr;
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.token == token; });
  return it == devices_.end() ? nullptr : &*it;
}

NodeService::Device* NodeService::find_device_by_id(std::string_view id) {
  auto it =
      std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
  return it == devices_.end() ? nullptr : &*it;
}

// Brings a pending pairing up to date; other states are final here. Callers hold the mutex and
// call this before they read `state`, since no timer changes it.
void NodeService::settle(Pairing& pairing, std::uint64_t now) {
  if (pairing.state != PairingState::pending) return;
  if (options_.confirm_after) {
    // `confirm_after` is in seconds. Created at 1000000 with 5 seconds, the pairing is due at
    // 1005000. What counts is whether the due time lies before the expiry, not whether `now` does:
    // a first look long after the expiry still connects it, as it would have been connected in
    // time. `connected_ms` is then the time of that look.
    const std::uint64_t due = pairing.created_ms + *options_.confirm_after * 1000;
    if (due <= now && due < pairing.expires_ms) return connect(pairing, now);
  }
  if (now >= pairing.expires_ms) pairing.state = PairingState::expired;
}

// Turns a pairing into a device with a fresh id and token. State and `device_id` are set together,
// and `get_poll` relies on that when it looks up the device of a connected pairing without a null
// check.
void NodeService::connect(Pairing& pairing, std::uint64_t now) {
  Device device;
  device.id = "dev-" + random_hex(8);
  device.token = "nt-" + random_hex(24);
  device.pairing_id = pairing.id;
  device.public_key = pairing.public_key;
  // The pairing request was the key's first signed message.
  device.last_ts = pairing.ts;
  device.connected_ms = now;
  device.day = now / kDayMs;
  pairing.state = PairingState::connected;
  pairing.device_id = device.id;
  devices_.push_back(std::move(device));
}

// Starts the daily counters again when the day number has changed. Days are counted from the
// clock's zero in steps of 86400000 ms, so they turn at midnight UTC. Call it before reading or
// raising the counters, or yesterday's numbers leak into today.
void NodeService::roll_day(Device& device, std::uint64_t now) const {
  if (now / kDayMs == device.day) return;
  device.day = now / kDayMs;
  device.challenges_total = 0;
  device.challenges_ok = 0;
}

// Uses up one injected failure for this endpoint. The first match in the order of insertion wins,
// so an earlier "*" goes before a later entry for the exact name. An entry with count 2 fails two
// requests and is then removed.
std::optional<NodeService::Failure> NodeService::take_failure(Endpoint endpoint) {
  const auto name = endpoint_name(endpoint);
  auto it = std::find_if(failures_.begin(), failures_.end(),
                         [&](const Failure& f) { return f.path == "*" || f.path == name; });
  if (it == failures_.end()) return std::nullopt;
  // Copied first, because the erase below destroys the entry. The count cannot wrap below zero:
  // `admin_fail` does not store entries with count 0.
  Failure taken = *it;
  if (--it->count == 0) failures_.erase(it);
  return taken;
}

// Appends one log entry; the caller holds the mutex. `code` is filled just for a status outside
// 200..299 whose reply has a string `code`, and is null otherwise.
void NodeService::record(Endpoint endpoint, const httplib::Request& req, const Json& body,
                         bool verified, const Outcome& outcome, std::uint64_t now) {
  Json code;
  if ((outcome.status < 200 || outcome.status > 299) && outcome.reply.is_object()) {
    if (const auto* text = string_member(outcome.reply, "code")) code = *text;
  }
  received_.push_back(Json{{"endpoint", endpoint_name(endpoint)},
                           {"path", req.path},
                           {"body", body},
                           {"canonical", canonical_body(req.body, body)},
                           {"verified", verified},
                           {"status", outcome.status},
                           {"code", std::move(code)},
                           {"reply", outcome.bare ? Json() : outcome.reply},
                           {"time", now}});
  // The log is bounded: past the limit the oldest entry goes, so a long run does not grow without
  // end.
  if (received_.size() > kMaxReceived) received_.pop_front();
}

// The common end of the node handlers, called with the mutex held. That way the log order matches
// the order in which requests changed the state. A bare outcome sets the status and no content.
void NodeService::finish(Endpoint endpoint, const httplib::Request& req, const Json& body,
                         bool verified, const Outcome& outcome, std::uint64_t now,
                         httplib::Response& res) {
  record(endpoint, req, body, verified, outcome, now);
  res.status = outcome.status;
  if (!outcome.bare) res.set_content(dump(outcome.reply), std::string(kJson));
}

// Returns a copy made under the lock, so the caller can turn it into text after the lock is
// released.
Json NodeService::received() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& entry : received_)
    out.push_back(entry);
  return out;
}

// Lists the pairings as they stand now. Although it serves a GET, it changes state: `settle` may
// expire a pairing or connect it and create its device, and `roll_day` may reset counters.
Json NodeService::pairings() {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (auto& p : pairings_) {
    settle(p, now);
    Json entry{{"pairingId", p.id},
               {"userCode", p.user_code},
               {"pollToken", p.poll_token},
               {"state", pairing_state_name(static_cast<int>(p.state))},
               {"name", p.name},
               {"os", p.os},
               {"version", p.version},
               {"publicKey", p.public_key_hex},
               {"createdAt", p.created_ms},
               {"expiresAt", iso_time(p.expires_ms)},
               {"device", nullptr}};
    // A pairing that has not connected has no device id to match, as the ids made here start with
    // "dev-", and its `device` stays null.
    if (Device* d = find_device_by_id(p.device_id)) {
      roll_day(*d, now);
      entry["device"] =
          Json{{"deviceId", d->id},
               {"nodeToken", d->token},
               {"token", token_state_name(static_cast<int>(d->token_state))},
               {"lastTs", d->last_ts},
               {"checks", d->checks},
               {"challengesToday", {{"ok", d->challenges_ok}, {"total", d->challenges_total}}}};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- node requests -----------------------------------------------------------------------

void NodeService::post_pairing(const httplib::Request& req, httplib::Response& res) {
  // Validation and the signature check use just the request and locals, so they run before the
  // lock is taken and do not hold up other requests.
  const std::uint64_t now = clock_();
  const Json body = parse_body(req.body);
  std::optional<Refusal> refusal;
  bool verified = false;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  const std::string* public_hex = nullptr;
  std::optional<std::uint64_t> ts;

  if (!body.is_object()) {
    refusal = Refusal{400, "BAD_REQUEST", "the body must be a JSON object"};
  } else {
    public_hex = string_member(body, "publicKey");
    ts = unsigned_member(body, "ts");
    const std::string* sig = string_member(body, "sig");
    // The first failing key in this order names the error. The later steps dereference the
    // pointers without a check and may do so because each is guarded by `!refusal`.
    for (const char* key : {"name", "os", "publicKey", "sig", "version"}) {
      if (!refusal && string_member(body, key) == nullptr) {
        refusal = Refusal{400, "BAD_REQUEST", fmt::format("`{}` must be a string", key)};
      }
    }
    if (!refusal && !ts) refusal = Refusal{400, "BAD_REQUEST", "`ts` must be an unsigned integer"};
    if (!refusal &&
        (public_hex->size() != 2 * public_key.size() || !decode_hex(*public_hex, public_key))) {
      refusal = Refusal{400, "BAD_REQUEST", "`publicKey` must be 64 hex characters"};
    }
    if (!refusal) {
      // The text contains the key's hex exactly as it was sent, not a normalised form: a node that
      // sends upper-case digits must sign upper-case digits too. With ts 1700 the text ends in
      // "|1700".
      verified =
          signature_holds(public_key, fmt::format("brennic1|pair|{}|{}", *public_hex, *ts), *sig);
      if (!verified) refusal = Refusal{401, "BAD_SIGNATURE", "the signature does not verify"};
    }
  }

  std::lock_guard lock(mutex_);
  Outcome out;
  // Taken even when the request would be refused, so an injected failure is used up by the next
  // request whatever its content. No pairing is created in that case.
  if (auto failure = take_failure(Endpoint::pairing)) {
    out = Outcome{failure->status, failure->reply, failure->bare};
  } else if (refusal) {
    out = Outcome{refusal->status, Json{{"code", refusal->code}, {"message", refusal->message}}};
  } else {
    Pairing p;
    p.id = "pair-" + random_hex(8);
    // Draws again until no stored pairing has the code, since the admin calls find a pairing by
    // its code alone. `admin_pairing` upper-cases what it looks up, so `code_prefix` must not
    // contain lower-case letters.
    do {
      p.user_code = options_.code_prefix + random_user_code();
    } while (find_pairing_by_code(p.user_code) != nullptr);
    p.poll_token = "poll-" + random_hex(16);
    p.name = *string_member(body, "name");
    p.os = *string_member(body, "os");
    p.version = *string_member(body, "version");
    p.public_key_hex = *public_hex;
    p.public_key = public_key;
    p.ts = *ts;
    p.created_ms = now;
    p.expires_ms = now + kPairingLifetimeMs;
    out.reply =
        Json{{"pairingId", p.id},
             {"userCode", p.user_code},
             {"pollToken", p.poll_token},
             {"verifyUrl", fmt::format("{}knoten/verbinden?code={}", kVerifyPrefix, p.user_code)},
             {"expiresAt", iso_time(p.expires_ms)},
             {"pollSeconds", options_.poll_seconds}};
    // Moved last, because the reply above still reads from `p`.
    pairings_.push_back(std::move(p));
  }
  finish(Endpoint::pairing, req, body, verified, out, now, res);
}

// Tells a node how its pairing stands. The id in the path picks the pairing and the poll token in
// the header proves the right to see it. An injected failure comes before `settle`, so such a poll
// leaves the pairing as it was.
void NodeService::get_poll(const httplib::Request& req, httplib::Response& res) {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  Pairing* p = find_pairing_by_id(req.matches[1].str());
  const bool verified = p != nullptr && req.has_header("x-node-poll") &&
                        req.get_header_value("x-node-poll") == p->poll_token;
  Outcome out;
  if (auto failure = take_failure(Endpoint::poll)) {
    out = Outcome{failure->status, failure->reply, failure->bare};
  } else if (p == nullptr) {
    out = Outcome{404, Json{{"code", "PAIRING_UNKNOWN"}, {"message", "no such pairing"}}};
  } else if (!verified) {
    out = Outcome{401, Json{{"code", "POLL_TOKEN_INVALID"}, {"message", "wrong x-node-poll"}}};
  } else {
    settle(*p, now);
    out.reply = Json{{"state", pairing_state_name(static_cast<int>(p->state))}};
    // The device's token is handed out just in this state. A pairing that was claimed or has
    // expired reports its state alone.
    if (p->state == PairingState::connected) {
      const Device* d = find_device_by_id(p->device_id);
      out.reply["deviceId"] = d->id;
      out.reply["nodeToken"] = d->token;
      out.reply["username"] = options_.username.empty() ? Json() : Json(options_.username);
    }
  }
  finish(Endpoint::poll, req, Json(), verified, out, now, res);
}

// The shared path of the five signed endpoints. Refusals are tried in a fixed order: token (401),
// form of the body (400), signature (401), timestamp (409). The first one found is kept, and the
// action runs just when there is none.
void NodeService::signed_call(Endpoint endpoint, const httplib::Request& req,
                              httplib::Response& res) {
  const std::uint64_t now = clock_();
  const Json body = parse_body(req.body);
  // Just the challenge route has a capture group, so the other endpoints must not read
  // `matches[1]`.
  const std::string challenge_id = endpoint == Endpoint::challenge ? req.matches[1].str() : "";

  std::lock_guard lock(mutex_);
  Device* device = find_device_by_token(req.get_header_value("x-node-token"));
  std::optional<Refusal> refusal;
  // Revoked and logged-out tokens get the same answer as an unknown one; an expired token has a
  // code of its own.
  if (device == nullptr || device->token_state == TokenState::revoked ||
      device->token_state == TokenState::logged_out) {
    refusal = Refusal{401, "NODE_TOKEN_INVALID", "the node token is not valid"};
  } else if (device->token_state == TokenState::expired) {
    refusal = Refusal{401, "NODE_TOKEN_EXPIRED", "the node token has expired"};
  }

  // The signed text is built from the body as received, in the order the node signs it.
  std::expected<Signed, std::string> fields = std::unexpected("the body must be a JSON object");
  if (body.is_object()) {
    const std::string* sig = string_member(body, "sig");
    const auto ts = unsigned_member(body, "ts");
    const std::string* ledger = string_member(body, "ledger");
    const std::string* head = string_member(body, "headHash");
    const std::string* kind = string_member(body, "kind");
    const std::string* result = string_member(body, "result");
    const auto height = unsigned_member(body, "height");
    // Empty for an unknown token. The text built from it is not verified then, because `verified`
    // needs a device.
    const std::string device_id = device != nullptr ? device->id : "";
    if (sig == nullptr) {
      fields = std::unexpected("`sig` must be a string");
    } else if (!ts) {
      fields = std::unexpected("`ts` must be an unsigned integer");
    } else {
      switch (endpoint) {
        case Endpoint::me:
          fields = Signed{fmt::format("brennic1|me|{}|{}", device_id, *ts), *sig, *ts};
          break;
        case Endpoint::logout:
          fields = Signed{fmt::format("brennic1|logout|{}|{}", device_id, *ts), *sig, *ts};
          break;
        case Endpoint::check:
          if (ledger == nullptr || head == nullptr || !height) {
            fields = std::unexpected("check needs `ledger`, `headHash` and `height`");
          } else {
            // For example "brennic1|check|dev-ab|main|12|<head>|1700". The order of the fields is
            // part of the protocol: swap two and correctly signed requests fail.
            fields = Signed{fmt::format("brennic1|check|{}|{}|{}|{}|{}", device_id, *ledger,
                                        *height, *head, *ts),
                            *sig, *ts};
          }
          break;
        case Endpoint::challenge:
          if (result == nullptr) {
            fields = std::unexpected("`result` must be a string");
          } else {
            // The challenge id comes from the path, not from the body, so the signature ties the
            // result to the address it was posted to.
            fields = Signed{
                fmt::format("brennic1|answer|{}|{}|{}|{}", device_id, challenge_id, *result, *ts),
                *sig, *ts};
          }
          break;
        case Endpoint::alarm: {
          const auto blocks = body.find("blocks");
          if (ledger == nullptr || kind == nullptr || !height ||
              string_member(body, "details") == nullptr) {
            // `details` has to be there as a string but is not part of the signed text; `blocks`
            // may be left out, and when present must be an array.
            fields = std::unexpected("alarm needs `ledger`, `height`, `kind` and `details`");
          } else if (blocks != body.end() && !blocks->is_array()) {
            fields = std::unexpected("`blocks` must be an array");
          } else {
            fields = Signed{fmt::format("brennic1|alarm|{}|{}|{}|{}|{}", device_id, *ledger,
                                        *height, *kind, *ts),
                            *sig, *ts};
          }
          break;
        }
        // The routes pass just the five cases above. Another endpoint would keep the starting
        // error and be refused.
        default:
          break;
      }
    }
  }
  // Checked also for a refused token, so the record shows whether the node signed correctly.
  const bool verified =
      device != nullptr && fields && signature_holds(device->public_key, fields->text, fields->sig);
  if (!refusal && !fields) refusal = Refusal{400, "BAD_REQUEST", fields.error()};
  if (!refusal && !verified) {
    refusal = Refusal{401, "BAD_SIGNATURE", "the signature does not verify"};
  }
  // `fields` holds a value here, as a missing one has already set a refusal. Equal counts as
  // stale: after 1000 a second 1000 is refused and 1001 passes, so a request that was accepted
  // cannot be repeated.
  if (!refusal && fields->ts <= device->last_ts) {
    refusal =
        Refusal{409, "STALE_TS",
                fmt::format("ts must be above {}, the last one of this device", device->last_ts)};
  }

  Outcome out;
  // Comes before `last_ts` is raised. After an injected failure the node may therefore send the
  // same request again with the same timestamp.
  if (auto failure = take_failure(endpoint)) {
    out = Outcome{failure->status, failure->reply, failure->bare};
  } else if (refusal) {
    out = Outcome{refusal->status, Json{{"code", refusal->code}, {"message", refusal->message}}};
  } else {
    device->last_ts = fields->ts;
    switch (endpoint) {
      case Endpoint::me:
        out = me(*device, now);
        break;
      case Endpoint::check:
        out = check(*device, body, now);
        break;
      case Endpoint::challenge:
        out = answer(*device, challenge_id, body, now);
        break;
      case Endpoint::alarm:
        // An alarm changes nothing but `last_ts`; its content is kept in the log entry that
        // `finish` writes.
        out.reply = Json::object();
        break;
      case Endpoint::logout:
        device->token_state = TokenState::logged_out;
        out.reply = Json::object();
        break;
      default:
        break;
    }
  }
  finish(endpoint, req, body, verified, out, now, res);
}

// Reports today's figures for one device, and how many devices hold a valid token.
NodeService::Outcome NodeService::me(Device& device, std::uint64_t now) {
  roll_day(device, now);
  // Counts from midnight UTC or from the connection, whichever is later. Connected at 22:00
  // yesterday and asked at 01:30 today, it gives 90 minutes and 1 boost hour. `roll_day` must run
  // first, since `device.day` gives the midnight. If the clock was set back behind the start, the
  // unsigned difference would wrap; the comparison below gives 0 instead.
  const std::uint64_t since = std::max(device.connected_ms, device.day * kDayMs);
  const std::uint64_t minutes = now > since ? (now - since) / 60'000 : 0;
  const auto active = std::count_if(devices_.begin(), devices_.end(), [](const Device& d) {
    return d.token_state == TokenState::valid;
  });
  return Outcome{
      200,
      Json{
          {"username", options_.username.empty() ? Json() : Json(options_.username)},
          {"todayMinutes", minutes},
          {"challengesToday", {{"ok", device.challenges_ok}, {"total", device.challenges_total}}},
          {"network", {{"active", active}}},
          {"boostHoursToday", minutes / 60},
          {"reward",
           {{"boostPercent", 25}, {"cpCapPerDay", 120}, {"minHoursPerDay", 4}, {"payout", true}}}}};
}

// Compares the node's head with the register and now and then attaches a challenge. The members
// are dereferenced unchecked because `signed_call` has already refused bodies that lack them.
NodeService::Outcome NodeService::check(Device& device, const Json& body, std::uint64_t now) {
  const std::string& ledger = *string_member(body, "ledger");
  const std::string& head = *string_member(body, "headHash");
  const std::uint64_t height = *unsigned_member(body, "height");
  const auto tip = chain_.chain_height(ledger);
  const auto hash = tip ? chain_.chain_hash(ledger, height) : std::nullopt;
  // False also when the ledger is unknown or no hash is served for that height; the reply names
  // the same reason for these cases.
  const bool accepted = hash && *hash == head;

  Json reply{{"accepted", accepted},
             {"serverTip", tip ? Json(*tip) : Json()},
             {"nextInSeconds", options_.next_check}};
  if (!accepted) reply["reason"] = "hash_mismatch";

  ++device.checks;
  const std::uint64_t every = options_.challenge_every;
  // The count was just raised, so the first check draws a challenge: with `every` at 3 these are
  // checks 1, 4, 7. Zero turns challenges off. If the ledger has no tip on such a turn, the turn
  // passes without a challenge and is not made up. A check that was not accepted can draw one too.
  if (tip && every > 0 && (device.checks - 1) % every == 0) {
    // Heights the node says it holds and the register serves, at most kChallengeSpan of them.
    const std::uint64_t top = std::min(height, *tip);
    PendingChallenge c;
    c.device_id = device.id;
    c.ledger = ledger;
    // Say the node reports 12 and the tip is 10: `top` is 10, and a draw of 3 from 0..10 makes
    // `to` 7. A second draw of 2 makes `from` 5, so heights 5, 6 and 7 are asked for. A draw above
    // 7 is cut to 7, which starts the range at 0 instead of wrapping.
    c.to = top - random_below(top + 1);
    c.from = c.to - std::min(c.to, random_below(kChallengeSpan));
    c.nonce = random_hex(32);
    std::string id;
    do {
      id = "ch-" + random_hex(8);
    } while (challenges_.contains(id));
    reply["challenge"] =
        Json{{"id", id}, {"ledger", ledger}, {"from", c.from}, {"to", c.to}, {"nonce", c.nonce}};
    // Before the increment, so that the new challenge counts toward today.
    roll_day(device, now);
    ++device.challenges_total;
    // Stored last: the reply above still needs `id` and `c`, which are moved from here.
    challenges_.emplace(std::move(id), std::move(c));
  }
  return Outcome{200, std::move(reply)};
}

// The SHA-256 a correct node must arrive at: the nonce first, then the block hashes from `from` to
// `to`, both ends included, in ascending order. Raw bytes are hashed, not hex text. The result is
// nullopt if the nonce is malformed, or a block hash is missing or malformed.
std::optional<std::string> NodeService::expected_digest(const PendingChallenge& c) const {
  std::vector<std::uint8_t> nonce(c.nonce.size() / 2);
  if (c.nonce.size() % 2 != 0 || !decode_hex(c.nonce, nonce)) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, nonce.data(), nonce.size());
  for (std::uint64_t h = c.from; h <= c.to; ++h) {
    const auto hash = chain_.chain_hash(c.ledger, h);
    Digest raw{};
    if (!hash || hash->size() != 2 * raw.size() || !decode_hex(*hash, raw)) return std::nullopt;
    crypto_hash_sha256_update(&state, raw.data(), raw.size());
  }
  Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return lower_hex(digest);
}

// Judges the result of a challenge. `signed_call` has already made sure that `result` is a string.
NodeService::Outcome NodeService::answer(Device& device, std::string_view id, const Json& body,
                                         std::uint64_t now) {
  auto it = challenges_.find(id);
  // A challenge given to another device gets the same answer as one that does not exist.
  if (it == challenges_.end() || it->second.device_id != device.id) {
    return Outcome{404, Json{{"code", "CHALLENGE_UNKNOWN"}, {"message", "no such challenge"}}};
  }
  PendingChallenge& c = it->second;
  // Entries stay in the map after an answer, so repeating a right one gets 409 here instead of 404
  // and cannot raise the counter twice.
  if (c.ok) {
    return Outcome{409, Json{{"code", "CHALLENGE_ANSWERED"}, {"message", "answered before"}}};
  }
  // Computed when the answer arrives, so it follows the register as it stands then. The comparison
  // is on text and the digest is in lower case, so a result in upper-case hex does not match.
  // Without a digest the answer counts as wrong.
  const auto expected = expected_digest(c);
  const bool ok = expected && *expected == *string_member(body, "result");
  c.ok = ok;
  // The success counts toward the day of the answer, while the total was raised on the day the
  // challenge was issued.
  roll_day(device, now);
  if (ok) ++device.challenges_ok;
  return Outcome{200, Json{{"ok", ok}}};
}

// ---- admin -------------------------------------------------------------------------------

void NodeService::admin_pairing(const httplib::Request& req, httplib::Response& res,
                                PairingState to) {
  std::string code = req.matches[1].str();
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  Pairing* p = find_pairing_by_code(code);
  if (p == nullptr) return send_admin_error(res, 404, fmt::format("no pairing `{}`", code));
  // Time comes first: a pairing past its lifetime is answered with 409 and not confirmed, and one
  // whose automatic confirmation is due connects here, after which expiring it gives 409.
  settle(*p, now);
  // Confirming twice is allowed and returns the same device again. Expiring or claiming a second
  // time is a conflict.
  if (p->state != PairingState::pending && !(p->state == to && to == PairingState::connected)) {
    return send_admin_error(
        res, 409,
        fmt::format("pairing `{}` is {}", code, pairing_state_name(static_cast<int>(p->state))));
  }
  if (p->state == PairingState::pending) {
    // Connecting has to go through `connect`, which creates the device; setting the state alone
    // would leave a connected pairing without one.
    if (to == PairingState::connected) {
      connect(*p, now);
    } else {
      p->state = to;
    }
  }
  Json reply{{"pairingId", p->id},
             {"userCode", p->user_code},
             {"state", pairing_state_name(static_cast<int>(p->state))}};
  if (const Device* d = find_device_by_id(p->device_id)) {
    reply["deviceId"] = d->id;
    reply["nodeToken"] = d->token;
  }
  send_admin_ok(res, std::move(reply));
}

// Sets the token state of one device, or of all devices when `deviceId` is left out. An unknown
// member is an error, so that a misspelt `deviceId` does not hit all of them.
void NodeService::admin_tokens(const httplib::Request& req, httplib::Response& res, TokenState to) {
  auto body = admin_body(req);
  if (!body) return send_admin_error(res, 400, body.error());
  std::optional<std::string> only;
  for (const auto& [key, value] : body->items()) {
    if (key != "deviceId")
      return send_admin_error(res, 400, fmt::format("unknown member `{}`", key));
    if (!value.is_string()) return send_admin_error(res, 400, "`deviceId` must be a string");
    only = value.get<std::string>();
  }
  std::lock_guard lock(mutex_);
  if (only && find_device_by_id(*only) == nullptr) {
    return send_admin_error(res, 404, fmt::format("no device `{}`", *only));
  }
  std::uint64_t changed = 0;
  for (auto& d : devices_) {
    if (only && d.id != *only) continue;
    // A logged-out token stays ended; a revoked one is not brought back by expiring it.
    if (d.token_state == TokenState::logged_out || d.token_state == TokenState::revoked) continue;
    // Skipped so that `changed` counts real changes. With one valid, one expired and one revoked
    // token, expiring reports 1, while revoking reports 2.
    if (d.token_state == to) continue;
    d.token_state = to;
    ++changed;
  }
  send_admin_ok(res, Json{{"changed", changed}});
}

// Queues failures that later node requests run into, or clears them. The whole body is checked
// before the lock is taken, so a bad member leaves the queue unchanged.
void NodeService::admin_fail(const httplib::Request& req, httplib::Response& res) {
  auto body = admin_body(req);
  if (!body) return send_admin_error(res, 400, body.error());
  Failure f;
  std::string code = "INJECTED";
  std::string message = "injected failure";
  std::optional<Json> reply;
  for (const auto& [key, value] : body->items()) {
    if (key == "path") {
      if (!value.is_string()) return send_admin_error(res, 400, "`path` must be a string");
      f.path = value.get<std::string>();
      bool known = f.path == "*";
      // Walks the endpoints by number, which needs their values to run from 0 without gaps and
      // `logout` to be the last. An endpoint added after it would be rejected here.
      for (int e = 0; e <= static_cast<int>(Endpoint::logout); ++e)
        known = known || endpoint_name(static_cast<Endpoint>(e)) == f.path;
      if (!known) {
        return send_admin_error(
            res, 400,
            fmt::format("`path` must be pairing, poll, me, check, challenge, alarm, logout "
                        "or *, not `{}`",
                        f.path));
      }
    } else if (key == "status") {
      // The range is checked on the 64-bit value, before the cast to int could cut off a huge
      // number.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 100 ||
          value.get<std::uint64_t>() > 599) {
        return send_admin_error(res, 400, "`status` must be a number 100..599");
      }
      f.status = static_cast<int>(value.get<std::uint64_t>());
    } else if (key == "count") {
      if (!value.is_number_unsigned()) {
        return send_admin_error(res, 400, "`count` must be an unsigned integer");
      }
      f.count = value.get<std::uint64_t>();
    } else if (key == "code" || key == "message") {
      if (!value.is_string())
        return send_admin_error(res, 400, fmt::format("`{}` must be a string", key));
      (key == "code" ? code : message) = value.get<std::string>();
    } else if (key == "reply") {
      reply = value;
    } else if (key == "bare") {
      if (!value.is_boolean()) return send_admin_error(res, 400, "`bare` must be a boolean");
      f.bare = value.get<bool>();
    } else {
      return send_admin_error(res, 400, fmt::format("unknown member `{}`", key));
    }
  }
  if (f.path.empty()) return send_admin_error(res, 400, "`path` is missing");
  // A given `reply` replaces the whole body, and `code` and `message` then have no effect.
  f.reply = reply ? std::move(*reply) : Json{{"code", code}, {"message", message}};

  std::lock_guard lock(mutex_);
  // Count 0 clears instead of adding: "*" empties the queue, while a name removes just the entries
  // stored under that name and leaves those for "*".
  if (f.count == 0) {
    std::erase_if(failures_, [&](const Failure& g) { return f.path == "*" || g.path == f.path; });
  } else {
    // Entries for the same path are not merged; they take effect one after the other.
    failures_.push_back(std::move(f));
  }
  // Built after the change and under the same lock, so the caller sees the queue that results from
  // this call.
  Json pending = Json::array();
  for (const auto& g : failures_)
    pending.push_back(Json{{"path", g.path}, {"status", g.status}, {"count", g.count}});
  send_admin_ok(res, Json{{"failures", std::move(pending)}});
}

// ---- routes ------------------------------------------------------------------------------

void NodeService::install(httplib::Server& server) {
  server.Post("/v1/node/pairing", [this](const auto& req, auto& res) { post_pairing(req, res); });
  server.Get(R"(/v1/node/pairing/([^/]+))",
             [this](const auto& req, auto& res) { get_poll(req, res); });
  const std::array<std::pair<const char*, Endpoint>, 5> signed_routes = {{
      {"/v1/node/me", Endpoint::me},
      {"/v1/node/check", Endpoint::check},
      {R"(/v1/node/challenge/([^/]+))", Endpoint::challenge},
      {"/v1/node/alarm", Endpoint::alarm},
      {"/v1/node/logout", Endpoint::logout},
  }};
  for (const auto& [pattern, endpoint] : signed_routes) {
    // `endpoint` is captured by value, because the table it comes from is gone when the handler
    // runs.
    server.Post(pattern,
                [this, endpoint](const auto& req, auto& res) { signed_call(endpoint, req, res); });
  }
  // Anything else under the node service's address answers as the service does.
  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(dump(Json{{"code", "NOT_FOUND"}, {"message", "no such endpoint"}}),
                    std::string(kJson));
  };
  // These must come after the real routes: the server tries patterns in the order they were
  // registered, so placed earlier they would swallow the calls above.
  server.Get(R"(/v1/node/.*)", not_found);
  server.Post(R"(/v1/node/.*)", not_found);

  server.Post(R"(/admin/confirm/([^/]+))", [this](const auto& req, auto& res) {
    admin_pairing(req, res, PairingState::connected);
  });
  server.Post(R"(/admin/expire/([^/]+))", [this](const auto& req, auto& res) {
    admin_pairing(req, res, PairingState::expired);
  });
  server.Post(R"(/admin/claim/([^/]+))", [this](const auto& req, auto& res) {
    admin_pairing(req, res, PairingState::claimed);
  });
  server.Post("/admin/revoke",
              [this](const auto& req, auto& res) { admin_tokens(req, res, TokenState::revoked); });
  server.Post("/admin/expire-token",
              [this](const auto& req, auto& res) { admin_tokens(req, res, TokenState::expired); });
  server.Post("/admin/fail", [this](const auto& req, auto& res) { admin_fail(req, res); });
  // `received` and `pairings` lock the mutex themselves, so the handler must not hold it when it
  // calls them.
  server.Get("/admin/received", [this](const auto&, auto& res) {
    res.set_content(dump(received()), std::string(kJson));
  });
  server.Delete("/admin/received", [this](const auto&, auto& res) {
    std::size_t removed = 0;
    {
      // Counting and clearing share one lock, so an entry logged in between cannot vanish
      // uncounted. The block ends the lock before the reply is built.
      std::lock_guard lock(mutex_);
      removed = received_.size();
      received_.clear();
    }
    send_admin_ok(res, Json{{"removed", removed}});
  });
  server.Get("/admin/pairings", [this](const auto&, auto& res) {
    res.set_content(dump(pairings()), std::string(kJson));
  });
}

}  // namespace brennic::standin
