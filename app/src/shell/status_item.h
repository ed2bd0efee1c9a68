// The shell's status-bar item: a StatusNotifierItem on the session bus when a watcher is
// there, otherwise a GtkStatusIcon in the XEmbed tray.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "icons.h"

namespace brennic_app {

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  enum class Button { left, right, middle } button = Button::left;
  enum class ButtonState { pressed, released } state = ButtonState::released;
};

struct MenuItemSpec {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayIconSpec {
  std::string id;
  RgbaImage image;
  std::string tooltip;
  std::vector<MenuItemSpec> menu;
  bool menu_on_left_click = true;  // the shell's default
  std::function<void(std::string_view id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // Called once, 30 s after start, when in that time the desktop has had nowhere to show the
  // item: no watcher on the session bus at any time, no XEmbed tray that embedded the icon,
  // and neither there at that moment. Not called when one was there at start. A host that
  // appears later still gets the item.
  std::function<void()> on_no_host;
};

// Builds the item; the shell keeps it until the process ends. Main thread only.
[[nodiscard]] std::expected<void, std::string> build_tray_icon(TrayIconSpec spec);

}  // namespace brennic_app
