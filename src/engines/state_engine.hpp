#pragma once
// The engine routines around the local server: the start when the account turns signed in, the shutdown at
// sign-out, the readiness watch of each start, the wait a transcription makes for a usable server, and the
// settings-update hooks that switch between the local and the cloud engine.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "records/status.hpp"
#include "runtime/channel.hpp"
#include "app/state.hpp"

class AppHandle;

namespace state {

inline constexpr std::string_view kEngineNotRunning = "The local Whisper engine isn't running";
inline constexpr std::string_view kEngineStarting = "The local Whisper engine is still starting. Try again in a moment.";
inline constexpr std::string_view kStoppedWhileStarting =
    "Local Whisper engine stopped while starting. Check the model file and try restarting the app.";
inline constexpr std::string_view kNeverReady =
    "Local Whisper engine started but never became ready. Check the model file and try restarting the app.";

// Takes the child lock and stops the server.
void stop_server_locked(AppState& state);

// Sign-out and going offline: ends a running recording (kept, to be transcribed again later), then stops
// the server under the child lock and clears the ready flag once more.
void shutdown_engines(AppHandle& app, AppState& state);

// Runs when the account turns signed in: starts the microphone probe on a thread of its own while the
// microphone flag is unchecked, and starts the local engine unless the cloud is chosen or a server is
// already held. Failures are logged.
void start_engine_on_sign_in(AppHandle& app, AppState& state);

// The endpoint of a usable server, waiting (up to the configured 30 s) while one is starting.
std::expected<ServerEndpoint, std::string> wait_for_engine(AppState& state, std::stop_token stop = {});

// The readiness watch of one start (run as a task): waits for the port, publishes the endpoint, polls
// /health, and reports a start that failed with "server:start_failed". Touches the state only while the
// child it was started for is still the current one.
void watch_server_start(std::optional<rt::OneshotReceiver<std::uint16_t>> port, std::shared_ptr<AppState> state,
                        pid_t pid, std::uint64_t serial, AppHandle& app, std::string token,
                        std::stop_token stop = {});

// Under the child lock: when the current child is (pid, serial), publish the endpoint / the poll's result.
bool set_endpoint_if_current(AppState& state, pid_t pid, std::uint64_t serial, const ServerEndpoint& endpoint);
bool set_ready_if_current(AppState& state, pid_t pid, std::uint64_t serial, bool ready);
// Under the child lock: stops the server only when the current child is (pid, serial), and then keeps
// `failure` (when given) as the last failed start, in the same step.
bool stop_server_if_current(AppState& state, pid_t pid, std::uint64_t serial, std::string_view failure = {});

// The ready flag, the endpoint's port (0 without one) and what the last start left behind, read together
// under the ready mutex.
ServerStatus server_status(AppState& state);

// The recording session hands the engines its "end a running recording" step; until it is installed the
// shutdown only stops the server.
using ReleaseRecording = std::function<void(AppHandle&, AppState&)>;
void set_release_recording(ReleaseRecording fn);

// A shared owner of `state` for work that outlives the caller (a task, a thread).
std::shared_ptr<AppState> shared_state(AppHandle& app, AppState& state);

// Start-up: installs the engines' steps where other areas call them: the cloud key update and the local
// server's stop and start into the settings-update hooks (leaving the other hooks as they are), and the
// engine start and shutdown into the account code's engine hooks.
void install_engine_hooks();

}  // namespace state
