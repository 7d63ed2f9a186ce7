#pragma once
// Opening files, folders and addresses with the desktop's default handlers (GIO), and showing a file in the
// file manager. Each call may block for a moment (a D-Bus round trip, an application start): call them off
// the main thread. The errors are the system's texts.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Opens an existing file or folder with its default application (folders: the file manager).
std::expected<void, std::string> open_path(const std::filesystem::path& path);

// Opens an address ("https://...", "mailto:...") with the default handler for its scheme. Only a syntactically
// valid URI is handed on; which schemes a caller may open is that caller's decision.
std::expected<void, std::string> open_url(std::string_view url);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1.ShowItems on the session bus,
// waiting at most `timeout`); when no file manager answers, opens the folder that contains it instead.
std::expected<void, std::string> reveal_file(const std::filesystem::path& path,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace platform
