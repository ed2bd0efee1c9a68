/*
 * Tests a node's calls to its backend, from single steps up to whole exchanges. Timestamps,
 * signatures, path encoding, request bodies, error texts and reply readers are checked on plain
 * values first. A fixture then sends requests to an httplib test server that answers from a table,
 * so both what went out and what came back can be compared. A reply passes from HTTP status to
 * Json value to typed record, and transport faults, refusals and unreadable records come back as
 * different errors. The last fixture feeds such errors to handle_auth_loss and inspects the
 * engine's status and the stored identity.
 */
#include "brennic/backend.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brennic/engine.h"
#include "brennic/verify.h"
#include "engine_fixture.h"
#include "temp_dir.h"
#include "test_server.h"

namespace brennic {
namespace {

using testing::TempDir;
using testing::TestServer;

// An odd digit count is rejected before decode_hex runs, because the halved buffer size would
// otherwise hide the extra digit. The failure is non-fatal: the test goes on with the buffer as it
// stands but is marked as failed.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  if (hex.size() % 2 != 0 || !decode_hex(hex, out)) ADD_FAILURE() << "bad hex " << hex;
  return out;
}

// The same fill byte gives the same key on each run, since an Ed25519 key pair follows entirely
// from its 32-byte seed.
SigningKey key_from_byte(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

// Checks with libsodium directly rather than through the code under test. The length test must
// come first: crypto_sign_verify_detached takes no signature length and reads 64 bytes, which is
// 128 hex digits.
bool signature_verifies(std::string_view sig_hex, std::string_view text, const SigningKey& key) {
  if (sig_hex.size() != 128) return false;
  const auto sig = bytes_of(sig_hex);
  return crypto_sign_verify_detached(sig.data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key.public_key().data()) == 0;
}

// ---- next_ts -----------------------------------------------------------------------------

TEST(NextTs, DistinctAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 5000;
  constexpr std::uint64_t kStill = 1'700'000'000'000;
  // An empty clock selects the two-argument constructor below. With the constant clock the
  // readings give no progress at all, so each step between timestamps has to come from next_ts
  // itself.
  struct Case {
    const char* name;
    Backend::Clock clock;  // empty: the wall clock
  };
  const Case cases[] = {{"wall clock", {}}, {"clock standing still", [] { return kStill; }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend =
        c.clock ? Backend("http://x", nullptr, c.clock) : Backend("http://x", nullptr);
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed. The vectors are read only after the joins.
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    // Holds the threads back until all of them exist, so that their calls overlap. Without it,
    // early threads could finish before later ones are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load())
          std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i)
          seen[t].push_back(backend.next_ts());
      });
    }
    go = true;
    for (auto& thread : threads)
      thread.join();

    std::vector<std::uint64_t> all;
    for (const auto& mine : seen) {
      // With greater_equal, adjacent_find looks for a neighbour pair whose first value is not
      // smaller than the second. Finding none means strictly increasing, so a repeated value fails
      // as well as a falling one.
      EXPECT_TRUE(std::adjacent_find(mine.begin(), mine.end(), std::greater_equal<>()) ==
                  mine.end())
          << "a thread saw a timestamp that did not increase";
      all.insert(all.end(), mine.begin(), mine.end());
    }
    // Sorting puts equal values from different threads next to each other, where the plain
    // adjacent_find below can see them.
    std::sort(all.begin(), all.end());
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end())
        << "two callers got the same timestamp";
    if (c.clock) {
      // Nothing lost or skipped: exactly the run of values from the clock reading upwards.
      EXPECT_EQ(all.front(), kStill);
      // 8 threads with 5000 calls make 40000 values, so the last one is kStill + 39999. Being
      // distinct and filling a range of exactly 40000 numbers, they can have no gap. With the wall
      // clock, gaps are legitimate, so this is checked only for the constant one.
      EXPECT_EQ(all.back(), kStill + kThreads * kCalls - 1);
    }
  }
}

TEST(NextTs, FollowsTheClockAndNeverRepeats) {
  constexpr std::uint64_t t = 1'700'000'000'000;
  constexpr std::uint64_t hour = 3'600'000;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> readings;
    std::vector<std::uint64_t> expected;
  };
  // Each expected value is the larger of the reading and the previous timestamp plus one. In
  // "back, then ahead again" the reading t - hour gives t + 1, and t + 5 is then ahead again and
  // taken as it is. A first reading of 0 gives 1, so 0 is not handed out.
  const Case cases[] = {
      {"first is the clock", {t}, {t}},
      {"same millisecond", {t, t}, {t, t + 1}},
      {"standing still", {t, t, t, t}, {t, t + 1, t + 2, t + 3}},
      {"back an hour", {t, t - hour}, {t, t + 1}},
      {"back, then ahead again", {t, t - hour, t + 5}, {t, t + 1, t + 5}},
      {"moving forward", {t, t + 10, t + 11}, {t, t + 10, t + 11}},
      {"before the epoch", {0, 0}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t reads = 0;
    // The readings are played back in order, and at() throws if the clock is read more often than
    // planned. The lambda holds references, so `reads` has to be declared before the backend and
    // outlive it.
    Backend backend("http://x", nullptr, [&] { return c.readings.at(reads++); });
    std::vector<std::uint64_t> got;
    for (std::size_t i = 0; i < c.readings.size(); ++i)
      got.push_back(backend.next_ts());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(reads, c.readings.size()) << "the clock is read once per timestamp";
  }
}

// ---- signing, addresses and bodies -------------------------------------------------------

