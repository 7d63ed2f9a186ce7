#include "engines/server.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/lib.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "runtime/task.hpp"
#include "engines/start_failure.hpp"
#include "engines/state_engine.hpp"
#include "store/storage.hpp"
#include "platform/text_ws.hpp"

namespace whisper {

namespace {

std::mutex g_config_m;
ServerConfig g_config;

std::atomic<std::uint64_t> g_next_serial{1};

bool metadata_readable(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (s.empty() || s.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(s.c_str(), &st) == 0;
}

// Ends the child held in `state` (bounded wait) and forgets it. The caller holds the child lock.
void end_child(AppState& state, std::chrono::milliseconds reap_timeout) {
  std::shared_ptr<ServerChild> child = std::move(state.server_child);
  state.server_child.reset();
  if (!child) return;
  child->watch.abort();
  // Errors of the kill and of the wait change nothing: the child entry is gone either way, and a process
  // that was not reaped in time is reaped in the background when its handle is dropped.
  (void)child->process.kill_and_wait(reap_timeout);
}

void remove_pid_file(const AppState& state) {
  std::error_code ec;
  std::filesystem::remove(state.data_dir / std::string(kPidFileName), ec);
}

constexpr std::string_view kStartFailed = "Local Whisper engine failed to start: {}. Open Setup to verify whisper-cpp is installed.";
constexpr std::string_view kSignIn = "Sign in to start the local engine.";
constexpr std::string_view kModelMissing = "Local Whisper model is missing. Open Setup to install one.";

}  // namespace

void set_server_config(ServerConfig config) {
  std::lock_guard lock(g_config_m);
  g_config = std::move(config);
}

ServerConfig server_config() {
  std::lock_guard lock(g_config_m);
  return g_config;
}

std::expected<std::filesystem::path, std::string> locate_server_binary() {
  const ServerConfig config = server_config();
  std::optional<std::filesystem::path> sidecar =
      config.sidecar ? config.sidecar() : lib::sidecar_path(kServerName);
  if (sidecar) return *sidecar;
  for (const auto& p : config.installed_paths) {
    if (metadata_readable(p)) return p;
  }
  return std::unexpected(std::string("whisper-server is missing from this build and not installed via Homebrew"));
}

std::expected<std::string, std::string> make_server_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto r = platform::fill_random(bytes); !r) return std::unexpected(r.error());
  return lib::hex_encode(bytes);
}

