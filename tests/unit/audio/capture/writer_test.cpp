// The recording writer on its own: drains, finish and cancel, write errors, waveform and parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>

#include "audio/writer.hpp"
#include "capture_util.hpp"
#include "store/history.hpp"
#include "platform/log.hpp"

using namespace std::chrono_literals;

namespace {

// A writer thread over a ring, the way the worker starts one, with the ring's producing end kept here.
struct WriterRig {
  TempDir dir;
  std::shared_ptr<audio::RingProducer> producer;
  CaptureSession session;
  std::filesystem::path writing = dir / "rec.writing.flac";
  std::filesystem::path final = dir / "rec.flac";
  int fd = -1;  // descriptor of the writing file (to break it on purpose)
  std::uint16_t channels;
  std::atomic<std::uint64_t> dropped{0};

  WriterRig(std::uint32_t rate, std::uint16_t ch, std::chrono::milliseconds interval,
            std::optional<PartSender> parts = std::nullopt)
      : channels(ch) {
    auto ring = audio::make_sample_ring(audio::ring_capacity_for(rate, ch));
    producer = ring.producer;
    auto file = audio::BufferedFile::create(writing);
    EXPECT_TRUE(file.has_value());
    fd = file->fd();
    auto flac = audio::flac_open_stream(std::move(*file));
    EXPECT_TRUE(flac.has_value());
    auto writer = std::make_unique<RecordingWriter>(std::move(ring.consumer), ch, rate, std::move(*flac),
                                                    RecordingWriter::Files{writing, final}, std::move(parts));
    auto thread = audio::start_writer(std::move(writer), interval);
    EXPECT_TRUE(thread.has_value());
    session.writer = std::move(*thread);
  }

  // Feeds samples as the callback would, waiting for room when the ring is full.
  void feed(const std::vector<float>& samples) {
    std::size_t at = 0;
    while (at < samples.size()) {
      std::size_t n = std::min<std::size_t>(samples.size() - at, 4800);
      if (producer->free_slots() < n) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      audio::on_input_samples(samples.data() + at, n, producer.get(), channels, dropped);
      at += n;
    }
  }

  bool drained() const { return producer->free_slots() == producer->capacity(); }

  std::expected<RecordingOutcome, std::string> stop(audio::StopMode mode = audio::StopMode::finish) {
    return audio::stop_writer(session, mode);
  }
};

}  // namespace

TEST(RecordingWriter, StopBeforeTheNextDrainWritesEverythingInTheRing) {
  WriterRig rig(16000, 1, 10s);
  std::this_thread::sleep_for(50ms);  // the first pass has run; the next one is 10 s away
  rig.feed(capture_test::sine(16000, 1, 16000, 440, 0.5f));
  auto t0 = std::chrono::steady_clock::now();
  auto out = rig.stop();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_LT(took, 5s) << "a stop must not wait for the drain cadence";
  EXPECT_EQ(out->total_samples, 16000u);
  EXPECT_EQ(out->path, rig.final);
  EXPECT_FALSE(out->write_error.has_value());
  EXPECT_FALSE(std::filesystem::exists(rig.writing));
  auto decoded = capture_test::decode_flac(rig.final);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->samples.size(), 16000u);
  EXPECT_EQ(capture_test::flac_header_total(capture_test::read_bytes(rig.final)), 16000u);
  EXPECT_NEAR(out->peak, 16383, 100);
  EXPECT_EQ(out->waveform.size(), audio::WAVEFORM_BUCKETS);
  EXPECT_EQ(out->tail.size(), 16000u);  // nothing was cut, so the whole recording is the tail
  EXPECT_EQ(out->parts_cut, 0u);
}

TEST(RecordingWriter, StopWithoutSamplesIsAnEmptyRecordingAndLeavesNoFile) {
  WriterRig rig(48000, 2, 10s);
  auto out = rig.stop();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "empty recording");
  EXPECT_FALSE(std::filesystem::exists(rig.writing));
  EXPECT_FALSE(std::filesystem::exists(rig.final));
}

TEST(RecordingWriter, CancelDeletesTheWritingFile) {
  WriterRig rig(16000, 1, 20ms);
  rig.feed(capture_test::sine(8000, 1, 16000, 440, 0.5f));
  auto out = rig.stop(audio::StopMode::cancel);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "Recording cancelled.");
  EXPECT_FALSE(std::filesystem::exists(rig.writing));
  EXPECT_FALSE(std::filesystem::exists(rig.final));
}

TEST(RecordingWriter, StopWithoutAWriterIsNotRecording) {
  CaptureSession none;
  auto out = audio::stop_writer(none, audio::StopMode::finish);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "not recording");
}

TEST(RecordingWriter, DroppedSessionCancelsItsRecording) {
  std::filesystem::path writing;
  {
    WriterRig rig(16000, 1, 20ms);
    writing = rig.writing;
    rig.feed(capture_test::sine(8000, 1, 16000, 440, 0.5f));
  }
  EXPECT_FALSE(std::filesystem::exists(writing));
}