TEST(BackendSign, MatchesRfc8032Vectors) {
  std::ifstream in(std::string(BRENNIC_TEST_DATA) + "/rfc8032-ed25519.json");
  const Json data = Json::parse(in);
  // With an empty list the loop would not run, and the test would pass without having compared a
  // signature.
  ASSERT_FALSE(data["vectors"].empty());
  for (const Json& v : data["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto seed = bytes_of(v["secret_key_hex"].get<std::string>());
    // Must stop the test here: building a fixed-extent span of 32 from a vector of another size is
    // undefined behaviour.
    ASSERT_EQ(seed.size(), 32u);
    const SigningKey key = SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed));
    const auto message = bytes_of(v["message_hex"].get<std::string>());
    // Built from the byte range, not from a C string, so zero bytes in a message stay part of the
    // signed text.
    const std::string text(message.begin(), message.end());
    EXPECT_EQ(sign_hex(key, text), v["signature_hex"].get<std::string>());
  }
}

TEST(BackendPath, EncodesOneSegment) {
  struct Case {
    std::string_view id;
    std::string_view encoded;
  };
  // Letters, digits and "-._~" pass through; other bytes become % and two upper-case hex digits.
  // It works byte by byte, so the two UTF-8 bytes of "ä" give two escapes. In "../admin" the slash
  // is escaped, which keeps the id within one segment even though the dots stay. The last id needs
  // its explicit length because it starts with a zero byte.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"ch_01H8Z", "ch_01H8Z"},
      {"a/b", "a%2Fb"},
      {"../admin", "..%2Fadmin"},
      {"x?y=1#z", "x%3Fy%3D1%23z"},
      {"50% off", "50%25%20off"},
      {"a+b&c", "a%2Bb%26c"},
      {"\xC3\xA4", "%C3%A4"},
      {std::string_view("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_path_segment(c.id), c.encoded) << c.id;
}

TEST(BackendBody, IsCompactWithSortedKeys) {
  // Keys added out of order, nested objects, escapes and UTF-8.
  Json body = Json::object();
  body["version"] = "0.1.1";
  body["ts"] = std::uint64_t{1'700'000'000'000};
  body["sig"] = "ab";
  body["publicKey"] = "cd";
  body["os"] = "macos";
  body["name"] = "Büro \"Mac\"\n";
  EXPECT_EQ(write_body(body),
            R"({"name":"Büro \"Mac\"\n","os":"macos","publicKey":"cd","sig":"ab",)"
            R"("ts":1700000000000,"version":"0.1.1"})");

  // Sorting also applies inside nested objects, including one that sits in an array: y before x
  // goes in, x before y comes out.
  Json nested = {{"z", {{"b", 1}, {"a", 2}}}, {"blocks", Json::array({Json{{"y", 1}, {"x", 0}}})}};
  EXPECT_EQ(write_body(nested), R"({"blocks":[{"x":0,"y":1}],"z":{"a":2,"b":1}})");

  // A text that is not UTF-8 cannot stop a report; its bad byte becomes U+FFFD.
  EXPECT_EQ(write_body(Json{{"details", std::string("a\xFF")}}), "{\"details\":\"a\xEF\xBF\xBD\"}");
}

TEST(BackendRequest, NodePostBuildsTheRequest) {
  // No HTTP client is needed, as the request is only built and not sent. All trailing slashes of
  // the base are dropped, here two, so that joining it with "/v1/node/" gives no double slash.
  const Backend backend("http://node.example/base//", nullptr);
  EXPECT_EQ(backend.base_url(), "http://node.example/base");
  // The path goes into the URL as given. Callers encode an id beforehand, and encoding again here
  // would turn %2F into %252F.
  const HttpRequest request =
      node_post(backend, "challenge/ch%2F1", "tok-1", Json{{"b", 1}, {"a", 0}});
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://node.example/base/v1/node/challenge/ch%2F1");
  // A vector of pairs, so the comparison covers the order of the headers and rules out additional
  // ones.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-node-token", "tok-1"}, {"content-type", "application/json"}};
  EXPECT_EQ(request.headers, headers);
  EXPECT_EQ(request.body, R"({"a":0,"b":1})");
}

// ---- ApiError ----------------------------------------------------------------------------

TEST(ApiErrorText, ShowsStatusAndCodeOrTheBackendError) {
  struct Case {
    ApiError error;
    std::string_view text;
    bool auth_loss;
  };
  // Loss of authorisation hangs on the exact code of a refusal, not on the status: 403 with
  // NODE_TOKEN_EXPIRED counts, while 401 with a lower-case code, a trailing space or a shorter
  // code does not. A Failed error does not count even if its text is one of the codes. The
  // backend's message is left out of the shown text.
  const Case cases[] = {
      {Refused{"NODE_TOKEN_INVALID", "Token unbekannt", 401}, "401 NODE_TOKEN_INVALID", true},
      {Refused{"NODE_TOKEN_EXPIRED", "", 401}, "401 NODE_TOKEN_EXPIRED", true},
      {Refused{"NODE_TOKEN_EXPIRED", "", 403}, "403 NODE_TOKEN_EXPIRED", true},
      {Refused{"node_token_expired", "", 401}, "401 node_token_expired", false},
      {Refused{"NODE_TOKEN_INVALID ", "", 401}, "401 NODE_TOKEN_INVALID ", false},
      {Refused{"NODE_TOKEN", "", 401}, "401 NODE_TOKEN", false},
      {Refused{"HTTP", "", 502}, "502 HTTP", false},
      {Failed{NetError{"Timeout was reached"}}, "Netz: Timeout was reached", false},
      {Failed{HttpError{401}}, "HTTP 401", false},
      {Failed{DecodeError{"NODE_TOKEN_INVALID"}}, "Antwort unlesbar: NODE_TOKEN_INVALID", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_api_error(c.error), c.text);
    EXPECT_EQ(is_auth_loss(c.error), c.auth_loss) << c.text;
  }
}

// ---- reply records -----------------------------------------------------------------------

Json parse(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  // Bad JSON in a test is reported as a failure of the test itself, and the caller goes on with a
  // JSON null.
  if (!doc) {
    ADD_FAILURE() << "test JSON does not parse: " << doc.error();
    return nullptr;
  }
  return doc->root();
}

// The reader's text of a `Failed` carrying `Decode`, or a note of what came instead.
template <typename T>
std::string decode_text(const std::expected<T, ApiError>& result) {
  // The notes in parentheses match none of the expected reader texts, so a wrong kind of outcome
  // shows up as a plain string mismatch.
  if (result) return "(read)";
  const auto* failed = std::get_if<Failed>(&result.error());
  if (failed == nullptr) return "(refused)";
  const auto* decode = std::get_if<DecodeError>(&failed->error);
  return decode == nullptr ? "(not a decode error)" : decode->text;
}

// A record can arrive as an object, with members in any order and unknown ones such as "extra"
// ignored, or as an array whose elements stand in field order.
TEST(ReplyReader, PairingStarted) {
  const auto object = read_pairing_started(
      parse(R"({"pairingId":"p1","userCode":"ABCD-1234","pollToken":"pt","verifyUrl":"https://v",)"
            R"("expiresAt":"2026-12-18T10:00:00Z","pollSeconds":5,"extra":[1]})"));
  ASSERT_TRUE(object.has_value()) << decode_text(object);
  EXPECT_EQ(object->pairingId, "p1");
  EXPECT_EQ(object->userCode, "ABCD-1234");
  EXPECT_EQ(object->pollToken, "pt");
  EXPECT_EQ(object->verifyUrl, "https://v");
  EXPECT_EQ(object->expiresAt, "2026-12-18T10:00:00Z");
  EXPECT_EQ(object->pollSeconds, 5u);

  // The last element is 2^64 - 1, the largest value the field can hold. It must arrive exactly,
  // which a detour through a double would not allow.
  const auto array = read_pairing_started(parse(R"(["p1","u","pt","v","e",18446744073709551615])"));
  ASSERT_TRUE(array.has_value()) << decode_text(array);
  EXPECT_EQ(array->pairingId, "p1");
  EXPECT_EQ(array->pollSeconds, UINT64_MAX);
}

// Only `state` is required. An optional member that is null and one that is absent both read as an
// empty optional, as deviceId and nodeToken show in the first reply.
TEST(ReplyReader, PollAnswer) {
  const auto open = read_poll_answer(parse(R"({"state":"pending","deviceId":null})"));
  ASSERT_TRUE(open.has_value()) << decode_text(open);
  EXPECT_EQ(open->state, "pending");
  EXPECT_FALSE(open->deviceId || open->nodeToken || open->username);

  const auto connected = read_poll_answer(
      parse(R"({"username":"anna","nodeToken":"nt","deviceId":"d1","state":"connected"})"));
  ASSERT_TRUE(connected.has_value()) << decode_text(connected);
  EXPECT_EQ(connected->state, "connected");
  EXPECT_EQ(connected->deviceId, "d1");
  EXPECT_EQ(connected->nodeToken, "nt");
  EXPECT_EQ(connected->username, "anna");

  // In an array, null keeps the place of an absent value. Here it leaves nodeToken empty while
  // "anna" still lands in the fourth field.
  const auto array = read_poll_answer(parse(R"(["connected","d1",null,"anna"])"));
  ASSERT_TRUE(array.has_value()) << decode_text(array);
  EXPECT_EQ(array->deviceId, "d1");
  EXPECT_EQ(array->nodeToken, std::nullopt);
}

// `accepted` alone makes a complete answer; the other four fields may be absent or null.
TEST(ReplyReader, CheckAnswer) {
  const auto bare = read_check_answer(parse(R"({"accepted":true})"));
  ASSERT_TRUE(bare.has_value()) << decode_text(bare);
  EXPECT_TRUE(bare->accepted);
  EXPECT_FALSE(bare->reason || bare->serverTip || bare->nextInSeconds || bare->challenge);

  const auto no_challenge = read_check_answer(parse(
      R"({"accepted":false,"reason":"hash_mismatch","serverTip":9,"nextInSeconds":null,"challenge":null})"));
  ASSERT_TRUE(no_challenge.has_value()) << decode_text(no_challenge);
  EXPECT_FALSE(no_challenge->accepted);
  EXPECT_EQ(no_challenge->reason, "hash_mismatch");
  EXPECT_EQ(no_challenge->serverTip, 9u);
  EXPECT_EQ(no_challenge->nextInSeconds, std::nullopt);
  EXPECT_EQ(no_challenge->challenge, std::nullopt);

  // Both texts below describe this one challenge, first as a nested object with an unknown member,
  // then as a nested array. The readers must give the same fields for either.
  const Challenge expected{"ch1", "cold:orv", 10, 20, "a1B2"};
  const std::string_view with_challenge[] = {
      R"({"accepted":true,"nextInSeconds":30,"challenge":{"id":"ch1","ledger":"cold:orv","from":10,"to":20,"nonce":"a1B2","x":0}})",
      R"([true,null,null,30,["ch1","cold:orv",10,20,"a1B2"]])",
  };
  for (std::string_view text : with_challenge) {
    SCOPED_TRACE(text);
    const auto answer = read_check_answer(parse(text));
    ASSERT_TRUE(answer.has_value()) << decode_text(answer);
    EXPECT_EQ(answer->nextInSeconds, 30u);
    ASSERT_TRUE(answer->challenge.has_value());
    EXPECT_EQ(answer->challenge->id, expected.id);
    EXPECT_EQ(answer->challenge->ledger, expected.ledger);
    EXPECT_EQ(answer->challenge->from, expected.from);
    EXPECT_EQ(answer->challenge->to, expected.to);
    EXPECT_EQ(answer->challenge->nonce, expected.nonce);
  }
}

TEST(ReplyReader, FaultsAreDecodeFailuresWithTheReadersText) {
  // The three readers return different types, so the table names the reader and the switch below
  // calls it; decode_text turns each result into a comparable string.
  enum Reader { kPairing, kPoll, kCheck };
  struct Case {
    Reader reader;
    std::string_view json;
    std::string_view text;
  };
  // The wording tells the faults apart. A negative integer has the right type but the wrong value,
  // so it gives "invalid value", while the string "5" gives "invalid type". A short array is
  // reported by its length, a short object by the name of a missing field. Faults in a nested
  // challenge name Challenge, not the record around it.
  const Case cases[] = {
      {kPairing, "null", "invalid type: null, expected struct PairingStarted"},
      {kPairing, R"("p")", R"(invalid type: string "p", expected struct PairingStarted)"},
      {kPairing,
       R"({"pairingId":"p","userCode":"u","pollToken":"t","verifyUrl":"v","expiresAt":"e"})",
       "missing field `pollSeconds`"},
      {kPairing,
       R"({"pairingId":"p","userCode":"u","pollToken":"t","verifyUrl":"v","expiresAt":"e","pollSeconds":-1})",
       "invalid value: integer `-1`, expected u64"},
      {kPairing,
       R"({"pairingId":"p","userCode":"u","pollToken":"t","verifyUrl":"v","expiresAt":"e","pollSeconds":"5"})",
       R"(invalid type: string "5", expected u64)"},
      {kPairing, R"(["p","u","t","v","e"])",
       "invalid length 5, expected struct PairingStarted with 6 elements"},
      {kPoll, "{}", "missing field `state`"},
      {kPoll, "[]", "invalid length 0, expected struct PollAnswer with 4 elements"},
      {kPoll, R"({"state":"connected","nodeToken":5})",
       "invalid type: integer `5`, expected a string"},
      {kCheck, "{}", "missing field `accepted`"},
      {kCheck, "true", "invalid type: boolean `true`, expected struct CheckAnswer"},
      {kCheck, R"({"accepted":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {kCheck, R"({"accepted":true,"nextInSeconds":-5})",
       "invalid value: integer `-5`, expected u64"},
      {kCheck, R"([true,null,null])",
       "invalid length 3, expected struct CheckAnswer with 5 elements"},
      {kCheck, R"({"accepted":true,"challenge":"c"})",
       R"(invalid type: string "c", expected struct Challenge)"},
      {kCheck, R"({"accepted":true,"challenge":["c","l",1,2]})",
       "invalid length 4, expected struct Challenge with 5 elements"},
      {kCheck, R"({"accepted":true,"challenge":{"id":"c","ledger":"l","from":1,"to":2}})",
       "missing field `nonce`"},
      {kCheck,
       R"({"accepted":true,"challenge":{"id":"c","ledger":"l","from":-1,"to":9,"nonce":"00"}})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = parse(c.json);
    switch (c.reader) {
      case kPairing:
        EXPECT_EQ(decode_text(read_pairing_started(value)), c.text);
        break;
      case kPoll:
        EXPECT_EQ(decode_text(read_poll_answer(value)), c.text);
        break;
      case kCheck:
        EXPECT_EQ(decode_text(read_check_answer(value)), c.text);
        break;
    }
  }

  // Fractional or too large unsigned integers fail whatever the number's printed form.
  const std::string_view not_u64[] = {
      R"({"accepted":true,"challenge":{"id":"c","ledger":"l","from":5.0,"to":9,"nonce":"00"}})",
      R"({"accepted":true,"challenge":{"id":"c","ledger":"l","from":1,"to":1e3,"nonce":"00"}})",
      R"({"accepted":true,"serverTip":18446744073709551616})",
  };
  // 5.0 and 1e3 are whole numbers, but their notation makes them floating point.
  // 18446744073709551616 is one above the u64 maximum and is also treated as floating point.
  for (std::string_view text : not_u64) {
    SCOPED_TRACE(text);
    const std::string message = decode_text(read_check_answer(parse(text)));
    // Only the two ends of the message are compared, which leaves the printed number between them
    // open.
    EXPECT_TRUE(message.starts_with("invalid type: floating point")) << message;
    EXPECT_TRUE(message.ends_with(", expected u64")) << message;
  }
}

// ---- send_request against a real server --------------------------------------------------

struct Canned {
  // Needed because the tests fill a map with replies[path] = reply, and operator[] first creates a
  // default entry.
  Canned() = default;
  Canned(int status, std::string body, std::string content_type = "application/json",
         std::string location = "")
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        location(std::move(location)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // a redirect target when set
};

class BackendHttp : public ::testing::Test {
 protected:
  // The backend's clock stands still at this value, so its timestamps are kTs, kTs + 1 and so on.
  static constexpr std::uint64_t kTs = 1'700'000'000'000;

  // Answers POST /api/v1/node/{path} with `replies[path]`, keyed by the raw request target;
  // any other address answers 200 "{}", so a request that lands there shows in `received`.
  void serve(std::map<std::string, Canned> replies) {
    // httplib calls the handler on its own threads, and the handler reads replies_ without a lock.
    // The table must therefore be complete before start() and stay unchanged while requests come
    // in.
    replies_ = std::move(replies);
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string prefix = "/api/v1/node/";
      // The lookup uses the target as sent: /api/v1/node/challenge/ch%2F1%3Fx is found under
      // "challenge/ch%2F1%3Fx". A decoded path would hide whether the client kept the escapes.
      auto found = req.target.starts_with(prefix) ? replies_.find(req.target.substr(prefix.size()))
                                                  : replies_.end();
      if (found == replies_.end()) {
        // A POST that is not in the table gets 404 with the code NOT_FOUND; the 200 "{}" comes
        // only from the GET route below.
        res.status = 404;
        res.set_content(R"({"code":"NOT_FOUND"})", "application/json");
        return;
      }
      const Canned& reply = found->second;
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", server_.url(reply.location));
      if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
    });
    // Clients that follow a 302 after a POST commonly switch to GET, so this route lets such a
    // request arrive and be counted.
    server_.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    server_.start();
    // The two extra slashes are trimmed by Backend. Without that, the targets would not begin with
    // the prefix the handler expects.
    start_backend(server_.url("/api//"));
  }

  void start_backend(const std::string& url) {
    auto http = HttpClient::create();
    ASSERT_TRUE(http.has_value()) << http.error();
    // Replaces an earlier backend, so a test can call this again with another address. The new
    // backend's timestamps start from kTs again.
    backend_.emplace(url, *http, [] { return kTs; });
  }

  std::expected<Json, ApiError> post(const std::string& path, const Json& body,
                                     const std::string& token = "tok-1",
                                     const JsonShape* shape = nullptr) {
    return send_request(*backend_, node_post(*backend_, path, token, body), shape);
  }

  TestServer server_;
  std::map<std::string, Canned> replies_;
  std::optional<Backend> backend_;
};

// A missing header gives "(none)", which keeps it apart from a header that was sent empty.
std::string header(const testing::ReceivedRequest& request, const std::string& name) {
  auto found = request.headers.find(name);
  return found == request.headers.end() ? "(none)" : found->second;
}

// Accepts either outcome, so it can serve as the message of an assertion that expected a value and
// of one that expected an error.
std::string error_text(const std::expected<Json, ApiError>& result) {
  return result ? "(value " + result->dump() + ")" : format_api_error(result.error());
}

TEST_F(BackendHttp, SignedCallsGoOutExactly) {
  serve({{"me", {200, R"({"username":"anna","todayMinutes":12})"}},
         {"check", {200, R"({"accepted":true})"}},
         {"challenge/ch%2F1%3Fx", {200, R"({"ok":true})"}}});
  const SigningKey key = key_from_byte(7);
  const std::string device = "dev-1";
  struct Call {
    std::string path;
    std::string text;  // without the timestamp
    Json fields;       // body members besides sig and ts
    std::string body_head;
    Json reply;
  };
  // The signed text holds the raw id "ch/1?x", while the path holds its encoded form. All the
  // field names used here sort before "sig" and "ts", so body_head is simply the start of the
  // body; without fields it is just the opening brace.
  const Call calls[] = {
      {"me", "brennic1|me|dev-1", Json::object(), "{",
       parse(R"({"todayMinutes":12,"username":"anna"})")},
      {"check", "brennic1|check|dev-1|cold:orv|7|ab01",
       Json{{"ledger", "cold:orv"}, {"height", 7}, {"headHash", "ab01"}},
       R"({"headHash":"ab01","height":7,"ledger":"cold:orv",)", parse(R"({"accepted":true})")},
      {"challenge/" + encode_path_segment("ch/1?x"), "brennic1|answer|dev-1|ch/1?x|ff",
       Json{{"result", "ff"}}, R"({"result":"ff",)", parse(R"({"ok":true})")},
  };
  std::uint64_t last_ts = 0;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.path);
    // Taken once per call and used in both the signed text and the body. Two separate timestamps
    // would differ even with the clock standing still, and the signature would no longer fit the
    // body.
    const std::uint64_t ts = backend_->next_ts();
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
    const std::string text = fmt::format("{}|{}", call.text, ts);
    const std::string sig = sign_hex(key, text);
    Json body = call.fields;
    body["ts"] = ts;
    body["sig"] = sig;
    const auto reply = post(call.path, body);
    ASSERT_TRUE(reply.has_value()) << error_text(reply);
    EXPECT_EQ(*reply, call.reply);

    const auto received = server_.received();
    ASSERT_FALSE(received.empty());
    // Requests are sent one after the other, so the last one received belongs to this call.
    const auto& request = received.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/node/" + call.path);
    EXPECT_EQ(header(request, "x-node-token"), "tok-1");
    EXPECT_EQ(header(request, "content-type"), "application/json");
    EXPECT_EQ(header(request, "user-agent"), kUserAgent);
    // In the format string the final "}}" stands for one closing brace. For "me" the body is the
    // opening brace, then sig, then ts.
    EXPECT_EQ(request.body, fmt::format(R"({}"sig":"{}","ts":{}}})", call.body_head, sig, ts));
    EXPECT_TRUE(signature_verifies(sig, text, key));
  }
  // One request per call: nothing was retried and nothing additional was sent.
  EXPECT_EQ(server_.received().size(), std::size(calls));
}

