// The decode loop and its three users on real files, made at test time with ffmpeg, sox and espeak-ng.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <future>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/analyze.hpp"
#include "runtime/task.hpp"
#include "audio/decode.hpp"
#include "audio/files.hpp"
#include "audio/transcode.hpp"
#include "platform/log.hpp"
#include "runtime/task.hpp"
#include "store/vault.hpp"
#include "support/lying_media.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

void run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// ffmpeg with a generated input; `input` is a lavfi graph.
void ffmpeg(const std::string& input, const std::string& args, const std::string& name) {
  run("ffmpeg -nostdin -v error -y -f lavfi -i '" + input + "' " + args + " '" + (g_dir / name).string() + "'");
}

std::string sine(int rate, double seconds, int freq = 440) {
  return "sine=frequency=" + std::to_string(freq) + ":sample_rate=" + std::to_string(rate) +
         ":duration=" + std::to_string(seconds);
}

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string_view as_text(const std::vector<std::uint8_t>& b, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()), std::min(n, b.size())};
}

// Test media, each made the first time a test asks for it (CTest runs every test in its own process).
class AudioDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vc-audio-decode-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }

  static fs::path at(const std::string& name) {
    fs::path p = g_dir / name;
    if (!fs::exists(p)) make(name);
    return p;
  }

 private:
  static void make(const std::string& name) {
    const std::string out = (g_dir / name).string();
    struct Tone {
      const char* name;
      int rate;
      const char* args;
    } tones[] = {
        // WAV in every integer width and as float; the channel count and rate vary too.
        {"s16_16k_mono.wav", 16000, "-ac 1 -c:a pcm_s16le"},
        {"u8_8k.wav", 8000, "-ac 1 -c:a pcm_u8"},
        {"s16_44k_stereo.wav", 44100, "-ac 2 -c:a pcm_s16le"},
        {"s24_48k.wav", 48000, "-ac 2 -c:a pcm_s24le"},
        {"s32_32k.wav", 32000, "-ac 1 -c:a pcm_s32le"},
        {"f32_22k.wav", 22050, "-ac 1 -c:a pcm_f32le"},
        {"adpcm.wav", 22050, "-ac 1 -c:a adpcm_ms"},
        {"tone.flac", 44100, "-ac 2 -c:a flac"},
        {"tone.mp3", 44100, "-ac 1 -c:a libmp3lame -b:a 64k"},
        {"tone.m4a", 44100, "-ac 2 -c:a aac -b:a 96k"},
        {"alac.m4a", 44100, "-ac 1 -c:a alac"},
        {"tone.aac", 22050, "-ac 1 -c:a aac -f adts"},  // raw ADTS: parameters come from the packets
        {"tone.ogg", 44100, "-ac 2 -c:a libvorbis"},
        {"tone.opus", 48000, "-ac 1 -c:a libopus"},
    };
    for (const auto& t : tones) {
      if (name == t.name) return ffmpeg(sine(t.rate, 1), t.args, name);
    }
    if (name == "long_16k.wav")
      return ffmpeg(sine(16000, 10), "-ac 1 -c:a pcm_s16le -bitexact", name);  // 44-byte header
    if (name == "silence.wav") {
      return ffmpeg("anullsrc=channel_layout=mono:sample_rate=16000", "-t 0.5 -c:a pcm_s16le", name);
    }
    if (name == "video.webm") {
      return run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i '" +
                 sine(48000, 1) + "' -c:v libvpx -c:a libopus -shortest '" + out + "'");
    }
    if (name == "no_audio.mp4") {
      return run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -an -c:v mpeg4 '" +
                 out + "'");
    }
    if (name == "sox_11k.wav") return run("sox -n -r 11025 -c 1 -b 16 '" + out + "' synth 1 sine 300");
    if (name == "speech.wav") return run("espeak-ng -w '" + out + "' 'testing one two three'");
    // Damaged and hostile inputs. The silence is a few megabytes of FLAC that decode to over 12 hours.
    if (name == "endless_silence.flac") {
      return ffmpeg("anullsrc=channel_layout=mono:sample_rate=1000", "-t 43201 -c:a flac", name);
    }
    if (name == "truncated.mp3") {
      auto mp3 = slurp(at("tone.mp3"));
      return write_bytes(out, as_text(mp3, mp3.size() / 2));
    }
    if (name == "truncated.wav") return write_bytes(out, as_text(slurp(at("long_16k.wav")), 44 + 2 * 16000 * 3 + 1));
    if (name == "notes.mp3") return write_bytes(out, "These are my meeting notes, not audio at all.\nSecond line.\n");
    if (name == "wav_named.mp3") return (void)fs::copy_file(at("s16_16k_mono.wav"), out);
    // A concat list and an HLS playlist, each naming a real audio file beside it.
    if (name == "list.ffconcat" || name == "list.wav") {
      return write_bytes(out, "ffconcat version 1.0\nfile 'long_16k.wav'\n");
    }
    if (name == "list.m3u8") {
      return write_bytes(out, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\nlong_16k.wav\n#EXT-X-ENDLIST\n");
    }
    // Anything else is meant not to exist.
  }
};

