/*
 * Gives the wall-clock time in whole milliseconds since the Unix epoch, or zero before it.
 */
#include "brennic/clock.h"

#include <ctime>

namespace brennic {

std::uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace brennic
