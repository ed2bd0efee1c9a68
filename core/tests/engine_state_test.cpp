/*
 * Checks the state an engine carries without running its loop: the status, the journal inside it,
 * their JSON and log forms, and the clock behind the timestamps. initial_status builds the first
 * status from the stored identity, push_event adds an entry to the journal and writes it to the
 * log, snapshot_status copies the whole, and status_to_json writes such a copy. The two logging
 * tests replace the sinks and level of the logger that push_event uses, and must put both back,
 * since later tests get the same logger.
 */
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "brennic/engine.h"
#include "brennic/setup.h"
#include "engine_fixture.h"

namespace brennic {
namespace {

using testing::make_engine;
using testing::TempDir;

TEST(EngineStatus, StartsFromTheStoredIdentity) {
  const EngineConfig config;
  const Status without = initial_status(config, std::nullopt);
  EXPECT_EQ(without.state, "not_connected");
  EXPECT_FALSE(without.username);
  ASSERT_EQ(without.ledgers.size(), 2u);
  EXPECT_EQ(without.ledgers[0].ledger, "cold:orv");
  EXPECT_EQ(without.ledgers[1].ledger, "cold:olc");
  // Unset values are written as null and counts as 0; no field is left out. The adjacent literals
  // join without a gap, so the comparison is byte for byte.
  EXPECT_EQ(
      status_to_json(without),
      R"({"state":"not_connected","username":null,"ledgers":[)"
      R"({"ledger":"cold:orv","register_tip":null,"verified_tip":null,"verified_hash":null,"blocks":0,"content_checked":0,"problem":null,"last_report_ok":null,"last_report_at":null},)"
      R"({"ledger":"cold:olc","register_tip":null,"verified_tip":null,"verified_hash":null,"blocks":0,"content_checked":0,"problem":null,"last_report_ok":null,"last_report_at":null}],)"
      R"("me":null,"events":[],"last_error":null,"pairing":null})");

  const Status with = initial_status(config, Identity("d", "t", std::string(64, '1'), "anna"));
  EXPECT_EQ(with.state, "syncing");
  EXPECT_EQ(with.username, "anna");
  // The state depends on there being an identity, not on its user name.
  EXPECT_EQ(initial_status(config, Identity("d", "t", "k", std::nullopt)).state, "syncing");
}

TEST(EngineStatus, WritesEveryFieldInItsFixedOrder) {
  Status status;
  status.state = "running";
  status.username = "j\xc3\xb6rg \"quoted\"";
  LedgerStatus row;
  row.ledger = "cold:orv";
  // The largest 64-bit value, 2^64 - 1. It must come out digit for digit, which a detour through a
  // double would not give.
  row.register_tip = 18446744073709551615ull;
  row.verified_tip = 12;
  row.verified_hash = "ab";
  row.blocks = 13;
  row.content_checked = 2;
  row.problem = "hash_mismatch";
  row.last_report_ok = false;
  row.last_report_at = 1700000000000;
  status.ledgers.push_back(row);
  // The keys are out of order on purpose. In the output they are sorted by byte value at each
  // depth, capitals first (Beta, alpha, zeta), while the status's own fields keep their fixed
  // order.
  auto me = JsonDocument::parse(R"({"zeta":1,"alpha":{"b":2,"a":[true]},"Beta":"x"})");
  ASSERT_TRUE(me.has_value());
  status.me = me->root();
  status.events.push_back({5, "alarm", "cold:orv #12: Block passt nicht (hash_mismatch)"});
  status.events.push_back({4, "ok", "line\nbreak"});
  status.last_error = "Register nicht erreichbar: HTTP 500";
  status.pairing =
      PairingInfo{"ABCD-1234", "https://www.kalvex.example/v?c=1", "2026-12-18T10:00Z"};

  // The delimiter j is needed because the event text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      status_to_json(status),
      R"j({"state":"running","username":"jörg \"quoted\"","ledgers":[)j"
      R"j({"ledger":"cold:orv","register_tip":18446744073709551615,"verified_tip":12,"verified_hash":"ab","blocks":13,"content_checked":2,"problem":"hash_mismatch","last_report_ok":false,"last_report_at":1700000000000}],)j"
      R"j("me":{"Beta":"x","alpha":{"a":[true],"b":2},"zeta":1},)j"
      R"j("events":[{"at":5,"kind":"alarm","text":"cold:orv #12: Block passt nicht (hash_mismatch)"},{"at":4,"kind":"ok","text":"line\nbreak"}],)j"
      R"j("last_error":"Register nicht erreichbar: HTTP 500",)j"
      R"j("pairing":{"user_code":"ABCD-1234","verify_url":"https://www.kalvex.example/v?c=1","expires_at":"2026-12-18T10:00Z"}})j");
  EXPECT_EQ(
      write_pairing_info(*status.pairing),
      R"j({"user_code":"ABCD-1234","verify_url":"https://www.kalvex.example/v?c=1","expires_at":"2026-12-18T10:00Z"})j");

  // Whatever bytes a text holds, the object stays valid JSON.
  status.last_error = "bad \xff byte";
  // Only validity is checked here, not what the bad byte is written as.
  EXPECT_TRUE(Json::accept(status_to_json(status)));
}

TEST(EngineJournal, KeepsTheNewestFiftyNewestFirst) {
  TempDir dir;
  auto engine = make_engine(dir);
  // With 51 entries and room for 50, "event 1" is dropped and "event 2" becomes the oldest.
  for (int i = 1; i <= 51; ++i)
    push_event(*engine, "ok", "event " + std::to_string(i));
  const Status status = snapshot_status(*engine);
  ASSERT_EQ(status.events.size(), kMaxEvents);
  EXPECT_EQ(status.events.front().text, "event 51");
  EXPECT_EQ(status.events.back().text, "event 2");
  // Same millisecond or not, the later entry stands first.
  for (std::size_t i = 1; i < status.events.size(); ++i) {
    EXPECT_GE(status.events[i - 1].at, status.events[i].at);
  }
}

TEST(EngineJournal, LogsEveryEntryUnderTheEngineTarget) {
  TempDir dir;
  auto engine = make_engine(dir);
  std::ostringstream lines;
  auto logger = engine_logger();
  EXPECT_EQ(logger->name(), "brennic_core::engine");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  // Logger name, level and message, without the time, so that the lines can be compared exactly.
  sink->set_pattern("%n %l %v");
  auto saved = logger->sinks();
  logger->sinks() = {sink};
  const auto level = logger->level();
  logger->set_level(spdlog::level::info);

  const std::uint64_t before = now_ms();
  push_event(*engine, "warn", "Stichprobe nicht anerkannt");
  push_event(*engine, "alarm", "cold:olc #7: Höhen nicht fortlaufend (height_gap)");
  const std::uint64_t after = now_ms();

  // Restored before the checks, because a failed ASSERT would leave the test while the logger
  // still held a sink writing to the local stream.
  logger->sinks() = saved;
  logger->set_level(level);
  // Every kind is logged at level info, alarms too; the kind itself stands in brackets in the
  // message.
  EXPECT_EQ(
      lines.str(),
      "brennic_core::engine info [warn] Stichprobe nicht anerkannt\n"
      "brennic_core::engine info [alarm] cold:olc #7: Höhen nicht fortlaufend (height_gap)\n");
  const Status status = snapshot_status(*engine);
  ASSERT_EQ(status.events.size(), 2u);
  EXPECT_EQ(status.events[0].kind, "alarm");
  EXPECT_GE(status.events[0].at, before);
  EXPECT_LE(status.events[0].at, after);
}

TEST(TerminalText, ControlCharactersAndStrayBytesAreShownEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"Verbunden als @anna", "Verbunden als @anna"},
      {"Höhen – geprüft 😀", "Höhen – geprüft 😀"},
      {"\x1b]0;title\x07", "\\u{1b}]0;title\\u{07}"},
      {"a\x1b[2Jb", "a\\u{1b}[2Jb"},
      {std::string("a\0b", 3), "a\\u{00}b"},
      {"\r\n\t", "\\u{0d}\\u{0a}\\u{09}"},
      {"\x7f", "\\u{7f}"},
      // C1 as code points (U+009B is a one-character CSI), and the first character after them.
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f\xc2\xa0",
       "\\u{80}\\u{9b}2J\\u{9f}\xc2\xa0"},
      // Bytes that are no UTF-8, among them a raw 0x9B.
      {"a\x9b"
       "b\xff\xc3",
       "a\\x9bb\\xff\\xc3"},
      // So that "\u{1b}" in a text cannot pass for an escape.
      {"\\u{1b}", "\\\\u{1b}"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(terminal_safe(text), shown) << ::testing::PrintToString(text);
  }
}

TEST(TerminalText, JournalLinesAreWrittenEscapedOnceLoggingIsConfigured) {
  TempDir dir;
  auto engine = make_engine(dir);
  std::ostringstream lines;
  auto logger = engine_logger();
  auto saved = logger->sinks();
  const auto level = logger->level();
  // The sink goes in before configure_logging, so that the call finds it on the logger. The level
  // is set after the call, so this test's choice holds.
  logger->sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)};
  configure_logging();
  logger->set_level(spdlog::level::info);

  push_event(*engine, "ok",
             "Verbunden als @\x1b]0;gehackt\x07\xc2\x9b"
             "2Janna");

  logger->sinks() = saved;
  logger->set_level(level);
  const std::string line = lines.str();
  // Only the end of the line is compared; what precedes the logger name is left open. The closing
  // newline stays a real one, since the escaping applies to the entry's text and not to the line's
  // own end.
  EXPECT_TRUE(line.ends_with(
      "[brennic_core::engine] [info] [ok] Verbunden als @\\u{1b}]0;gehackt\\u{07}\\u{9b}2Janna\n"))
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // The journal itself keeps the text as it came.
  EXPECT_EQ(snapshot_status(*engine).events.front().text,
            "Verbunden als @\x1b]0;gehackt\x07\xc2\x9b"
            "2Janna");
}

