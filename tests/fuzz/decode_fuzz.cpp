// The decode path over mutated media: probe, open and decode from memory, with the analysis's peaks. The
// seeds are the files with lying sizes plus the small real files in the corpus folder.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "audio/analyze.hpp"
#include "audio/decode.hpp"
#include "support/lying_media.hpp"

namespace {

class BytesSource final : public vault::MediaSource {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (pos_ >= size_) return 0;
    std::size_t n = std::min<std::size_t>(out.size(), size_ - pos_);
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                        : whence == SEEK_END ? static_cast<std::int64_t>(size_)
                                             : 0;
    if (base + offset < 0) return std::unexpected(std::string("Invalid argument"));
    pos_ = static_cast<std::size_t>(base + offset);
    return pos_;
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The hint the path gives the probe; the first byte picks it.
const char* const kNames[] = {"in.wav", "in.mp3", "in.flac", "in.m4a", "in.ogg", "in.mkv", "in.aac", "in"};

}  // namespace

extern "C" void vc_fuzz_seeds(void (*add)(const std::uint8_t*, std::size_t)) {
  for (const auto& f : test_media::lying_files()) {
    // The hint that matches the file's own extension.
    std::size_t hint = std::size(kNames) - 1;
    for (std::size_t i = 0; i + 1 < std::size(kNames); ++i) {
      if (f.name.ends_with(std::string(kNames[i]).substr(2))) hint = i;
    }
    std::string input(1, static_cast<char>(hint));
    input += f.bytes;
    add(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  BytesSource source(data + 1, size - 1);
  audio_analyze::PeakAccumulator peaks;
  std::vector<float> interleaved;
  auto rate = audio::decode_source(source, kNames[data[0] % std::size(kNames)],
                                   [&](const audio::DecodedBuffer& b) -> std::expected<void, std::string> {
                                     peaks.push_buffer(b, b.sample_rate);
                                     (void)b.to_interleaved_f32(interleaved);
                                     return {};
                                   });
  if (rate) (void)peaks.finish(*rate);
  return 0;
}