// Every container and codec on the list decodes, with its length and a normalised waveform.
TEST_F(AudioDecode, AnalysesEachSupportedFormat) {
  struct Case {
    const char* file;
    std::uint64_t ms;
    // Lossy codecs pad their first and last frames; raw ADTS has no edit list to trim them.
    std::uint64_t tolerance_ms;
  } cases[] = {
      {"s16_16k_mono.wav", 1000, 0}, {"u8_8k.wav", 1000, 0},     {"s16_44k_stereo.wav", 1000, 0},
      {"s24_48k.wav", 1000, 0},      {"s32_32k.wav", 1000, 0},   {"f32_22k.wav", 1000, 0},
      {"adpcm.wav", 1000, 30},       {"tone.flac", 1000, 0},     {"tone.mp3", 1000, 80},
      {"tone.m4a", 1000, 50},        {"tone.aac", 1000, 100},    {"alac.m4a", 1000, 0},
      {"tone.ogg", 1000, 30},        {"tone.opus", 1000, 30},    {"video.webm", 1000, 50},
      {"sox_11k.wav", 1000, 0},      {"wav_named.mp3", 1000, 0},
  };
  for (const auto& c : cases) {
    auto a = audio_analyze::analyze_file(at(c.file));
    ASSERT_TRUE(a) << c.file << ": " << a.error();
    EXPECT_NEAR(static_cast<double>(a->duration_ms), static_cast<double>(c.ms), static_cast<double>(c.tolerance_ms))
        << c.file;
    ASSERT_EQ(a->peaks.size(), 480u) << c.file;
    EXPECT_FLOAT_EQ(*std::max_element(a->peaks.begin(), a->peaks.end()), 1.0f) << c.file;
    EXPECT_GE(*std::min_element(a->peaks.begin(), a->peaks.end()), 0.0f) << c.file;
    // About 256 groups a second at these rates (250 at 16 kHz and below), so the tail stays empty.
    EXPECT_EQ(a->peaks[479], 0.0f) << c.file;
  }
}

TEST_F(AudioDecode, ShortFilesFillOnlyTheFrontAndSilenceIsNotScaled) {
  auto tone = audio_analyze::analyze_file(at("s16_16k_mono.wav"));
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->duration_ms, 1000u);
  EXPECT_GT(tone->peaks[249], 0.5f);
  EXPECT_EQ(std::count(tone->peaks.begin() + 250, tone->peaks.end(), 0.0f), 230);

  auto silence = audio_analyze::analyze_file(at("silence.wav"));
  ASSERT_TRUE(silence) << silence.error();
  EXPECT_EQ(silence->duration_ms, 500u);
  EXPECT_EQ(std::count(silence->peaks.begin(), silence->peaks.end(), 0.0f), 480);

  // Ten seconds: 2,500 groups folded into all 480 buckets.
  auto long_file = audio_analyze::analyze_file(at("long_16k.wav"));
  ASSERT_TRUE(long_file);
  EXPECT_EQ(long_file->duration_ms, 10000u);
  EXPECT_GT(*std::min_element(long_file->peaks.begin(), long_file->peaks.end()), 0.5f);
}

TEST_F(AudioDecode, RefusesWhatIsNotAudio) {
  diag::Capture capture;
  struct Case {
    const char* file;
    const char* error;
    bool probe_line;
  } cases[] = {
      {"notes.mp3", "Not a supported audio file.", true},
      {"no_audio.mp4", "Not a supported audio file.", false},
      {"missing.wav", nullptr, false},
  };
  for (const auto& c : cases) {
    capture.clear();
    auto a = audio_analyze::analyze_file(at(c.file));
    ASSERT_FALSE(a) << c.file;
    if (c.error) {
      EXPECT_EQ(a.error(), c.error) << c.file;
    } else {
      EXPECT_TRUE(a.error().starts_with("open: ")) << a.error();
    }
    EXPECT_EQ(capture.contains("[audio] probe failed for " + at(c.file).string() + ": "), c.probe_line) << c.file;
  }
}