// A write error in the middle: FLAC writing stops, the rest is still counted, and the file gets its final
// name with the frames written so far under the provisional header.
TEST(RecordingWriter, WriteErrorMidRecordingStillRenamesToTheFinalName) {
  diag::Capture log;
  WriterRig rig(16000, 1, 10ms);
  rig.feed(capture_test::noise(16000 * 6, 0.8f));
  // Noise hardly compresses: once more than the 64 KiB buffer reached the disk, break the descriptor.
  ASSERT_TRUE(capture_test::wait_until([&] { return std::filesystem::file_size(rig.writing) > 70000; }, 10s));
  int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  ASSERT_GE(::dup2(ro, rig.fd), 0);
  ::close(ro);
  rig.feed(capture_test::noise(16000 * 6, 0.8f, 11));
  auto out = rig.stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_TRUE(out->write_error.has_value());
  EXPECT_TRUE(out->write_error->starts_with("FLAC write: ")) << *out->write_error;
  EXPECT_EQ(log.count("[audio] writing the recording failed: "), 1u);
  EXPECT_EQ(out->total_samples, 16000u * 12);
  EXPECT_GE(out->waveform.size(), 1u);
  EXPECT_GT(out->peak, 20000);
  EXPECT_FALSE(std::filesystem::exists(rig.writing));
  ASSERT_TRUE(std::filesystem::exists(rig.final));
  auto bytes = capture_test::read_bytes(rig.final);
  EXPECT_EQ(capture_test::flac_header_total(bytes), 0u) << "the provisional header stays";
  auto decoded = capture_test::decode_flac(rig.final);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_GT(decoded->samples.size(), 0u);
  EXPECT_LT(decoded->samples.size(), 16000u * 12);
}

// Makes the writing file's system calls fail from a given call on, for the scope.
class FailingFileCalls {
 public:
  // `writes_ok` writes succeed, then every write fails with ENOSPC; the close fails with EIO when asked.
  FailingFileCalls(int writes_ok, bool close_fails) : saved_(audio::file_calls()) {
    writes_left() = writes_ok;
    close_fails_flag() = close_fails;
    audio::file_calls().write = [](int fd, const void* p, std::size_t n) -> ssize_t {
      if (writes_left()-- > 0) return ::write(fd, p, n);
      errno = ENOSPC;
      return -1;
    };
    audio::file_calls().close = [](int fd) {
      ::close(fd);
      if (!close_fails_flag()) return 0;
      errno = EIO;
      return -1;
    };
  }
  ~FailingFileCalls() { audio::file_calls() = saved_; }

 private:
  static int& writes_left() {
    static int n = 0;
    return n;
  }
  static bool& close_fails_flag() {
    static bool b = false;
    return b;
  }
  audio::FileCalls saved_;
};

// Whichever step of the finish fails (the final header's write or the close), the note names it and the
// file still gets its final name: a file left under its writing name is swept away at the next start.
TEST(RecordingWriter, AFailedFinishStillRenamesToTheFinalName) {
  struct Case {
    const char* what;
    bool close_fails;
    std::string note;
  };
  const Case cases[] = {
      {"final header", false, "FLAC write: No space left on device"},
      {"close", true, "close: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriterRig rig(16000, 1, 10ms);
    rig.feed(capture_test::sine(16000, 1, 16000, 300, 0.3f));  // compresses to far less than 64 KiB
    ASSERT_TRUE(capture_test::wait_until([&] { return rig.drained(); }, 5s));
    // Nothing has reached the file yet (the frames wait in its 64 KiB buffer); the finish's first write is
    // the one that fails, or none does and the close fails.
    FailingFileCalls failing(c.close_fails ? 1000 : 0, c.close_fails);
    auto out = rig.stop();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->write_error, std::optional<std::string>(c.note));
    EXPECT_EQ(out->total_samples, 16000u);
    EXPECT_FALSE(std::filesystem::exists(rig.writing));
    EXPECT_TRUE(std::filesystem::exists(rig.final));
  }
}

TEST(RecordingWriter, StereoDeviceAudioIsResampledToSixteenKilohertzMono) {
  WriterRig rig(48000, 2, 20ms);
  rig.feed(capture_test::sine(48000, 2, 48000, 440, 0.5f));
  auto out = rig.stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  // The converter takes 1,026-frame chunks at 48 kHz (342 frames out); the last chunk is padded.
  const std::size_t chunks = (48000 + 1025) / 1026;
  EXPECT_EQ(out->total_samples, chunks * 342);
  EXPECT_GT(out->peak, 15000);
}

