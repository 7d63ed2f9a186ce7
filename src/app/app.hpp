#pragma once
// What the native core asks of the desktop shell that hosts it: events to the page, the main window, the
// registered application state, the command line and the end of the program. The GTK shell and the
// windowless harness each provide one.
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AppState;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to the page. `payload_json` is compact JSON text ("null" for none). Events and command
  // replies reach the page in the order they were sent. Answers an error text when the event cannot be sent.
  virtual bool emit(const std::string& event, const std::string& payload_json, std::string* error = nullptr) = 0;

  // The application state once the setup hook has registered it; null before.
  virtual std::shared_ptr<AppState> state() const = 0;
  virtual void manage(std::shared_ptr<AppState> state) = 0;

  // The program's command line, the program path included.
  virtual std::vector<std::string> args() const = 0;

  // The window "main". Both are no-ops when there is no window; errors are ignored.
  virtual void hide_main_window() = 0;
  virtual void show_main_window() = 0;

  // Runs `fn` on the main thread (the event loop), without waiting for it.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Ends the event loop; the exit path runs, then the program ends, or starts again when `restart`.
  virtual void exit(bool restart = false) = 0;
};
