#pragma once
// URLs by the WHATWG URL rules: parsing (with or without a base), serialising, hosts (domains, IPv4 in all
// its historic spellings, IPv6), dot segments, the percent-encode sets, and the
// application/x-www-form-urlencoded form used by query strings.
//
// Domains are lower-cased ASCII; a host that still holds non-ASCII letters after percent-decoding is refused
// ("invalid international domain name"): nothing here maps international names.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // The serialised host: a domain, dotted IPv4, "[...]" IPv6, an opaque host, or "" (file URLs).
  std::optional<std::string> host;
  // None for the scheme's default port.
  std::optional<std::uint16_t> port;
  // Path segments, already percent-encoded and with dot segments resolved; unused for an opaque path.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;  // "mailto:x" style URLs
  std::optional<std::string> query;        // without "?"
  std::optional<std::string> fragment;     // without "#"

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }

  // The whole URL as text.
  std::string href(bool exclude_fragment = false) const;
  // "/a/b" (or the opaque path).
  std::string pathname() const;
  // The origin-form request target: the path and, when there is one, "?" and the query.
  std::string path_and_query() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
  // The port, or the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;

  // The query read as form pairs (empty when there is none).
  QueryPairs query_pairs() const;
  // Appends pairs to the query as a search-parameters object would: the whole query is written anew in
  // the form encoding.
  void append_query_pairs(const QueryPairs& pairs);

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` (against `base` for relative references). The error is a short text such as
// "relative URL without a base", "invalid port number", "invalid IPv4 address", "empty host".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// ---- percent-encoding ----

enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form,  // application/x-www-form-urlencoded
};

// True when the byte is percent-encoded in `set` (every byte of 0x80 and above is).
bool in_encode_set(unsigned char byte, EncodeSet set);
// Encodes each byte of `bytes` that belongs to `set` as "%XX" (upper-case hex); with `space_as_plus`
// a space becomes "+".
std::string percent_encode(std::string_view bytes, EncodeSet set, bool space_as_plus = false);
// Replaces each "%XX" (hex digits of either case) by its byte; any other "%" stays. Answers bytes.
std::string percent_decode(std::string_view text);

// UTF-8 text with every ill-formed sequence replaced by one U+FFFD per maximal ill-formed part, as the
// URL rules decode (platform::utf8_lossy replaces byte by byte instead).
std::string utf8_lossy(std::string_view bytes);

// ---- application/x-www-form-urlencoded ----

// One name or value: letters, digits and "*-._" stay, a space is "+", every other byte is "%XX".
std::string form_encode(std::string_view text);
// "name=value&name=value".
std::string form_serialize(const QueryPairs& pairs);
// Splits on "&" (empty pieces skipped), then on the first "="; "+" is a space, escapes are decoded and
// invalid UTF-8 becomes U+FFFD.
QueryPairs form_parse(std::string_view input);
// The value of the first pair named `name`.
std::optional<std::string> first_value(const QueryPairs& pairs, std::string_view name);

}  // namespace platform::url