TEST(EngineStatus, SnapshotsAreIndependentCopies) {
  TempDir dir;
  auto engine = make_engine(dir);
  Status first = snapshot_status(*engine);
  first.state = "changed";
  // Reaches into the vector, so a snapshot that shared its rows with the engine would show up
  // here.
  first.ledgers[0].blocks = 99;
  const Status second = snapshot_status(*engine);
  EXPECT_EQ(second.state, "not_connected");
  EXPECT_EQ(second.ledgers[0].blocks, 0u);
}

TEST(EngineStatus, JournalAndSnapshotsFromManyThreads) {
  TempDir dir;
  auto engine = make_engine(dir);
  std::vector<std::thread> threads;
  // Eight threads write 100 entries each while also copying and writing out the status, so writers
  // and readers overlap. Of the 800 entries 50 remain; which ones depends on timing, so only their
  // number is checked.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&engine, t] {
      for (int i = 0; i < 100; ++i) {
        push_event(*engine, "ok", fmt::format("{}:{}", t, i));
        (void)status_to_json(snapshot_status(*engine));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(snapshot_status(*engine).events.size(), kMaxEvents);
}

TEST(Clock, ReadsMillisecondsSinceTheEpoch) {
  // Read before now_ms(), so it can be at most equal to it. If it were larger, the unsigned
  // difference below would wrap to a huge number and fail the second check as well.
  const auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t ours = now_ms();
  EXPECT_LE(static_cast<std::uint64_t>(system), ours);
  EXPECT_LT(ours - static_cast<std::uint64_t>(system), 1000u);
}

}  // namespace
}  // namespace brennic