std::expected<platform::Child, std::string> spawn_server_process(const std::string& model_path,
                                                                 const std::string& token,
                                                                 const std::string& language, std::uint8_t threads) {
  auto binary = locate_server_binary();
  if (!binary) return std::unexpected(binary.error());
  platform::SpawnOptions o;
  o.argv = {binary->string(), "-m", model_path, "-l", language, "-t", std::to_string(threads),
            "--port", "0", "--host", "127.0.0.1"};
  o.env = {{"WHISPER_SERVER_TOKEN", token}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Null;
  // whisper-server may start helpers of its own; a kill ends the whole group. A handle dropped without a
  // stop (the state going away) still ends the process.
  o.new_process_group = true;
  o.kill_on_drop = true;
  // A program that dies without stopping it (a crash, kill -9) must not leave it running with a model loaded.
  o.end_with_parent = true;
  auto child = platform::spawn(o);
  if (!child) return std::unexpected(fmtx::format("failed to spawn whisper-server: {}", child.error()));
  return std::move(*child);
}

std::optional<std::uint16_t> parse_listening_line(std::string_view line) {
  line = text::trim_view(line);
  if (!line.starts_with(kListeningPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kListeningPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros are allowed; anything that does not fit 16 bits is refused.
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  if (rest.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

rt::OneshotReceiver<std::uint16_t> spawn_output_reader(platform::UniqueFd pipe) {
  auto [tx, rx] = rt::oneshot<std::uint16_t>();
  try {
    std::thread([fd = std::move(pipe), tx = std::move(tx)]() mutable {
      rt::set_thread_name("whisper-server-output");
      try {
        platform::LineReader reader(std::move(fd), 8192);
        bool sent = false;
        while (!sent) {
          auto line = reader.next();
          if (!line || !*line) break;  // a read error or the end, without a port
          if (auto port = parse_listening_line(**line)) {
            tx.send(*port);
            sent = true;
          }
        }
        if (!sent) tx = rt::OneshotSender<std::uint16_t>();  // the watch sees the end at once
        // The rest of the output is read and dropped, so the server never blocks on a full pipe.
        std::array<char, 8192> buf;
        while (true) {
          auto n = platform::read_some(reader.fd(), buf);
          if (!n || *n == 0) break;
        }
      } catch (...) {
        // Nothing escapes the thread; the receiver sees the end when the sender goes.
      }
    }).detach();
  } catch (const std::system_error& e) {
    diag::linef("[server] could not read whisper-server output: {}", e.what());
  }
  return std::move(rx);
}

void write_pid_file(const std::filesystem::path& path, pid_t pid) {
  if (auto r = storage::write_file_atomic(path, std::to_string(pid)); !r) {
    diag::linef("[server] could not record whisper-server pid: {}", r.error());
  }
}

void clear_stale_pid_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool wait_until_ready(const ServerEndpoint& endpoint, std::chrono::milliseconds allowed, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  const ServerConfig config = server_config();
  const auto begun = clock::now();
  if (allowed <= std::chrono::milliseconds(0)) return false;
  platform::http::Client client;
  platform::http::Request r;
  r.url = fmtx::format("http://127.0.0.1:{}/health", endpoint.port);
  r.headers = {{"Authorization", "Bearer " + endpoint.token}};
  r.connect_timeout = config.health_request_timeout;
  r.total_timeout = config.health_request_timeout;
  r.max_response_bytes = 64u << 10;
  r.no_proxy = true;
  r.stop = stop;
  while (clock::now() - begun < allowed) {
    if (stop.stop_requested()) return false;
    auto res = client.perform(r);
    if (res && res->status == 200) return true;
    if (!rt::sleep_for(stop, config.health_pause)) return false;
  }
  return false;
}

bool model_file_missing(const std::string& model_path) {
  return text::is_blank(model_path) || !metadata_readable(model_path);
}

std::expected<void, std::string> start_server(AppHandle& app, AppState& state) {
  // 1. Only a signed-in account runs the local engine.
  if (!state.auth.state.is_signed_in()) return std::unexpected(std::string(kSignIn));

  // 2-3. What to start it with.
  std::string model_path, language;
  std::uint8_t threads = 0;
  {
    std::shared_lock lock(state.settings_m);
    model_path = state.settings.model_path;
    language = state.settings.language;
    threads = state.settings.threads;
  }
  if (model_file_missing(model_path)) {
    {
      // Nothing changes for a server that still runs; only a start that leaves none waits for a model.
      std::lock_guard child_lock(state.server_child_m);
      if (!state.server_child) state::record_model_missing(state);
    }
    return std::unexpected(std::string(kModelMissing));
  }

  // 4-5. Not ready until the new server says so; a fresh token for it.
  {
    std::lock_guard lock(state.server_ready_m);
    state.server_ready = false;
  }
  auto token = make_server_token();
  if (!token) {
    std::string failed = fmtx::format(kStartFailed, token.error());
    state::record_start_failure(state, failed);
    return std::unexpected(failed);
  }

  const ServerConfig config = server_config();
  std::optional<rt::OneshotReceiver<std::uint16_t>> port;
  pid_t pid = -1;
  std::uint64_t serial = 0;
  {
    // 6-10. The child lock is held from ending the old server until the new one is recorded.
    std::lock_guard child_lock(state.server_child_m);
    if (state.server_child) {
      end_child(state, config.reap_timeout);
      // The old process is gone: its pid file must not outlive it, whatever happens to the new start.
      remove_pid_file(state);
    }
    {
      std::unique_lock lock(state.server_endpoint_m);
      state.server_endpoint.reset();
    }
    {
      // A wait that polled the old server may have set the flag after step 4.
      std::lock_guard lock(state.server_ready_m);
      state.server_ready = false;
    }
    // What the old start left behind is over; only this start's outcome counts from here.
    state::clear_start_failure(state);
    auto spawned = spawn_server_process(model_path, *token, language, threads);
    if (!spawned) {
      std::string failed = fmtx::format(kStartFailed, spawned.error());
      state::record_start_failure(state, failed);
      return std::unexpected(failed);
    }
    platform::UniqueFd out = spawned->take_stdout();
    if (out) port = spawn_output_reader(std::move(out));
    auto child = std::make_shared<ServerChild>(ServerChild{std::move(*spawned), -1, 0, {}});
    child->pid = child->process.pid();
    child->serial = g_next_serial.fetch_add(1);
    pid = child->pid;
    serial = child->serial;
    state.server_child = std::move(child);
    write_pid_file(state.data_dir / std::string(kPidFileName), pid);
  }

  // 11. A sign-out that raced the spawn wins; only the child started here is stopped, never a newer one.
  if (!state.auth.state.is_signed_in()) {
    state::stop_server_if_current(state, pid, serial);
    return std::unexpected(std::string(kSignIn));
  }
  auto owned = state::shared_state(app, state);
  // The task function must be copyable; the port receiver is not, so it travels in a shared box.
  auto port_box = std::make_shared<std::optional<rt::OneshotReceiver<std::uint16_t>>>(std::move(port));
  auto watch = [port_box, owned, pid, serial, &app, token = std::move(*token)](std::stop_token stop) mutable {
    state::watch_server_start(std::move(*port_box), std::move(owned), pid, serial, app, std::move(token), stop);
  };
  auto handle = config.spawn_watch ? config.spawn_watch("whisper-watch", std::move(watch))
                                   : rt::spawn("whisper-watch", std::move(watch));
  if (!handle) {
    // Nobody would ever learn its port or mark it ready: a server that can never be used is stopped.
    diag::line("[server] could not watch the whisper-server start");
    state::stop_server_if_current(state, pid, serial);
    return std::unexpected(fmtx::format(kStartFailed, "its start could not be watched"));
  }
  {
    std::lock_guard child_lock(state.server_child_m);
    if (state.server_child && state.server_child->serial == serial) {
      state.server_child->watch = handle;
    } else {
      handle.abort();  // already stopped or replaced
    }
  }
  return {};
}

void stop_server(AppState& state) {
  end_child(state, server_config().reap_timeout);
  {
    std::unique_lock lock(state.server_endpoint_m);
    state.server_endpoint.reset();
  }
  {
    std::lock_guard lock(state.server_ready_m);
    state.server_ready = false;
  }
  state::clear_start_failure(state);
  remove_pid_file(state);
}

}  // namespace whisper
