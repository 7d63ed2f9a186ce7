/*
 * Runs the program under WebKitWebDriver in a throw-away home and offers tests the steps to drive
 * it. Session::start builds the environment, spawns the driver, drains its output on a thread,
 * opens a session and then waits for the process, its window and its page, in that order. Later
 * steps go through `wd` for the page and through `x` for the windows. Much of the waiting is done
 * by polling with eventually, where a failed query counts as "not yet". Session::stop must run
 * before a started Session is destroyed, because destroying a joinable thread terminates the test
 * process.
 */
#include "session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace e2e {

using nlohmann::json;
using namespace std::chrono_literals;

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed again so that the driver can bind the port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Scans /proc for the first match. Entries without a readable stat line, such as those that are no
// process, are skipped, and so is a process that ends during the scan.
long child_named(long parent, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The name stands in parentheses and may itself contain spaces and parentheses, so it reaches
    // from the first "(" to the last ")". In "42 (a) b) S 7" the name is "a) b", and the state and
    // parent are read from "S 7".
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && text.substr(open + 1, close - open - 1).starts_with(name)) {
      return std::stol(e.path().filename());
    }
  }
  return 0;
}

// A zombie (state Z) counts as ended, otherwise waiting for the end of a process would last until
// its parent collects it. A pid of 0 is never alive, which also keeps Session::stop from calling
// kill with 0, a signal to the test's own process group.
bool alive(long pid) {
  if (pid <= 0) return false;
  std::ifstream stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

Env private_home(const std::filesystem::path& root, const std::string& auth_url, const std::string& auth_key) {
  auto home = root / "home";
  std::filesystem::create_directories(home / ".local/share");
  std::filesystem::create_directories(root / "run");
  // The XDG rules want the runtime folder to be accessible to its owner alone.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return {{"HOME", home.string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"VOCARRA_TEST_CREDENTIALS", "memory"},
          // The account service is a stand-in on loopback, or a closed port there; so is the cloud.
          {"VOCARRA_TEST_AUTH_URL", auth_url},
          {"VOCARRA_TEST_AUTH_KEY", auth_key},
          {"VOCARRA_TEST_GROQ_URL", "http://127.0.0.1:9"}};
}

