#pragma once
// Small helpers shared by the conversion tests: WAV bytes in any layout, FLAC decoding, scratch files.
#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace convtest {

inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}

// A RIFF/WAVE file with the given format chunk fields and raw sample bytes. `extensible` writes
// WAVE_FORMAT_EXTENSIBLE with `tag` as the sub-format.
inline std::vector<std::uint8_t> make_wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                          std::uint16_t bits, const std::vector<std::uint8_t>& data,
                                          bool extensible = false) {
  std::vector<std::uint8_t> b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // An unrelated chunk first, with an odd length, to exercise chunk walking and padding.
  b.insert(b.end(), {'L', 'I', 'S', 'T'});
  put32(b, 3);
  b.insert(b.end(), {'a', 'b', 'c', 0});
  b.insert(b.end(), {'f', 'm', 't', ' '});
  const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  put32(b, extensible ? 40 : 16);
  put16(b, extensible ? 0xFFFE : tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * align);
  put16(b, align);
  put16(b, bits);
  if (extensible) {
    put16(b, 22);
    put16(b, bits);
    put32(b, 0);
    put16(b, tag);
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  }
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  const std::uint32_t riff = static_cast<std::uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}

inline std::vector<std::uint8_t> float_bytes(std::span<const float> v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}
inline std::vector<std::uint8_t> i16_bytes(std::span<const std::int16_t> v) {
  std::vector<std::uint8_t> out;
  for (auto s : v) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

struct DecodedFlac {
  bool ok = false;
  std::string error;
  std::vector<std::int32_t> samples;
  std::vector<std::uint32_t> block_sizes;
  std::vector<std::uint64_t> first_samples;
  std::uint64_t streaminfo_total = 0;
  std::uint32_t rate = 0, channels = 0, bits = 0;
};

// Decodes FLAC bytes with libFLAC's own decoder.
inline DecodedFlac decode_flac(const std::vector<std::uint8_t>& bytes) {
  struct Ctx {
    const std::vector<std::uint8_t>* in;
    std::size_t pos = 0;
    DecodedFlac out;
  } ctx;
  ctx.in = &bytes;
  auto read = [](const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n, void* c) {
    auto* x = static_cast<Ctx*>(c);
    std::size_t left = x->in->size() - x->pos;
    if (left == 0) {
      *n = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    *n = std::min(*n, left);
    std::memcpy(buf, x->in->data() + x->pos, *n);
    x->pos += *n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const buf[], void* c) {
    auto* x = static_cast<Ctx*>(c);
    x->out.block_sizes.push_back(f->header.blocksize);
    // libFLAC hands fixed-block frame numbers over as the number of their first sample.
    x->out.first_samples.push_back(f->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                                       ? f->header.number.sample_number
                                       : std::uint64_t{f->header.number.frame_number} * 4096);
    x->out.samples.insert(x->out.samples.end(), buf[0], buf[0] + f->header.blocksize);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto meta = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* c) {
    auto* x = static_cast<Ctx*>(c);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
      x->out.streaminfo_total = m->data.stream_info.total_samples;
      x->out.rate = m->data.stream_info.sample_rate;
      x->out.channels = m->data.stream_info.channels;
      x->out.bits = m->data.stream_info.bits_per_sample;
    }
  };
  auto err = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus s, void* c) {
    static_cast<Ctx*>(c)->out.error = FLAC__StreamDecoderErrorStatusString[s];
  };
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  FLAC__stream_decoder_init_stream(d, read, nullptr, nullptr, nullptr, nullptr, write, meta, err, &ctx);
  bool ok = FLAC__stream_decoder_process_until_end_of_stream(d);
  ok = ok && FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_END_OF_STREAM;
  FLAC__stream_decoder_finish(d);
  FLAC__stream_decoder_delete(d);
  ctx.out.ok = ok && ctx.out.error.empty();
  return ctx.out;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A reproducible signal: a few tones and a little noise, within 16-bit range.
inline std::vector<std::int16_t> test_signal(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::int16_t> out(n);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    double t = static_cast<double>(i) / 16000.0;
    double v = 9000 * std::sin(2 * M_PI * 220 * t) + 4000 * std::sin(2 * M_PI * 1375 * t) +
               static_cast<double>(static_cast<std::int32_t>(x >> 16) - 32768) / 16.0;
    out[i] = static_cast<std::int16_t>(std::clamp(v, -32767.0, 32767.0));
  }
  return out;
}

}  // namespace convtest
