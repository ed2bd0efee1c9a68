/*
 * Runs the register and the node service on one loopback server and calls them over HTTP as the
 * node does. A test usually pairs a device, sends signed calls with its key and token, and then
 * looks at the replies or at the record under `/admin/received`. Challenge answers are computed
 * from blocks fetched over HTTP, while most expected hashes are taken straight from the register
 * object. The service's clock stands still until a test advances it, so expiry and day changes
 * need no waiting. Near the end the node's own engine pairs and checks in against the same server,
 * and the command-line flags are read.
 */
#include "node_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "brennic/backend.h"
#include "brennic/clock.h"
#include "brennic/engine.h"
#include "brennic/identity.h"
#include "brennic/node.h"
#include "brennic/register.h"
#include "brennic/store.h"
#include "brennic/verify.h"
#include "options.h"
#include "register_service.h"
#include "test_server.h"

namespace brennic::standin {
namespace {

constexpr std::string_view kOrv = "cold:orv";
constexpr std::string_view kOlc = "cold:olc";
// Above `kPageMax` (100), so reading the 151 blocks of this ledger takes two pages, while the 41
// blocks of the other fit in one.
constexpr std::uint64_t kOrvTip = 150;
constexpr std::uint64_t kOlcTip = 40;
// 2023-11-14T08:00:00Z: the service's clock in these tests, far from midnight.
constexpr std::uint64_t kStart = 1'699'948'800'000;
constexpr std::uint64_t kMinute = 60'000;

// The fixed seed gives the same blocks in every run. Each `NodeStandin` makes its chains anew,
// which is why they are short.
RegisterOptions small_chains() {
  RegisterOptions o;
  o.seed = 3;
  o.heights = {{std::string(kOrv), kOrvTip}, {std::string(kOlc), kOlcTip}};
  return o;
}

// A refusal reads like "409 STALE_TS". Any other error, such as a lost connection, gives the
// formatted error text, so it cannot pass for an expected code.
std::string refusal_code(const ApiError& error) {
  const auto* refused = std::get_if<Refused>(&error);
  return refused != nullptr ? fmt::format("{} {}", refused->status, refused->code)
                            : format_api_error(error);
}

// What a call came to: "200" or the status and code of the refusal.
std::string outcome(const std::expected<Json, ApiError>& reply) {
  // A successful reply carries just its JSON, so "200" here means that the call was not an error.
  return reply ? "200" : refusal_code(reply.error());
}

// A paired device as the node keeps it.
struct Paired {
  // Made with the object, before any pairing; the id and the token are empty until the service has
  // handed them out.
  SigningKey key = SigningKey::generate();
  std::string device_id;
  std::string token;
};

// A signed call before its timestamp: the path under /v1/node/, the body's other members, and
// the signed text up to the timestamp.
struct SignedCall {
  std::string path;
  Json fields = Json::object();
  std::string text;
};

// The word after `brennic1` separates the calls: `me` and `logout` sign the same device id, yet
// the signature of one does not fit the other.
SignedCall me_call(const Paired& d) {
  return {"me", Json::object(), "brennic1|me|" + d.device_id};
}
SignedCall logout_call(const Paired& d) {
  return {"logout", Json::object(), "brennic1|logout|" + d.device_id};
}
// The same values stand in the body and in the signed text. For height 12 the text is
// `brennic1|check|<device>|cold:orv|12|<hash>`, and `send` adds the timestamp.
SignedCall check_call(const Paired& d, std::string_view ledger, std::uint64_t height,
                      std::string_view hash) {
  return {"check", Json{{"ledger", ledger}, {"height", height}, {"headHash", hash}},
          fmt::format("brennic1|check|{}|{}|{}|{}", d.device_id, ledger, height, hash)};
}
// The id is encoded for the path but goes into the signed text as it is.
SignedCall answer_call(const Paired& d, std::string_view id, std::string_view result) {
  return {fmt::format("challenge/{}", encode_path_segment(id)), Json{{"result", result}},
          fmt::format("brennic1|answer|{}|{}|{}", d.device_id, id, result)};
}
// The signed text holds device, ledger, height and kind. `details` and `blocks` are in the body
// alone, so a test can change them and the text still fits.
SignedCall alarm_call(const Paired& d, std::string_view ledger, std::uint64_t height,
                      std::string_view kind) {
  return {
      "alarm",
      Json{
          {"ledger", ledger}, {"height", height}, {"kind", kind}, {"details", "Block passt nicht"}},
      fmt::format("brennic1|alarm|{}|{}|{}|{}", d.device_id, ledger, height, kind)};
}

// The register and the node service on one loopback server, the node service on a clock the
// test moves.
class NodeStandin {
 public:
  // The clock is a lambda over `this`, one reason why the class must not be copied: a copy's
  // service would read the time of the first object.
  explicit NodeStandin(NodeOptions node = {}, const RegisterOptions& chains = small_chains())
      : register_(chains), node_(std::move(node), register_, [this] { return clock_.load(); }) {
    // Both services add their routes before the server starts, so no request can meet a
    // half-filled routing table.
    register_.install(server_.server());
    node_.install(server_.server());
    // Sends small replies at once instead of letting the system hold them back to join them, which
    // would slow down the many short calls.
    server_.server().set_tcp_nodelay(true);
    server_.start();
    http_ = HttpClient::create().value();
    // Built here and not in the initializer list, because its URL comes from the started server.
    backend_.emplace(url(), http_);
  }
  ~NodeStandin() {
    // Takes down in the reverse order of the constructor. The server stops while the services are
    // still alive as members, so a handler that is still running finds them.
    backend_.reset();
    http_.reset();
    server_.stop();
  }
  NodeStandin(const NodeStandin&) = delete;
  NodeStandin& operator=(const NodeStandin&) = delete;

  [[nodiscard]] int port() const { return server_.port(); }
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return server_.url(std::string(path));
  }
  // The test thread writes the clock while handlers on the server's threads read it, hence the
  // atomic.
  void advance(std::uint64_t ms) { clock_ += ms; }
  [[nodiscard]] std::uint64_t now() const { return clock_; }
  RegisterService& chains() { return register_; }
  Backend& backend() { return *backend_; }
  [[nodiscard]] std::shared_ptr<HttpClient> http() const { return http_; }
  [[nodiscard]] RegisterClient register_client() const {
    return RegisterClient(url("/ledger"), url("/headers"), http_);
  }
  // Read from the register object without HTTP, with the active faults applied. Throws for a
  // ledger or height that is not served, so tests of such cases pass their own hash.
  [[nodiscard]] std::string hash(std::string_view ledger, std::uint64_t height) const {
    return register_.chain_hash(ledger, height).value();
  }

