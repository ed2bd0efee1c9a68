/*
 * Sends the node's requests to the register's service and turns the replies into typed records or
 * an ApiError. node_post builds a request, exchange sends it, and the status decides: a 2xx body
 * goes on as a parsed value, while any other status becomes a Refused. The read functions then
 * turn such a value into a record and stop at the first bad field. Parse shapes and readers share
 * the field-name arrays, and the readers address each field by its index there. When a refusal
 * shows that the node token is lost, handle_auth_loss removes the stored identity and resets the
 * status.
 */
#include "brennic/backend.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "brennic/engine.h"
#include "brennic/verify.h"

namespace brennic {

// ---- ApiError ----------------------------------------------------------------------------

std::string format_api_error(const ApiError& error) {
  // A refusal prints as its status and code, without its message. std::get below throws for any
  // alternative but Failed, so a further kind of error would need its own branch here.
  if (const auto* refused = std::get_if<Refused>(&error)) {
    return format_status(refused->status) + " " + refused->code;
  }
  return format_backend_error(std::get<Failed>(error).error);
}

// Goes by the refusal's code alone: a Failed is never an auth loss, and neither is a refusal with
// another code, whatever its HTTP status.
bool is_auth_loss(const ApiError& error) {
  const auto* refused = std::get_if<Refused>(&error);
  return refused != nullptr &&
         (refused->code == "NODE_TOKEN_INVALID" || refused->code == "NODE_TOKEN_EXPIRED");
}

// ---- reply records -----------------------------------------------------------------------

namespace {

// Returns std::unexpected rather than a full result, so that the one helper serves readers of
// every record type.
std::unexpected<ApiError> decode_failure(std::string text) {
  return std::unexpected(ApiError(Failed{DecodeError{std::move(text)}}));
}

// Moves a successful read into `out`; a fault is kept in `error` and stops the chain.
template <typename T>
bool take(std::expected<T, std::string> read, T& out, std::string& error) {
  // The bool lets callers chain reads with ||: the first failure ends the chain, so `error` keeps
  // the text of the first bad field and later fields are not read.
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  out = std::move(*read);
  return true;
}

// The values come from a parsed DOM, where a repeated key already holds its last value.
std::expected<RecordReader, std::string> open_record(const Json& value, std::string_view record,
                                                     std::span<const std::string_view> fields) {
  return RecordReader::open(value, record, fields, nullptr, RecordReader::Repeats::last_wins);
}

// The position of each name is the index that read_pairing_started passes to the reader, so
// pollSeconds is 5. Moving or inserting a name means renumbering those calls.
constexpr std::array<std::string_view, 6> kPairingStartedFields = {
    "pairingId", "userCode", "pollToken", "verifyUrl", "expiresAt", "pollSeconds"};
constexpr std::array<std::string_view, 4> kPollAnswerFields = {"state", "deviceId", "nodeToken",
                                                               "username"};
constexpr std::array<std::string_view, 5> kCheckAnswerFields = {"accepted", "reason", "serverTip",
                                                                "nextInSeconds", "challenge"};
constexpr std::array<std::string_view, 5> kChallengeFields = {"id", "ledger", "from", "to",
                                                              "nonce"};
// refusal looks these two up by name, not by index, so their order does not matter there.
constexpr std::array<std::string_view, 2> kRefusalFields = {"code", "message"};
constexpr std::array<std::string_view, 1> kChallengeReplyFields = {"ok"};
constexpr std::array<std::string_view, 1> kPresenceFields = {"username"};

constexpr JsonShape kChallengeShape{.kind = JsonShape::Kind::record, .fields = kChallengeFields};
// One shape for each name in kCheckAnswerFields, in the same order: four scalars, then the record
// for "challenge" at index 4. Both arrays must change together.
constexpr std::array<JsonShape, 5> kCheckAnswerChildren = {
    JsonShape{.kind = JsonShape::Kind::scalar}, JsonShape{.kind = JsonShape::Kind::scalar},
    JsonShape{.kind = JsonShape::Kind::scalar}, JsonShape{.kind = JsonShape::Kind::scalar},
    kChallengeShape};
constexpr JsonShape kPairingStartedShape{.kind = JsonShape::Kind::record,
                                         .fields = kPairingStartedFields};
constexpr JsonShape kPollAnswerShape{.kind = JsonShape::Kind::record, .fields = kPollAnswerFields};
constexpr JsonShape kCheckAnswerShape{.kind = JsonShape::Kind::record,
                                      .fields = kCheckAnswerFields,
                                      .children = kCheckAnswerChildren};
constexpr JsonShape kChallengeReplyShape{.kind = JsonShape::Kind::record,
                                         .fields = kChallengeReplyFields};
constexpr JsonShape kRefusalShape{.kind = JsonShape::Kind::record, .fields = kRefusalFields};
constexpr JsonShape kPresenceShape{.kind = JsonShape::Kind::record, .fields = kPresenceFields};
constexpr JsonShape kUnreadShape{.kind = JsonShape::Kind::scalar};

// The error stays plain text here, because read_check_answer wraps it into the ApiError.
std::expected<Challenge, std::string> read_challenge(const Json& value) {
  auto reader = open_record(value, "struct Challenge", kChallengeFields);
  if (!reader) return std::unexpected(std::move(reader.error()));
  Challenge out;
  std::string error;
  if (!take(reader->required_string(0), out.id, error) ||
      !take(reader->required_string(1), out.ledger, error) ||
      !take(reader->required_u64(2), out.from, error) ||
      !take(reader->required_u64(3), out.to, error) ||
      !take(reader->required_string(4), out.nonce, error)) {
    return std::unexpected(std::move(error));
  }
  return out;
}

}  // namespace

// The result refers to a constant of static lifetime, so its address can be handed to
// send_request, as report_alarm does.
const JsonShape& reply_shape(Reply reply) {
  switch (reply) {
    case Reply::pairing_started:
      return kPairingStartedShape;
    case Reply::poll_answer:
      return kPollAnswerShape;
    case Reply::check_answer:
      return kCheckAnswerShape;
    case Reply::challenge_answer:
      return kChallengeReplyShape;
    case Reply::unread:
      break;
  }
  return kUnreadShape;
}

std::expected<PairingStarted, ApiError> read_pairing_started(const Json& value) {
  auto reader = open_record(value, "struct PairingStarted", kPairingStartedFields);
  if (!reader) return decode_failure(std::move(reader.error()));
  PairingStarted out;
  std::string error;
  if (!take(reader->required_string(0), out.pairingId, error) ||
      !take(reader->required_string(1), out.userCode, error) ||
      !take(reader->required_string(2), out.pollToken, error) ||
      !take(reader->required_string(3), out.verifyUrl, error) ||
      !take(reader->required_string(4), out.expiresAt, error) ||
      !take(reader->required_u64(5), out.pollSeconds, error)) {
    return decode_failure(std::move(error));
  }
  return out;
}

// Only the state is required. Whether a device id, token or user name belongs to that state is not
// checked here, so a caller has to test each one before using it.
std::expected<PollAnswer, ApiError> read_poll_answer(const Json& value) {
  auto reader = open_record(value, "struct PollAnswer", kPollAnswerFields);
  if (!reader) return decode_failure(std::move(reader.error()));
  PollAnswer out;
  std::string error;
  if (!take(reader->required_string(0), out.state, error) ||
      !take(reader->optional_string(1), out.deviceId, error) ||
      !take(reader->optional_string(2), out.nodeToken, error) ||
      !take(reader->optional_string(3), out.username, error)) {
    return decode_failure(std::move(error));
  }
  return out;
}

std::expected<CheckAnswer, ApiError> read_check_answer(const Json& value) {
  auto reader = open_record(value, "struct CheckAnswer", kCheckAnswerFields);
  if (!reader) return decode_failure(std::move(reader.error()));
  CheckAnswer out;
  std::string error;
  if (!take(reader->required_bool(0), out.accepted, error) ||
      !take(reader->optional_string(1), out.reason, error) ||
      !take(reader->optional_u64(2), out.serverTip, error) ||
      !take(reader->optional_u64(3), out.nextInSeconds, error)) {
    return decode_failure(std::move(error));
  }
  // An absent or null challenge leaves the field empty. One that is present but malformed fails
  // the whole answer, including the fields already read.
  if (const Json* challenge = reader->get(4); challenge != nullptr && !challenge->is_null()) {
    auto read = read_challenge(*challenge);
    if (!read) return decode_failure(std::move(read.error()));
    out.challenge = std::move(*read);
  }
  return out;
}

// ---- requests ----------------------------------------------------------------------------

Backend::Backend(std::string base_url, std::shared_ptr<const HttpClient> http)
    : Backend(std::move(base_url), std::move(http), Clock(&now_ms)) {}

// Trailing slashes go because node_post puts "/v1/node/" after the base, which would otherwise
// give a double slash.
Backend::Backend(std::string base_url, std::shared_ptr<const HttpClient> http, Clock clock)
    : base_url_(trim_trailing_slashes(base_url)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

// Each call stores a value above the last one, even if the clock stands still or is set back: with
// 1000 stored and the clock at 400, the result is 1001. Threads may call this at the same time.
std::uint64_t Backend::next_ts() {
  const std::uint64_t now = clock_();
  std::uint64_t last = last_ts_.load();
  for (;;) {
    // If the clock gave 1000 and another thread stores 1000 first, the exchange fails, `last`
    // becomes 1000 and the next candidate is 1001. The weak exchange may also fail without cause,
    // which only costs another turn.
    const std::uint64_t candidate = std::max(now, last + 1);
    // On failure `last` now holds the value another caller stored; the clock is not read again.
    if (last_ts_.compare_exchange_weak(last, candidate)) return candidate;
  }
}

std::string sign_hex(const SigningKey& key, std::string_view text) {
  return lower_hex(key.sign(text));
}

// Works byte by byte and keeps only the unreserved characters of RFC 3986, so "a/b" becomes
// "a%2Fb" and stays one segment. A "%" becomes "%25", so text must not be encoded twice.
std::string encode_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index
    // into kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      // The high half comes first: 0xC3 gives 12 and 3, written as "C3".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string write_body(const Json& body) {
  // nlohmann's objects are sorted maps, so the keys come out in ascending byte order; invalid
  // UTF-8 in a text becomes U+FFFD rather than an exception.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `path` goes into the URL as it stands, so an id inside it must already have passed through
// encode_path_segment.
HttpRequest node_post(const Backend& backend, std::string_view path, std::string_view node_token,
                      const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/v1/node/{}", backend.base_url(), path);
  request.headers = {{"x-node-token", std::string(node_token)},
                     {"content-type", "application/json"}};
  request.body = write_body(body);
  return request;
}

namespace {

// One exchange with the node service: the reply as received, or the failure to get it.
std::expected<HttpResponse, ApiError> exchange(const Backend& backend, const HttpRequest& request) {
  auto reply = backend.http()->send(request, kJsonReplyLimit);
  if (!reply) return std::unexpected(ApiError(Failed{NetError{std::move(reply.error())}}));
  // Checked before the status is looked at, so an oversized reply is a decode failure even when
  // the service refused the request.
  if (reply->over_limit) return decode_failure("zu groß");
  return std::move(*reply);
}

// The reply value as far as `shape` reads it: null when the body is empty, not JSON, or too
// much for the memory at hand.
Json reply_value(const std::string& body, const JsonShape& shape) {
  auto doc = JsonDocument::parse(body, &shape);
  // A body that cannot be parsed gives the same null as the JSON text "null"; callers cannot tell
  // the two apart.
  if (!doc) return Json();
  try {
    return std::move(*doc).take_root();
  } catch (const std::bad_alloc&) {
    return Json();
  }
}

Refused refusal(const HttpResponse& reply) {
  // These defaults stand when the body offers nothing better: a 502 with an HTML page gives code
  // "HTTP", an empty message and status 502.
  Refused refused{.code = "HTTP", .message = "", .status = reply.status};
  const Json value = reply_value(reply.body, kRefusalShape);
  if (value.is_object()) {
    // The type is tested first because get<std::string> throws on a value that is not a string.
    if (auto code = value.find("code"); code != value.end() && code->is_string()) {
      refused.code = code->get<std::string>();
    }
    if (auto message = value.find("message"); message != value.end() && message->is_string()) {
      refused.message = message->get<std::string>();
    }
  }
  return refused;
}

bool accepted(const HttpResponse& reply) {
  return reply.status >= 200 && reply.status <= 299;
}

}  // namespace

// A 2xx reply with an unreadable body is still a success here and gives null; it is left to the
// reader of the record to reject it.
std::expected<Json, ApiError> send_request(const Backend& backend, const HttpRequest& request,
                                           const JsonShape* shape) {
  auto reply = exchange(backend, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!accepted(*reply)) return std::unexpected(ApiError(refusal(*reply)));
  static constexpr JsonShape kWhole{};
  return reply_value(reply->body, shape != nullptr ? *shape : kWhole);
}

std::expected<PresenceReply, ApiError> send_presence(const Backend& backend,
                                                     const HttpRequest& request) {
  auto reply = exchange(backend, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!accepted(*reply)) return std::unexpected(ApiError(refusal(*reply)));
  // Kept as its compact text, made without building the value, so that a large reply costs
  // little more than its own size and nothing at all while it stays in the status.
  auto text = compact_json(reply->body);
  // The service has accepted the request, so a body that is not usable JSON still counts as
  // success, with "null" as its text and no user name.
  if (!text) return PresenceReply{JsonText::from_compact("null"), std::nullopt};
  PresenceReply presence{JsonText::from_compact(std::move(*text)), std::nullopt};
  // A second parse of the same body, limited to the user name, so the full value is never built.
  const Json value = reply_value(reply->body, kPresenceShape);
  if (value.is_object()) {
    if (auto name = value.find("username"); name != value.end() && name->is_string()) {
      presence.username = name->get<std::string>();
    }
  }
  return presence;
}

// Other errors pass without effect, so a caller can hand over any failed request. The identity is
// removed before the status says "not_connected", and the status lock is released before the event
// is pushed.
void handle_auth_loss(Engine& engine, const ApiError& error) {
  if (!is_auth_loss(error)) return;
  // One that cannot be removed is left unused by the store from now on.
  const auto removed = engine.store->remove();
  {
    std::unique_lock lock(engine.status_mutex);
    engine.status.state = "not_connected";
    engine.status.username.reset();
  }
  push_event(engine, "warn", "Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden");
  if (!removed) record_identity_left_unused(engine, removed.error());
}

}  // namespace brennic
