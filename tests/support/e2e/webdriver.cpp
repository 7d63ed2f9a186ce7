/*
 * Speaks the WebDriver protocol to a driver on loopback, one HTTP request per command. Every
 * request passes through call(), which reduces the reply to its "value" or to an error text.
 * new_session stores the session id, and get and post put it into their paths, so the page and
 * element commands work only between new_session and delete_session.
 */
#include "webdriver.hpp"

#include <httplib.h>

#include <thread>


namespace {

// Collects 6 bits per character and emits a byte as soon as 8 are there. For "TWFu", T (19) and W
// (22) give 19 * 64 + 22 = 1238; shifted right by the 4 spare bits that is 77, "M", and the whole
// gives "Man". Padding and line breaks have no value and are skipped, and bits left at the end are
// dropped.
std::string decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  std::uint32_t acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

WebDriver::WebDriver(int port) : port_(port) {}

WebDriver::~WebDriver() = default;

// Opens a new client for each command. A method other than GET and DELETE is sent as POST, and a
// POST without a body sends "{}", since the protocol expects a JSON object.
std::expected<nlohmann::json, std::string> WebDriver::call(const std::string& method, const std::string& path,
                                                           const nlohmann::json* body, int read_timeout_s) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(read_timeout_s, 0);
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, body ? body->dump() : "{}", "application/json");
  if (!res) return std::unexpected("no answer from the driver: " + httplib::to_string(res.error()));
  // With exceptions switched off, a body that is not JSON gives a discarded value, which becomes
  // an error text here instead of a throw.
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::unexpected("unreadable answer: " + res->body);
  nlohmann::json value = reply.value("value", nlohmann::json());
  // Failures carry an object in "value" too: {"error": "no such element", "message": "..."} with
  // status 404 comes back as "no such element: ...". A successful reply without a "value" gives
  // null.
  if (res->status != 200) {
    std::string error = value.is_object() ? value.value("error", std::string("error")) : std::string("error");
    std::string message = value.is_object() ? value.value("message", std::string()) : std::string();
    return std::unexpected(error + ": " + message);
  }
  return value;
}

// Until the driver listens, connections are refused at once, so the pause keeps this from
// spinning. Any answer with an object counts; its "ready" field is not looked at. With a timeout
// of 0 nothing is asked and the result is false.
bool WebDriver::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto s = call("GET", "/status", nullptr); s && s->is_object()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::expected<std::string, std::string> WebDriver::new_session(const std::string& binary, const nlohmann::json& args) {
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto v = call("POST", "/session", &caps);
  if (!v) return std::unexpected(v.error());
  session_ = v->value("sessionId", std::string());
  // An empty id would make later commands address no session, so it is reported as an error here.
  if (session_.empty()) return std::unexpected("no session id in " + v->dump());
  return session_;
}

// The id is cleared even if the driver does not answer, so a second call does nothing. The shorter
// limit of 10 s keeps a stuck driver from holding up the end of a test for the usual 60 s.
void WebDriver::delete_session() {
  if (session_.empty()) return;
  (void)call("DELETE", "/session/" + session_, nullptr, 10);
  session_.clear();
}

std::expected<nlohmann::json, std::string> WebDriver::get(const std::string& path) {
  return call("GET", "/session/" + session_ + path, nullptr);
}

std::expected<nlohmann::json, std::string> WebDriver::post(const std::string& path, const nlohmann::json& body) {
  return call("POST", "/session/" + session_ + path, &body);
}

std::expected<nlohmann::json, std::string> WebDriver::execute(const std::string& script, nlohmann::json args) {
  return post("/execute/sync", {{"script", script}, {"args", std::move(args)}});
}

std::expected<nlohmann::json, std::string> WebDriver::execute_async(const std::string& script, nlohmann::json args) {
  return post("/execute/async", {{"script", script}, {"args", std::move(args)}});
}

// The reply is an object with a single entry whose key is a fixed identifier of the protocol and
// whose value is the element id, so the first value is taken without naming the key. The id
// belongs to the current page and is no use after a reload.
std::expected<std::string, std::string> WebDriver::find(const std::string& css) {
  auto v = post("/element", {{"using", "css selector"}, {"value", css}});
  if (!v) return std::unexpected(v.error());
  if (!v->is_object() || v->empty()) return std::unexpected("no element id in " + v->dump());
  return v->begin().value().get<std::string>();
}

std::expected<void, std::string> WebDriver::click(const std::string& element) {
  auto v = post("/element/" + element + "/click", nlohmann::json::object());
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<void, std::string> WebDriver::type(const std::string& element, const std::string& text) {
  auto v = post("/element/" + element + "/value", {{"text", text}});
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<std::string, std::string> WebDriver::screenshot() {
  // Drawn without compositing, the driver takes its picture at the next repaint, which a page with nothing
  // moving never makes by itself: one invisible change shortly after the request gives it.
  (void)execute(
      "setTimeout(() => { const s = document.body.style; s.outline = '1px solid transparent';"
      "  requestAnimationFrame(() => requestAnimationFrame(() => { s.outline = ''; })); }, 200); return true;");
  auto v = get("/screenshot");
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected(std::string("no screenshot in the answer"));
  // The protocol sends the PNG as base64 text; callers get the raw bytes, ready to be written to a
  // file.
  return decode_base64(v->get<std::string>());
}
