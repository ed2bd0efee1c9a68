// Alarms: every deviation the node finds in the register ends here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brennic/engine.h"

namespace brennic {

struct Alarm {
  std::string ledger;
  std::uint64_t height = 0;
  std::string code;     // a VerifyError code, chain_shortened, operator_key_changed, ...
  std::string message;  // a German sentence for people
  std::optional<std::vector<Json>> evidence;  // blocks as block_to_value, history_rewritten only
};

// Marks the ledger's problem, and unless this ledger, height and code were reported before,
// records the alarm in the journal and reports it, signed, to the node service. Returns once
// the report is done or given up; no lock is held across the network.
void report_alarm(Engine& engine, const Alarm& alarm);

// The meta key that remembers a report that went through: "alarm:{ledger}:{height}:{code}".
[[nodiscard]] std::string alarm_mark_key(std::string_view ledger, std::uint64_t height,
                                         std::string_view code);

// The message cut to its first 500 Unicode scalar values, never inside a character.
[[nodiscard]] std::string cut_details(std::string_view message);

}  // namespace brennic
