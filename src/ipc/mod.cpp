/*
 * Turns a page request into a reply: auth_gate checks the sign-in state, invoke_handler finds the
 * command by name, and the closure stored in the table decodes the arguments and runs the body.
 * Synchronous commands finish on the caller's thread before invoke_handler returns; asynchronous
 * ones run in a task that owns its arguments and shares the responder and the state. The program's
 * table is filled on first use and only read afterwards, so the entry pointers held by tasks stay
 * valid. What a body throws becomes an error reply.
 */
#include "ipc/mod.hpp"
#include "platform/text.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include "app/app.hpp"
#include "desktop/desktop.hpp"
#include "app/paths.hpp"
#include "platform/log.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"

namespace ipc {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view error) {
  return fmtx::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

std::string base64_encode(std::string_view bytes) { return platform::base64_encode(bytes); }

std::string envelope(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::json:
      // The body goes in unescaped, so it must already be JSON text. An empty one would leave
      // nothing after the colon, hence null.
      return "{\"ok\":true,\"value\":" + (reply.body.empty() ? std::string("null") : reply.body) + "}";
    case Reply::Kind::bytes:
      // The base64 alphabet has no quote or backslash, so the text needs no JSON escaping.
      return "{\"ok\":true,\"bytes_base64\":\"" + base64_encode(reply.body) + "\"}";
    case Reply::Kind::error:
      break;
  }
  // Error texts may carry paths that are not UTF-8; those bytes become U+FFFD rather than failing the reply.
  return "{\"ok\":false,\"error\":" +
         nlohmann::json(reply.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

// ---- the table ----

void CommandTable::check_shape(const std::string& name, std::size_t keys, std::size_t params) {
  // run_body indexes the keys by parameter position: one key for two parameters would make it read
  // args[1] past the end, and a surplus key would never be decoded.
  if (keys != params) {
    throw std::logic_error(fmtx::format("command {} declares {} argument key(s) for {} parameter(s)", name, keys,
                                        params));
  }
}

void CommandTable::insert(Command c) {
  // Copied first, because c is moved into the map while the name is still needed as the key and
  // for the message.
  std::string name = c.name;
  auto [it, inserted] = commands_.emplace(name, std::move(c));
  // emplace leaves an existing entry alone, so the first registration survives the throw.
  if (!inserted) throw std::logic_error(fmtx::format("command {} is registered twice", name));
}

// The pointer stays valid while the table lives, even if more commands are added: map nodes don't
// move.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<const Command*> CommandTable::commands() const {
  std::vector<const Command*> out;
  out.reserve(commands_.size());
  for (const auto& [name, c] : commands_) out.push_back(&c);
  return out;
}

// The first call builds the table; threads arriving meanwhile wait for it, as for any
// function-local static.
const CommandTable& command_table() {
  // Never destroyed: command tasks still running while the process ends keep using their entry.
  static const CommandTable* const table = [] {
    auto* t = new CommandTable;
    // The order of these calls doesn't affect lookup: the map sorts by name, and a name used twice
    // throws wherever it comes.
    register_core_commands(*t);
    register_history_commands(*t);
    register_settings_commands(*t);
    register_auth_commands(*t);
    register_engine_commands(*t);
    register_model_commands(*t);
    register_audio_file_commands(*t);
    register_transcript_commands(*t);
    // This one also sets the engines' release-recording step, so building the table has an effect
    // outside it.
    register_recording_commands(*t);
    register_retranscribe_commands(*t);
    register_youtube_commands(*t);
    desktop::register_desktop_commands(*t);
    return t;
  }();
  return *table;
}

// ---- dispatch ----

namespace {

// Runs the command's decoder and body; nothing thrown gets past this. The log line names the command only:
// arguments may hold passwords and keys.
std::optional<Reply> run_guarded(const Command& c, Ctx& ctx, const nlohmann::json& args) {
  // bad_alloc derives from std::exception, so its handler has to come first.
  try {
    return c.run(ctx, args);
  } catch (const std::bad_alloc&) {
    diag::linef("[ipc] command {} ran out of memory", c.name);
    return Reply::error(fmtx::format("command {} ran out of memory", c.name));
  } catch (const std::exception& e) {
    diag::linef("[ipc] command {} failed with an internal error", c.name);
    // The exception's text goes to the page but stays out of the log, since it could quote an
    // argument.
    return Reply::error(fmtx::format("internal error: {}", e.what()));
  } catch (...) {
    diag::linef("[ipc] command {} failed with an internal error", c.name);
    return Reply::error("internal error");
  }
}

// An empty responder means no answer is wanted. One that throws is logged and goes no further, so
// it can't break out of a task.
void send(const Responder& respond, const std::string& name, Reply reply) {
  if (!respond) return;
  try {
    respond(std::move(reply));
  } catch (...) {
    diag::linef("[ipc] the reply to command {} could not be delivered", name);
  }
}

}  // namespace

bool invoke_handler(const CommandTable& table, AppHandle& app, Request&& request) {
  // Looked up before anything is moved out of the request, which the caller still needs whole when
  // this answers false.
  const Command* c = table.find(request.cmd);
  if (!c) return false;

  Responder respond = std::move(request.respond);
  std::shared_ptr<AppState> state = app.state();
  if (!state) {
    // Commands work on the application state; until setup has registered it nothing can run.
    send(respond, c->name, Reply::error(std::string(kSignedOut)));
    return true;
  }

  if (c->kind == Kind::sync) {
    Ctx ctx{app, *state, std::stop_token{}};
    // A NoReply body gives an empty optional, and then the responder is never called.
    if (auto reply = run_guarded(*c, ctx, request.args)) send(respond, c->name, std::move(*reply));
    return true;
  }

  // The task holds its own reference to the state; the handle outlives every task (it is the application).
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // The closure and the failure branch below both need the responder, so they share it. c points
  // into the table, so a table passed in by the caller must outlive the task.
  rt::TaskHandle task =
      rt::spawn(c->name, [c, &app, state, args = std::move(request.args), shared_respond](std::stop_token stop) {
        Ctx ctx{app, *state, stop};
        if (auto reply = run_guarded(*c, ctx, args)) send(*shared_respond, c->name, std::move(*reply));
      });
  if (!task) {
    diag::linef("[ipc] command {} could not be started", c->name);
    send(*shared_respond, c->name, Reply::error(fmtx::format("command {} could not be started", c->name)));
  }
  // True means the name was known, not that the command succeeded or has finished.
  return true;
}

bool invoke_handler(AppHandle& app, Request&& request) { return invoke_handler(command_table(), app, std::move(request)); }

bool auth_gate(const CommandTable& table, AppHandle& app, Request&& request) {
  std::shared_ptr<AppState> state = app.state();
  // The read lock is held only inside allows_command, never while the command runs.
  if (!state || !state->auth.state.allows_command(request.cmd)) {
    // Refused before the lookup, so without a state even an unknown name gets this reply and true,
    // not false.
    send(request.respond, request.cmd, Reply::error(std::string(kSignedOut)));
    return true;
  }
  return invoke_handler(table, app, std::move(request));
}

bool auth_gate(AppHandle& app, Request&& request) { return auth_gate(command_table(), app, std::move(request)); }

// ---- the dispatcher's own commands ----

namespace {
constexpr std::string_view kNoPrivateCopy = "Private copy isn't available on this platform.";
constexpr std::string_view kNoTile = "Quick Settings tiles exist only on Android.";
constexpr std::string_view kNoWidget = "Home-screen widgets exist only on Android.";
constexpr std::string_view kNoFloating = "The floating recorder exists only on Android.";
constexpr std::string_view kPhonesOnly = "These settings exist only on phones.";

// The expected type makes to_reply send an error; a plain string would go out as a successful
// value.
std::expected<void, std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
}  // namespace

void register_core_commands(CommandTable& t) {
  t.add("auth_status", Kind::sync, [](Ctx& c) { return c.state.auth.state.status(); });

  t.add("cancel_sign_in", Kind::sync, [](Ctx& c) {
    std::optional<rt::OneshotSender<bool>> pending;
    {
      std::lock_guard lock(c.state.auth.pending_sign_in_m);
      pending = std::move(c.state.auth.pending_sign_in);
      // A moved-from optional still counts as filled. Without the reset, a second cancel would
      // find a used-up sender instead of an empty slot.
      c.state.auth.pending_sign_in.reset();
    }
    // Fired outside the lock: the sign-in that wakes up may want the slot itself.
    if (pending) pending->send(true);
  });

  // The text is decoded though unused, so a call without it gets the argument error, not this
  // message.
  t.add("copy_privately", Kind::sync, {"text"}, [](Ctx&, std::string) { return fail(kNoPrivateCopy); });

  t.add("take_shortcut_toggle", Kind::async, [](Ctx&) { return false; });
  t.add("floating_recorder_allowed", Kind::async, [](Ctx&) { return false; });
  t.add("volume_shortcut_enabled", Kind::async, [](Ctx&) { return false; });
  t.add("add_dictate_tile", Kind::async, [](Ctx&) { return fail(kNoTile); });
  t.add("add_dictate_widget", Kind::async, [](Ctx&) { return fail(kNoWidget); });
  t.add("allow_floating_recorder", Kind::async, [](Ctx&) { return fail(kNoFloating); });
  t.add("open_phone_settings", Kind::async, {"page"}, [](Ctx&, PhoneSettingsPage) { return fail(kPhonesOnly); });

  // front() needs audio_roots to hold at least one folder.
  t.add("open_recordings", Kind::async, [](Ctx& c) {
    return open_recordings_folder(c.app, c.state.audio_roots.front());
  });
}

}  // namespace ipc
