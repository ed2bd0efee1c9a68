/*
 * Checks the two ways a fault is read, the flag `ledger:kind:parameters` and the JSON body of an
 * admin request, against a fixed list of ledgers. The tables pair an input with the fault it must
 * give or with a part of the reason for refusing it. A fault read from a flag is also written as
 * JSON and read again, which holds both forms to the same members. In a `Fault` an empty ledger
 * stands for every ledger, which the flag writes as `*`.
 */
#include "faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennic::standin {
namespace {

// The ids contain a colon, the same sign that separates a flag's parts, so the ledger cannot be
// taken as the text before the first colon.
const std::vector<std::string> kLedgers = {"cold:orv", "cold:olc"};

// Leaves every other member at its default. As the tests compare whole faults, a parser that fills
// a member the kind does not use fails too.
Fault fault(FaultKind kind, std::string ledger) {
  Fault f;
  f.kind = kind;
  f.ledger = std::move(ledger);
  return f;
}

struct FlagCase {
  std::string flag;
  Fault expected;
};

TEST(StandinFaultFlag, ReadsEveryKindWithItsParameters) {
  // Takes the fault by value and returns the changed copy, so that a table row can set parameters
  // within one expression.
  auto with = [](Fault f, auto set) {
    set(f);
    return f;
  };
  // Some rows pin defaults and edges: `key_unreadable` without a form means `garbage`, `oversize`
  // without a size takes `kDefaultOversize`, height 0 is a real height, and a path keeps its own
  // colon as in `/headers/x:y`.
  const std::vector<FlagCase> cases = {
      {"cold:orv:rewrite:5",
       with(fault(FaultKind::rewrite, "cold:orv"), [](Fault& f) { f.height = 5; })},
      {"cold:olc:rewrite_badsig:0",
       with(fault(FaultKind::rewrite_badsig, "cold:olc"), [](Fault& f) { f.height = 0; })},
      {"cold:orv:shorten:1999",
       with(fault(FaultKind::shorten, "cold:orv"), [](Fault& f) { f.height = 1999; })},
      {"cold:orv:key_change", fault(FaultKind::key_change, "cold:orv")},
      {"cold:orv:key_unreadable",
       with(fault(FaultKind::key_unreadable, "cold:orv"), [](Fault& f) { f.form = "garbage"; })},
      {"cold:orv:key_unreadable:rsa",
       with(fault(FaultKind::key_unreadable, "cold:orv"), [](Fault& f) { f.form = "rsa"; })},
      {"cold:orv:content_mismatch:12",
       with(fault(FaultKind::content_mismatch, "cold:orv"), [](Fault& f) { f.height = 12; })},
      {"cold:orv:chunk_short:1",
       with(fault(FaultKind::chunk_short, "cold:orv"), [](Fault& f) { f.file = 1; })},
      {"cold:orv:chunk_badrow:2",
       with(fault(FaultKind::chunk_badrow, "cold:orv"), [](Fault& f) { f.file = 2; })},
      {"cold:orv:chunk_badsig:2:999", with(fault(FaultKind::chunk_badsig, "cold:orv"),
                                           [](Fault& f) {
                                             // With two parameters the file comes first and the
                                             // row second.
                                             f.file = 2;
                                             // 999 is the highest row accepted; the refusal tables
                                             // below show that row 1000 is one too many.
                                             f.row = 999;
                                           })},
      {"cold:orv:bad_hash:7",
       with(fault(FaultKind::bad_hash, "cold:orv"), [](Fault& f) { f.height = 7; })},
      {"cold:olc:bad_link:8",
       with(fault(FaultKind::bad_link, "cold:olc"), [](Fault& f) { f.height = 8; })},
      {"*:http500", fault(FaultKind::http500, "")},
      {"cold:orv:http500:/headers/x:y",
       with(fault(FaultKind::http500, "cold:orv"), [](Fault& f) { f.path = "/headers/x:y"; })},
      {"*:slow:250", with(fault(FaultKind::slow, ""), [](Fault& f) { f.ms = 250; })},
      {"*:oversize",
       with(fault(FaultKind::oversize, ""), [](Fault& f) { f.size = kDefaultOversize; })},
      {"cold:olc:oversize:4194304",
       with(fault(FaultKind::oversize, "cold:olc"), [](Fault& f) { f.size = 4'194'304; })},
      {"cold:olc:stats_nul", fault(FaultKind::stats_nul, "cold:olc")},
  };
  for (const auto& c : cases) {
    auto parsed = fault_from_flag(c.flag, kLedgers);
    // An assertion, since the lines after it read the parsed fault.
    ASSERT_TRUE(parsed) << c.flag << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.flag;
    // The admin form of the same fault reads back to it.
    auto again = fault_from_json(fault_to_json(*parsed), kLedgers);
    ASSERT_TRUE(again) << c.flag << ": " << again.error();
    // Compared with the expected fault, so the JSON form cannot pass by repeating a mistake of the
    // flag parser.
    EXPECT_EQ(*again, c.expected) << c.flag;
  }
}

TEST(StandinFaultFlag, RefusesMalformedFlagsWithAReason) {
  // The second text is only a piece of the full reason. `cold:orv:` has a ledger and an empty
  // kind, so it fails on the kind; 18446744073709551616 is 2^64, one more than 64 bits can hold,
  // and must be refused rather than wrap to 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rewrite:5", "does not start with a ledger"},
      {"cold:xyz:rewrite:5", "does not start with a ledger"},
      {"cold:orv", "does not start with a ledger"},
      {"cold:orv:", "unknown fault kind"},
      {"cold:orv:rewrit:5", "unknown fault kind"},
      {"cold:orv:rewrite", "needs height"},
      {"cold:orv:rewrite:", "not an unsigned number"},
      {"cold:orv:rewrite:-1", "not an unsigned number"},
      {"cold:orv:rewrite:5x", "not an unsigned number"},
      {"cold:orv:rewrite:18446744073709551616", "not an unsigned number"},
      {"cold:orv:rewrite:5:6", "too many parameters"},
      {"cold:orv:key_change:1", "too many parameters"},
      {"cold:orv:stats_nul:1", "too many parameters"},
      {"*:rewrite:5", "needs one ledger"},
      {"*:stats_nul", "needs one ledger"},
      {"cold:orv:chunk_badrow:1:1000", "row 1000"},
      {"cold:orv:key_unreadable:pem", "form `pem`"},
      {"*:slow:120001", "above"},
      {"*:oversize:0", "size 0"},
  };
  for (const auto& [flag, reason] : cases) {
    auto parsed = fault_from_flag(flag, kLedgers);
    ASSERT_FALSE(parsed) << flag;
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << flag << ": " << parsed.error();
  }
}

