// FLAC encoding of a recording (16 kHz mono 16-bit, blocks of 4,096, compression level 5) into a file,
// against `flac -5 --no-md5-sum` encoding the same samples from a WAV file, in CPU seconds; and the WAV
// bytes of a part against a plain copy of the same samples. Run: build/<preset>/tests/bench_audio_flac
// [repetitions].
#include <cstdlib>
#include <cstring>

#include "audio/files.hpp"
#include "audio_bench_util.hpp"
#include "platform/log.hpp"

namespace {

// The recording path: batches of 100 ms, as the writer's drains hand them on.
double encode_recording(const std::vector<std::int16_t>& samples, const std::filesystem::path& path) {
  const double t0 = bench_audio::own_cpu();
  auto file = audio::BufferedFile::create(path);
  if (!file) return -1;
  auto flac = audio::flac_open_stream(std::move(*file));
  if (!flac) return -1;
  for (std::size_t i = 0; i < samples.size(); i += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, samples.size() - i);
    if (!flac->push({samples.data() + i, n})) return -1;
  }
  auto done = audio::flac_finish_stream(std::move(*flac));
  if (!done || !done->close()) return -1;
  return bench_audio::own_cpu() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("bench_audio_flac: %d repetitions, medians\n", reps);
  const std::size_t n = std::size_t{16000} * 600;  // ten minutes
  const auto mono = bench_audio::speechlike(n, 16000, 1);
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = audio::f32_to_i16(mono[i]);
  const auto wav = bench_audio::write_wav("rec.wav", mono, 16000, 1);
  const auto ours_out = bench_audio::work_dir() / "ours.flac";
  const auto flac_out = bench_audio::work_dir() / "flac.flac";

  bench_audio::compare(
      "FLAC of a 10 min recording", "s", reps, [&] { return encode_recording(samples, ours_out); },
      "flac -5 --no-md5-sum",
      [&] {
        return bench_audio::run_child({"flac", "-5", "--no-md5-sum", "-f", "-s", "-o", flac_out.string(), wav.string()})
            .cpu;
      });

  bench_audio::compare(
      "FLAC bytes of a 10 min part (in memory)", "s", reps,
      [&] {
        const double t0 = bench_audio::own_cpu();
        auto bytes = audio::flac_encode_buffer(samples);
        return bytes ? bench_audio::own_cpu() - t0 : -1.0;
      },
      "flac -5 --no-md5-sum",
      [&] {
        return bench_audio::run_child({"flac", "-5", "--no-md5-sum", "-f", "-s", "-o", flac_out.string(), wav.string()})
            .cpu;
      });

  // WAV bytes: the floor is one copy of the samples into a buffer of the same size.
  std::vector<std::uint8_t> floor_buf;
  bench_audio::compare(
      "WAV bytes of a 10 min part (x20)", "s", reps,
      [&] {
        const double t0 = bench_audio::own_cpu();
        for (int k = 0; k < 20; ++k) {
          auto bytes = audio::encode_wav_i16(samples, 16000);
          if (!bytes) return -1.0;
        }
        return bench_audio::own_cpu() - t0;
      },
      "a copy of the same bytes",
      [&] {
        const double t0 = bench_audio::own_cpu();
        for (int k = 0; k < 20; ++k) {
          floor_buf = std::vector<std::uint8_t>(44 + samples.size() * 2);
          std::memcpy(floor_buf.data() + 44, samples.data(), samples.size() * 2);
        }
        return bench_audio::own_cpu() - t0;
      });
  return 0;
}
