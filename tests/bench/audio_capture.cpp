// CPU of the capture path under a sound server, per second of audio: a recording through the audio
// worker (PulseAudio host, ring, writer, FLAC file) against `parecord --latency-msec=20` on the same
// source for the same time, each in a child process of its own, measured by the CPU its process used.
// Needs a server with the virtual microphone:
//   scripts/with-pulse.sh build/<preset>/tests/bench_audio_capture [seconds] [repetitions]
//   scripts/with-pipewire.sh build/<preset>/tests/bench_audio_capture [seconds] [repetitions]
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "audio/worker.hpp"
#include "audio_bench_util.hpp"
#include "platform/log.hpp"

namespace {

// Our recording of `seconds`, in a child; answers its CPU seconds.
double record_ours(double seconds) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    diag::Capture quiet;
    auto worker = audio::spawn_audio_worker({audio::make_pulse_host()});
    if (!worker) ::_exit(1);
    const auto dir = bench_audio::work_dir();
    auto started = (*worker)->start("testmic", dir / "c.writing.flac", dir / "c.flac", std::nullopt);
    if (!started) ::_exit(2);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto out = (*worker)->stop();
    ::_exit(out ? 0 : 3);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// parecord for `seconds` (stopped by SIGINT, as a user would), in a child; answers its CPU seconds.
double record_parecord(double seconds) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    const auto out = (bench_audio::work_dir() / "p.raw").string();
    ::execlp("parecord", "parecord", "--latency-msec=20", "--device=testmic", "--raw", out.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ::kill(pid, SIGINT);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) < 0) return -1;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* fifo = std::getenv("VOCARRA_TEST_MIC_FIFO");
  if (!fifo) {
    std::printf("bench_audio_capture: run under scripts/with-pulse.sh or scripts/with-pipewire.sh\n");
    return 0;
  }
  (void)bench_audio::work_dir();  // made here, so the children share it and it goes at the end
  std::printf("bench_audio_capture: %.0f s recordings, %d repetitions, medians\n", seconds, reps);
  // The microphone hears a tone for the whole run: sox writes it into the FIFO as fast as the source reads.
  pid_t feeder = ::fork();
  if (feeder == 0) {
    std::freopen(fifo, "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string length = std::to_string(static_cast<int>(seconds * (reps + 1) * 2 + 30));
    ::execlp("sox", "sox", "-n", "-r", "48000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-",
             "synth", length.c_str(), "sine", "440", "vol", "0.5", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bench_audio::compare(
      "capture CPU per audio second", "s/s", reps, [&] { return record_ours(seconds) / seconds; },
      "parecord --latency-msec=20", [&] { return record_parecord(seconds) / seconds; });
  if (feeder > 0) {
    ::kill(feeder, SIGTERM);
    ::waitpid(feeder, nullptr, 0);
  }
  return 0;
}
