#pragma once
// Timed transcripts of files and YouTube audio, their list item and disk usage, the audio analysis,
// the downloader status and the YouTube progress event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Word {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;

  friend bool operator==(const Word&, const Word&) = default;
};

struct Segment {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;
  std::vector<Word> words;  // empty when the engine gave no word times

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Transcript {
  std::string id;
  std::string filename;
  std::string language;
  std::uint64_t duration_ms = 0;
  std::string created_at;  // RFC 3339, UTC, "+00:00" (records::now_transcript_time); not parsed
  std::string engine;      // "groq" or "local"
  std::vector<Segment> segments;
  std::optional<std::string> audio_path;
  std::optional<std::vector<float>> waveform;
  std::optional<std::string> source_url;

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

struct TranscriptMeta {
  std::string id;
  std::string filename;
  std::string language;
  std::uint64_t duration_ms = 0;
  std::string created_at;
  std::string engine;
  std::uint64_t segment_count = 0;
  bool has_audio = false;
  std::optional<std::string> source_url;

  friend bool operator==(const TranscriptMeta&, const TranscriptMeta&) = default;
};

struct TranscriptsDiskUsage {
  std::uint64_t transcripts_json_bytes = 0;
  std::uint64_t audio_bytes = 0;
  std::uint64_t audio_file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;

  friend bool operator==(const TranscriptsDiskUsage&, const TranscriptsDiskUsage&) = default;
};

// Reply of analyze_audio_file: duration and 480 peaks in 0..1.
struct AudioAnalysis {
  std::uint64_t duration_ms = 0;
  std::vector<float> peaks;

  friend bool operator==(const AudioAnalysis&, const AudioAnalysis&) = default;
};

// Reply of get_downloader_status and update_downloader.
struct DownloaderStatus {
  std::string version;
  bool updated = false;

  friend bool operator==(const DownloaderStatus&, const DownloaderStatus&) = default;
};

// "downloading" or "transcribing".
enum class YoutubeStage { downloading, transcribing };

// Payload of "youtube:progress".
struct YoutubeProgress {
  std::string job_id;
  YoutubeStage stage = YoutubeStage::downloading;
  std::optional<float> fraction;  // 0..1, or null when no share is known

  friend bool operator==(const YoutubeProgress&, const YoutubeProgress&) = default;
};
