#pragma once
// The page's side of the window without GTK: which addresses belong to the program's own page, what the
// page scheme answers for an address, where a navigation may go, how a message from the page is read and
// how an event is written for it.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/descriptor.hpp"

namespace shell {

inline constexpr std::string_view kPageScheme = descriptor::kPageScheme;
inline constexpr std::string_view kIpcScheme = descriptor::kIpcScheme;
inline constexpr std::string_view kPageOrigin = descriptor::kPageOrigin;
inline constexpr std::string_view kStartUrl = "talvex://localhost/index.html";

// True for addresses of the embedded page: "talvex://localhost" followed by nothing, a path, a query or a
// fragment (no port, no other host).
bool is_embedded_uri(std::string_view uri);

// One file of the embedded page.
struct Asset {
  std::string bytes;
  std::string mime;
};
using AssetFinder = std::function<std::optional<Asset>(std::string_view path)>;

struct Response {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the page scheme answers: the embedded file for the address's path ("/" is "/index.html"), 404 for
// any other path or host, 405 for methods other than GET and HEAD. Every answer carries `csp` as its
// Content-Security-Policy header.
Response serve_page(std::string_view uri, std::string_view method, const AssetFinder& find, std::string_view csp);

// The response of the command scheme, for a page on the embedded origin: raw bytes with 200, a JSON value
// with 200, an error text with `error_status`.
Response ipc_response(int status, std::string mime, std::string body, std::string_view csp);

// The command a command-scheme address names ("ipc://localhost/read_audio_bytes" -> "read_audio_bytes"):
// lower-case letters, digits and '_' only.
std::optional<std::string> ipc_command(std::string_view uri);

enum class Navigation { allow, download, refuse };
// Where the main view may go: the embedded page itself; blob: and data: addresses become downloads (never
// pages); everything else is refused.
Navigation navigation_decision(std::string_view uri);

// A command from the page: {"cmd": "name", "args": {...}} ("args" may be missing or null).
struct Message {
  std::string cmd;
  nlohmann::json args;
};
std::expected<Message, std::string> parse_message(std::string_view json);

// `text` as a JavaScript string literal (double quotes, everything outside printable ASCII escaped, bytes
// that are not UTF-8 replaced).
std::string js_string_literal(std::string_view text);

// The script that delivers one event: window.__vocarraEmit("name", "payload JSON"), skipped quietly while
// the page has not installed its receiver yet.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace shell
