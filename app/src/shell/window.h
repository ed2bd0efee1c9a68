// A top-level window of the shell, known by its label.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <string>

namespace brennic_app {

class Window {
 public:
  Window(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] GtkWindow* gtk() const { return window_; }

  // Callable from any thread: off the main thread the request is carried to it and the
  // result is success.
  std::expected<void, std::string> show();
  std::expected<void, std::string> unminimize();
  std::expected<void, std::string> set_focus();
  std::expected<void, std::string> hide();

 private:
  std::string label_;
  GtkWindow* window_;
};

}  // namespace brennic_app
