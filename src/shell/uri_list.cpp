/*
 * Turns dropped text into local paths, passing over unusable lines without reporting an error.
 * parse_uri_list cuts and trims each line, then hands it to file_uri_to_path, which takes off
 * scheme, query and host before decoding escapes. Both work on views of the caller's text until a
 * path is built.
 */
#include "shell/uri_list.hpp"

#include <cctype>

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !iequals(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  // Neither a query nor a fragment belongs to the file's name (a literal '#' or '?' in a name is escaped).
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;

  std::string path;
  path.reserve(rest.size());
  // Decoding comes after the cuts above, so "%23" yields a literal '#'. Output is not decoded
  // again: "%2541" gives "%41".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    // Both digits must exist: "%4" at the end has i + 2 equal to the size.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hex_value(rest[i + 1]);
    int lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    path.push_back(decoded);
    i += 2;
  }
  return path;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // npos + 1 wraps to 0, so without this test an unterminated last line would be read forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto p = file_uri_to_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace shell