TEST_F(BackendHttp, TwoHundredsGiveTheValue) {
  struct Case {
    std::string path;
    Canned reply;
    Json value;
  };
  // 299 is the upper end of the success range. Of a repeated key the last value wins. A body that
  // is empty or not valid JSON as a whole gives null, not an error; the "trailing" and "nul" rows
  // show that a valid object at the start is not kept when more bytes follow it.
  const Case cases[] = {
      {"object", {200, R"({"b":1,"a":[true]})"}, parse(R"({"a":[true],"b":1})")},
      {"repeated", {201, R"({"k":1,"k":{"x":2}})"}, parse(R"({"k":{"x":2}})")},
      {"array", {299, "[1,2]"}, parse("[1,2]")},
      {"empty", {200, ""}, nullptr},
      {"nocontent", {204, ""}, nullptr},
      {"garbage", {200, "<html>ok</html>", "text/html"}, nullptr},
      {"trailing", {200, R"({"a":1} x)"}, nullptr},
      {"nul", {200, std::string(R"({"a":1})") + '\0' + R"({"a":2})"}, nullptr},
  };
  std::map<std::string, Canned> replies;
  for (const Case& c : cases)
    replies[c.path] = c.reply;
  serve(replies);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = post(c.path, Json::object());
    ASSERT_TRUE(reply.has_value()) << error_text(reply);
    EXPECT_EQ(*reply, c.value);
  }

  // A caller that wants a record from an empty 2xx fails to decode it.
  const auto empty = post("empty", Json::object());
  ASSERT_TRUE(empty.has_value());
  // The exchange itself succeeded with null, so the fault appears only here, where a record is
  // read from it.
  const auto started = read_pairing_started(*empty);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(format_api_error(started.error()),
            "Antwort unlesbar: invalid type: null, expected struct PairingStarted");
}

