#pragma once
// HTTP client on libcurl: one easy handle per request, optional connection reuse through a shared Client,
// multipart forms, streamed bodies, cancellation through a std::stop_token, a cap on buffered replies.
// Header values with control characters are refused before anything is sent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

#ifdef VOCARRA_TEST_HOOKS
// Test builds: every remote address (release host, model host, cloud API, account service) points here
// unless its VOCARRA_TEST_* variable names a stand-in: a loopback port nothing listens on, so no test
// reaches beyond 127.0.0.1 by accident.
inline constexpr std::string_view kTestClosedUrl = "http://127.0.0.1:1";
#endif

struct Header {
  std::string name;
  std::string value;
};

struct MultipartField {
  std::string name;
  std::string data;
  std::optional<std::string> filename;      // set for file parts
  std::optional<std::string> content_type;  // set for file parts
  // When set, the part's bytes are read from this buffer in place (never copied) and `data` is ignored;
  // several requests may send one buffer at the same time.
  std::shared_ptr<const std::vector<std::uint8_t>> shared_data;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // A raw body (sent as is; give its Content-Type in `headers`).
  std::optional<std::string> body;
  // When not empty, the body is multipart/form-data with these fields in this order.
  std::vector<MultipartField> multipart;

  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
  std::chrono::milliseconds total_timeout{0};    // 0: no limit on the whole request
  std::chrono::milliseconds read_timeout{0};     // 0: none; otherwise the longest wait without any byte

  // Buffered replies longer than this fail with too_large (0: no cap). Not applied when on_body is set.
  std::size_t max_response_bytes = 1u << 20;
  // Loopback requests never go through a proxy.
  bool no_proxy = false;
  bool follow_redirects = false;

  std::stop_token stop;
  // Streams the body instead of buffering it; return false to stop the transfer (error kind aborted).
  std::function<bool(std::span<const std::uint8_t>)> on_body;
  // Called when the status line and headers are in, before any body byte is handed to on_body;
  // return false to stop the transfer (error kind aborted).
  std::function<bool(long status, const std::vector<Header>& headers)> on_headers;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // in arrival order, of the final response
  std::string body;             // empty when streamed
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind { invalid_request, connect, timeout, cancelled, too_large, aborted, transport };

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string message;
  // The reply's status when one arrived before the failure (a too_large body), else 0.
  long status = 0;
};

// Keeps connections (and TLS sessions, DNS answers) alive between requests made through it. Thread-safe.
class Client {
 public:
  explicit Client(std::chrono::seconds idle_keep = std::chrono::seconds(90));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<Response, Error> perform(const Request& request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
std::expected<Response, Error> perform(const Request& request);

// True when a header value holds a control character (it would be refused).
bool has_control_chars(std::string_view value);

}  // namespace platform::http
