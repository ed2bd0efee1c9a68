/*
 * Runs check_in against an engine built on a temporary directory and a local HTTP server that
 * plays the node service. A Rig saves an identity and sets the state to running; a test then fills
 * in ledger rows, stores blocks and queues replies before it calls check_in. What the round did is
 * read back from the returned delay in seconds, the requests the server recorded, the ledger rows,
 * last_error and the journal. Replies have to be queued first, because the handlers take them as
 * the requests arrive. The fake's replies, the engine's status and its database each have their
 * own mutex, which the helpers take for the caller.
 */
#include <sodium.h>

#include <cctype>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "brennic/node.h"
#include "brennic/verify.h"
#include "chain.h"
#include "engine_fixture.h"
#include "temp_dir.h"
#include "test_server.h"

namespace brennic {
namespace {

using testing::EngineSetup;
using testing::ReceivedRequest;
using testing::Reply;
using testing::send_reply;
using testing::TempDir;
using testing::TestServer;

// The tests count on kOrv being reported before kOlc: with both reportable, the first queued reply
// goes to kOrv and the second to kOlc.
constexpr std::string_view kOrv = "cold:orv";
constexpr std::string_view kOlc = "cold:olc";
// Goes into a ledger row as the verified hash and is expected back unchanged in the report; no
// stored block needs to have it.
const std::string kHash(64, 'a');
// The German texts are compared literally with journal entries, so a change of wording in the
// engine has to be repeated here.
constexpr std::string_view kLostPairing =
    "Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden";
constexpr std::string_view kIncomplete = "Stichprobe nicht beantwortbar (Kopie noch unvollständig)";
constexpr std::string_view kNotAccepted = "Stichprobe nicht anerkannt";

// Names no delay, reason or challenge, so a check answered with it leads to the 60 second delay
// and no journal entry.
const Reply kAccepted{200, R"({"accepted":true})"};

// The node service's check and challenge endpoints: check replies are handed out in order
// (accepted once the queue is empty), every challenge answer gets the same reply.
class CheckService {
 public:
  CheckService() {
    auto& server = server_.server();
    server.Post("/v1/node/check", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while the test thread may be queueing, so both sides
      // take the lock.
      std::lock_guard lock(mutex_);
      Reply reply = kAccepted;
      if (!checks_.empty()) {
        reply = checks_.front();
        checks_.pop_front();
      }
      send_reply(res, reply);
    });
    // The pattern takes any non-empty id, slashes included, so ids with special characters reach
    // this handler too.
    server.Post(R"(/v1/node/challenge/.+)",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  send_reply(res, answer_);
                });
    // Started only after both routes are registered, so no request can arrive before its handler
    // exists.
    server_.start();
  }

  void queue_check(Reply reply) {
    std::lock_guard lock(mutex_);
    checks_.push_back(std::move(reply));
  }
  void set_answer_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(reply);
  }
  [[nodiscard]] std::string url() const { return server_.url(); }

  // Requests whose target begins with the prefix, in arrival order.
  [[nodiscard]] std::vector<ReceivedRequest> received(std::string_view prefix) const {
    std::vector<ReceivedRequest> found;
    for (const ReceivedRequest& request : server_.received()) {
      if (request.target.starts_with(prefix)) found.push_back(request);
    }
    return found;
  }
  // The two prefixes part at "che" and "cha", so a challenge answer is never counted as a check,
  // nor the other way round.
  [[nodiscard]] std::vector<ReceivedRequest> checks() const { return received("/v1/node/check"); }
  [[nodiscard]] std::vector<ReceivedRequest> answers() const {
    return received("/v1/node/challenge/");
  }

 private:
  std::mutex mutex_;
  std::deque<Reply> checks_;
  Reply answer_{200, R"({"ok":true})"};
  TestServer server_;  // last, so it stops before the state its handlers use goes
};

// Text without a full pair of digits, such as the empty nonce, gives no bytes and skips the
// decoder. If decoding fails or fills less than the buffer, the running test is marked as failed
// but the buffer is still returned, so callers go on with it.
std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  if (bytes.empty()) return bytes;
  std::size_t length = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length,
                     nullptr) != 0 ||
      length != bytes.size()) {
    ADD_FAILURE() << "not hex: " << hex;
  }
  return bytes;
}

bool verifies(std::string_view sig_hex, std::string_view text, const SigningKey& key) {
  // The verify call reads a fixed 64 bytes from the pointer whatever the vector holds, so anything
  // but 128 hex digits is turned away first.
  if (sig_hex.size() != 2 * crypto_sign_BYTES) return false;
  const auto sig = hex_bytes(sig_hex);
  return crypto_sign_verify_detached(sig.data(), as_bytes(text).data(), text.size(),
                                     key.public_key().data()) == 0;
}