TEST_F(BackendHttp, OtherStatusesAreRefusals) {
  struct Case {
    std::string path;
    Canned reply;
    std::string text;
    std::string message;
    bool auth_loss;
  };
  // `code` counts only as a string member of a top-level object; a number, an array around the
  // object, HTML or an empty body all fall back to "HTTP". A `message` that is not a string reads
  // as empty. With a repeated `code` the last one wins, and here that makes the refusal an
  // authorisation loss.
  const Case cases[] = {
      {"expired",
       {401, R"({"code":"NODE_TOKEN_EXPIRED","message":"abgelaufen"})"},
       "401 NODE_TOKEN_EXPIRED",
       "abgelaufen",
       true},
      {"invalid",
       {401, R"({"message":"x","code":"NODE_TOKEN_INVALID"})"},
       "401 NODE_TOKEN_INVALID",
       "x",
       true},
      {"lower", {401, R"({"code":"node_token_expired"})"}, "401 node_token_expired", "", false},
      {"numeric", {403, R"({"code":403,"message":["no"]})"}, "403 HTTP", "", false},
      {"bare", {502, ""}, "502 HTTP", "", false},
      {"html", {500, "<h1>down</h1>", "text/html"}, "500 HTTP", "", false},
      {"array", {400, R"([{"code":"NODE_TOKEN_INVALID"}])"}, "400 HTTP", "", false},
      {"repeated",
       {409, R"({"code":"A","code":"NODE_TOKEN_INVALID"})"},
       "409 NODE_TOKEN_INVALID",
       "",
       true},
      // Whatever the body says, a status outside 200..299 is a refusal.
      {"body-ok", {404, R"({"accepted":true})"}, "404 HTTP", "", false},
      // Redirects are not followed: the token must not travel to another address.
      {"moved", {302, "", "application/json", "/elsewhere"}, "302 HTTP", "", false},
      {"moved-post",
       {307, R"({"code":"MOVED"})", "application/json", "/elsewhere"},
       "307 MOVED",
       "",
       false},
  };
  std::map<std::string, Canned> replies;
  for (const Case& c : cases)
    replies[c.path] = c.reply;
  serve(replies);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = post(c.path, Json{{"sig", "00"}});
    ASSERT_FALSE(reply.has_value()) << error_text(reply);
    const auto* refused = std::get_if<Refused>(&reply.error());
    ASSERT_NE(refused, nullptr) << error_text(reply);
    EXPECT_EQ(refused->status, c.reply.status);
    EXPECT_EQ(refused->message, c.message);
    EXPECT_EQ(format_api_error(reply.error()), c.text);
    EXPECT_EQ(is_auth_loss(reply.error()), c.auth_loss);
  }
  const auto received = server_.received();
  // Equal counts mean that each case caused exactly one request. A followed redirect would have
  // added another.
  EXPECT_EQ(received.size(), std::size(cases));
  for (const auto& request : received)
    EXPECT_NE(request.target, "/elsewhere") << "a redirect was followed";
}

