#pragma once
// The account service stand-in (the development account service's own, tools/dev_account_service) and the
// raw loopback clients the tests use beside it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dev_account_service/account_service.hpp"

// A GET from the browser to an http://127.0.0.1 address: the status and the Location header.
struct BrowserReply {
  int status = 0;
  std::string location;
};
std::expected<BrowserReply, std::string> browser_get(const std::string& url);

// Raw loopback clients for the listener's tests.
// Sends `bytes` on a new connection to 127.0.0.1:port, half-closes when `close_after` is set, and answers
// every byte received until the peer closes (or `timeout` passes).
std::string raw_exchange(std::uint16_t port, std::string_view bytes, bool close_after,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when a connection to 127.0.0.1:port is refused (nothing listens).
bool port_refuses(std::uint16_t port);
