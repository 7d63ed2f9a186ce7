/*
 * Model lists are built from a fresh folder listing at every call and never cached, so a file
 * added or removed shows up at the next call. The installed check matches against the path text
 * that the listing itself produces.
 */
#include <algorithm>
#include <cstdlib>

#include "store/models.hpp"
#include "store/storage.hpp"

namespace setup {

std::filesystem::path models_dir() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (const char* v = std::getenv(var); v != nullptr) return std::filesystem::path(v) / "whisper-models";
  }
  return std::filesystem::path("whisper-models");
}

std::vector<ModelInfo> list_models_in(const std::filesystem::path& dir) {
  std::vector<ModelInfo> out;
  auto entries = storage::read_dir_entries(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // Only the last extension counts and case matters: "a.bin" is kept, while "a.bin.tmp" and
    // "a.BIN" are passed over.
    if (e.path.extension() != ".bin") continue;
    out.push_back(ModelInfo{storage::path_text(e.path), storage::path_text(e.path.filename()), e.size});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelInfo& a, const ModelInfo& b) { return a.filename < b.filename; });
  return out;
}

bool is_model_installed(const std::filesystem::path& dir, std::string_view path_text) {
  auto models = list_models_in(dir);
  return std::any_of(models.begin(), models.end(), [&](const ModelInfo& m) { return m.path == path_text; });
}

}  // namespace setup
