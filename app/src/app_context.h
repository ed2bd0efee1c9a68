// The compiled-in description of the application: configuration, window, page policy and the
// embedded web interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennic_app {

struct AssetEntry {
  std::string_view path;                 // "/index.html"
  std::span<const std::uint8_t> brotli;  // the file, Brotli-compressed
  std::size_t plain_size;
  std::string_view mime_type;
};
// Generated at build time from app/ui.
[[nodiscard]] std::span<const AssetEntry> asset_table();

struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Brennic";
  int width = 880;
  int height = 660;
  int min_width = 720;
  int min_height = 560;
  bool centred = true;
  bool visible = true;
};

struct AppConfig {
  std::string_view product_name = "Brennic";
  std::string_view version = "0.1.1";
  std::string_view identifier = "example.kalvex.brennic";
  std::string_view description = "Brennic – prüft das Pelmora-Register auf deinem PC";
  std::string_view package_name = "brennic-app";
  WindowConfig window;
};

// The URL scheme the page is served from, and the one address below which it lives; the command
// channel needs no address of its own (it is the web view's script message handler).
inline constexpr std::string_view kAssetScheme = "brennic";
inline constexpr std::string_view kAssetRoot = "brennic://localhost/";

struct AssetFile {
  std::vector<std::uint8_t> bytes;
  std::string_view mime_type;
};

class AppContext {
 public:
  explicit AppContext(std::span<const AssetEntry> assets) : assets_(assets) {}
  [[nodiscard]] const AppConfig& config() const { return config_; }
  [[nodiscard]] std::string_view content_security_policy() const;
  // Exact path match; the bytes decompressed afresh at every call. Nothing for any other path.
  [[nodiscard]] std::optional<AssetFile> asset(std::string_view path) const;

 private:
  AppConfig config_;
  std::span<const AssetEntry> assets_;
};

[[nodiscard]] AppContext build_app_context(std::span<const AssetEntry> assets);

}  // namespace brennic_app
