#pragma once
// The shell's own plug-in commands ("plugin:name|command"), sent by the page beside the program's
// commands. Each is checked against the page's permission grant first; the granted ones that make sense on
// this desktop are served (clipboard text, notifications, event subscriptions, opening addresses), the rest
// of the grant answers that it is not supported here. None of them passes the sign-in gate.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/mod.hpp"

namespace shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kNotSupported = "not supported on this platform";

// The desktop services behind the plug-ins.
class PluginServices {
 public:
  virtual ~PluginServices() = default;
  // On the main thread.
  virtual std::expected<void, std::string> write_clipboard_text(const std::string& text) = 0;
  // The rest may block (D-Bus, starting a program): the router calls them from a worker thread.
  virtual bool notification_server_answers() = 0;
  virtual std::expected<void, std::string> show_notification(const std::string& title, const std::string& body,
                                                             std::optional<std::int64_t> id) = 0;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Runs `job` off the main thread.
  virtual void run_in_background(std::function<void()> job) = 0;
};

struct PluginPolicy {
  // Whether the grant allows `command` ("plugin:x|y") for the window and page it came from.
  std::function<bool(std::string_view window_label, bool embedded_origin, std::string_view command)> allowed;
  // Whether the opener's scope lets `url` be opened.
  std::function<bool(std::string_view url)> url_in_scope;
};

struct PluginCall {
  std::string window_label;
  bool embedded_origin = false;
  std::string command;  // the whole name, "plugin:clipboard-manager|write_text"
  nlohmann::json args;
  ipc::Responder respond;
};

// Answers exactly once through `call.respond` (possibly later, from another thread).
void route_plugin(PluginServices& services, const PluginPolicy& policy, PluginCall call);

}  // namespace shell