TEST(Waveform, BucketsCoverEveryPeak) {
  struct Case {
    std::size_t n;
    std::vector<std::pair<std::size_t, std::size_t>> bucket_to_peak;  // bucket i shows peak index j
  };
  const Case cases[] = {
      {1, {{0, 0}, {64, 0}, {127, 0}}},
      {127, {{0, 0}, {1, 0}, {2, 1}, {127, 126}}},  // the first peak repeats
      {128, {{0, 0}, {57, 57}, {127, 127}}},
      {129, {{0, 0}, {126, 126}, {127, 128}}},
      {1000, {{0, 6}, {1, 14}, {127, 999}}},  // bucket 0 covers 0..6, bucket 127 covers 992..999
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> peaks(c.n);
    for (std::size_t j = 0; j < c.n; ++j) peaks[j] = static_cast<std::uint16_t>(j + 1);
    auto w = audio::waveform_from_peaks(peaks);
    ASSERT_EQ(w.size(), 128u) << "n=" << c.n;
    for (auto [i, j] : c.bucket_to_peak) {
      EXPECT_FLOAT_EQ(w[i], static_cast<float>(j + 1) / 32767.0f) << "n=" << c.n << " bucket " << i;
    }
    // Every peak appears somewhere when there are at most 128.
    if (c.n <= 128) {
      for (std::size_t j = 0; j < c.n; ++j) {
        EXPECT_NE(std::find(w.begin(), w.end(), static_cast<float>(j + 1) / 32767.0f), w.end())
            << "n=" << c.n << " peak " << j;
      }
    }
  }
  EXPECT_TRUE(audio::waveform_from_peaks({}).empty());
  std::vector<std::uint16_t> loud{32767, 40000};
  for (float v : audio::waveform_from_peaks(loud)) EXPECT_LE(v, 1.0f);
}

TEST(RecordingWriter, ShortRecordingHasOnePartialPeakBlock) {
  WriterRig rig(16000, 1, 10s);
  std::vector<float> s(100, 0.0f);
  s[40] = 0.5f;
  rig.feed(s);
  auto out = rig.stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->waveform.size(), 128u);
  for (float v : out->waveform) EXPECT_FLOAT_EQ(v, 16383.0f / 32767.0f);
}

// Six minutes of audio: one cut between 270 s and 300 s. Without a part sender the part is dropped and the
// tail is empty (the saved file is cut again later); with one, the part is queued and the tail is the rest.
TEST(RecordingWriter, SixMinutesCutOnePart) {
  const std::size_t total = 16000 * 360;
  auto audio_6min = capture_test::sine(total, 1, 16000, 200, 0.4f);
  for (bool cloud : {false, true}) {
    auto [tx, rx] = rt::bounded<AudioPart>(28);
    std::optional<PartSender> sender;
    if (cloud) sender = tx;
    tx.reset();
    WriterRig rig(16000, 1, 20ms, std::move(sender));
    rig.feed(audio_6min);
    auto out = rig.stop();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->total_samples, total);
    EXPECT_EQ(out->parts_cut, 1u);
    if (!cloud) {
      EXPECT_TRUE(out->tail.empty());
      EXPECT_FALSE(rx.try_recv().has_value());
    } else {
      auto part = rx.try_recv();
      ASSERT_TRUE(part.has_value());
      EXPECT_FALSE(part->as_wav);
      EXPECT_GE(part->samples.size(), 4'320'800u);
      EXPECT_LE(part->samples.size(), 4'799'200u);
      EXPECT_EQ(part->samples.size() + out->tail.size(), total);
      EXPECT_TRUE(rx.is_finished()) << "the writer's sender is gone after the stop";
    }
  }
}

// Right after a stop: the file goes to stable storage and the placeholder entry tops the history.
TEST(PersistStoppedRecording, AddsThePlaceholderEvenWhenTheSyncFails) {
  TempDir dir;
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  HistoryStore store(dir / "history.json", dir / "audio", vault::Vault::with_key(key));
  std::filesystem::create_directories(dir / "audio");
  std::ofstream(dir / "audio" / "a.flac") << "fLaC";
  std::vector<float> wave(128, 0.5f);

  diag::Capture log;
  auto entry = audio::persist_stopped_recording(store, "a", dir / "audio" / "a.flac", 1234, wave);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->id, "a");
  EXPECT_EQ(entry->text, "");
  EXPECT_EQ(entry->error, std::optional<std::string>("Transcription was interrupted."));
  EXPECT_EQ(entry->audio_path, std::optional<std::string>((dir / "audio" / "a.flac").string()));
  EXPECT_EQ(entry->duration_ms, 1234u);
  EXPECT_EQ(entry->waveform, std::optional<std::vector<float>>(wave));
  EXPECT_FALSE(log.contains("syncing the recording failed"));

  auto second = audio::persist_stopped_recording(store, "b", dir / "audio" / "missing.flac", 5, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(log.contains("[audio] syncing the recording failed: "));
  auto all = store.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "b");
  EXPECT_EQ(all[1].id, "a");
}
