/*
 * Checks how pausing, logging out and outside changes to the identity file alter a node's engine.
 * Each test builds a rig from a local logout endpoint, a temporary folder and an engine whose
 * status is filled in beforehand, so that a field changed by mistake shows up. It then calls the
 * engine functions directly and compares the status snapshot, the file on disk and the requests
 * that reached the endpoint. Two wrappers around the file store bring about what a plain file
 * hardly can: a refused removal, and a change between a read and its use. Status fields are
 * written under status_mutex and the pairing slot under pairing_mutex.
 */
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// The node service's logout endpoint with a reply a test chooses.
class LogoutService {
 public:
  LogoutService() {
    server_.server().Post("/v1/node/logout",
                          [this](const httplib::Request&, httplib::Response& res) {
                            // The handler runs on a server thread while the test thread may be in
                            // set_reply, so both hold the mutex around reply_.
                            std::lock_guard lock(mutex_);
                            send_reply(res, reply_);
                          });
    server_.start();
  }
  void set_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  [[nodiscard]] std::vector<ReceivedRequest> received() const { return server_.received(); }
  [[nodiscard]] std::string url() const { return server_.url(); }

 private:
  std::mutex mutex_;
  Reply reply_{200, "{}"};
  TestServer server_;  // last, so it stops before the state its handlers use goes
};

// What identity.json holds when the engine is built. The key text "zz" is no hex, yet such a file
// still counts as a stored identity where only its presence matters; "not json" does not count
// even there.
enum class Stored { identity, none, unusable_key, unreadable };

// A node whose status carries something in every field, with a pairing pending.
struct Rig {
  // The file is written before the engine is created, so the engine has it in place from the
  // start. An api_url replaces the address of the rig's own endpoint, as the test with an
  // unreachable service needs.
  explicit Rig(Stored stored, std::optional<std::string> api_url = std::nullopt) {
    const auto path = dir / "identity.json";
    switch (stored) {
      case Stored::identity:
        // EXPECT rather than ASSERT, because ASSERT returns from the function it stands in, which
        // does not compile in a constructor.
        EXPECT_TRUE(
            FileIdentityStore(path).save(Identity("dev-1", "token-1", key.secret_hex(), "anna")));
        break;
      case Stored::unusable_key:
        EXPECT_TRUE(FileIdentityStore(path).save(Identity("dev-1", "token-1", "zz", "anna")));
        break;
      case Stored::unreadable:
        std::ofstream(path) << "not json";
        break;
      case Stored::none:
        break;
    }
    engine = engine_in(dir, {}, api_url);
    // These two entries are the baseline of the journal: tests that expect events.size() to stay 2
    // use it to show that nothing was written.
    push_event(*engine, "ok", "Verbunden als @anna");
    push_event(*engine, "alarm", "cold:orv #3: Block passt nicht (hash_mismatch)");
    {
      // The block releases status_mutex before pairing_mutex is taken below, so the rig never
      // holds both and sets no lock order of its own.
      std::unique_lock lock(engine->status_mutex);
      Status& status = engine->status;
      status.state = "running";
      status.username = "anna";
      status.me = Json{{"todayMinutes", 12}, {"username", "anna"}};
      status.last_error = "503 HTTP";
      status.pairing = PairingInfo{"CODE-1", "https://kalvex.example/v", "2026-01-01T00:10:00Z"};
      // Values a logout has to leave alone. They differ between the two ledgers, so a reset of
      // either would show when the whole status is compared.
      status.ledgers[0].verified_tip = 3;
      status.ledgers[0].problem = "hash_mismatch";
      status.ledgers[1].last_report_ok = true;
    }
    std::lock_guard lock(engine->pairing_mutex);
    // Puts a pairing with id p-1 into the slot; the logout test looks for that id afterwards to
    // see that the pending pairing survived.
    engine->pairing_slot.emplace(PendingPairing{
        SigningKey::generate(), PairingStarted{"p-1", "CODE-1", "poll-1", "v", "e", 0}});
  }

  // An engine on the rig's node service, its register.db in `folder`, its identity through
  // `store` (the folder's identity.json when null); no register is reachable.
  [[nodiscard]] std::shared_ptr<Engine> engine_in(
      const TempDir& folder, std::shared_ptr<const IdentityStore> store,
      std::optional<std::string> api_url = std::nullopt) const {
    EngineConfig config;
    config.register_url = "http://127.0.0.1:9";
    config.chunks_url = "http://127.0.0.1:9";
    // Without an address of its own, a second engine in another folder also talks to this rig's
    // endpoint, so its requests are counted in the same place.
    config.api_url = api_url.value_or(service.url());
    return testing::make_engine(folder, EngineSetup{std::move(config), {}, std::move(store)});
  }