TEST_F(BackendHttp, ExchangeFailuresAreNetErrorsAndSendNothing) {
  // The server would answer this call with success, so a token that slipped through would show as
  // a value and as a received request.
  serve({{"me", {200, "{}"}}});
  // Every control character but the tab, and white space at either end, makes a token that
  // is no header value: an edited identity.json must not get it sent.
  const std::string tokens[] = {"tok\r\nx-evil: 1",
                                "tok\n",
                                "tok\r",
                                std::string("tok\0x", 5),
                                "tok\x01",
                                "tok\x7f",
                                "\x1b]0;title\x07tok",
                                "tok\x1b[2J",
                                " tok",
                                "tok\t"};
  for (const std::string& token : tokens) {
    // PrintToString escapes control characters; printed raw, the trace could disturb the terminal
    // or stop making sense.
    SCOPED_TRACE(::testing::PrintToString(token));
    const auto reply = post("me", Json::object(), token);
    ASSERT_FALSE(reply.has_value());
    const auto* failed = std::get_if<Failed>(&reply.error());
    ASSERT_NE(failed, nullptr) << error_text(reply);
    EXPECT_TRUE(std::holds_alternative<NetError>(failed->error)) << error_text(reply);
    // A rejected token counts as a transport failure, not as a lost pairing, so handle_auth_loss
    // would keep the stored identity.
    EXPECT_FALSE(is_auth_loss(reply.error()));
  }
  EXPECT_TRUE(server_.received().empty()) << "a request with a bad token reached the server";

  // Nobody listens any more.
  const std::string gone = server_.url("/api");
  server_.stop();
  // Three ways to fail before any reply exists: a port that was just closed, text that is no URL,
  // and a scheme other than HTTP. Each must end as a NetError.
  for (const std::string& url :
       {gone, std::string("not a url"), std::string("ftp://127.0.0.1:1")}) {
    SCOPED_TRACE(url);
    start_backend(url);
    const auto reply = post("me", Json::object());
    ASSERT_FALSE(reply.has_value());
    const auto* failed = std::get_if<Failed>(&reply.error());
    ASSERT_NE(failed, nullptr) << error_text(reply);
    EXPECT_TRUE(std::holds_alternative<NetError>(failed->error)) << error_text(reply);
  }
}

