/*
 * Fills a template from left to right. For each argument, format calls next_placeholder, which
 * copies literal text and consumes one placeholder, then the append_value overload that fits the
 * argument's type. Both steps share one view of the unread template that shrinks as it goes, so
 * arguments pair with placeholders strictly by position. Arguments without a placeholder are
 * dropped, and placeholders without an argument leave nothing in the output.
 */
#pragma once
// Small "{}" template filler for user-facing texts and diagnostics (g++ 12 has no <format>).
// Supports "{}" and "{:.N}" (N decimals for floating-point values); "{{" and "}}" are literal braces.
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <filesystem>

namespace fmtx {

namespace detail {
inline void append_value(std::string& out, std::string_view v, int) { out.append(v); }
inline void append_value(std::string& out, const std::string& v, int) { out.append(v); }
inline void append_value(std::string& out, const char* v, int) { out.append(v ? v : "(null)"); }
inline void append_value(std::string& out, char v, int) { out.push_back(v); }
inline void append_value(std::string& out, bool v, int) { out.append(v ? "true" : "false"); }
inline void append_value(std::string& out, const std::filesystem::path& v, int) { out.append(v.string()); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_value(std::string& out, T v, int) {
  out.append(std::to_string(v));
}
template <std::floating_point T>
void append_value(std::string& out, T v, int precision) {
  char buf[64];
  if (precision >= 0) {
    std::snprintf(buf, sizeof buf, "%.*f", precision, static_cast<double>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  }
  out.append(buf);
}

// Copies literal text up to the next placeholder; answers the precision of that placeholder
// (-1 for "{}"), or -2 when the template has no placeholder left.
inline int next_placeholder(std::string& out, std::string_view& t) {
  while (!t.empty()) {
    char c = t.front();
    // Doubled braces are tested before a single one, so "{{}}" yields "{}" and uses up no
    // argument.
    if (c == '{' && t.size() > 1 && t[1] == '{') { out.push_back('{'); t.remove_prefix(2); continue; }
    if (c == '}' && t.size() > 1 && t[1] == '}') { out.push_back('}'); t.remove_prefix(2); continue; }
    if (c == '{') {
      auto close = t.find('}');
      // A brace that is never closed counts as literal text: the rest is copied and the template
      // ends.
      if (close == std::string_view::npos) { out.append(t); t = {}; return -2; }
      std::string_view spec = t.substr(1, close - 1);
      t.remove_prefix(close + 1);
      int precision = -1;
      // For "{:.2}" the spec is ":.2" and the precision 2; a non-digit ends the number, so ":.3f"
      // gives 3.
      if (spec.size() > 2 && spec.substr(0, 2) == ":.") {
        precision = 0;
        for (char d : spec.substr(2)) {
          if (d < '0' || d > '9') break;
          precision = precision * 10 + (d - '0');
        }
      }
      return precision;
    }
    out.push_back(c);
    t.remove_prefix(1);
  }
  return -2;
}
}  // namespace detail

template <typename... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  std::string_view t = tmpl;
  auto one = [&](const auto& a) {
    int p = detail::next_placeholder(out, t);
    if (p == -2) return;
    detail::append_value(out, a, p);
  };
  (one(args), ...);
  // Copies the text after the last argument's placeholder: "a {} b {}" with the single argument 5
  // gives "a 5 b ".
  while (detail::next_placeholder(out, t) != -2) {
  }
  return out;
}

}  // namespace fmtx
