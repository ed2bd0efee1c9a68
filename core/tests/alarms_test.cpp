/*
 * Tests how an alarm is reported, recorded and remembered, and how its details are shortened. The
 * fixture runs an engine on a temporary directory against a local HTTP service whose status the
 * test chooses. A test usually pairs the node, calls report_alarm, and then compares three traces:
 * the requests received, the events and problems in the status, and the mark in the database. The
 * requests are read right after the call, so these tests rely on report_alarm sending before it
 * returns.
 */
#include "brennic/alarm.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "test_server.h"

namespace brennic {
namespace {

using testing::TempDir;
using testing::TestServer;

// A node service that answers alarm reports with a status the test sets.
class AlarmService {
 public:
  AlarmService() {
    server_.server().Post(
        "/v1/node/alarm", [this](const httplib::Request&, httplib::Response& res) {
          res.status = status_.load();
          res.set_content(status_ == 401 ? R"({"code":"NODE_TOKEN_INVALID"})" : "{}",
                          "application/json");
        });
    server_.start();
  }
  void answer(int status) { status_ = status; }
  [[nodiscard]] std::string url() const { return server_.url(); }
  [[nodiscard]] std::vector<testing::ReceivedRequest> reports() const { return server_.received(); }

 private:
  TestServer server_;
  // Atomic because the test sets it on its own thread while the server's handler reads it on
  // another.
  std::atomic<int> status_{200};
};

class Alarms : public ::testing::Test {
 protected:
  void SetUp() override { engine = start(); }

  // Uses the same directory on each call, so a second start finds the files the first run left.
  // Only api_url leads to the test's service.
  std::shared_ptr<Engine> start() {
    testing::EngineSetup setup;
    setup.config.api_url = service.url() + "/";
    setup.config.register_url = "http://127.0.0.1:9/ledger";
    setup.config.chunks_url = "http://127.0.0.1:9/headers";
    return testing::make_engine(dir, setup);
  }

  // Writes the identity file after the engine has started, so the tests rely on the engine reading
  // it when an alarm is reported. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void pair() {
    ASSERT_TRUE(FileIdentityStore(dir / "identity.json")
                    .save(Identity("dev-1", "token-1", key.secret_hex(), "anna"))
                    .has_value());
  }

  [[nodiscard]] std::vector<Event> alarm_events() const {
    std::vector<Event> events;
    for (const Event& e : snapshot_status(*engine).events) {
      if (e.kind == "alarm") events.push_back(e);
    }
    return events;
  }

  // The outer value says whether the read worked, the inner one whether a mark exists; a failed
  // read therefore also counts as unmarked. The key is made of ledger, height and code, so the
  // details text plays no part in it.
  [[nodiscard]] bool marked(const Alarm& a) {
    std::lock_guard lock(engine->db_mutex);
    auto value = meta_get(engine->db, alarm_mark_key(a.ledger, a.height, a.code));
    return value && value->has_value();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the engine before the
  // directory and the service it uses. Keep `engine` below them.
  AlarmService service;
  TempDir dir;
  SigningKey key = SigningKey::generate();
  std::shared_ptr<Engine> engine;
  const Alarm hash_alarm{"cold:orv", 1200, "hash_mismatch", "Block passt nicht", std::nullopt};
};

TEST_F(Alarms, ReportsOnceSignedAndRemembersItAcrossARestart) {
  pair();
  report_alarm(*engine, hash_alarm);

  const auto reports = service.reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& sent = reports[0];
  EXPECT_EQ(sent.target, "/v1/node/alarm");
  EXPECT_EQ(sent.headers.find("x-node-token")->second, "token-1");
  const Json body = Json::parse(sent.body);
  const std::uint64_t ts = body["ts"];
  // Compares the exact bytes, which fixes the key order and the absence of spaces. The signature
  // and the time differ from run to run, so they are taken from the body itself.
  EXPECT_EQ(
      sent.body,
      fmt::format(
          R"({{"details":"Block passt nicht","height":1200,"kind":"hash_mismatch","ledger":"cold:orv","sig":"{}","ts":{}}})",
          body["sig"].get<std::string>(), ts));
  // The signed text is rebuilt with the device id from pair() and the time from the body, then
  // checked by libsodium directly against the public half of the paired key.
  const std::string text = fmt::format("brennic1|alarm|dev-1|cold:orv|1200|hash_mismatch|{}", ts);
  std::array<std::uint8_t, 64> sig{};
  ASSERT_TRUE(decode_hex(body["sig"].get<std::string>(), sig));
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), as_bytes(text).data(), text.size(),
                                        key.public_key().data()),
            0);

  const Status status = snapshot_status(*engine);
  EXPECT_EQ(status.ledgers[0].problem, "hash_mismatch");
  ASSERT_EQ(alarm_events().size(), 1u);
  EXPECT_EQ(alarm_events()[0].text, "cold:orv #1200: Block passt nicht (hash_mismatch)");
  EXPECT_TRUE(marked(hash_alarm));

  // The same alarm again: only the problem is set.
  report_alarm(*engine, hash_alarm);
  EXPECT_EQ(service.reports().size(), 1u);
  EXPECT_EQ(alarm_events().size(), 1u);

  // After a restart the mark in register.db still holds; the new run starts without problems.
  engine.reset();
  // The old engine is released before this, so that two engines do not hold the same directory at
  // once.
  engine = start();
  EXPECT_FALSE(snapshot_status(*engine).ledgers[0].problem);
  report_alarm(*engine, hash_alarm);
  EXPECT_EQ(service.reports().size(), 1u);
  // Events belong to one run, and the mark keeps the repeated alarm from adding a new one; only
  // the problem is set again.
  EXPECT_TRUE(alarm_events().empty());
  EXPECT_EQ(snapshot_status(*engine).ledgers[0].problem, "hash_mismatch");
}

