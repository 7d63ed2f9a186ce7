/*
 * Converts samples between floats and 16-bit integers, stores them as FLAC or WAV, reads WAV back
 * and collects live recordings. A recorded batch enters RecordingSink::push_samples, is turned
 * into integers once, updates the block peaks and then goes to the FLAC writer and the part feed.
 * The FLAC writer gathers fixed-size blocks, lets libFLAC compress them and puts the frames into a
 * BufferedFile or into memory. Both FLAC and WAV headers start out provisional and are overwritten
 * at the end, so a stream is complete only once it has been finished. Errors travel as texts in
 * std::expected.
 */
#include "audio/files.hpp"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "audio/transcode.hpp"
#include "platform/log.hpp"

namespace audio {

namespace {

// The error number is passed in rather than read here, so a caller can save errno before another
// call overwrites it.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The shifts give little-endian order on any host: 0x1234 is appended as 0x34, 0x12.
void put_u16le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
// Overwrites four bytes that must already exist. There is no bounds check, so at + 4 may not
// exceed the vector's size.
void set_u32le(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}
std::uint16_t get_u16le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before the shift, because p[3] << 24 on a plain int would reach
// the sign bit.
std::uint32_t get_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// ---- sample conversions ------------------------------------------------------------------------------

void f32_to_i16(std::span<const float> in, std::vector<std::int16_t>& out) {
  // The output takes exactly the input's length and its old contents are replaced. Reusing one
  // vector across batches therefore reuses its memory.
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f32_to_i16(in[i]);
}

// Averages the channels of each frame, so stereo 0.5 and -0.1 become 0.2. Zero channels count as
// one, and one channel is a plain copy. Values after the last complete frame are dropped: 7 values
// in 2 channels give 3 frames.
std::vector<float> downmix_frames(std::span<const float> interleaved, std::size_t channels) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  if (c == 1) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = interleaved.size() / c;
  std::vector<float> out(frames);
  const float div = static_cast<float>(c);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < c; ++k) sum += interleaved[f * c + k];
    out[f] = sum / div;
  }
  return out;
}

// Feeds the converter in chunks of its fixed input size. The last chunk is padded with silence and
// its output is kept whole, so the result can be somewhat longer than the exact rate ratio.
// Without a converter the samples come back at their old rate, and the caller learns of it only
// through the log.
std::vector<float> resample_buffer(std::span<const float> samples, std::uint32_t from, std::uint32_t to) {
  if (from == to) return {samples.begin(), samples.end()};
  auto made = audio_transcode::FixedChunkResampler::create(from, to);
  if (!made) {
    diag::linef("[audio] couldn't create the sample-rate converter ({}); passing the audio through unconverted",
                made.error());
    return {samples.begin(), samples.end()};
  }
  auto& rs = *made;
  const std::size_t n = samples.size();
  const std::size_t h = rs.input_frames();
  std::vector<float> out;
  // Room for the rounded-up output length plus a margin for the padded last chunk. From 48000 to
  // 16000 Hz, 100000 samples need 33334. The product is formed in 64 bits so that long audio does
  // not overflow it.
  out.reserve(static_cast<std::size_t>((static_cast<std::uint64_t>(to) * n + from - 1) / from) + 1024);
  std::vector<float> chunk(h);
  std::vector<float> produced(rs.output_frames());
  for (std::size_t l = 0; l < n; l += h) {
    const std::size_t take = std::min(h, n - l);
    std::copy_n(samples.data() + l, take, chunk.data());
    // The chunk buffer is reused, so without the zeros the end of the previous chunk would be
    // heard again after the last samples.
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(take), chunk.end(), 0.0f);
    if (auto r = rs.process(chunk.data(), produced.data()); !r) {
      diag::linef("[audio] resampling failed, keeping the audio converted so far: {}", r.error());
      // What earlier chunks produced is still answered, so after a failure the result is shorter
      // than the input.
      break;
    }
    out.insert(out.end(), produced.begin(), produced.end());
  }
  return out;
}

// ---- buffered output file ----------------------------------------------------------------------------

std::expected<BufferedFile, std::string> BufferedFile::create(const std::filesystem::path& path) {
  // Mode 0600 gives a newly created file to its owner only, O_TRUNC empties an existing one, and
  // O_CLOEXEC keeps the descriptor out of programs started through exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return BufferedFile(fd);
}

// The object owns the descriptor from here on and closes it on destruction unless close() or a
// move took it away first.
BufferedFile::BufferedFile(int fd) : fd_(fd) { buf_.reserve(BUFFER_SIZE); }

// The source is left with descriptor -1, which its destructor and its other methods treat as
// closed. This keeps one descriptor from being closed twice.
BufferedFile::BufferedFile(BufferedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is written out and closed before the other one is taken over. An
    // assignment has no way to report a failure, so the result is dropped.
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

// A failed flush goes unnoticed here. A caller who must know whether the data reached the file
// calls close() or flush() and looks at the result.
BufferedFile::~BufferedFile() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

// One table for the whole process, handed out by reference: replacing an entry changes what
// write_all and BufferedFile::close() call from then on.
FileCalls& file_calls() {
  static FileCalls calls{&::write, &::close};
  return calls;
}

namespace {
// Writes everything, across short writes and interruptions; answers how much went out and the error.
std::pair<std::size_t, int> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = file_calls().write(fd, p + done, n - done);
    if (w < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      // The count is reported along with the error, so that flush can drop exactly the bytes that
      // went out.
      return {done, errno};
    }
    // A write that makes no progress without an error would keep this loop running forever, so it
    // counts as an I/O error.
    if (w == 0) return {done, EIO};
    done += static_cast<std::size_t>(w);
  }
  return {done, 0};
}
}  // namespace