  void set_state(std::string state) {
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = std::move(state);
  }
  [[nodiscard]] std::string state() const { return snapshot_status(*engine).state; }
  [[nodiscard]] bool identity_file_exists() const {
    return std::filesystem::exists(dir / "identity.json");
  }

  // Members are destroyed in reverse order, so the rig lets go of the engine before the folder and
  // the endpoint that the engine works with.
  LogoutService service;
  TempDir dir;
  SigningKey key = SigningKey::generate();
  std::shared_ptr<Engine> engine;
};

// ---- pause -------------------------------------------------------------------------------

TEST(Pause, TheFlagStopsWorkAndTheStateFollowsIt) {
  // A row gives the starting state and flag, the calls to make and the state they should end in.
  // Running with {true, true, false} ends in "running" with the flag off: pauses do not add up,
  // one resume ends them.
  struct Case {
    const char* name;
    Stored stored;
    const char* state;
    bool paused;
    std::vector<bool> ops;  // apply_pause calls in order
    const char* expected_state;
  };
  // Pausing gives "paused" from any state listed. Resuming leaves "syncing" and "pairing" as they
  // are; otherwise it gives "running" with a stored identity and "not_connected" without. The
  // state before a pause is not remembered, so syncing, paused and resumed becomes "running".
  const Case cases[] = {
      {"pause while not connected", Stored::none, "not_connected", false, {true}, "paused"},
      {"and resume", Stored::none, "not_connected", false, {true, false}, "not_connected"},
      {"pause while pairing", Stored::none, "pairing", false, {true}, "paused"},
      {"pause twice, resume once",
       Stored::identity,
       "running",
       false,
       {true, true, false},
       "running"},
      {"pause while syncing, resume", Stored::identity, "syncing", false, {true, false}, "running"},
      {"resume while syncing", Stored::identity, "syncing", true, {false}, "syncing"},
      {"resume while pairing", Stored::identity, "pairing", true, {false}, "pairing"},
      {"resume when not paused", Stored::identity, "running", false, {false}, "running"},
      {"resume without an identity", Stored::none, "paused", true, {false}, "not_connected"},
      {"resume with an unreadable store",
       Stored::unreadable,
       "paused",
       true,
       {false},
       "not_connected"},
      // Only the presence of the identity counts here.
      {"resume with an unusable key", Stored::unusable_key, "paused", true, {false}, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.stored);
    rig.set_state(c.state);
    // Set directly rather than through apply_pause, so a row can start with the flag on while the
    // state still says "syncing" or "pairing".
    rig.engine->paused = c.paused;
    for (bool on : c.ops)
      apply_pause(*rig.engine, on);
    EXPECT_EQ(rig.state(), c.expected_state);
    // The last call alone decides the flag, whatever came before it.
    EXPECT_EQ(rig.engine->paused.load(), c.ops.back());
    // Nothing else moves.
    const Status status = snapshot_status(*rig.engine);
    EXPECT_EQ(status.username, "anna");
    EXPECT_EQ(status.events.size(), 2u);
    EXPECT_TRUE(status.pairing);
    EXPECT_TRUE(rig.service.received().empty());
    // A resume reads the store but must not tidy it up: even the file that is not JSON has to be
    // there afterwards.
    EXPECT_EQ(rig.identity_file_exists(), c.stored != Stored::none);
  }
}

// ---- logout ------------------------------------------------------------------------------

