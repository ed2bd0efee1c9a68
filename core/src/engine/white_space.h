// Trimming by the Unicode White_Space property, shared by the chunk reader and the key pin.
#pragma once

#include <string_view>

namespace brennic {

// The text without the White_Space characters (all 25 of them, in UTF-8) at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace brennic
