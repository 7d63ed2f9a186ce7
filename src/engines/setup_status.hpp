#pragma once
// What the Setup dialog asks about: the installed models, deleting one, the setup status with the
// recommended rows, and the macOS edition's "install in Terminal" helper (osascript does not exist here,
// so it fails as that edition fails without it).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engines/model_catalog.hpp"
#include "records/setup.hpp"

namespace setup {

inline constexpr std::string_view HOMEBREW_INSTALL_SCRIPT_URL =
    "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh";
inline constexpr std::string_view WHISPER_CPP_INSTALL_COMMAND = "brew install whisper-cpp";

// /bin/bash -c "$(curl -fsSL {install script})"
std::string homebrew_install_command();

// "list_models": the ".bin" entries of the models folder, sorted by file name.
std::vector<ModelInfo> list_models();

// "delete_model": `filename` must be a bare name ending in ".bin" ("not a model file: {filename}"); false
// when it is not there; "delete failed: {e}" when it cannot be deleted.
std::expected<bool, std::string> delete_model_in(const std::filesystem::path& models_dir, std::string_view filename);
std::expected<bool, std::string> delete_model(std::string_view filename);

// "get_setup_status" for a models folder and a catalog.
SetupStatus setup_status_in(const std::filesystem::path& models_dir, const ModelCatalog& catalog);
SetupStatus get_setup_status();

// The Terminal script that runs `command` (four lines joined by line feeds).
std::string terminal_script(std::string_view command);

// "open_install_in_terminal": runs osascript -e {script} and waits for it (output and exit status ignored).
// Not starting: "osascript failed: {e}".
std::expected<void, std::string> open_install_in_terminal(InstallTarget target);

}  // namespace setup
