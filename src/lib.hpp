#pragma once
// Process entry, start-up (the setup hook), the exit path and the small helpers shared across modules.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace lib {

// Lower-case hexadecimal text of `bytes`, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Path of a companion executable shipped beside the running program (same folder, no suffix on Linux),
// present only when that path is an existing regular file (links followed).
std::optional<std::filesystem::path> sidecar_path(std::string_view name);

}  // namespace lib

using lib::hex_encode;
using lib::sidecar_path;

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