// SHA-256 over the decoded nonce and then each decoded hash, as lower-case hex.
std::string expected_digest(std::string_view nonce, const std::vector<std::string>& hashes) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const auto nonce_bytes = hex_bytes(nonce);
  crypto_hash_sha256_update(&state, nonce_bytes.data(), nonce_bytes.size());
  // The parts are joined without separators or lengths. For the default challenge that is 5 nonce
  // bytes and three hashes of 32 bytes, 101 bytes in all; another order of hashes gives another
  // digest.
  for (const std::string& hash : hashes) {
    const auto bytes = hex_bytes(hash);
    crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
  }
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two digits for each of the 32 bytes and one place for the terminating zero that sodium_bin2hex
  // writes: 65 characters.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Stays an aggregate so that a test can override single fields with designated initializers. The
// range includes both ends: 10 to 12 means three blocks. The default nonce starts with a zero byte
// and mixes upper and lower case, so a decoder that stops at zero or accepts one case only would
// yield a different digest.
struct ChallengeFields {
  std::string id = "ch-1";
  std::string ledger = std::string(kOlc);
  std::uint64_t from = 10;
  std::uint64_t to = 12;
  std::string nonce = "00ff10A0bC";
};

// Absent options are left out of the body instead of being sent as null. The reason does not
// depend on `accepted`, which lets a test combine an acceptance with a mismatch reason.
Reply check_reply(bool accepted, std::optional<ChallengeFields> challenge = std::nullopt,
                  std::optional<std::string> reason = std::nullopt) {
  Json body = {{"accepted", accepted}};
  if (reason) body["reason"] = *reason;
  if (challenge) {
    body["challenge"] = {{"id", challenge->id},
                         {"ledger", challenge->ledger},
                         {"from", challenge->from},
                         {"to", challenge->to},
                         {"nonce", challenge->nonce}};
  }
  return {200, body.dump()};
}

// A paired, running node with a fake node service; no ledger is reportable until a test says.
struct Rig {
  // The register and chunk addresses are kept apart from the fake service, so only requests sent
  // to api_url are recorded. Passing an api_url bypasses the fake altogether. The engine has to
  // exist before pair() and set_state(), which both dereference it.
  explicit Rig(std::optional<std::string> api_url = std::nullopt) {
    EngineConfig config;
    config.register_url = "http://127.0.0.1:9";
    config.chunks_url = "http://127.0.0.1:9";
    config.api_url = api_url.value_or(service.url());
    engine = testing::make_engine(dir, EngineSetup{std::move(config), {}, {}});
    pair();
    set_state("running");
  }

