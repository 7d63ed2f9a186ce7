#pragma once
// The recording writer: one "recording-writer" thread per recording drains the capture ring at most every
// 100 ms (at once when stopped), pushes the audio through the transcoder into the recording sink (FLAC
// file, 10 ms peaks, part chunker), and at the end either finishes the file under its final name or
// deletes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/files.hpp"
#include "audio/host.hpp"
#include "audio/part.hpp"
#include "audio/transcode.hpp"
#include "records/history.hpp"

struct AppState;
class HistoryStore;

// What a finished recording hands back.
struct RecordingOutcome {
  std::filesystem::path path;           // always the final <id>.flac (write_error says when it may be incomplete)
  std::vector<float> waveform;          // WAVEFORM_BUCKETS values in 0..1, or empty without any peak
  std::vector<std::int16_t> tail;       // 16 kHz samples not yet cut into a part
  std::optional<std::string> write_error;
  std::uint64_t total_samples = 0;      // 16 kHz mono samples that reached the sink
  std::uint64_t parts_cut = 0;
  std::uint16_t peak = 0;               // largest absolute 16-bit sample
};

namespace audio {

inline constexpr std::size_t WAVEFORM_BUCKETS = 128;
inline constexpr std::chrono::milliseconds DRAIN_INTERVAL{100};
// A recording whose stream delivers nothing for this long has lost its device or sound server.
inline constexpr std::chrono::milliseconds CAPTURE_STALL{3000};

// Why a recording was ended early, as the page shows it ({} is the host's error text).
inline constexpr std::string_view CAPTURE_FAILED_TEXT =
    "The recording was ended early because the sound server stopped it ({}).";
inline constexpr std::string_view CAPTURE_SILENT_TEXT =
    "The recording was ended early because the microphone stopped delivering sound.";

// Told (once, with one of the texts above) that a running recording lost its stream.
using CaptureLost = std::function<void(std::string)>;

// What a writer watches besides the ring: the stream's health, and whom to tell when it is lost.
struct CaptureWatch {
  std::shared_ptr<CaptureHealth> health;
  CaptureLost on_lost;
  std::chrono::milliseconds stall = CAPTURE_STALL;
};

// 128 values: bucket i covers peaks [i*n/128, max((i+1)*n/128, start+1)) and is their maximum / 32,767,
// at most 1. Empty without peaks.
std::vector<float> waveform_from_peaks(std::span<const std::uint16_t> peaks);

// The stop mode shared by the audio worker and one writer: written once by the worker, read by the writer
// at the start of every pass.
enum class StopMode : std::uint8_t { run = 0, finish = 1, cancel = 2 };

}  // namespace audio

// The writer thread's state, built by the worker's Start and moved into the thread.
class RecordingWriter {
 public:
  struct Files {
    std::filesystem::path writing;  // <id>.writing.flac
    std::filesystem::path final;    // <id>.flac
  };

  // `flac` is the stream already opened (provisional header written) on the writing file.
  RecordingWriter(std::unique_ptr<audio::RingConsumer> ring, std::uint16_t channels, std::uint32_t rate,
                  std::optional<audio::FlacStreamWriter> flac, Files files, std::optional<PartSender> parts);
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // One pass: drains the whole frames readable in the ring into the transcoder.
  void drain();
  // The end of a recording, by mode: the outcome, "empty recording" or "Recording cancelled.".
  std::expected<RecordingOutcome, std::string> finish();
  std::expected<RecordingOutcome, std::string> cancel();

  // Keeps the first error as the note and logs it; later ones are dropped.
  void record_error(std::string_view error);

  audio::RecordingSink& sink() { return sink_; }
  const audio_transcode::Transcoder& transcoder() const { return transcoder_; }

 private:
  void feed_parts(std::span<const std::int16_t> samples);
  void release();

  std::unique_ptr<audio::RingConsumer> ring_;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::vector<float> drain_buffer_;
  audio::RecordingSink sink_;
  audio_transcode::Transcoder transcoder_;
  part_chunker chunker_;
  std::optional<PartSender> parts_;
  Files files_;
};

namespace audio {

// The running writer thread of one recording, as the worker holds it.
struct WriterThread {
  struct Control {
    std::atomic<std::uint8_t> mode{0};
    std::mutex m;
    std::condition_variable wake;
    std::optional<std::expected<RecordingOutcome, std::string>> result;  // empty: the thread faulted
  };
  std::shared_ptr<Control> control;
  std::thread thread;
};

// Starts the writer on a new thread named "recording-writer", draining every `interval` (at most 100 ms
// in the program; tests use others). Fails with the system's text when no thread can be made.
// With a watch, every pass also checks the stream: a reported error, or no sample delivered for
// `watch.stall`, calls `watch.on_lost` once; the recording goes on until it is stopped.
std::expected<WriterThread, std::string> start_writer(std::unique_ptr<RecordingWriter> writer,
                                                      std::chrono::milliseconds interval = DRAIN_INTERVAL,
                                                      CaptureWatch watch = {});

}  // namespace audio

// The worker's one active recording.
struct CaptureSession {
  std::unique_ptr<audio::InputStream> stream;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::optional<audio::WriterThread> writer;

  CaptureSession() = default;
  CaptureSession(CaptureSession&&) noexcept = default;
  CaptureSession& operator=(CaptureSession&&) noexcept = default;
  // A session dropped without a stop or cancel is cancelled: its writing file is deleted.
  ~CaptureSession();
};

namespace audio {

// Sets the mode, wakes the writer and waits for it: its result, "not recording" without a writer, or
// "The recording writer stopped unexpectedly." when the thread faulted.
std::expected<RecordingOutcome, std::string> stop_writer(CaptureSession& session, StopMode mode);

// After a stop: puts the final file on stable storage (a failure is only logged) and adds the placeholder
// history entry with the error "Transcription was interrupted.".
std::expected<HistoryEntry, std::string> persist_stopped_recording(HistoryStore& history, const std::string& id,
                                                                   const std::filesystem::path& final_path,
                                                                   std::uint64_t duration_ms,
                                                                   std::vector<float> waveform);
std::expected<HistoryEntry, std::string> persist_stopped_recording(AppState& state, const std::string& id,
                                                                   const std::filesystem::path& final_path,
                                                                   std::uint64_t duration_ms,
                                                                   std::vector<float> waveform);

}  // namespace audio
