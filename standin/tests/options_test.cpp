/*
 * Exercises parse_options on fixed argument lists and checks either the returned options or the
 * error text. The parse wrapper lets each test pass a braced list. From there the tests look at
 * the defaults, at flags written as `--flag value` and as `--flag=value`, and at the messages for
 * refused input. The tests share no state.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brennic::standin {
namespace {

std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(StandinOptions, DefaultsServeBothLedgersOnAnyPort) {
  auto options = parse({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->register_options.seed, 1U);
  using Heights = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(options->register_options.heights, (Heights{{"cold:orv", 2500}, {"cold:olc", 1200}}));
  EXPECT_EQ(options->grow_per_minute, 0U);
  EXPECT_TRUE(options->faults.empty());
  EXPECT_FALSE(options->help);
}

TEST(StandinOptions, ReadsEveryFlagInBothSpellings) {
  auto options =
      parse({"--port", "8080", "--seed=42", "--height", "cold:olc=7", "--height=cold:orv=12345",
             "--grow", "30", "--fault", "cold:orv:rewrite:5", "--fault=*:slow:10", "--verbose"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->port, 8080);
  EXPECT_EQ(options->register_options.seed, 42U);
  using Heights = std::vector<std::pair<std::string, std::uint64_t>>;
  // Although cold:olc is given first, cold:orv stays in front: a height flag replaces the value in
  // its default entry and does not append or reorder.
  EXPECT_EQ(options->register_options.heights, (Heights{{"cold:orv", 12345}, {"cold:olc", 7}}));
  EXPECT_EQ(options->grow_per_minute, 30U);
  ASSERT_EQ(options->faults.size(), 2U);
  EXPECT_EQ(options->faults[0].kind, FaultKind::rewrite);
  EXPECT_EQ(options->faults[1].kind, FaultKind::slow);
  EXPECT_TRUE(options->verbose);
  EXPECT_TRUE(parse({"--help"})->help);
  EXPECT_TRUE(parse({"-h"})->help);
}

TEST(StandinOptions, BadFlagsNameTheProblem) {
  // Each reason is a fragment that the message must contain. `cold:orv=` has its separator, so it
  // passes the LEDGER=HEIGHT check and fails as a number; the range cases sit one above the limit,
  // as 65536 does for 65535.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--nope"}, "unknown argument `--nope`"},
      {{"extra"}, "unknown argument `extra`"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "65536"}, "--port takes a number 0..65535"},
      {{"--port", "-1"}, "--port takes a number"},
      {{"--seed", "x"}, "--seed takes a number"},
      {{"--height", "cold:orv"}, "LEDGER=HEIGHT"},
      {{"--height", "cold:abc=5"}, "LEDGER=HEIGHT"},
      {{"--height", "cold:orv=2000001"}, "0..2000000"},
      {{"--height", "cold:orv="}, "--height takes a number"},
      {{"--grow", "60001"}, "--grow takes a number 0..60000"},
      {{"--fault", "cold:orv:bogus"}, "--fault: unknown fault kind"},
      {{"--verbose=1"}, "--verbose takes no value"},
  };
  for (const auto& [args, reason] : cases) {
    auto options = parse(args);
    ASSERT_FALSE(options) << args.front();
    EXPECT_NE(options.error().find(reason), std::string::npos) << options.error();
  }
}

}  // namespace
}  // namespace brennic::standin
