/*
 * Parses URL text, absolute or relative to a base, into a Url and writes it back, in the manner of
 * the WHATWG URL Standard. parse cleans the input, then walks it byte by byte with a state, a
 * position and a buffer. Hosts go through parse_host, which hands on to the IPv4 and IPv6 parsers;
 * user info, path, query and fragment are percent-encoded as they are stored. The Url thus holds
 * encoded parts, which href, origin and pathname simply join. The form functions convert between a
 * query string and decoded name and value pairs.
 */
#include "platform/url.hpp"

#include <array>
#include <cstddef>

namespace platform::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// These tests take an int so that the -1 which parse and parse_ipv6 use for the end of input can
// be passed; it matches nothing.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts: whatever is neither a digit nor a to f is taken for an
// upper-case letter, so 'F' gives 70 - 65 + 10 = 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters pass
// through.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void encode_byte(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0f]);
}

// Bytes of 0x80 and above belong to every set, so a non-ASCII character becomes one escape per
// byte: C3 A9 is written "%C3%A9".
void append_encoded(std::string& out, char c, EncodeSet set) {
  auto b = static_cast<unsigned char>(c);
  if (in_encode_set(b, set)) encode_byte(out, b);
  else out.push_back(c);
}

// An escaped dot counts as a dot, because path segments reach these tests with the input's escapes
// still in place; otherwise "%2e%2e" would be stored as a name instead of climbing a level.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Accepts "C|" as well as "C:". parse turns the bar into a colon when it stores the letter as the
// first segment of a file path, so the normalised test below needs only the colon.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter has to fill its segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains are tested after percent-decoding, so "a%2Fb" is refused for its slash and "a%zzb" for
// the percent sign that decoding left in place.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// ---- IPv4 ----

// A number of one IPv4 part ("0x1f", "017", "42"); none for a part that is not a number. Values above
// 2^32 are clamped, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is no number, whereas a bare "0x" is one with the value 0, since its prefix is
  // gone by the second emptiness test.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    // A leading zero means octal: "017" is 1 * 8 + 7 = 15, and "08" is refused below because 8 is
    // not less than the radix.
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping at every digit keeps the next product within 64 bits however long the part is, and
    // 2^33 still exceeds the largest limit in parse_ipv4.
    if (v > (1ull << 33)) v = 1ull << 33;
  }
  return v;
}

