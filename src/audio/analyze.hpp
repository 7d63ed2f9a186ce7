#pragma once
// Waveform summary of a decoded file: its length and 480 normalised peaks, for the page's file cards and
// the YouTube transcripts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/decode.hpp"
#include "records/transcripts.hpp"

namespace audio_analyze {

// Number of values in AudioAnalysis::peaks.
inline constexpr std::size_t PEAK_BUCKETS = 480;

// Folds decoded buffers into one peak per group of frames (at least 64 frames a group, about 256 groups
// a second at common rates), so that an hour of audio costs about a megabyte, not the samples.
struct PeakAccumulator {
  std::vector<float> group_peaks;      // one per finished group
  std::uint64_t total_frames = 0;      // every frame folded in so far
  std::uint64_t group_frames = 0;      // frames in the open group
  std::uint64_t frames_per_group = 0;  // 0 until the first buffer, then fixed
  float group_max = 0.0f;              // largest frame magnitude of the open group

  void push_buffer(const audio::DecodedBuffer& buffer, std::uint32_t rate);
  // The 480 buckets and the duration; "decoded zero samples" when nothing was folded in.
  std::expected<AudioAnalysis, std::string> finish(std::uint32_t rate);
};

// Decodes the file at `path` (a vault container is decrypted in memory) and summarises it. The decoder's
// bounds hold: the size limit of whole-file reads, the bytes scanned, and the program's exit, which ends an
// analysis still running (audio::kStoppedAtExit).
std::expected<AudioAnalysis, std::string> analyze_file(const std::filesystem::path& path);

// Body of the "analyze_audio_file" command for a path the dispatcher has already authorised (its
// canonical form). Runs the analysis on the blocking pool and waits for it, so call it from a task thread,
// never from a pool thread. A failure of the pool job itself answers "analyze task: {}".
std::expected<AudioAnalysis, std::string> analyze_audio_file(const std::filesystem::path& canonical_path);

}  // namespace audio_analyze