std::expected<void, std::string> BufferedFile::flush() {
  if (fd_ < 0) return std::unexpected(std::string("file is closed"));
  if (buf_.empty()) return {};
  auto [done, err] = write_all(fd_, buf_.data(), buf_.size());
  // The written part is removed even when an error follows. A later flush then continues with the
  // first unwritten byte instead of repeating data already in the file.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(done));
  if (err != 0) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, std::string> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(std::string("file is closed"));
  // The buffer is emptied first when the new bytes do not fit behind the ones waiting. The inner
  // minimum keeps the unsigned subtraction from wrapping below zero.
  if (bytes.size() > BUFFER_SIZE - std::min(BUFFER_SIZE, buf_.size())) {
    if (auto r = flush(); !r) return r;
  }
  // Large pieces skip the buffer. It is empty at this point, since a piece of this size fits only
  // beside an empty buffer and otherwise caused the flush above, so the byte order in the file is
  // kept.
  if (bytes.size() >= BUFFER_SIZE) {
    auto [done, err] = write_all(fd_, bytes.data(), bytes.size());
    if (err != 0) return std::unexpected(errno_text(err));
    return {};
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

// Buffered bytes belong at the old position, so they have to go out before the file offset moves.
std::expected<void, std::string> BufferedFile::seek(std::uint64_t offset) {
  if (auto r = flush(); !r) return r;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> BufferedFile::seek_end() {
  if (auto r = flush(); !r) return r;
  if (::lseek(fd_, 0, SEEK_END) < 0) return std::unexpected(errno_text(errno));
  return {};
}

// fsync only covers what the kernel has already received, hence the flush before it.
std::expected<void, std::string> BufferedFile::sync() {
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The descriptor is given up whatever happens, and bytes that could not be flushed are discarded
// with it. A flush error takes precedence over one from closing, as it is the earlier cause. A
// second call answers "file is closed".
std::expected<void, std::string> BufferedFile::close() {
  if (fd_ < 0) return std::unexpected(std::string("file is closed"));
  auto flushed = flush();
  int rc = file_calls().close(fd_);
  // Saved at once, before later calls can change errno. It is only looked at when rc reports a
  // failure.
  int err = errno;
  fd_ = -1;
  buf_.clear();
  if (!flushed) return flushed;
  // An interrupted close is taken as done. Trying again could hit a descriptor number that has
  // been reused for another file meanwhile.
  if (rc != 0 && err != EINTR) return std::unexpected(errno_text(err));
  return {};
}

// ---- FLAC --------------------------------------------------------------------------------------------

// Exported by libFLAC (the flac tool's --no-md5-sum uses it) but declared only in its internal headers.
extern "C" FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);

namespace {

// Frame sizes are in bytes, the total in samples. In a FLAC header zero means unknown for these
// fields, so a default-made value yields a valid provisional header.
struct StreamInfo {
  std::uint32_t min_frame = 0;
  std::uint32_t max_frame = 0;
  std::uint64_t total = 0;
};

// "fLaC" and the one STREAMINFO block (last-metadata flag set, length 34).
std::expected<std::array<std::uint8_t, FLAC_HEADER_SIZE>, std::string> make_header(const StreamInfo& info) {
  // The total has 36 bits in the header, at most 68719476735. A larger value would spill into the
  // bits-per-sample field packed right above it.
  if (info.total >= (std::uint64_t{1} << 36)) return std::unexpected(std::string("too many samples for one stream"));
  // Frame sizes are stored in 24 bits each.
  if (info.max_frame >= (1u << 24) || info.min_frame > info.max_frame) {
    return std::unexpected(std::string("frame sizes out of range"));
  }
  std::array<std::uint8_t, FLAC_HEADER_SIZE> h{};
  h[0] = 'f';
  h[1] = 'L';
  h[2] = 'a';
  h[3] = 'C';
  h[4] = 0x80;
  h[5] = 0x00;
  h[6] = 0x00;
  h[7] = 0x22;
  const std::uint16_t block = static_cast<std::uint16_t>(FLAC_BLOCK_SIZE);
  h[8] = static_cast<std::uint8_t>(block >> 8);
  h[9] = static_cast<std::uint8_t>(block & 0xff);
  // Smallest and largest block size are the same, which describes a stream of fixed-size blocks.
  // Only the last block may be shorter.
  h[10] = h[8];
  h[11] = h[9];
  // Three bytes each, highest first: 0x012345 is stored as 01 23 45.
  for (int i = 0; i < 3; ++i) {
    h[12 + i] = static_cast<std::uint8_t>((info.min_frame >> (16 - 8 * i)) & 0xff);
    h[15 + i] = static_cast<std::uint8_t>((info.max_frame >> (16 - 8 * i)) & 0xff);
  }
  // 20 bits rate, 3 bits channels - 1, 5 bits bits-per-sample - 1, 36 bits total samples.
  const std::uint64_t packed = (std::uint64_t{FLAC_SAMPLE_RATE} << 44) | (std::uint64_t{0} << 41) |
                               (std::uint64_t{15} << 36) | info.total;
  // Highest byte first, filling bytes 18 to 25. The stored 0 stands for one channel and 15 for 16
  // bits, which must agree with the encoder settings made in open().
  for (int i = 0; i < 8; ++i) h[18 + i] = static_cast<std::uint8_t>((packed >> (56 - 8 * i)) & 0xff);
  // Bytes 26..41: MD5 signature, never computed.
  return h;
}

// Imitates a seekable file: writing starts at pos, replaces what is there and appends the rest.
struct MemoryOut {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
};

}  // namespace

// The stream goes to either file or mem, as in_memory says. libFLAC keeps this object's address
// for its callback from open() on, so the object must not move. FlacStreamWriter holds it by
// pointer, and moving a writer leaves the Impl where it is.
struct FlacStreamWriter::Impl {
  FLAC__StreamEncoder* enc = nullptr;
  std::optional<BufferedFile> file;  // the recording file, or
  MemoryOut mem;                     // the in-memory stream
  bool in_memory = false;

  // The open block, already widened to the 32-bit samples libFLAC takes. Its length decides in
  // encode_pending whether the stream goes on or ends.
  std::vector<std::int32_t> pending;
  // Blocks accepted by the encoder, a short last one included. Zero at the end means that nothing
  // was recorded.
  std::uint64_t blocks = 0;
  std::uint64_t handed = 0;  // samples given to the encoder
  bool ended = false;        // the encoder has been finished: no more blocks
  bool discard = false;      // set while tearing down: libFLAC may still emit what it holds
  StreamInfo info;           // tracked from the frames that came out
  // The first failure inside the callback. libFLAC can only be told that writing failed, so the
  // text waits here for encoder_error and end_encoder.
  std::optional<std::string> write_error;

  // Deleting an unfinished encoder can still call on_write. Doing it in the destructor body means
  // the members read by that callback are still alive.
  ~Impl() {
    if (enc) {
      discard = true;
      FLAC__stream_encoder_delete(enc);
    }
  }

  std::expected<void, std::string> out_write(std::span<const std::uint8_t> bytes) {
    if (in_memory) {
      // The part that falls on existing bytes replaces them and the remainder is appended. A frame
      // arrives with pos at the end, so all of it is appended. The final header arrives with pos
      // 0, so its 42 bytes replace the provisional ones and the length stays the same.
      const std::size_t over = std::min(bytes.size(), mem.bytes.size() - mem.pos);
      std::copy_n(bytes.data(), over, mem.bytes.data() + mem.pos);
      mem.bytes.insert(mem.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(over), bytes.end());
      mem.pos += bytes.size();
      return {};
    }
    return file->write(bytes);
  }

  std::expected<void, std::string> write_header(const StreamInfo& i) {
    auto h = make_header(i);
    if (!h) return std::unexpected(fmtx::format("FLAC header: {}", h.error()));
    if (auto w = out_write(*h); !w) return std::unexpected(fmtx::format("FLAC write: {}", w.error()));
    return {};
  }

  // The output's own error says more than the encoder's state, which would only report a failed
  // write, so it is preferred.
  std::string encoder_error(std::string_view what) const {
    if (write_error) return fmtx::format("FLAC write: {}", *write_error);
    return fmtx::format("{}: {}", what, FLAC__stream_encoder_get_resolved_state_string(enc));
  }

  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                 size_t bytes, uint32_t samples, uint32_t /*frame*/,
                                                 void* client) {
    auto* self = static_cast<Impl*>(client);
    // libFLAC's own "fLaC" and metadata come with samples == 0: the header is ours, only frames are kept.
    if (self->discard || samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    // Once a frame is lost, later ones are refused too, so that none is stored behind a gap.
    if (self->write_error) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    const auto size = static_cast<std::uint32_t>(bytes);
    // Zero means no frame has been seen yet. Frames of 900, 700 and 1200 bytes end up as minimum
    // 700 and maximum 1200.
    if (self->info.min_frame == 0 || size < self->info.min_frame) self->info.min_frame = size;
    self->info.max_frame = std::max(self->info.max_frame, size);
    self->info.total += samples;
    if (auto w = self->out_write({buffer, bytes}); !w) {
      self->write_error = w.error();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  // Makes the encoder and writes the provisional header.
  std::expected<void, std::string> open() {
    // Kept in the member at once, so the destructor frees the encoder on each early return below.
    enc = FLAC__stream_encoder_new();
    if (!enc) return std::unexpected(std::string("FLAC settings: out of memory"));
    bool ok = FLAC__stream_encoder_set_channels(enc, 1) && FLAC__stream_encoder_set_bits_per_sample(enc, 16) &&
              FLAC__stream_encoder_set_sample_rate(enc, FLAC_SAMPLE_RATE) &&
              FLAC__stream_encoder_set_compression_level(enc, 5) &&
              FLAC__stream_encoder_set_blocksize(enc, static_cast<uint32_t>(FLAC_BLOCK_SIZE)) &&
              FLAC__stream_encoder_set_streamable_subset(enc, true) && FLAC__stream_encoder_set_verify(enc, false) &&
              // The header is ours and its signature stays zero: libFLAC need not compute one.
              FLAC__stream_encoder_set_do_md5(enc, false);
    if (!ok) return std::unexpected(std::string("FLAC settings: the encoder refused a setting"));
    // The provisional header goes first, so that libFLAC's frames land right after it.
    if (auto h = write_header(StreamInfo{}); !h) return h;
    // No seek callback is given, so libFLAC cannot go back and correct a header. That is left to
    // finish(), which uses the numbers gathered in on_write.
    FLAC__StreamEncoderInitStatus st =
        FLAC__stream_encoder_init_stream(enc, &Impl::on_write, nullptr, nullptr, nullptr, this);
    if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      return std::unexpected(fmtx::format("FLAC settings: {}", FLAC__StreamEncoderInitStatusString[st]));
    }
    if (write_error) return std::unexpected(fmtx::format("FLAC write: {}", *write_error));
    pending.reserve(FLAC_BLOCK_SIZE);
    return {};
  }

  // Passes the open block to the encoder; an empty one is no error. A block shorter than
  // FLAC_BLOCK_SIZE also ends the stream, after which further samples are refused.
  std::expected<void, std::string> encode_pending() {
    if (pending.empty()) return {};
    if (ended) return std::unexpected(std::string("FLAC encode: the stream already has its last block"));
    const bool last = pending.size() < FLAC_BLOCK_SIZE;
    // libFLAC expects an array with one pointer per channel. The temporary array lives until the
    // call has returned.
    if (!FLAC__stream_encoder_process(enc, std::array<const FLAC__int32*, 1>{pending.data()}.data(),
                                      static_cast<uint32_t>(pending.size()))) {
      return std::unexpected(encoder_error("FLAC encode"));
    }
    ++blocks;
    handed += pending.size();
    pending.clear();
    // libFLAC holds a full block back until it sees the next one; a short block can only be the last, so
    // the stream ends here and everything comes out now.
    if (last) return end_encoder();
    return {};
  }

  std::expected<void, std::string> end_encoder() {
    if (ended) return {};
    // Set before the result is known, so a failed finish is not tried a second time.
    ended = true;
    if (!FLAC__stream_encoder_finish(enc)) return std::unexpected(encoder_error("FLAC encode"));
    // Finishing pushes out the held-back frames through on_write, so a write error may first show
    // up here.
    if (write_error) return std::unexpected(fmtx::format("FLAC write: {}", *write_error));
    // The header takes its length from the frames that came out. A difference from what went in
    // means audio was lost, and the stream is refused rather than stored short.
    if (info.total != handed) {
      return std::unexpected(fmtx::format("FLAC encode: {} samples in, {} encoded", handed, info.total));
    }
    return {};
  }

  // Pads and encodes the last block, ends the encoder and writes the final header over the first one.
  std::expected<void, std::string> finish() {
    // A very short last block is filled up with silence. The added samples count as handed over
    // and therefore appear in the header's total.
    if (!pending.empty() && pending.size() < FLAC_MIN_LAST_BLOCK) pending.resize(FLAC_MIN_LAST_BLOCK, 0);
    if (auto r = encode_pending(); !r) return r;
    // Checked after the pending block went out, so that a recording shorter than one block is not
    // taken for an empty one.
    if (blocks == 0) return std::unexpected(std::string("empty recording"));
    if (auto r = end_encoder(); !r) return r;
    if (in_memory) {
      // Moves the write position back to the start, so that the header replaces the provisional
      // one and the frames stay in place.
      mem.pos = 0;
      return write_header(info);
    }
    auto io = [](std::expected<void, std::string> r) -> std::expected<void, std::string> {
      if (!r) return std::unexpected(fmtx::format("FLAC write: {}", r.error()));
      return {};
    };
    // The order matters: the frames go out before the position moves, the header then covers the
    // first one of equal size, and the position returns to the end so that a later write cannot
    // land on the frames.
    if (auto r = io(file->flush()); !r) return r;
    if (auto r = io(file->seek(0)); !r) return r;
    if (auto r = write_header(info); !r) return r;
    if (auto r = io(file->flush()); !r) return r;
    if (auto r = io(file->seek_end()); !r) return r;
    return io(file->flush());
  }
};

FlacStreamWriter::FlacStreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FlacStreamWriter::FlacStreamWriter(FlacStreamWriter&&) noexcept = default;
FlacStreamWriter& FlacStreamWriter::operator=(FlacStreamWriter&&) noexcept = default;
FlacStreamWriter::~FlacStreamWriter() = default;

// Gives direct access to the open block. Whoever fills it must call flac_encode_block exactly when
// it holds FLAC_BLOCK_SIZE samples, since a shorter block ends the stream.
std::vector<std::int32_t>& FlacStreamWriter::pending_block() { return impl_->pending; }
std::uint64_t FlacStreamWriter::block_count() const { return impl_->blocks; }
// Counts samples handed to the encoder: those still in the open block are missing, and silence
// added at the end is included.
std::uint64_t FlacStreamWriter::total_samples() const { return impl_->handed; }

// Cuts the samples at block borders. If the open block lacks 100 samples and 300 arrive, 100
// complete it and are encoded with it, while the rest starts the next block. A short remainder
// stays pending until the next push or the finish.
std::expected<void, std::string> FlacStreamWriter::push(std::span<const std::int16_t> samples) {
  auto& p = impl_->pending;
  std::size_t i = 0;
  while (i < samples.size()) {
    const std::size_t take = std::min(FLAC_BLOCK_SIZE - p.size(), samples.size() - i);
    // One widening copy per piece (the block's capacity is reserved, so the resize never allocates).
    const std::size_t at = p.size();
    p.resize(at + take);
    std::copy_n(samples.data() + i, take, p.data() + at);
    i += take;
    if (p.size() == FLAC_BLOCK_SIZE) {
      if (auto r = flac_encode_block(*this); !r) return r;
    }
  }
  return {};
}

// Takes over the file, which should be empty and positioned at its start, because finish()
// rewrites the header at offset 0. If opening fails, the file is closed together with the Impl.
std::expected<FlacStreamWriter, std::string> flac_open_stream(BufferedFile file) {
  auto impl = std::make_unique<FlacStreamWriter::Impl>();
  impl->file.emplace(std::move(file));
  if (auto r = impl->open(); !r) return std::unexpected(r.error());
  return FlacStreamWriter(std::move(impl));
}

std::expected<void, std::string> flac_encode_block(FlacStreamWriter& writer) {
  return writer.impl_->encode_pending();
}

// The writer gives up its state before anything can fail, so it is closed afterwards in either
// case and a second call gets an error. On success the file comes back still open and positioned
// at its end, and the caller syncs and closes it.
std::expected<BufferedFile, std::string> flac_finish_stream(FlacStreamWriter&& writer) {
  std::unique_ptr<FlacStreamWriter::Impl> impl = std::move(writer.impl_);
  if (!impl) return std::unexpected(std::string("FLAC write: the stream is closed"));
  if (auto r = impl->finish(); !r) return std::unexpected(r.error());
  BufferedFile out = std::move(*impl->file);
  impl->file.reset();
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> flac_encode_buffer(std::span<const std::int16_t> samples) {
  if (samples.empty()) return std::unexpected(std::string("empty recording"));
  auto impl = std::make_unique<FlacStreamWriter::Impl>();
  // Must be set before open(), which already writes the provisional header.
  impl->in_memory = true;
  // Frames of 16-bit mono audio come out at well under two bytes per sample.
  impl->mem.bytes.reserve(FLAC_HEADER_SIZE + samples.size() * 2 + 1024);
  if (auto r = impl->open(); !r) return std::unexpected(r.error());
  FlacStreamWriter writer(std::move(impl));
  if (auto r = writer.push(samples); !r) return std::unexpected(r.error());
  auto& im = *writer.impl_;
  if (auto r = im.finish(); !r) return std::unexpected(r.error());
  return std::move(im.mem.bytes);
}

// ---- WAV ---------------------------------------------------------------------------------------------

std::string_view wav_format_name(WavSampleFormat f) { return f == WavSampleFormat::Float ? "Float" : "Int"; }

namespace {
// 12 bytes of RIFF and WAVE, 24 for the format chunk and 8 for the head of the data chunk.
constexpr std::size_t WAV_HEADER_SIZE = 44;
// RIFF sizes are 32-bit: the data chunk can hold at most this much.
constexpr std::uint64_t WAV_MAX_DATA = 0xFFFFFFFFull - 36;
}  // namespace

std::expected<WavWriter, std::string> WavWriter::create(std::uint16_t channels, std::uint32_t sample_rate) {
  if (channels == 0) return std::unexpected(std::string("a WAV file needs at least one channel"));
  if (sample_rate == 0) return std::unexpected(std::string("a WAV file needs a sample rate"));
  // Computed in 64 bits, so that a product too large for the 32-bit header field is noticed
  // instead of wrapping.
  const std::uint64_t byte_rate = std::uint64_t{sample_rate} * channels * 2;
  if (byte_rate > 0xFFFFFFFFull) return std::unexpected(std::string("sample rate too high for a WAV file"));
  WavWriter w;
  auto& b = w.bytes_;
  b.reserve(WAV_HEADER_SIZE);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 while there is no audio. This
  // field and the data size at offset 40 are replaced in finalize().
  put_u32le(b, 36);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32le(b, 16);
  put_u16le(b, 1);  // integer PCM
  put_u16le(b, channels);
  put_u32le(b, sample_rate);
  put_u32le(b, static_cast<std::uint32_t>(byte_rate));
  put_u16le(b, static_cast<std::uint16_t>(channels * 2));
  put_u16le(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_u32le(b, 0);
  return w;
}

std::expected<void, std::string> WavWriter::write_sample(std::int16_t sample) {
  if (finalized_) return std::unexpected(std::string("the file is already finalised"));
  // At two bytes per sample the limit allows 2147483629 samples.
  if ((samples_ + 1) * 2 > WAV_MAX_DATA) return std::unexpected(std::string("the WAV file would exceed 4 GiB"));
  put_u16le(bytes_, static_cast<std::uint16_t>(sample));
  ++samples_;
  return {};
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (finalized_) return std::unexpected(std::string("the file is already finalised"));
  if (samples.empty()) return {};
  // Checked for the whole batch beforehand, so a refused batch leaves nothing behind.
  if ((samples_ + samples.size()) * 2 > WAV_MAX_DATA) {
    return std::unexpected(std::string("the WAV file would exceed 4 GiB"));
  }
  const std::size_t at = bytes_.size();
  bytes_.resize(at + samples.size() * 2);
  std::uint8_t* out = bytes_.data() + at;
  // On a little-endian machine the samples already lie in memory as WAV stores them, so one block
  // copy replaces the loop.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, samples.data(), samples.size() * 2);
  } else {
    for (std::int16_t s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      *out++ = static_cast<std::uint8_t>(u & 0xff);
      *out++ = static_cast<std::uint8_t>(u >> 8);
    }
  }
  samples_ += samples.size();
  return {};
}

// Works once: the bytes are moved out, and the flag makes later writes fail instead of filling the
// emptied vector. For 16000 samples the data size is 32000 and the RIFF size 32036. Without
// samples the result is a bare 44-byte header.
std::expected<std::vector<std::uint8_t>, std::string> WavWriter::finalize() {
  if (finalized_) return std::unexpected(std::string("the file is already finalised"));
  const std::uint64_t data = samples_ * 2;
  if (data > WAV_MAX_DATA) return std::unexpected(std::string("the WAV file would exceed 4 GiB"));
  set_u32le(bytes_, 4, static_cast<std::uint32_t>(36 + data));
  set_u32le(bytes_, 40, static_cast<std::uint32_t>(data));
  finalized_ = true;
  return std::move(bytes_);
}

// Converts through a small fixed array, so long audio needs no second full-size buffer. 2500
// samples go out as 1024, 1024 and 452. If a piece fails, the earlier ones stay in the writer.
std::expected<void, std::string> write_samples_i16(WavWriter& writer, std::span<const float> samples) {
  std::array<std::int16_t, 1024> piece{};
  for (std::size_t i = 0; i < samples.size(); i += piece.size()) {
    const std::size_t n = std::min(piece.size(), samples.size() - i);
    for (std::size_t k = 0; k < n; ++k) piece[k] = f32_to_i16(samples[i + k]);
    if (auto r = writer.write_samples({piece.data(), n}); !r) {
      return std::unexpected(fmtx::format("wav write failed: {}", r.error()));
    }
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_wav_i16(std::span<const std::int16_t> samples,
                                                                     std::uint32_t sample_rate) {
  auto w = WavWriter::create(1, sample_rate);
  if (!w) return std::unexpected(fmtx::format("wav writer init failed: {}", w.error()));
  if (auto r = w->write_samples(samples); !r) {
    return std::unexpected(fmtx::format("wav write sample failed: {}", r.error()));
  }
  auto bytes = w->finalize();
  if (!bytes) return std::unexpected(fmtx::format("wav finalize failed: {}", bytes.error()));
  return bytes;
}

// Walks the chunks until the first data chunk and skips unknown ones. The RIFF size field is not
// consulted. The answer's data is a view into the given bytes, so these must outlive it.
std::expected<ParsedWav, std::string> parse_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("not a RIFF/WAVE file"));
  }
  std::optional<WavSpec> spec;
  std::uint16_t block_align = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint8_t* id = bytes.data() + pos;
    const std::uint64_t declared = get_u32le(bytes.data() + pos + 4);
    const std::size_t body = pos + 8;
    // A chunk may declare more than is there, as in a file cut short. A data chunk declaring 1000
    // bytes with 600 left yields those 600.
    const std::size_t avail = std::min<std::uint64_t>(declared, bytes.size() - body);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (avail < 16) return std::unexpected(std::string("format chunk too short"));
      const std::uint8_t* f = bytes.data() + body;
      std::uint16_t tag = get_u16le(f);
      WavSpec s;
      s.channels = get_u16le(f + 2);
      s.sample_rate = get_u32le(f + 4);
      block_align = get_u16le(f + 12);
      s.bits_per_sample = get_u16le(f + 14);
      if (tag == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: the real format is the first two bytes of the sub-format GUID.
        static constexpr std::uint8_t base_guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (avail < 40) return std::unexpected(std::string("extensible format chunk too short"));
        // The remaining 14 bytes must match the common base GUID, since only then do the first two
        // hold an ordinary format tag.
        if (std::memcmp(f + 26, base_guid_tail, sizeof base_guid_tail) != 0) {
          return std::unexpected(std::string("unknown extensible sub-format"));
        }
        tag = get_u16le(f + 24);
      }
      if (tag == 1) {
        s.format = WavSampleFormat::Int;
      } else if (tag == 3) {
        s.format = WavSampleFormat::Float;
      } else {
        return std::unexpected(fmtx::format("unsupported format tag {}", tag));
      }
      if (s.channels == 0) return std::unexpected(std::string("no channels"));
      if (s.sample_rate == 0) return std::unexpected(std::string("sample rate 0"));
      if (s.bits_per_sample == 0) return std::unexpected(std::string("0 bits per sample"));
      // Bits are rounded up to whole bytes per sample: stereo at 24 bits needs 6, mono at 12 bits
      // needs 2. Readers of the data rely on this packing.
      const std::uint32_t expect_align = std::uint32_t{s.channels} * ((s.bits_per_sample + 7u) / 8u);
      if (block_align != expect_align) return std::unexpected(fmtx::format("invalid block align {}", block_align));
      spec = s;
    } else if (std::memcmp(id, "data", 4) == 0) {
      // Without the format the bytes cannot be interpreted, so this order is required.
      if (!spec) return std::unexpected(std::string("data chunk before the format chunk"));
      return ParsedWav{*spec, bytes.subspan(body, avail)};
    }
    // Chunks are padded to an even length.
    const std::uint64_t next = std::uint64_t{body} + declared + (declared & 1);
    // The sum is 64-bit, so a huge declared size cannot wrap back into the file. An odd size skips
    // one more byte: 7 bytes from offset 20 lead to 28. Running past the end stops the walk, and
    // the missing chunk is reported below.
    if (next > bytes.size()) break;
    pos = static_cast<std::size_t>(next);
  }
  if (!spec) return std::unexpected(std::string("no format chunk"));
  return std::unexpected(std::string("no data chunk"));
}

// Answers the samples still interleaved. Bytes that do not make up a whole sample at the end are
// ignored: 7 bytes at 16 bits give 3 samples.
std::expected<std::vector<float>, std::string> read_wav_samples(const ParsedWav& wav) {
  const auto& s = wav.spec;
  const auto unsupported = [&] {
    return std::unexpected(fmtx::format("unsupported WAV format: {}/{}-bit", wav_format_name(s.format), s.bits_per_sample));
  };
  const std::uint8_t* d = wav.data.data();
  std::vector<float> out;
  if (s.format == WavSampleFormat::Float) {
    if (s.bits_per_sample != 32) return unsupported();
    const std::size_t n = wav.data.size() / 4;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The bit pattern is taken over unchanged, so values outside [-1, 1] and NaN can pass
      // through here.
      const std::uint32_t bits = get_u32le(d + 4 * i);
      std::memcpy(&out[i], &bits, 4);
    }
    return out;
  }
  switch (s.bits_per_sample) {
    case 8: {
      out.resize(wav.data.size());
      // 8-bit WAV is unsigned with silence at 128: 0 becomes -1, 128 becomes 0 and 255 about
      // 0.992.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(int{d[i]} - 128) * (1.0f / 128.0f);
      return out;
    }
    case 16: {
      const std::size_t n = wav.data.size() / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Dividing by 32767 maps the largest value to exactly 1, while -32768 falls slightly below
        // -1.
        out[i] = static_cast<float>(static_cast<std::int16_t>(get_u16le(d + 2 * i))) / 32767.0f;
      }
      return out;
    }
    case 24: {
      const std::size_t n = wav.data.size() / 3;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = d + 3 * i;
        const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16);
        // Moving the top byte into the sign position first lets the right shift copy the sign: FF
        // FF FF becomes 0xFFFFFF00 and then -1.
        const std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;  // sign-extend the 24 bits
        out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
      }
      return out;
    }
    case 32: {
      const std::size_t n = wav.data.size() / 4;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(static_cast<std::int32_t>(get_u32le(d + 4 * i))) * (1.0f / 2147483648.0f);
      }
      return out;
    }
    default:
      return unsupported();
  }
}