  void pair() {
    // ASSERT_TRUE returns from the enclosing function and so cannot stand in a constructor, which
    // is why this is a method. On failure only pair() is left early; the constructor carries on.
    ASSERT_TRUE(engine->store->save(Identity("dev-1", "token-1", key.secret_hex(), "anna")));
  }
  void set_state(std::string state) {
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = std::move(state);
  }
  // Overwrites the tips, the hash and the problem of an existing row, and leaves the last_report
  // fields alone. With the defaults a row has a hash and no problem, so the two tips decide
  // whether it is reported. An unknown ledger fails the test instead of adding a row.
  void set_row(std::string_view ledger, std::optional<std::uint64_t> register_tip,
               std::optional<std::uint64_t> verified_tip,
               std::optional<std::string> verified_hash = kHash,
               std::optional<std::string> problem = std::nullopt) {
    std::unique_lock lock(engine->status_mutex);
    for (LedgerStatus& row : engine->status.ledgers) {
      if (row.ledger != ledger) continue;
      row.register_tip = register_tip;
      row.verified_tip = verified_tip;
      row.verified_hash = std::move(verified_hash);
      row.problem = std::move(problem);
      return;
    }
    ADD_FAILURE() << "no row " << ledger;
  }
  // Both ledgers verified up to their register tips.
  void both_reportable() {
    set_row(kOrv, 100, 100);
    // Differs from kHash, so a report that carried the other ledger's hash would be noticed.
    set_row(kOlc, 50, 50, std::string(64, 'b'));
  }
  // Searches a fresh snapshot and returns a copy, so it has to be called again after check_in to
  // see changes. An unknown ledger marks the test as failed and gives a default row.
  [[nodiscard]] LedgerStatus row(std::string_view ledger) const {
    for (const LedgerStatus& row : snapshot_status(*engine).ledgers) {
      if (row.ledger == ledger) return row;
    }
    ADD_FAILURE() << "no row " << ledger;
    return {};
  }
  // Stores heights `from` to `to` of the ledger, leaving out `missing`; gives all their hashes
  // by height (the missing one included).
  std::vector<std::string> store_chain(std::string_view ledger, std::uint64_t to,
                                       std::optional<std::uint64_t> missing = std::nullopt) {
    // Heights start at 0 and `to` is included, so `to` = 12 makes 13 blocks. Index and height are
    // therefore the same, which both the erase below and the tests' lookups such as hashes[14]
    // depend on.
    auto blocks = testkit::make_chain(ledger, 0, to + 1, std::string(64, '0'), signer);
    std::vector<std::string> hashes;
    for (const Block& block : blocks)
      hashes.push_back(block.hash);
    // Done after the hashes are collected, so the returned list has no gap. Leaving out 11 of 0 to
    // 12 stores 12 blocks and still returns 13 hashes.
    if (missing) blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(*missing));
    std::lock_guard lock(engine->db_mutex);
    EXPECT_TRUE(store_blocks(engine->db, blocks));
    return hashes;
  }
  // Journal entries, oldest first.
  [[nodiscard]] std::vector<Event> events() const {
    // Kept in a local because both iterators must come from the same vector; two snapshot calls
    // would give iterators into different copies.
    const auto stored = snapshot_status(*engine).events;
    return {stored.rbegin(), stored.rend()};
  }
  // Kind and text joined into one string, so one comparison covers the kind, the wording, the
  // order and the number of entries.
  [[nodiscard]] std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const Event& event : events())
      texts.push_back(fmt::format("{}: {}", event.kind, event.text));
    return texts;
  }

  // Members are built in this order and destroyed in reverse. The service comes first because the
  // constructor needs its address; the engine comes last, so the rig lets go of it while the
  // directory and the service still exist.
  CheckService service;
  TempDir dir;
  SigningKey key = SigningKey::generate();
  testkit::OperatorSigner signer{7};
  std::shared_ptr<Engine> engine;
};

// ---- when nothing is reported --------------------------------------------------------------

TEST(CheckIn, WaitsTenSecondsWithoutAUsableIdentityOrWhenNotRunning) {
  struct Case {
    const char* name;
    const char* state;
    enum { paired, none, bad_key } identity;
  };
  // In each case exactly one condition is broken. "Running" differs from the accepted state by its
  // capital letter alone.
  const Case cases[] = {
      {"syncing", "syncing", Case::paired},
      {"paused", "paused", Case::paired},
      {"pairing", "pairing", Case::paired},
      {"not_connected", "not_connected", Case::paired},
      {"state compared exactly", "Running", Case::paired},
      {"no identity", "running", Case::none},
      {"unusable key", "running", Case::bad_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Makes both ledgers ready to report, so silence can only come from the state or the identity.
    rig.both_reportable();
    rig.set_state(c.state);
    if (c.identity == Case::none) {
      ASSERT_TRUE(rig.engine->store->remove());
    }
    if (c.identity == Case::bad_key) {
      // "zz" is not hex and cannot become a signing key. The store saves it all the same, so the
      // problem shows only when check_in wants to use the key.
      ASSERT_TRUE(rig.engine->store->save(Identity("dev-1", "token-1", "zz", "anna")));
    }
    // 10 is the delay of a round that could not run; a round that ran with nothing to report gives
    // 60, as the next test shows.
    EXPECT_EQ(check_in(*rig.engine), 10u);
    EXPECT_TRUE(rig.service.checks().empty());
    EXPECT_FALSE(rig.row(kOrv).last_report_at);
    EXPECT_FALSE(snapshot_status(*rig.engine).last_error);
  }
}

TEST(CheckIn, ReportsOnlyLedgersVerifiedCloseToTheRegisterTip) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> register_tip;
    std::optional<std::uint64_t> verified_tip;
    std::optional<std::string> hash;
    std::optional<std::string> problem;
    bool reported;
  };
  // A row is reported if it has a verified tip and hash, has no problem, and the register tip is
  // unknown or at most two ahead: 102 against 100 passes, 103 does not. Unsigned arithmetic makes
  // two cases delicate: 90 - 100 wraps to a huge distance, and UINT64_MAX - 1 + 2 wraps to 0,
  // which is below the register tip of 3. Both must still be reported.
  const Case cases[] = {
      {"two behind", 102, 100, kHash, {}, true},
      {"three behind", 103, 100, kHash, {}, false},
      {"level", 100, 100, kHash, {}, true},
      {"register below the copy", 90, 100, kHash, {}, true},
      {"register tip unknown", {}, 100, kHash, {}, true},
      {"register tip unknown at height 0", {}, 0, kHash, {}, true},
      {"a problem", 100, 100, kHash, "hash_mismatch", false},
      {"nothing verified", 100, {}, {}, {}, false},
      {"no hash", 100, 100, {}, {}, false},
      {"tip near the top of the range", 3, UINT64_MAX - 1, kHash, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set_row(kOrv, c.register_tip, c.verified_tip, c.hash, c.problem);
    // The round counts as done even when no ledger qualified, so the delay is 60 in the cases
    // without a report as well.
    EXPECT_EQ(check_in(*rig.engine), 60u);
    EXPECT_EQ(rig.service.checks().size(), c.reported ? 1u : 0u);
    EXPECT_EQ(rig.row(kOrv).last_report_ok.has_value(), c.reported);
  }
}

