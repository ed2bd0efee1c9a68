// Shared by the fuzz targets and the seed writer, so that seeded blocks carry valid signatures.
#pragma once

#include <cstdint>

namespace brennic::fuzz {

inline constexpr std::uint64_t kSignerSeed = 7;

}  // namespace brennic::fuzz