TEST_F(BackendHttp, RepliesBeyondTheLimitAreUnreadable) {
  // A JSON string of exactly `size` bytes of text.
  auto json_string = [](std::size_t size) { return '"' + std::string(size - 2, 'a') + '"'; };
  // The limit is inclusive and counts the raw body with its two quotes: kJsonReplyLimit bytes are
  // read, one more is not.
  serve({{"at-limit", {200, json_string(kJsonReplyLimit)}},
         {"over-limit", {200, json_string(kJsonReplyLimit + 1)}},
         {"refused-over-limit", {401, json_string(kJsonReplyLimit + 1)}}});

  const auto at_limit = post("at-limit", Json::object());
  ASSERT_TRUE(at_limit.has_value()) << error_text(at_limit);
  // The two quotes belong to the body but not to the parsed string, hence the limit minus 2.
  EXPECT_EQ(at_limit->get_ref<const std::string&>().size(), kJsonReplyLimit - 2);

  // The size rule comes before the status: an oversized 401 is reported as unreadable, not as a
  // refusal, and so cannot end the pairing.
  for (const char* path : {"over-limit", "refused-over-limit"}) {
    SCOPED_TRACE(path);
    const auto over = post(path, Json::object());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(format_api_error(over.error()), "Antwort unlesbar: zu groß");
  }
}

