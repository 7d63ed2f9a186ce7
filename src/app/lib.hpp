#pragma once
// Small helpers shared across modules: hexadecimal text and the companion executables beside the program.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace lib {

// Lower-case hexadecimal text of `bytes`, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Path of a companion executable shipped beside the running program (same folder, no suffix on Linux),
// present only when that path is an existing regular file (links followed).
std::optional<std::filesystem::path> sidecar_path(std::string_view name);

}  // namespace lib

using lib::hex_encode;
using lib::sidecar_path;
