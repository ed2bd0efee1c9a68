/*
 * Tests pairing a device with a user: cleaning its name, opening a pairing with a signed request,
 * and polling until it is confirmed, refused, expired or abandoned. A test builds a Rig, which
 * joins a real Engine to a local HTTP service answering from queues of canned replies. Replies are
 * queued first, then begin_pairing fills the engine's pairing slot, then poll_pairing runs, often
 * on its own thread. Afterwards the test compares the requests the service received with the slot,
 * the status and the identity store. Slow polling cases run side by side, so a test lasts about as
 * long as its slowest case.
 */
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "brennic/node.h"
#include "brennic/verify.h"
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
using Kind = PairingOutcome::Kind;
using SteadyClock = std::chrono::steady_clock;

// ---- clean_device_name -------------------------------------------------------------------

TEST(CleanDeviceName, KeepsLettersDigitsAndAFewMarks) {
  const std::string letters70(70, 'a');
  const std::string letters60(60, 'a');
  // Each "ü" takes two bytes in UTF-8, so this is 61 characters in 122 bytes. The expected result
  // is the first 120 bytes, which is 60 whole characters; a limit counted in bytes would stop
  // after 30.
  std::string umlauts61;
  for (int i = 0; i < 61; ++i)
    umlauts61 += "ü";
  struct Case {
    const char* name;
    std::string input;
    std::string cleaned;
  };
  // The table also fixes the order of the steps: drop unwanted characters, cut to 60, trim, then
  // fall back to "PC" if nothing is left. With 59 letters, a tab and "bbbbb", the tab goes before
  // counting, so one "b" still fits. With 60 blanks and an "a", the cut removes the "a" and the
  // trim removes the rest, which gives "PC"; trimming first would have given "a".
  const Case cases[] = {
      {"the suggested name", "Mein PC", "Mein PC"},
      {"trimmed, punctuation dropped", "  Büro-PC (2)!  ", "Büro-PC (2)"},
      {"the seven kept marks", "a ._'()-b", "a ._'()-b"},
      {"symbols dropped", "PC#1/€+@:;,\"\\", "PC1"},
      {"only symbols", "!?#*", "PC"},
      {"only emoji", "😀🎉💻", "PC"},
      {"empty", "", "PC"},
      {"only blanks", "     ", "PC"},
      {"other white space dropped", "a\tb\nc\u00a0d\u3000e\u2028f", "abcdef"},
      {"control characters dropped", std::string("a\x01\x7f", 3) + "b", "ab"},
      {"70 letters cut to 60", letters70, letters60},
      {"a dropped tab does not count", std::string(59, 'a') + "\tbbbbb",
       std::string(59, 'a') + "b"},
      {"60 blanks in front of a letter", std::string(60, ' ') + "a", "PC"},
      {"characters, not bytes", umlauts61, umlauts61.substr(0, 120)},
      {"inner blanks kept", "a  b", "a  b"},
      {"Cyrillic", "Ноутбук", "Ноутбук"},
      {"Greek", "Υπολογιστής", "Υπολογιστής"},
      {"Chinese", "我的电脑", "我的电脑"},
      {"Arabic-Indic digits", "PC ٣٤", "PC ٣٤"},
      {"letter and other numbers", "Ⅻ½²", "Ⅻ½²"},
      // U+0301 is a mark without the Alphabetic property; U+093F and U+0345 have it.
      {"a combining accent dropped", "e\u0301", "e"},
      {"alphabetic marks kept", "कि\u0345", "कि\u0345"},
      {"invalid UTF-8 dropped",
       "a\xff\xc3"
       "b",
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_device_name(c.input), c.cleaned);
  }
}

// ---- the fake node service ---------------------------------------------------------------

Reply poll_state(std::string_view state) {
  // The doubled braces are fmt's way of writing literal ones. The state goes in without JSON
  // escaping, so it has to be a plain word.
  return {200, fmt::format(R"({{"state":"{}"}})", state)};
}

