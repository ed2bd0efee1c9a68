/*
 * Checks jitter's range, then runs the engine's loop against a fixture register and a small HTTP
 * service standing in for the node service. The usual path is pair, make, run: an identity is
 * stored, an engine is built on the test's addresses, and run_engine goes on a second thread.
 * Tests watch it from outside, by the store's load count, the requests both servers recorded, the
 * block counts in the database and snapshots of the status. The test thread and the loop share the
 * store, the database and the status, so these are read through atomics, locks or copies. Counts
 * that must be final are read after stop_and_join.
 */
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "fixture_register.h"
#include "temp_dir.h"
#include "test_server.h"

namespace brennic {
namespace {

using namespace std::chrono_literals;
using testing::EngineSetup;
using testing::FixtureRegister;
using testing::ReceivedRequest;
using testing::Reply;
using testing::send_reply;
using testing::TempDir;
using testing::TestServer;

constexpr std::string_view kOrv = "cold:orv";
constexpr std::string_view kOlc = "cold:olc";

// ---- jitter ------------------------------------------------------------------------------

TEST(Jitter, AddsUpToHalfItsArgumentReachingBothEnds) {
  // Half of 0 is 0, so nothing can be added.
  EXPECT_EQ(jitter(0), 0u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(jitter(1), 1u);  // half of 1 rounds down to 0
  // For 4 the draws must lie in 4 to 6, for 90 in 90 to 135, for 900 in 900 to 1350.
  for (std::uint64_t x : {4u, 90u, 900u}) {
    SCOPED_TRACE(x);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 20'000; ++i) {
      const std::uint64_t value = jitter(x);
      ASSERT_GE(value, x);
      ASSERT_LE(value, x + x / 2);
      seen.insert(value);
    }
    // The set is ordered, so its first and last elements are the smallest and largest draws. Both
    // ends are demanded for 4 and 90 only; for 900 the range check above is all.
    if (x <= 90) {
      EXPECT_EQ(*seen.begin(), x);
      EXPECT_EQ(*seen.rbegin(), x + x / 2);
    }
  }
}

// ---- the loop ----------------------------------------------------------------------------

// A file store that counts its loads: the loop's only sign of life while it idles.
class CountingStore final : public IdentityStore {
 public:
  explicit CountingStore(std::filesystem::path path) : file_(std::move(path)) {}
  // Counted before the file is read, so a load still in progress already shows in loads().
  [[nodiscard]] std::optional<Identity> load() const override {
    ++loads_;
    return file_.load();
  }
  [[nodiscard]] std::expected<void, IoError> save(const Identity& identity) const override {
    return file_.save(identity);
  }
  // When refusing, returns the error without touching the file, so the identity stays on disk. The
  // message of this code ends up in the journal text that the lost-identity test compares.
  [[nodiscard]] std::expected<void, IoError> remove() const override {
    if (refuse_removal_) {
      // As an immutable file refuses.
      const auto code = std::make_error_code(std::errc::operation_not_permitted);
      return std::unexpected(IoError{code, code.message()});
    }
    return file_.remove();
  }
  [[nodiscard]] int loads() const { return loads_.load(); }
  void refuse_removal() { refuse_removal_ = true; }

 private:
  FileIdentityStore file_;
  // Mutable because load() is const, atomic because the loop's thread counts while the test's
  // thread reads.
  mutable std::atomic<int> loads_{0};
  std::atomic<bool> refuse_removal_{false};
};

// The node service's check, presence and alarm endpoints.
class LoopService {
 public:
  // All three routes are registered before the server starts, so no request can meet a missing
  // one.
  LoopService() {
    auto& server = server_.server();
    server.Post("/v1/node/check", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"accepted":true})", "application/json");
    });
    // Runs on a server thread while the test may be calling set_me_reply, hence the lock around
    // me_.
    server.Post("/v1/node/me", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      send_reply(res, me_);
    });
    server.Post("/v1/node/alarm", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    server_.start();
  }
  void set_me_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    me_ = std::move(reply);
  }
  // Returns the requests whose target starts with the prefix, in recorded order. The empty default
  // matches every target.
  [[nodiscard]] std::vector<ReceivedRequest> received(std::string_view prefix = "") const {
    std::vector<ReceivedRequest> found;
    for (const ReceivedRequest& request : server_.received()) {
      if (request.target.starts_with(prefix)) found.push_back(request);
    }
    return found;
  }
  [[nodiscard]] std::string url() const { return server_.url(); }

 private:
  std::mutex mutex_;
  Reply me_{200, R"({"todayMinutes":5})"};
  TestServer server_;  // last, so it stops before the state its handlers use goes
};