// Lists and playlists name other files; the decoder must neither follow them nor even open the target.
TEST_F(AudioDecode, NeverOpensAFileNamedInsideTheMedia) {
  const fs::path named = at("long_16k.wav");
  for (const char* name : {"list.ffconcat", "list.wav", "list.m3u8"}) at(name);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, named.c_str(), IN_OPEN | IN_ACCESS), 0);
  diag::Capture capture;
  for (const char* name : {"list.ffconcat", "list.wav", "list.m3u8"}) {
    auto a = audio_analyze::analyze_file(at(name));
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error(), "Not a supported audio file.") << name;
  }
  char events[4096];
  EXPECT_EQ(::read(fd, events, sizeof events), -1) << "the named file was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
  EXPECT_EQ(capture.count("[audio] probe failed for "), 3u);
}

TEST_F(AudioDecode, TruncatedFilesEndWithWhatWasDecoded) {
  auto wav = audio_analyze::analyze_file(at("truncated.wav"));
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->duration_ms, 3000u);
  auto mp3 = audio_analyze::analyze_file(at("truncated.mp3"));
  ASSERT_TRUE(mp3) << mp3.error();
  EXPECT_GT(mp3->duration_ms, 300u);
  EXPECT_LT(mp3->duration_ms, 700u);
}

