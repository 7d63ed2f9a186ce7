/*
 * Looks up files in a compiled-in table, unpacks them with Brotli and pairs the bytes with a
 * content type taken from the path's extension. A lookup scans the table for an exact key, decodes
 * that entry into a fresh string and returns nothing if either step fails. The functions keep no
 * state between calls, and the table is only read.
 */
#include "desktop/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "platform/log.hpp"

namespace embedded {

std::expected<std::string, std::string> brotli_decode(std::span<const std::uint8_t> stream,
                                                      std::size_t expected_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(std::string("out of memory"));
  // One byte of room beyond the recorded size, so that a longer stream shows up as an error.
  std::string out(expected_size + 1, '\0');
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const BrotliDecoderResult r =
      BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
  // The error text has to be fetched while the decoder state still exists, because the error code
  // is read from it.
  const std::string why = r == BROTLI_DECODER_RESULT_ERROR
                              ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state))
                              : std::string();
  BrotliDecoderDestroyInstance(state);
  const std::size_t produced = out.size() - available_out;
  if (r == BROTLI_DECODER_RESULT_ERROR) return std::unexpected("corrupt stream: " + why);
  // With a recorded size of 10 the buffer holds 11 bytes: an 11-byte stream succeeds but has
  // produced 11, and a longer one stops wanting more output. A truncated stream stops wanting more
  // input, so it ends here too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || produced != expected_size) {
    return std::unexpected(std::string("the stream does not decode to its recorded size"));
  }
  // The decoder stops at the end of its stream and leaves the remaining input uncounted, so
  // leftovers show only here.
  if (available_in != 0) return std::unexpected(std::string("data after the end of the stream"));
  out.resize(produced);
  return out;
}

std::optional<Asset> find(const Table& table, std::string_view path) {
  for (const Entry& e : table.entries) {
    if (path != e.key) continue;
    auto bytes = brotli_decode({e.compressed, e.compressed_size}, e.decoded_size);
    if (!bytes) {
      // The caller gets the same empty answer as for an unknown path; only this log line tells the
      // two apart.
      diag::linef("[assets] {} does not decode: {}", e.key, bytes.error());
      return std::nullopt;
    }
    return Asset{std::move(*bytes), mime_type(path)};
  }
  return std::nullopt;
}

std::vector<std::string> keys(const Table& table) {
  std::vector<std::string> out;
  out.reserve(table.entries.size());
  for (const Entry& e : table.entries) out.emplace_back(e.key);
  return out;
}

std::vector<std::string> hashes_for_page(const Table& table, std::string_view page) {
  std::vector<std::string> out;
  // A null pointer and an empty string both mean no hash, so no blank source gets into the list.
  if (table.page_script_hash && *table.page_script_hash) out.emplace_back(table.page_script_hash);
  for (const PageHashes& p : table.page_hashes) {
    if (page != p.page) continue;
    for (std::size_t i = 0; i < p.count; ++i) out.emplace_back(p.hashes[i]);
  }
  return out;
}

std::string mime_type(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace embedded
