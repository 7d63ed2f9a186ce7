#pragma once
// What a start of the local server leaves behind for the page. The last failed start of the signed-in
// period stays in AppState (under the ready mutex) until the next start or stop, and server_status carries
// it, so a page that appears after the "server:start_failed" event (mounted later, or reloaded) still learns
// of it. A start that found no model file is kept apart from the failures: the engine then waits for a
// model, and one that turns up (a finished download, a setup check that finds it) starts it.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/state.hpp"

class AppHandle;

namespace state {

// Forgets what an earlier start left behind. The caller holds the child lock, or no lock.
void clear_start_failure(AppState& state);
// Keeps `text` as the last failed start (and clears the model flag). Same locking as above.
void record_start_failure(AppState& state, std::string_view text);
// Keeps that the last start found no model file.
void record_model_missing(AppState& state);
// Under the child lock: records `text` only while (pid, serial) is still the current child.
bool record_start_failure_if_current(AppState& state, pid_t pid, std::uint64_t serial, std::string_view text);

// When the last start of the local engine found no model file and the configured one is there now (and
// the account is signed in, the local engine chosen and no server held), runs the sign-in engine start on a
// task of its own; otherwise does nothing. Cheap: callers on the main thread may use it.
void start_engine_if_model_arrived(AppHandle& app, AppState& state);

}  // namespace state