TEST(CheckIn, SendsEachLedgerSignedAndStoresTheAnswer) {
  Rig rig;
  rig.both_reportable();
  rig.service.queue_check(kAccepted);
  rig.service.queue_check(check_reply(false));
  // Together with `after` this brackets the call, so the stored report time can be checked without
  // knowing the exact clock value.
  const std::uint64_t before = now_ms();
  EXPECT_EQ(check_in(*rig.engine), 60u);
  const std::uint64_t after = now_ms();

  const auto checks = rig.service.checks();
  ASSERT_EQ(checks.size(), 2u);
  const struct {
    std::string_view ledger;
    std::uint64_t height;
    std::string hash;
  } expected[] = {{kOrv, 100, kHash}, {kOlc, 50, std::string(64, 'b')}};
  std::uint64_t last_ts = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].ledger);
    const ReceivedRequest& sent = checks[i];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/node/check");
    EXPECT_EQ(sent.headers.find("x-node-token")->second, "token-1");
    EXPECT_EQ(sent.headers.find("content-type")->second, "application/json");
    const Json body = Json::parse(sent.body);
    // Checked with ASSERT before the values are read, since converting a missing or mistyped field
    // would throw out of the test.
    ASSERT_TRUE(body.contains("ts") && body.at("ts").is_number_unsigned());
    ASSERT_TRUE(body.contains("sig") && body.at("sig").is_string());
    const std::uint64_t ts = body.at("ts");
    const std::string sig = body.at("sig");
    // `ts` and `sig` change from run to run, so they are taken from the body and put into the
    // expected text. Comparing the whole string then also fixes the key order, the lack of spaces
    // and the absence of further fields.
    EXPECT_EQ(sent.body,
              fmt::format(R"({{"headHash":"{}","height":{},"ledger":"{}","sig":"{}","ts":{}}})",
                          expected[i].hash, expected[i].height, expected[i].ledger, sig, ts));
    // The signed text is not the JSON body: it joins the values with bars and includes the device
    // id, which the body does not carry. Changing the order or a separator on one side only breaks
    // the signature.
    EXPECT_TRUE(verifies(sig,
                         fmt::format("brennic1|check|dev-1|{}|{}|{}|{}", expected[i].ledger,
                                     expected[i].height, expected[i].hash, ts),
                         rig.key));
    // Strictly greater, although two checks can fall within the same millisecond, so the timestamp
    // must move on even when the clock has not.
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
  }

  const LedgerStatus orv = rig.row(kOrv);
  const LedgerStatus olc = rig.row(kOlc);
  EXPECT_EQ(orv.last_report_ok, true);
  // A refusal is stored as false; an empty value would mean that no usable answer came.
  EXPECT_EQ(olc.last_report_ok, false);
  for (const LedgerStatus& row : {orv, olc}) {
    ASSERT_TRUE(row.last_report_at);
    EXPECT_GE(*row.last_report_at, before);
    EXPECT_LE(*row.last_report_at, after);
  }
  // A plain refusal without a reason is no warning.
  EXPECT_TRUE(rig.events().empty());
}

// ---- the delay ---------------------------------------------------------------------------

