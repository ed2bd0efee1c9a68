// The wall clock of the node core.
#pragma once

#include <cstdint>

namespace brennic {

// Every clock reading of the node core: milliseconds since the Unix epoch, rounded down; 0 when
// the clock reads earlier than the epoch.
[[nodiscard]] std::uint64_t now_ms();

}  // namespace brennic
