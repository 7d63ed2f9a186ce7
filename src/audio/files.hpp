#pragma once
#include <sys/types.h>
// Audio that leaves the program or goes to disk: 16 kHz mono signed 16-bit, as a FLAC recording file
// (written while recording, header patched at the end), FLAC or WAV bytes of a whole buffer, and the
// preprocessing that brings any WAV to that form before an engine sees it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

// ---- sample conversions ------------------------------------------------------------------------------

// Clamps to [-1, 1], scales by 32,767 and cuts the fraction toward zero; NaN becomes 0.
// The 16-bit range used is therefore -32,767..32,767.
inline std::int16_t f32_to_i16(float x) {
  if (x != x) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<std::int16_t>(x * 32767.0f);
}

// Converts a batch into `out` (resized to the batch length; its storage is reused).
void f32_to_i16(std::span<const float> in, std::vector<std::int16_t>& out);

// Each whole frame becomes the sum of its samples (added in order) divided by the channel count; a trailing
// partial frame is dropped. A channel count of 0 counts as 1.
std::vector<float> downmix_frames(std::span<const float> interleaved, std::size_t channels);

// Whole-buffer rate conversion with the same fixed-chunk converter the transcoder uses; the last chunk is
// zero-padded and nothing is trimmed. from == to answers a copy. A converter that cannot be made gives a
// "[audio]" diagnostic and an unconverted copy; a failed chunk gives a diagnostic and the output so far.
std::vector<float> resample_buffer(std::span<const float> samples, std::uint32_t from, std::uint32_t to);

// ---- buffered output file ----------------------------------------------------------------------------

// A file written through a 64 KiB buffer (the recording file). Errors are the system's error text.
// Dropping it flushes what is buffered (errors ignored) and closes the descriptor.
// The system calls under BufferedFile's writes and its close. Tests replace them to make one of them fail
// the way a full disk or a network file system can; nothing else changes them.
struct FileCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t n);
  int (*close)(int fd);
};
FileCalls& file_calls();

class BufferedFile {
 public:
  static constexpr std::size_t BUFFER_SIZE = 65536;

  // Creates or truncates `path` for writing (mode 0600, close-on-exec).
  static std::expected<BufferedFile, std::string> create(const std::filesystem::path& path);
  // Takes ownership of an open, writable descriptor.
  explicit BufferedFile(int fd);

  BufferedFile(BufferedFile&& o) noexcept;
  BufferedFile& operator=(BufferedFile&& o) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> flush();
  // Flushes, then moves the file position to `offset` from the start.
  std::expected<void, std::string> seek(std::uint64_t offset);
  // Flushes, then moves the file position to the end.
  std::expected<void, std::string> seek_end();
  // Flushes, then asks the system to put the contents on stable storage.
  std::expected<void, std::string> sync();
  // Flushes and closes; the object is empty afterwards (also when this fails).
  std::expected<void, std::string> close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
};

// ---- FLAC --------------------------------------------------------------------------------------------

inline constexpr std::uint32_t FLAC_SAMPLE_RATE = 16000;
inline constexpr std::size_t FLAC_BLOCK_SIZE = 4096;
// A last block shorter than this is padded with zero samples.
inline constexpr std::size_t FLAC_MIN_LAST_BLOCK = 16;
// "fLaC" and the STREAMINFO block: the audio frames start right after.
inline constexpr std::size_t FLAC_HEADER_SIZE = 42;

// A FLAC stream of 16 kHz, 1 channel, 16 bits in fixed blocks of 4,096 samples. The 42-byte header is ours:
// a provisional one (frame sizes and total 0, i.e. unknown) is written at the start and the final one is
// written over it at the finish, so no frame ever moves. libFLAC is used only to produce the frames.
// libFLAC releases a block's frame when the next block arrives (or at the finish), so while recording the
// file lags the input by one block on top of the 64 KiB buffer.
class FlacStreamWriter {
 public:
  FlacStreamWriter(FlacStreamWriter&&) noexcept;
  FlacStreamWriter& operator=(FlacStreamWriter&&) noexcept;
  ~FlacStreamWriter();

  // The samples not yet encoded (fewer than 4,096 between calls).
  std::vector<std::int32_t>& pending_block();
  // Blocks handed to the encoder so far (the next frame number).
  std::uint64_t block_count() const;
  // Samples encoded so far, zero padding included.
  std::uint64_t total_samples() const;

  // Appends samples to the pending block and encodes every block that reaches 4,096 samples; stops at the
  // first failure (the rest of `samples` is not taken).
  std::expected<void, std::string> push(std::span<const std::int16_t> samples);

  struct Impl;

 private:
  explicit FlacStreamWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend std::expected<FlacStreamWriter, std::string> flac_open_stream(BufferedFile file);
  friend std::expected<void, std::string> flac_encode_block(FlacStreamWriter& writer);
  friend std::expected<BufferedFile, std::string> flac_finish_stream(FlacStreamWriter&& writer);
  friend std::expected<std::vector<std::uint8_t>, std::string> flac_encode_buffer(
      std::span<const std::int16_t> samples);
};

// Starts a stream on `file` and writes the provisional header at once.
// Errors: "FLAC settings: {}", "FLAC header: {}", "FLAC write: {}".
std::expected<FlacStreamWriter, std::string> flac_open_stream(BufferedFile file);

