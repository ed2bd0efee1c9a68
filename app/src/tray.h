// The status-bar menu and icon, and the window behaviour around them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/status_item.h"

namespace brennic_app {

struct TrayLabels {
  std::string open;
  std::string pause;
  std::string quit;
};

// The journal's entry when the desktop has shown no status-bar item in the first 30 s after
// start (see TrayIconSpec::on_no_host).
inline constexpr std::string_view kNoStatusBarHost =
    "Kein Symbol in der Statusleiste: beim Start weder StatusNotifierWatcher noch XEmbed-Tray "
    "gefunden; ein neuer Start von Brennic öffnet das Fenster";

// The system's first preferred language (g_get_language_names()); empty when there is none.
[[nodiscard]] std::string first_preferred_language();
// German when the lower-cased text begins with "de", English otherwise.
[[nodiscard]] TrayLabels tray_labels_for(std::string_view first_language);

// Makes the three-item menu and the icon with its handlers.
[[nodiscard]] std::expected<void, std::string> create_tray(AppHandle& app);

void show_main_window(AppHandle& app);
[[nodiscard]] Window* main_window(AppHandle& app);
void handle_tray_menu_event(AppHandle& app, std::string_view id);
void handle_tray_icon_event(AppHandle& app, const TrayIconEvent& event);

enum class WindowEvent { close_requested, other };
// Gives true when the event is refused (a close request: the window is hidden instead).
bool handle_window_event(Window& window, WindowEvent event);
void handle_second_instance(AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace brennic_app