// The pairing endpoints: each pairing request is answered with the next queued reply or else
// with pairing number n, each poll with the next queued poll reply or else a refusal (so a
// task that is never answered ends).
class PairingService {
 public:
  // Both handlers are registered before the server starts, and they run on the server's threads,
  // so they take mutex_ before touching the queues and counters that the test thread also uses.
  PairingService() {
    auto& server = server_.server();
    server.Post("/v1/node/pairing", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      Reply reply;
      // A queued reply does not advance the pairing number. The default replies therefore stay
      // numbered 1, 2, 3 in the order they are given, whatever was queued in between.
      if (!starts_.empty()) {
        reply = starts_.front();
        starts_.pop_front();
      } else {
        reply = {200, started_body(++pairings_)};
      }
      send_reply(res, reply);
    });
    server.Get(R"(/v1/node/pairing/.+)", [this](const httplib::Request&, httplib::Response& res) {
      std::function<void()> hook;
      // Used when the poll queue is empty. The 500 makes poll_pairing return poll_failed, so a
      // test that queued too few answers fails instead of hanging.
      Reply reply{500, R"({"code":"NO_MORE"})"};
      {
        // The lock covers just this block and must be released before the hook runs. A hook may
        // begin another pairing, whose POST handler needs the same mutex; holding it here would
        // leave both requests waiting for each other. Swapping with an empty function is what
        // makes the hook run once.
        std::lock_guard lock(mutex_);
        poll_times_.push_back(SteadyClock::now());
        std::swap(hook, on_poll_);
        if (!polls_.empty()) {
          reply = polls_.front();
          polls_.pop_front();
        }
      }
      if (hook) hook();
      send_reply(res, reply);
    });
    server_.start();
  }

  // Numbers everything by n so that a test can tell pairings apart; info_of(n) builds the matching
  // expected values and has to change together with this.
  [[nodiscard]] std::string started_body(int n) const {
    return Json{{"pairingId", fmt::format("p-{}", n)},
                {"userCode", fmt::format("CODE-{}", n)},
                {"pollToken", fmt::format("poll-{}", n)},
                {"verifyUrl", fmt::format("https://kalvex.example/verbinden?code=CODE-{}", n)},
                {"expiresAt", "2026-01-01T00:10:00Z"},
                {"pollSeconds", poll_seconds}}
        .dump();
  }

  void queue_start(Reply reply) {
    std::lock_guard lock(mutex_);
    starts_.push_back(std::move(reply));
  }
  void queue_poll(Reply reply) {
    std::lock_guard lock(mutex_);
    polls_.push_back(std::move(reply));
  }
  // Runs once, inside the next poll, before its reply goes out.
  void on_next_poll(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_poll_ = std::move(hook);
  }
  // Returns a copy made under the lock, since a handler may still be adding times while the caller
  // reads.
  [[nodiscard]] std::vector<SteadyClock::time_point> poll_times() const {
    std::lock_guard lock(mutex_);
    return poll_times_;
  }

  [[nodiscard]] std::vector<ReceivedRequest> starts() const { return with_method("POST"); }
  [[nodiscard]] std::vector<ReceivedRequest> polls() const { return with_method("GET"); }
  [[nodiscard]] std::string url() const { return server_.url(); }

  // Sent as pollSeconds in the default replies. Tests write it directly, without mutex_, so it has
  // to be set before the pairing begins.
  std::uint64_t poll_seconds = 0;

 private:
  // Filters the server's own record of requests rather than anything kept here, so it needs no
  // mutex_ and sees requests whichever reply they got.
  [[nodiscard]] std::vector<ReceivedRequest> with_method(std::string_view method) const {
    std::vector<ReceivedRequest> found;
    for (const ReceivedRequest& request : server_.received()) {
      if (request.method == method) found.push_back(request);
    }
    return found;
  }

  // Guards the two reply queues, the hook, the poll times and the pairing counter.
  mutable std::mutex mutex_;
  std::deque<Reply> starts_;
  std::deque<Reply> polls_;
  std::function<void()> on_poll_;
  std::vector<SteadyClock::time_point> poll_times_;
  int pairings_ = 0;
  TestServer server_;  // last, so it stops before the state its handlers use goes
};

// Checks a detached Ed25519 signature given in hex. Anything that does not decode to exactly 64
// signature bytes and 32 key bytes counts as not verified, so the fixed buffers are full before
// libsodium reads them. The extra size check demands 128 hex digits for the signature.
bool verifies(std::string_view sig_hex, std::string_view text, std::string_view public_hex) {
  std::uint8_t sig[crypto_sign_BYTES];
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::size_t sig_length = 0;
  std::size_t pk_length = 0;
  if (sodium_hex2bin(sig, sizeof sig, sig_hex.data(), sig_hex.size(), nullptr, &sig_length,
                     nullptr) != 0 ||
      sig_length != sizeof sig || sig_hex.size() != 2 * sizeof sig) {
    return false;
  }
  if (sodium_hex2bin(pk, sizeof pk, public_hex.data(), public_hex.size(), nullptr, &pk_length,
                     nullptr) != 0 ||
      pk_length != sizeof pk) {
    return false;
  }
  return crypto_sign_verify_detached(sig, as_bytes(text).data(), text.size(), pk) == 0;
}

