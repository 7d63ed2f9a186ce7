#pragma once
// Files dropped onto the window: their canonical paths become openable through ipc::authorize_path.
#include <string>
#include <vector>

#include "app/state.hpp"

namespace desktop {

// For each path in order: resolve it to its canonical form (skipped when that fails) and keep it when it is
// a regular file (folders are skipped). The caller holds the set's mutex.
void remember_dropped_paths(const std::vector<std::string>& paths, DroppedPaths& dropped);

// The same on the application state's set, taking its mutex for the whole drop.
void remember_dropped_paths(AppState& state, const std::vector<std::string>& paths);

}  // namespace desktop
