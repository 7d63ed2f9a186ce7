/*
 * Starts, watches, waits for and stops the local server on behalf of the account, the settings and
 * the transcriptions. The watch of a start publishes port and token as the endpoint and then the
 * outcome of the readiness poll, while wait_for_engine reads both and may poll by itself. Child,
 * endpoint and ready flag have a mutex each; where these locks nest, the child lock comes first
 * and the ready lock goes outside the endpoint lock. The `_if_current` functions keep a watch from
 * writing over the state of a later child.
 */
#include "engines/state_engine.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "audio/worker.hpp"
#include "app/auth_config.hpp"
#include "engines/groq_key.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "runtime/task.hpp"
#include "app/state_settings.hpp"
#include "engines/server.hpp"
#include "engines/start_failure.hpp"

namespace state {

namespace {

std::mutex g_release_m;
ReleaseRecording g_release;

// The sign-in start and the start for a model that turned up may run at once; one of them starts the
// server and the other then finds it held.
std::mutex g_engine_start_m;

void emit_start_failed(AppHandle& app, std::string_view text) {
  // A failure to emit changes nothing.
  (void)app.emit("server:start_failed", nlohmann::json(std::string(text)).dump());
}

}  // namespace

// Asks the state itself for an owner first, then the app, whose state counts only if it is this
// very object. The borrowed pointer of the last line keeps nothing alive, so there the caller must
// outlive the work.
std::shared_ptr<AppState> shared_state(AppHandle& app, AppState& state) {
  if (auto owned = state.weak_from_this().lock()) return owned;
  if (auto managed = app.state(); managed.get() == &state) return managed;
  // A state that nobody owns through a shared pointer (never the case in the program): borrowed.
  return std::shared_ptr<AppState>(std::shared_ptr<AppState>(), &state);
}

void set_release_recording(ReleaseRecording fn) {
  std::lock_guard lock(g_release_m);
  g_release = std::move(fn);
}

void stop_server_locked(AppState& state) {
  std::lock_guard lock(state.server_child_m);
  whisper::stop_server(state);
}

void shutdown_engines(AppHandle& app, AppState& state) {
  ReleaseRecording release;
  {
    std::lock_guard lock(g_release_m);
    // Copied out so that the step runs without g_release_m, which it would otherwise hold for as
    // long as ending a recording takes.
    release = g_release;
  }
  if (release) release(app, state);
  stop_server_locked(state);
  std::lock_guard lock(state.server_ready_m);
  state.server_ready = false;
}

void start_engine_on_sign_in(AppHandle& app, AppState& state) {
  bool unchecked = false;
  {
    std::lock_guard lock(state.mic_m);
    unchecked = state.mic == MicAccess::unchecked;
  }
  if (unchecked) {
    auto owned = shared_state(app, state);
    try {
      // A std::thread that cannot be started throws; catching it here lets the engine start below
      // go on without the probe.
      std::thread([owned] { audio::initial_mic_probe(*owned); }).detach();
    } catch (const std::system_error& e) {
      diag::linef("[mic] could not start the microphone probe: {}", e.what());
    }
  }
  {
    std::shared_lock lock(state.settings_m);
    if (uses_cloud(state.settings)) return;
  }
  // Held from the check to the end of the start. The child lock is released in between, so this
  // mutex is what stops both callers from finding no child and starting one each.
  std::lock_guard start_lock(g_engine_start_m);
  {
    std::lock_guard lock(state.server_child_m);
    if (state.server_child) return;
  }
  if (auto started = whisper::start_server(app, state); !started) diag::linef("[server] {}", started.error());
}

std::expected<ServerEndpoint, std::string> wait_for_engine(AppState& state, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  const auto config = whisper::server_config();
  const auto deadline = clock::now() + config.engine_wait;
  // Each pass takes a fresh look: a ready endpoint is returned at once, an unready one is polled
  // for the time left, and with no endpoint yet the loop pauses and looks again until the
  // deadline.
  while (true) {
    std::optional<ServerEndpoint> endpoint;
    bool ready = false;
    {
      std::lock_guard ready_lock(state.server_ready_m);
      ready = state.server_ready;
      std::shared_lock lock(state.server_endpoint_m);
      endpoint = state.server_endpoint;
    }
    if (endpoint && ready) return *endpoint;
    if (endpoint) {
      // Rounded up, so 0.4 ms left still counts as 1 ms, and held at zero once the deadline has
      // passed.
      auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()),
                           std::chrono::milliseconds(0));
      if (!whisper::wait_until_ready(*endpoint, left, stop)) return std::unexpected(std::string(kEngineStarting));
      {
        // Only the server that was polled may be marked ready: a restart in between brings a new token.
        std::lock_guard ready_lock(state.server_ready_m);
        std::shared_lock lock(state.server_endpoint_m);
        if (state.server_endpoint && state.server_endpoint->token == endpoint->token) {
          state.server_ready = true;
          // A server that turned ready after all leaves no failure behind for the page.
          state.server_start_error.reset();
        }
      }
      return *endpoint;
    }
    bool has_child = false;
    {
      std::lock_guard lock(state.server_child_m);
      has_child = static_cast<bool>(state.server_child);
    }
    // Without a child no port can be expected, so this fails at once instead of using up the wait.
    if (!has_child) return std::unexpected(std::string(kEngineNotRunning));
    if (clock::now() >= deadline) return std::unexpected(std::string(kEngineStarting));
    if (!rt::sleep_for(stop, config.engine_wait_pause)) return std::unexpected(std::string(kEngineStarting));
  }
}