TEST(CheckIn, TheLastNamedDelayCountsWithinThirtyToSixHundredSeconds) {
  // Doubled braces are literal braces for fmt, so named(45) gives
  // {"accepted":true,"nextInSeconds":45}.
  auto named = [](std::uint64_t seconds) {
    return Reply{200, fmt::format(R"({{"accepted":true,"nextInSeconds":{}}})", seconds)};
  };
  const Reply none = kAccepted;
  const Reply null_delay{200, R"({"accepted":true,"nextInSeconds":null})"};
  const Reply failing{503, ""};
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // one per ledger
    std::uint64_t delay;
  };
  // A named delay replaces an earlier one, while a missing or null delay or a failed check leaves
  // it as it was; the result is held between 30 and 600. So 45 then 100 gives 100, 45 then a 503
  // gives 45, and 5 gives 30. The 60 applies only if no reply names a delay.
  const Case cases[] = {
      {"5 raised to 30", {named(5), none}, 30},
      {"0 raised to 30", {named(0), none}, 30},
      {"30", {named(30), none}, 30},
      {"45", {named(45), none}, 45},
      {"600", {named(600), none}, 600},
      {"7200 lowered to 600", {named(7200), none}, 600},
      {"none named", {none, none}, 60},
      {"null", {null_delay, null_delay}, 60},
      {"first 45, second none", {named(45), none}, 45},
      {"first none, second 45", {none, named(45)}, 45},
      {"the last one counts", {named(45), named(100)}, 100},
      {"a failed check leaves the delay", {named(45), failing}, 45},
      {"huge", {named(UINT64_MAX), none}, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.both_reportable();
    for (const Reply& reply : c.replies)
      rig.service.queue_check(reply);
    EXPECT_EQ(check_in(*rig.engine), c.delay);
    EXPECT_EQ(rig.service.checks().size(), 2u);
  }
}

// ---- failures ----------------------------------------------------------------------------

