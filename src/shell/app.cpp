#include "shell/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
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

// The descriptor's routine runs on a thread of its own with an 8 MiB stack, joined before the window is
// built; an exception inside it ends the program with status 101.
descriptor::GeneratedContext build_descriptor() {
  struct Job {
    std::optional<descriptor::GeneratedContext> context;
  } job;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->context = descriptor::make_context(embedded::page_script_hash());
    } catch (const std::exception& e) {
      diag::linef("[shell] building the application descriptor failed: {}", e.what());
      std::_Exit(101);
    } catch (...) {
      diag::line("[shell] building the application descriptor failed");
      std::_Exit(101);
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                 pthread_create(&thread, &attr, body, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    diag::line("[shell] cannot start the thread that builds the application descriptor");
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) std::_Exit(101);
  return std::move(*job.context);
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
  auto started = shell::acquire_guarded(shell::HandOver{args, working_folder()});
  if (!started) {
    diag::linef("[instance] cannot check for a running instance: {}; not starting", started.error());
    return 1;
  }
  runtime_dir = started->dir;
  if (started->acquired.outcome == shell::Acquired::Outcome::handed_over) return 0;
  if (started->acquired.outcome == shell::Acquired::Outcome::not_answering) {
    diag::line("[instance] Vocarra is already running but does not answer; not starting a second copy");
    return 1;
  }
  guard = std::move(started->acquired.guard);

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
      build_descriptor());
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
