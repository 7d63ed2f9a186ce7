/*
 * Keeps one copy running per user: a launch either takes an exclusive file lock and becomes the
 * listener, or sends its arguments and working folder to the lock's holder over a Unix socket.
 * acquire_guarded picks the folder and calls acquire_instance, which alternates between trying the
 * lock and trying the hand-over until one works or time runs out. The socket listens as soon as
 * the lock is won, but launches are answered only once start_listening has begun the thread that
 * runs loop. The lock alone decides who is first; a socket file may be left over.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/format.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace shell {

namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// A launch sends this line and then one line of JSON; the running instance replies with kAck. Both
// ends must use the same texts, since any other greeting or reply is rejected.
constexpr std::string_view kGreeting = "vocarra-instance-1\n";
constexpr std::string_view kAck = "ok\n";
constexpr std::size_t kMaxMessage = 256 * 1024;
// How long the running instance waits for one launch's message.
constexpr auto kReadLimit = std::chrono::seconds(2);

std::string errno_text(int e) { return std::strerror(e); }

// The size must stay below the array's to leave room for the ending NUL. With Linux's 108 bytes, a
// folder of up to 93 fits: 93 + 1 for the slash + 13 for the name = 107.
bool fits_socket_path(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  return (dir / "instance.sock").native().size() < sizeof(addr.sun_path);
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmtx::format("cannot create {}: {}", dir, errno_text(errno)));
  }
  struct stat st{};
  // lstat does not follow links, so a link to a folder fails the next test even if its target
  // would pass.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmtx::format("cannot read {}: {}", dir, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmtx::format("{} is not a folder", dir));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmtx::format("{} belongs to another user", dir));
  // An existing folder with mode 0755 is narrowed to 0700. This follows the owner check, so
  // another user's folder is reported as such.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmtx::format("cannot restrict {}: {}", dir, errno_text(errno)));
  }
  return {};
}

// The path must have passed fits_socket_path: the copy, NUL included, has no length check of its
// own.
sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed each round so that a signal does not restart the full wait. Fractions are cut
    // off: 0.7 ms left counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or error also counts as ready; the send or recv that follows reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps waiting in wait_fd, where the deadline applies.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// Reads until `lines` newlines have arrived (or the peer ends, the limit or the deadline is reached).
std::optional<std::string> read_lines(int fd, int lines, Clock::time_point deadline) {
  std::string in;
  int seen = 0;
  // Newlines are counted per chunk, so a message may arrive split at any point.
  char buf[4096];
  while (seen < lines) {
    if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') ++seen;
    }
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > kMaxMessage) return std::nullopt;
  }
  return in;
}

std::string encode(const HandOver& h) {
  // dump(-1) writes a single line and escapes newlines inside strings, so a message holds exactly
  // two: one after the greeting and one at the end. read_lines relies on that count.
  nlohmann::json j = {{"args", h.args}, {"cwd", h.cwd}};
  // Arguments need not be UTF-8; the running instance ignores them anyway.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> decode(std::string_view text) {
  // Bad JSON gives a discarded value instead of an exception, and is_object then rejects it.
  // Missing or wrongly typed fields are left empty.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  HandOver h;
  if (auto a = j.find("args"); a != j.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) h.args.push_back(v.get<std::string>());
    }
  }
  if (auto c = j.find("cwd"); c != j.end() && c->is_string()) h.cwd = c->get<std::string>();
  return h;
}

enum class Send { delivered, no_listener, no_answer };

Send send_hand_over(const std::filesystem::path& socket_path, const HandOver& mine, Clock::time_point deadline) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Send::no_listener;
  sockaddr_un addr = socket_address(socket_path);
  // Fails when the socket file is missing or nobody listens on it. A holder that listens but has
  // not started its thread lets the connection queue, and the wait for the answer below then runs
  // until the deadline.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Send::no_listener;
  std::string message = std::string(kGreeting) + encode(mine) + "\n";
  if (!write_all(fd.get(), message, deadline)) return Send::no_answer;
  auto answer = read_lines(fd.get(), 1, deadline);
  if (!answer || *answer != kAck) return Send::no_answer;
  return Send::delivered;
}

// Call only while holding the lock: removing a live instance's socket file would leave it
// listening where no later launch can reach it.
std::expected<UniqueFd, std::string> listen_on(const std::filesystem::path& socket_path) {
  // A socket file left by an instance that ended is in the way; the lock says none is running now.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmtx::format("cannot replace {}: {}", socket_path, errno_text(errno)));
  }
  // Non-blocking, so that accept4 cannot hang the loop if a connection vanishes after poll
  // reported it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(fmtx::format("cannot make a socket: {}", errno_text(errno)));
  sockaddr_un addr = socket_address(socket_path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(fmtx::format("cannot listen on {}: {}", socket_path, errno_text(errno)));
  }
  if (::listen(fd.get(), 8) != 0) return std::unexpected(fmtx::format("cannot listen on {}: {}", socket_path, errno_text(errno)));
  return fd;
}

}  // namespace

namespace {

std::filesystem::path tmp_instance_dir() {
  return std::filesystem::path("/tmp") / fmtx::format("{}-{}", platform::kAppIdentifier, ::geteuid());
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_dir() {
  std::filesystem::path dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    dir = std::filesystem::path(run) / platform::kAppIdentifier;
  }
  // Only an unsuitable or overlong path leads to /tmp here. A folder that cannot be prepared is
  // returned as an error, and acquire_guarded does the falling back.
  if (dir.empty() || !fits_socket_path(dir)) dir = tmp_instance_dir();
  if (auto ok = make_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<GuardedStart, std::string> acquire_guarded(const HandOver& mine, std::chrono::milliseconds timeout) {
  std::string reasons;
  // Yields a value for every outcome of acquire_instance, not_answering included. That outcome
  // must not lead to the second folder, where this launch could take a free lock and run beside
  // the first.
  auto attempt = [&](const std::expected<std::filesystem::path, std::string>& dir) -> std::optional<GuardedStart> {
    if (!dir) {
      reasons += (reasons.empty() ? "" : "; ") + dir.error();
      return std::nullopt;
    }
    auto got = acquire_instance(*dir, mine, timeout);
    if (!got) {
      reasons += (reasons.empty() ? "" : "; ") + got.error();
      return std::nullopt;
    }
    return GuardedStart{*dir, std::move(*got)};
  };
  auto first = instance_dir();
  if (auto started = attempt(first)) return std::move(*started);
  // The usual folder cannot be used: the private one in /tmp still keeps a second copy out.
  const auto fallback = tmp_instance_dir();
  // Skips the second try when the first already used the /tmp folder.
  if (!first || *first != fallback) {
    std::expected<std::filesystem::path, std::string> dir = fallback;
    if (auto ok = make_private_dir(fallback); !ok) dir = std::unexpected(ok.error());
    if (auto started = attempt(dir)) return std::move(*started);
  }
  return std::unexpected(reasons);
}

InstanceGuard::InstanceGuard(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}

// The thread must be joined before the members go, because destroying a joinable std::thread ends
// the process. The socket file stays behind for listen_on to remove.
InstanceGuard::~InstanceGuard() { stop_listening(); }

void InstanceGuard::start_listening(std::function<void(HandOver)> on_hand_over) {
  if (thread_.joinable()) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    diag::linef("[instance] cannot listen for later launches: {}", errno_text(errno));
    return;
  }
  // The pipe and the callback are set before the thread starts, so loop can read them without a
  // lock.
  wake_read_.reset(p[0]);
  wake_write_.reset(p[1]);
  on_hand_over_ = std::move(on_hand_over);
  thread_ = std::thread([this] { loop(); });
}

// Must not be called from the hand-over callback, which runs on the very thread being joined. It
// may wait for a launch in progress to finish.
void InstanceGuard::stop_listening() {
  if (!thread_.joinable()) return;
  char one = 1;
  (void)!::write(wake_write_.get(), &one, 1);
  thread_.join();
}

void InstanceGuard::loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      diag::linef("[instance] stopped listening for later launches: {}", errno_text(errno));
      return;
    }
    // Checked before the listener, so a request to stop wins over launches still queued. The byte
    // is never read; a later start makes a new pipe.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only processes of the same user are heard; the kernel supplies the peer's user id, not the
    // message.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) continue;
    // Launches are served one at a time, so this limit keeps a silent one from blocking the rest.
    auto deadline = Clock::now() + kReadLimit;
    auto text = read_lines(conn.get(), 2, deadline);
    if (!text || !text->starts_with(kGreeting)) continue;
    auto hand_over = decode(std::string_view(*text).substr(kGreeting.size()));
    if (!hand_over) continue;
    // The acknowledgement follows even when the callback throws; otherwise the launch would time
    // out or send the same hand-over again.
    try {
      if (on_hand_over_) on_hand_over_(std::move(*hand_over));
    } catch (...) {
      diag::line("[instance] a later launch could not be handled");
    }
    (void)write_all(conn.get(), kAck, Clock::now() + kReadLimit);
  }
}

std::expected<Acquired, std::string> acquire_instance(const std::filesystem::path& dir, const HandOver& mine,
                                                      std::chrono::milliseconds timeout) {
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  if (!fits_socket_path(dir)) return std::unexpected(fmtx::format("{} is too long for a socket path", socket_path));

  // The file is created if absent and never deleted here: the lock belongs to the opened file, so
  // a replacement at the same path could be locked by a second process.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(fmtx::format("cannot open {}: {}", lock_path, errno_text(errno)));

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tried again every round, so a launch that waits for an ending instance takes over once the
    // lock is free.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_on(socket_path);
      if (!listener) return std::unexpected(listener.error());
      Acquired out;
      out.outcome = Acquired::Outcome::primary;
      // The guard takes the descriptor along, since closing it would release the lock.
      out.guard = std::make_unique<InstanceGuard>(std::move(lock), std::move(*listener), socket_path);
      return out;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(fmtx::format("cannot lock {}: {}", lock_path, errno_text(errno)));
    }
    switch (send_hand_over(socket_path, mine, deadline)) {
      case Send::delivered:
        return Acquired{Acquired::Outcome::handed_over, nullptr};
      case Send::no_answer:
      case Send::no_listener:
        // Still starting, or on its way out: try again shortly.
        break;
    }
    // Checked after an attempt, so even a zero timeout tries the lock and the hand-over once.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Acquired{Acquired::Outcome::not_answering, nullptr};
}

}  // namespace shell