// No mark is written without a successful report, so the second call is not taken for a repeat and
// adds its own event.
TEST_F(Alarms, WithoutAnIdentityRecordsEveryOccurrenceAndSendsNothing) {
  report_alarm(*engine, hash_alarm);
  report_alarm(*engine, hash_alarm);
  EXPECT_TRUE(service.reports().empty());
  EXPECT_EQ(alarm_events().size(), 2u);
  EXPECT_FALSE(marked(hash_alarm));
}

// Only an accepted report sets the mark. The 500 leaves it unset, so the second call sends and
// records again, which makes two of each.
TEST_F(Alarms, ARefusedReportIsRecordedAndSentAgainNextTime) {
  pair();
  service.answer(500);
  report_alarm(*engine, hash_alarm);
  EXPECT_FALSE(marked(hash_alarm));
  service.answer(200);
  report_alarm(*engine, hash_alarm);
  EXPECT_EQ(service.reports().size(), 2u);
  EXPECT_EQ(alarm_events().size(), 2u);
  EXPECT_TRUE(marked(hash_alarm));
  // A refusal is not the loss of the pairing.
  EXPECT_TRUE(engine->store->load().has_value());
}

// A 401 with the token code is treated unlike the 500 above: the stored identity goes and the
// state changes.
TEST_F(Alarms, ALostPairingRemovesTheIdentity) {
  pair();
  service.answer(401);
  report_alarm(*engine, hash_alarm);
  EXPECT_FALSE(marked(hash_alarm));
  EXPECT_FALSE(engine->store->load().has_value());
  const Status status = snapshot_status(*engine);
  EXPECT_EQ(status.state, "not_connected");
  EXPECT_EQ(status.events.front().text,
            "Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden");
}

// The three alarms differ only in their ledger, so a mark key without it would suppress the second
// and third.
TEST_F(Alarms, KeepsLedgersApartAndReportsLedgersWithoutARow) {
  pair();
  Alarm other = hash_alarm;
  other.ledger = "cold:olc";
  Alarm unknown = hash_alarm;
  unknown.ledger = "hot:xyz";
  report_alarm(*engine, hash_alarm);
  report_alarm(*engine, other);
  report_alarm(*engine, unknown);
  EXPECT_EQ(service.reports().size(), 3u);
  EXPECT_TRUE(marked(hash_alarm) && marked(other) && marked(unknown));
  const Status status = snapshot_status(*engine);
  EXPECT_EQ(status.ledgers[0].problem, "hash_mismatch");
  EXPECT_EQ(status.ledgers[1].problem, "hash_mismatch");
}

TEST_F(Alarms, SendsEvidenceOnlyWhenThereIsSome) {
  pair();
  // The hash alone is enough to tell the two blocks apart; the other members stay empty.
  Block stored;
  stored.hash = "a";
  Block shown;
  shown.hash = "b";
  const Alarm rewritten{"cold:orv", 7, "history_rewritten",
                        "Ein schon geprüfter Block wurde verändert",
                        std::vector<Json>{block_to_value(stored), block_to_value(shown)}};
  report_alarm(*engine, rewritten);
  report_alarm(*engine, hash_alarm);
  const auto reports = service.reports();
  ASSERT_EQ(reports.size(), 2u);
  const Json with = Json::parse(reports[0].body);
  ASSERT_TRUE(with.contains("blocks"));
  EXPECT_EQ(with["blocks"], Json::array({block_to_value(stored), block_to_value(shown)}));
  EXPECT_FALSE(Json::parse(reports[1].body).contains("blocks"));
}

// The limit counts characters, not bytes: 500 two-byte umlauts are 1000 bytes and stay whole.
TEST(AlarmDetails, CutsAtFiveHundredCharactersNeverInsideOne) {
  const std::string a501(501, 'a');
  EXPECT_EQ(cut_details(a501), std::string(500, 'a'));
  std::string umlauts;
  for (int i = 0; i < 500; ++i)
    umlauts += "\xc3\xa4";  // ä, two bytes each
  EXPECT_EQ(cut_details(umlauts), umlauts);
  // The four-byte emoji is character 500 and ends at byte 503, so it is kept and only "tail" goes.
  // A cut at 500 bytes would split it.
  std::string mixed = std::string(499, 'x') + "\xf0\x9f\x98\x80" + "tail";
  EXPECT_EQ(cut_details(mixed), std::string(499, 'x') + "\xf0\x9f\x98\x80");
  EXPECT_EQ(cut_details(""), "");
}

}  // namespace
}  // namespace brennic
