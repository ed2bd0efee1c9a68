#include "white_space.h"

#include <array>
#include <cstddef>

namespace brennic {
namespace {

// Unicode White_Space in UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\x09",         "\x0A",         "\x0B",         "\x0C",         "\x0D",
    "\x20",         "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",  // U+0085 U+00A0 U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                                                  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",  // U+2028 U+2029 U+202F U+205F
    "\xE3\x80\x80",                                                  // U+3000
};

// The byte length of the white-space character that `text` begins (or ends) with, 0 for none.
// Multi-byte entries start with a lead byte, so a match at either end of valid UTF-8 is a whole
// character; on invalid UTF-8 the worst outcome is a stray byte pair removed.
std::size_t leading_white_space(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}
std::size_t trailing_white_space(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_white_space(text))
    text.remove_prefix(n);
  while (const std::size_t n = trailing_white_space(text))
    text.remove_suffix(n);
  return text;
}

}  // namespace brennic
