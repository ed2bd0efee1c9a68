/*
 * Decodes the tray and window icons with decode_png and checks the pixels rather than the files'
 * bytes. The tray icon is compared at every pixel with a glyph rebuilt from a table of rows and
 * column ranges, while the window icon is probed for its corners, ground and three exact colours.
 * The last test gives the decoder damaged, cut or foreign bytes and expects an error with text.
 */
#include "icons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennic_app {
namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// Four bytes per pixel, rows from the top without padding: (16, 3) in a 32-wide image starts at
// byte (3 * 32 + 16) * 4 = 448. Nothing is range-checked, so callers first assert the image's
// size.
Rgba at(const RgbaImage& image, int x, int y) {
  const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

using Range = std::pair<int, int>;  // first and last, both included
bool in(int v, Range r) {
  return v >= r.first && v <= r.second;
}

// The status-bar glyph as its row table gives it.
struct Band {
  std::array<int, 4> rows;  // -1: unused
  std::array<Range, 2> columns;
};
// Rows 12 to 31 each appear in exactly one band; other rows are empty. The last band repeats its
// range because both entries are tested, and a zero-filled one would blacken column 0.
constexpr Band kGlyph[] = {
    {{12, 31, -1, -1}, {{{6, 15}, {28, 37}}}}, {{13, 30, -1, -1}, {{{4, 17}, {26, 39}}}},
    {{14, 15, 28, 29}, {{{3, 18}, {25, 40}}}}, {{16, 17, 18, 19}, {{{2, 19}, {24, 41}}}},
    {{24, 25, 26, 27}, {{{2, 19}, {24, 41}}}}, {{20, 21, 22, 23}, {{{2, 41}, {2, 41}}}},
};

bool glyph_black(int x, int y) {
  for (const auto& band : kGlyph) {
    // The filler -1 never matches, since y starts at 0.
    if (std::ranges::find(band.rows, y) == band.rows.end()) continue;
    if (in(x, band.columns[0]) || in(x, band.columns[1])) return true;
  }
  return false;
}

TEST(TrayIcon, IsTheBlackGlyphOfTheRowTablePixelForPixel) {
  const auto image = decode_png(tray_icon_png());
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_EQ(image->width, 44);
  ASSERT_EQ(image->height, 44);
  int black = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const Rgba p = at(*image, x, y);
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      if (glyph_black(x, y)) {
        EXPECT_EQ(p, (Rgba{0, 0, 0, 255}));
        ++black;
      } else {
        // Colour under zero alpha is free here, but the symmetry checks below still compare all
        // four channels.
        EXPECT_EQ(p.a, 0);
      }
      // Symmetric about both centre lines.
      EXPECT_EQ(p, at(*image, 43 - x, y));
      EXPECT_EQ(p, at(*image, x, 43 - y));
    }
  }
  // The table's own area: two rounded 18 x 20 rectangles and the 4 x 4 bar between them.
  EXPECT_EQ(black, 2 * (2 * 10 + 2 * 14 + 4 * 16 + 12 * 18) + 4 * 4);
}

TEST(WindowIcon, IsTheBrandMarkAt32Pixels) {
  const auto image = decode_png(window_icon_png());
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_EQ(image->width, 32);
  ASSERT_EQ(image->height, 32);
  EXPECT_EQ(image->rgba.size(), 4096u);
  for (const auto& [x, y] : {Range{0, 0}, Range{31, 0}, Range{0, 31}, Range{31, 31}}) {
    EXPECT_EQ(at(*image, x, y).a, 0) << x << "," << y;
  }
  EXPECT_EQ(at(*image, 16, 3), (Rgba{0x0d, 0x0d, 0x14, 255})) << "dark ground";

  const Rgba lime{0xc6, 0xff, 0x3d, 255};
  const Rgba violet{0x8b, 0x7c, 0xff, 255};
  const Rgba cyan{0x3d, 0xdc, 0xff, 255};
  bool lime_left = false, violet_right = false, cyan_between = false;
  // Exact matches skip blended edge pixels, so each colour needs just one pure pixel in these
  // rows.
  for (int y = 12; y < 20; ++y) {
    for (int x = 0; x < 32; ++x) {
      const Rgba p = at(*image, x, y);
      if (x < 16 && p == lime) lime_left = true;
      if (x >= 16 && p == violet) violet_right = true;
      if (x >= 12 && x < 20 && p == cyan) cyan_between = true;
      EXPECT_FALSE(x < 16 && p == violet) << x << "," << y;
      EXPECT_FALSE(x >= 16 && p == lime) << x << "," << y;
    }
  }
  EXPECT_TRUE(lime_left);
  EXPECT_TRUE(violet_right);
  EXPECT_TRUE(cyan_between);
}

TEST(DecodePng, RefusesBytesThatAreNoPng) {
  const auto tray = tray_icon_png();
  // One byte of the image data changed: its checksum no longer fits.
  std::vector<std::uint8_t> damaged(tray.begin(), tray.end());
  const auto idat = std::ranges::search(damaged, std::string_view("IDAT"));
  ASSERT_FALSE(idat.empty());
  // Counted from the chunk's type: four letters, then data, so index 10 is the seventh data byte.
  // The xor always changes it.
  idat.begin()[10] ^= 0x40;
  constexpr std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  // The spans own nothing; `damaged` has to outlive the table.
  const struct {
    const char* name;
    std::span<const std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {reinterpret_cast<const std::uint8_t*>("hello, world"), 12}},
      {"gif", gif},
      {"signature only", tray.first(8)},
      {"cut in half", tray.first(tray.size() / 2)},
      {"without its end chunk", tray.first(tray.size() - 12)},
      {"damaged image data", damaged},
  };
  for (const auto& c : cases) {
    const auto image = decode_png(c.bytes);
    // Fatal, because error() may not be read when a value is present.
    ASSERT_FALSE(image.has_value()) << c.name;
    EXPECT_FALSE(image.error().empty()) << c.name;
  }
}

}  // namespace
}  // namespace brennic_app
