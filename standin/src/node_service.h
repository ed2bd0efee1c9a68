// The stand-in node service under /v1/node/: pairing and its poll, presence, check-ins with
// challenges, alarms and logout, every signed call checked against the paired device's key.
// Admin requests on the same server confirm, expire or claim pairings, revoke or expire node
// tokens, make calls fail, and show what the service received.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <sodium.h>

#include "brennic/json_reader.h"
#include "chain_source.h"

namespace brennic::standin {

inline constexpr std::uint64_t kPairingLifetimeMs = 10 * 60 * 1000;
inline constexpr std::uint64_t kChallengeSpan = 10;  // heights in one challenge, at most
inline constexpr std::size_t kMaxReceived = 10'000;  // the oldest records go first
inline constexpr std::string_view kVerifyPrefix = "https://www.kalvex.example/";

struct NodeOptions {
  std::uint64_t poll_seconds = 2;
  std::string username = "anna";  // empty: the poll answer names no user
  std::string code_prefix;        // put before every user code, as given
  // Seconds after its creation at which a pairing counts as confirmed; none: only by the admin
  // request.
  std::optional<std::uint64_t> confirm_after;
  std::uint64_t next_check = 60;
  // A device's 1st check and then every Nth carries a challenge; 0: none ever.
  std::uint64_t challenge_every = 3;
};

class NodeService {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds since the Unix epoch

  // `chain` must outlive the service.
  NodeService(NodeOptions options, const ChainSource& chain);
  NodeService(NodeOptions options, const ChainSource& chain, Clock clock);
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  // Routes /v1/node/... and the node service's /admin/... requests on the server.
  void install(httplib::Server& server);

  // What the admin requests show.
  [[nodiscard]] Json received() const;
  [[nodiscard]] Json pairings();

 private:
  enum class Endpoint : std::uint8_t { pairing, poll, me, check, challenge, alarm, logout };
  enum class PairingState : std::uint8_t { pending, connected, expired, claimed };
  enum class TokenState : std::uint8_t { valid, revoked, expired, logged_out };

  struct Pairing {
    std::string id;
    std::string user_code;
    std::string poll_token;
    std::string name;
    std::string os;
    std::string version;
    std::string public_key_hex;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::uint64_t ts = 0;  // of the signed pairing request
    std::uint64_t created_ms = 0;
    std::uint64_t expires_ms = 0;
    PairingState state = PairingState::pending;
    std::string device_id;  // once connected
  };
  struct Device {
    std::string id;
    std::string token;
    std::string pairing_id;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    TokenState token_state = TokenState::valid;
    std::uint64_t last_ts = 0;
    std::uint64_t connected_ms = 0;
    std::uint64_t checks = 0;
    std::uint64_t day = 0;  // UTC day of the counters below
    std::uint64_t challenges_total = 0;
    std::uint64_t challenges_ok = 0;
  };
  struct PendingChallenge {
    std::string device_id;
    std::string ledger;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string nonce;
    std::optional<bool> ok;  // once answered
  };
  struct Failure {
    std::string path;  // an endpoint's name, or "*"
    int status = 503;
    std::uint64_t count = 1;
    Json reply;         // the body sent; null: {"code","message"}
    bool bare = false;  // no body at all
  };
  // What one call gets back.
  struct Outcome {
    int status = 200;
    Json reply;
    bool bare = false;
  };
  // A signed call's fields, read from its body.
  struct Signed {
    std::string text;
    std::string sig;
    std::uint64_t ts = 0;
  };

  [[nodiscard]] static std::string_view endpoint_name(Endpoint endpoint);

  // Callers hold `mutex_`.
  [[nodiscard]] Pairing* find_pairing_by_id(std::string_view id);
  [[nodiscard]] Pairing* find_pairing_by_code(std::string_view code);
  [[nodiscard]] Device* find_device_by_token(std::string_view token);
  [[nodiscard]] Device* find_device_by_id(std::string_view id);
  // Confirms or expires a pending pairing whose time has come.
  void settle(Pairing& pairing, std::uint64_t now);
  void connect(Pairing& pairing, std::uint64_t now);
  void roll_day(Device& device, std::uint64_t now) const;
  [[nodiscard]] std::optional<Failure> take_failure(Endpoint endpoint);
  void record(Endpoint endpoint, const httplib::Request& req, const Json& body, bool verified,
              const Outcome& outcome, std::uint64_t now);
  void finish(Endpoint endpoint, const httplib::Request& req, const Json& body, bool verified,
              const Outcome& outcome, std::uint64_t now, httplib::Response& res);

  [[nodiscard]] Outcome me(Device& device, std::uint64_t now);
  [[nodiscard]] Outcome check(Device& device, const Json& body, std::uint64_t now);
  [[nodiscard]] Outcome answer(Device& device, std::string_view id, const Json& body,
                               std::uint64_t now);
  [[nodiscard]] std::optional<std::string> expected_digest(const PendingChallenge& c) const;

  void post_pairing(const httplib::Request& req, httplib::Response& res);
  void get_poll(const httplib::Request& req, httplib::Response& res);
  void signed_call(Endpoint endpoint, const httplib::Request& req, httplib::Response& res);

  void admin_pairing(const httplib::Request& req, httplib::Response& res, PairingState to);
  void admin_tokens(const httplib::Request& req, httplib::Response& res, TokenState to);
  void admin_fail(const httplib::Request& req, httplib::Response& res);

  NodeOptions options_;
  const ChainSource& chain_;
  Clock clock_;

  mutable std::mutex mutex_;  // guards everything below
  std::vector<Pairing> pairings_;
  std::vector<Device> devices_;
  std::map<std::string, PendingChallenge, std::less<>> challenges_;
  std::vector<Failure> failures_;
  std::deque<Json> received_;
};

}  // namespace brennic::standin
