/*
 * Decides which paths from the page may be opened, and runs the two file-manager actions. A path
 * is first reduced to its canonical form, then compared with the allowed folders and last with the
 * set of dropped files. The folder and reveal actions check or prepare their target before calling
 * the opener they were given; the shorter overloads supply the platform's opener.
 */
#include "app/paths.hpp"

#include <system_error>

#include "app/app.hpp"
#include "platform/format.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "store/storage.hpp"

namespace fs = std::filesystem;

namespace ipc {

namespace {

std::unexpected<std::string> refused() { return std::unexpected(std::string(kNotDropped)); }

}  // namespace

std::expected<fs::path, std::string> authorize_path(const std::vector<fs::path>& roots, std::mutex& dropped_m,
                                                    const DroppedPaths& dropped, std::string_view path) {
  // A NUL would cut the name the system sees short of the one we were given.
  if (path.empty() || path.find('\0') != std::string_view::npos) return refused();

  std::error_code ec;
  // Resolves links and ".." before any comparison, so a link inside an allowed folder that points
  // elsewhere is judged by its target. A path that does not exist fails here.
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return refused();
  if (!fs::is_regular_file(canonical, ec) || ec) return refused();

  // Roots are resolved as well, because a root reached through a link would otherwise not match
  // the canonical file path.
  for (const auto& root : roots) {
    std::error_code rec;
    fs::path canonical_root = fs::canonical(root, rec);
    if (rec) continue;
    if (storage::path_is_inside(canonical, canonical_root)) return canonical;
  }

  // Locked only now, so slow file-system calls do not hold up other users of the dropped set. The
  // lookup uses the canonical path, so entries must be stored in that form to match.
  std::lock_guard lock(dropped_m);
  if (dropped.contains(canonical)) return canonical;
  return refused();
}

std::expected<fs::path, std::string> authorize_path(AppState& state, std::string_view path) {
  return authorize_path(state.audio_roots, state.dropped_paths_m, state.dropped_paths, path);
}

std::expected<void, std::string> open_recordings_folder(AppHandle& app, const fs::path& folder, const OpenFn& open) {
  // The folder must exist before it is opened; if creation fails, `open` is not called.
  if (auto made = platform::create_private_dir(folder); !made) {
    return std::unexpected(fmtx::format("Couldn't create the folder: {}", made.error()));
  }
  if (auto opened = open(folder); !opened) {
    return std::unexpected(fmtx::format("Couldn't open the folder: {}", opened.error()));
  }
  return {};
}

std::expected<void, std::string> open_recordings_folder(AppHandle& app, const fs::path& folder) {
  return open_recordings_folder(app, folder, [](const fs::path& p) { return platform::open_path(p); });
}

std::expected<void, std::string> reveal_audio_file(AppHandle& app, const fs::path& file, const OpenFn& reveal) {
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec) || ec) return std::unexpected(std::string(kAudioMissing));
  // The file can vanish after the check above, in which case this reports the system's message
  // rather than kAudioMissing.
  fs::path canonical = fs::canonical(file, ec);
  if (ec) return std::unexpected(fmtx::format("Couldn't show the file: {}", ec.message()));
  if (auto shown = reveal(canonical); !shown) {
    return std::unexpected(fmtx::format("Couldn't show the file: {}", shown.error()));
  }
  return {};
}

std::expected<void, std::string> reveal_audio_file(AppHandle& app, const fs::path& file) {
  return reveal_audio_file(app, file, [](const fs::path& p) { return platform::reveal_file(p); });
}

}  // namespace ipc
