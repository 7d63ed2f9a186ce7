#pragma once
// Model downloads: one task per model id, streamed chunk by chunk into "{file}.partial" in the models folder
// and into a SHA-256 digest, with "setup:download_progress" at most every 250 ms, then checked against the
// row's digest and renamed into place. The registry in AppState knows which ids are downloading.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/download_registry.hpp"
#include "runtime/task.hpp"

class AppHandle;
struct AppState;

namespace setup {

inline constexpr std::string_view kChecksumMismatch =
    "The download didn't match its published checksum, so it was discarded. Please try again.";

struct DownloadConfig {
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest wait for the next byte; the whole transfer has no limit.
  std::chrono::milliseconds read_timeout{60'000};
  std::chrono::milliseconds progress_interval{250};
};
DownloadConfig download_config();
void set_download_config(DownloadConfig config);

// "download_model": refuses an unknown id ("unknown model id: {id}"), a row without a usable digest, and a
// second download of a running id ("already downloading"); otherwise starts the task and answers at once.
std::expected<void, std::string> download_model(AppHandle& app, AppState& state, const std::string& id);

// "cancel_model_download": false when the id is not downloading; otherwise aborts the task (it sends no
// further event), deletes "{file}.partial" and answers true.
bool cancel_model_download(AppState& state, const std::string& id);

// Everything one download does after it was registered; ends by removing its own registry entry and
// sending "setup:download_complete" or "setup:download_error" (nothing once `stop` was requested). True when
// the model was installed.
bool run_model_download(AppHandle& app, std::shared_ptr<DownloadRegistry> registry, std::string id, std::string url,
                        std::string filename, std::string sha256, std::filesystem::path models_dir,
                        std::uint64_t serial, std::stop_token stop);

// Compares the digests; on a difference deletes the partial file and fails with kChecksumMismatch, on a
// match renames it over `final_path` ("rename {partial} -> {final} failed: {e}", partial deleted).
std::expected<void, std::string> finish_download(const std::filesystem::path& partial_path,
                                                 const std::filesystem::path& final_path, std::string_view computed,
                                                 std::string_view expected);

}  // namespace setup
