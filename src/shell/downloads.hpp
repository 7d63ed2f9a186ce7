#pragma once
// Files the page saves (exports) land in the user's Downloads folder under a name of their own; an existing
// file is never replaced.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// A file name made from the name the page suggested: only its last path component, control characters
// and '/' replaced by '_', leading dots and blanks dropped, at most 200 bytes (the extension kept);
// "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// Creates (O_EXCL, mode 0600) the first free name of "name", "stem (1).ext", "stem (2).ext", ... in `dir`
// (made when missing) and answers its path; the download then writes into that file.
std::expected<std::filesystem::path, std::string> reserve_download_file(const std::filesystem::path& dir,
                                                                        std::string_view name);

}  // namespace shell
