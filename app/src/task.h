// Work of the desktop program that waits on the network or runs for the life of the process
// goes to a thread of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace brennic_app {

// Starts `body` on a detached thread. When the system gives no thread, `body` never runs and
// the text "Thread nicht gestartet: {reason}" comes back. Nothing is thrown: the callers sit
// inside GTK's callbacks, and an exception through C code would end the process.
[[nodiscard]] std::expected<void, std::string> start_task(std::function<void()> body);

}  // namespace brennic_app