// Returns one part more than there are dots, so the result is not empty and callers may use back()
// at once: "1.2." gives "1", "2" and "". The parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain has to be an IPv4 address. Only the last part counts, after one
// trailing dot is dropped, so "a.b.7" goes to parse_ipv4 and fails there instead of being kept as
// a name.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // A part made of digits counts even if it does not parse: "09" is not octal, but it still sends
  // the host to parse_ipv4, which refuses it.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
  const std::string err = "invalid IPv4 address";
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(err);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::unexpected(err);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(err);
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(err);
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 0xff) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  const std::string err = "invalid IPv6 address";
  std::array<std::uint16_t, 8> a{};
  // `piece` is the index of the 16-bit group to fill next, and `compress` the index just after
  // "::". While reading, "::" takes up one zero group; the groups behind it are moved into place
  // at the end.
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(err);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // Tested before each group, so that a ninth cannot be written past the array.
    if (piece == 8) return std::unexpected(err);
    if (at(p) == ':') {
      if (compress) return std::unexpected(err);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(err);
      // The dot shows that the digits just read as hexadecimal began an IPv4 tail, so the position
      // goes back to read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two groups and can therefore start no later than group 6.
      if (piece > 6) return std::unexpected(err);
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::unexpected(err);
        }
        if (at(p) == -1 || !is_digit(at(p))) return std::unexpected(err);
        while (at(p) != -1 && is_digit(at(p))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          // `v4` stays unset until the first digit, which tells a leading zero from no digit at
          // all: "0" passes, "01" is refused.
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::unexpected(err);
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::unexpected(err);
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::unexpected(err);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon has to be followed by more text, so "1:2:" is an error.
      if (at(p) == -1) return std::unexpected(err);
    } else if (at(p) != -1) {
      return std::unexpected(err);
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the groups behind "::" to the right end, last one first. For "1::2", `compress` is 2
    // and `piece` is 3, so a single swap of a[7] and a[2] leaves 1, six zeros and 2. Without "::"
    // exactly eight groups are required.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(err);
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // With best_len starting at 1, the strict comparison leaves a lone zero group as "0" and lets
    // the first of two equal runs win.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The group before the run has already written its colon, so one more completes "::"; a run
      // at the start has to write both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    // The body runs at least once, so a zero group outside the chosen run prints as "0"; larger
    // values get no leading zeros.
    do {
      piece.insert(piece.begin(), kLowerHex[v & 0xf]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- hosts ----

std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
  // Brackets mean IPv6 for opaque hosts too. The address is written anew from its groups, so
  // "[0:0::1]" is stored as "[::1]".
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(std::string("invalid IPv6 address"));
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    return "[" + serialize_ipv6(*a) + "]";
  }
  // An opaque host, which parse uses for schemes that are not special, keeps its case and its
  // escapes and may be empty.
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(std::string("invalid domain character"));
    }
    return percent_encode(input, EncodeSet::c0_control);
  }
  // Decoding comes before every check and the lower-casing, so "%41.example" is stored as
  // "a.example".
  std::string domain = utf8_lossy(percent_decode(input));
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    // There is no conversion to Punycode: a host with non-ASCII text is refused, while a name
    // already in "xn--" form passes as ASCII. Malformed UTF-8 ends here too, since U+FFFD is
    // itself non-ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(std::string("invalid international domain name"));
    ascii.push_back(lower(c));
  }
  if (ascii.empty()) return std::unexpected(std::string("empty host"));
  for (char c : ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(std::string("invalid domain character"));
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Removes the last segment for ".." and for relative references. A file path that consists only of
// its drive stays as it is, so ".." cannot climb above "C:"; an empty path is left alone.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The states of parse. A state looks at the byte at `p`, may choose the next state, and steps `p`
// back when that state has to see the same byte.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go; the rest becomes
// well-formed UTF-8.
std::string preprocess(std::string_view in) {
  // The comparisons below use unsigned char because a signed char would put the bytes of non-ASCII
  // characters below 0x20 and trim them away.
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = in[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return utf8_lossy(out);
}

}  // namespace

// Compares exactly and relies on parse having lower-cased the scheme. In parse, special schemes
// treat a backslash as a slash, and all of them but "file" need a host.
bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// Serves two ends: parse drops a port that equals the default, and port_or_default supplies it
// again. "file" is special but has none.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// The sets build on each other: query on C0, path on query, userinfo on path, component on
// userinfo, form on component. Fragment stands apart, with the backtick but without '#'. The sets
// up to userinfo leave '%' alone, so escapes already in a URL survive; component and form turn it
// into "%25".
bool in_encode_set(unsigned char c, EncodeSet set) {
  const bool c0 = c < 0x20 || c > 0x7e;
  if (set == EncodeSet::c0_control) return c0;
  if (set == EncodeSet::fragment) return c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool q = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return q;
  if (set == EncodeSet::special_query) return q || c == '\'';
  bool p = q || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return p;
  bool u = p || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  if (set == EncodeSet::userinfo) return u;
  bool comp = u || (c >= '$' && c <= '&') || c == '+' || c == ',';
  if (set == EncodeSet::component) return comp;
  // This is the form set, which leaves just letters, digits, '*', '-', '.' and '_' as they are.
  return comp || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

std::string percent_encode(std::string_view bytes, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // Comes before the set test, as a space in the form set would otherwise be written "%20". A
    // real '+' is in that set and becomes "%2B", so the two stay distinct.
    if (space_as_plus && c == ' ') {
      out.push_back('+');
      continue;
    }
    append_encoded(out, c, set);
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hexadecimal digits behind it is copied, so decoding cannot fail.
    // Decoded bytes are not looked at again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {
// Length of the well-formed UTF-8 sequence at `i`, or the length of its maximal ill-formed prefix as a
// negative number (at least 1 byte).
int utf8_sequence(std::string_view s, std::size_t i) {
  // The -1 past the end lies below every lower bound, so a cut-off sequence fails the range test
  // just as a wrong byte does.
  auto b = [&](std::size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  int c = b(i);
  if (c < 0x80) return 1;
  int need;
  // Only the second byte has a narrower range: E0 and F0 raise `lo` against overlong forms, ED
  // lowers `hi` against surrogates, and F4 lowers it to stop at U+10FFFF.
  int lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) need = 1;
  else if (c == 0xe0) { need = 2; lo = 0xa0; }
  else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) need = 2;
  else if (c == 0xed) { need = 2; hi = 0x9f; }
  else if (c == 0xf0) { need = 3; lo = 0x90; }
  else if (c >= 0xf1 && c <= 0xf3) need = 3;
  else if (c == 0xf4) { need = 3; hi = 0x8f; }
  else return -1;
  for (int k = 1; k <= need; ++k) {
    int n = b(i + static_cast<std::size_t>(k));
    int l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xbf;
    // Counts the good bytes only, so the byte that failed is examined again as a possible start:
    // E2 82 41 gives -2, and the 41 is then read as 'A'.
    if (n < l || n > h) return -k;
  }
  return need + 1;
}
}  // namespace

// Writes one U+FFFD per ill-formed prefix, so a cut-off E2 82 gives one, where the function of the
// same name in the enclosing namespace gives two.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) { return percent_encode(text, EncodeSet::form, true); }

std::string form_serialize(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least its '=', so `out` is empty only before the first pair, even if
    // names and values are empty.
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

QueryPairs form_parse(std::string_view input) {
  QueryPairs out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // Plus signs become spaces before percent-decoding; in the other order, the plus that "%2B"
    // stands for would turn into a space as well.
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return utf8_lossy(percent_decode(plus));
  };
  std::size_t start = 0;
  // After a trailing '&', `start` equals the size; the piece is then empty and is skipped, like
  // the one in "a=1&&b=2".
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    std::string_view piece = input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      // Without '=' the whole piece is the name and the value is empty. Otherwise the first '='
      // divides, so "a=b=c" has the value "b=c".
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> first_value(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// ---- Url ----

bool Url::is_special() const { return is_special_scheme(scheme); }

// An empty list gives "", whereas a single empty segment gives "/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& seg : path) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

std::string Url::path_and_query() const {
  std::string out = pathname();
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, a path that begins with an empty segment would print as "//x" and be read back
  // as a host. The added "/." prevents this and vanishes on parsing as a single-dot segment.
  if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  if (query) out += "?" + *query;
  if (!exclude_fragment && fragment) out += "#" + *fragment;
  return out;
}

// A port shows up here only if it differs from the scheme's default, because parse leaves a
// default port unset. Schemes not listed, "file" among them, give "null".
std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

QueryPairs Url::query_pairs() const { return query ? form_parse(*query) : QueryPairs{}; }

// The existing pairs are decoded and written again as well, so their escapes can change form:
// "a=%7e" becomes "a=%7E". If no pairs result, the query is removed instead of leaving a bare '?'.
void Url::append_query_pairs(const QueryPairs& pairs) {
  QueryPairs all = query_pairs();
  all.insert(all.end(), pairs.begin(), pairs.end());
  std::string q = form_serialize(all);
  if (q.empty()) query.reset();
  else query = std::move(q);
}

std::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
  const std::string in = preprocess(raw);
  // Positions are signed because a state may step `p` back to -1 before the loop moves it on to 0.
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : -1;
  };
  auto rest = [&](std::ptrdiff_t i) -> std::string_view {
    return (i >= 0 && i < n) ? std::string_view(in).substr(static_cast<std::size_t>(i)) : std::string_view{};
  };
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::ptrdiff_t p = 0;

  for (;;) {
    const int c = at(p);
    const bool eof = c == -1;
    // Describes the scheme as it was before this byte. The scheme and relative states, which
    // change it, ask url.is_special() again.
    const bool special = url.is_special();
    switch (state) {
      case State::scheme_start:
        if (!eof && is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // Cancels the ++p at the foot of the loop, so the next state sees the same byte; the
          // other single steps back work alike.
          --p;
        }
        break;

      case State::scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = "";
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          url.scheme.clear();
          state = State::no_scheme;
          // No colon ended the scheme, so the text is read again from the start, with ++p turning
          // -1 into 0. "index.html" takes this way.
          p = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path, such as "mailto:x", has no segments to resolve against, so
        // it accepts only a new fragment.
        if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          // An empty reference keeps the base's path and query, "#x" keeps both and adds a
          // fragment, and "?x" replaces the query. Other text drops the query and the last
          // segment: "c" against "/a/b?q" gives "/a/c".
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (!eof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash keeps the base's user info, host and port, but the path starts out
          // empty.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A further '@' shows that the previous one belonged to the user info, so that one is
          // put back in encoded form: "a@b@h" gives the user "a%40b" and the host "h".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon divides name from password; later ones are encoded into the
            // password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("invalid authority");
          // Returns to the start of the buffered text, just after the last '@' if there was one,
          // so that the host state reads it again. The extra 1 makes up for the loop's ++p.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto h = parse_host(buffer, !special);
          if (!h) return std::unexpected(h.error());
          url.host = std::move(*h);
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fail("empty host");
          auto h = parse_host(buffer, !special);
          if (!h) return std::unexpected(h.error());
          url.host = std::move(*h);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (!eof && is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested at each digit, so `v` cannot overflow however many there are. Leading zeros
              // are harmless: "0080" is 80.
              if (v > 65535) return fail("invalid port number");
            }
            auto def = default_port(url.scheme);
            if (def && *def == v) url.port.reset();
            else url.port = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (!eof) {
            url.query.reset();
            // A drive letter in the input replaces the base's whole path; otherwise only the last
            // segment goes.
            if (!starts_with_windows_drive_letter(rest(p))) shorten_path(url);
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return std::unexpected(h.error());
            url.host = (*h == "localhost") ? std::string() : std::move(*h);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // Dot segments vanish when a slash follows. As the last segment they leave an empty one,
          // which keeps the closing slash: "/a/b/.." and "/a/." both become "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          append_encoded(*url.opaque_path, static_cast<char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        // The query is collected raw and encoded in one go at its end; special schemes also encode
        // the apostrophe.
        if (c == '#' || eof) {
          *url.query += percent_encode(buffer, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        if (!eof) append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // Tested after the switch so that the current state also gets the end of input, as -1. If it
    // steps back there, `p` falls below `n` and the next state sees the end in turn.
    if (p >= n) break;
    ++p;
  }
  return url;
}

}  // namespace platform::url
