/*
 * Builds the list of downloadable models and keeps one shared copy of it for the process. The rows
 * come from the compiled-in table or, in builds with VOCARRA_TEST_HOOKS, from a JSON file whose
 * entries are checked before use. The first call to model_catalog fills the shared copy through
 * starting_catalog unless set_model_catalog came earlier. Readers get copies, so a later
 * replacement does not change what they hold.
 */
#include "engines/model_catalog.hpp"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "store/vault.hpp"

namespace setup {

namespace {

// A bare file name ending in ".bin": what the models folder may be joined with.
bool is_bare_model_name(std::string_view name) {
  // More than four characters means ".bin" alone is refused while "a.bin" passes. Separators of
  // both kinds and an embedded NUL are refused because they could make the joined path name
  // something else.
  return name.size() > 4 && name.ends_with(".bin") && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::mutex g_m;
// Empty until first use; read and written only under g_m.
std::optional<ModelCatalog> g_catalog;

}  // namespace

ModelCatalog starting_catalog() {
#ifdef VOCARRA_TEST_HOOKS
  // An empty variable counts as unset and leads to the closed-port rows, whereas a file that fails
  // to load leads to no rows at all.
  if (const char* v = std::getenv("VOCARRA_TEST_MODEL_CATALOG"); v != nullptr && *v != '\0') {
    auto loaded = load_catalog_file(v);
    if (loaded) return std::move(*loaded);
    diag::linef("[setup] VOCARRA_TEST_MODEL_CATALOG is unusable ({}); no models are offered", loaded.error());
    return ModelCatalog{};
  }
  // Without a stand-in catalog the rows are the recommended ones, fetched from a closed local port.
  ModelCatalog closed = recommended_catalog();
  for (auto& row : closed.rows) {
    row.url = fmtx::format("{}/whisper.cpp/resolve/{}/{}", platform::http::kTestClosedUrl, MODEL_REVISION, row.filename);
  }
  return closed;
#else
  return recommended_catalog();
#endif
}

std::string model_url(std::string_view filename) {
  return fmtx::format("{}/whisper.cpp/resolve/{}/{}", MODEL_DOWNLOAD_BASE, MODEL_REVISION, filename);
}

// The pointer refers into `rows`, so it is valid only while this catalog lives and its rows are
// not changed. An unknown id gives null.
const RecommendedModel* ModelCatalog::find(std::string_view id) const {
  for (const auto& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

ModelCatalog recommended_catalog() {
  ModelCatalog c;
  for (const auto& row : RECOMMENDED_MODELS) {
    RecommendedModel m;
    m.id = row.id;
    m.filename = row.filename;
    m.size_mb = row.size_mb;
    m.url = model_url(row.filename);
    m.label = row.label;
    m.sha256 = row.sha256;
    c.rows.push_back(std::move(m));
  }
  return c;
}

std::expected<ModelCatalog, std::string> load_catalog_file(const std::filesystem::path& path) {
  auto bytes = vault::read_raw(path);  // close-on-exec, like every descriptor of ours
  if (!bytes) return std::unexpected(fmtx::format("cannot read {}", path.string()));
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an array and
  // so ends in the error below.
  nlohmann::json j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!j.is_array()) return std::unexpected(std::string("the catalog must be a JSON array of model objects"));
  ModelCatalog c;
  for (const auto& item : j) {
    if (!item.is_object()) return std::unexpected(std::string("a catalog entry is not an object"));
    // A field of the wrong type is treated like an absent one.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    RecommendedModel m;
    auto id = text("id");
    auto filename = text("filename");
    auto url = text("url");
    if (!id || !filename || !url) return std::unexpected(std::string("a catalog entry lacks id, filename or url"));
    if (!is_bare_model_name(*filename)) {
      return std::unexpected(std::string("a catalog file name must be a bare name ending in .bin"));
    }
    m.id = *id;
    m.filename = *filename;
    m.url = *url;
    m.label = text("label").value_or(*id);
    // A missing digest becomes an empty string, which the 64-character check then refuses.
    m.sha256 = text("sha256").value_or(std::string());
    if (!is_sha256_hex(m.sha256)) return std::unexpected(std::string("a catalog entry lacks a valid sha256"));
    // Only a non-negative integer is taken: 75 is used, while -75, 75.5 or "75" leaves the field
    // at its default without failing the entry.
    if (auto it = item.find("size_mb"); it != item.end() && it->is_number_unsigned()) m.size_mb = it->get<std::uint64_t>();
    c.rows.push_back(std::move(m));
  }
  return c;
}

ModelCatalog model_catalog() {
  std::lock_guard lock(g_m);
  // Runs with g_m held, so starting_catalog and what it calls must not come back to model_catalog
  // or set_model_catalog: the mutex is not recursive.
  if (!g_catalog) g_catalog = starting_catalog();
  return *g_catalog;
}

void set_model_catalog(ModelCatalog catalog) {
  std::lock_guard lock(g_m);
  g_catalog = std::move(catalog);
}

std::optional<RecommendedModel> find_recommended_model(std::string_view id) {
  ModelCatalog c = model_catalog();
  // `row` points into the local copy, so the row itself is copied out before that copy is
  // destroyed.
  if (const auto* row = c.find(id)) return *row;
  return std::nullopt;
}

}  // namespace setup