TEST(Logout, TellsTheServiceSignedAndForgetsTheIdentityWhateverItAnswers) {
  // The rows vary the answer and the pause flag, while the checks below are the same for all:
  // neither may change the outcome.
  struct Case {
    const char* name;
    Reply reply;
    bool paused;
  };
  const Case cases[] = {
      {"accepted", {200, "{}"}, false},
      {"empty reply", {200, ""}, true},
      {"refused", {500, R"({"code":"BUSY"})"}, false},
      // No lost-pairing handling for logout: no warning in the journal.
      {"token already invalid", {401, R"({"code":"NODE_TOKEN_INVALID"})"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Stored::identity);
    rig.service.set_reply(c.reply);
    rig.engine->paused = c.paused;
    // Taken before the logout, as the base for the comparison of the whole status further down.
    const Status before = snapshot_status(*rig.engine);
    EXPECT_TRUE(logout_task(*rig.engine).has_value());

    const auto sent = rig.service.received();
    // Stops the test here if nothing arrived, since sent[0] below would otherwise read past the
    // end.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1/node/logout");
    EXPECT_EQ(sent[0].headers.find("x-node-token")->second, "token-1");
    EXPECT_EQ(sent[0].headers.find("content-type")->second, "application/json");
    // The engine picks the time itself, so it is read back from the body. Building the body again
    // from sig and ts then pins the key order and the absence of blanks.
    const Json body = Json::parse(sent[0].body);
    const std::string sig = body.at("sig");
    const std::uint64_t ts = body.at("ts");
    EXPECT_EQ(sent[0].body, fmt::format(R"({{"sig":"{}","ts":{}}})", sig, ts));
    // With a ts of 1700000000 the signed text is "brennic1|logout|dev-1|1700000000". The device id
    // is part of it although the body does not carry it.
    const std::string text = fmt::format("brennic1|logout|dev-1|{}", ts);
    // An Ed25519 signature has 64 bytes, so sig is 128 hex digits.
    std::uint8_t raw[crypto_sign_BYTES];
    ASSERT_TRUE(decode_hex(sig, raw));
    EXPECT_EQ(crypto_sign_verify_detached(raw, as_bytes(text).data(), text.size(),
                                          rig.key.public_key().data()),
              0);

    // Both are checked because the engine's store can withhold an identity whose file still
    // exists, as the test with a refused removal shows.
    EXPECT_FALSE(rig.engine->store->load());
    EXPECT_FALSE(rig.identity_file_exists());
    const Status after = snapshot_status(*rig.engine);
    EXPECT_EQ(after.state, "not_connected");
    EXPECT_FALSE(after.username);
    EXPECT_FALSE(after.me);
    // Everything else as before.
    Status expected = before;
    // Changing just these three fields in the earlier snapshot makes the JSON comparison cover
    // every other field that status_to_json writes.
    expected.state = "not_connected";
    expected.username.reset();
    expected.me.reset();
    EXPECT_EQ(status_to_json(after), status_to_json(expected));
    EXPECT_NE(status_to_json(after).find(R"("username":null,)"), std::string::npos);
    EXPECT_NE(status_to_json(after).find(R"("me":null,)"), std::string::npos);
    EXPECT_EQ(rig.engine->paused.load(), c.paused);
    std::lock_guard lock(rig.engine->pairing_mutex);
    // The lock was declared after the rig, so it is released before the engine that owns the mutex
    // can go.
    ASSERT_TRUE(rig.engine->pairing_slot);
    EXPECT_EQ(rig.engine->pairing_slot->started.pairingId, "p-1");
  }
}

TEST(Logout, WithoutAUsableIdentitySendsNothingAndStillDisconnects) {
  for (Stored stored : {Stored::none, Stored::unusable_key, Stored::unreadable}) {
    SCOPED_TRACE(static_cast<int>(stored));
    Rig rig(stored);
    rig.set_state("pairing");
    // Having no identity to remove is a success, not an error: logging out may be repeated.
    EXPECT_TRUE(logout_task(*rig.engine).has_value());
    EXPECT_TRUE(rig.service.received().empty());
    // This covers the files with an unusable key or unreadable text too: they are deleted although
    // no request could be signed from them.
    EXPECT_FALSE(rig.identity_file_exists());
    const Status status = snapshot_status(*rig.engine);
    EXPECT_EQ(status.state, "not_connected");
    EXPECT_FALSE(status.username);
    EXPECT_FALSE(status.me);
    EXPECT_TRUE(status.pairing);
    EXPECT_EQ(status.events.size(), 2u);
  }
}

TEST(Logout, AnUnreachableServiceStillForgetsTheIdentity) {
  Rig rig(Stored::identity, "http://127.0.0.1:9");
  // A failed connection is treated like a refusal: the removal still goes ahead and no journal
  // entry is added.
  EXPECT_TRUE(logout_task(*rig.engine).has_value());
  EXPECT_FALSE(rig.identity_file_exists());
  EXPECT_EQ(rig.state(), "not_connected");
  EXPECT_EQ(snapshot_status(*rig.engine).events.size(), 2u);
}

// The stored identity, except that it cannot be removed (as an immutable file would be).
class UndeletableStore final : public IdentityStore {
 public:
  explicit UndeletableStore(std::filesystem::path path) : file_(std::move(path)) {}
  [[nodiscard]] std::optional<Identity> load() const override { return file_.load(); }
  [[nodiscard]] std::expected<void, IoError> save(const Identity& identity) const override {
    return file_.save(identity);
  }
  [[nodiscard]] std::expected<void, IoError> remove() const override {
    // A generic error code whose own message serves as the text, so the test can check that both
    // reach the caller unchanged.
    const auto code = std::make_error_code(std::errc::operation_not_permitted);
    return std::unexpected(IoError{code, code.message()});
  }

 private:
  FileIdentityStore file_;
};

TEST(Logout, AStoreThatCannotRemoveTheIdentityIsReportedAndTheNodeStillLeaves) {
  // A real file store whose identity.json is a folder (unlink fails even for root), and an
  // identity that stays because the store refuses to let it go.
  {
    Rig rig(Stored::none);
    // The inner folder keeps identity.json from being empty, so a removal that also takes empty
    // folders could not clear it either.
    std::filesystem::create_directories(rig.dir / "identity.json" / "inside");
    auto removed = logout_task(*rig.engine);
    ASSERT_FALSE(removed.has_value());
    // Linux answers unlink on a folder with EISDIR. Comparing with std::errc goes by meaning, so
    // the category of the code does not matter.
    EXPECT_EQ(removed.error().code, std::errc::is_a_directory);
    EXPECT_EQ(rig.state(), "not_connected");
  }
  Rig rig(Stored::identity);
  // The second engine keeps its register.db here, apart from the first engine's, while its store
  // points at the identity file in the rig's folder.
  TempDir other;
  auto store = std::make_shared<UndeletableStore>(rig.dir / "identity.json");
  auto engine = rig.engine_in(other, store);
  {
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = "running";
    engine->status.me = Json{{"todayMinutes", 12}};
  }
  auto removed = logout_task(*engine);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, std::errc::operation_not_permitted);
  EXPECT_EQ(removed.error().text, removed.error().code.message());
  // The service is told once even though the removal fails, so a local error does not keep the
  // node connected there.
  EXPECT_EQ(rig.service.received().size(), 1u);
  // The store handed in still returns the identity, while the engine's own store below no longer
  // does: the engine withholds what it has logged out.
  EXPECT_TRUE(store->load().has_value());
  const Status status = snapshot_status(*engine);
  EXPECT_EQ(status.state, "not_connected");
  EXPECT_FALSE(status.username);
  EXPECT_FALSE(status.me);

  // This process uses it no more, also where the status follows the stored identity.
  EXPECT_FALSE(engine->store->load().has_value());
  EXPECT_FALSE(load_identity_with_key(*engine->store).has_value());
  // Neither call may take the leftover identity up again, or the node would log itself back in
  // right after the logout.
  adopt_stored_identity(*engine);
  follow_stored_identity(*engine);
  EXPECT_EQ(snapshot_status(*engine).state, "not_connected");
  // Another identity, saved by another process, is taken up.
  ASSERT_TRUE(FileIdentityStore(rig.dir / "identity.json")
                  .save(Identity("dev-2", "token-2", rig.key.secret_hex(), "berta")));
  // The new identity has the same key but another id and token. It is accepted, so what the engine
  // withholds is the old identity, not the file or the key.
  follow_stored_identity(*engine);
  EXPECT_EQ(snapshot_status(*engine).state, "syncing");
  EXPECT_EQ(snapshot_status(*engine).username, "berta");
}

