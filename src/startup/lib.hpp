#pragma once
// Start-up (the setup hook) and the exit path: where every area is put together.
#include <filesystem>
#include <string>

#include "app/lib.hpp"

#include <expected>

class AppHandle;

namespace lib {

// Start-up clean-up of a removed feature's leftovers; problems are logged.
void cleanup_speakers_leftovers(const std::filesystem::path& data_dir, const std::filesystem::path& models_dir);

// The setup hook: runs once on the main thread when the event loop is ready. An error ends the program.
std::expected<void, std::string> setup_app(AppHandle& app);

enum class RunEvent { ready, exit };
// The run-event callback; acts only on the exit event (stops the local server, saves the history once more).
void on_run_event(AppHandle& app, RunEvent event);

}  // namespace lib
