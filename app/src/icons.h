// The program's compiled-in images: the status-bar glyph and the window icon.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brennic_app {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel, not premultiplied
};

// PNG files, made at build time.
[[nodiscard]] std::span<const std::uint8_t> tray_icon_png();    // 44 x 44, black glyph
[[nodiscard]] std::span<const std::uint8_t> window_icon_png();  // 32 x 32, the brand mark

[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace brennic_app
