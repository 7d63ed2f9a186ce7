/*
 * Filters dropped path texts down to canonical paths of existing regular files and inserts those
 * in a caller-locked or application-wide set.
 */
#include "desktop/drop.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace desktop {

void remember_dropped_paths(const std::vector<std::string>& paths, DroppedPaths& dropped) {
  for (const auto& text : paths) {
    // An embedded NUL would end the path early at the system call, so a different file could be
    // resolved.
    if (text.empty() || text.find('\0') != std::string::npos) continue;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(text), ec);
    if (ec) continue;
    if (!std::filesystem::is_regular_file(canonical, ec) || ec) continue;
    dropped.insert(std::move(canonical));
  }
}

void remember_dropped_paths(AppState& state, const std::vector<std::string>& paths) {
  std::lock_guard lock(state.dropped_paths_m);
  remember_dropped_paths(paths, state.dropped_paths);
}

}  // namespace desktop