// Turns a readable WAV into 16 kHz mono with 16 bits and lifts quiet audio. The steps run in a
// lambda that only reads the input, so any error can end them and the original bytes are still
// intact to be answered instead.
std::vector<std::uint8_t> preprocess_wav(std::vector<std::uint8_t> bytes) {
  auto convert = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto wav = parse_wav(bytes);
    if (!wav) return std::unexpected(fmtx::format("WAV parse: {}", wav.error()));
    const WavSpec spec = wav->spec;
    auto samples = read_wav_samples(*wav);
    if (!samples) return std::unexpected(samples.error());
    // Counted across all channels, and taken now because the samples may be moved away below.
    const std::size_t read = samples->size();
    if (read == 0) return std::unexpected(std::string("decoded zero samples"));
    // Rates out of range are refused before resampling, because resample_buffer answers
    // unconverted audio when it gets no converter, and the header written below states the target
    // rate.
    if (spec.sample_rate < audio_transcode::MIN_RATE || spec.sample_rate > audio_transcode::MAX_RATE) {
      return std::unexpected(fmtx::format("unsupported WAV sample rate: {} Hz", spec.sample_rate));
    }

    std::vector<float> mono = spec.channels > 1 ? downmix_frames(*samples, spec.channels) : std::move(*samples);
    if (spec.sample_rate != audio_transcode::TARGET_RATE) {
      mono = resample_buffer(mono, spec.sample_rate, audio_transcode::TARGET_RATE);
    }

    float peak = 0.0f;
    for (float v : mono) {
      if (std::isnan(v)) continue;
      peak = std::max(peak, std::fabs(v));
    }
    // Raises quiet audio to a peak of 0.7: a peak of 0.1 gives a gain of 7. At 0.001 or less there
    // is practically only silence, which would be blown up to noise, and from 0.3 on the level is
    // left as it is.
    if (peak > 0.001f && peak < 0.3f) {
      const float gain = 0.7f / peak;
      diag::linef("[preprocess] gain {:.2}x (peak {:.4} → {:.4})", gain, peak, 0.7f);
      for (float& v : mono) v = std::clamp(v * gain, -1.0f, 1.0f);
    } else {
      diag::linef("[preprocess] peak={:.4} — no gain applied", peak);
    }

    std::vector<std::int16_t> pcm;
    f32_to_i16(mono, pcm);
    auto writer = WavWriter::create(1, audio_transcode::TARGET_RATE);
    if (!writer) return std::unexpected(fmtx::format("WAV writer init: {}", writer.error()));
    for (std::int16_t s : pcm) {
      if (auto r = writer->write_sample(s); !r) return std::unexpected(fmtx::format("WAV write: {}", r.error()));
    }
    auto out = writer->finalize();
    if (!out) return std::unexpected(fmtx::format("WAV finalize: {}", out.error()));
    diag::linef("[preprocess] {}ch/{}Hz/{}-{}bit, {} samples in → 1ch/16000Hz/i16, {} samples out", spec.channels,
                spec.sample_rate, wav_format_name(spec.format), spec.bits_per_sample, read, pcm.size());
    return out;
  };
  auto converted = convert();
  if (!converted) {
    diag::linef("[preprocess] WAV preprocess failed, passing through: {}", converted.error());
    return bytes;
  }
  return std::move(*converted);
}

