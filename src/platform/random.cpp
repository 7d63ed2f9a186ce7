/*
 * Turns kernel random bytes into version 4 UUID text; fill_random reports failure to its caller,
 * while uuid_v4 logs it and aborts, so its callers have no error to handle.
 */
#include "platform/random.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/log.hpp"

namespace platform {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Each call asks only for the bytes still missing: after a short read of 10 out of 16, the
    // next one requests 6 at offset 10.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (auto r = fill_random(b); !r) {
    diag::linef("[random] the system random source failed: {}", r.error());
    std::abort();
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

void init_crypto_without_exit_cleanup() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace platform
