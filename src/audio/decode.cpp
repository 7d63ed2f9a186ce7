#include "audio/decode.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "audio/analyze.hpp"
#include "audio/files.hpp"
#include "platform/log.hpp"
#include "runtime/task.hpp"

namespace audio {

namespace {

// The containers the decoder may use. Each of these reads only its own byte stream; the demuxers that
// follow references to other files or URLs (playlists, concat lists, HLS/DASH, image sequences, ...) are
// not among them. ADPCM and PCM come in "wav", ALAC and AAC in "mov" (MP4/M4A/MOV), Vorbis/Opus/FLAC in
// "ogg", WebM/MKV in "matroska".
constexpr const char* kFormatWhitelist = "wav,flac,mp3,aac,mov,ogg,matroska";

constexpr int kReadBufferSize = 65536;

// How much of the input the container probe and the stream analysis may look at.
constexpr int kFormatProbeBytes = 1 << 20;
constexpr const char* kStreamProbeBytes = "2097152";
constexpr const char* kMaxStreams = "64";

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) {
    return fmtx::format("error {}", code);
  }
  return buf;
}

// FFmpeg's own log lines carry no area prefix and would flood standard error with per-packet notes of
// damaged files; every failure that matters reaches the caller as an error text instead.
void quiet_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    // Sizes inside the media (tags, chunks, tables) are trusted by the demuxers; no single allocation may
    // exceed this, so a small file that claims gigabytes fails instead of making the process grow.
    av_max_alloc(MAX_DECODER_ALLOCATION);
  });
}

// Bridges the media source to FFmpeg's reader. A genuine read failure of the source is remembered, so
// that it is reported instead of being mistaken for the end of the file. These run inside FFmpeg's C code,
// so nothing may escape them.
// The bridge also holds the bounds on what a decode may read: the bytes scanned in all, the bytes scanned
// since the last decoded frame, and the program's exit.
struct SourceBridge {
  vault::MediaSource* source = nullptr;
  std::optional<std::string> read_error;
  std::uint64_t scan_budget = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_without_audio = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t scanned = 0;
  std::uint64_t scanned_at_last_frame = 0;
  std::optional<std::string> stopped;  // why reading was ended early (returned as the decode's error)

  // Whether reading must end now; remembers why.
  bool must_stop() {
    if (stopped) return true;
    if (rt::exit_token().stop_requested()) {
      stopped = std::string(kStoppedAtExit);
    } else if (scanned > scan_budget || scanned - scanned_at_last_frame > max_without_audio) {
      stopped = std::string(kTooLittleAudio);
    }
    return stopped.has_value();
  }

  static int interrupted(void* opaque) noexcept { return static_cast<SourceBridge*>(opaque)->must_stop() ? 1 : 0; }

  static int read(void* opaque, uint8_t* buf, int size) noexcept {
    auto* self = static_cast<SourceBridge*>(opaque);
    if (size <= 0) return 0;
    if (self->must_stop()) return AVERROR_EXIT;
    try {
      auto got = self->source->read(std::span<std::uint8_t>(buf, static_cast<std::size_t>(size)));
      if (!got) {
        if (!self->read_error) self->read_error = got.error();
        return AVERROR(EIO);
      }
      if (*got == 0) return AVERROR_EOF;
      self->scanned += *got;
      return static_cast<int>(std::min<std::size_t>(*got, static_cast<std::size_t>(size)));
    } catch (const std::exception& e) {
      if (!self->read_error) self->read_error = e.what();
      return AVERROR(EIO);
    } catch (...) {
      if (!self->read_error) self->read_error = "unknown failure";
      return AVERROR(EIO);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) noexcept {
    auto* self = static_cast<SourceBridge*>(opaque);
    whence &= ~AVSEEK_FORCE;
    try {
      if (whence == AVSEEK_SIZE) {
        auto size = self->source->size();
        if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
          return AVERROR(ENOSYS);
        }
        return static_cast<int64_t>(*size);
      }
      if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
      auto pos = self->source->seek(offset, whence);
      if (!pos || *pos > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) return AVERROR(EIO);
      return static_cast<int64_t>(*pos);
    } catch (...) {
      return AVERROR(EIO);
    }
  }
};

