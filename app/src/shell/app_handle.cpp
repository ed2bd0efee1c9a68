#include "shell/app_handle.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "url_opener.h"

namespace brennic_app {

void AppHandle::manage(AppState state) {
  std::lock_guard lock(mutex_);
  if (state_) return;
  state_ = std::make_shared<const AppState>(std::move(state));
}

std::shared_ptr<const AppState> AppHandle::try_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

const AppState& AppHandle::state() const {
  const auto state = try_state();
  if (!state) {
    std::fputs("state() called before manage() for brennic_app::AppState\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  // Never replaced once managed, so it lives as long as the handle.
  return *state;
}

void AppHandle::add_window(std::unique_ptr<Window> window) {
  std::string label = window->label();
  windows_.insert_or_assign(std::move(label), std::move(window));
}

Window* AppHandle::get_window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

void AppHandle::post_after_setup(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!set_up_) {
      waiting_.push_back(std::move(task));
      return;
    }
  }
  // An idle source runs only when the loop that owns the default context dispatches it,
  // never inline on the calling thread (g_main_context_invoke would, before the loop runs).
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

void AppHandle::mark_set_up() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    set_up_ = true;
    waiting.swap(waiting_);
  }
  for (auto& task : waiting)
    task();
}

std::expected<void, std::string> AppHandle::open_url(const std::string& url) const {
  return open_in_browser(url);
}

void AppHandle::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  // Carried to the thread that runs the default main context; without a running loop there is
  // nothing to quit and the code is only recorded.
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

std::optional<int> AppHandle::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace brennic_app