// ---- an identity file shared with other processes ----------------------------------------

TEST(FollowStoredIdentity, AnotherProcessesLogoutAndPairingShowAsTheNodesOwnWould) {
  Rig rig(Stored::identity);
  const Status before = snapshot_status(*rig.engine);
  // With the file unchanged this must be a no-op, so that repeated calls leave no trace in the
  // status.
  follow_stored_identity(*rig.engine);
  EXPECT_EQ(status_to_json(snapshot_status(*rig.engine)), status_to_json(before));

  // Removed elsewhere: as after a logout here, `username` and `me` both go.
  std::filesystem::remove(rig.dir / "identity.json");
  follow_stored_identity(*rig.engine);
  Status status = snapshot_status(*rig.engine);
  EXPECT_EQ(status.state, "not_connected");
  EXPECT_FALSE(status.username);
  EXPECT_FALSE(status.me);
  EXPECT_NE(status_to_json(status).find(R"("username":null,)"), std::string::npos);
  EXPECT_NE(status_to_json(status).find(R"("me":null,)"), std::string::npos);
  EXPECT_EQ(status.events.size(), 2u);
  // A removal elsewhere clears the name and the personal data but keeps the last error and the
  // pending pairing, and adds no journal entry.
  EXPECT_EQ(status.last_error, "503 HTTP");
  EXPECT_TRUE(status.pairing);

  // Saved elsewhere: taken over as a confirmed pairing here would be.
  ASSERT_TRUE(FileIdentityStore(rig.dir / "identity.json")
                  .save(Identity("dev-2", "token-2", rig.key.secret_hex(), "berta")));
  follow_stored_identity(*rig.engine);
  status = snapshot_status(*rig.engine);
  EXPECT_EQ(status.state, "syncing");
  EXPECT_EQ(status.username, "berta");
  ASSERT_EQ(status.events.size(), 3u);
  // New entries go to the front, so the latest one is read there.
  EXPECT_EQ(status.events.front().kind, "ok");
  EXPECT_EQ(status.events.front().text, "Verbunden als @berta");
  // The same identity seen again must not announce itself twice, hence still three entries.
  follow_stored_identity(*rig.engine);
  EXPECT_EQ(snapshot_status(*rig.engine).events.size(), 3u);
}

