/*
 * Asks GIO to launch the default handler for an address and returns either nothing or the text of
 * GIO's error.
 */
#include "url_opener.h"

#include <gio/gio.h>

#include <memory>

#include "glib_owner.h"

namespace brennic_app {

std::expected<void, std::string> open_in_browser(const std::string& url) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    // Takes ownership before the message is copied out, so the error is freed on return.
    ErrorPtr err(raw);
    return std::unexpected(std::string(err ? err->message : "Adresse nicht geöffnet"));
  }
  return {};
}

}  // namespace brennic_app
