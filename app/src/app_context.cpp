#include "app_context.h"

#include <brotli/decode.h>

#include <algorithm>

namespace brennic_app {
namespace {

// Commands travel through the web view's script message handler, which opens no connection,
// so the page may connect nowhere.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'none'";

}  // namespace

std::string_view AppContext::content_security_policy() const {
  return kContentSecurityPolicy;
}

std::optional<AssetFile> AppContext::asset(std::string_view path) const {
  const auto it = std::ranges::find(assets_, path, &AssetEntry::path);
  if (it == assets_.end()) return std::nullopt;

  AssetFile file{std::vector<std::uint8_t>(it->plain_size), it->mime_type};
  std::uint8_t none = 0;  // the decoder wants a buffer even for an empty file
  std::size_t size = it->plain_size;
  const auto result = BrotliDecoderDecompress(it->brotli.size(), it->brotli.data(), &size,
                                              file.bytes.empty() ? &none : file.bytes.data());
  // A stream that ends early would otherwise leave a zero-filled tail.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->plain_size) return std::nullopt;
  return file;
}

AppContext build_app_context(std::span<const AssetEntry> assets) {
  return AppContext(assets);
}

}  // namespace brennic_app
