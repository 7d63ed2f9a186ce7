/*
 * Keeps the two marks that a start of the local server leaves in AppState, an error text and a
 * missing-model flag, both guarded by server_ready_m. The setters write both fields, so one mark
 * replaces the other. The last function reads the flag to decide whether a model that has turned
 * up should start the engine.
 */
#include "engines/start_failure.hpp"

#include <mutex>

#include "app/state_settings.hpp"
#include "engines/server.hpp"
#include "engines/state_engine.hpp"
#include "platform/log.hpp"
#include "runtime/task.hpp"

namespace state {

void clear_start_failure(AppState& state) {
  std::lock_guard lock(state.server_ready_m);
  state.server_start_error.reset();
  state.server_model_missing = false;
}

void record_start_failure(AppState& state, std::string_view text) {
  std::lock_guard lock(state.server_ready_m);
  state.server_start_error = std::string(text);
  state.server_model_missing = false;
}

void record_model_missing(AppState& state) {
  std::lock_guard lock(state.server_ready_m);
  state.server_start_error.reset();
  state.server_model_missing = true;
}

bool record_start_failure_if_current(AppState& state, pid_t pid, std::uint64_t serial, std::string_view text) {
  // Held over the check and the write, so the child cannot be swapped in between; the ready mutex
  // is the inner one of the two.
  std::lock_guard child_lock(state.server_child_m);
  if (!state.server_child || state.server_child->pid != pid || state.server_child->serial != serial) return false;
  record_start_failure(state, text);
  return true;
}

void start_engine_if_model_arrived(AppHandle& app, AppState& state) {
  {
    std::lock_guard lock(state.server_ready_m);
    if (!state.server_model_missing) return;
  }
  if (!state.auth.state.is_signed_in()) return;
  {
    std::shared_lock lock(state.settings_m);
    if (uses_cloud(state.settings) || whisper::model_file_missing(state.settings.model_path)) return;
  }
  {
    std::lock_guard lock(state.server_child_m);
    if (state.server_child) return;
  }
  // The start may end an old child and spawn a new one; that never runs on the caller's thread.
  auto owned = shared_state(app, state);
  // The checks above have let go of their locks, so the task repeats the cloud and child checks
  // itself; `owned` keeps the state alive for it.
  auto task = rt::spawn("engine-start", [owned, &app](std::stop_token) { start_engine_on_sign_in(app, *owned); });
  if (!task) diag::line("[server] could not start the local engine for the new model");
}

}  // namespace state
