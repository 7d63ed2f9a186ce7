/*
 * Makes loopback requests for tests in two ways: a GET through httplib that reports a redirect,
 * and raw socket exchanges that put any bytes on the wire. The raw functions share
 * connect_loopback, which returns -1 on failure and otherwise leaves the descriptor for its caller
 * to close. No state is kept between calls, and each opens its own connection.
 */
#include "support/auth_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/url.hpp"

std::expected<BrowserReply, std::string> browser_get(const std::string& url) {
  auto u = platform::url::parse(url);
  if (!u || u->scheme != "http" || !u->host) return std::unexpected(std::string("not an http address"));
  httplib::Client client(*u->host, u->port_or_default().value_or(80));
  // The redirect itself is the result: its status and Location go back to the caller.
  client.set_follow_location(false);
  client.set_url_encode(false);  // the address goes out as it stands, like a browser sends it
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get(u->path_and_query().c_str());
  if (!res) return std::unexpected("request failed: " + httplib::to_string(res.error()));
  return BrowserReply{res->status, res->get_header_value("Location")};
}

namespace {
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

std::string raw_exchange(std::uint16_t port, std::string_view bytes, bool close_after, std::chrono::milliseconds timeout) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send ends only the sending, and any reply is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (close_after) ::shutdown(fd, SHUT_WR);
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole reply: with 5000 ms allowed and 1200 ms gone, the next poll
    // waits at most 3800 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool port_refuses(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}