// An engine that knows a user name and an earlier failure, and a fake node service.
struct Rig {
  // The two parameters prepare failures. With store_is_directory, a directory stands where the
  // identity file belongs, so saving fails while everything before it works. An api_url replaces
  // the fake service's address, which lets a test point the engine at one where nothing answers.
  explicit Rig(bool store_is_directory = false, std::optional<std::string> api_url = std::nullopt) {
    EngineConfig config;
    config.register_url = "http://127.0.0.1:9";
    config.chunks_url = "http://127.0.0.1:9";
    config.api_url = api_url.value_or(service.url());
    std::shared_ptr<const IdentityStore> store;
    if (store_is_directory) {
      std::filesystem::create_directories(dir / "identity.json");
      store = std::make_shared<FileIdentityStore>(dir / "identity.json");
    }
    engine = testing::make_engine(dir, EngineSetup{std::move(config), {}, std::move(store)});
    // These values are markers for later checks. A confirmed pairing must replace the user name
    // "old" but keep the last error, while an unfinished pairing must leave both the name and the
    // rest as they are.
    std::unique_lock lock(engine->status_mutex);
    engine->status.username = "old";
    engine->status.last_error = "503 HTTP";
    engine->status.me = Json{{"todayMinutes", 5}};
    engine->status.ledgers[0].verified_tip = 7;
  }

  // Begins a pairing that must succeed.
  PairingInfo begin(std::string_view name = "Mein PC") {
    // Uses EXPECT because ASSERT macros need a function returning void. After a failure the test
    // goes on with an empty PairingInfo, and error() is read just when there is no value.
    auto info = begin_pairing(*engine, name);
    EXPECT_TRUE(info) << (info ? "" : format_api_error(info.error()));
    return info ? *info : PairingInfo{};
  }
  // The public key sent with the n-th pairing request (from 0).
  [[nodiscard]] std::string public_key(std::size_t n = 0) const {
    // Reads the key from the request the service received, not from the engine, so comparing it
    // with slot_public_key() shows that the key sent is the key kept. Returns an empty string if
    // there were not that many requests.
    const auto starts = service.starts();
    if (starts.size() <= n) return {};
    return Json::parse(starts[n].body).at("publicKey").get<std::string>();
  }
  [[nodiscard]] std::optional<std::string> slot_id() const {
    // The slot is shared with the polling task, so it is read under pairing_mutex. No value means
    // that no pairing is pending.
    std::lock_guard lock(engine->pairing_mutex);
    if (!engine->pairing_slot) return std::nullopt;
    return engine->pairing_slot->started.pairingId;
  }
  [[nodiscard]] std::string slot_public_key() const {
    std::lock_guard lock(engine->pairing_mutex);
    if (!engine->pairing_slot) return {};
    return lower_hex(engine->pairing_slot->key.public_key());
  }
  void cancel() {
    // Empties the slot and leaves the status alone. A running poll task finds out when it next
    // looks at the slot.
    std::lock_guard lock(engine->pairing_mutex);
    engine->pairing_slot.reset();
  }
  [[nodiscard]] std::vector<std::string> texts() const {
    // Inserting at the front reverses the order in which the snapshot lists its events.
    std::vector<std::string> texts;
    for (const Event& event : snapshot_status(*engine).events)
      texts.insert(texts.begin(), fmt::format("{}: {}", event.kind, event.text));
    return texts;
  }