// An engine with both ledgers in a fixture register, running its loop on a thread of its own
// with short waits.
class EngineLoop : public ::testing::Test {
 protected:
  // Heights count from 0, so height 30 means 31 blocks; tests expect 31 stored.
  void SetUp() override {
    reg.set_height(kOrv, 30);
    reg.set_height(kOlc, 30);
  }
  // Runs also after a failed ASSERT has left the test body early. Without the join, destroying a
  // running std::thread would terminate the process, and the loop would use members already gone.
  void TearDown() override { stop_and_join(); }

  void pair() { ASSERT_TRUE(store->save(Identity("dev-1", "token-1", key.secret_hex(), "anna"))); }
  // Replaces only the three addresses and keeps the other settings passed in. make_engine itself
  // loads the store once, so loads() is at least 1 afterwards, and an identity saved before this
  // call is in the status from the start.
  void make(EngineConfig config = {}) {
    config.register_url = reg.register_url();
    config.chunks_url = reg.chunks_url();
    config.api_url = service.url();
    engine = testing::make_engine(dir, EngineSetup{std::move(config), {}, store});
  }
  // Builds a default engine unless the test has called make() itself. The presence interval of 300
  // s is far longer than a test, so one presence report is expected, while the other waits are
  // short enough for many passes. The timing is captured by value because the thread outlives this
  // call.
  void run(LoopTiming timing = {.pass_wait = 20ms,
                                .behind_resync = 100ms,
                                .backfill_pause = 1ms,
                                .me_interval = 300'000ms}) {
    if (!engine) make();
    thread = std::thread([this, timing] { run_engine(engine, stop, timing); });
  }
  // May be called twice, by the test and again by TearDown: after the first join the thread is no
  // longer joinable. Once it returns, the loop sends and writes nothing more.
  void stop_and_join() {
    stop.send(true);
    if (thread.joinable()) thread.join();
  }
  // Polls the condition for up to five seconds.
  static bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
  }
  // Presence comes last in a pass, after sync, backfill and checks, so this tells that the rest of
  // the pass is done. It does not tell that the engine has handled the reply; tests that need that
  // wait for more loads or join first.
  bool me_sent() const { return !service.received("/v1/node/me").empty(); }

  std::size_t count_targets(std::string_view prefix) const {
    std::size_t count = 0;
    for (const std::string& target : reg.targets()) {
      if (target.starts_with(prefix)) ++count;
    }
    return count;
  }
  // The question mark right after "register" keeps block requests out of the count.
  std::size_t stats_requests(std::string_view ledger) const {
    return count_targets(fmt::format("/register?ledger={}", ledger));
  }
  // The question mark after the height ends the number, so asking for height 1 does not match a
  // request for 12.
  bool block_fetched(std::string_view ledger, std::uint64_t height) const {
    return count_targets(fmt::format("/register/block/{}?ledger={}", height, ledger)) > 0;
  }
  // The loop works on the same database, so the count is taken under its mutex. A failed count
  // reads as 0.
  std::uint64_t stored(std::string_view ledger) const {
    std::lock_guard lock(engine->db_mutex);
    return count_blocks(engine->db, ledger).value_or(0);
  }
  std::uint64_t content_ok(std::string_view ledger) const {
    std::lock_guard lock(engine->db_mutex);
    return count_content_ok(engine->db, ledger).value_or(0);
  }

  // Declaration order matters: store is built from dir, and members are destroyed in reverse, so
  // the engine with its open database goes before the folder and the servers.
  FixtureRegister reg;
  LoopService service;
  TempDir dir;
  SigningKey key = SigningKey::generate();
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>(dir / "identity.json");
  std::shared_ptr<Engine> engine;
  StopSignal stop;
  std::thread thread;
};

// One of the five loads is make_engine's own, the others come from passes of the loop. As the
// engine was made before pair(), its status shows no identity until a pass takes it up and
// journals that. The journal runs newest first, so back() is its oldest entry.
TEST_F(EngineLoop, WithoutAnIdentityOnlyReadsTheStoreUntilPaired) {
  run();
  ASSERT_TRUE(eventually([&] { return store->loads() >= 5; }));
  EXPECT_TRUE(reg.targets().empty());
  EXPECT_TRUE(service.received().empty());

  // An identity is stored (here as by another process): the next pass shows it, as a start
  // with it would, and does everything that is due.
  pair();
  ASSERT_TRUE(eventually([&] { return me_sent(); }));
  EXPECT_EQ(stored(kOrv), 31u);
  EXPECT_EQ(stored(kOlc), 31u);
  EXPECT_EQ(service.received("/v1/node/check").size(), 2u);
  const Status status = snapshot_status(*engine);
  EXPECT_EQ(status.username, "anna");
  EXPECT_EQ(status.state, "running");
  ASSERT_FALSE(status.events.empty());
  EXPECT_EQ(status.events.back().text, "Verbunden als @anna");
}

