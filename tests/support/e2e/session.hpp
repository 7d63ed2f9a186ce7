#pragma once
// One run of the real program in a real window: started by WebKitWebDriver on the private display
// (with-display.sh), with its own temporary home, driven as a user and a desktop would drive it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "webdriver.hpp"
#include "x11_desktop.hpp"

namespace e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

int free_port();
// A running process whose parent is `parent` and whose name starts with `name` (0 when there is none; the
// kernel keeps 15 characters of a name, "WebKitWebProces" for WebKit's web process).
long child_named(long parent, const std::string& name);
// Running, not merely waiting for its parent to collect it.
bool alive(long pid);

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// A private home for one run of the program: its data, settings, runtime folder and an in-memory
// credential store; nothing may leave the machine.
Env private_home(const std::filesystem::path& root, const std::string& auth_url = "http://127.0.0.1:9",
                 const std::string& auth_key = "");
// Replaces (or adds) one variable of `env`.
void set_env(Env& env, const std::string& name, const std::string& value);

// A second launch of the program with `env` and `args`; it hands over and ends.
std::expected<platform::RunOutput, std::string> launch(const Env& env, std::vector<std::string> args);

std::string file_uri(const std::filesystem::path& p);

struct Session {
  TempDir root;
  Env env;
  std::optional<platform::Child> driver;
  std::thread output_thread;
  std::mutex output_m;
  std::vector<std::string> output;  // the driver's and the program's standard output and error
  std::unique_ptr<WebDriver> wd;
  X11Desktop x;
  long pid = 0;
  unsigned long window = 0;
  std::string error;

  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path data_dir() const { return home() / ".local/share/com.kelvaro.talvex"; }

  std::vector<std::string> lines();

  // Starts the program with a private home (private_home, then `extra_env` on top).
  // `launcher`: what the driver starts instead of the program itself (a script that ends by running it).
  bool start(std::string auth_url = "http://127.0.0.1:9", std::string auth_key = "", const Env& extra_env = {},
             std::vector<std::string> launcher = {});
  bool fail(std::string why);

  std::expected<platform::RunOutput, std::string> launch_again(std::vector<std::string> extra = {});
  std::optional<X11Desktop::Window> main_window();
  std::string describe_windows();
  std::size_t mapped_windows();
  // Waits for the fonts and two frames, then writes the window's picture to build/<preset>/tests/e2e-screenshots.
  void save_screenshot(const std::string& name);
  // The document's text (empty when the page cannot be read).
  std::string page_text();
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void stop();
};

// Signs in through the e-mail form of the sign-in screen; whether the signed-in view came. `on_screen` is
// called with "signed-out", "email-form" and "email-form-filled" when each is shown.
bool sign_in_with_email(Session& session, const std::string& email, const std::string& password,
                        const std::function<void(const std::string&)>& on_screen = {});

// Sends one command through the page's command channel; the reply envelope as the page receives it.
nlohmann::json page_command(WebDriver& wd, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
// Records every event the page receives from now on (window.__seen: [name, payload text] pairs).
bool record_events(WebDriver& wd);
// Waits for an event named `name`; its payload, parsed.
std::optional<nlohmann::json> wait_for_event(WebDriver& wd, const std::string& name, nlohmann::json* all = nullptr);

}  // namespace e2e