  // The pairing request as the node sends it, with a body of our making.
  std::expected<Json, ApiError> post_pairing(std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = url("/v1/node/pairing");
    request.headers = {{"content-type", "application/json"}};
    request.body = std::move(body);
    return send_request(backend(), request);
  }
  // The signature covers the public key, as lower-case hex, and the timestamp. A test can
  // therefore drop `name` or `version` and still send a signature that fits.
  Json pairing_body(const SigningKey& key, std::uint64_t ts) {
    const std::string public_key = lower_hex(key.public_key());
    return Json{{"name", "Mein PC"},
                {"os", "linux"},
                {"publicKey", public_key},
                {"sig", sign_hex(key, fmt::format("brennic1|pair|{}|{}", public_key, ts))},
                {"ts", ts},
                {"version", "0.1.1"}};
  }
  PairingStarted start_pairing(const SigningKey& key) {
    auto reply = post_pairing(write_body(pairing_body(key, backend().next_ts())));
    EXPECT_TRUE(reply) << outcome(reply);
    // A failed call is passed on as a failed reading, so nothing is dereferenced. The helper
    // returns a value, where gtest's assertions cannot be used; it records the failure and hands
    // back an empty object.
    auto started = reply ? read_pairing_started(*reply)
                         : std::expected<PairingStarted, ApiError>(std::unexpect, reply.error());
    EXPECT_TRUE(started);
    return started.value_or(PairingStarted{});
  }
  std::expected<Json, ApiError> poll(std::string_view pairing_id,
                                     std::optional<std::string> token) {
    HttpRequest request;
    request.url = url("/v1/node/pairing/") + encode_path_segment(pairing_id);
    // Without a token the header is left out, which is a different request from one with an empty
    // header.
    if (token) request.headers = {{"x-node-poll", *token}};
    return send_request(backend(), request);
  }
  PollAnswer poll_answer(const PairingStarted& started) {
    auto reply = poll(started.pairingId, started.pollToken);
    EXPECT_TRUE(reply) << outcome(reply);
    auto answer = reply ? read_poll_answer(*reply)
                        : std::expected<PollAnswer, ApiError>(std::unexpect, reply.error());
    EXPECT_TRUE(answer);
    return answer.value_or(PollAnswer{});
  }
  // A new key paired and confirmed through the admin request.
  Paired pair() {
    Paired d;
    const PairingStarted started = start_pairing(d.key);
    // Must come before the poll: until the pairing is confirmed, the poll answers `pending` and
    // carries no id or token.
    admin("/admin/confirm/" + started.userCode);
    const PollAnswer answer = poll_answer(started);
    EXPECT_EQ(answer.state, "connected");
    d.device_id = answer.deviceId.value_or("");
    d.token = answer.nodeToken.value_or("");
    return d;
  }

  // A signed call as the node makes it; `key` and `token` replace the device's own.
  std::expected<Json, ApiError> send(const Paired& d, const SignedCall& call,
                                     std::optional<std::uint64_t> ts = std::nullopt,
                                     const SigningKey* key = nullptr,
                                     std::optional<std::string> token = std::nullopt) {
    // A given timestamp lets a test repeat one or go back; otherwise the backend's next one is
    // taken.
    const std::uint64_t t = ts.value_or(backend().next_ts());
    Json body = call.fields;
    body["ts"] = t;
    // The body and the signed text must carry the same `t`: `brennic1|me|<device>` is signed as
    // `brennic1|me|<device>|<t>`. Another key changes the signature alone and leaves the token
    // valid, so the two checks can be tested apart.
    body["sig"] = sign_hex(key != nullptr ? *key : d.key, fmt::format("{}|{}", call.text, t));
    // An empty token is sent as an empty one; just a missing argument falls back to the device's
    // token.
    return send_request(backend(), node_post(backend(), call.path, token.value_or(d.token), body));
  }
  CheckAnswer check(const Paired& d, std::string_view ledger, std::uint64_t height,
                    std::optional<std::string> hash = std::nullopt) {
    // Without a hash the one now served is reported, which makes the report right. `this->` is
    // needed because the parameter hides the method.
    auto reply = send(d, check_call(d, ledger, height, hash ? *hash : this->hash(ledger, height)));
    EXPECT_TRUE(reply) << outcome(reply);
    auto answer = reply ? read_check_answer(*reply)
                        : std::expected<CheckAnswer, ApiError>(std::unexpect, reply.error());
    EXPECT_TRUE(answer) << (answer ? "" : format_api_error(answer.error()));
    return answer.value_or(CheckAnswer{});
  }

  // An admin request: its status and JSON reply.
  std::pair<int, Json> admin_call(const std::string& method, const std::string& path,
                                  const std::string& body = "") const {
    // Uses a plain client and not the backend, so that any method, path or broken body can be
    // sent.
    httplib::Client c("127.0.0.1", port());
    auto res = method == "GET"      ? c.Get(path)
               : method == "DELETE" ? c.Delete(path)
                                    : c.Post(path, body, "application/json");
    // Status 0 means that no reply came at all, which no HTTP status can be mistaken for.
    if (!res) return {0, Json()};
    // With exceptions off, a reply that is not JSON gives a discarded value, and the status can
    // still be checked.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  // The default sends `{}` and not an empty body. The status is checked here, so callers that
  // expect a refusal use `admin_call`.
  Json admin(const std::string& path, const Json& body = Json::object()) const {
    auto [status, reply] = admin_call("POST", path, body.dump());
    EXPECT_EQ(status, 200) << path << ": " << reply.dump();
    return reply;
  }
  // Admin requests do not appear in the record themselves; the indices and counts in the tests
  // rely on that.
  Json received() const { return admin_call("GET", "/admin/received").second; }

 private:
  // Declared before `node_`, whose clock reads it: members are built in this order and destroyed
  // in reverse, so the clock is there for the whole life of the service.
  std::atomic<std::uint64_t> clock_{kStart};
  RegisterService register_;
  NodeService node_;
  ::brennic::testing::TestServer server_;
  std::shared_ptr<HttpClient> http_;
  std::optional<Backend> backend_;
};

// SHA-256 over the decoded nonce and each decoded block hash, as lower-case hex.
std::string digest_of(std::string_view nonce_hex, const std::vector<std::string>& hashes) {
  std::vector<std::uint8_t> nonce(nonce_hex.size() / 2);
  EXPECT_TRUE(decode_hex(nonce_hex, nonce));
  crypto_hash_sha256_state state;
  // The order is part of the result: the nonce first, then the hashes by rising height. With a
  // nonce of 32 bytes and a range of 5 to 7, this hashes 32 + 3 * 32 = 128 bytes.
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, nonce.data(), nonce.size());
  for (const std::string& hash : hashes) {
    Digest raw{};
    EXPECT_TRUE(decode_hex(hash, raw));
    crypto_hash_sha256_update(&state, raw.data(), raw.size());
  }
  Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return lower_hex(digest);
}

// The hashes of the challenge's blocks, read from the register as the node reads them.
std::vector<std::string> fetched_hashes(RegisterClient& client, const Challenge& c) {
  // Both ends belong to the range, hence the 1: from 5 to 7 makes 3 blocks.
  auto blocks = client.fetch_blocks(c.ledger, c.from, c.to - c.from + 1);
  EXPECT_TRUE(blocks);
  std::vector<std::string> hashes;
  for (const Block& b : blocks.value_or(std::vector<Block>()))
    hashes.push_back(b.hash);
  // A shorter reply would give a digest that is merely wrong; this names the cause.
  EXPECT_EQ(hashes.size(), c.to - c.from + 1);
  return hashes;
}

// The digest a node that holds the blocks gives.
std::string digest_over(RegisterClient& client, const Challenge& c) {
  return digest_of(c.nonce, fetched_hashes(client, c));
}

// ---- pairing -----------------------------------------------------------------------------

TEST(StandinNodePairing, AnswersARecordTheNodeReads) {
  NodeOptions options;
  // Differs from the default of 2, so the reply must really take it from the options.
  options.poll_seconds = 7;
  NodeStandin s(options);
  const SigningKey key = SigningKey::generate();
  const PairingStarted started = s.start_pairing(key);

  EXPECT_TRUE(std::regex_match(started.userCode, std::regex("[A-Z]{4}-[0-9]{4}")))
      << started.userCode;
  EXPECT_EQ(started.verifyUrl,
            "https://www.kalvex.example/knoten/verbinden?code=" + started.userCode);
  EXPECT_TRUE(started.verifyUrl.starts_with(kVerifyPrefix));
  // The service's clock stands at 08:00, and a pairing lasts ten minutes.
  EXPECT_EQ(started.expiresAt, "2023-11-14T08:10:00Z");
  EXPECT_EQ(started.pollSeconds, 7U);
  EXPECT_FALSE(started.pairingId.empty());
  EXPECT_FALSE(started.pollToken.empty());
  // The same key may start a second pairing while the first is open. It is also the second entry
  // that the record below must hold.
  EXPECT_NE(s.start_pairing(key).userCode.size(), 0U);

  const Json received = s.received();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0]["endpoint"], "pairing");
  EXPECT_EQ(received[0]["verified"], true);
  EXPECT_EQ(received[0]["canonical"], true);
  EXPECT_EQ(received[0]["status"], 200);
  EXPECT_EQ(received[0]["body"]["publicKey"], lower_hex(key.public_key()));
  EXPECT_EQ(received[0]["reply"]["pairingId"], started.pairingId);
}

