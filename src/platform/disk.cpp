/*
 * Asks statvfs for the volume's counters and multiplies blocks by block size, repeating the call
 * when a signal interrupts it.
 */
#include "platform/disk.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace platform {

std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::uint64_t blocks = st.f_bavail;
  std::uint64_t size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // Dividing first detects a product past 64 bits without overflowing; such a result is capped at
  // the maximum.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

}  // namespace platform
