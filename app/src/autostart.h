// Start at login: an XDG autostart entry that starts the program with its launch arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brennic_app {

class Autostart {
 public:
  Autostart(std::filesystem::path entry_file, std::filesystem::path executable,
            std::vector<std::string> args);

  // $XDG_CONFIG_HOME/autostart/Brennic.desktop (default ~/.config/autostart), starting
  // /proc/self/exe with `args`.
  [[nodiscard]] static Autostart for_user(std::vector<std::string> args);

  [[nodiscard]] std::expected<void, std::string> enable() const;
  [[nodiscard]] std::expected<void, std::string> disable() const;
  [[nodiscard]] std::expected<bool, std::string> is_enabled() const;

  [[nodiscard]] const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

}  // namespace brennic_app
