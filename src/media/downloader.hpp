#pragma once
// The yt-dlp downloader: where it lives (the sidecar copy beside the executable, or the self-updated copy in
// {data}/bin, which wins), its version, and the self-update that installs a release only when its checksum
// list carries a valid signature of the release key and the executable matches its line in that list.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/transcripts.hpp"

namespace platform::http {
class Client;
}

namespace youtube {

// The release file installed on this platform.
inline constexpr std::string_view kReleaseFile = "yt-dlp_linux";
// The executable's name in {data}/bin and beside the program.
inline constexpr std::string_view kExecutableName = "yt-dlp";
// Where the downloader project publishes its latest release.
inline constexpr std::string_view kReleaseBaseUrl = "https://github.com/yt-dlp/yt-dlp/releases/latest/download";
// The downloader project's release signing key, ASCII-armoured.
// TO FILL before release with the project's published key block. While it is empty every update is refused
// with "yt-dlp signing key is unreadable: ..." before anything is installed.
inline constexpr std::string_view kReleaseSigningKey = "";

inline constexpr std::size_t kMaxExecutableBytes = 209'715'200;  // 200 MiB
// The checksum list and its signature are small; a reply larger than this is refused while it streams.
inline constexpr std::size_t kMaxSmallFileBytes = 1u << 20;

struct Located {
  std::filesystem::path path;
  bool updated = false;
};

// {data}/bin/yt-dlp
std::filesystem::path ytdlp_updated_path(const std::filesystem::path& data_dir);
// The self-updated copy when it is a regular file, else the sidecar copy, else
// "The YouTube downloader is missing from this build.".
std::expected<Located, std::string> ytdlp_locate(const std::filesystem::path& data_dir);
// What `path --version` prints, trimmed (exit code and error stream ignored).
std::expected<std::string, std::string> ytdlp_version(const std::filesystem::path& path);
// Locate, then the version (on the blocking pool).
std::expected<DownloaderStatus, std::string> downloader_status(const std::filesystem::path& data_dir);

// The digest listed for `file_name`, or none.
std::optional<std::string> ytdlp_checksum_for(std::string_view list, std::string_view file_name);
// Checks a detached signature over `list` against the armoured key with /usr/bin/gpgv.
std::expected<void, std::string> ytdlp_verify_signature(std::string_view armored_key, std::string_view list,
                                                        std::string_view signature);
// The armoured block's packets (base64 body decoded; headers and checksum line dropped), or why not.
std::expected<std::string, std::string> dearmor(std::string_view armored);
// Writes the bytes to a partial file in the target's folder (mode 0755, flushed) and renames it over the
// target; a failed step leaves no partial file.
std::expected<void, std::string> ytdlp_install_update(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> bytes);

struct UpdateConfig {
  std::string base_url = std::string(kReleaseBaseUrl);
  // The armoured key block; empty refuses every update.
  std::string signing_key = std::string(kReleaseSigningKey);
  std::string release_file = std::string(kReleaseFile);
  std::size_t max_executable_bytes = kMaxExecutableBytes;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{600'000};
  bool no_proxy = false;
};

// The release location and key of this build (test builds: VOCARRA_TEST_DOWNLOADER_URL and the armoured key
// file named by VOCARRA_TEST_DOWNLOADER_KEY).
UpdateConfig default_update_config();

// GET of one small release file, the body capped at `limit` while it streams.
std::expected<std::string, std::string> http_get(platform::http::Client& client, const UpdateConfig& config,
                                                 const std::string& url, std::size_t limit);

// The whole update; answers the status of the newly installed copy.
std::expected<DownloaderStatus, std::string> update_downloader(const std::filesystem::path& data_dir,
                                                               const UpdateConfig& config);

}  // namespace youtube
