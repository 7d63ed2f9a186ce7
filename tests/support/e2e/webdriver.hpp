#pragma once
// A small WebDriver client (the W3C protocol over HTTP on 127.0.0.1), enough to drive one session of the
// program through WebKitWebDriver.
#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

class WebDriver {
 public:
  explicit WebDriver(int port);
  ~WebDriver();

  // Waits until the driver answers its status request.
  bool wait_ready(std::chrono::milliseconds timeout);

  // Starts the program `binary` with `args` (the driver adds its own); answers the session id or the error.
  std::expected<std::string, std::string> new_session(const std::string& binary, const nlohmann::json& args);
  void delete_session();

  // The command's "value", or the driver's error text.
  std::expected<nlohmann::json, std::string> get(const std::string& path);
  std::expected<nlohmann::json, std::string> post(const std::string& path, const nlohmann::json& body);

  // Runs `script` as a function body in the page (arguments[0..]); its return value.
  std::expected<nlohmann::json, std::string> execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // The same for a script that calls its last argument with the result (promises and callbacks).
  std::expected<nlohmann::json, std::string> execute_async(const std::string& script,
                                                           nlohmann::json args = nlohmann::json::array());
  // The first element matching the CSS selector (its WebDriver id); clicking it; typing into it.
  std::expected<std::string, std::string> find(const std::string& css);
  std::expected<void, std::string> click(const std::string& element);
  std::expected<void, std::string> type(const std::string& element, const std::string& text);

  // A PNG of the window.
  std::expected<std::string, std::string> screenshot();

  const std::string& session() const { return session_; }

 private:
  std::expected<nlohmann::json, std::string> call(const std::string& method, const std::string& path,
                                                  const nlohmann::json* body, int read_timeout_s = 60);
  int port_;
  std::string session_;
};
