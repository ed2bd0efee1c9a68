// Opens an address in the user's default browser.
#pragma once

#include <expected>
#include <string>

namespace brennic_app {

// No particular application is named: the desktop's handler for the scheme is used.
[[nodiscard]] std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace brennic_app
