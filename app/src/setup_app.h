// The set-up step: builds the node core and wires it to the shell.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "shell/app_handle.h"

namespace brennic_app {

// True when one argument, the program path included, is exactly "--hidden".
[[nodiscard]] bool has_hidden_flag(std::span<const std::string> args);

// Data folder, register.db, identity store, clients and Engine; starts the engine task, hands
// AppState to the shell, makes the status-bar item and hides the window for a hidden start.
[[nodiscard]] std::expected<void, std::string> setup_app(AppHandle& app,
                                                         std::span<const std::string> args);

}  // namespace brennic_app