// Refuses every nested open a demuxer may attempt (references to other files or URLs inside the media).
int refuse_io_open(AVFormatContext*, AVIOContext** pb, const char*, int, AVDictionary**) {
  if (pb) *pb = nullptr;
  return AVERROR(EPERM);
}

struct AvioDeleter {
  void operator()(AVIOContext* ctx) const {
    if (!ctx) return;
    av_freep(&ctx->buffer);
    avio_context_free(&ctx);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

std::optional<DecodedFormat> map_format(int fmt, bool& planar) {
  planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(fmt)) != 0;
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(fmt))) {
    case AV_SAMPLE_FMT_U8:
      return DecodedFormat::u8;
    case AV_SAMPLE_FMT_S16:
      return DecodedFormat::s16;
    case AV_SAMPLE_FMT_S32:
      return DecodedFormat::s32;
    case AV_SAMPLE_FMT_S64:
      return DecodedFormat::s64;
    case AV_SAMPLE_FMT_FLT:
      return DecodedFormat::f32;
    case AV_SAMPLE_FMT_DBL:
      return DecodedFormat::f64;
    default:
      return std::nullopt;
  }
}

// The extension of the path as the probe's hint ("" when there is none or it is not usable text).
std::string extension_hint(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return {};
  ext.erase(0, 1);
  for (unsigned char c : ext) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  return ext;
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

float DecodedBuffer::peak_sample(std::size_t frame, unsigned ch) const {
  auto at = [&](std::size_t width) {
    return planar ? planes[ch] + frame * width : planes[0] + (frame * channels + ch) * width;
  };
  switch (format) {
    case DecodedFormat::u8:
      return meter_value<DecodedFormat::u8>(at(1));
    case DecodedFormat::s16:
      return meter_value<DecodedFormat::s16>(at(2));
    case DecodedFormat::s32:
      return meter_value<DecodedFormat::s32>(at(4));
    case DecodedFormat::s64:
      return meter_value<DecodedFormat::s64>(at(8));
    case DecodedFormat::f32:
      return meter_value<DecodedFormat::f32>(at(4));
    case DecodedFormat::f64:
      return meter_value<DecodedFormat::f64>(at(8));
  }
  return 0.0f;
}

std::span<const float> DecodedBuffer::to_interleaved_f32(std::vector<float>& out) const {
  const std::size_t n = frames * channels;
  if (out.size() < n) out.resize(n);
  float* dst = out.data();
  auto convert = [&](auto one) {
    for (std::size_t f = 0; f < frames; ++f) {
      for (unsigned c = 0; c < channels; ++c) {
        *dst++ = one(f, c);
      }
    }
  };
  auto at = [&](std::size_t f, unsigned c, std::size_t width) {
    return planar ? planes[c] + f * width : planes[0] + (f * channels + c) * width;
  };
  switch (format) {
    case DecodedFormat::u8:
      convert(
          [&](std::size_t f, unsigned c) { return static_cast<float>(static_cast<int>(*at(f, c, 1)) - 128) / 128.0f; });
      break;
    case DecodedFormat::s16:
      convert(
          [&](std::size_t f, unsigned c) { return static_cast<float>(load<std::int16_t>(at(f, c, 2))) / 32768.0f; });
      break;
    case DecodedFormat::s32:
      convert(
          [&](std::size_t f, unsigned c) { return static_cast<float>(load<std::int32_t>(at(f, c, 4))) * 0x1p-31f; });
      break;
    case DecodedFormat::s64:
      convert(
          [&](std::size_t f, unsigned c) { return static_cast<float>(load<std::int64_t>(at(f, c, 8))) * 0x1p-63f; });
      break;
    case DecodedFormat::f32:
      convert([&](std::size_t f, unsigned c) { return load<float>(at(f, c, 4)); });
      break;
    case DecodedFormat::f64:
      convert([&](std::size_t f, unsigned c) { return static_cast<float>(load<double>(at(f, c, 8))); });
      break;
  }
  return {out.data(), n};
}

std::expected<std::uint32_t, std::string> decode_source(vault::MediaSource& source, const std::filesystem::path& path,
                                                        const DecodeSink& sink, const ScanLimits& limits) {
  quiet_ffmpeg_log();
  SourceBridge bridge{&source, std::nullopt};
  bridge.max_without_audio = limits.max_bytes_without_audio;
  // The size limit of whole-file reads holds here too, and no decode reads much more than the file.
  if (auto size = source.size()) {
    if (!vault::plain_read_size_ok(*size)) {
      return std::unexpected(fmtx::format("read {}: the file is larger than 2 GB", path.string()));
    }
    bridge.scan_budget = *size + limits.reread_allowance;
  } else {
    bridge.scan_budget = vault::kMaxPlainRead + limits.reread_allowance;
  }
  // The first failure that says more than FFmpeg's code: a bound that ended reading, then a read error.
  auto cause_of = [&](int code) -> std::string {
    if (bridge.stopped) return *bridge.stopped;
    if (bridge.read_error) return *bridge.read_error;
    return av_error_text(code);
  };
  // A refusal to show as it is: a bound that ended reading, or an allocation over the ceiling.
  auto refusal = [&](int code) -> std::optional<std::string> {
    if (bridge.stopped) return *bridge.stopped;
    if (code == AVERROR(ENOMEM)) return std::string(kTooMuchMemory);
    return std::nullopt;
  };

  // 1. The buffered reader over the source (64 KiB read buffer).
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferSize));
  if (!buffer) return std::unexpected(std::string("open: out of memory"));
  std::unique_ptr<AVIOContext, AvioDeleter> avio(
      avio_alloc_context(buffer, kReadBufferSize, 0, &bridge, &SourceBridge::read, nullptr, &SourceBridge::seek));
  if (!avio) {
    av_free(buffer);
    return std::unexpected(std::string("open: out of memory"));
  }

  // 2. Probe, with the extension as a hint, restricted to the listed containers and to this one source.
  AVFormatContext* raw_fmt = avformat_alloc_context();
  if (!raw_fmt) return std::unexpected(std::string("open: out of memory"));
  raw_fmt->pb = avio.get();
  raw_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_fmt->io_open = &refuse_io_open;
  raw_fmt->interrupt_callback = AVIOInterruptCB{&SourceBridge::interrupted, &bridge};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  av_dict_set(&options, "enable_drefs", "0", 0);  // MP4 references to outside media stay unfollowed
  av_dict_set(&options, "probesize", kStreamProbeBytes, 0);
  av_dict_set(&options, "formatprobesize", std::to_string(kFormatProbeBytes).c_str(), 0);
  av_dict_set(&options, "max_streams", kMaxStreams, 0);
  const std::string ext = extension_hint(path);
  const std::string hint_name = ext.empty() ? std::string() : "media." + ext;
  auto probe_failed = [&](const std::string& cause) {
    diag::linef("[audio] probe failed for {}: {}", path.string(), cause);
    return std::unexpected(std::string("Not a supported audio file."));
  };
  // Probed here rather than inside avformat_open_input, so that a container off the list is named in the
  // diagnostic and never gets to read its header.
  const AVInputFormat* detected = nullptr;
  int rc = av_probe_input_buffer2(avio.get(), &detected, hint_name.c_str(), nullptr, 0, kFormatProbeBytes);
  if (rc < 0 || !detected) {
    av_dict_free(&options);
    avformat_free_context(raw_fmt);
    if (auto r = refusal(rc)) return std::unexpected(*r);
    return probe_failed(cause_of(rc < 0 ? rc : AVERROR_INVALIDDATA));
  }
  if (av_match_list(detected->name, kFormatWhitelist, ',') <= 0) {
    av_dict_free(&options);
    avformat_free_context(raw_fmt);
    return probe_failed(fmtx::format("the {} format is not accepted", detected->name));
  }
  rc = avformat_open_input(&raw_fmt, hint_name.c_str(), detected, &options);
  av_dict_free(&options);
  if (rc < 0) {
    // avformat_open_input frees the context on failure; the reader stays ours.
    if (auto r = refusal(rc)) return std::unexpected(*r);
    return probe_failed(cause_of(rc));
  }
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt(raw_fmt);

  // 3. The first audio track whose codec has a decoder.
  auto pick_track = [&]() -> int {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      const AVCodecParameters* par = fmt->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE &&
          avcodec_find_decoder(par->codec_id) != nullptr) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  int track = pick_track();
  if (track < 0 || fmt->streams[track]->codecpar->sample_rate <= 0) {
    // Some raw streams (ADTS AAC) only learn their parameters from the first packets.
    rc = avformat_find_stream_info(fmt.get(), nullptr);
    if (auto r = refusal(rc)) return std::unexpected(*r);
    track = pick_track();
  }
  if (track < 0) return std::unexpected(std::string("Not a supported audio file."));
  AVStream* stream = fmt->streams[track];
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != track) fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  if (stream->codecpar->sample_rate <= 0) return std::unexpected(std::string("missing sample rate"));
  std::uint32_t track_rate = static_cast<std::uint32_t>(stream->codecpar->sample_rate);

  // 4. The decoder, from the default registry with default options.
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
  if (!dec) return std::unexpected(std::string("decoder: out of memory"));
  if ((rc = avcodec_parameters_to_context(dec.get(), stream->codecpar)) < 0) {
    return std::unexpected(refusal(rc).value_or("decoder: " + av_error_text(rc)));
  }
  dec->pkt_timebase = stream->time_base;
  if ((rc = avcodec_open2(dec.get(), codec, nullptr)) < 0) {
    return std::unexpected(refusal(rc).value_or("decoder: " + av_error_text(rc)));
  }

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(std::string("decode: out of memory"));

  std::optional<std::string> sink_error;
  bool rate_known = false;      // the rate of the first decoded buffer is the track's rate from then on
  bool stream_changed = false;  // the stream switched rates midway: stop as at its end
  std::uint64_t decoded_frames = 0;
  std::uint64_t max_frames = 0;

  // Hands every frame the decoder has ready to the sink. Answers a failure that ends the loop.
  auto drain = [&]() -> std::optional<std::string> {
    for (;;) {
      int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return refusal(r).value_or("decode: " + av_error_text(r));
      if (frame->sample_rate > 0) {
        if (!rate_known) {
          // The decoder may know better than the container (implicit SBR in AAC doubles the rate).
          track_rate = static_cast<std::uint32_t>(frame->sample_rate);
          rate_known = true;
          max_frames = MAX_DECODED_SECONDS * track_rate;
        } else if (static_cast<std::uint32_t>(frame->sample_rate) != track_rate) {
          stream_changed = true;
          av_frame_unref(frame.get());
          return std::nullopt;
        }
      } else if (!rate_known) {
        rate_known = true;
        max_frames = MAX_DECODED_SECONDS * track_rate;
      }
      bool planar = false;
      auto sample_format = map_format(frame->format, planar);
      if (!sample_format) {
        av_frame_unref(frame.get());
        return std::string("decode: unsupported sample format");
      }
      decoded_frames += static_cast<std::uint64_t>(std::max(frame->nb_samples, 0));
      if (frame->nb_samples > 0) bridge.scanned_at_last_frame = bridge.scanned;
      if (decoded_frames > max_frames) {
        av_frame_unref(frame.get());
        return std::string("Audio longer than 12 hours can't be processed.");
      }
      if (!sink_error && frame->nb_samples > 0) {
        DecodedBuffer buf;
        buf.format = *sample_format;
        buf.planar = planar;
        buf.channels = static_cast<unsigned>(std::max(frame->ch_layout.nb_channels, 0));
        buf.frames = static_cast<std::size_t>(frame->nb_samples);
        buf.sample_rate = track_rate;
        buf.planes = frame->extended_data;
        if (buf.planar && buf.channels == 0) buf.channels = 1;
        auto r2 = sink(buf);
        if (!r2) sink_error = r2.error();
      }
      av_frame_unref(frame.get());
    }
  };

  // 5. Packets in order until the end of the input.
  for (;;) {
    if (bridge.must_stop()) return std::unexpected(*bridge.stopped);
    rc = av_read_frame(fmt.get(), packet.get());
    if (rc < 0) {
      if (auto r = refusal(rc)) return std::unexpected(*r);
      if (bridge.read_error) return std::unexpected("read: " + *bridge.read_error);
      if (rc == AVERROR_EOF || rc == AVERROR(EIO)) break;
      return std::unexpected("read: " + av_error_text(rc));
    }
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    int sent = avcodec_send_packet(dec.get(), packet.get());
    if (sent == AVERROR(EAGAIN)) {
      // The decoder wants its output taken first; then it takes the packet.
      if (auto failure = drain()) return std::unexpected(*failure);
      if (stream_changed) break;
      sent = avcodec_send_packet(dec.get(), packet.get());
    }
    av_packet_unref(packet.get());
    // A malformed packet is dropped and decoding goes on.
    if (sent < 0 && sent != AVERROR_INVALIDDATA) {
      return std::unexpected(refusal(sent).value_or("decode: " + av_error_text(sent)));
    }
    if (auto failure = drain()) return std::unexpected(*failure);
    if (stream_changed) break;
  }
  // Frames the decoder still holds back (codecs with delay).
  if (!stream_changed && avcodec_send_packet(dec.get(), nullptr) == 0) {
    if (auto failure = drain()) return std::unexpected(*failure);
  }
  if (sink_error) return std::unexpected(*sink_error);
  return track_rate;
}