// The status follows the identity the engine works with only where it shows neither an
// identity nor a pairing: a pairing on screen, a pause or a state of its own stays.
TEST_F(EngineLoop, AStoredIdentityIsShownOnlyWhereNeitherIdentityNorPairingIsShown) {
  struct Case {
    const char* state;
    bool pairing_shown;
    const char* after;
  };
  // The remaining combination, "not_connected" with no pairing shown, is the one in which the
  // identity is taken up; the test above covers it.
  const Case cases[] = {
      {"not_connected", true, "not_connected"},
      {"pairing", true, "pairing"},
      {"paused", false, "paused"},
  };
  pair();
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    {
      // The engine was made with an identity, so its status already names the user; each case
      // clears that first. The block ends the lock before the engine's own functions are called.
      std::unique_lock lock(engine->status_mutex);
      engine->status.state = c.state;
      engine->status.username.reset();
      engine->status.pairing.reset();
      if (c.pairing_shown) engine->status.pairing = PairingInfo{"CODE", "https://v", "e"};
    }
    adopt_stored_identity(*engine);
    const Status status = snapshot_status(*engine);
    EXPECT_EQ(status.state, c.after);
    EXPECT_FALSE(status.username);
    EXPECT_TRUE(status.events.empty());
  }
}

// A pairing lost while its identity cannot be removed ends once: the journal says both, the
// status stays "not_connected", and nothing more is signed with the revoked token.
TEST_F(EngineLoop, ALostIdentityThatCannotBeRemovedIsNotTakenUpAgain) {
  pair();
  store->refuse_removal();
  service.set_me_reply({401, R"({"code":"NODE_TOKEN_INVALID"})"});
  run();
  ASSERT_TRUE(eventually([&] { return me_sent(); }));
  // The request being recorded does not mean its 401 has been handled. Ten more loads leave time
  // for that and for passes that might wrongly take the identity up again.
  const int loads = store->loads();
  ASSERT_TRUE(eventually([&] { return store->loads() >= loads + 10; }));
  stop_and_join();

  EXPECT_EQ(service.received("/v1/node/me").size(), 1u);
  // The file still holds the identity, yet the engine's own store no longer hands it out. That
  // difference is what keeps the revoked token out of use.
  EXPECT_TRUE(FileIdentityStore(dir / "identity.json").load().has_value());
  EXPECT_FALSE(engine->store->load().has_value());
  const Status status = snapshot_status(*engine);
  EXPECT_EQ(status.state, "not_connected");
  EXPECT_FALSE(status.username);
  std::vector<std::string> texts;
  for (const Event& event : status.events)
    texts.push_back(event.kind + ": " + event.text);
  ASSERT_GE(texts.size(), 2u);
  // Newest first: the loss of the connection was journalled before the failed removal.
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 2),
            (std::vector<std::string>{
                "warn: Identität nicht entfernt: Operation not permitted – sie bleibt ungenutzt",
                "warn: Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden"}));
  for (const std::string& text : texts)
    EXPECT_EQ(text.find("Verbunden als"), std::string::npos);

  // Another identity stored (a new pairing) is taken up.
  ASSERT_TRUE(engine->store->save(Identity("dev-2", "token-2", key.secret_hex(), "berta")));
  EXPECT_TRUE(engine->store->load().has_value());
}

