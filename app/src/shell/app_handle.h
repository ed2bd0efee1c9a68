// The running application as its handlers and commands reach it: the managed state, the
// windows by label, the login-item facility, the URL opener and the exit request.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "autostart.h"
#include "shell/window.h"

namespace brennic_app {

class AppHandle {
 public:
  explicit AppHandle(Autostart autostart) : autostart_(std::move(autostart)) {}
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Keeps the state until the process ends; a second call is ignored.
  void manage(AppState state);
  [[nodiscard]] std::shared_ptr<const AppState> try_state() const;
  // Without managed state this is a programming error that stops the process.
  [[nodiscard]] const AppState& state() const;

  // Main thread only.
  void add_window(std::unique_ptr<Window> window);
  [[nodiscard]] Window* get_window(std::string_view label) const;

  // Runs `task` on the main thread inside the event loop, and never before `mark_set_up()`:
  // what comes earlier waits for it. Callable from any thread: a later launch may reach the
  // single-instance guard before the loop runs or the window table is filled.
  void post_after_setup(std::function<void()> task);
  // Main thread, inside the loop, once set-up has succeeded: runs what waited, in order.
  void mark_set_up();

  [[nodiscard]] const Autostart& autostart() const { return autostart_; }
  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) const;

  // Ends the event loop; the process then ends with `code`. Callable from any thread.
  void exit(int code);
  [[nodiscard]] std::optional<int> exit_code() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  Autostart autostart_;
  std::optional<int> exit_code_;
  bool set_up_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace brennic_app
