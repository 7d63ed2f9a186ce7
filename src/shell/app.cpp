#include "shell/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/descriptor.hpp"
#include "desktop/desktop.hpp"
#include "engines/groq_key.hpp"
#include "desktop/embedded_assets.hpp"
#include "startup/lib.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/single_instance.hpp"

namespace lib {

namespace {

struct Loop {
  shell::GtkShell* shell = nullptr;
  int exit_code = 0;
};

gboolean run_setup(gpointer data) {
  auto* loop = static_cast<Loop*>(data);
  std::expected<void, std::string> ok;
  try {
    ok = setup_app(*loop->shell);
  } catch (const std::exception& e) {
    ok = std::unexpected(std::string(e.what()));
  } catch (...) {
    ok = std::unexpected(std::string("unknown error"));
  }
  if (!ok) {
    diag::linef("[shell] start-up failed: {}", ok.error());
    loop->exit_code = 1;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  loop->shell->start_up_done();
  return G_SOURCE_REMOVE;
}

// The session ending (logout, shutdown) or Ctrl+C in a terminal: leave through the exit path, so the local
// server is stopped and the history saved, as when quitting from the tray.
gboolean on_quit_signal(gpointer data) {
  static_cast<shell::GtkShell*>(data)->exit(false);
  return G_SOURCE_CONTINUE;
}

bool automation_requested(const std::vector<std::string>& args) {
#ifdef VOCARRA_TEST_HOOKS
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") return true;
  }
#endif
  (void)args;
  return false;
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int run(int argc, char** argv) {
  // A closed pipe on standard error must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);

  // 1. One program per user, decided before anything touches the data folder.
  std::unique_ptr<shell::InstanceGuard> guard;
  std::filesystem::path runtime_dir;
  if (auto dir = shell::instance_dir()) {
    runtime_dir = *dir;
    auto got = shell::acquire_instance(*dir, shell::HandOver{args, working_folder()});
    if (!got) {
      diag::linef("[instance] cannot check for a running instance: {}", got.error());
    } else if (got->outcome == shell::Acquired::Outcome::handed_over) {
      return 0;
    } else if (got->outcome == shell::Acquired::Outcome::not_answering) {
      diag::line("[instance] Vocarra is already running but does not answer; not starting a second copy");
      return 1;
    } else {
      guard = std::move(got->guard);
    }
  } else {
    diag::linef("[instance] cannot check for a running instance: {}", dir.error());
  }

  // 2. The display.
  int gtk_argc = 1;
  char* gtk_argv_storage[] = {argv[0], nullptr};
  char** gtk_argv = gtk_argv_storage;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    diag::line("[shell] cannot open a window: no display is available");
    return 1;
  }

  // 3. The descriptor, the window and its page. The shell is never destroyed: tasks may hold it until the
  // process ends.
  auto* app = new shell::GtkShell(
      shell::ShellOptions{args, automation_requested(args), runtime_dir},
      descriptor::make_context(embedded::page_script_hash()));
  desktop::set_port(app);
  groq_key::set_clipboard_reader([app] { return app->read_clipboard_text(std::chrono::seconds(2)); });

  // 4. Later launches show this one's window.
  if (guard) {
    guard->start_listening([app](shell::HandOver h) {
      app->run_on_main([app, h = std::move(h)] {
        desktop::on_second_instance(*app, h.args, std::filesystem::path(h.cwd));
      });
    });
  }

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, app);

  // 5. The start-up hook runs once the loop runs; then the loop until quit.
  Loop loop{app, 0};
  g_idle_add(run_setup, &loop);
  gtk_main();

  // 6. The exit path: the program's own, then the shell's.
  try {
    on_run_event(*app, RunEvent::exit);
  } catch (...) {
    diag::line("[shell] the exit path failed");
  }
  if (guard) guard->stop_listening();
  desktop::set_port(nullptr);
  groq_key::set_clipboard_reader({});
  app->close();
  // Let WebKit see its view go before the process does.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  if (loop.exit_code == 0 && app->restart_requested()) {
    auto exe = platform::executable_path();
    std::fflush(nullptr);
    if (exe) {
      std::vector<char*> argv_copy;
      for (const auto& a : args) argv_copy.push_back(const_cast<char*>(a.c_str()));
      argv_copy.push_back(nullptr);
      // Every descriptor of ours is close-on-exec, so the new program takes the instance lock afresh.
      ::execv(exe->c_str(), argv_copy.data());
      diag::linef("[shell] restart failed: {}", std::strerror(errno));
    } else {
      diag::line("[shell] restart failed: the program's own path is unknown");
    }
    loop.exit_code = 1;
  }
  std::fflush(nullptr);
  // Detached tasks may still run; the process ends without running destructors under them.
  std::_Exit(loop.exit_code);
}

}  // namespace lib
