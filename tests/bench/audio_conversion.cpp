// Conversion of a WAV file for an engine (parse, mix to mono, resample to 16 kHz, gain, 16-bit WAV)
// against sox doing the same conversion of the same file, in CPU seconds. Run: build/<preset>/tests/
// bench_audio_conversion [repetitions] (the conversion's own lines go to standard error).
#include <cstdlib>

#include "audio/files.hpp"
#include "audio_bench_util.hpp"
#include "platform/log.hpp"

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("bench_audio_conversion: %d repetitions, medians\n", reps);
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (const Case c : {Case{"5 min 48 kHz stereo WAV -> 16 kHz mono", 48000, 2},
                       Case{"5 min 44.1 kHz stereo WAV -> 16 kHz mono", 44100, 2}}) {
    const std::size_t frames = std::size_t{300} * c.rate;
    auto in = bench_audio::write_wav("in.wav", bench_audio::speechlike(frames, c.rate, c.channels), c.rate,
                                     c.channels);
    const auto bytes = bench_audio::read_file(in);
    const auto out = bench_audio::work_dir() / "sox.wav";
    bench_audio::compare(
        c.what, "s", reps,
        [&] {
          auto copy = bytes;
          const double t0 = bench_audio::own_cpu();
          auto converted = audio::preprocess_wav(std::move(copy));
          const double t = bench_audio::own_cpu() - t0;
          return converted.size() > 44 ? t : -1.0;
        },
        "sox -r 16000 -c 1 -b 16",
        [&] {
          return bench_audio::run_child({"sox", in.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()}).cpu;
        });
  }
  return 0;
}
