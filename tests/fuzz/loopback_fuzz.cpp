// The request line the sign-in listener reads from the browser (or from anything else on 127.0.0.1).
#include <cstdint>
#include <string_view>

#include "auth/loopback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)loopback::parse_request_line(line, "/auth/callback/0123456789abcdef0123456789abcdef");
  return 0;
}
