// Content checks of stored blocks against what the register now delivers.
#pragma once

#include <cstdint>
#include <string_view>

#include "brennic/engine.h"

namespace brennic {

// Downloads the block with its transactions and verifies them against the STORED header;
// true exactly when they match and the block was marked as checked. Every failure is false.
[[nodiscard]] bool check_block_content(Engine& engine, std::string_view ledger,
                                       std::uint64_t height);

}  // namespace brennic
