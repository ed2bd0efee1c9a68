// The node-service client: signed requests, their replies, and the loss of a pairing.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brennic/clock.h"
#include "brennic/identity.h"
#include "brennic/json_reader.h"
#include "brennic/register.h"

namespace brennic {

struct Engine;

// ---- ApiError ----------------------------------------------------------------------------

struct Refused {
  std::string code;     // the reply's `code`, "HTTP" when it has none
  std::string message;  // the reply's `message`, never shown
  std::uint16_t status = 0;
};
struct Failed {
  BackendError error;
};
using ApiError = std::variant<Refused, Failed>;

// "{status} {code}" for a refusal, the BackendError's text otherwise.
[[nodiscard]] std::string format_api_error(const ApiError& error);
// A refusal with the code NODE_TOKEN_INVALID or NODE_TOKEN_EXPIRED.
[[nodiscard]] bool is_auth_loss(const ApiError& error);

// ---- reply records -----------------------------------------------------------------------

struct PairingStarted {
  std::string pairingId;
  std::string userCode;
  std::string pollToken;
  std::string verifyUrl;
  std::string expiresAt;
  std::uint64_t pollSeconds = 0;
};

struct PollAnswer {
  std::string state;
  std::optional<std::string> deviceId;
  std::optional<std::string> nodeToken;
  std::optional<std::string> username;
};

struct Challenge {
  std::string id;
  std::string ledger;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string nonce;
};

struct CheckAnswer {
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> serverTip;
  std::optional<std::uint64_t> nextInSeconds;
  std::optional<Challenge> challenge;
};

// Readers of the reply value; a fault is `Failed` carrying `Decode` with the reader's message.
[[nodiscard]] std::expected<PairingStarted, ApiError> read_pairing_started(const Json& value);
[[nodiscard]] std::expected<PollAnswer, ApiError> read_poll_answer(const Json& value);
[[nodiscard]] std::expected<CheckAnswer, ApiError> read_check_answer(const Json& value);

// The replies read from the node service, each by the shape of what its reader looks at.
enum class Reply : std::uint8_t {
  pairing_started,
  poll_answer,
  check_answer,
  challenge_answer,
  unread
};
[[nodiscard]] const JsonShape& reply_shape(Reply reply);

// ---- requests ----------------------------------------------------------------------------

class Backend {
 public:
  using Clock = std::function<std::uint64_t()>;

  // `base_url` loses every trailing "/".
  Backend(std::string base_url, std::shared_ptr<const HttpClient> http);
  // For tests only: a clock other than `now_ms`.
  Backend(std::string base_url, std::shared_ptr<const HttpClient> http, Clock clock);

  // Moves only while the backend is being set up, before anyone shares it.
  Backend(Backend&& other) noexcept
      : base_url_(std::move(other.base_url_)),
        http_(std::move(other.http_)),
        last_ts_(other.last_ts_.load()),
        clock_(std::move(other.clock_)) {}
  Backend& operator=(Backend&&) = delete;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::shared_ptr<const HttpClient>& http() const { return http_; }

  // The next timestamp of a signed message: the larger of the clock and the last one plus 1,
  // handed out once (lock-free).
  [[nodiscard]] std::uint64_t next_ts();

 private:
  std::string base_url_;
  std::shared_ptr<const HttpClient> http_;
  std::atomic<std::uint64_t> last_ts_{0};
  Clock clock_;
};

// The Ed25519 signature of the text's bytes as 128 lower-case hex characters.
[[nodiscard]] std::string sign_hex(const SigningKey& key, std::string_view text);

// One path segment: every character outside letters, digits and "-._~" percent-encoded.
[[nodiscard]] std::string encode_path_segment(std::string_view id);

// A compact JSON body with its keys in ascending byte order.
[[nodiscard]] std::string write_body(const Json& body);

// POST "{base}/v1/node/{path}" with `x-node-token` and the object as JSON body.
[[nodiscard]] HttpRequest node_post(const Backend& backend, std::string_view path,
                                    std::string_view node_token, const Json& body);

// Sends the request; the reply's JSON (null when empty or unparsable) for a 2xx status, a
// refusal for any other, `Failed` carrying `Net` when the exchange fails. With `shape`, only
// what it names is kept of the reply (see JsonShape); without, the whole value.
[[nodiscard]] std::expected<Json, ApiError> send_request(const Backend& backend,
                                                         const HttpRequest& request,
                                                         const JsonShape* shape = nullptr);

// The reply to a presence report: the whole value (null when the body is empty or not JSON)
// and its member `username` when that is a string.
struct PresenceReply {
  JsonText me;
  std::optional<std::string> username;
};
// `send_request` for the presence report.
[[nodiscard]] std::expected<PresenceReply, ApiError> send_presence(const Backend& backend,
                                                                   const HttpRequest& request);

// Removes the identity and disconnects the status when the failure says the pairing is lost.
void handle_auth_loss(Engine& engine, const ApiError& error);

}  // namespace brennic
