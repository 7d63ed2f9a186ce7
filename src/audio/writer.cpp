#include "audio/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "store/history.hpp"
#include "platform/log.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"

namespace audio {

std::vector<float> waveform_from_peaks(std::span<const std::uint16_t> peaks) {
  std::vector<float> out;
  const std::size_t n = peaks.size();
  if (n == 0) return out;
  out.reserve(WAVEFORM_BUCKETS);
  for (std::size_t i = 0; i < WAVEFORM_BUCKETS; ++i) {
    const std::size_t start = i * n / WAVEFORM_BUCKETS;
    const std::size_t end = std::min(n, std::max((i + 1) * n / WAVEFORM_BUCKETS, start + 1));
    std::uint16_t m = *std::max_element(peaks.begin() + static_cast<std::ptrdiff_t>(start),
                                        peaks.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::min(1.0f, static_cast<float>(m) / 32767.0f));
  }
  return out;
}

}  // namespace audio

RecordingWriter::RecordingWriter(std::unique_ptr<audio::RingConsumer> ring, std::uint16_t channels,
                                 std::uint32_t rate, std::optional<audio::FlacStreamWriter> flac, Files files,
                                 std::optional<PartSender> parts)
    : ring_(std::move(ring)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      rate_(rate),
      sink_(std::move(flac), [this](std::span<const std::int16_t> s) { feed_parts(s); }),
      transcoder_([this](std::span<const float> batch) -> std::expected<void, std::string> {
        sink_.push_samples(batch);
        return {};
      }),
      parts_(std::move(parts)),
      files_(std::move(files)) {
  // One second of device audio; a pass after a stall may need more and grows it once.
  drain_buffer_.reserve(static_cast<std::size_t>(rate_) * channels_);
}

void RecordingWriter::record_error(std::string_view error) { sink_.record_error(error); }

void RecordingWriter::feed_parts(std::span<const std::int16_t> samples) {
  // Without a part sender (local engine) the saved file is cut again later, so the chunker only runs
  // until its first cut and the audio after it is not kept in memory.
  if (!parts_ && chunker_.parts_cut() > 0) return;
  auto part = chunker_.push(samples);
  if (!part || !parts_) return;
  if (parts_->try_send(AudioPart{std::move(*part), false}) != PartSender::TrySend::Sent) {
    diag::line("[audio] a finished part couldn't be queued");
  }
}

void RecordingWriter::drain() {
  if (!ring_) return;
  const std::size_t a = ring_->readable();
  const std::size_t k = a - a % channels_;
  if (k == 0) return;
  drain_buffer_.clear();
  if (auto r = ring_->pop_into(drain_buffer_, k); !r) {
    record_error("capture buffer: " + r.error());
    return;
  }
  if (auto r = transcoder_.push(drain_buffer_, channels_, rate_); !r) record_error(r.error());
}

void RecordingWriter::release() {
  ring_.reset();
  parts_.reset();  // the part channel closes once no other sender is left
}

std::expected<RecordingOutcome, std::string> RecordingWriter::finish() {
  if (auto r = transcoder_.finish(); !r) record_error(r.error());

  std::error_code ec;
  if (sink_.total_samples() == 0) {
    sink_.take_flac().reset();
    std::filesystem::remove(files_.writing, ec);
    release();
    return std::unexpected(std::string("empty recording"));
  }

  if (!sink_.note()) {
    // Close the file properly; the first failing step becomes the note.
    auto flac = sink_.take_flac();
    if (!flac) {
      sink_.set_note("recording file missing");
    } else if (auto file = audio::flac_finish_stream(std::move(*flac)); !file) {
      sink_.set_note(file.error());  // the final header's flush, seek or write
    } else if (auto c = file->close(); !c) {
      sink_.set_note("close: " + c.error());
    }
    // Whatever failed above, the frames already on disk are worth keeping: the file always gets its final
    // name, since a file left under its writing name is swept away at the next start.
    std::filesystem::rename(files_.writing, files_.final, ec);
    if (ec) sink_.set_note("rename: " + ec.message());
  } else {
    // After a write error the stream is not finished: the provisional header stays, with the frames
    // written before the error.
    sink_.take_flac().reset();
    std::filesystem::rename(files_.writing, files_.final, ec);
  }

  sink_.close_peak_block();
  RecordingOutcome out;
  out.path = files_.final;
  out.waveform = audio::waveform_from_peaks(sink_.peaks());
  if (parts_ || chunker_.parts_cut() == 0) out.tail = chunker_.take_buffer();
  out.write_error = sink_.note();
  out.total_samples = sink_.total_samples();
  out.parts_cut = chunker_.parts_cut();
  out.peak = sink_.peak();
  release();
  return out;
}

std::expected<RecordingOutcome, std::string> RecordingWriter::cancel() {
  sink_.take_flac().reset();
  std::error_code ec;
  std::filesystem::remove(files_.writing, ec);
  release();
  return std::unexpected(std::string("Recording cancelled."));
}

namespace audio {

namespace {

// The writer's view of its stream between passes.
class StreamWatch {
 public:
  explicit StreamWatch(CaptureWatch w) : w_(std::move(w)), last_change_(std::chrono::steady_clock::now()) {}

  // Tells the owner at most once that the stream failed or went quiet for the stall time.
  void check() {
    if (told_ || !w_.on_lost || !w_.health) return;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::string> why;
    if (w_.health->failed.load(std::memory_order_acquire)) {
      why = fmtx::format(CAPTURE_FAILED_TEXT, w_.health->first_error());
    } else if (auto d = w_.health->delivered.load(std::memory_order_relaxed); d != seen_) {
      seen_ = d;
      last_change_ = now;
    } else if (now - last_change_ >= w_.stall) {
      why = std::string(CAPTURE_SILENT_TEXT);
      diag::linef("[audio] no input samples for {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change_).count());
    }
    if (!why) return;
    told_ = true;
    diag::linef("[audio] {}", *why);
    try {
      w_.on_lost(std::move(*why));
    } catch (const std::exception& e) {
      diag::linef("[audio] the lost-stream stop could not be started: {}", e.what());
    }
  }

 private:
  CaptureWatch w_;
  std::uint64_t seen_ = 0;
  std::chrono::steady_clock::time_point last_change_;
  bool told_ = false;
};

}  // namespace

std::expected<WriterThread, std::string> start_writer(std::unique_ptr<RecordingWriter> writer,
                                                      std::chrono::milliseconds interval, CaptureWatch watch) {
  WriterThread wt;
  wt.control = std::make_shared<WriterThread::Control>();
  auto control = wt.control;
  try {
    wt.thread = std::thread([control, interval, w = std::move(writer), watch = std::move(watch)]() mutable {
      rt::set_thread_name("recording-writer");
      try {
        StreamWatch stream_watch(std::move(watch));
        std::uint8_t mode = 0;
        for (;;) {
          // The mode is read before the drain: the worker drops the stream before it sets the mode, so
          // the last pass empties the ring of everything the stream delivered.
          mode = control->mode.load(std::memory_order_acquire);
          w->drain();
          if (mode != 0) break;
          stream_watch.check();
          std::unique_lock lock(control->m);
          control->wake.wait_for(lock, interval,
                                 [&] { return control->mode.load(std::memory_order_acquire) != 0; });
        }
        auto result = mode == static_cast<std::uint8_t>(StopMode::finish) ? w->finish() : w->cancel();
        w.reset();
        std::lock_guard lock(control->m);
        control->result = std::move(result);
      } catch (...) {
        // Leaves no result: the stop reports the fault.
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return wt;
}

std::expected<RecordingOutcome, std::string> stop_writer(CaptureSession& session, StopMode mode) {
  if (!session.writer || !session.writer->thread.joinable()) {
    session.writer.reset();
    return std::unexpected(std::string("not recording"));
  }
  WriterThread w = std::move(*session.writer);
  session.writer.reset();
  {
    std::lock_guard lock(w.control->m);
    w.control->mode.store(static_cast<std::uint8_t>(mode), std::memory_order_release);
  }
  w.control->wake.notify_all();
  w.thread.join();
  std::lock_guard lock(w.control->m);
  if (!w.control->result) return std::unexpected(std::string("The recording writer stopped unexpectedly."));
  return std::move(*w.control->result);
}

std::expected<HistoryEntry, std::string> persist_stopped_recording(HistoryStore& history, const std::string& id,
                                                                   const std::filesystem::path& final_path,
                                                                   std::uint64_t duration_ms,
                                                                   std::vector<float> waveform) {
  int fd = ::open(final_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    diag::linef("[audio] syncing the recording failed: {}", std::strerror(errno));
  } else {
    if (::fsync(fd) != 0) diag::linef("[audio] syncing the recording failed: {}", std::strerror(errno));
    ::close(fd);
  }
  return history::add_entry(history, id, final_path, duration_ms, std::move(waveform),
                            history::Outcome(std::unexpected(std::string(history::kInterrupted))));
}

std::expected<HistoryEntry, std::string> persist_stopped_recording(AppState& state, const std::string& id,
                                                                   const std::filesystem::path& final_path,
                                                                   std::uint64_t duration_ms,
                                                                   std::vector<float> waveform) {
  if (!state.history) return std::unexpected(std::string("the history store is not open"));
  return persist_stopped_recording(*state.history, id, final_path, duration_ms, std::move(waveform));
}

}  // namespace audio

CaptureSession::~CaptureSession() {
  stream.reset();  // the callback stops before the writer's last pass
  if (writer) (void)audio::stop_writer(*this, audio::StopMode::cancel);
}