TEST_F(BackendHttp, MembersNobodyReadsAreSkippedWhateverTheyHold) {
  serve({{"check",
          {200, R"({"x":[1e400,{"k":1,"k":2}],"accepted":true,"nextInSeconds":30,)"
                R"("challenge":{"id":"c","ledger":"l","from":1,"to":2,"nonce":"00","y":-1e999}})"}},
         {"bad-check",
          {200, R"({"accepted":true,"challenge":{"id":"c","ledger":"l","from":1e400,"to":2,)"
                R"("nonce":"00"}})"}},
         {"lost", {401, R"({"extra":-1e999,"code":"NODE_TOKEN_INVALID","message":"weg"})"}}});

  // The shape tells the parser which members the reader will use. 1e400 and -1e999 lie beyond the
  // range of a double, yet here they sit in `x` and `y`, which no reader looks at, so the rest of
  // the reply survives.
  const auto check = post("check", Json::object(), "tok-1", &reply_shape(Reply::check_answer));
  ASSERT_TRUE(check.has_value()) << error_text(check);
  const auto answer = read_check_answer(*check);
  ASSERT_TRUE(answer.has_value()) << decode_text(answer);
  EXPECT_EQ(answer->nextInSeconds, 30u);
  ASSERT_TRUE(answer->challenge.has_value());
  EXPECT_EQ(answer->challenge->to, 2u);

  // A number the reader reads keeps its rules.
  const auto bad = post("bad-check", Json::object(), "tok-1", &reply_shape(Reply::check_answer));
  // The exchange still succeeds. The oversized `from` reaches the reader as infinity and is
  // refused there, because it is no u64.
  ASSERT_TRUE(bad.has_value()) << error_text(bad);
  EXPECT_EQ(decode_text(read_check_answer(*bad)),
            "invalid type: floating point `inf`, expected u64");

  // A refusal is read by its code although another member holds such a number.
  const auto lost = post("lost", Json::object());
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(format_api_error(lost.error()), "401 NODE_TOKEN_INVALID");
  EXPECT_TRUE(is_auth_loss(lost.error()));
}

// ---- handle_auth_loss --------------------------------------------------------------------

std::shared_ptr<Engine> make_engine_with(const TempDir& dir,
                                         std::shared_ptr<const IdentityStore> store) {
  // The engine shares the store with the test, which can then check on disk what the engine did to
  // the identity.
  testing::EngineSetup setup;
  setup.store = std::move(store);
  return testing::make_engine(dir, std::move(setup));
}

