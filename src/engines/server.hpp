#pragma once
// The local engine: a whisper.cpp `whisper-server` child that we start on 127.0.0.1 with port 0, learn its
// real port from its standard output, poll until it answers /health, record in "whisper-server.pid" and
// stop again. The child, its endpoint and the ready flag live in AppState (child lock, then ready mutex, then
// endpoint lock); the routines that hold the engine's life together are in state_engine.hpp.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"

class AppHandle;

// The running server process. `serial` tells two starts apart even if the system hands out a process id
// again, so a late watch of an older start can never touch a newer child.
struct ServerChild {
  platform::Child process;
  pid_t pid = -1;
  std::uint64_t serial = 0;
  // The readiness watch of this start; a stop ends it at once instead of letting it poll a dead server.
  rt::TaskHandle watch;
};

namespace whisper {

inline constexpr std::string_view kServerName = "whisper-server";
inline constexpr std::string_view kPidFileName = "whisper-server.pid";
inline constexpr std::string_view kListeningPrefix = "whisper server listening at http://127.0.0.1:";

// Where the executable is found and how long each step may take. Tests install short timings and a
// stand-in executable.
struct ServerConfig {
  // The copy shipped beside the program; empty means lib::sidecar_path("whisper-server").
  std::function<std::optional<std::filesystem::path>()> sidecar;
  // Tried in order when there is no sidecar; each is taken when its metadata can be read.
  std::vector<std::filesystem::path> installed_paths = {"/opt/homebrew/bin/whisper-server",
                                                       "/usr/local/bin/whisper-server"};
  // From the spawn until the port line and the first healthy answer.
  std::chrono::milliseconds start_timeout{120'000};
  std::chrono::milliseconds health_request_timeout{300};
  std::chrono::milliseconds health_pause{200};
  // How long a transcription waits for a usable server, and how often it looks while there is no port.
  std::chrono::milliseconds engine_wait{30'000};
  std::chrono::milliseconds engine_wait_pause{200};
  // A killed server is reaped within this time; one that is not is left to the background reaper, so no
  // caller (the main thread included) ever waits longer.
  std::chrono::milliseconds reap_timeout{5'000};
  // Starts the readiness watch of a start; empty means rt::spawn. Tests put one here that cannot start.
  std::function<rt::TaskHandle(std::string name, std::function<void(std::stop_token)> fn)> spawn_watch;
};
void set_server_config(ServerConfig config);
ServerConfig server_config();

// The sidecar, else the first installed path whose metadata can be read, else
// "whisper-server is missing from this build and not installed via Homebrew".
std::expected<std::filesystem::path, std::string> locate_server_binary();

// 32 random bytes as 64 lower-case hexadecimal characters.
std::expected<std::string, std::string> make_server_token();

// Starts the server: -m model -l language -t threads --port 0 --host 127.0.0.1, the token in
// WHISPER_SERVER_TOKEN, standard output piped to us, standard error to /dev/null, in a process group of its
// own. Errors: the lookup's text, or "failed to spawn whisper-server: {e}".
std::expected<platform::Child, std::string> spawn_server_process(const std::string& model_path,
                                                                 const std::string& token,
                                                                 const std::string& language, std::uint8_t threads);

// The port of a listening line: after trimming, exactly the prefix, then an optional "+" and decimal digits
// forming 1..65535. Any other line answers nothing.
std::optional<std::uint16_t> parse_listening_line(std::string_view line);

// Starts the "whisper-server-output" thread, which owns the pipe: it sends the port of the first listening
// line, then reads and drops the rest of the output until the pipe closes. Without a port the sender is
// dropped unsent, so the receiver sees the end.
rt::OneshotReceiver<std::uint16_t> spawn_output_reader(platform::UniqueFd pipe);

// The process id in decimal, no line end. A failure is only logged.
void write_pid_file(const std::filesystem::path& path, pid_t pid);
// Start-up: deletes a pid file left by an earlier run; every error (its absence included) is ignored and no
// process is signalled.
void clear_stale_pid_file(const std::filesystem::path& path);

// Polls GET http://127.0.0.1:{port}/health with the bearer token until it answers 200 (true) or `allowed`
// is used up (false; zero allowed sends nothing). Also ends (false) when `stop` is requested.
bool wait_until_ready(const ServerEndpoint& endpoint, std::chrono::milliseconds allowed, std::stop_token stop = {});

// True when the configured model path is blank (after trimming) or names nothing whose metadata can be read
// (the path as stored): the start refuses it as "Local Whisper model is missing. Open Setup to install one.".
bool model_file_missing(const std::string& model_path);

// Starts a new server from the settings in `state`, replacing any current one; the readiness watch runs on
// as a task. Fails with the text the page shows; a failure (or the missing model) is also kept for
// server_status until the next start or stop.
std::expected<void, std::string> start_server(AppHandle& app, AppState& state);

// Ends the current server (bounded wait), clears the endpoint and the ready flag, deletes the pid file.
// Forgets what the last start left behind. The caller holds the child lock. Errors are swallowed.
void stop_server(AppState& state);

}  // namespace whisper