// Changes the first entry of that name in place and appends only when there is none, so a list
// without duplicates stays without them.
void set_env(Env& env, const std::string& name, const std::string& value) {
  for (auto& [k, v] : env) {
    if (k == name) {
      v = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

std::expected<platform::RunOutput, std::string> launch(const Env& env, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {VC_TALVEX};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.stderr_mode = platform::Stdio::Pipe;
  return platform::run(o, 20s);
}

std::string file_uri(const std::filesystem::path& p) {
  std::string out = "file://";
  for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// Returns a copy made under the lock, since the output thread may append at the same time.
std::vector<std::string> Session::lines() {
  std::lock_guard lock(output_m);
  return output;
}

// On failure the reason is in `error` and whatever was already started stays running, so stop() is
// needed after a false result too.
bool Session::start(std::string auth_url, std::string auth_key, const Env& extra_env,
                    std::vector<std::string> launcher) {
  env = private_home(root.path(), auth_url, auth_key);
  for (const auto& [k, v] : extra_env) set_env(env, k, v);

  int port = free_port();
  platform::SpawnOptions o;
  o.argv = {"WebKitWebDriver", "--port=" + std::to_string(port)};
  o.env = env;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  o.new_process_group = true;
  o.kill_on_drop = true;
  auto child = platform::spawn(o);
  if (!child) return fail("WebKitWebDriver could not be started: " + child.error());
  std::vector<platform::UniqueFd> streams;
  streams.push_back(child->take_stdout());
  streams.push_back(child->take_stderr());
  driver.emplace(std::move(*child));
  // Reads both streams for the whole run: a pipe nobody empties fills up and then blocks the
  // process writing to it. The thread ends when the reader has no more events or reports that all
  // streams ended; stop() joins it.
  output_thread = std::thread([this, reader = std::make_shared<platform::OutputReader>(std::move(streams))] {
    for (;;) {
      auto ev = reader->next();
      if (!ev || ev->kind == platform::OutputReader::Event::Kind::AllEnded) return;
      if (ev->kind == platform::OutputReader::Event::Kind::Line) {
        std::lock_guard lock(output_m);
        output.push_back(ev->text);
      }
    }
  });

  wd = std::make_unique<WebDriver>(port);
  if (!wd->wait_ready(10s)) return fail("WebKitWebDriver did not answer");
  // The driver needs the program to accept automation, which only test builds do, and only when asked.
  json args = json::array();
  // launcher[0] takes the place of the program and the rest become its first arguments:
  // {"wrap.sh", "-x"} runs wrap.sh with "-x --automation". The script has to pass its arguments
  // on.
  for (std::size_t i = 1; i < launcher.size(); ++i) args.push_back(launcher[i]);
  args.push_back("--automation");
  auto s = wd->new_session(launcher.empty() ? std::string(VC_TALVEX) : launcher[0], args);
  if (!s) return fail("no session: " + s.error());
  // Only direct children of the driver are found, so a launcher script has to replace itself with
  // the program (exec) rather than start it as a child of its own.
  pid = child_named(driver->pid(), "talvex");
  if (!pid) return fail("the program is not the driver's child");
  // GTK keeps an unmapped leader window of its own beside the real one.
  if (!eventually([&] { return mapped_windows() == 1; })) return fail("no window appeared");
  for (const auto& w : x.windows_of(pid)) {
    if (w.mapped) window = w.id;
  }
  // A complete document may still be an empty shell; an element inside #root shows that the page
  // has put its content there.
  bool loaded = eventually([&] {
    auto r = wd->execute("return document.readyState === 'complete' && !!document.querySelector('#root > *')");
    return r && *r == true;
  });
  if (!loaded) return fail("the page did not load");
  return true;
}

// Always returns false, so that start() can store the reason and leave in one statement.
bool Session::fail(std::string why) {
  error = std::move(why);
  return false;
}

// Uses the session's own environment, so the second launch sees the same home and runtime folder
// as the running program.
std::expected<platform::RunOutput, std::string> Session::launch_again(std::vector<std::string> extra) {
  return launch(env, std::move(extra));
}

std::optional<X11Desktop::Window> Session::main_window() { return x.window(window); }

std::string Session::describe_windows() {
  std::string out;
  for (const auto& w : x.windows_of(pid)) {
    out += "[" + w.title + " " + std::to_string(w.width) + "x" + std::to_string(w.height) + (w.mapped ? " mapped" : "") + "] ";
  }
  return out;
}

std::size_t Session::mapped_windows() {
  std::size_t n = 0;
  // Only real windows: GTK and the tray fallback keep tiny helper windows of their own.
  for (const auto& w : x.windows_of(pid)) n += w.mapped && w.width >= 100 && w.height >= 100 ? 1 : 0;
  return n;
}

void Session::save_screenshot(const std::string& name) {
  // After the fonts and two frames, so the picture shows what a person sees.
  (void)wd->execute_async(
      "const done = arguments[0];"
      "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
  auto png = wd->screenshot();
  // Without a picture nothing is written and the test goes on; a screenshot does not decide a
  // result.
  if (!png) return;
  auto dir = std::filesystem::path(VC_TEST_BIN_DIR) / "e2e-screenshots";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << *png;
}

std::string Session::page_text() {
  auto t = wd->execute("return document.body.innerText");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}

bool Session::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  return eventually([&] { return page_text().find(text) != std::string::npos; }, timeout);
}

// Ends the program first, with SIGTERM and up to 10 s to close by itself, then SIGKILL. The thread
// is joined last because it returns only when the output streams have ended, which needs their
// writers gone. The checks on pid, `wd`, `driver` and the thread let it run after a start() that
// failed halfway.
void Session::stop() {
  if (alive(pid)) {
    ::kill(pid, SIGTERM);
    eventually([&] { return !alive(pid); }, 10s);
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  if (wd) wd->delete_session();
  if (driver) (void)driver->kill_and_wait(5s);
  if (output_thread.joinable()) output_thread.join();
}

// Gives up at the first step that fails. The button is found by its text in a script, as a CSS
// selector cannot match text.
bool sign_in_with_email(Session& session, const std::string& email, const std::string& password,
                        const std::function<void(const std::string&)>& on_screen) {
  WebDriver& wd = *session.wd;
  if (!session.wait_for_text("Sign in with email", 20s)) return false;
  if (on_screen) on_screen("signed-out");
  auto open = wd.execute(
      "const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Sign in with email');"
      "if (!b) return false; b.click(); return true;");
  if (!open || *open != true) return false;
  std::string field;
  // The form appears some time after the click, so the e-mail field is polled for; the password
  // field and the button are then looked up once.
  if (!eventually([&] {
        auto e = wd.find("input[type=email]");
        if (e) field = *e;
        return e.has_value();
      })) {
    return false;
  }
  if (on_screen) on_screen("email-form");
  auto pass = wd.find("input[type=password]");
  auto submit = wd.find("button[type=submit]");
  if (!pass || !submit || !wd.type(field, email) || !wd.type(*pass, password)) return false;
  if (on_screen) on_screen("email-form-filled");
  if (!wd.click(*submit)) return false;
  return session.wait_for_text("Uploaded audio files", 20s);
}

// A rejected promise is turned into {"rejected": text}, so `done` is called either way and the
// script does not hang until its timeout. If the call itself fails, the test is marked as failed
// and null comes back.
json page_command(WebDriver& wd, const std::string& cmd, const json& args) {
  auto r = wd.execute_async(
      "const [cmd, args, done] = arguments;"
      "window.webkit.messageHandlers.vocarra.postMessage({cmd, args})"
      "  .then(r => done(JSON.parse(r)), e => done({rejected: String(e)}));",
      json::array({cmd, args}));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : json();
}

// Wraps the page's delivery function and still passes each event on to it. Call it once per page
// load, after the page has set that function: a second call empties the list and wraps the
// wrapper, so later events are recorded twice.
bool record_events(WebDriver& wd) {
  auto hooked = wd.execute(R"(
    window.__seen = [];
    const deliver = window.__vocarraEmit;
    window.__vocarraEmit = (name, payload) => { window.__seen.push([name, payload]); return deliver && deliver(name, payload); };
    return typeof deliver === 'function';
  )");
  return hooked && *hooked == true;
}

// Needs record_events first; without the list each poll fails until the time is up. Events
// recorded before this call count as well, and of several with the same name the last one wins.
// `all` receives the latest list read, even when the event never came.
std::optional<json> wait_for_event(WebDriver& wd, const std::string& name, json* all) {
  std::optional<json> payload;
  eventually([&] {
    auto s = wd.execute("return window.__seen");
    if (!s || !s->is_array()) return false;
    if (all) *all = *s;
    for (const auto& e : *s) {
      // The payload is recorded as text and has to be valid JSON, as parse throws otherwise.
      if (e[0] == name) payload = json::parse(e[1].get<std::string>());
    }
    return payload.has_value();
  });
  return payload;
}

}  // namespace e2e