// Accepts three MIME names regardless of ASCII case, without looking at the bytes. Other names,
// including one with parameters such as "audio/wav; codecs=1", are decided by the RIFF and WAVE
// marks in the first 12 bytes.
bool is_wav_mime(std::string_view mime, std::span<const std::uint8_t> bytes) {
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  for (std::string_view m : {"audio/wav", "audio/wave", "audio/x-wav"}) {
    if (iequals(mime, m)) return true;
  }
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
}

// ---- recording sink ----------------------------------------------------------------------------------

RecordingSink::RecordingSink(std::optional<FlacStreamWriter> flac, PartFeed parts)
    : flac_(std::move(flac)), parts_(std::move(parts)) {}

// Batches may have any length, since an unfinished peak block carries over to the next call.
void RecordingSink::push_samples(std::span<const float> batch) {
  f32_to_i16(batch, scratch_);
  // The peaks block by block: each piece up to the end of the open 10 ms block is one plain maximum.
  const std::int16_t* s = scratch_.data();
  std::size_t left = scratch_.size();
  while (left > 0) {
    // If the open block lacks 40 samples, a longer batch first gives 40 to close it and the loop
    // goes on with the rest.
    const std::size_t take = std::min(left, PEAK_BLOCK - block_count_);
    std::int32_t m = block_peak_;
    for (std::size_t i = 0; i < take; ++i) {
      // Negated in 32 bits, because 32768, the magnitude of -32768, does not fit into 16 signed
      // bits. The unsigned 16-bit peak can hold it.
      const std::int32_t a = s[i] < 0 ? -static_cast<std::int32_t>(s[i]) : s[i];
      m = a > m ? a : m;
    }
    block_peak_ = static_cast<std::uint16_t>(m);
    s += take;
    left -= take;
    block_count_ += take;
    if (block_count_ == PEAK_BLOCK) {
      peaks_.push_back(block_peak_);
      // The overall peak follows closed blocks only. What lies in the open block counts once it is
      // full or close_peak_block has run.
      peak_ = std::max(peak_, block_peak_);
      block_count_ = 0;
      block_peak_ = 0;
    }
  }
  total_ += scratch_.size();
  // After the first error the FLAC writer gets nothing more, while the peaks, the total and the
  // part feed carry on.
  if (flac_ && !note_) {
    if (auto r = flac_->push(scratch_); !r) record_error(r.error());
  }
  // The feed sees a view of the scratch buffer, which the next batch overwrites.
  if (parts_) parts_(scratch_);
}

// Only the first error is logged and kept. Because push_samples checks the note, recording it also
// stops further FLAC writing.
void RecordingSink::record_error(std::string_view error) {
  if (note_) return;
  diag::linef("[audio] writing the recording failed: {}", error);
  note_ = std::string(error);
}

// Keeps an earlier note, like record_error, but logs nothing. A note set here stops the FLAC
// writing as well.
void RecordingSink::set_note(std::string error) {
  if (!note_) note_ = std::move(error);
}

// Stores the peak of a partly filled block once no more samples come. With no open block it does
// nothing, so a second call adds no extra peak.
void RecordingSink::close_peak_block() {
  if (block_count_ == 0) return;
  peaks_.push_back(block_peak_);
  peak_ = std::max(peak_, block_peak_);
  block_count_ = 0;
  block_peak_ = 0;
}

std::optional<FlacStreamWriter> RecordingSink::take_flac() {
  std::optional<FlacStreamWriter> out = std::move(flac_);
  // A moved-from optional still counts as filled. The reset makes it empty, so that later batches
  // skip the FLAC step instead of using a writer without state.
  flac_.reset();
  return out;
}

}  // namespace audio
