// The two settings commands.
#include "ipc/mod.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"
#include "engines/start_failure.hpp"

namespace ipc {

void register_settings_commands(CommandTable& t) {
  t.add("get_settings", Kind::sync, [](Ctx& c) { return state::get_settings(c.state); });
  t.add("update_settings", Kind::async, {"s"},
        [](Ctx& c, Settings s) {
          auto updated = state::update_settings(c.app, c.state, std::move(s));
          // A model chosen now may be the one the engine waited for.
          if (updated) state::start_engine_if_model_arrived(c.app, c.state);
          return updated;
        });
}

}  // namespace ipc
