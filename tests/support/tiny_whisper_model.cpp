#include "support/tiny_whisper_model.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

namespace support {

namespace {

// The multilingual vocabulary size: whisper.cpp places its special and timestamp tokens by it.
constexpr std::int32_t kVocab = 51865;
// Ordinary tokens written out; the loader names the special ones itself.
constexpr std::int32_t kWrittenTokens = 50257;
constexpr std::int32_t kAudioCtx = 1500;  // 30 s of 10 ms frames, halved by the second convolution
constexpr std::int32_t kTextCtx = 64;  // short: a random model talks until the context is full
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;
constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"

// IEEE half precision of a small finite float (round to nearest; subnormal halves flush to zero, which
// only matters below 6e-5).
std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const int exponent = static_cast<int>((x >> 23) & 0xFFu) - 127 + 15;
  std::uint32_t mantissa = x & 0x7FFFFFu;
  if (exponent <= 0) return sign;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  std::uint32_t h = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000u) ++h;  // round half up; a carry into the exponent stays correct
  return static_cast<std::uint16_t>(sign | h);
}

class Writer {
 public:
  Writer(const std::filesystem::path& path, std::uint32_t seed) : out_(path, std::ios::binary | std::ios::trunc), rng_(seed) {}

  bool ok() const { return static_cast<bool>(out_); }

  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  void floats(std::size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> buf(n);
    for (auto& f : buf) f = dist(rng_);
    out_.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * sizeof(float)));
  }

  void halves(std::size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<std::uint16_t> buf(n);
    for (auto& h : buf) h = to_half(dist(rng_));
    out_.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * sizeof(std::uint16_t)));
  }

  // One tensor: dimension count, name length, type, the dimensions (innermost first), the name, then its
  // data. As in a converted f16 model, the matrix and convolution weights are f16 (type 1) and every other
  // tensor f32 (type 0). Norm weights are near 1, every other value small and centred on 0.
  void tensor(const std::string& name, std::initializer_list<std::int32_t> ne) {
    const bool half = name.ends_with(".weight") && ne.size() >= 2;
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);
    std::size_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    bytes(name);
    const bool norm_weight = name.ends_with("ln.weight") || name.ends_with("ln_post.weight");
    if (half) {
      halves(n, -0.05f, 0.05f);
    } else if (norm_weight) {
      floats(n, 0.9f, 1.1f);
    } else {
      floats(n, -0.05f, 0.05f);
    }
  }

  std::expected<std::uintmax_t, std::string> finish(const std::filesystem::path& path) {
    out_.close();
    if (!out_) return std::unexpected("cannot write " + path.string());
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    return size;
  }

 private:
  std::ofstream out_;
  std::mt19937 rng_;
};

// A short lower-case word for token `i` (distinct for every i); token 220 is the lone space, as in the real
// vocabulary, which the decoder looks up by its text.
std::string token_word(std::int32_t i) {
  if (i == 220) return " ";
  std::string w = " ";
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return w;
}

void layer_tensors(Writer& w, const std::string& prefix, std::int32_t s, bool cross) {
  auto block = [&](const std::string& attn, const std::string& ln) {
    w.tensor(prefix + ln + ".weight", {s});
    w.tensor(prefix + ln + ".bias", {s});
    w.tensor(prefix + attn + ".query.weight", {s, s});
    w.tensor(prefix + attn + ".query.bias", {s});
    w.tensor(prefix + attn + ".key.weight", {s, s});
    w.tensor(prefix + attn + ".value.weight", {s, s});
    w.tensor(prefix + attn + ".value.bias", {s});
    w.tensor(prefix + attn + ".out.weight", {s, s});
    w.tensor(prefix + attn + ".out.bias", {s});
  };
  w.tensor(prefix + "mlp_ln.weight", {s});
  w.tensor(prefix + "mlp_ln.bias", {s});
  w.tensor(prefix + "mlp.0.weight", {s, 4 * s});
  w.tensor(prefix + "mlp.0.bias", {4 * s});
  w.tensor(prefix + "mlp.2.weight", {4 * s, s});
  w.tensor(prefix + "mlp.2.bias", {s});
  block("attn", "attn_ln");
  if (cross) block("cross_attn", "cross_attn_ln");
}

}  // namespace

std::expected<std::uintmax_t, std::string> write_tiny_whisper_model(const std::filesystem::path& path,
                                                                    const TinyWhisperModel& shape) {
  Writer w(path, shape.seed);
  if (!w.ok()) return std::unexpected("cannot create " + path.string());
  const std::int32_t s = shape.state;

  w.u32(kMagic);
  for (std::int32_t v : {kVocab, kAudioCtx, s, shape.heads, shape.audio_layers, kTextCtx, s, shape.heads,
                         shape.text_layers, kMels, std::int32_t{1} /* ftype: mostly f16 */}) {
    w.i32(v);
  }

  w.i32(kMels);
  w.i32(kFftBins);
  w.floats(static_cast<std::size_t>(kMels) * kFftBins, 0.0f, 0.02f);

  w.i32(kWrittenTokens);
  for (std::int32_t i = 0; i < kWrittenTokens; ++i) {
    const std::string word = token_word(i);
    w.u32(static_cast<std::uint32_t>(word.size()));
    w.bytes(word);
  }

  w.tensor("encoder.positional_embedding", {s, kAudioCtx});
  w.tensor("encoder.conv1.weight", {3, kMels, s});
  w.tensor("encoder.conv1.bias", {1, s});
  w.tensor("encoder.conv2.weight", {3, s, s});
  w.tensor("encoder.conv2.bias", {1, s});
  w.tensor("encoder.ln_post.weight", {s});
  w.tensor("encoder.ln_post.bias", {s});
  for (std::int32_t i = 0; i < shape.audio_layers; ++i) {
    layer_tensors(w, "encoder.blocks." + std::to_string(i) + ".", s, false);
  }
  w.tensor("decoder.positional_embedding", {s, kTextCtx});
  w.tensor("decoder.token_embedding.weight", {s, kVocab});
  w.tensor("decoder.ln.weight", {s});
  w.tensor("decoder.ln.bias", {s});
  for (std::int32_t i = 0; i < shape.text_layers; ++i) {
    layer_tensors(w, "decoder.blocks." + std::to_string(i) + ".", s, true);
  }
  return w.finish(path);
}

}  // namespace support
