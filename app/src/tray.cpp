/*
 * Ties the status-bar item to the main window and the engine. create_tray fills a TrayIconSpec
 * with labels in one of two languages, the decoded icon and handlers that share one AppHandle. The
 * menu's open entry, a left click and a second launch all end in show_main_window, while a close
 * request only hides the window, so that it can be shown again.
 */
#include "tray.h"

#include <glib.h>

#include "brennic/node.h"
#include "icons.h"

namespace brennic_app {

std::string first_preferred_language() {
  const gchar* const* names = g_get_language_names();
  if (names == nullptr || names[0] == nullptr) return {};
  // Text that is not UTF-8 counts as no language.
  if (!g_utf8_validate(names[0], -1, nullptr)) return {};
  return names[0];
}

TrayLabels tray_labels_for(std::string_view first_language) {
  // The length is tested first, so empty text is never indexed. "de_AT.UTF-8" and "DE" give
  // German, "en_US" and "C" English.
  const bool german = first_language.size() >= 2 && g_ascii_tolower(first_language[0]) == 'd' &&
                      g_ascii_tolower(first_language[1]) == 'e';
  if (german) return {"Brennic öffnen", "Pausieren / Fortsetzen", "Beenden"};
  return {"Open Brennic", "Pause / Resume", "Quit"};
}

std::expected<void, std::string> create_tray(AppHandle& app) {
  const TrayLabels labels = tray_labels_for(first_preferred_language());
  auto image = decode_png(tray_icon_png());
  if (!image) return std::unexpected(image.error());

  TrayIconSpec spec;
  spec.id = "tray";
  spec.image = std::move(*image);
  spec.tooltip = "Brennic";
  spec.menu = {
      {"open", labels.open, true}, {"pause", labels.pause, true}, {"quit", labels.quit, true}};
  // handle_tray_icon_event uses the left button to show the window, so the menu must not take it.
  spec.menu_on_left_click = false;
  // The handlers hold app by reference, so it must outlive the item, which the shell keeps until
  // the process ends.
  spec.on_menu_event = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
  spec.on_icon_event = [&app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); };
  // Said in the journal, so that the user and a bug report see why no icon is there.
  spec.on_no_host = [&app] {
    // Without a state there is no engine to write to, and the entry is left out.
    if (const auto state = app.try_state()) {
      brennic::push_event(*state->engine, "warn", kNoStatusBarHost);
    }
  };
  return build_tray_icon(std::move(spec));
}

void show_main_window(AppHandle& app) {
  Window* window = main_window(app);
  if (window == nullptr) return;
  // Each step is tried even when the one before failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

Window* main_window(AppHandle& app) {
  return app.get_window("main");
}

void handle_tray_menu_event(AppHandle& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "pause") {
    const AppState& state = app.state();
    // Asks the engine at the moment of the click instead of keeping a flag here: "paused" resumes,
    // any other state pauses.
    const bool paused = brennic::snapshot_status(*state.engine).state == "paused";
    brennic::apply_pause(*state.engine, !paused);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void handle_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  // Only the release counts, so a press and release pair shows the window once.
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
      event.state == TrayIconEvent::ButtonState::released) {
    show_main_window(app);
  }
}

bool handle_window_event(Window& window, WindowEvent event) {
  if (event != WindowEvent::close_requested) return false;
  (void)window.hide();
  // True even when hiding failed: the close stays refused.
  return true;
}

void handle_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace brennic_app