TEST_F(AudioDecode, RefusesAudioBeyondTwelveHours) {
  auto a = audio_analyze::analyze_file(at("endless_silence.flac"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Audio longer than 12 hours can't be processed.");
}

// A source that fails partway (a disk error) must not pass for the end of a shorter file.
class FailingSource : public vault::MediaSource {
 public:
  FailingSource(std::vector<std::uint8_t> bytes, std::size_t fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (pos_ >= fail_at_) return std::unexpected(std::string("Input/output error"));
    std::size_t n = std::min({out.size(), bytes_.size() - pos_, fail_at_ - pos_});
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == SEEK_CUR   ? static_cast<std::int64_t>(pos_)
                        : whence == SEEK_END ? static_cast<std::int64_t>(bytes_.size())
                                             : 0;
    if (base + offset < 0) return std::unexpected(std::string("Invalid argument"));
    pos_ = static_cast<std::size_t>(base + offset);
    return pos_;
  }
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

TEST_F(AudioDecode, AReadFailureOfTheSourceIsReported) {
  FailingSource source(slurp(at("long_16k.wav")), 150000);
  std::size_t frames = 0;
  auto r = audio::decode_source(source, at("long_16k.wav"), [&](const audio::DecodedBuffer& b) {
    frames += b.frames;
    return std::expected<void, std::string>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read: Input/output error");
  EXPECT_GT(frames, 0u);
}

TEST_F(AudioDecode, TheFirstSinkErrorIsKeptWhileTheFileIsReadToTheEnd) {
  std::size_t calls = 0;
  auto r = audio::decode_audio_file(at("long_16k.wav"), [&](const audio::DecodedBuffer&) {
    ++calls;
    return calls == 2 ? std::expected<void, std::string>(std::unexpected(std::string("Transcription stopped.")))
                      : std::expected<void, std::string>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Transcription stopped.");
  EXPECT_EQ(calls, 2u);
}

// The WAV for the local engine: 16 kHz mono 16-bit, as long as the source give or take the converter's
// last padded chunk, with the same analysis as analyze_file.
TEST_F(AudioDecode, DecodesToA16kHzMonoWav) {
  struct Case {
    const char* file;
    std::size_t samples;
    std::size_t slack;  // at most one converter chunk of padding (480 samples at 44.1 kHz)
  } cases[] = {
      {"s16_16k_mono.wav", 16000, 0}, {"s16_44k_stereo.wav", 16000, 480}, {"s24_48k.wav", 16000, 342},
      {"tone.flac", 16000, 480},      {"u8_8k.wav", 16000, 512},          {"speech.wav", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = audio::decode_file_to_wav(at(c.file));
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    auto parsed = audio::parse_wav(r->first);
    ASSERT_TRUE(parsed) << c.file;
    EXPECT_EQ(parsed->spec.channels, 1) << c.file;
    EXPECT_EQ(parsed->spec.sample_rate, 16000u) << c.file;
    EXPECT_EQ(parsed->spec.bits_per_sample, 16) << c.file;
    EXPECT_EQ(parsed->spec.format, audio::WavSampleFormat::Int) << c.file;
    const std::size_t n = parsed->data.size() / 2;
    auto analysis = audio_analyze::analyze_file(at(c.file));
    ASSERT_TRUE(analysis);
    EXPECT_EQ(r->second, *analysis) << c.file;
    std::size_t expected = c.samples ? c.samples : static_cast<std::size_t>(analysis->duration_ms * 16);
    std::size_t slack = c.samples ? c.slack : 16 + 1024;
    EXPECT_GE(n, expected) << c.file;
    EXPECT_LE(n, expected + slack) << c.file;
  }

  // At 16 kHz the samples pass through untouched apart from the 16-bit rounding.
  auto r = audio::decode_file_to_wav(at("s16_16k_mono.wav"));
  ASSERT_TRUE(r);
  const auto source = slurp(at("s16_16k_mono.wav"));
  auto in = audio::parse_wav(source);
  auto out = audio::parse_wav(r->first);
  ASSERT_TRUE(in && out);
  auto a = audio::read_wav_samples(*in);
  auto b = audio::read_wav_samples(*out);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) ASSERT_NEAR((*a)[i], (*b)[i], 2.0f / 32767) << i;
}

TEST_F(AudioDecode, WavDecodingFailsLikeTheLoop) {
  auto bad = audio::decode_file_to_wav(at("notes.mp3"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a supported audio file.");
}

TEST_F(AudioDecode, FeedsPartsThroughTheCallersTranscoder) {
  std::size_t out_samples = 0;
  audio_transcode::Transcoder transcoder([&](std::span<const float> s) -> std::expected<void, std::string> {
    out_samples += s.size();
    return {};
  });
  std::optional<std::string> error;
  auto rate = audio::decode_file_for_parts(at("s24_48k.wav"), {transcoder, error});
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ(*rate, 48000u);
  EXPECT_FALSE(error);
  ASSERT_TRUE(transcoder.finish());
  EXPECT_EQ(out_samples, 47u * 342u);  // 48,000 frames in chunks of 1,026, the last one padded

  // The first chunker error is kept in the slot; decoding still reaches the end of the file.
  int calls = 0;
  audio_transcode::Transcoder failing([&](std::span<const float>) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected(std::string("Transcription stopped."));
  });
  std::optional<std::string> slot;
  auto r2 = audio::decode_file_for_parts(at("long_16k.wav"), {failing, slot});
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 16000u);
  EXPECT_EQ(slot, "Transcription stopped.");
  EXPECT_EQ(calls, 1);

  std::optional<std::string> unused;
  auto r3 = audio::decode_file_for_parts(at("notes.mp3"), {transcoder, unused});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "Not a supported audio file.");
}

// Recordings an older version stored as vault containers are decrypted in memory and decoded.
TEST_F(AudioDecode, DecodesVaultContainersAndReportsALockedVault) {
  auto plain = slurp(at("s16_16k_mono.wav"));
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  vault::reset_for_tests();
  ASSERT_TRUE(vault::install(std::make_shared<const vault::Cipher>(std::span<const std::uint8_t, 32>(key))));
  const fs::path sealed = at("sealed.wav");
  ASSERT_TRUE(vault::write_file(sealed, vault::Bytes(plain.begin(), plain.end())));
  ASSERT_TRUE(vault::is_vault_file(sealed));

  auto a = audio_analyze::analyze_file(sealed);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->duration_ms, 1000u);

  vault::reset_for_tests();
  auto locked = audio_analyze::analyze_file(sealed);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), vault::kLocked);
}

TEST_F(AudioDecode, TheCommandBodyRunsOnThePool) {
  // With every pool thread held, the analysis must wait for one: it does not decode on the caller's thread.
  auto& pool = rt::blocking_pool();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<unsigned> busy{0};
  for (unsigned i = 0; i < pool.size(); ++i) {
    pool.post([gate, &busy] {
      ++busy;
      gate.wait();
    });
  }
  for (int i = 0; i < 500 && busy.load() < pool.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(busy.load(), pool.size());
  auto pending = std::async(std::launch::async, [&] { return audio_analyze::analyze_audio_file(at("tone.flac")); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the analysis ran outside the blocking pool";
  release.set_value();
  auto a = pending.get();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->duration_ms, 1000u);
  auto bad = audio_analyze::analyze_audio_file(at("notes.mp3"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a supported audio file.");
}

// The process's peak resident size so far, in MiB.
long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Sizes inside the media are never trusted beyond a small ceiling: a file of a few hundred bytes that
// claims gigabytes is answered without the process growing by more than a little.
TEST_F(AudioDecode, FilesThatClaimHugeSizesNeverMakeTheProcessGrow) {
  const long before = peak_rss_mib();
  for (const auto& f : test_media::lying_files()) {
    SCOPED_TRACE(f.name);
    const fs::path p = g_dir / f.name;
    write_bytes(p, f.bytes);
    auto a = audio_analyze::analyze_audio_file(p);
    if (!a) {
      EXPECT_FALSE(a.error().empty());
    }
    auto wav = audio::decode_file_to_wav(p);
    if (!wav) {
      EXPECT_FALSE(wav.error().empty());
    }
    EXPECT_LT(peak_rss_mib() - before, 200) << "peak resident size grew by " << peak_rss_mib() - before << " MiB";
  }
}

// A source of `size` bytes: a WAV header, then zeros, made as they are read (nothing is held in memory).
class ZeroSource final : public vault::MediaSource {
 public:
  ZeroSource(std::string header, std::uint64_t size) : header_(std::move(header)), size_(size) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (pos_ >= size_) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - pos_));
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t at = pos_ + i;
      out[i] = at < header_.size() ? static_cast<std::uint8_t>(header_[at]) : 0;
    }
    pos_ += n;
    read_ += n;
    return n;
  }
  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                        : whence == SEEK_END ? static_cast<std::int64_t>(size_)
                                             : 0;
    if (base + offset < 0) return std::unexpected(std::string("Invalid argument"));
    pos_ = static_cast<std::uint64_t>(base + offset);
    return pos_;
  }
  std::optional<std::uint64_t> size() const override { return size_; }
  std::uint64_t bytes_read() const { return read_; }

 private:
  std::string header_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t read_ = 0;
};

audio::DecodeSink count_frames(std::uint64_t& frames) {
  return [&frames](const audio::DecodedBuffer& b) -> std::expected<void, std::string> {
    frames += b.frames;
    return {};
  };
}

// Analysis holds to the size limit of whole-file reads, and refuses at once (a sparse file on disk).
TEST_F(AudioDecode, FilesOverTheWholeReadLimitAreRefusedBeforeDecoding) {
  const fs::path p = g_dir / "huge_zeros.wav";
  write_bytes(p, test_media::wav_header(0));
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(vault::kMaxPlainRead + 1)), 0);
  auto a = audio_analyze::analyze_audio_file(p);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "read " + p.string() + ": the file is larger than 2 GB");
}

