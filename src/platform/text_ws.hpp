#pragma once
// White space at both ends of UTF-8 text: the Unicode White_Space characters (ASCII blanks, tabs and line
// breaks, NEL, no-break space, the typographic spaces, line and paragraph separators, ideographic space).
#include <array>
#include <string>
#include <string_view>

namespace text {

namespace detail {
inline constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
}  // namespace detail

inline std::string_view trim_view(std::string_view s) {
  bool cut = true;
  while (cut && !s.empty()) {
    cut = false;
    for (auto ws : detail::kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        cut = true;
        break;
      }
    }
  }
  cut = true;
  while (cut && !s.empty()) {
    cut = false;
    for (auto ws : detail::kWhiteSpace) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        cut = true;
        break;
      }
    }
  }
  return s;
}

inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

inline bool is_blank(std::string_view s) { return trim_view(s).empty(); }

}  // namespace text
