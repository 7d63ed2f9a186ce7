// The text/uri-list of a drop.
#include <cstdint>
#include <string_view>

#include "shell/uri_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both parsers get the same raw bytes, which may be empty, contain NULs or lack a terminator.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::parse_uri_list(text);
  (void)shell::file_uri_to_path(text);
  return 0;
}
