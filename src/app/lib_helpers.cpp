/*
 * Formats bytes as hexadecimal through the platform helper and finds companion executables in the
 * running program's own folder, without searching anywhere else.
 */
#include <system_error>

#include "app/lib.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace lib {

std::string hex_encode(std::span<const std::uint8_t> bytes) { return platform::hex_lower(bytes); }

std::optional<std::filesystem::path> sidecar_path(std::string_view name) {
  auto exe = platform::executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  std::filesystem::path candidate = exe->parent_path() / std::string(name);
  // With an error code, a failed lookup ends as nullopt instead of an exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;  // follows links
  return candidate;
}

}  // namespace lib
