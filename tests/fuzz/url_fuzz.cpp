// The URL parser, alone and against a base; a parsed URL's text must parse to the same URL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/url.hpp"

namespace url = platform::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Parsed once, on the first call, and dereferenced below without a check, so this text must
  // remain a URL the parser accepts.
  static const auto base = url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  // The null pass comes first and parses the input alone; the second pass also lets relative input
  // resolve against the base.
  for (const url::Url* b : {static_cast<const url::Url*>(nullptr), &*base}) {
    auto u = url::parse(input, b);
    if (!u) continue;
    const std::string href = u->href();
    // No base is given here, so the text must stand alone even when the input was relative.
    auto again = url::parse(href);
    if (!again || again->href() != href) {
      std::fprintf(stderr, "a serialised URL does not parse back to itself: %s\n", href.c_str());
      std::abort();
    }
    (void)u->origin();
    (void)u->path_and_query();
    if (u->query) (void)url::form_parse(*u->query);
  }
  (void)url::percent_decode(input);
  (void)url::utf8_lossy(input);
  (void)url::form_serialize(url::form_parse(input));
  return 0;
}