TEST(StandinNodePairing, RefusesBodiesThatDoNotProveTheKey) {
  NodeStandin s;
  const SigningKey key = SigningKey::generate();
  const SigningKey other = SigningKey::generate();
  // Fixed, so that signatures over this timestamp and over the next one can be made beforehand.
  const std::uint64_t ts = 1'700'000'000'123;
  const Json good = s.pairing_body(key, ts);
  // Changes one member in a copy of the good body and keeps the old signature, so each case has a
  // single flaw.
  auto with = [&](const char* member, Json value) {
    Json body = good;
    body[member] = std::move(value);
    return body.dump();
  };
  auto without = [&](const char* member) {
    Json body = good;
    body.erase(member);
    return body.dump();
  };
  // A well-formed signature over exactly the right text, made with a key that is not the one in
  // the body.
  const std::string other_sig =
      sign_hex(other, fmt::format("brennic1|pair|{}|{}", lower_hex(key.public_key()), ts));
  const std::string sig_for_later =
      sign_hex(key, fmt::format("brennic1|pair|{}|{}", lower_hex(key.public_key()), ts + 1));

  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // The form of the body is judged before the signature: `ts` as -1 no longer fits the signature
  // either, yet gives 400 and not 401. The order of the rows matters below, where index 0, index
  // 10 and the last row are looked up.
  const std::vector<Case> cases = {
      {"signed by another key", with("sig", other_sig), "401 BAD_SIGNATURE"},
      {"signed over another ts", with("sig", sig_for_later), "401 BAD_SIGNATURE"},
      {"signature cut short", with("sig", other_sig.substr(2)), "401 BAD_SIGNATURE"},
      {"signature not hex", with("sig", std::string(128, 'x')), "401 BAD_SIGNATURE"},
      {"public key of 31 bytes", with("publicKey", lower_hex(key.public_key()).substr(2)),
       "400 BAD_REQUEST"},
      {"no name", without("name"), "400 BAD_REQUEST"},
      {"no version", without("version"), "400 BAD_REQUEST"},
      {"ts as text", with("ts", std::to_string(ts)), "400 BAD_REQUEST"},
      {"negative ts", with("ts", -1), "400 BAD_REQUEST"},
      {"fractional ts", with("ts", 1.5), "400 BAD_REQUEST"},
      {"not JSON", "{\"name\":", "400 BAD_REQUEST"},
      {"an array", "[]", "400 BAD_REQUEST"},
      {"the good body", good.dump(), "200"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(s.post_pairing(c.body)), c.expected) << c.what;

  // Refused requests are recorded too, one entry for each case.
  const Json received = s.received();
  ASSERT_EQ(received.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(received[i]["verified"], i + 1 == cases.size()) << cases[i].what;
  EXPECT_EQ(received[0]["code"], "BAD_SIGNATURE");
  // Row 10 is the text that is not JSON; with nothing to parse, its entry holds a null body.
  EXPECT_TRUE(received[10]["body"].is_null());
}

TEST(StandinNodePairing, PollFollowsTheAdminRequests) {
  NodeStandin s;
  struct Case {
    std::string admin;
    std::string state;
  };
  for (const Case& c :
       std::vector<Case>{{"confirm", "connected"}, {"expire", "expired"}, {"claim", "claimed"}}) {
    const SigningKey key = SigningKey::generate();
    const PairingStarted started = s.start_pairing(key);
    EXPECT_EQ(s.poll_answer(started).state, "pending");
    // Nothing of the device is handed out before the pairing is confirmed.
    EXPECT_FALSE(s.poll_answer(started).deviceId);

    // The code as the user may type it.
    std::string code = started.userCode;
    std::transform(code.begin(), code.end(), code.begin(), ::tolower);
    s.admin("/admin/" + c.admin + "/" + code);
    const PollAnswer answer = s.poll_answer(started);
    EXPECT_EQ(answer.state, c.state) << c.admin;
    // Tied both ways: a connected pairing must carry the id, an expired or claimed one must not.
    EXPECT_EQ(answer.deviceId.has_value(), c.state == "connected");
    EXPECT_EQ(answer.nodeToken.has_value(), c.state == "connected");
    if (c.state == "connected") {
      EXPECT_EQ(answer.username, "anna");
    }
    // Settled for good: a later poll says the same, no other admin request changes it.
    EXPECT_EQ(s.poll_answer(started).state, c.state);
    EXPECT_EQ(s.admin_call("POST", "/admin/claim/" + started.userCode).first, 409);
    // Polling again must not make another device: the id stays the one of the first answer, or
    // stays absent.
    EXPECT_EQ(s.poll_answer(started).deviceId, answer.deviceId);
  }
  // Correct in form but belonging to no pairing, so it is unknown (404) and not a conflict (409).
  EXPECT_EQ(s.admin_call("POST", "/admin/confirm/ZZZZ-0000").first, 404);
}

TEST(StandinNodePairing, PollRefusesWrongTokensAndUnknownPairings) {
  NodeStandin s;
  const SigningKey key = SigningKey::generate();
  const PairingStarted started = s.start_pairing(key);
  // A wrong and a missing token get the same code, while an unknown pairing gets 404 even with a
  // token that is valid elsewhere.
  EXPECT_EQ(outcome(s.poll(started.pairingId, started.pollToken + "x")), "401 POLL_TOKEN_INVALID");
  EXPECT_EQ(outcome(s.poll(started.pairingId, std::nullopt)), "401 POLL_TOKEN_INVALID");
  EXPECT_EQ(outcome(s.poll("pair-nope", started.pollToken)), "404 PAIRING_UNKNOWN");
  EXPECT_EQ(outcome(s.poll(started.pairingId, started.pollToken)), "200");

  // The pairing and four polls, of which three were refused.
  const Json received = s.received();
  ASSERT_EQ(received.size(), 5U);
  EXPECT_EQ(received[1]["endpoint"], "poll");
  EXPECT_EQ(received[1]["verified"], false);
  EXPECT_TRUE(received[1]["body"].is_null());
  EXPECT_EQ(received[4]["verified"], true);
}

TEST(StandinNodePairing, ConfirmsAfterTheGivenSecondsAndExpiresAfterTenMinutes) {
  {
    NodeOptions options;
    options.confirm_after = 5;
    NodeStandin s(options);
    const PairingStarted started = s.start_pairing(SigningKey::generate());
    // Tests the edge: 5 seconds are 5000 ms, so at 4999 the pairing is pending and one millisecond
    // later it is connected.
    s.advance(4'999);
    EXPECT_EQ(s.poll_answer(started).state, "pending");
    s.advance(1);
    EXPECT_EQ(s.poll_answer(started).state, "connected");
  }
  {
    NodeOptions options;
    // Zero is not the same as unset: it confirms at once, and the first poll is already connected.
    options.confirm_after = 0;
    options.username = "";
    NodeStandin s(options);
    const PollAnswer answer = s.poll_answer(s.start_pairing(SigningKey::generate()));
    EXPECT_EQ(answer.state, "connected");
    EXPECT_FALSE(answer.username);  // an empty --username names nobody
  }
  {
    // A confirmation due only after the pairing's end comes too late.
    NodeOptions options;
    // One second more than the 600 seconds a pairing lasts.
    options.confirm_after = 601;
    NodeStandin s(options);
    const PairingStarted started = s.start_pairing(SigningKey::generate());
    const PairingStarted confirmed_late = s.start_pairing(SigningKey::generate());
    // The last millisecond of the pairing's life; it is still pending here and over one
    // millisecond later.
    s.advance(kPairingLifetimeMs - 1);
    EXPECT_EQ(s.poll_answer(started).state, "pending");
    s.advance(1);
    // At the exact end the admin request can no longer confirm, even though no poll has yet
    // noticed the expiry.
    EXPECT_EQ(s.admin_call("POST", "/admin/confirm/" + confirmed_late.userCode).first, 409);
    // Now 601 seconds have passed and the automatic confirmation would be due; it must not revive
    // an expired pairing.
    s.advance(1'000);
    EXPECT_EQ(s.poll_answer(started).state, "expired");
    EXPECT_EQ(s.poll_answer(confirmed_late).state, "expired");
  }
}

// ---- signed calls ------------------------------------------------------------------------

TEST(StandinNodeSignedCalls, CheckTokenBodySignatureAndTimestampInThisOrder) {
  NodeOptions options;
  // Makes sure that the check inside the `challenge` entry below brings a challenge.
  options.challenge_every = 1;
  NodeStandin s(options);
  const SigningKey stranger = SigningKey::generate();

  struct Endpoint {
    std::string name;
    // A function and not a finished call, because the text needs the id of a device paired later,
    // and the challenge must first be fetched with a live check.
    std::function<SignedCall(NodeStandin&, const Paired&)> call;
  };
  const std::vector<Endpoint> endpoints = {
      {"me", [](NodeStandin&, const Paired& d) { return me_call(d); }},
      {"check",
       [](NodeStandin& st, const Paired& d) { return check_call(d, kOrv, 12, st.hash(kOrv, 12)); }},
      {"challenge",
       [](NodeStandin& st, const Paired& d) {
         const auto challenge = st.check(d, kOlc, 30).challenge.value_or(Challenge{});
         auto client = st.register_client();
         return answer_call(d, challenge.id, digest_over(client, challenge));
       }},
      {"alarm",
       [](NodeStandin&, const Paired& d) { return alarm_call(d, kOrv, 7, "hash_mismatch"); }},
      {"logout", [](NodeStandin&, const Paired& d) { return logout_call(d); }},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.name);
    // Each endpoint gets its own device, since the logout round ends the token and timestamps are
    // kept from one call to the next.
    const Paired d = s.pair();
    const SignedCall call = e.call(s, d);
    // Shared by all calls of the round, to show that refused ones do not use it up. The added
    // second keeps it clear of the check already sent for the challenge.
    const std::uint64_t ts = s.backend().next_ts() + 1'000;

    EXPECT_EQ(outcome(s.send(d, call, ts, nullptr, "")), "401 NODE_TOKEN_INVALID");
    EXPECT_EQ(outcome(s.send(d, call, ts, nullptr, d.token + "x")), "401 NODE_TOKEN_INVALID");
    // The token is right and the key is not, so this reaches the signature check.
    EXPECT_EQ(outcome(s.send(d, call, ts, &stranger)), "401 BAD_SIGNATURE");
    // Signed for another device: the text names the device the token belongs to.
    SignedCall foreign = call;
    // Changes the signed text alone; the token still names the real device.
    foreign.text.replace(foreign.text.find(d.device_id), d.device_id.size(), "dev-else");
    EXPECT_EQ(outcome(s.send(d, foreign, ts)), "401 BAD_SIGNATURE");
    // A body that lacks a member of the signed text.
    {
      // The signature is no good either, but the missing members are found first: 400 and not 401.
      HttpRequest request = node_post(s.backend(), call.path, d.token, Json{{"sig", "00"}});
      EXPECT_EQ(outcome(send_request(s.backend(), request)), "400 BAD_REQUEST");
    }
    // Refused calls leave the timestamp free for the good one.
    EXPECT_EQ(outcome(s.send(d, call, ts)), "200");
    // These two cannot be repeated: after a logout the token is gone, and a challenge takes one
    // answer, so other codes would hide the timestamp check.
    if (e.name != "logout" && e.name != "challenge") {
      EXPECT_EQ(outcome(s.send(d, call, ts)), "409 STALE_TS");
      EXPECT_EQ(outcome(s.send(d, call, ts - 1)), "409 STALE_TS");
      // Any later timestamp will do; the smallest step is enough.
      EXPECT_EQ(outcome(s.send(d, call, ts + 1)), "200");
    }
  }
  // A signature made by the device's key counts as verified even where the token is refused.
  const Json received = s.received();
  // Keeps the entries of the `me` round, which are enough to show the order of the checks.
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& r : received) {
    if (r["endpoint"] == "me")
      seen.emplace_back(r["code"].is_null() ? "ok" : r["code"], r["verified"]);
  }
  // An empty or altered token belongs to no device, so there is no key to check the signature with
  // and the entry is not verified. The stale calls are correctly signed and count as verified
  // although they were refused.
  const std::vector<std::pair<std::string, bool>> expected = {{"NODE_TOKEN_INVALID", false},
                                                              {"NODE_TOKEN_INVALID", false},
                                                              {"BAD_SIGNATURE", false},
                                                              {"BAD_SIGNATURE", false},
                                                              {"BAD_REQUEST", false},
                                                              {"ok", true},
                                                              {"STALE_TS", true},
                                                              {"STALE_TS", true},
                                                              {"ok", true}};
  EXPECT_EQ(seen, expected);
}

TEST(StandinNodeSignedCalls, PresenceNamesWhatThePageShows) {
  NodeOptions options;
  options.challenge_every = 1;
  NodeStandin s(options);
  const Paired d = s.pair();
  const Paired other = s.pair();
  // From 08:00 to 10:05. Both devices were paired at 08:00, so all of it counts for today.
  s.advance(125 * kMinute);

  auto me = [&](const Paired& who) {
    auto reply = s.send(who, me_call(who));
    EXPECT_TRUE(reply) << outcome(reply);
    return reply.value_or(Json());
  };
  Json presence = me(d);
  EXPECT_EQ(presence["username"], "anna");
  EXPECT_EQ(presence["todayMinutes"], 125);
  // Whole hours only: 125 minutes are 2 hours, the remaining 5 are dropped.
  EXPECT_EQ(presence["boostHoursToday"], 2);
  EXPECT_EQ(presence["challengesToday"], (Json{{"ok", 0}, {"total", 0}}));
  EXPECT_EQ(presence["network"]["active"], 2);
  // Refers into `presence`, so it may be used only until `presence` is assigned again below.
  const Json& reward = presence["reward"];
  for (const char* member : {"boostPercent", "cpCapPerDay", "minHoursPerDay"})
    EXPECT_TRUE(reward[member].is_number_unsigned()) << member;
  EXPECT_EQ(reward["payout"], true);

  // One right and one wrong answer.
  auto client = s.register_client();
  const Challenge first = s.check(d, kOrv, kOrvTip).challenge.value();
  EXPECT_EQ(outcome(s.send(d, answer_call(d, first.id, digest_over(client, first)))), "200");
  const Challenge second = s.check(d, kOrv, kOrvTip).challenge.value();
  // A wrong answer is not refused: the call gives 200, and the judgement is in its reply.
  EXPECT_EQ(outcome(s.send(d, answer_call(d, second.id, std::string(64, '0')))), "200");
  (void)s.check(d, kOlc, kOlcTip);  // issued, not answered
  // Leaves one device with a valid token, which the count of active devices must follow.
  EXPECT_TRUE(s.send(other, logout_call(other)));
  presence = me(d);
  // The total counts challenges when they are issued, so the unanswered third is in it; `ok`
  // counts right answers.
  EXPECT_EQ(presence["challengesToday"], (Json{{"ok", 1}, {"total", 3}}));
  EXPECT_EQ(presence["network"]["active"], 1);

  // The next UTC day starts the counts afresh.
  // From 10:05 to 00:30 the next day.
  s.advance((24 * 60 - (8 * 60 + 125) + 30) * kMinute);
  presence = me(d);
  // Counts from midnight, not from the pairing, which was 16 and a half hours ago.
  EXPECT_EQ(presence["todayMinutes"], 30);
  EXPECT_EQ(presence["challengesToday"], (Json{{"ok", 0}, {"total", 0}}));
}

TEST(StandinNodeSignedCalls, CheckAcceptsExactlyTheRegistersHash) {
  NodeOptions options;
  options.next_check = 45;
  // Zero turns challenges off, so that the answers below can be checked to carry none.
  options.challenge_every = 0;
  NodeStandin s(options);
  const Paired d = s.pair();
  const std::string tip_hash = s.hash(kOrv, kOrvTip);

  struct Case {
    const char* what;
    std::string ledger;
    std::uint64_t height;
    std::string hash;
    bool accepted;
    // Empty for an unknown ledger, where there is no tip to name.
    std::optional<std::uint64_t> server_tip;
  };
  // The hash is compared as text, so the right digits in upper case do not match. The other rows
  // take a hash that belongs to one block and report it for a different height or ledger.
  const std::vector<Case> cases = {
      {"the tip", std::string(kOrv), kOrvTip, tip_hash, true, kOrvTip},
      {"below the tip", std::string(kOlc), 3, s.hash(kOlc, 3), true, kOlcTip},
      {"block 0", std::string(kOrv), 0, s.hash(kOrv, 0), true, kOrvTip},
      {"another block's hash", std::string(kOrv), kOrvTip - 1, tip_hash, false, kOrvTip},
      {"upper-case hex", std::string(kOrv), kOrvTip,
       [&] {
         std::string upper = tip_hash;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         return upper;
       }(),
       false, kOrvTip},
      {"above the tip", std::string(kOrv), kOrvTip + 1, tip_hash, false, kOrvTip},
      {"unknown ledger", "cold:xyz", 1, tip_hash, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A report that does not match is answered, not refused: the call succeeds with `accepted`
    // false.
    const CheckAnswer answer = s.check(d, c.ledger, c.height, c.hash);
    EXPECT_EQ(answer.accepted, c.accepted) << c.what;
    // The same reason is given for a wrong hash, a height above the tip and an unknown ledger.
    EXPECT_EQ(answer.reason,
              c.accepted ? std::nullopt : std::optional<std::string>("hash_mismatch"))
        << c.what;
    EXPECT_EQ(answer.serverTip, c.server_tip) << c.what;
    EXPECT_EQ(answer.nextInSeconds, 45U) << c.what;
    EXPECT_FALSE(answer.challenge) << c.what;
  }

  // The register's own history counts: a block it now serves differently no longer matches.
  const std::string old_hash = s.hash(kOrv, 100);
  s.admin("/admin/fault", Json{{"ledger", kOrv}, {"kind", "rewrite"}, {"height", 100}});
  EXPECT_FALSE(s.check(d, kOrv, 100, old_hash).accepted);
  // With no hash given, `check` reports the one served now, and the rewritten block matches
  // itself.
  EXPECT_TRUE(s.check(d, kOrv, 100).accepted);
  s.admin("/admin/fault", Json{{"ledger", kOrv}, {"kind", "shorten"}, {"height", 90}});
  // Height 150 now lies above the served tip of 90, so the hash that was accepted at the start no
  // longer is.
  const CheckAnswer shortened = s.check(d, kOrv, kOrvTip, tip_hash);
  EXPECT_FALSE(shortened.accepted);
  EXPECT_EQ(shortened.serverTip, 90U);
}

TEST(StandinNodeSignedCalls, ChallengesComeWithTheFirstCheckAndEveryNthAfter) {
  struct Case {
    std::uint64_t every;
    std::vector<int> challenged;  // of checks 1..7
  };
  // Check n gets a challenge when n - 1 is divisible by `every`: for 3 these are 1, 4 and 7. For 0
  // there are none, the first check included.
  for (const Case& c :
       std::vector<Case>{{3, {1, 4, 7}}, {1, {1, 2, 3, 4, 5, 6, 7}}, {2, {1, 3, 5, 7}}, {0, {}}}) {
    NodeOptions options;
    options.challenge_every = c.every;
    NodeStandin s(options);
    const Paired d = s.pair();
    std::vector<int> challenged;
    for (int n = 1; n <= 7; ++n) {
      // Both ledgers count towards one device's checks.
      if (s.check(d, n % 2 == 0 ? kOlc : kOrv, 20).challenge) challenged.push_back(n);
    }
    EXPECT_EQ(challenged, c.challenged) << "every " << c.every;
    // Another device starts its own count.
    if (c.every != 0) {
      // With 3, an eighth check on a shared count would bring none, as 7 is not divisible by 3;
      // the new device gets one because its count starts at its own first check.
      EXPECT_TRUE(s.check(s.pair(), kOrv, 20).challenge);
    }
  }
}

TEST(StandinNodeSignedCalls, ChallengeRangesLieWhereTheNodeAndTheRegisterHaveBlocks) {
  NodeOptions options;
  options.challenge_every = 1;
  NodeStandin s(options);
  const Paired d = s.pair();
  struct Case {
    std::string ledger;
    std::uint64_t reported;
    std::uint64_t top;  // the highest height a challenge may name
  };
  // `top` is the lower of what the node reports and what the register serves: a report of 540 for
  // a ledger that ends at 40 must not lead to blocks above 40, nor a report of 4 to blocks the
  // node does not have yet.
  const std::vector<Case> cases = {{std::string(kOrv), kOrvTip, kOrvTip},
                                   {std::string(kOrv), 4, 4},
                                   {std::string(kOlc), 0, 0},
                                   {std::string(kOlc), kOlcTip + 500, kOlcTip}};
  std::set<std::string> ids;
  for (const auto& c : cases) {
    std::set<std::uint64_t> spans;
    // The ranges differ from check to check, so many are drawn to catch one that strays over a
    // limit.
    for (int i = 0; i < 60; ++i) {
      // A challenge comes even when the reported hash is not the block's. If none came, the empty
      // `Challenge` would fail on its ledger.
      const auto challenge =
          s.check(d, c.ledger, c.reported, std::string(64, '0')).challenge.value_or(Challenge{});
      EXPECT_EQ(challenge.ledger, c.ledger);
      EXPECT_LE(challenge.from, challenge.to);
      EXPECT_LE(challenge.to, c.top) << c.ledger << " " << c.reported;
      // Both ends count, so a difference below `kChallengeSpan` means at most that many blocks.
      EXPECT_LT(challenge.to - challenge.from, kChallengeSpan);
      EXPECT_TRUE(std::regex_match(challenge.nonce, std::regex("[0-9a-f]{64}")));
      EXPECT_TRUE(challenge.id.starts_with("ch-"));
      ids.insert(challenge.id);
      spans.insert(challenge.to - challenge.from);
    }
    // Where there is room, the length must vary. With a top of 0 just one range exists, so short
    // chains are left out.
    if (c.top > 20) {
      EXPECT_GT(spans.size(), 1U) << "ranges of one length only";
    }
  }
  // No id may come twice, across ledgers too: 4 cases of 60 checks give 240 ids.
  EXPECT_EQ(ids.size(), 4U * 60U);
}

TEST(StandinNodeSignedCalls, AnswersAreJudgedByTheRegistersChain) {
  NodeOptions options;
  options.challenge_every = 1;
  NodeStandin s(options);
  const Paired d = s.pair();
  const Paired other = s.pair();
  auto client = s.register_client();

  auto answer = [&](const Paired& who, const Challenge& c, const std::string& result) {
    return s.send(who, answer_call(who, c.id, result));
  };
  const Challenge c = s.check(d, kOrv, kOrvTip).challenge.value();
  const std::string right = digest_over(client, c);
  // A challenge belongs to the device it was given to. For another device it is unknown, and the
  // failed attempt does not use it up, as the right answer below shows.
  EXPECT_EQ(outcome(answer(other, c, right)), "404 CHALLENGE_UNKNOWN");
  EXPECT_EQ(outcome(answer(d, Challenge{"ch-nope", std::string(kOrv), 0, 0, ""}, right)),
            "404 CHALLENGE_UNKNOWN");
  const auto reply = answer(d, c, right);
  ASSERT_TRUE(reply) << outcome(reply);
  EXPECT_EQ(*reply, (Json{{"ok", true}}));
  // One answer settles it; even the same right digest is refused afterwards.
  EXPECT_EQ(outcome(answer(d, c, right)), "409 CHALLENGE_ANSWERED");

  // Digests that a node without the very blocks, or with another nonce, would give.
  const Challenge second = s.check(d, kOrv, kOrvTip).challenge.value();
  const auto second_hashes = fetched_hashes(client, second);
  const Challenge third = s.check(d, kOlc, kOlcTip).challenge.value();
  auto third_hashes = fetched_hashes(client, third);
  // Adds a block just outside the range: the one above it or, when the range ends at the tip of
  // 40, the one below it.
  third_hashes.push_back(s.hash(kOlc, third.to < kOlcTip ? third.to + 1 : third.from - 1));
  const Challenge fourth = s.check(d, kOlc, kOlcTip).challenge.value();
  std::string upper_digest = digest_over(client, fourth);
  // The right digest in upper case counts as wrong, since the comparison is by text.
  std::transform(upper_digest.begin(), upper_digest.end(), upper_digest.begin(), ::toupper);
  const Challenge fifth = s.check(d, kOlc, kOlcTip).challenge.value();
  auto fifth_hashes = fetched_hashes(client, fifth);
  // Drops the last block, as a node would that lacks the top of the range.
  fifth_hashes.pop_back();

  // Uses the right blocks but the nonce of the first challenge, so a digest made for one challenge
  // does not serve for the next.
  EXPECT_EQ(answer(d, second, digest_of(c.nonce, second_hashes)).value(), (Json{{"ok", false}}));
  EXPECT_EQ(answer(d, third, digest_of(third.nonce, third_hashes)).value(), (Json{{"ok", false}}));
  EXPECT_EQ(answer(d, fourth, upper_digest).value(), (Json{{"ok", false}}));
  EXPECT_EQ(answer(d, fifth, digest_of(fifth.nonce, fifth_hashes)).value(), (Json{{"ok", false}}));
}

TEST(StandinNodeSignedCalls, AlarmsAreRecordedAsSent) {
  NodeStandin s;
  const Paired d = s.pair();
  SignedCall with_evidence = alarm_call(d, kOrv, 77, "history_rewritten");
  // Two neighbouring blocks, taken from what the register serves and written in the same form as
  // its own blocks.
  with_evidence.fields["blocks"] =
      Json::array({block_to_value(*s.chains().served_block(kOrv, 77)),
                   block_to_value(*s.chains().served_block(kOrv, 78))});
  with_evidence.fields["details"] = "Ein schon geprüfter Block wurde verändert";
  const SignedCall plain = alarm_call(d, kOlc, 3, "chain_shortened");
  SignedCall bad_blocks = plain;
  // The signed text still fits, so this is refused for the type of `blocks` and not for the
  // signature.
  bad_blocks.fields["blocks"] = "none";

  EXPECT_EQ(s.send(d, with_evidence).value(), Json::object());
  EXPECT_EQ(s.send(d, plain).value(), Json::object());
  EXPECT_EQ(outcome(s.send(d, bad_blocks)), "400 BAD_REQUEST");

  const Json received = s.received();
  ASSERT_EQ(received.size(), 5U);  // pairing, poll, three alarms
  const Json& first = received[2];
  EXPECT_EQ(first["endpoint"], "alarm");
  EXPECT_EQ(first["verified"], true);
  EXPECT_EQ(first["canonical"], true);
  // The body is kept as it came, with the blocks and the umlauts unchanged.
  EXPECT_EQ(first["body"]["blocks"], with_evidence.fields["blocks"]);
  EXPECT_EQ(first["body"]["details"], "Ein schon geprüfter Block wurde verändert");
  // An alarm without blocks is recorded without them; no empty member is put in.
  EXPECT_FALSE(received[3]["body"].contains("blocks"));
}

// ---- ending tokens -----------------------------------------------------------------------

TEST(StandinNodeTokens, LogoutEndsOnlyThatDevice) {
  NodeStandin s;
  const Paired leaving = s.pair();
  const Paired staying = s.pair();
  EXPECT_EQ(s.send(leaving, logout_call(leaving)).value(), Json::object());
  EXPECT_EQ(outcome(s.send(leaving, me_call(leaving))), "401 NODE_TOKEN_INVALID");
  // The logout has already ended the token, so a repeated one is refused like any other call.
  EXPECT_EQ(outcome(s.send(leaving, logout_call(leaving))), "401 NODE_TOKEN_INVALID");
  EXPECT_EQ(outcome(s.send(staying, me_call(staying))), "200");
}

TEST(StandinNodeTokens, RevokedAndExpiredTokensAreRefusedOnEverySignedCall) {
  NodeOptions options;
  options.challenge_every = 1;
  NodeStandin s(options);
  struct Case {
    std::string admin;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"/admin/revoke", "NODE_TOKEN_INVALID"},
                                         {"/admin/expire-token", "NODE_TOKEN_EXPIRED"}}) {
    SCOPED_TRACE(c.admin);
    const Paired a = s.pair();
    const Paired b = s.pair();
    // Fetched while the token is valid, as a check would be refused later. It belongs to `a`
    // alone.
    const auto challenge = s.check(a, kOrv, 10).challenge.value();
    // Tokens that were already revoked are not counted: in the second round the three of the first
    // still exist, yet the number is 2.
    EXPECT_EQ(s.admin(c.admin)["changed"], 2);

    const std::string expected = "401 " + c.code;
    for (const Paired* d : {&a, &b}) {
      // `b` answers a challenge of `a` with a digest that is far too short. Both get the token's
      // code all the same, because the token is checked first.
      for (const SignedCall& call : {me_call(*d), check_call(*d, kOrv, 10, s.hash(kOrv, 10)),
                                     answer_call(*d, challenge.id, "00"),
                                     alarm_call(*d, kOrv, 10, "hash_mismatch"), logout_call(*d)}) {
        auto reply = s.send(*d, call);
        EXPECT_EQ(outcome(reply), expected) << call.path;
        // The node must take both codes as the loss of its sign-in, and not as an error to try
        // again.
        EXPECT_TRUE(!reply && is_auth_loss(reply.error()));
      }
    }
    // A device paired afterwards gets a token that works.
    const Paired later = s.pair();
    EXPECT_EQ(outcome(s.send(later, me_call(later))), "200");
    s.admin("/admin/revoke");  // leaves no valid token for the next case
  }

  // Revoking an expired token makes it invalid; expiring a revoked one leaves it invalid.
  const Paired d = s.pair();
  // With a `deviceId` just that device's token is changed; without one, as three lines further
  // down, all are meant.
  s.admin("/admin/expire-token", Json{{"deviceId", d.device_id}});
  EXPECT_EQ(outcome(s.send(d, me_call(d))), "401 NODE_TOKEN_EXPIRED");
  s.admin("/admin/revoke", Json{{"deviceId", d.device_id}});
  s.admin("/admin/expire-token");
  EXPECT_EQ(outcome(s.send(d, me_call(d))), "401 NODE_TOKEN_INVALID");
  // An unknown device is an error here, so a mistyped id does not look like a success.
  EXPECT_EQ(s.admin_call("POST", "/admin/revoke", R"({"deviceId":"dev-nope"})").first, 404);

  const Json pairings = s.admin_call("GET", "/admin/pairings").second;
  ASSERT_TRUE(pairings.is_array());
  ASSERT_FALSE(pairings.empty());
  // The last entry is the newest pairing. It stays `connected` although its token is revoked:
  // pairing and token have separate states.
  EXPECT_EQ(pairings.back()["state"], "connected");
  EXPECT_EQ(pairings.back()["device"]["deviceId"], d.device_id);
  EXPECT_EQ(pairings.back()["device"]["token"], "revoked");
}

// ---- injected failures and the record ----------------------------------------------------

TEST(StandinNodeAdmin, FailMakesTheNextCallsOfAPathFail) {
  NodeStandin s;
  const Paired d = s.pair();
  auto check = [&] { return s.send(d, check_call(d, kOrv, 5, s.hash(kOrv, 5))); };

  // The count runs per matching call: `me` in between passes and takes nothing from the two
  // failures meant for `check`.
  s.admin("/admin/fail", Json{{"path", "check"}, {"status", 503}, {"count", 2}});
  EXPECT_EQ(outcome(check()), "503 INJECTED");
  EXPECT_EQ(outcome(s.send(d, me_call(d))), "200");
  EXPECT_EQ(outcome(check()), "503 INJECTED");
  EXPECT_EQ(outcome(check()), "200");

  // Without a `count` one call fails. The code can be chosen, which makes the node see an expired
  // token while the service still holds it as valid.
  s.admin("/admin/fail", Json{{"path", "check"}, {"status", 401}, {"code", "NODE_TOKEN_EXPIRED"}});
  auto expired = check();
  EXPECT_EQ(outcome(expired), "401 NODE_TOKEN_EXPIRED");
  EXPECT_TRUE(!expired && is_auth_loss(expired.error()));
  EXPECT_EQ(outcome(check()), "200");  // the token itself is still valid

  // With `bare` the client finds no code of the service in the reply and reports `HTTP` instead.
  s.admin("/admin/fail", Json{{"path", "check"}, {"status", 502}, {"bare", true}});
  EXPECT_EQ(outcome(check()), "502 HTTP");
  // A reply can succeed and still be of the wrong shape: `accepted` is text here, so the call
  // comes back well but must not read as a check answer.
  s.admin("/admin/fail",
          Json{{"path", "check"}, {"status", 200}, {"reply", {{"accepted", "yes"}}}});
  auto odd = check();
  ASSERT_TRUE(odd);
  EXPECT_FALSE(read_check_answer(*odd));

  s.admin("/admin/fail", Json{{"path", "*"}, {"status", 500}, {"count", 5}});
  // A count of 0 takes back what was set before; otherwise the next five calls would fail.
  s.admin("/admin/fail", Json{{"path", "*"}, {"count", 0}});
  EXPECT_EQ(outcome(check()), "200");
  s.admin("/admin/fail", Json{{"path", "*"}, {"status", 500}});
  // `*` covers the poll as well. The injected failure comes first, since this unknown pairing
  // would otherwise give 404.
  EXPECT_EQ(outcome(s.poll("pair-any", "x")), "500 INJECTED");

  const Json received = s.received();
  // Entries 0 and 1 are the pairing and its poll, so the first failed check is entry 2.
  const Json& first_failed = received[2];
  EXPECT_EQ(first_failed["endpoint"], "check");
  EXPECT_EQ(first_failed["status"], 503);
  EXPECT_EQ(first_failed["verified"], true);  // the node's call was fine; the service failed

  struct Case {
    const char* what;
    std::string body;
  };
  // A bad request is refused as a whole. An unknown member counts as bad too, so that a misspelt
  // option is noticed instead of being ignored.
  for (const Case& c : std::vector<Case>{{"no path", R"({"status":500})"},
                                         {"unknown path", R"({"path":"nope"})"},
                                         {"status too low", R"({"path":"me","status":99})"},
                                         {"negative count", R"({"path":"me","count":-1})"},
                                         {"unknown member", R"({"path":"me","colour":1})"},
                                         {"not JSON", "{"},
                                         {"not an object", "[]"}}) {
    EXPECT_EQ(s.admin_call("POST", "/admin/fail", c.body).first, 400) << c.what;
  }
}

TEST(StandinNodeAdmin, ReceivedListsEveryCallInOrder) {
  NodeOptions options;
  options.challenge_every = 1;
  options.confirm_after = 0;
  NodeStandin s(options);
  // With `confirm_after` 0 the first poll already connects, so the device is put together here and
  // no confirmation is sent.
  Paired d;
  const PairingStarted started = s.start_pairing(d.key);
  const PollAnswer connected = s.poll_answer(started);
  d.device_id = *connected.deviceId;
  d.token = *connected.nodeToken;
  (void)s.send(d, me_call(d));
  const Challenge c = s.check(d, kOrv, 9).challenge.value();
  auto client = s.register_client();
  (void)s.send(d, answer_call(d, c.id, digest_over(client, c)));
  (void)s.send(d, alarm_call(d, kOrv, 9, "merkle_mismatch"));
  (void)s.send(d, logout_call(d));
  (void)s.send(d, me_call(d));
  {
    httplib::Client raw("127.0.0.1", s.port());
    // An unknown path under `/v1/node/` is answered with 404 but not recorded; the list below has
    // no entry for it.
    auto res = raw.Post("/v1/node/nothing", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }

  const Json received = s.received();
  std::vector<std::string> endpoints;
  std::vector<int> statuses;
  for (const auto& r : received) {
    endpoints.push_back(r["endpoint"]);
    statuses.push_back(r["status"]);
    EXPECT_TRUE(r["time"].is_number_unsigned());
    EXPECT_TRUE(r["canonical"].get<bool>()) << r.dump();
  }
  EXPECT_EQ(endpoints, (std::vector<std::string>{"pairing", "poll", "me", "check", "challenge",
                                                 "alarm", "logout", "me"}));
  // The last 401 is the `me` sent after the logout.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 200, 200, 401}));
  EXPECT_EQ(received[4]["reply"], (Json{{"ok", true}}));
  EXPECT_EQ(received[4]["path"], "/v1/node/challenge/" + c.id);
  EXPECT_EQ(received[7]["code"], "NODE_TOKEN_INVALID");
  // The ended token still tells which device called, so the signature can be checked: refused, yet
  // verified.
  EXPECT_EQ(received[7]["verified"], true);
  EXPECT_TRUE(received[1]["body"].is_null());

  // Gives the number of entries removed, which matches the eight listed above.
  EXPECT_EQ(s.admin_call("DELETE", "/admin/received").second["removed"], 8);
  EXPECT_EQ(s.received(), Json::array());
}

// ---- the node's own check-in -------------------------------------------------------------

class TempFolder {
 public:
  TempFolder() {
    // The process id separates test processes that run at the same time, the counter separates
    // folders within one process.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("brennic-standin-{}-{}", ::getpid(), counter++);
    // Process ids are used again, so a folder left by an earlier run may be in the way.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // This overload reports through the error code instead of throwing, which a destructor must
    // not do. A folder that cannot be removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the first object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// The node pairs with its own code, stores the register's blocks and checks in: the service
// accepts its tips and its answers, so both sides compute the challenge digest alike.
TEST(StandinNodeWithTheNode, CheckInIsAcceptedAndItsChallengeAnswersHold) {
  NodeOptions options;
  options.challenge_every = 1;
  options.confirm_after = 0;
  options.next_check = 45;
  NodeStandin s(options);
  // Declared before the store and the engine, so it is destroyed after them and the database is
  // closed before its folder is removed.
  TempFolder folder;

  EngineConfig config;
  // Register, header chunks and node service share one server; they differ in the path alone.
  config.register_url = s.url("/ledger");
  config.chunks_url = s.url("/headers");
  config.api_url = s.url();
  auto store = std::make_shared<FileIdentityStore>(folder / "identity.json");
  auto db = open_register(folder / "register.db");
  ASSERT_TRUE(db);
  // Shared, because `poll_pairing` takes the pointer itself; the opened database moves into the
  // engine.
  auto engine = std::make_shared<Engine>(
      config, RegisterClient(config.register_url, config.chunks_url, s.http()),
      Backend(config.api_url, s.http()), store, std::move(*db),
      initial_status(config, std::nullopt));

  // Starts the pairing that `poll_pairing` then follows. As it is confirmed at once, a single poll
  // is enough, and the list at the end expects just one.
  ASSERT_TRUE(begin_pairing(*engine, "Mein PC"));
  const PairingOutcome paired = poll_pairing(engine);
  ASSERT_EQ(paired.kind, PairingOutcome::Kind::connected) << paired.text;
  EXPECT_EQ(paired.text, "anna");

  auto client = s.register_client();
  {
    // Held while the blocks are stored and released with the end of this block, before the engine
    // goes to work on its own.
    std::lock_guard lock(engine->db_mutex);
    for (const auto& [ledger, tip] :
         {std::pair{std::string(kOrv), kOrvTip}, std::pair{std::string(kOlc), kOlcTip}}) {
      // Steps by whole pages up to and including the tip: for 150 these start at 0 and 100, and
      // the second page brings the remaining 51 blocks.
      for (std::uint64_t from = 0; from <= tip; from += kPageMax) {
        auto page = client.fetch_blocks(ledger, from, kPageMax);
        ASSERT_TRUE(page);
        ASSERT_TRUE(store_blocks(engine->db, *page));
      }
    }
  }
  {
    // Sets by hand what a finished verification would leave behind, since no verification runs in
    // this test. The check-in below reports these tips.
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = "running";
    for (auto& row : engine->status.ledgers) {
      const std::uint64_t tip = row.ledger == kOrv ? kOrvTip : kOlcTip;
      row.verified_tip = tip;
      row.verified_hash = s.hash(row.ledger, tip);
    }
  }

  // The pause until the next check-in comes from the service's answer, here `next_check`.
  EXPECT_EQ(check_in(*engine), 45U);
  const Status status = snapshot_status(*engine);
  for (const auto& row : status.ledgers)
    EXPECT_EQ(row.last_report_ok, true) << row.ledger;
  int right = 0;
  for (const auto& event : status.events) {
    EXPECT_NE(event.kind, "warn") << event.text;
    // Right answers are found by the text of the event, so this must change together with the
    // engine's wording.
    if (event.text.starts_with("Stichprobe ") &&
        event.text.find("richtig beantwortet") != std::string::npos) {
      ++right;
    }
  }
  // One for each ledger.
  EXPECT_EQ(right, 2);

  std::vector<std::string> endpoints;
  for (const auto& r : s.received()) {
    endpoints.push_back(r["endpoint"]);
    EXPECT_TRUE(r["verified"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["canonical"].get<bool>()) << r.dump();
    if (r["endpoint"] == "challenge") {
      EXPECT_EQ(r["reply"], (Json{{"ok", true}}));
    }
  }
  // The check-in takes one ledger after the other and answers its challenge before it reports the
  // next.
  EXPECT_EQ(endpoints, (std::vector<std::string>{"pairing", "poll", "check", "challenge", "check",
                                                 "challenge"}));
}

// ---- flags -------------------------------------------------------------------------------

TEST(StandinNodeOptions, FlagsSetTheNodeService) {
  auto defaults = parse_options(std::vector<std::string_view>{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->node_options.poll_seconds, 2U);
  EXPECT_EQ(defaults->node_options.username, "anna");
  EXPECT_FALSE(defaults->node_options.confirm_after);
  EXPECT_EQ(defaults->node_options.next_check, 60U);
  EXPECT_EQ(defaults->node_options.challenge_every, 3U);

  // A value may follow as the next argument or after an equals sign; both forms are mixed here.
  const std::vector<std::string_view> args = {
      "--poll-seconds",    "5", "--username=bert", "--confirm-after", "0", "--next-check=30",
      "--challenge-every", "1", "--code-prefix",   "\x1b[2J"};
  auto options = parse_options(args);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->node_options.poll_seconds, 5U);
  EXPECT_EQ(options->node_options.username, "bert");
  // The option can be unset, so an explicit 0 must be kept apart from the default, which confirms
  // nothing by itself.
  EXPECT_EQ(options->node_options.confirm_after, 0U);
  EXPECT_EQ(options->node_options.next_check, 30U);
  EXPECT_EQ(options->node_options.challenge_every, 1U);
  // Taken byte for byte, the escape character included.
  EXPECT_EQ(options->node_options.code_prefix, "\x1b[2J");
  EXPECT_EQ(defaults->node_options.code_prefix, "");
  // An empty name is a valid value, although an empty number is refused below.
  const std::vector<std::string_view> nobody = {"--username", ""};
  EXPECT_EQ(parse_options(nobody)->node_options.username, "");

  // Letters, a sign, a number that is too large and an empty text all end in the same message,
  // which must name the flag.
  for (const auto& [flag, value] :
       std::vector<std::pair<std::string_view, std::string_view>>{{"--poll-seconds", "x"},
                                                                  {"--confirm-after", "-1"},
                                                                  {"--next-check", "1000000001"},
                                                                  {"--challenge-every", ""}}) {
    const std::vector<std::string_view> bad = {flag, value};
    auto refused = parse_options(bad);
    ASSERT_FALSE(refused) << flag;
    EXPECT_NE(refused.error().find(fmt::format("{} takes a number", flag)), std::string::npos)
        << refused.error();
  }
  // As the last argument the flag has no value to take, which is different from an empty one.
  EXPECT_FALSE(parse_options(std::vector<std::string_view>{"--username"}));
  EXPECT_NE(usage().find("export BRENNIC_API="), std::string::npos);
}

}  // namespace
}  // namespace brennic::standin
