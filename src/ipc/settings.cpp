// The two settings commands.
#include "ipc/mod.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"

namespace ipc {

void register_settings_commands(CommandTable& t) {
  t.add("get_settings", Kind::sync, [](Ctx& c) { return state::get_settings(c.state); });
  t.add("update_settings", Kind::async, {"s"},
        [](Ctx& c, Settings s) { return state::update_settings(c.app, c.state, std::move(s)); });
}

}  // namespace ipc