// Encodes the pending block (4,096 samples, or the shorter last one) as the next frame and writes it.
// Errors: "FLAC block: {}", "FLAC encode: {}", "FLAC write: {}".
std::expected<void, std::string> flac_encode_block(FlacStreamWriter& writer);

// Encodes what is pending (padded to at least 16 samples), rewrites the header with the final sizes and
// totals and answers the file, flushed and positioned at its end. "empty recording" when no block was
// ever encoded. On failure the writer (and the file with it) is dropped.
std::expected<BufferedFile, std::string> flac_finish_stream(FlacStreamWriter&& writer);

// The same stream format, produced in memory. "empty recording" for no samples.
std::expected<std::vector<std::uint8_t>, std::string> flac_encode_buffer(std::span<const std::int16_t> samples);

// ---- WAV ---------------------------------------------------------------------------------------------

enum class WavSampleFormat { Int, Float };

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  WavSampleFormat format = WavSampleFormat::Int;
};

// "Int" or "Float".
std::string_view wav_format_name(WavSampleFormat f);

// An in-memory writer of integer PCM, 16 bits per sample.
class WavWriter {
 public:
  static std::expected<WavWriter, std::string> create(std::uint16_t channels, std::uint32_t sample_rate);
  std::expected<void, std::string> write_sample(std::int16_t sample);
  // The same for a whole batch, appended in one copy.
  std::expected<void, std::string> write_samples(std::span<const std::int16_t> samples);
  // Fills in the RIFF and data sizes and answers the whole file.
  std::expected<std::vector<std::uint8_t>, std::string> finalize();
  std::uint64_t samples_written() const { return samples_; }

 private:
  WavWriter() = default;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t samples_ = 0;
  bool finalized_ = false;
};

// Writes each float converted with f32_to_i16. Error: "wav write failed: {}".
std::expected<void, std::string> write_samples_i16(WavWriter& writer, std::span<const float> samples);

// A RIFF/WAVE file of 1 channel, 16-bit integer samples at `sample_rate`.
// Errors: "wav writer init failed: {}", "wav write sample failed: {}", "wav finalize failed: {}".
std::expected<std::vector<std::uint8_t>, std::string> encode_wav_i16(std::span<const std::int16_t> samples,
                                                                     std::uint32_t sample_rate);

struct ParsedWav {
  WavSpec spec;
  // The data chunk (cut to the bytes actually present).
  std::span<const std::uint8_t> data;
};

// Reads the RIFF structure and the format chunk. PCM, IEEE float and their extensible forms are known.
std::expected<ParsedWav, std::string> parse_wav(std::span<const std::uint8_t> bytes);

// Every complete sample as a float: Int 8 (unsigned in the file) x 2^-7, Int 16 / 32,767, Int 24 x 2^-23,
// Int 32 x 2^-31, Float 32 unchanged. Other forms: "unsupported WAV format: {}/{}-bit".
std::expected<std::vector<float>, std::string> read_wav_samples(const ParsedWav& wav);

// Brings a WAV to 16 kHz mono 16-bit, with a fixed gain to a peak of 0.7 for quiet input
// (0.001 < peak < 0.3). Answers the input unchanged (with a diagnostic) when anything fails.
std::vector<std::uint8_t> preprocess_wav(std::vector<std::uint8_t> bytes);

// True for "audio/wav", "audio/wave" and "audio/x-wav" in any letter case, or for bytes that start with
// "RIFF", four size bytes and "WAVE".
bool is_wav_mime(std::string_view mime, std::span<const std::uint8_t> bytes);

// ---- recording sink ----------------------------------------------------------------------------------

// Where 16 kHz audio of a recording goes: 16-bit conversion, 10 ms peaks, totals, the FLAC file and the
// part chunker. It never fails: the first write error becomes the note and FLAC writing stops, while
// peaks, totals and parts go on.
class RecordingSink {
 public:
  static constexpr std::size_t PEAK_BLOCK = 160;  // 10 ms at 16 kHz

  // Gets each batch converted to 16-bit, after the FLAC step. The recording writer puts the part chunker
  // here (and decides itself whether the chunker still wants samples).
  using PartFeed = std::function<void(std::span<const std::int16_t>)>;

  explicit RecordingSink(std::optional<FlacStreamWriter> flac, PartFeed parts = {});

  void push_samples(std::span<const float> batch);

  // Keeps the first error as the note and logs it once as "[audio] writing the recording failed: {}";
  // later errors are dropped.
  void record_error(std::string_view error);
  // Keeps `error` as the note, when there is none yet, without a diagnostic.
  void set_note(std::string error);
  const std::optional<std::string>& note() const { return note_; }

  // At the finish: a partial 10 ms block still open becomes the last peak.
  void close_peak_block();

  const std::vector<std::uint16_t>& peaks() const { return peaks_; }
  std::uint16_t peak() const { return peak_; }
  std::uint64_t total_samples() const { return total_; }
  // Samples (0..159) and peak of the open 10 ms block.
  std::size_t block_fill() const { return block_count_; }

  std::optional<FlacStreamWriter>& flac() { return flac_; }
  std::optional<FlacStreamWriter> take_flac();

 private:
  std::optional<FlacStreamWriter> flac_;
  PartFeed parts_;
  std::vector<std::int16_t> scratch_;
  std::size_t block_count_ = 0;
  std::uint16_t block_peak_ = 0;
  std::vector<std::uint16_t> peaks_;
  std::uint16_t peak_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::string> note_;
};

}  // namespace audio
