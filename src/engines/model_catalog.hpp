#pragma once
// The recommended ggml Whisper models: the fixed table of six rows, where each file is downloaded from and
// the SHA-256 digest each download must match.
//
// Test builds may replace the rows with VOCARRA_TEST_MODEL_CATALOG=PATH, a JSON array of objects
//   {"id": "tiny", "filename": "ggml-tiny.bin", "size_mb": 75, "label": "Tiny",
//    "url": "http://127.0.0.1:PORT/ggml-tiny.bin", "sha256": "<64 lower-case hex digits>"}
// ("size_mb" and "label" may be left out: 0, the id; "sha256" is required, as for the built-in rows). A
// file that cannot be read gives an empty table (and a diagnostic), never the real download addresses.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/setup.hpp"

namespace setup {

// The public ggml model host and its publisher's account; the files live under
// {base}/whisper.cpp/resolve/{revision}/{file name}.
inline constexpr std::string_view MODEL_DOWNLOAD_BASE = "https://huggingface.co/ggerganov";

// The repository revision all six digests below belong to: 40 lower-case hexadecimal characters.
inline constexpr std::string_view MODEL_REVISION = "5359861c739e955e79d9a303bcbc70fb988958b1";

struct RecommendedRow {
  std::string_view id;
  std::string_view filename;
  std::uint64_t size_mb;
  std::string_view label;
  // SHA-256 of the file at MODEL_REVISION, 64 lower-case hexadecimal characters; a download is never
  // accepted without a match.
  std::string_view sha256;
  // The file's exact size at MODEL_REVISION, as published with the digest.
  std::uint64_t size_bytes;
};

inline constexpr std::array<RecommendedRow, 6> RECOMMENDED_MODELS = {{
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", 1500,
     "Large v3 Turbo (recommended for dictation — fast + accurate)",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", 1'624'555'275},
    {"large-v3", "ggml-large-v3.bin", 3094, "Large v3 (highest accuracy, ~6x slower than turbo)",
     "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", 3'095'033'483},
    {"medium", "ggml-medium.bin", 1530, "Medium (balanced)",
     "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208", 1'533'763'059},
    {"small", "ggml-small.bin", 488, "Small (lightweight)",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487'601'967},
    {"base", "ggml-base.bin", 142, "Base (low resource)",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147'951'465},
    {"tiny", "ggml-tiny.bin", 75, "Tiny (smallest, fastest, lowest accuracy)",
     "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", 77'691'713},
}};

// True for exactly `length` lower-case hexadecimal characters.
constexpr bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every row can be checked: the table does not build otherwise.
constexpr bool every_row_has_a_digest() {
  if (!is_lower_hex(MODEL_REVISION, 40)) return false;
  for (const auto& row : RECOMMENDED_MODELS) {
    if (!is_lower_hex(row.sha256, 64) || row.size_bytes == 0) return false;
  }
  return true;
}
static_assert(every_row_has_a_digest(), "every recommended model needs its SHA-256 digest, size and revision");

// {base}/whisper.cpp/resolve/{revision}/{file name}.
std::string model_url(std::string_view filename);

// True for exactly 64 lower-case hexadecimal characters.
constexpr bool is_sha256_hex(std::string_view text) { return is_lower_hex(text, 64); }

// The rows a build offers, in order, each with its address and digest (installed false, no path).
struct ModelCatalog {
  std::vector<RecommendedModel> rows;
  const RecommendedModel* find(std::string_view id) const;
};

// The six rows of RECOMMENDED_MODELS.
ModelCatalog recommended_catalog();

// Reads a catalog file of the form described at the top.
std::expected<ModelCatalog, std::string> load_catalog_file(const std::filesystem::path& path);

// The catalog a build starts with: the recommended rows; in test builds the VOCARRA_TEST_MODEL_CATALOG file,
// or without one the recommended rows with their addresses on a closed local port.
ModelCatalog starting_catalog();

// The catalog in use: starting_catalog(), read once. Tests may install another.
ModelCatalog model_catalog();
void set_model_catalog(ModelCatalog catalog);

// The row with its address, or none.
std::optional<RecommendedModel> find_recommended_model(std::string_view id);

}  // namespace setup
