#pragma once
// Shared by the bench_audio_* benchmarks: test audio written to a temporary folder, child processes
// timed by the CPU they used, and the side-by-side report of our figure, the reference tool's figure from
// the same run, and their ratio. Benchmarks report; they never fail.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audio/files.hpp"

namespace bench_audio {

// A temporary folder for the run, removed at exit.
inline const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/vocarra-bench-audio-XXXXXX";
    std::filesystem::path d = ::mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(work_dir(), ec);
    });
    return d;
  }();
  return dir;
}

// Speech-like test audio: a few drifting partials under a slow syllable envelope, plus a little noise.
inline std::vector<float> speechlike(std::size_t frames, std::uint32_t rate, std::uint16_t channels) {
  std::vector<float> out(frames * channels);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
    const double f0 = 140 + 30 * std::sin(2 * M_PI * 0.4 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    noise = noise * 1664525u + 1013904223u;
    const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
    const float s = static_cast<float>(0.25 * env * v + n);
    for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = s;
  }
  return out;
}

// A 16-bit integer WAV file of `samples` (interleaved) at `rate`.
inline std::filesystem::path write_wav(const std::string& name, const std::vector<float>& samples,
                                       std::uint32_t rate, std::uint16_t channels) {
  auto w = audio::WavWriter::create(channels, rate);
  std::vector<std::int16_t> i16(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) i16[i] = audio::f32_to_i16(samples[i]);
  (void)w->write_samples(i16);
  auto bytes = w->finalize();
  auto path = work_dir() / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                              static_cast<std::streamsize>(bytes->size()));
  return path;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `argv` with its output going to /dev/null and answers its CPU time (user + system) and wall time,
// in seconds; negative when it could not run or failed.
struct ChildTimes {
  double cpu = -1;
  double wall = -1;
};
inline ChildTimes run_child(const std::vector<std::string>& argv) {
  auto t0 = std::chrono::steady_clock::now();
  std::fflush(stdout);  // the child must not print what the parent has buffered
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) < 0) return {};
  ChildTimes t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  t.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return t;
}

// CPU seconds (user + system) this process has used so far.
inline double own_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Prints the medians of our figures and the anchor's side by side with their ratio.
inline void report(const std::string& measure, const std::string& unit, const std::vector<double>& ours,
                   const std::string& anchor_name, const std::vector<double>& anchor) {
  const double ma = median(ours), mb = median(anchor);
  std::printf("%-44s ours %10.4f %s   %-26s %10.4f %s   ratio %s\n", measure.c_str(), ma, unit.c_str(),
              anchor_name.c_str(), mb, unit.c_str(),
              (ma >= 0 && mb > 0) ? (std::to_string(ma / mb).substr(0, 5) + "x").c_str() : "n/a");
  std::fflush(stdout);
}

// Times `ours` and `anchor` (each answering seconds, negative for a failure) `reps` times, interleaved,
// and prints the medians side by side with their ratio.
inline void compare(const std::string& measure, const std::string& unit, int reps,
                    const std::function<double()>& ours, const std::string& anchor_name,
                    const std::function<double()>& anchor) {
  std::vector<double> a, b;
  (void)ours();  // warm caches and the page cache once
  (void)anchor();
  for (int i = 0; i < reps; ++i) {
    if (double x = ours(); x >= 0) a.push_back(x);
    if (double y = anchor(); y >= 0) b.push_back(y);
  }
  report(measure, unit, a, anchor_name, b);
}

}  // namespace bench_audio
