/*
 * Decides what the window may load and turns page traffic into plain values. after_origin is the
 * shared test: serve_page, ipc_command and navigation_decision (through is_embedded_uri) accept an
 * address only when it passes. parse_message reads what the page sends, and emit_script builds
 * what is sent back. Nothing is kept between calls.
 */
#include "shell/page.hpp"

#include "records/records.hpp"

namespace shell {

namespace {

constexpr int kMaxDepth = 128;

// Without a '?' or '#', find_first_of gives npos and the whole text is kept; "/a.js?v=1#top"
// becomes "/a.js". The result is a view into the caller's address.
std::string_view path_of(std::string_view rest) {
  auto cut = rest.find_first_of("?#");
  return rest.substr(0, cut);
}

// What follows "scheme://localhost" when `uri` is on that origin.
std::optional<std::string_view> after_origin(std::string_view uri, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://localhost";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  return rest;
}

}  // namespace

bool is_embedded_uri(std::string_view uri) { return after_origin(uri, kPageScheme).has_value(); }

Response serve_page(std::string_view uri, std::string_view method, const AssetFinder& find, std::string_view csp) {
  Response r;
  // Added before the first return so that the 405 and 404 answers carry these headers too.
  r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  auto rest = after_origin(uri, kPageScheme);
  if (method != "GET" && method != "HEAD") {
    r.status = 405;
    r.mime = "text/plain; charset=utf-8";
    r.body = "Method not allowed";
    return r;
  }
  std::optional<Asset> asset;
  // An address off the origin, an empty `find` and an unknown path all end in the same 404.
  if (rest) {
    std::string_view path = path_of(*rest);
    // "?lang=en" straight after the host leaves an empty path, so it also gets the index page.
    if (path.empty() || path == "/") path = "/index.html";
    if (find) asset = find(path);
  }
  if (!asset) {
    r.status = 404;
    r.mime = "text/plain; charset=utf-8";
    r.body = "Not found";
    return r;
  }
  r.mime = std::move(asset->mime);
  // HEAD keeps the status and type of the GET answer but has no body.
  if (method == "GET") r.body = std::move(asset->bytes);
  return r;
}

Response ipc_response(int status, std::string mime, std::string body, std::string_view csp) {
  Response r;
  r.status = status;
  r.mime = std::move(mime);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  // The page and the command scheme are different origins, so without this header the page's
  // script could not read the answer.
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

std::optional<std::string> ipc_command(std::string_view uri) {
  auto rest = after_origin(uri, kIpcScheme);
  if (!rest) return std::nullopt;
  std::string_view path = path_of(*rest);
  // Refuses an empty path and a bare "/", so a returned name has at least one character.
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  for (char c : path) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return std::string(path);
}

Navigation navigation_decision(std::string_view uri) {
  if (is_embedded_uri(uri)) return Navigation::allow;
  // Saving a file the page made (an export) is a download of its blob: or data: address; showing such an
  // address in place of the page never happens.
  if (uri.starts_with("blob:") || uri.starts_with("data:")) return Navigation::download;
  return Navigation::refuse;
}

std::expected<Message, std::string> parse_message(std::string_view json) {
  // The record reader's parse: an argument integer too large for 64 bits keeps its digits for the error.
  auto parsed = records::parse_json(json, kMaxDepth);
  // Tested before the general failure below, which would otherwise hide the depth limit behind
  // "expected an object".
  if (!parsed && parsed.error() == records::JsonParseError::too_deep) {
    return std::unexpected(std::string("invalid request: nested too deeply"));
  }
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("invalid request: expected an object"));
  nlohmann::json& v = *parsed;
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return std::unexpected(std::string("invalid request: `cmd` must be a string"));
  Message m;
  m.cmd = cmd->get<std::string>();
  // Missing or null arguments become an empty object, so `args` in a returned message is an object
  // in every case.
  m.args = nlohmann::json::object();
  if (auto a = v.find("args"); a != v.end() && !a->is_null()) {
    if (!a->is_object()) return std::unexpected(std::string("invalid request: `args` must be an object"));
    m.args = std::move(*a);
  }
  return m;
}

std::string js_string_literal(std::string_view text) {
  // With the default error handler, dump throws on text that is not UTF-8; `replace` writes a
  // substitute character instead.
  return nlohmann::json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

// The payload is encoded a second time, so the receiver gets a string it must parse: {"n":1} is
// passed as "{\"n\":1}".
std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__vocarraEmit&&window.__vocarraEmit(" + js_string_literal(event) + "," +
         js_string_literal(payload_json) + ");";
}

}  // namespace shell
