#pragma once
// Free space on the volume that holds a path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Bytes available to an unprivileged user on the volume holding `path` (statvfs: f_bavail * f_frsize).
// The error is the system's text.
std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path);

}  // namespace platform
