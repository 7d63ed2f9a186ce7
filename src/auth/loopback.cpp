#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/app.hpp"
#include "auth/mod.hpp"
#include "app/lib.hpp"
#include "platform/format.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace loopback {

namespace {

constexpr std::string_view kCallbackPrefix = "/auth/callback/";
// Connections read at the same time. A browser may open spare connections that never send anything;
// reading them side by side keeps an idle connection from holding up the real callback, and when this
// many are open the oldest is dropped to make room for a new one.
constexpr std::size_t kMaxConnections = 16;
// How long a closing connection is drained so that the peer reads the reply rather than a reset.
constexpr auto kDrainLimit = std::chrono::milliseconds(200);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

// The next code point of valid UTF-8 text, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The first two pieces of a line split on white space.
std::vector<std::string_view> first_pieces(std::string_view line, std::size_t want) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size() && out.size() < want) {
    std::size_t at = i;
    char32_t c = next_code_point(line, i);
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos && out.size() < want) out.push_back(line.substr(start));
  return out;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(kDrainLimit.count())) <= 0) return;
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers and closes one connection: the reply, the end of our sending side, then what the peer still
// sends is read away for a moment so that closing does not turn into a reset that swallows the reply.
void answer_and_close(Fd conn, std::string_view reply, int wake_fd) {
  send_all(conn.get(), reply);
  ::shutdown(conn.get(), SHUT_WR);
  auto end = std::chrono::steady_clock::now() + kDrainLimit;
  std::array<char, 4096> sink{};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p[2] = {{conn.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p[1].revents & POLLIN)) break;
    ssize_t n = ::recv(conn.get(), sink.data(), sink.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
}

struct Connection {
  Fd fd;
  std::string buffer;
};

enum class ReadResult { pending, line, closed };

// Reads what is there; answers whether the request line is complete, still pending, or the connection
// has to be closed without a reply.
ReadResult read_some(Connection& c, std::string& line) {
  for (;;) {
    std::size_t room = kRequestBuffer - c.buffer.size();
    char chunk[kRequestBuffer];
    ssize_t n = ::recv(c.fd.get(), chunk, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::pending;
    if (n <= 0) return ReadResult::closed;
    std::size_t searched_from = c.buffer.empty() ? 0 : c.buffer.size() - 1;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t crlf = c.buffer.find("\r\n", searched_from);
    if (crlf != std::string::npos) {
      line = c.buffer.substr(0, crlf);
      return ReadResult::line;
    }
    if (c.buffer.size() >= kRequestBuffer) return ReadResult::closed;
  }
}

}  // namespace

std::expected<std::string, std::string> new_callback_path() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = platform::fill_random(bytes); !r) return std::unexpected(r.error());
  return std::string(kCallbackPrefix) + lib::hex_encode(bytes);
}

std::variant<Code, Failure> parse_callback_query(const platform::url::Url& url) {
  auto pairs = url.query_pairs();
  auto code = platform::url::first_value(pairs, "code");
  if (code && !code->empty()) return Code{std::move(*code)};
  std::string message;
  if (auto d = platform::url::first_value(pairs, "error_description")) message = std::move(*d);
  else if (auto e = platform::url::first_value(pairs, "error")) message = std::move(*e);
  else message = "no sign-in code was returned";
  return Failure{fmtx::format("Sign-in failed: {}", message)};
}

CallbackOutcome parse_request_line(std::string_view line, std::string_view callback_path) {
  if (!platform::is_valid_utf8(line)) return NotTheCallback{};
  auto pieces = first_pieces(line, 2);
  if (pieces.size() < 2 || pieces[0] != "GET") return NotTheCallback{};
  auto url = platform::url::parse("http://127.0.0.1" + std::string(pieces[1]));
  if (!url || url->pathname() != callback_path) return NotTheCallback{};
  auto verdict = parse_callback_query(*url);
  if (auto* c = std::get_if<Code>(&verdict)) return std::move(*c);
  return std::get<Failure>(std::move(verdict));
}

std::string redirect_reply(std::string_view location) {
  return fmtx::format(
      "HTTP/1.1 303 See Other\r\nLocation: {}\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      location);
}

std::string not_found_reply() { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; }

std::expected<std::string, std::string> wait_for_callback(const supabase::AuthClient& client, SignInProvider provider,
                                                          std::string_view challenge, AppHandle& app,
                                                          std::stop_token stop) {
  const std::string cancelled = "SIGN_IN_CANCELLED";
  if (stop.stop_requested()) return std::unexpected(cancelled);

  // 1. The listener, on a port the system picks.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(fmtx::format("Couldn't start sign-in: {}", errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return std::unexpected(fmtx::format("Couldn't start sign-in: {}", errno_text(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(fmtx::format("Couldn't start sign-in: {}", errno_text(errno)));
  }
  const unsigned port = ntohs(addr.sin_port);

  // 2-4. The one-time path, the sign-in address, the browser.
  auto path = new_callback_path();
  if (!path) return std::unexpected(fmtx::format("Couldn't start sign-in: {}", path.error()));
  const std::string redirect = fmtx::format("http://127.0.0.1:{}{}", port, *path);
  auto address = supabase::authorize_url(client.base_url(), provider, redirect, challenge);
  if (!address) return std::unexpected(address.error());

  // A stop wakes the wait through this descriptor.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(fmtx::format("Couldn't start sign-in: {}", errno_text(errno)));
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  if (stop.stop_requested()) return std::unexpected(cancelled);
  if (auto opened = auth::open_sign_in_page(app, *address); !opened) return std::unexpected(opened.error());

  const std::string signed_in = client.base_url() + "/signed-in";
  const std::string failed = client.base_url() + "/sign-in-failed";

  // 5. Connections in the order they come; each one's request line judged once it is complete.
  std::vector<Connection> conns;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(cancelled);
    std::vector<pollfd> fds;
    fds.push_back({wake.get(), POLLIN, 0});
    fds.push_back({listener.get(), POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmtx::format("Sign-in listener failed: {}", errno_text(errno)));
    }
    if (fds[0].revents & POLLIN) return std::unexpected(cancelled);

    // Read every ready connection; oldest first, so the first complete callback wins.
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::string line;
      ReadResult rr = read_some(conns[i], line);
      if (rr == ReadResult::pending) continue;
      done.push_back(i);
      if (rr == ReadResult::closed || !platform::is_valid_utf8(line)) continue;  // closed without reply

      CallbackOutcome verdict = parse_request_line(line, *path);
      if (std::holds_alternative<NotTheCallback>(verdict)) {
        answer_and_close(std::move(conns[i].fd), not_found_reply(), wake.get());
        continue;
      }
      if (auto* code = std::get_if<Code>(&verdict)) {
        answer_and_close(std::move(conns[i].fd), redirect_reply(signed_in), wake.get());
        return std::move(code->code);
      }
      answer_and_close(std::move(conns[i].fd), redirect_reply(failed), wake.get());
      return std::unexpected(std::get<Failure>(verdict).text);
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(*it));

    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          if (conns.size() >= kMaxConnections) conns.erase(conns.begin());  // closed without a reply
          conns.push_back({Fd(fd), {}});
          conns.back().buffer.reserve(kRequestBuffer);
          continue;
        }
        if (errno == EINTR) continue;
        // Nothing more queued, or a peer that gave up before we took it: keep waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) break;
        return std::unexpected(fmtx::format("Sign-in listener failed: {}", errno_text(errno)));
      }
    }
  }
}

}  // namespace loopback
