/*
 * Checks a plug-in command against the policy, splits its name and either answers at once or hands
 * the work to a background job that answers later. Clipboard and event commands are answered on
 * the calling thread; notification and opener work goes through run_in_background, which takes the
 * responder along. The only state shared between calls is the listener counter.
 */
#include "shell/plugins.hpp"

#include <atomic>

#include "platform/format.hpp"

namespace shell {

namespace {

using ipc::Reply;

// fetch_add returns the old value, so the first subscription gets 1 and the next 2, whichever
// threads ask.
std::atomic<std::int64_t> g_next_listener{1};

Reply result(const std::expected<void, std::string>& r) { return r ? Reply::null() : Reply::error(r.error()); }

// A string argument, or the argument error the program's own commands give.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const std::string& key,
                                                   std::string_view command) {
  // Arguments that are not an object, such as null or an array, are reported as a missing key, not
  // as a wrong type.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    return std::unexpected(ipc::invalid_args(key, command, fmtx::format("missing required key {}", key)));
  }
  if (!it->is_string()) return std::unexpected(ipc::invalid_args(key, command, "expected a string"));
  return it->get<std::string>();
}

// The quotes belong to the value: Reply::json is given JSON text, and a bare word would not be
// valid JSON.
std::string permission_text(bool granted) { return granted ? "\"granted\"" : "\"denied\""; }

}  // namespace

// `call` is taken by value so that its parts can be moved into jobs. The jobs hold `services` by
// reference, so it must outlive them; `policy` is used only before this returns.
void route_plugin(PluginServices& services, const PluginPolicy& policy, PluginCall call) {
  const std::string& name = call.command;
  // Usable only while `call.respond` is still in place; branches that move it into a job return
  // right after.
  auto respond = [&call](Reply r) {
    if (call.respond) call.respond(std::move(r));
  };
  // A policy without an `allowed` function refuses every command.
  if (!name.starts_with(kPluginPrefix) || !policy.allowed ||
      !policy.allowed(call.window_label, call.embedded_origin, name)) {
    respond(Reply::error(fmtx::format("{} not allowed", name)));
    return;
  }
  std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
  // "plugin:event|listen" gives "event" and "listen". Without a bar the command is empty and the
  // call falls through to the last answer. Both views point into `call`, so no job may capture
  // them.
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);

  if (plugin == "clipboard-manager" && command == "write_text") {
    auto text = string_arg(call.args, "text", name);
    if (!text) return respond(Reply::error(text.error()));
    return respond(result(services.write_clipboard_text(*text)));
  }

  if (plugin == "notification") {
    if (command == "is_permission_granted" || command == "permission_state" || command == "request_permission") {
      // There is no permission prompt here: notifications are allowed exactly when a notification server
      // answers on the session bus.
      const bool as_bool = command == "is_permission_granted";
      services.run_in_background([&services, as_bool, r = std::move(call.respond)] {
        bool granted = services.notification_server_answers();
        if (r) r(Reply::json(as_bool ? (granted ? "true" : "false") : permission_text(granted)));
      });
      return;
    }
    if (command == "notify") {
      // Accepts the fields nested or flat: {"options":{"title":"Hi"}} and {"title":"Hi"} give the
      // same title.
      const nlohmann::json* options = &call.args;
      if (call.args.is_object()) {
        if (auto o = call.args.find("options"); o != call.args.end() && o->is_object()) options = &*o;
      }
      auto title = string_arg(*options, "title", name);
      if (!title) return respond(Reply::error(title.error()));
      std::string body;
      // string_arg has succeeded, so `options` is an object here. A body or id of the wrong type
      // is ignored; only the title is required.
      if (auto b = options->find("body"); b != options->end() && b->is_string()) body = b->get<std::string>();
      std::optional<std::int64_t> id;
      if (auto i = options->find("id"); i != options->end() && i->is_number_integer()) id = i->get<std::int64_t>();
      services.run_in_background([&services, title = std::move(*title), body = std::move(body), id,
                                  r = std::move(call.respond)] {
        auto shown = services.show_notification(title, body, id);
        if (r) r(result(shown));
      });
      return;
    }
  }

  if (plugin == "event") {
    // The page keeps its own listener table and receives every event through one function; subscribing
    // here only has to answer an id that unlisten accepts.
    if (command == "listen") return respond(Reply::json(std::to_string(g_next_listener.fetch_add(1))));
    if (command == "unlisten") return respond(Reply::null());
  }

  if (plugin == "opener" && command == "open_url") {
    auto url = string_arg(call.args, "url", name);
    if (!url) return respond(Reply::error(url.error()));
    // string_arg above has already established that the arguments are an object. A null "with"
    // counts as absent.
    if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
      return respond(Reply::error(fmtx::format("{}: opening with a chosen program is {}", name, kNotSupported)));
    }
    // A missing scope function refuses the address, as a missing grant does.
    if (!policy.url_in_scope || !policy.url_in_scope(*url)) {
      return respond(Reply::error("Only web, mail and phone addresses can be opened."));
    }
    services.run_in_background([&services, url = std::move(*url), r = std::move(call.respond)] {
      auto opened = services.open_url(url);
      if (r) r(result(opened));
    });
    return;
  }

  respond(Reply::error(std::string(kNotSupported)));
}

}  // namespace shell