TEST(StandinFaultJson, ReadsTheAdminForm) {
  // File and row get different values, so that mixing up the two members would show.
  auto parsed = fault_from_json(
      Json::parse(R"({"ledger":"cold:olc","kind":"chunk_badrow","file":3,"row":17})"), kLedgers);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->kind, FaultKind::chunk_badrow);
  EXPECT_EQ(parsed->ledger, "cold:olc");
  EXPECT_EQ(parsed->file, 3U);
  EXPECT_EQ(parsed->row, 17U);

  // Kinds for every ledger need no ledger member.
  parsed = fault_from_json(Json::parse(R"({"kind":"http500"})"), kLedgers);
  ASSERT_TRUE(parsed) << parsed.error();
  // Leaving the ledger out gives the same empty text as `*` does in a flag.
  EXPECT_EQ(parsed->ledger, "");
  EXPECT_EQ(parsed->path, "");
}

TEST(StandinFaultJson, RefusesBadBodiesWithAReason) {
  // Numbers are not converted: -5, 5.5 and the text "5" are all refused as a height. A member that
  // the kind does not use is refused as well, such as `file` for `rewrite`, so a misplaced
  // parameter does not go unnoticed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "JSON object"},
      {R"({})", "`kind`"},
      {R"({"kind":5})", "`kind`"},
      {R"({"kind":"nope","ledger":"cold:orv"})", "unknown fault kind"},
      {R"({"kind":"rewrite","height":5})", "needs `ledger`"},
      {R"({"kind":"rewrite","ledger":"cold:xyz","height":5})", "unknown ledger"},
      {R"({"kind":"rewrite","ledger":7,"height":5})", "`ledger` must be a string"},
      {R"({"kind":"rewrite","ledger":"*","height":5})", "needs one ledger"},
      {R"({"kind":"rewrite","ledger":"cold:orv"})", "needs `height`"},
      {R"({"kind":"rewrite","ledger":"cold:orv","height":-5})", "unsigned integer"},
      {R"({"kind":"rewrite","ledger":"cold:orv","height":5.5})", "unsigned integer"},
      {R"({"kind":"rewrite","ledger":"cold:orv","height":"5"})", "unsigned integer"},
      {R"({"kind":"rewrite","ledger":"cold:orv","height":5,"file":1})", "no member `file`"},
      {R"({"kind":"stats_nul"})", "needs `ledger`"},
      {R"({"kind":"stats_nul","ledger":"cold:orv","height":1})", "no member `height`"},
      {R"({"kind":"http500","path":3})", "must be a string"},
      {R"({"kind":"chunk_badsig","ledger":"cold:orv","file":1,"row":1000})", "row 1000"},
  };
  for (const auto& [body, reason] : cases) {
    // Each body here is well-formed JSON, so `parse` does not throw and the refusal comes from
    // `fault_from_json`.
    auto parsed = fault_from_json(Json::parse(body), kLedgers);
    ASSERT_FALSE(parsed) << body;
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << body << ": " << parsed.error();
  }
}

}  // namespace
}  // namespace brennic::standin