std::expected<void, std::string> decode_audio_file(const std::filesystem::path& path, const DecodeSink& sink) {
  auto source = vault::open_media_source(path);
  if (!source) return std::unexpected(source.error());
  auto rate = decode_source(**source, path, sink);
  if (!rate) return std::unexpected(rate.error());
  return {};
}

std::expected<std::uint32_t, std::string> decode_file_for_parts(const std::filesystem::path& path, PartSink sink) {
  std::vector<float> interleaved;
  auto source = vault::open_media_source(path);
  if (!source) return std::unexpected(source.error());
  return decode_source(**source, path, [&](const DecodedBuffer& buf) -> std::expected<void, std::string> {
    if (sink.error) return {};
    auto samples = buf.to_interleaved_f32(interleaved);
    auto pushed = sink.transcoder.push(samples, buf.channels, buf.sample_rate);
    if (!pushed) sink.error = pushed.error();
    return {};
  });
}

std::expected<std::pair<std::vector<std::uint8_t>, AudioAnalysis>, std::string> decode_file_to_wav(
    const std::filesystem::path& path) {
  auto writer = WavWriter::create(1, audio_transcode::TARGET_RATE);
  if (!writer) return std::unexpected("wav writer init failed: " + writer.error());
  audio_transcode::Transcoder transcoder(
      [&](std::span<const float> samples) { return write_samples_i16(*writer, samples); });

  audio_analyze::PeakAccumulator peaks;
  std::optional<std::string> kept;  // the first conversion or WAV error; the peaks are still gathered
  std::vector<float> interleaved;

  auto source = vault::open_media_source(path);
  if (!source) return std::unexpected(source.error());
  auto rate = decode_source(**source, path, [&](const DecodedBuffer& buf) -> std::expected<void, std::string> {
    peaks.push_buffer(buf, buf.sample_rate);
    if (!kept) {
      auto samples = buf.to_interleaved_f32(interleaved);
      auto pushed = transcoder.push(samples, buf.channels, buf.sample_rate);
      if (!pushed) kept = pushed.error();
    }
    return {};
  });
  if (!rate) return std::unexpected(rate.error());
  if (kept) return std::unexpected(*kept);

  if (auto done = transcoder.finish(); !done) return std::unexpected(done.error());
  if (writer->samples_written() == 0) return std::unexpected(std::string("decoded zero samples"));
  auto bytes = writer->finalize();
  if (!bytes) return std::unexpected("wav finalize failed: " + bytes.error());
  auto analysis = peaks.finish(*rate);
  if (!analysis) return std::unexpected(analysis.error());
  return std::pair{std::move(*bytes), std::move(*analysis)};
}

}  // namespace audio