// A header whose data chunk is 16 bytes, then a long run of zeros: the WAV reader walks them as empty
// chunks, eight bytes at a time. The scan ends after a bounded stretch without decoded audio.
TEST_F(AudioDecode, AScanWithoutAudioEndsAfterABoundedStretch) {
  ZeroSource source(test_media::wav_header(16), std::uint64_t{1} << 30);
  std::uint64_t frames = 0;
  audio::ScanLimits limits;
  limits.max_bytes_without_audio = std::uint64_t{2} << 20;  // the default is larger; the walk is slow
  auto r = audio::decode_source(source, "zeros.wav", count_frames(frames), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), audio::kTooLittleAudio);
  EXPECT_LT(source.bytes_read(), std::uint64_t{4} << 20);
}

// The program's exit ends a decode at its next read, wherever it is.
TEST_F(AudioDecode, TheProgramsExitStopsADecode) {
  ZeroSource source(test_media::wav_header(0x7ffffff0u), 0x7ffffff0u);
  std::uint64_t frames = 0;
  auto r = audio::decode_source(source, "silence.wav", [&](const audio::DecodedBuffer& b) {
    frames += b.frames;
    rt::request_exit();
    return std::expected<void, std::string>{};
  });
  rt::reset_exit_for_tests();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), audio::kStoppedAtExit);
  EXPECT_LT(source.bytes_read(), std::uint64_t{16} << 20);
}

}  // namespace
