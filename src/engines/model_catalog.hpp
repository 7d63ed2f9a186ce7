#pragma once
// The recommended ggml Whisper models: the fixed table of six rows, where each file is downloaded from and
// the SHA-256 digest each download must match.
//
// Test builds may replace the rows with VOCARRA_TEST_MODEL_CATALOG=PATH, a JSON array of objects
//   {"id": "tiny", "filename": "ggml-tiny.bin", "size_mb": 75, "label": "Tiny",
//    "url": "http://127.0.0.1:PORT/ggml-tiny.bin", "sha256": "<64 lower-case hex digits>"}
// ("size_mb", "label" and "sha256" may be left out: 0, the id, none). A file that cannot be read gives an
// empty table (and a diagnostic), never the real download addresses.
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
// TO FILL before release, together with the digests. While it is empty no recommended model can be
// downloaded (see model_download_refusal).
inline constexpr std::string_view MODEL_REVISION = "";

struct RecommendedRow {
  std::string_view id;
  std::string_view filename;
  std::uint64_t size_mb;
  std::string_view label;
  // SHA-256 of the file at MODEL_REVISION, 64 lower-case hexadecimal characters.
  // TO FILL before release. A row without a well-formed digest is refused by download_model before anything
  // is fetched; a download is never accepted without a digest match.
  std::string_view sha256;
};

inline constexpr std::array<RecommendedRow, 6> RECOMMENDED_MODELS = {{
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", 1500,
     "Large v3 Turbo (recommended for dictation — fast + accurate)", ""},
    {"large-v3", "ggml-large-v3.bin", 3094, "Large v3 (highest accuracy, ~6x slower than turbo)", ""},
    {"medium", "ggml-medium.bin", 1530, "Medium (balanced)", ""},
    {"small", "ggml-small.bin", 488, "Small (lightweight)", ""},
    {"base", "ggml-base.bin", 142, "Base (low resource)", ""},
    {"tiny", "ggml-tiny.bin", 75, "Tiny (smallest, fastest, lowest accuracy)", ""},
}};

// {base}/whisper.cpp/resolve/{revision}/{file name}.
std::string model_url(std::string_view filename);

// True for exactly 64 lower-case hexadecimal characters.
bool is_sha256_hex(std::string_view text);

// The rows a build offers, in order, each with its address and digest (installed false, no path).
struct ModelCatalog {
  std::vector<RecommendedModel> rows;
  const RecommendedModel* find(std::string_view id) const;
};

// The six rows of RECOMMENDED_MODELS.
ModelCatalog recommended_catalog();

// Reads a catalog file of the form described at the top.
std::expected<ModelCatalog, std::string> load_catalog_file(const std::filesystem::path& path);

// The catalog in use: the recommended rows, or in test builds the VOCARRA_TEST_MODEL_CATALOG file (read
// once). Tests may install another.
ModelCatalog model_catalog();
void set_model_catalog(ModelCatalog catalog);

// The row with its address, or none.
std::optional<RecommendedModel> find_recommended_model(std::string_view id);

// Why a row may not be downloaded (no usable digest or revision), or none when it may.
std::optional<std::string> model_download_refusal(const RecommendedModel& row);

}  // namespace setup
