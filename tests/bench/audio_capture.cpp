// CPU of the capture path under a sound server, per second of audio: a recording through the audio
// worker (PulseAudio host, ring, writer, FLAC file) against `parecord --latency-msec=20` on the same
// source for the same time, each in a child process of its own, measured by the CPU its process used once
// running (from /proc, after its first second).
// Needs a server with the virtual microphone:
//   scripts/with-pulse.sh build/<preset>/tests/bench_audio_capture [seconds] [repetitions]
//   scripts/with-pipewire.sh build/<preset>/tests/bench_audio_capture [seconds] [repetitions]
#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/worker.hpp"
#include "audio_bench_util.hpp"
#include "platform/log.hpp"

namespace {

// CPU seconds (user + system, all threads) the process `pid` has used so far, from /proc.
double proc_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The steady CPU of a recording process: what it used between one second after its start and `seconds`
// later, per second. Start-up (connecting, building the stream) is left out on both sides.
double steady_cpu_per_second(pid_t pid, double seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double a = proc_cpu(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double b = proc_cpu(pid);
  return (a < 0 || b < 0) ? -1 : (b - a) / seconds;
}

// Our recording through the worker, in a child until it is told to stop (SIGTERM ends the sleep).
double record_ours(double seconds) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    auto worker = audio::spawn_audio_worker({audio::make_pulse_host()});
    if (!worker) ::_exit(1);
    const auto dir = bench_audio::work_dir();
    auto started = (*worker)->start("testmic", dir / "c.writing.flac", dir / "c.flac", std::nullopt);
    if (!started) ::_exit(2);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    ::sigwait(&set, &sig);
    auto out = (*worker)->stop();
    ::_exit(out ? 0 : 3);
  }
  const double cpu = steady_cpu_per_second(pid, seconds);
  ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpu;
}

// parecord on the same source, stopped by SIGINT as a user would.
double record_parecord(double seconds) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    const auto out = (bench_audio::work_dir() / "p.raw").string();
    ::execlp("parecord", "parecord", "--latency-msec=20", "--device=testmic", "--raw", out.c_str(), nullptr);
    ::_exit(127);
  }
  const double cpu = steady_cpu_per_second(pid, seconds);
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  return cpu;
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
  // The microphone hears a tone for the whole run, written in real time (10 ms at a time) by a child of
  // its own, so that neither side's figure includes it.
  std::fflush(stdout);
  pid_t feeder = ::fork();
  if (feeder == 0) {
    int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    std::vector<std::int16_t> buf(480);
    std::size_t n = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      for (auto& s : buf) s = static_cast<std::int16_t>(16383.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n++) / 48000.0));
      if (::write(fd, buf.data(), buf.size() * sizeof(std::int16_t)) < 0) ::_exit(0);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bench_audio::compare(
      "capture CPU per audio second", "s/s", reps, [&] { return record_ours(seconds); },
      "parecord --latency-msec=20", [&] { return record_parecord(seconds); });
  if (feeder > 0) {
    ::kill(feeder, SIGTERM);
    ::waitpid(feeder, nullptr, 0);
  }
  return 0;
}
