#include "icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "glib_owner.h"

namespace brennic_app {
namespace {

using Loader = GObjectPtr<GdkPixbufLoader>;
using Pixbuf = GObjectPtr<GdkPixbuf>;

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The loader takes a cut-off file for a partly loaded image and reports no error, so the chunk
// chain is walked first: it must be whole and end with IEND.
bool chunks_complete(std::span<const std::uint8_t> png) {
  std::size_t at = sizeof kPngSignature;
  while (png.size() - at >= 12) {
    const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                               (std::size_t{png[at + 2]} << 8) | std::size_t{png[at + 3]};
    const bool iend = std::memcmp(png.data() + at + 4, "IEND", 4) == 0;
    if (length > png.size() - at - 12) return false;
    at += 12 + length;
    if (iend) return true;
  }
  return false;
}

std::string message_of(GError* error, std::string_view fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                       : std::string(fallback);
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  if (png.size() < sizeof kPngSignature ||
      !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin())) {
    return std::unexpected("kein PNG-Bild");
  }
  if (!chunks_complete(png)) return std::unexpected("PNG-Bild unvollständig");

  // The loader is fixed to PNG so that no other format slips through.
  GError* raw = nullptr;
  Loader loader(gdk_pixbuf_loader_new_with_type("png", &raw));
  ErrorPtr error(raw);
  if (!loader) return std::unexpected("PNG-Lader fehlt: " + message_of(raw, "unbekannt"));

  raw = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw);
  error.reset(raw);
  // Closed in every case: a loader dropped unclosed complains on the console.
  GError* close_raw = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_raw : nullptr);
  ErrorPtr close_error(close_raw);
  if (!written) return std::unexpected("PNG-Bild defekt: " + message_of(raw, "unbekannt"));
  if (!closed) return std::unexpected("PNG-Bild defekt: " + message_of(close_raw, "unbekannt"));

  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return std::unexpected("PNG-Bild defekt: kein Bild");
  // RGB without alpha becomes RGBA with opaque pixels; one layout for every caller.
  Pixbuf pixbuf(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    return std::unexpected("PNG-Bild in unerwartetem Format");
  }

  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf.get());
  image.height = gdk_pixbuf_get_height(pixbuf.get());
  const auto row_bytes = static_cast<std::size_t>(image.width) * 4;
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  image.rgba.resize(row_bytes * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + static_cast<std::size_t>(y) * row_bytes,
                pixels + static_cast<std::size_t>(y) * stride, row_bytes);
  }
  return image;
}

}  // namespace brennic_app
