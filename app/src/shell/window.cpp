/*
 * Performs GTK window calls on the main thread, whichever thread asks. Each method passes a
 * captureless lambda to on_main_thread, which reports only a null window as an error; what GTK
 * then makes of the call is not passed back.
 */
#include "shell/window.h"

#include <functional>

namespace brennic_app {
namespace {

// Runs `op` on the main thread: at once when this is the main thread, else queued to it.
std::expected<void, std::string> on_main_thread(GtkWindow* window, void (*op)(GtkWindow*)) {
  if (window == nullptr) return std::unexpected("kein Fenster");
  struct Request {
    GtkWindow* window;
    void (*op)(GtkWindow*);
  };
  // On the heap because a queued request outlives this call. GLib runs the destroy function after
  // op on both the direct and the queued path.
  auto* request = new Request{window, op};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Request*>(data);
        r->op(r->window);
        return G_SOURCE_REMOVE;
      },
      request, [](gpointer data) { delete static_cast<Request*>(data); });
  return {};
}

}  // namespace

std::expected<void, std::string> Window::show() {
  return on_main_thread(window_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

std::expected<void, std::string> Window::unminimize() {
  return on_main_thread(window_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

std::expected<void, std::string> Window::set_focus() {
  return on_main_thread(window_, [](GtkWindow* w) { gtk_window_present(w); });
}

std::expected<void, std::string> Window::hide() {
  return on_main_thread(window_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

}  // namespace brennic_app