  // Members are destroyed in reverse order, so the service is still up while the engine and the
  // directory are released.
  PairingService service;
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

PairingInfo info_of(int n) {
  return {fmt::format("CODE-{}", n),
          fmt::format("https://kalvex.example/verbinden?code=CODE-{}", n), "2026-01-01T00:10:00Z"};
}

void expect_info(const std::optional<PairingInfo>& got, const PairingInfo& expected) {
  // ASSERT_TRUE returns from this helper alone, which protects the dereferences below; the calling
  // test carries on.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_code, expected.user_code);
  EXPECT_EQ(got->verify_url, expected.verify_url);
  EXPECT_EQ(got->expires_at, expected.expires_at);
}

std::future<PairingOutcome> start_polling(const std::shared_ptr<Engine>& engine) {
  // Runs on a thread of its own, and the lambda's copy of the pointer keeps the engine alive for
  // it. The destructor of a future from std::async waits for its task, so tests declare their rigs
  // before their futures: the tasks then finish while the service still exists, even when an
  // ASSERT leaves the test early.
  return std::async(std::launch::async, [engine] { return poll_pairing(engine); });
}

// Queues the poll answers, begins a pairing and polls it.
std::future<PairingOutcome> begin_and_poll(Rig& rig, const std::vector<Reply>& polls) {
  // The answers must be queued before polling starts, or the first poll would get the default
  // refusal. begin() returns once the slot is filled, so the new task finds a pairing to poll.
  for (const Reply& poll : polls)
    rig.service.queue_poll(poll);
  rig.begin();
  return start_polling(rig.engine);
}

// ---- begin_pairing -----------------------------------------------------------------------

TEST(PairingBegin, SendsTheSignedRequestAndShowsTheCode) {
  Rig rig;
  // Set before the pairing so that the check near the end can show that pairing does not lift a
  // pause.
  apply_pause(*rig.engine, true);
  const PairingInfo info = rig.begin("  Büro-PC (2)!  ");
  expect_info(info, info_of(1));

  const auto starts = rig.service.starts();
  ASSERT_EQ(starts.size(), 1u);
  const ReceivedRequest& sent = starts[0];
  EXPECT_EQ(sent.target, "/v1/node/pairing");
  EXPECT_EQ(sent.headers.find("content-type")->second, "application/json");
  EXPECT_EQ(sent.headers.count("x-node-token"), 0u);
  EXPECT_EQ(sent.headers.count("x-node-poll"), 0u);
  const Json body = Json::parse(sent.body);
  const std::string public_key = body.at("publicKey");
  const std::string sig = body.at("sig");
  const std::uint64_t ts = body.at("ts");
  EXPECT_EQ(public_key.size(), 64u);
  EXPECT_EQ(public_key, rig.slot_public_key());
  // Compares the exact bytes, which pins the key order and rules out extra fields. Key, signature
  // and time vary per run and are taken from the body itself. The raw string needs the x delimiter
  // because the name ends in a parenthesis followed by a quote, which would close a plain raw
  // string.
  EXPECT_EQ(
      sent.body,
      fmt::format(
          R"x({{"name":"Büro-PC (2)","os":"linux","publicKey":"{}","sig":"{}","ts":{},"version":"0.1.1"}})x",
          public_key, sig, ts));
  // The signed text joins a fixed prefix, the public key and the same ts as in the body. It is
  // checked against the very key it names, so the request proves possession of the secret key.
  EXPECT_TRUE(verifies(sig, fmt::format("brennic1|pair|{}|{}", public_key, ts), public_key));

  EXPECT_EQ(rig.slot_id(), "p-1");
  const Status status = snapshot_status(*rig.engine);
  EXPECT_EQ(status.state, "pairing");
  expect_info(status.pairing, info_of(1));
  // The rest of the status stays, and so does the pause flag.
  EXPECT_EQ(status.username, "old");
  EXPECT_EQ(status.last_error, "503 HTTP");
  EXPECT_EQ(status.me, (Json{{"todayMinutes", 5}}));
  EXPECT_EQ(status.ledgers[0].verified_tip, 7u);
  EXPECT_TRUE(status.events.empty());
  EXPECT_TRUE(rig.engine->paused.load());
  // No identity exists yet; it is saved once a poll reports the pairing as connected.
  EXPECT_FALSE(rig.engine->store->load());
}

TEST(PairingBegin, ANewPairingReplacesTheOldOneWithAFreshKey) {
  Rig rig;
  rig.begin();
  const std::string first_key = rig.slot_public_key();
  rig.begin();
  EXPECT_EQ(rig.slot_id(), "p-2");
  EXPECT_NE(rig.slot_public_key(), first_key);
  // Index 1 is the second request. The slot must hold the key sent there, because that is the one
  // the service ties to pairing p-2.
  EXPECT_EQ(rig.slot_public_key(), rig.public_key(1));
  expect_info(snapshot_status(*rig.engine).pairing, info_of(2));
}

TEST(PairingBegin, AFailureChangesNothing) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the service cannot be reached
    std::string text;            // the error's text, or its start for a network failure
  };
  const Case cases[] = {
      {"service down", {}, "Netz: "},
      {"refused", Reply{500, R"({"code":"BUSY","message":"später"})"}, "500 BUSY"},
      {"bare 503", Reply{503, ""}, "503 HTTP"},
      {"a field missing", Reply{200, R"({"pairingId":"p-9"})"},
       "Antwort unlesbar: missing field `userCode`"},
      {"empty reply", Reply{200, ""},
       "Antwort unlesbar: invalid type: null, expected struct PairingStarted"},
      {"negative poll interval",
       Reply{
           200,
           R"({"pairingId":"p-9","userCode":"C","pollToken":"t","verifyUrl":"u","expiresAt":"e","pollSeconds":-1})"},
       "Antwort unlesbar: invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a reply the rig gets an address where nothing listens; otherwise it uses the fake
    // service. In the unreachable case no earlier pairing can be set up, so there the slot must
    // simply stay empty.
    Rig rig(false, c.reply ? std::nullopt : std::optional<std::string>("http://127.0.0.1:9"));
    // A pending pairing that the failed attempt must leave in place.
    if (c.reply) {
      rig.begin();
      rig.service.queue_start(*c.reply);
    }
    {
      std::unique_lock lock(rig.engine->status_mutex);
      // The first begin already set the state to "pairing". Another value makes it visible if the
      // failed attempt writes the state again.
      rig.engine->status.state = "running";
    }
    const std::optional<std::string> id = rig.slot_id();
    const std::string key = rig.slot_public_key();
    // Comparing the whole status as JSON catches a change in any serialized field, not just in
    // those that pairing normally sets.
    const std::string before = status_to_json(snapshot_status(*rig.engine));

    auto result = begin_pairing(*rig.engine, "Mein PC");
    ASSERT_FALSE(result);
    const std::string text = format_api_error(result.error());
    if (c.reply) {
      EXPECT_EQ(text, c.text);
    } else {
      // The rest of a network error's text depends on the platform and the HTTP library, so just
      // the prefix is fixed.
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
    EXPECT_EQ(rig.slot_id(), id);
    EXPECT_EQ(rig.slot_public_key(), key);
    EXPECT_EQ(status_to_json(snapshot_status(*rig.engine)), before);
  }
}

// ---- poll_pairing ------------------------------------------------------------------------

TEST(PairingPoll, PollsWithItsTokenAtLeastEveryTwoSeconds) {
  struct Case {
    std::uint64_t poll_seconds;
    double least;  // seconds between polls, and before the first
    double most;
  };
  // Intervals of 0 and 1 are raised to 2 seconds, while 3 is kept. The lower bounds allow 0.1
  // seconds of measuring error, the upper ones 0.9 seconds for the request and a busy machine.
  const Case cases[] = {{0, 1.9, 2.9}, {1, 1.9, 2.9}, {3, 2.9, 3.9}};
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::future<PairingOutcome>> tasks;
  std::vector<SteadyClock::time_point> started;
  // Each case has its own rig and task, and all of them wait at the same time: about 6 seconds for
  // two waits of 3, instead of 14 for the sum.
  for (const Case& c : cases) {
    auto& rig = *rigs.emplace_back(std::make_unique<Rig>());
    rig.service.poll_seconds = c.poll_seconds;
    // An id that is not one plain path segment.
    rig.service.queue_start({200, Json{{"pairingId", "p/1 x"},
                                       {"userCode", "C"},
                                       {"pollToken", "poll-token"},
                                       {"verifyUrl", "u"},
                                       {"expiresAt", "e"},
                                       {"pollSeconds", c.poll_seconds}}
                                      .dump()});
    rig.service.queue_poll(poll_state("pending"));
    rig.service.queue_poll(poll_state("expired"));
    rig.begin();
    // Taken after begin() has returned, so the first gap measures the wait before the first poll
    // and not the pairing request.
    started.push_back(SteadyClock::now());
    tasks.push_back(start_polling(rig.engine));
  }
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(fmt::format("pollSeconds {}", cases[i].poll_seconds));
    EXPECT_EQ(tasks[i].get().kind, Kind::expired);
    const Rig& rig = *rigs[i];
    const auto times = rig.service.poll_times();
    ASSERT_EQ(times.size(), 2u);
    const auto seconds = [](auto from, auto to) {
      return std::chrono::duration<double>(to - from).count();
    };
    for (double gap : {seconds(started[i], times[0]), seconds(times[0], times[1])}) {
      EXPECT_GE(gap, cases[i].least);
      EXPECT_LE(gap, cases[i].most);
    }
    for (const ReceivedRequest& poll : rig.service.polls()) {
      EXPECT_EQ(poll.target, "/v1/node/pairing/p%2F1%20x");
      EXPECT_EQ(poll.headers.find("x-node-poll")->second, "poll-token");
      EXPECT_EQ(poll.headers.count("x-node-token"), 0u);
      EXPECT_TRUE(poll.body.empty());
    }
  }
}

