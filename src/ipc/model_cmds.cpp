// The Setup dialog's commands: installed models, the setup status, the install helper and model downloads.
#include "ipc/mod.hpp"
#include "engines/setup_download.hpp"
#include "engines/setup_status.hpp"
#include "engines/start_failure.hpp"

namespace ipc {

void register_model_commands(CommandTable& t) {
  t.add("list_models", Kind::sync, [](Ctx&) { return setup::list_models(); });

  t.add("delete_model", Kind::sync, {"filename"},
        [](Ctx&, std::string filename) { return setup::delete_model(filename); });

  t.add("get_setup_status", Kind::sync, [](Ctx& c) {
    SetupStatus status = setup::get_setup_status();
    // A model placed by hand is seen here first: the engine that waited for one starts now.
    state::start_engine_if_model_arrived(c.app, c.state);
    return status;
  });

  t.add("open_install_in_terminal", Kind::sync, {"target"},
        [](Ctx&, InstallTarget target) { return setup::open_install_in_terminal(target); });

  t.add("download_model", Kind::async, {"id"},
        [](Ctx& c, std::string id) { return setup::download_model(c.app, c.state, id); });

  t.add("cancel_model_download", Kind::sync, {"id"},
        [](Ctx& c, std::string id) { return setup::cancel_model_download(c.state, id); });
}

}  // namespace ipc