// Hands each load the stored identity, then runs `during_load` (once) before returning it:
// whatever happens there happens between the read and what is made of it.
class InterruptedStore final : public IdentityStore {
 public:
  explicit InterruptedStore(std::filesystem::path path) : file_(std::move(path)) {}
  [[nodiscard]] std::optional<Identity> load() const override {
    // The file is read before the hook runs, so whatever the hook changes makes the returned
    // identity out of date.
    std::optional<Identity> identity = file_.load();
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // Swapping with an empty function takes the hook out, which makes it run once. It is called
      // after the lock is released, because it may lead to another load, which needs this mutex.
      std::swap(hook, during_load_);
    }
    if (hook) hook();
    return identity;
  }
  [[nodiscard]] std::expected<void, IoError> save(const Identity& identity) const override {
    return file_.save(identity);
  }
  [[nodiscard]] std::expected<void, IoError> remove() const override { return file_.remove(); }
  void on_next_load(std::function<void()> hook) const {
    std::lock_guard lock(mutex_);
    during_load_ = std::move(hook);
  }

 private:
  FileIdentityStore file_;
  // Mutable because the load override is const and still has to lock and to clear the hook.
  mutable std::mutex mutex_;
  mutable std::function<void()> during_load_;
};

TEST(FollowStoredIdentity, ALostPairingWhileTheIdentityIsReadIsNotUndone) {
  Rig rig(Stored::identity);
  TempDir other;
  auto store = std::make_shared<InterruptedStore>(rig.dir / "identity.json");
  auto engine = rig.engine_in(other, store);
  {
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = "running";
    engine->status.username = "anna";
  }

  // The engine task learns that the token is lost just after this read: it removes the file
  // and disconnects. The read waits a while for that to finish; once the read holds the
  // status, the loss has to wait for it instead, which is the point.
  std::thread engine_task;
  std::promise<void> lost;
  auto lost_done = lost.get_future();
  store->on_next_load([&] {
    // This needs its own thread: run inline, it would block for good if the caller of load already
    // held a lock it needs. The one-second limit on the wait below is there for the same reason.
    engine_task = std::thread([&] {
      handle_auth_loss(*engine, Refused{"NODE_TOKEN_INVALID", "", 401});
      lost.set_value();
    });
    (void)lost_done.wait_for(std::chrono::seconds(1));
  });
  follow_stored_identity(*engine);
  // Joining first means the loss has finished before anything is checked, whichever side got the
  // status first.
  engine_task.join();

  const Status status = snapshot_status(*engine);
  // Both orders must end here: a loss that came first is not overwritten by the stale read, and
  // one that came second disconnects after it.
  EXPECT_EQ(status.state, "not_connected");
  EXPECT_FALSE(status.username);
  EXPECT_FALSE(store->load().has_value());
  // The loss is the single entry, so the stale read announced no connection.
  ASSERT_EQ(status.events.size(), 1u);
  EXPECT_EQ(status.events.front().text,
            "Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden");
}

}  // namespace
}  // namespace brennic