TEST(PairingPoll, NeverPollsSoonerThanTwoSecondsWhateverThePollInterval) {
  using std::chrono::seconds;
  // 2^63 is the smallest value that no longer fits a signed 64-bit integer; kTop - 1 is the
  // largest that does.
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  // The interval is held between 2 seconds and one day: 1 becomes 2, 5 stays 5, and 86,401 becomes
  // 86,400. The limit has to be applied while the number is still unsigned.
  const std::pair<std::uint64_t, seconds> intervals[] = {
      {0, seconds(2)},
      {1, seconds(2)},
      {2, seconds(2)},
      {5, seconds(5)},
      {86'400, seconds(86'400)},
      {86'401, seconds(86'400)},
      {kTop - 1, seconds(86'400)},
      // Taken as a signed count these come out negative: no wait at all.
      {kTop, seconds(86'400)},
      {kTop + 2, seconds(86'400)},
      {UINT64_MAX, seconds(86'400)},
  };
  for (const auto& [poll_seconds, wait] : intervals) {
    EXPECT_EQ(poll_interval(poll_seconds), wait) << poll_seconds;
  }

  // Each poll the service receives follows a wait of its own, of the full interval.
  for (const std::uint64_t poll_seconds : {kTop, kTop + 2, UINT64_MAX}) {
    SCOPED_TRACE(poll_seconds);
    Rig rig;
    rig.service.poll_seconds = poll_seconds;
    rig.service.queue_poll(poll_state("pending"));
    rig.service.queue_poll(poll_state("pending"));
    rig.service.queue_poll(poll_state("expired"));
    rig.begin();
    std::vector<seconds> waits;
    std::vector<std::size_t> polls_before_wait;
    // The callback takes the place of the real wait, so waits of a day return at once. It records
    // how many polls had arrived at each call; 0, 1, 2 shows one wait before every poll, including
    // the first.
    const PairingOutcome outcome = poll_pairing(rig.engine, [&](seconds wait) {
      waits.push_back(wait);
      polls_before_wait.push_back(rig.service.polls().size());
    });
    EXPECT_EQ(outcome.kind, Kind::expired);
    EXPECT_EQ(waits, std::vector<seconds>(3, seconds(86'400)));
    EXPECT_EQ(polls_before_wait, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(rig.service.polls().size(), 3u);
  }
}

TEST(PairingPoll, AConfirmedPairingSavesTheIdentityWithThePairingKey) {
  struct Case {
    const char* name;
    std::vector<Reply> polls;
    Identity identity;  // without the secret, which is the pairing key's
    std::optional<std::string> username;
    std::string event;
  };
  // Missing fields and null fields are treated alike: the pairing still counts as connected, with
  // an empty id and token, no user name and nothing after the "@" in the journal.
  const Case cases[] = {
      {"complete",
       {{200, R"({"state":"connected","deviceId":"dev-9","nodeToken":"tok-9","username":"anna"})"}},
       Identity("dev-9", "tok-9", "", "anna"),
       "anna",
       "ok: Verbunden als @anna"},
      {"after waiting",
       {poll_state("waiting"),
        {200, R"({"state":"connected","deviceId":"d","nodeToken":"t","username":"bo"})"}},
       Identity("d", "t", "", "bo"),
       "bo",
       "ok: Verbunden als @bo"},
      {"nothing but the state",
       {poll_state("connected")},
       Identity("", "", "", std::nullopt),
       std::nullopt,
       "ok: Verbunden als @"},
      {"nulls",
       {{200, R"({"state":"connected","deviceId":null,"nodeToken":null,"username":null})"}},
       Identity("", "", "", std::nullopt),
       std::nullopt,
       "ok: Verbunden als @"},
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::future<PairingOutcome>> tasks;
  for (const Case& c : cases) {
    tasks.push_back(begin_and_poll(*rigs.emplace_back(std::make_unique<Rig>()), c.polls));
  }
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const PairingOutcome outcome = tasks[i].get();
    EXPECT_EQ(outcome.kind, Kind::connected);
    EXPECT_EQ(outcome.text, c.username.value_or(""));
    const Rig& rig = *rigs[i];
    EXPECT_EQ(rig.service.polls().size(), c.polls.size());

    auto saved = rig.engine->store->load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->device_id, c.identity.device_id);
    EXPECT_EQ(saved->node_token, c.identity.node_token);
    EXPECT_EQ(saved->username, c.identity.username);
    // The stored secret is checked through its public half. It must match the key sent when the
    // pairing began, because the service knows the device by that key.
    auto key = signing_key_from_hex(saved->secret_key);
    ASSERT_TRUE(key);
    EXPECT_EQ(lower_hex(key->public_key()), rig.public_key());

    // Success empties the slot, moves the state on to "syncing" and takes over the user name, even
    // when there is none. The earlier error stays, as pairing does not clear it.
    EXPECT_FALSE(rig.slot_id());
    const Status status = snapshot_status(*rig.engine);
    EXPECT_EQ(status.state, "syncing");
    EXPECT_EQ(status.username, c.username);
    EXPECT_FALSE(status.pairing);
    EXPECT_EQ(status.last_error, "503 HTTP");
    EXPECT_EQ(rig.texts(), std::vector<std::string>{c.event});
  }
}

TEST(PairingPoll, EndsWithoutAnIdentityWhenThePairingDoesNotComplete) {
  struct Case {
    const char* name;
    std::vector<Reply> polls;
    bool store_is_directory;
    Kind kind;
    // Expired, claimed and a failed save end the pairing; a failed poll leaves it on screen.
    bool pairing_ended;
    // The journal's one entry, if any, up to the store's own text.
    const char* event_start = nullptr;
  };
  // A state other than the known final ones keeps the task polling. "Expired" with a capital is
  // such a state, so that case needs its second answer, "claimed", to end, and the poll count
  // below confirms that both were used.
  const Case cases[] = {
      {"expired", {poll_state("pending"), poll_state("expired")}, false, Kind::expired, true},
      {"claimed", {poll_state("claimed")}, false, Kind::claimed, true},
      {"state compared exactly",
       {poll_state("Expired"), poll_state("claimed")},
       false,
       Kind::claimed,
       true},
      {"refused poll", {{500, R"({"code":"BUSY"})"}}, false, Kind::poll_failed, false},
      {"unreadable answer", {{200, R"({"deviceId":"d"})"}}, false, Kind::poll_failed, false},
      {"state not a string", {{200, R"({"state":1})"}}, false, Kind::poll_failed, false},
      {"save fails",
       {{200, R"({"state":"connected","deviceId":"d","nodeToken":"t","username":"anna"})"}},
       true,
       Kind::save_failed,
       true,
       "warn: Identität nicht gespeichert: "},
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::future<PairingOutcome>> tasks;
  for (const Case& c : cases) {
    tasks.push_back(
        begin_and_poll(*rigs.emplace_back(std::make_unique<Rig>(c.store_is_directory)), c.polls));
  }
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tasks[i].get().kind, c.kind);
    const Rig& rig = *rigs[i];
    EXPECT_EQ(rig.service.polls().size(), c.polls.size());
    EXPECT_FALSE(rig.engine->store->load());
    const Status status = snapshot_status(*rig.engine);
    // This holds for the failed save too, although the service had named "anna": the user name is
    // taken over just when the identity has been stored.
    EXPECT_EQ(status.username, "old");
    if (c.event_start != nullptr) {
      // The store's text follows, as the store gave it.
      const auto failed = rig.engine->store->save(Identity("d", "t", std::string(64, 'a'), {}));
      ASSERT_FALSE(failed);
      EXPECT_EQ(rig.texts(), std::vector<std::string>{c.event_start + failed.error().text});
    } else {
      EXPECT_TRUE(status.events.empty());
    }
    if (c.pairing_ended) {
      EXPECT_FALSE(rig.slot_id());
      EXPECT_EQ(status.state, "not_connected");
      EXPECT_FALSE(status.pairing);
    } else {
      // After a failed poll the code is still shown and the slot still holds the pairing, although
      // this task has ended.
      EXPECT_EQ(rig.slot_id(), "p-1");
      EXPECT_EQ(status.state, "pairing");
      expect_info(status.pairing, info_of(1));
    }
  }
}

TEST(PairingPoll, APollTokenThatIsNoHeaderValueFailsBeforeAnythingIsSent) {
  // Each token contains a control character. A line break in a header value would end that header
  // and begin another.
  for (const std::string token : {"poll\x01", "poll\x7f", "poll\r\nx-evil: 1", "\x1b[2Jpoll"}) {
    // PrintToString escapes the control characters, so a failure message does not send them to the
    // terminal.
    SCOPED_TRACE(::testing::PrintToString(token));
    Rig rig;
    rig.service.queue_start({200, Json{{"pairingId", "p-1"},
                                       {"userCode", "C"},
                                       {"pollToken", token},
                                       {"verifyUrl", "u"},
                                       {"expiresAt", "e"},
                                       {"pollSeconds", 0}}
                                      .dump()});
    // If a poll did go out, this answer would complete the pairing, and the checks on the outcome
    // and the store would fail.
    rig.service.queue_poll(poll_state("connected"));
    rig.begin();
    const PairingOutcome outcome = poll_pairing(rig.engine, [](std::chrono::seconds) {});
    EXPECT_EQ(outcome.kind, Kind::poll_failed);
    EXPECT_TRUE(outcome.text.starts_with("Netz: ")) << outcome.text;
    EXPECT_TRUE(rig.service.polls().empty());
    EXPECT_FALSE(rig.engine->store->load());
    EXPECT_EQ(snapshot_status(*rig.engine).state, "pairing");
  }
}

TEST(PairingPoll, EndsWithoutPollingWhenCancelledOrReplaced) {
  // An empty slot ends the task at once.
  {
    Rig rig;
    EXPECT_EQ(poll_pairing(rig.engine).kind, Kind::ended);
    EXPECT_TRUE(rig.service.polls().empty());
  }
  Rig cancelled;
  Rig replaced;
  cancelled.service.queue_poll(poll_state("connected"));
  replaced.service.queue_poll(poll_state("connected"));
  cancelled.begin();
  replaced.begin();
  auto cancelled_task = start_polling(cancelled.engine);
  auto replaced_task = start_polling(replaced.engine);
  // The reply asks for 0 seconds, which becomes a wait of 2. Half a second gives the tasks time to
  // pick up their pairing, yet the slot changes well before the first poll is due.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cancelled.cancel();
  replaced.begin();

  EXPECT_EQ(cancelled_task.get().kind, Kind::ended);
  EXPECT_TRUE(cancelled.service.polls().empty());
  EXPECT_FALSE(cancelled.engine->store->load());

  // The newer pairing's own task would poll it; the old one's does not.
  EXPECT_EQ(replaced_task.get().kind, Kind::ended);
  // The queued "connected" is still unused. The old task compares the slot with the pairing it
  // started with and stops when that is no longer p-1, so it neither polls nor empties the newer
  // slot.
  EXPECT_TRUE(replaced.service.polls().empty());
  EXPECT_EQ(replaced.slot_id(), "p-2");
  EXPECT_FALSE(replaced.engine->store->load());
}

TEST(PairingPoll, AnAnswerArrivingAfterANewerPairingLeavesThatOneAlone) {
  const std::vector<Reply> answers = {
      {200, R"({"state":"connected","deviceId":"d","nodeToken":"t","username":"anna"})"},
      poll_state("expired"),
      poll_state("claimed"),
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::future<PairingOutcome>> tasks;
  for (const Reply& answer : answers) {
    auto& rig = *rigs.emplace_back(std::make_unique<Rig>());
    rig.service.queue_poll(answer);
    rig.begin();
    // While the poll is under way the user starts again.
    std::shared_ptr<Engine> engine = rig.engine;
    // Runs on the server's thread while the old task waits for its reply, so pairing p-2 is in the
    // slot before the answer for p-1 arrives. The hook captures the engine pointer by value
    // because it is called later, on another thread.
    rig.service.on_next_poll([engine] { (void)begin_pairing(*engine, "Neu"); });
    tasks.push_back(start_polling(rig.engine));
  }
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(answers[i].body);
    // Whatever the late answer says, it belongs to p-1 and is dropped: no identity saved, no
    // journal entry, and the status still shows the code of p-2.
    EXPECT_EQ(tasks[i].get().kind, Kind::ended);
    const Rig& rig = *rigs[i];
    EXPECT_EQ(rig.service.polls().size(), 1u);
    EXPECT_EQ(rig.slot_id(), "p-2");
    EXPECT_EQ(rig.slot_public_key(), rig.public_key(1));
    EXPECT_FALSE(rig.engine->store->load());
    const Status status = snapshot_status(*rig.engine);
    EXPECT_EQ(status.state, "pairing");
    expect_info(status.pairing, info_of(2));
    EXPECT_EQ(status.username, "old");
    EXPECT_TRUE(status.events.empty());
  }
}

}  // namespace
}  // namespace brennic
