// Our small window shell: the window `main` with its web view showing the compiled-in page,
// the page's command channel, and the main-thread event loop.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app_context.h"
#include "commands.h"
#include "shell/app_handle.h"
#include "tray.h"

namespace brennic_app {

struct ShellHooks {
  // Runs once on the main thread, after the window exists, when the loop has started.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  // Gives true when the event is refused.
  std::function<bool(Window&, WindowEvent)> window_event;
  // Gives false for a name it does not know; the shell then refuses the call.
  std::function<bool(AppHandle&, CommandCall&)> command;
};

// The web view's language tag from the system's first preferred language ("de_AT.UTF-8" ->
// "de-AT"); "C", "POSIX" and an empty entry read as "en-US".
[[nodiscard]] std::string page_language(std::string_view first_language);

class Shell {
 public:
  Shell(AppHandle& app, const AppContext& context, ShellHooks hooks);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the window, runs the set-up hook and then the event loop until an exit request;
  // gives the exit code. A failed set-up is reported on standard error and gives 101.
  [[nodiscard]] int run();

 private:
  AppHandle& app_;
  const AppContext& context_;
  ShellHooks hooks_;
};

}  // namespace brennic_app
