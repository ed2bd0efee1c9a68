#include "url_opener.h"

#include <gio/gio.h>

#include <memory>

namespace brennic_app {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace

std::expected<void, std::string> open_in_browser(const std::string& url) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    ErrorPtr err(raw);
    return std::unexpected(std::string(err ? err->message : "Adresse nicht geöffnet"));
  }
  return {};
}

}  // namespace brennic_app
