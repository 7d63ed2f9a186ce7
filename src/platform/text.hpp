#pragma once
// Text and byte encodings shared across the program: UTF-8 checks, lossy UTF-8, hexadecimal, Base64.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when none starts there
// (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, a cut-off sequence).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Offset of the first byte that breaks UTF-8, or npos when the whole text is valid.
std::size_t first_invalid_utf8(std::string_view s);
inline std::size_t first_invalid_utf8(std::span<const std::uint8_t> s) {
  return first_invalid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}
inline bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

// The text with every byte that breaks UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Base64 of RFC 4648: the standard alphabet with padding, or the URL alphabet without padding.
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform
