#pragma once
// File paths handed in by the page: which may be opened, and the two file-manager helpers.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"

class AppHandle;

namespace ipc {

inline constexpr std::string_view kNotDropped = "Only files you dropped into the app can be opened";
inline constexpr std::string_view kAudioMissing = "The audio file is missing. It may have been moved or deleted.";

// The canonical path of `path` when it names an existing regular file inside one of `roots` (each root
// resolved first, whole components compared; a root that cannot be resolved is skipped) or when the canonical
// path is in `dropped` (looked up under `dropped_m`, after every file-system check). Otherwise the error
// "Only files you dropped into the app can be opened".
std::expected<std::filesystem::path, std::string> authorize_path(const std::vector<std::filesystem::path>& roots,
                                                                 std::mutex& dropped_m, const DroppedPaths& dropped,
                                                                 std::string_view path);
// The same with the allowed folders and the dropped files of the application state.
std::expected<std::filesystem::path, std::string> authorize_path(AppState& state, std::string_view path);

using OpenFn = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Creates the folder with its parents when missing ("Couldn't create the folder: {}"), then opens it in the
// file manager ("Couldn't open the folder: {}"). Blocks for a moment: not for the main thread.
std::expected<void, std::string> open_recordings_folder(AppHandle& app, const std::filesystem::path& folder);
std::expected<void, std::string> open_recordings_folder(AppHandle& app, const std::filesystem::path& folder,
                                                        const OpenFn& open);

// Shows the file selected in the file manager. "The audio file is missing. It may have been moved or
// deleted." when it is not an existing regular file; "Couldn't show the file: {}" when it cannot be resolved
// or shown. Blocks for a moment: not for the main thread.
std::expected<void, std::string> reveal_audio_file(AppHandle& app, const std::filesystem::path& file);
std::expected<void, std::string> reveal_audio_file(AppHandle& app, const std::filesystem::path& file,
                                                   const OpenFn& reveal);

}  // namespace ipc
