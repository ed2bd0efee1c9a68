// Build-time tool: draws the program's icons with cairo.
//
//   brennic-draw-icons OUTDIR
//
// Writes tray-44.png (the status-bar glyph, set pixel by pixel from its row table) and the brand
// mark as 32x32.png, 128x128.png and 256x256.png.
#include <cairo.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

using Range = std::pair<int, int>;  // first and last, both included

// The status-bar glyph: two rounded rectangles of 18 x 20 joined by a bar 4 pixels high,
// symmetric about both centre lines. Each band: its two row ranges, and the black columns.
struct Band {
  std::array<Range, 2> rows;
  std::array<Range, 2> columns;
};
constexpr int kTraySize = 44;
constexpr Band kTrayGlyph[] = {
    {{{{12, 12}, {31, 31}}}, {{{6, 15}, {28, 37}}}},
    {{{{13, 13}, {30, 30}}}, {{{4, 17}, {26, 39}}}},
    {{{{14, 15}, {28, 29}}}, {{{3, 18}, {25, 40}}}},
    {{{{16, 19}, {24, 27}}}, {{{2, 19}, {24, 41}}}},
    {{{{20, 23}, {20, 23}}}, {{{2, 41}, {2, 41}}}},  // the bar closes the gap
};

constexpr std::uint32_t kOpaqueBlack = 0xff000000;  // cairo ARGB32, native order
constexpr std::uint32_t kTransparent = 0x00000000;

bool in_range(int v, Range r) {
  return v >= r.first && v <= r.second;
}

bool tray_black(int x, int y) {
  for (const auto& band : kTrayGlyph) {
    if (!in_range(y, band.rows[0]) && !in_range(y, band.rows[1])) continue;
    if (in_range(x, band.columns[0]) || in_range(x, band.columns[1])) return true;
  }
  return false;
}

bool fail(const std::string& message) {
  std::fprintf(stderr, "brennic-draw-icons: %s\n", message.c_str());
  return false;
}

std::uint32_t pixel(cairo_surface_t* s, int x, int y) {
  const unsigned char* row = cairo_image_surface_get_data(s) +
                             static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const std::uint32_t*>(row)[x];
}

bool write_png(cairo_surface_t* surface, const fs::path& file) {
  const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    return fail("cannot write " + file.string() + ": " + cairo_status_to_string(status));
  }
  return true;
}

// Reads a written file back, so that what is checked is what the program will carry.
Surface read_png(const fs::path& file, int size) {
  Surface s(cairo_image_surface_create_from_png(file.c_str()), cairo_surface_destroy);
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_format(s.get()) != CAIRO_FORMAT_ARGB32 ||
      cairo_image_surface_get_width(s.get()) != size ||
      cairo_image_surface_get_height(s.get()) != size) {
    fail(file.string() + " does not read back as a " + std::to_string(size) + " px RGBA image");
    return Surface(nullptr, cairo_surface_destroy);
  }
  cairo_surface_flush(s.get());
  return s;
}

// Set pixel by pixel: drawn shapes would be anti-aliased, and the glyph has two colours only.
bool draw_tray(const fs::path& file) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTraySize, kTraySize),
            cairo_surface_destroy);
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return fail("cairo: no surface");
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < kTraySize; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < kTraySize; ++x)
      row[x] = tray_black(x, y) ? kOpaqueBlack : kTransparent;
  }
  cairo_surface_mark_dirty(s.get());
  if (!write_png(s.get(), file)) return false;

  const Surface back = read_png(file, kTraySize);
  if (!back) return false;
  for (int y = 0; y < kTraySize; ++y) {
    for (int x = 0; x < kTraySize; ++x) {
      const std::uint32_t want = tray_black(x, y) ? kOpaqueBlack : kTransparent;
      if (pixel(back.get(), x, y) != want) {
        return fail(file.string() + ": pixel " + std::to_string(x) + "," + std::to_string(y) +
                    " is not as the glyph says");
      }
    }
  }
  return true;
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  constexpr double kQuarter = 1.5707963267948966;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kQuarter, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kQuarter);
  cairo_arc(cr, x + r, y + h - r, r, kQuarter, 2 * kQuarter);
  cairo_arc(cr, x + r, y + r, r, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

void set_colour(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

// The brand mark, laid out on a 32-unit grid so that at 32 px every straight edge falls on a
// pixel boundary: the squares are 11 x 11 in rows 10 to 20, the bar 3 high in rows 14 to 16.
bool draw_mark(int size, const fs::path& file) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), cairo_surface_destroy);
  Context cr(cairo_create(s.get()), cairo_destroy);
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail("cairo: no context");
  const double k = size / 32.0;
  cairo_scale(cr.get(), k, k);
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_BEST);

  rounded_rect(cr.get(), 0, 0, 32, 32, 7);  // corner pixels stay fully outside
  set_colour(cr.get(), 0x0d0d14);
  cairo_fill(cr.get());

  // The bar runs under both squares, so only its middle shows and it has no seam.
  cairo_rectangle(cr.get(), 13, 14, 5, 3);
  set_colour(cr.get(), 0x3ddcff);
  cairo_fill(cr.get());

  rounded_rect(cr.get(), 3, 10, 11, 11, 2.5);
  set_colour(cr.get(), 0xc6ff3d);
  cairo_fill(cr.get());
  rounded_rect(cr.get(), 17, 10, 11, 11, 2.5);
  set_colour(cr.get(), 0x8b7cff);
  cairo_fill(cr.get());

  cairo_surface_flush(s.get());
  if (!write_png(s.get(), file)) return false;

  const Surface back = read_png(file, size);
  if (!back) return false;
  const int last = size - 1;
  for (const auto& [x, y] : {Range{0, 0}, Range{last, 0}, Range{0, last}, Range{last, last}}) {
    if ((pixel(back.get(), x, y) >> 24) != 0) return fail(file.string() + ": corner not clear");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brennic-draw-icons OUTDIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    fail("cannot create " + dir.string() + ": " + ec.message());
    return 1;
  }
  const fs::path files[] = {dir / "tray-44.png", dir / "32x32.png", dir / "128x128.png",
                            dir / "256x256.png"};
  const bool ok = draw_tray(files[0]) && draw_mark(32, files[1]) && draw_mark(128, files[2]) &&
                  draw_mark(256, files[3]);
  if (!ok) {
    // No wrong picture may stay behind for the build to take as up to date.
    for (const auto& f : files)
      fs::remove(f, ec);
    return 1;
  }
  return 0;
}
