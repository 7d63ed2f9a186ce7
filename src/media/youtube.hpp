#pragma once
// YouTube transcription: the link check, the downloader run with its progress lines, and the whole job from
// link to stored transcript.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media/file_transcription.hpp"
#include "records/transcripts.hpp"

class AppHandle;
struct AppState;

namespace youtube {

inline constexpr std::string_view kRefusedLink = "Only youtube.com and youtu.be links are supported.";
inline constexpr std::string_view kNoTitle = "YouTube audio";

// The trimmed text as an https link of youtube.com (bare, www., m., music.) or youtu.be, re-serialised.
std::expected<std::string, std::string> ytdlp_check_link(std::string_view text);
// The share of a "progress=DONE/TOTAL" line.
std::optional<float> ytdlp_parse_progress(std::string_view line);
// The first regular file in the folder.
std::optional<std::filesystem::path> ytdlp_find_download(const std::filesystem::path& folder);

// The last six non-empty, trimmed lines of the downloader's error stream.
class StderrTail {
 public:
  static constexpr std::size_t kMax = 6;
  void push(std::string_view line);
  const std::deque<std::string>& lines() const { return lines_; }
  std::string joined() const;

 private:
  std::deque<std::string> lines_;
};

// "%" of a literal path doubled, so the downloader's output template reads it back unchanged.
std::string escape_template(std::string_view literal);

// The downloader's argument vector (the program first).
std::vector<std::string> downloader_args(const std::filesystem::path& downloader, const std::filesystem::path& data_dir,
                                         const std::filesystem::path& job_dir, bool use_cloud,
                                         const std::optional<std::filesystem::path>& qjs, const std::string& link);

struct DownloadResult {
  std::filesystem::path file;
  std::string title;
};

// Runs the downloader to its end in its own process group (killed with the group when this returns early or
// is stopped), reporting each new whole percentage through `on_progress`.
std::expected<DownloadResult, std::string> run_download(const std::vector<std::string>& argv,
                                                        const std::filesystem::path& job_dir, bool use_cloud,
                                                        const std::function<void(float)>& on_progress,
                                                        std::stop_token stop = {});

struct PreparedDownload {
  transcripts::PreparedAudio audio;
  std::optional<AudioAnalysis> analysis;
};

std::expected<PreparedDownload, std::string> prepare_downloaded_audio(const std::filesystem::path& path,
                                                                      bool use_cloud);
std::expected<Transcript, std::string> store_downloaded_audio(const std::filesystem::path& data_dir,
                                                              Transcript transcript,
                                                              const std::filesystem::path& downloaded);

// The whole job; the job folder is removed on every end.
std::expected<Transcript, std::string> transcribe_video(AppHandle& app, AppState& state, std::string_view url,
                                                        std::string language, std::string job_id,
                                                        std::stop_token stop = {});

}  // namespace youtube