TEST_F(EngineLoop, TheFirstPassSyncsBackfillsChecksInAndReportsPresence) {
  // Paired before the engine is made, so the status starts with the identity and no "Verbunden
  // als" entry is due. That is why the journal can be expected empty at the end.
  pair();
  service.set_me_reply(
      {200, R"({"username":"anna2","todayMinutes":5,"challengesToday":{"total":2,"ok":1}})"});
  run();
  ASSERT_TRUE(eventually([&] { return me_sent(); }));
  // A few more passes, in which nothing is due.
  const int loads = store->loads();
  ASSERT_TRUE(eventually([&] { return store->loads() >= loads + 5; }));
  stop_and_join();

  for (std::string_view ledger : {kOrv, kOlc}) {
    SCOPED_TRACE(ledger);
    EXPECT_EQ(stats_requests(ledger), 1u);
    EXPECT_EQ(stored(ledger), 31u);
    // The backfill starts 20 below the tip and does three checks per pass.
    EXPECT_EQ(content_ok(ledger), 3u);
    // The tip is 30, so the start is 30 - 20 = 10 and the three checks fetch 10, 11 and 12.
    EXPECT_TRUE(block_fetched(ledger, 10));
    EXPECT_TRUE(block_fetched(ledger, 12));
    EXPECT_FALSE(block_fetched(ledger, 13));
    EXPECT_FALSE(block_fetched(ledger, 9));
  }

  // Exactly three requests in a fixed order: one check per ledger, then presence.
  const auto sent = service.received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Json::parse(sent[0].body).at("ledger"), std::string(kOrv));
  EXPECT_EQ(Json::parse(sent[1].body).at("ledger"), std::string(kOlc));
  const ReceivedRequest& me = sent[2];
  EXPECT_EQ(me.target, "/v1/node/me");
  EXPECT_EQ(me.headers.find("x-node-token")->second, "token-1");
  const Json body = Json::parse(me.body);
  const std::string sig = body.at("sig");
  const std::uint64_t ts = body.at("ts");
  // Rebuilding the body from its two values pins the exact bytes: sig before ts, no spaces and no
  // further field.
  EXPECT_EQ(me.body, fmt::format(R"({{"sig":"{}","ts":{}}})", sig, ts));
  // The signed text holds the device id and the same ts as the body, so neither can be changed
  // without breaking the signature. It is verified with the public half of the key that pair()
  // stored; libsodium returns 0 for a valid signature.
  const std::string text = fmt::format("brennic1|me|dev-1|{}", ts);
  std::uint8_t raw[crypto_sign_BYTES];
  ASSERT_TRUE(decode_hex(sig, raw));
  EXPECT_EQ(
      crypto_sign_verify_detached(raw, as_bytes(text).data(), text.size(), key.public_key().data()),
      0);

  const Status status = snapshot_status(*engine);
  EXPECT_EQ(status.state, "running");
  EXPECT_EQ(status.username, "anna2");
  EXPECT_EQ(status.me, Json::parse(R"({"username":"anna2","todayMinutes":5,
                                       "challengesToday":{"total":2,"ok":1}})"));
  for (const LedgerStatus& row : status.ledgers) {
    EXPECT_EQ(row.verified_tip, 30u);
    EXPECT_EQ(row.last_report_ok, true);
  }
  // The first spot check lies 900 s or more ahead.
  EXPECT_TRUE(status.events.empty());
}

// Each case gets its own folder, store, service and engine, so no reply or identity carries over;
// only the register is shared. Height 2 keeps each sync to three blocks per ledger.
TEST_F(EngineLoop, ThePresenceReplyIsKeptWholeAndNamesTheUser) {
  reg.set_height(kOrv, 2);
  reg.set_height(kOlc, 2);
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> username;
    // Unset means that no reply was kept, as after an error. That differs from a JSON null, which
    // is what an empty 200 reply is kept as.
    std::optional<Json> me;
    bool paired_after;
  };
  const Case cases[] = {
      {"a user name", {200, R"({"username":"anna2"})"}, "anna2", Json{{"username", "anna2"}}, true},
      {"user name null",
       {200, R"({"username":null,"x":1})"},
       "anna",
       Json::parse(R"({"username":null,"x":1})"),
       true},
      {"no user name", {200, R"({"todayMinutes":3})"}, "anna", Json{{"todayMinutes", 3}}, true},
      {"user name a number", {200, R"({"username":5})"}, "anna", Json{{"username", 5}}, true},
      {"an array", {200, R"(["username","x"])"}, "anna", Json::parse(R"(["username","x"])"), true},
      // Kept as written back from what it reads as: keys in order, the last of a repeated key,
      // a number beyond a double as the infinity it reads as, which is written as null.
      {"repeats and huge numbers",
       {200, R"({"z":1e400,"username":"x","a":{"k":1,"k":2},"username":"anna3"})"},
       "anna3",
       Json::parse(R"({"a":{"k":2},"username":"anna3","z":null})"),
       true},
      {"an empty reply", {200, ""}, "anna", Json(nullptr), true},
      {"refused", {500, R"({"code":"BUSY"})"}, "anna", std::nullopt, true},
      {"pairing lost",
       {401, R"({"code":"NODE_TOKEN_INVALID"})"},
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    auto case_store = std::make_shared<FileIdentityStore>(case_dir / "identity.json");
    ASSERT_TRUE(case_store->save(Identity("dev-1", "token-1", key.secret_hex(), "anna")));
    LoopService case_service;
    case_service.set_me_reply(c.reply);
    EngineConfig config;
    config.register_url = reg.register_url();
    config.chunks_url = reg.chunks_url();
    config.api_url = case_service.url();
    auto case_engine = testing::make_engine(case_dir, EngineSetup{config, {}, case_store});
    StopSignal case_stop;
    std::thread loop([&] {
      run_engine(case_engine, case_stop,
                 {.pass_wait = 20ms, .behind_resync = 100ms, .backfill_pause = 1ms});
    });
    // For the lost pairing the request alone is not enough: the identity is removed only after the
    // reply, so the wait goes on until the store is empty.
    const bool answered = eventually([&] {
      return !case_service.received("/v1/node/me").empty() &&
             (c.paired_after || !case_store->load());
    });
    // Stopped and joined before the ASSERT, which would otherwise return with the thread still
    // running on this scope's variables. After the join the status is final.
    case_stop.send(true);
    loop.join();
    ASSERT_TRUE(answered);

    const Status status = snapshot_status(*case_engine);
    EXPECT_EQ(status.username, c.username);
    EXPECT_EQ(status.me, c.me);
    EXPECT_EQ(case_store->load().has_value(), c.paired_after);
    EXPECT_EQ(status.state, c.paired_after ? "running" : "not_connected");
    EXPECT_EQ(case_service.received("/v1/node/me").size(), 1u);
  }
}