class AuthLoss : public ::testing::Test {
 protected:
  // A paired node, paused, with a presence reply, an error and a pairing on show.
  void SetUp() override {
    store_ = std::make_shared<FileIdentityStore>(dir_ / "identity.json");
    // Saved before the engine is built, since the state "syncing" and the name "anna" asserted
    // below depend on an identity being there.
    ASSERT_TRUE(store_->save(Identity("dev-1", "tok-1", std::string(64, 'a'), "anna")).has_value());
    engine_ = make_engine_with(dir_, store_);
    engine_->paused = true;
    // Held to the end of SetUp. If an assertion returns early, the destructor still releases it.
    std::unique_lock lock(engine_->status_mutex);
    ASSERT_EQ(engine_->status.state, "syncing");
    ASSERT_EQ(engine_->status.username, "anna");
    engine_->status.state = "paused";
    // These fields get distinct values on purpose: a field still at its default could not show
    // whether it was wrongly reset.
    engine_->status.me = parse(R"({"username":"anna","todayMinutes":3})");
    engine_->status.last_error = "Netz: weg";
    engine_->status.pairing = PairingInfo{"ABCD", "https://v", "morgen"};
  }

  TempDir dir_;
  std::shared_ptr<FileIdentityStore> store_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(AuthLoss, OtherFailuresChangeNothing) {
  const std::string before = status_to_json(snapshot_status(*engine_));
  // Near misses: a bare HTTP 401, a known code that is only the text of a decode error, a refusal
  // without a proper code, and a code in lower case.
  const ApiError errors[] = {
      Failed{NetError{"Timeout was reached"}},   Failed{HttpError{401}},
      Failed{DecodeError{"NODE_TOKEN_INVALID"}}, Refused{"HTTP", "", 401},
      Refused{"node_token_invalid", "", 401},
  };
  for (const ApiError& error : errors)
    handle_auth_loss(*engine_, error);
  EXPECT_EQ(status_to_json(snapshot_status(*engine_)), before);
  EXPECT_TRUE(store_->load().has_value());
  EXPECT_TRUE(engine_->paused);
}

TEST_F(AuthLoss, LostTokenDisconnectsAndKeepsTheRest) {
  for (const char* code : {"NODE_TOKEN_INVALID", "NODE_TOKEN_EXPIRED"}) {
    SCOPED_TRACE(code);
    // SetUp runs only once per test and the first round deletes the file, so the identity is
    // stored again. The second round starts from the disconnected status the first one left.
    ASSERT_TRUE(store_->save(Identity("dev-1", "tok-1", std::string(64, 'a'), "anna")).has_value());
    Status before = snapshot_status(*engine_);

    handle_auth_loss(*engine_, Refused{code, "weg", 401});

    const Status after = snapshot_status(*engine_);
    EXPECT_EQ(after.state, "not_connected");
    EXPECT_EQ(after.username, std::nullopt);
    EXPECT_FALSE(store_->load().has_value());
    // load() could also fail on a damaged file, so the file's absence is checked separately.
    EXPECT_FALSE(std::filesystem::exists(store_->path()));
    EXPECT_TRUE(engine_->paused);
    // Exactly one event is added, and it is at the front: the list runs from newest to oldest.
    ASSERT_EQ(after.events.size(), before.events.size() + 1);
    EXPECT_EQ(after.events.front().kind, "warn");
    EXPECT_EQ(after.events.front().text,
              "Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden");
    // Everything else stands as it was.
    before.state = after.state;
    before.username = after.username;
    before.events = after.events;
    // The fields that may change were just copied into `before`, so a difference in any other
    // field of the JSON fails here.
    EXPECT_EQ(status_to_json(after), status_to_json(before));
    EXPECT_EQ(after.me, parse(R"({"todayMinutes":3,"username":"anna"})"));
  }
}

TEST_F(AuthLoss, AStoreThatCannotRemoveStillDisconnects) {
  // A folder where the identity file should be: unlink fails.
  auto blocked = std::make_shared<FileIdentityStore>(dir_ / "blocked");
  // The inner folder keeps the path from being an empty directory, which some removal calls, such
  // as std::filesystem::remove, would delete without complaint.
  std::filesystem::create_directories(blocked->path() / "inside");
  TempDir other;
  auto engine = make_engine_with(other, blocked);
  // Confirms the premise. If the removal worked, the rest would not exercise the failure path.
  ASSERT_FALSE(blocked->remove().has_value());
  {
    // The block releases the lock before handle_auth_loss and snapshot_status work on the same
    // status. State and name are set by hand because a folder holds no identity to load them from.
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = "running";
    engine->status.username = "anna";
  }

  handle_auth_loss(*engine, Refused{"NODE_TOKEN_INVALID", "", 401});

  const Status after = snapshot_status(*engine);
  EXPECT_EQ(after.state, "not_connected");
  EXPECT_EQ(after.username, std::nullopt);
  // The lost pairing, and that the identity stays unused where it could not be removed.
  ASSERT_EQ(after.events.size(), 2u);
  // Newest first, so index 1 is the earlier event: the lost pairing is reported before the failed
  // removal.
  EXPECT_EQ(after.events[1].kind, "warn");
  EXPECT_EQ(after.events[1].text, "Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden");
  EXPECT_EQ(after.events[0].kind, "warn");
  // A further remove() fails in the same way, as the folder is still there, and so supplies the
  // error text to compare with.
  EXPECT_EQ(after.events[0].text, "Identität nicht entfernt: " + blocked->remove().error().text +
                                      " – sie bleibt ungenutzt");
}

}  // namespace
}  // namespace brennic
