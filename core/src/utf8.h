// Well-formed UTF-8: one reading for every check of outside text.
#pragma once

#include <cstddef>
#include <string_view>

namespace brennic {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not
// one (overlong forms, surrogates and values above U+10FFFF are not well-formed).
[[nodiscard]] std::size_t utf8_sequence(std::string_view text);

// Whether the whole text is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text);

}  // namespace brennic