TEST(CheckIn, AFailedCheckIsRecordedAndTheNextLedgerStillReported) {
  struct Case {
    const char* name;
    Reply reply;
    std::string last_error;
  };
  // The recorded error is the HTTP status followed by the reply's code, or by "HTTP" if there is
  // no code in text form: {"code":7} with 409 gives "409 HTTP". A 200 with a body that does not
  // fit is an unreadable answer, and an empty body is read as null. Codes are compared exactly, so
  // the lower-case token code is an ordinary failure and keeps the pairing.
  const Case cases[] = {
      {"bare 503", {503, ""}, "503 HTTP"},
      {"refusal with a code", {500, R"({"code":"BUSY","message":"later"})"}, "500 BUSY"},
      {"refusal with a numeric code", {409, R"({"code":7})"}, "409 HTTP"},
      {"unreadable reply", {200, "{}"}, "Antwort unlesbar: missing field `accepted`"},
      {"empty reply",
       {200, ""},
       "Antwort unlesbar: invalid type: null, expected struct CheckAnswer"},
      {"accepted as text",
       {200, R"({"accepted":"true"})"},
       R"(Antwort unlesbar: invalid type: string "true", expected a boolean)"},
      {"a refusal that is not a lost pairing",
       {401, R"({"code":"node_token_invalid"})"},
       "401 node_token_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.both_reportable();
    rig.service.queue_check(c.reply);
    rig.service.queue_check(check_reply(true));
    EXPECT_EQ(check_in(*rig.engine), 60u);
    EXPECT_EQ(rig.service.checks().size(), 2u);
    const Status status = snapshot_status(*rig.engine);
    EXPECT_EQ(status.last_error, c.last_error);
    // These two test whether the optionals hold a value. A failed check stores neither result nor
    // time, unlike a refusal, which stores false.
    EXPECT_FALSE(rig.row(kOrv).last_report_ok);
    EXPECT_FALSE(rig.row(kOrv).last_report_at);
    EXPECT_EQ(rig.row(kOlc).last_report_ok, true);
    // The pairing stands.
    EXPECT_TRUE(rig.engine->store->load());
    EXPECT_EQ(status.state, "running");
    EXPECT_TRUE(rig.events().empty());
  }
}

TEST(CheckIn, AnUnreachableServiceIsRecordedForEachLedger) {
  Rig rig("http://127.0.0.1:9");
  rig.both_reportable();
  EXPECT_EQ(check_in(*rig.engine), 60u);
  const auto error = snapshot_status(*rig.engine).last_error;
  ASSERT_TRUE(error);
  // Only the prefix is compared; the rest of the message is left open.
  EXPECT_TRUE(error->starts_with("Netz: ")) << *error;
  EXPECT_TRUE(rig.engine->store->load());
}

TEST(CheckIn, ALaterSuccessKeepsTheLastError) {
  Rig rig;
  rig.set_row(kOrv, 100, 100);
  rig.service.queue_check({503, ""});
  EXPECT_EQ(check_in(*rig.engine), 60u);
  // The queue is empty by now, so the fake accepts this second check. The success updates the row
  // but does not clear last_error.
  EXPECT_EQ(check_in(*rig.engine), 60u);
  EXPECT_EQ(rig.row(kOrv).last_report_ok, true);
  EXPECT_EQ(snapshot_status(*rig.engine).last_error, "503 HTTP");
}

TEST(CheckIn, ALostPairingEndsTheRound) {
  for (const char* code : {"NODE_TOKEN_INVALID", "NODE_TOKEN_EXPIRED"}) {
    SCOPED_TRACE(code);
    Rig rig;
    rig.both_reportable();
    rig.service.queue_check({401, fmt::format(R"({{"code":"{}"}})", code)});
    EXPECT_EQ(check_in(*rig.engine), 10u);
    // The second ledger was ready and the fake would have accepted it, so a single request shows
    // that the round stopped at the lost pairing.
    EXPECT_EQ(rig.service.checks().size(), 1u);
    EXPECT_FALSE(rig.engine->store->load());
    const Status status = snapshot_status(*rig.engine);
    EXPECT_EQ(status.state, "not_connected");
    EXPECT_FALSE(status.username);
    EXPECT_EQ(status.last_error, fmt::format("401 {}", code));
    EXPECT_FALSE(rig.row(kOlc).last_report_ok);
    // Comparing the full list also shows that the loss is journalled once and nothing else is.
    EXPECT_EQ(rig.texts(), std::vector<std::string>{fmt::format("warn: {}", kLostPairing)});
  }
}

TEST(CheckIn, WarnsOnlyWhenTheServiceKnowsTheBlockDifferently) {
  struct Case {
    const char* name;
    bool accepted;
    std::optional<std::string> reason;
    bool warned;
  };
  // A warning takes both a refusal and the reason in exactly this spelling; neither is enough
  // alone.
  const Case cases[] = {
      {"refused, hash_mismatch", false, "hash_mismatch", true},
      {"refused, other reason", false, "too_old", false},
      {"refused, reason in other case", false, "HASH_MISMATCH", false},
      {"refused without reason", false, {}, false},
      {"accepted with hash_mismatch", true, "hash_mismatch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set_row(kOrv, 100, 100);
    rig.service.queue_check(check_reply(c.accepted, std::nullopt, c.reason));
    EXPECT_EQ(check_in(*rig.engine), 60u);
    // The stored result follows `accepted` whatever the reason says.
    EXPECT_EQ(rig.row(kOrv).last_report_ok, c.accepted);
    std::vector<std::string> expected;
    if (c.warned)
      expected.push_back("warn: cold:orv: Kalvex kennt Block #100 anders – wird geprüft");
    EXPECT_EQ(rig.texts(), expected);
  }
}

// ---- challenges --------------------------------------------------------------------------

TEST(CheckIn, AnswersAChallengeWithTheDigestOfTheStoredHashes) {
  Rig rig;
  rig.set_row(kOrv, 100, 100);
  // The challenge names the other ledger; one stored hash is in upper case.
  auto hashes = rig.store_chain(kOlc, 15);
  {
    // Height 16 is made separately, linked to the hash of height 15, so that its hash can be
    // altered before it is stored.
    auto blocks = testkit::make_chain(kOlc, 16, 1, hashes[15], rig.signer);
    // The digest covers decoded bytes, so "AB" and "ab" count the same and the answer must not
    // depend on the case. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    for (char& c : blocks[0].hash)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    hashes.push_back(blocks[0].hash);
    std::lock_guard lock(rig.engine->db_mutex);
    ASSERT_TRUE(store_blocks(rig.engine->db, blocks));
  }
  // Both ends count, so the digest covers 14 and 15 in lower case and 16 in upper case.
  const ChallengeFields challenge{.from = 14, .to = 16};
  // Refused with a mismatch, and still answered.
  rig.service.queue_check(check_reply(false, challenge, "hash_mismatch"));
  EXPECT_EQ(check_in(*rig.engine), 60u);

  const auto answers = rig.service.answers();
  ASSERT_EQ(answers.size(), 1u);
  const ReceivedRequest& sent = answers[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/node/challenge/ch-1");
  EXPECT_EQ(sent.headers.find("x-node-token")->second, "token-1");
  const std::string result = expected_digest(challenge.nonce, {hashes[14], hashes[15], hashes[16]});
  const Json body = Json::parse(sent.body);
  const std::uint64_t ts = body.at("ts");
  const std::string sig = body.at("sig");
  EXPECT_EQ(sent.body, fmt::format(R"({{"result":"{}","sig":"{}","ts":{}}})", result, sig, ts));
  // "answer" takes the place of "check" in the signed text, followed by the challenge id and the
  // result, so a signature for one kind of message does not fit the other.
  EXPECT_TRUE(verifies(sig, fmt::format("brennic1|answer|dev-1|ch-1|{}|{}", result, ts), rig.key));
  // Checks and answers share one rising sequence of timestamps, so the answer's is later than that
  // of the check that brought the challenge.
  EXPECT_GT(ts, Json::parse(rig.service.checks()[0].body).at("ts").get<std::uint64_t>());

  EXPECT_EQ(rig.texts(), (std::vector<std::string>{
                             "warn: cold:orv: Kalvex kennt Block #100 anders – wird geprüft",
                             "ok: Stichprobe cold:olc #14–#16 richtig beantwortet",
                         }));
}

TEST(CheckIn, OnlyAnOkOfTrueConfirmsTheAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> texts;
  };
  const std::vector<std::string> confirmed{"ok: Stichprobe cold:olc #10–#12 richtig beantwortet"};
  const std::vector<std::string> rejected{fmt::format("warn: {}", kNotAccepted)};
  // Only the JSON boolean true confirms; the text "true", the number 1 and a bare true outside an
  // object do not, while extra fields are ignored. An HTTP failure says nothing about the answer
  // itself, so it leaves no journal entry.
  const Case cases[] = {
      {"ok true", {200, R"({"ok":true,"extra":1})"}, confirmed},
      {"ok as text", {200, R"({"ok":"true"})"}, rejected},
      {"ok false", {200, R"({"ok":false})"}, rejected},
      {"ok as number", {200, R"({"ok":1})"}, rejected},
      {"ok null", {200, R"({"ok":null})"}, rejected},
      {"no ok", {200, "{}"}, rejected},
      {"an array", {200, "[true]"}, rejected},
      {"bare true", {200, "true"}, rejected},
      {"empty body", {200, ""}, rejected},
      {"refused", {500, R"({"code":"BUSY"})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.both_reportable();
    rig.store_chain(kOlc, 12);
    // The default challenge asks for kOlc 10 to 12, all of them among the stored heights 0 to 12,
    // so an answer is always possible and only the reply to it varies.
    rig.service.queue_check(check_reply(true, ChallengeFields{}));
    rig.service.set_answer_reply(c.reply);
    EXPECT_EQ(check_in(*rig.engine), 60u);
    EXPECT_EQ(rig.service.answers().size(), 1u);
    EXPECT_EQ(rig.texts(), c.texts);
    // A failed answer is no check failure, and the round goes on.
    EXPECT_FALSE(snapshot_status(*rig.engine).last_error);
    EXPECT_EQ(rig.service.checks().size(), 2u);
    EXPECT_TRUE(rig.engine->store->load());
  }
}

TEST(CheckIn, ALostPairingOnTheAnswerRemovesTheIdentity) {
  Rig rig;
  rig.both_reportable();
  rig.store_chain(kOlc, 12);
  rig.service.queue_check(check_reply(true, ChallengeFields{}));
  rig.service.set_answer_reply({401, R"({"code":"NODE_TOKEN_INVALID"})"});
  // The round goes on with what it loaded; the service refuses that too.
  rig.service.queue_check({401, R"({"code":"NODE_TOKEN_INVALID"})"});
  // The refused answer removes the identity, and the refused second check then ends the round with
  // the short delay.
  EXPECT_EQ(check_in(*rig.engine), 10u);
  EXPECT_FALSE(rig.engine->store->load());
  EXPECT_EQ(snapshot_status(*rig.engine).state, "not_connected");
  // Two checks show that the lost pairing on the answer did not itself stop the round.
  EXPECT_EQ(rig.service.checks().size(), 2u);
}

TEST(CheckIn, ChallengesThatCannotBeAnsweredSendNothing) {
  struct Case {
    const char* name;
    ChallengeFields challenge;
    std::optional<std::uint64_t> missing;  // stored heights are 0 to 12 but this one
    std::vector<std::string> texts;
  };
  const std::vector<std::string> incomplete{fmt::format("warn: {}", kIncomplete)};
  // Missing blocks lead to a warning, even if only one height of the range is absent: for 12 to
  // 13, height 12 is stored and 13 is not. A nonce that cannot be decoded is dropped without an
  // entry. "ab cd0" has six characters, so a test for even length alone would let it through.
  const Case cases[] = {
      {"a height missing", {.from = 10, .to = 12}, 11, incomplete},
      {"beyond the copy", {.from = 12, .to = 13}, {}, incomplete},
      {"a ledger with nothing stored", {.ledger = std::string(kOrv)}, {}, incomplete},
      {"an unknown ledger", {.ledger = "cold:xyz"}, {}, incomplete},
      {"odd nonce", {.nonce = "abc"}, {}, {}},
      {"nonce not hex", {.nonce = "zz"}, {}, {}},
      {"nonce with a blank", {.nonce = "ab cd0"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set_row(kOrv, 100, 100);
    rig.store_chain(kOlc, 12, c.missing);
    rig.service.queue_check(check_reply(true, c.challenge));
    EXPECT_EQ(check_in(*rig.engine), 60u);
    EXPECT_TRUE(rig.service.answers().empty());
    EXPECT_EQ(rig.texts(), c.texts);
    // The check was accepted, and a challenge that goes unanswered does not change that.
    EXPECT_EQ(rig.row(kOrv).last_report_ok, true);
  }
}

TEST(CheckIn, AStoredHashThatIsNotHexSendsNothing) {
  Rig rig;
  rig.set_row(kOrv, 100, 100);
  // Makes heights 10, 11 and 12, exactly the default challenge, so blocks[1] is height 11 in the
  // middle of the range.
  auto blocks = testkit::make_chain(kOlc, 10, 3, std::string(64, '0'), rig.signer);
  blocks[1].hash = "not-a-hash";
  {
    std::lock_guard lock(rig.engine->db_mutex);
    ASSERT_TRUE(store_blocks(rig.engine->db, blocks));
  }
  rig.service.queue_check(check_reply(true, ChallengeFields{}));
  EXPECT_EQ(check_in(*rig.engine), 60u);
  EXPECT_TRUE(rig.service.answers().empty());
  // The range is complete here, so the warning about an incomplete copy must not appear either.
  EXPECT_TRUE(rig.events().empty());
}

TEST(CheckIn, UnusualChallengesAreAnsweredAsGiven) {
  struct Case {
    const char* name;
    ChallengeFields challenge;
    std::vector<std::uint64_t> heights;  // whose hashes the digest covers
    std::string target;
  };
  // From 10 to 9 covers no block and the result is the SHA-256 of the nonce alone; with an empty
  // nonce the digest starts at the first hash. In the path an id is percent-encoded as one
  // segment: slash, question mark, blank and percent sign become %2F, %3F, %20 and %25, while
  // letters, digits and - _ . ~ stay as they are.
  const Case cases[] = {
      {"an empty range: the nonce alone", {.from = 10, .to = 9}, {}, "/v1/node/challenge/ch-1"},
      {"a single height", {.from = 0, .to = 0}, {0}, "/v1/node/challenge/ch-1"},
      {"an empty nonce", {.from = 11, .to = 12, .nonce = ""}, {11, 12}, "/v1/node/challenge/ch-1"},
      {"an id that is one path segment",
       {.id = "a/b?c d%"},
       {10, 11, 12},
       "/v1/node/challenge/a%2Fb%3Fc%20d%25"},
      {"an id of unreserved characters",
       {.id = "A-z_0.9~"},
       {10, 11, 12},
       "/v1/node/challenge/A-z_0.9~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set_row(kOrv, 100, 100);
    const auto hashes = rig.store_chain(kOlc, 12);
    rig.service.queue_check(check_reply(true, c.challenge));
    EXPECT_EQ(check_in(*rig.engine), 60u);
    const auto answers = rig.service.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].target, c.target);
    std::vector<std::string> covered;
    // store_chain starts at height 0, so a height serves directly as the index.
    for (std::uint64_t height : c.heights)
      covered.push_back(hashes[height]);
    const std::string result = expected_digest(c.challenge.nonce, covered);
    const Json body = Json::parse(answers[0].body);
    EXPECT_EQ(body.at("result"), result);
    // The signed text carries the id as the service gave it.
    EXPECT_TRUE(verifies(body.at("sig").get<std::string>(),
                         fmt::format("brennic1|answer|dev-1|{}|{}|{}", c.challenge.id, result,
                                     body.at("ts").get<std::uint64_t>()),
                         rig.key));
    EXPECT_EQ(rig.texts(), std::vector<std::string>{
                               fmt::format("ok: Stichprobe {} #{}–#{} richtig beantwortet",
                                           c.challenge.ledger, c.challenge.from, c.challenge.to)});
  }
}

}  // namespace
}  // namespace brennic