bool set_endpoint_if_current(AppState& state, pid_t pid, std::uint64_t serial, const ServerEndpoint& endpoint) {
  std::lock_guard child_lock(state.server_child_m);
  // The system may give a later child the same pid, so the serial has to match too.
  if (!state.server_child || state.server_child->pid != pid || state.server_child->serial != serial) return false;
  {
    // This lock ends with its block, before the ready lock is taken: readers nest the two with the
    // ready lock outside, and the opposite nesting here could deadlock with them.
    std::unique_lock lock(state.server_endpoint_m);
    state.server_endpoint = endpoint;
  }
  std::lock_guard lock(state.server_ready_m);
  state.server_ready = false;
  return true;
}

// The result tells whether the child was still current, not whether the server is ready: storing
// `false` for the current child returns true.
bool set_ready_if_current(AppState& state, pid_t pid, std::uint64_t serial, bool ready) {
  std::lock_guard child_lock(state.server_child_m);
  if (!state.server_child || state.server_child->pid != pid || state.server_child->serial != serial) return false;
  std::lock_guard lock(state.server_ready_m);
  state.server_ready = ready;
  return true;
}

bool stop_server_if_current(AppState& state, pid_t pid, std::uint64_t serial, std::string_view failure) {
  std::lock_guard child_lock(state.server_child_m);
  if (!state.server_child || state.server_child->pid != pid || state.server_child->serial != serial) return false;
  // The child lock is already held, so stop_server_locked, which takes it again, cannot be used.
  // The failure is written after the stop because a stop ends the life of an earlier one.
  whisper::stop_server(state);
  if (!failure.empty()) record_start_failure(state, failure);
  return true;
}

void watch_server_start(std::optional<rt::OneshotReceiver<std::uint16_t>> port, std::shared_ptr<AppState> state,
                        pid_t pid, std::uint64_t serial, AppHandle& app, std::string token, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  const auto config = whisper::server_config();
  const auto started = clock::now();
  // One deadline covers both phases: with a start time of 10 s, say, a port that comes after 3 s
  // leaves 7 s for the poll.
  const auto deadline = started + config.start_timeout;

  // The port, if it comes within the start time. The wait is cut in slices so that a stop ends it.
  std::optional<std::uint16_t> got;
  // Without a receiver `got` stays empty and the code goes straight to the stop at the end.
  if (port) {
    while (!got) {
      if (stop.stop_requested()) return;
      auto now = clock::now();
      if (now >= deadline) break;
      auto slice = std::min<clock::duration>(deadline - now, std::chrono::milliseconds(100));
      got = port->recv_for(slice);
      if (!got && port->is_finished()) break;  // the output ended without a listening line
    }
  }

  if (got) {
    const ServerEndpoint endpoint{token, *got};
    if (!set_endpoint_if_current(*state, pid, serial, endpoint)) return;
    auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()),
                         std::chrono::milliseconds(0));
    const bool ready = whisper::wait_until_ready(endpoint, left, stop);
    // A stop also ends the poll, and must not be reported as a server that never became ready.
    if (stop.stop_requested()) return;
    // The order matters: the poll's result is stored first, and the event goes out only if the
    // failure was recorded for the same child, so the page is not told of a start that has been
    // replaced.
    if (set_ready_if_current(*state, pid, serial, ready) && !ready &&
        record_start_failure_if_current(*state, pid, serial, kNeverReady)) {
      // The server stays up: a later request may still find it ready.
      diag::line("whisper-server never became ready");
      emit_start_failed(app, kNeverReady);
    }
    return;
  }

  if (stop.stop_requested()) return;
  if (stop_server_if_current(*state, pid, serial, kStoppedWhileStarting)) {
    diag::line("whisper-server stopped before it listened");
    emit_start_failed(app, kStoppedWhileStarting);
  }
}

ServerStatus server_status(AppState& state) {
  ServerStatus s;
  std::lock_guard ready_lock(state.server_ready_m);
  s.ready = state.server_ready;
  std::shared_lock lock(state.server_endpoint_m);
  s.port = state.server_endpoint ? state.server_endpoint->port : 0;
  s.start_error = state.server_start_error;
  s.model_missing = state.server_model_missing;
  return s;
}

void install_engine_hooks() {
  auth::set_engine_hooks(auth::EngineHooks{
      [](AppHandle& app, AppState& s) { start_engine_on_sign_in(app, s); },
      [](AppHandle& app, AppState& s) { shutdown_engines(app, s); },
  });
  update_settings_hooks([](SettingsHooks& h) {
    h.apply_key = [](const std::optional<std::string>& sent, const std::optional<std::string>& held,
                     bool store_pending) -> std::expected<KeyChange, std::string> {
      auto applied = groq_key::apply_update_keeping_previous(sent, held, store_pending, platform::kAppIdentifier);
      if (!applied) return std::unexpected(applied.error());
      KeyChange change;
      change.held = std::move(applied->held);
      if (applied->before) {
        // The earlier entry is captured by value, since `applied` is gone by the time an undo may
        // run. Without an earlier entry `undo` stays unset.
        change.undo = [before = *applied->before] { groq_key::restore_entry(platform::kAppIdentifier, before); };
      }
      return change;
    };
    // Unlike stop_server_locked this takes no child lock, so the lock is left to the caller of the
    // hook.
    h.stop_server = [](AppState& s) { whisper::stop_server(s); };
    h.start_server = [](AppHandle& app, AppState& s) { return whisper::start_server(app, s); };
  });
}

}  // namespace state
