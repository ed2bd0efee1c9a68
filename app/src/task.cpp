/*
 * Moves the callable into a new thread and detaches it, so callers cannot join it or learn from
 * here when it ends.
 */
#include "task.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace brennic_app {

std::expected<void, std::string> start_task(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Thread nicht gestartet: {}", e.code().message()));
  }
}

}  // namespace brennic_app
