// Analysis of a dropped audio file (decode, 480 peaks, duration) against an ffmpeg decode of the same
// file to nothing, in CPU seconds. Run: build/<preset>/tests/bench_audio_analysis [repetitions].
#include <cstdlib>

#include "audio/analyze.hpp"
#include "audio_bench_util.hpp"
#include "platform/log.hpp"

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 1, so at least one repetition is
  // measured.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("bench_audio_analysis: %d repetitions, medians\n", reps);
  // 44100 * 600 is 26,460,000 frames, or 52,920,000 interleaved samples for the two channels.
  const auto wav = bench_audio::write_wav("src.wav", bench_audio::speechlike(std::size_t{44100} * 600, 44100, 2),
                                          44100, 2);
  struct Case {
    const char* what;
    const char* file;
    std::vector<std::string> encode;
  };
  const Case cases[] = {
      {"analysis of a 10 min MP3 (44.1 kHz stereo)", "a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"analysis of a 10 min FLAC (44.1 kHz stereo)", "a.flac", {"-c:a", "flac"}},
      {"analysis of a 10 min WAV (44.1 kHz stereo)", "a.wav", {"-c:a", "pcm_s16le"}},
  };
  for (const auto& c : cases) {
    const auto path = bench_audio::work_dir() / c.file;
    std::vector<std::string> make = {"ffmpeg", "-v", "quiet", "-y", "-i", wav.string()};
    make.insert(make.end(), c.encode.begin(), c.encode.end());
    make.push_back(path.string());
    // A failed or missing ffmpeg leaves the CPU time at -1; only this case is skipped.
    if (bench_audio::run_child(make).cpu < 0) {
      std::printf("%-44s skipped: ffmpeg could not make the file\n", c.what);
      continue;
    }
    bench_audio::compare(
        c.what, "s", reps,
        [&] {
          // The difference of two process totals includes the CPU time of all threads the analysis
          // uses, but not that of child processes.
          const double t0 = bench_audio::own_cpu();
          auto a = audio_analyze::analyze_file(path);
          // A negative figure makes the comparison drop this repetition instead of counting it in
          // the median.
          return a ? bench_audio::own_cpu() - t0 : -1.0;
        },
        "ffmpeg -i FILE -f null -",
        [&] {
          // CPU time here covers the whole child, so process start-up is included in the reference
          // figure.
          return bench_audio::run_child({"ffmpeg", "-v", "quiet", "-threads", "1", "-i", path.string(), "-f", "null", "-"})
              .cpu;
        });
  }
  return 0;
}
