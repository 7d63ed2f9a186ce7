// The local server's status and the restart, and the Groq key helpers of the settings page.
#include "app/app.hpp"
#include "engines/groq_key.hpp"
#include "ipc/mod.hpp"
#include "app/state.hpp"
#include "engines/state_engine.hpp"

namespace ipc {

void register_engine_commands(CommandTable& t) {
  t.add("server_status", Kind::sync, [](Ctx& c) { return state::server_status(c.state); });

  t.add("restart_app", Kind::sync, [](Ctx& c) {
    // The server goes first (a bounded wait), so the new instance never meets the old one's child.
    state::stop_server_locked(c.state);
    c.app.exit(true);
    return NoReply{};
  });

  t.add("open_groq_keys_page", Kind::sync, [](Ctx&) { return groq_key::open_keys_page(); });

  t.add("groq_key_from_clipboard", Kind::async, [](Ctx&) { return groq_key::key_from_clipboard(); });

  t.add("verify_groq_key", Kind::async, {"key"},
        [](Ctx& c, std::string key) { return groq_key::verify_key(key, {}, c.stop); });
}

}  // namespace ipc
