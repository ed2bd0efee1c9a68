// The command line of brennic-standin.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"
#include "node_service.h"
#include "register_service.h"

namespace brennic::standin {

struct Options {
  int port = 0;  // 0: any free port
  RegisterOptions register_options;
  NodeOptions node_options;
  std::uint64_t grow_per_minute = 0;
  std::vector<Fault> faults;
  bool verbose = false;
  bool help = false;
};

// The arguments after the program name; the failure names the offending flag.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> args);

[[nodiscard]] std::string usage();

}  // namespace brennic::standin
