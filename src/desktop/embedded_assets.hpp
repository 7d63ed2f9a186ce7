#pragma once
// The page's files, built into the program: each file Brotli-compressed under its absolute path
// ("/index.html", "/assets/index-XXXXXXXX.js", "/icon.svg", the fonts), the page script's hash for the
// content security policy, and the inline-script hashes of each HTML page (none for "/index.html").
//
// The table itself is generated at build time by tools/embed_assets from the built page and lives in the
// library vc_assets; only code linked with vc_assets may call assets() and the one-argument helpers below.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embedded {

struct Entry {
  const char* key;                  // the path as the page asks for it, beginning with "/"
  const std::uint8_t* compressed;   // a Brotli stream
  std::size_t compressed_size;
  std::size_t decoded_size;
};

struct PageHashes {
  const char* page;                 // an HTML page's key
  const char* const* hashes;        // "'sha256-...'" of each inline script, in document order
  std::size_t count;
};

struct Table {
  std::span<const Entry> entries;
  const char* page_script_hash;     // "'sha256-<base64>'", or "" when the build has no page script
  std::span<const PageHashes> page_hashes;
};

// A decoded file and its content type.
struct Asset {
  std::string bytes;
  std::string mime;
};

// The program's table (defined in the generated source of vc_assets).
const Table& assets();

// The entry whose key is exactly `path`, decoded (at each call); std::nullopt for a path that is not a key.
// A stream that does not decode to its recorded size (a defect of the build) is logged and also answers
// std::nullopt.
std::optional<Asset> find(const Table& table, std::string_view path);

// Every key, in table order.
std::vector<std::string> keys(const Table& table);

// The hash sources that apply to `page`: the page script hash, then the page's own inline-script hashes.
std::vector<std::string> hashes_for_page(const Table& table, std::string_view page);

// The content type served for a key, from its extension ("text/html; charset=utf-8", "font/woff2", ...);
// "application/octet-stream" when unknown.
std::string mime_type(std::string_view path);

// Decodes one Brotli stream that must come out at exactly `expected_size` bytes.
std::expected<std::string, std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t expected_size);

// The same on the program's own table.
inline std::optional<Asset> find(std::string_view path) { return find(assets(), path); }
inline std::vector<std::string> keys() { return keys(assets()); }
inline std::vector<std::string> hashes_for_page(std::string_view page) { return hashes_for_page(assets(), page); }
inline std::string page_script_hash() { return assets().page_script_hash; }

}  // namespace embedded
