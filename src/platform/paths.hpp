#pragma once
// Where the program keeps its files: the per-user data folder, the home folder and the running executable.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The application identifier; also the name of the data folder and the credential-store service.
inline constexpr const char* kAppIdentifier = "com.kelvaro.talvex";

// $XDG_DATA_HOME/com.kelvaro.talvex, or ~/.local/share/com.kelvaro.talvex when XDG_DATA_HOME is unset, empty
// or relative (relative values are ignored, as the XDG base-directory rules require). The home folder comes
// from HOME, else from the password database. Does not create anything.
std::expected<std::filesystem::path, std::string> app_data_dir();

// Creates `path` with any missing parents; every folder created here, and the leaf in any case, gets mode
// 0700. An existing folder is accepted (and its mode tightened to 0700); anything else in the way is an
// error. The error is the system's text.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& path);

// The running program (/proc/self/exe) and its folder; std::nullopt when it cannot be read.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// The user's home folder from HOME, else USERPROFILE; std::nullopt when neither is set (or both are empty).
std::optional<std::filesystem::path> home_dir();

}  // namespace platform