// The pause is set before the loop starts, so the first pass is already a paused one. The load
// count keeps growing all the same, which proves that passes run and send nothing.
TEST_F(EngineLoop, PausedPassesSendNothingUntilResumed) {
  pair();
  make();
  apply_pause(*engine, true);
  run();
  ASSERT_TRUE(eventually([&] { return store->loads() >= 5; }));
  EXPECT_TRUE(reg.targets().empty());
  EXPECT_TRUE(service.received().empty());

  apply_pause(*engine, false);
  ASSERT_TRUE(eventually([&] { return me_sent(); }));
  EXPECT_EQ(stored(kOrv), 31u);
  EXPECT_EQ(service.received("/v1/node/check").size(), 2u);
}

// At height 250 there are 251 blocks, and one page per round cannot fetch them all at once. The
// backfill starts at 250 - 20 = 230 and fetches 230 to 232. For height 3 the start would fall
// below 0, so it is 0 and the three checks cover 0 to 2.
TEST_F(EngineLoop, ALedgerStillBehindIsSyncedAgainSoonAndOnlyADueLedgerIsBackfilled) {
  reg.set_height(kOrv, 250);
  reg.set_height(kOlc, 3);
  pair();
  EngineConfig config;
  config.pages_per_round = 1;
  make(std::move(config));
  run();
  // Three rounds of one page each; then the ledger is caught up and waits the long interval.
  ASSERT_TRUE(eventually([&] { return stored(kOrv) == 251 && block_fetched(kOrv, 232); }));
  // More passes after catching up, so that a surplus sync or backfill would show in the counts
  // below.
  const int loads = store->loads();
  ASSERT_TRUE(eventually([&] { return store->loads() >= loads + 10; }));
  stop_and_join();

  EXPECT_EQ(stats_requests(kOrv), 3u);
  EXPECT_EQ(stats_requests(kOlc), 1u);
  EXPECT_TRUE(block_fetched(kOrv, 230));
  EXPECT_FALSE(block_fetched(kOrv, 229));
  EXPECT_FALSE(block_fetched(kOrv, 233));
  // cold:olc was backfilled in its one round only: heights 0 to 2, never 3.
  EXPECT_TRUE(block_fetched(kOlc, 2));
  EXPECT_FALSE(block_fetched(kOlc, 3));
  EXPECT_EQ(content_ok(kOlc), 3u);
}

TEST_F(EngineLoop, AStopEndsTheTaskAtTheTopOfAPass) {
  // Already stopped: not even the store is read.
  stop.send(true);
  make();
  // Taken after make(), which loads the store once itself.
  const int loads = store->loads();
  run_engine(engine, stop);
  EXPECT_EQ(store->loads(), loads);

  // Stopped during a long wait: the task ends at once.
  StopSignal fresh;
  // A new signal, since the fixture's has already been sent. With no identity stored, the pass
  // only reads the store and then waits 10 s; ending in under 1 s shows that the stop interrupts
  // the wait, and the single extra load that no second pass began.
  std::thread loop([&] { run_engine(engine, fresh, {.pass_wait = 10s}); });
  ASSERT_TRUE(eventually([&] { return store->loads() > loads; }));
  const auto sent = std::chrono::steady_clock::now();
  fresh.send(true);
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_EQ(store->loads(), loads + 1);
}

}  // namespace
}  // namespace brennic
