// CPU and wake-ups of the capture path under a sound server, per second of audio: a recording through the
// audio worker (PulseAudio host, ring, writer, FLAC file) against `parecord --latency-msec=20` on the same
// source for the same time, each in a child process of its own, measured from /proc once running (after
// its first second): the CPU its threads used and how often they were switched in (context switches).
//
// The main source stands for a microphone: "benchmic", a remapped null sink monitor that a player feeds
// a tone. A null sink renders, and its monitor delivers, once per the latency its monitor's record streams
// ask for, as a sound card source on timer scheduling reads once per requested latency (less its safety
// margin) and as PipeWire's PulseAudio service delivers once per requested fragment. The test sessions'
// microphone "testmic" (a pipe source) is measured too: it hands over every write of its feeder (every
// 10 ms here) whatever a stream asks for, so there both clients wake at the feeder's rate.
// A third figure is the floor of our capture's shape: the same stream (same fragment and flags) with a
// data callback that does nothing, beside a recording writer whose ring never fills, so it wakes every
// 100 ms and finds nothing to do. Those are the wake-ups a recording cannot do without (one per capture
// fragment, which the level meter needs at least every 33 ms, and the writer's drains), and none of its
// work (conversion, resampling, FLAC). What ours costs above the floor is that work.
// Needs a server with the test microphone:
//   scripts/with-pulse.sh build/<preset>/tests/bench_audio_capture [seconds] [repetitions]
//   scripts/with-pipewire.sh build/<preset>/tests/bench_audio_capture [seconds] [repetitions]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio/worker.hpp"
#include "audio_bench_util.hpp"
#include "platform/log.hpp"

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr const char* BENCH_SINK = "vc_bench_sink";
constexpr const char* BENCH_SOURCE = "benchmic";

struct Figures {
  double cpu = -1;    // CPU seconds (user + system, all threads)
  double wakes = -1;  // context switches of all threads
};

// What the process `pid` has used so far, summed over its threads from /proc: the run time the scheduler
// counted (in nanoseconds, finer than the clock ticks of /proc/<pid>/stat) and the context switches.
Figures proc_figures(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (!tasks) return {};
  Figures f{0, 0};
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    double run_ns = 0;
    if (std::ifstream(task + "/schedstat") >> run_ns) f.cpu += run_ns / 1e9;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        f.wakes += std::atof(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  ::closedir(tasks);
  return f;
}

// The steady figures of a recording process: what it used between one second after its start and
// `seconds` later, per second. Start-up (connecting, building the stream) is left out on both sides.
Figures steady_per_second(pid_t pid, double seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Figures a = proc_figures(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Figures b = proc_figures(pid);
  if (a.cpu < 0 || b.cpu < 0) return {};
  return {(b.cpu - a.cpu) / seconds, (b.wakes - a.wakes) / seconds};
}

// Blocks a recording child until the benchmark tells it to stop (SIGTERM ends the wait).
void wait_for_stop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  ::sigwait(&set, &sig);
}

// Runs `record` in a child, measures it while it runs and then stops it; `record` answers the child's exit
// status (0 when it recorded and stopped cleanly). Figures of a child that failed are dropped.
template <class Record>
Figures record_in_child(double seconds, Record&& record) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a benchmark that is killed takes its recorders along
    ::_exit(record());
  }
  const Figures f = steady_per_second(pid, seconds);
  ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return f;
}

// Our recording through the worker.
Figures record_ours(const std::string& device, double seconds) {
  return record_in_child(seconds, [&] {
    auto worker = audio::spawn_audio_worker({audio::make_pulse_host()});
    if (!worker) return 1;
    const auto dir = bench_audio::work_dir();
    auto started = (*worker)->start(device, dir / "c.writing.flac", dir / "c.flac", std::nullopt);
    if (!started) return 2;
    wait_for_stop();
    auto out = (*worker)->stop();
    return out ? 0 : 3;
  });
}

// The floor (see the top): our stream with a callback that does nothing, and a writer with nothing to drain.
Figures record_floor(const std::string& device, double seconds) {
  return record_in_child(seconds, [&] {
    auto host = audio::make_pulse_host();
    auto devices = host->input_devices();
    if (!devices) return 1;
    std::shared_ptr<audio::InputDevice> input;
    for (auto& d : *devices) {
      if (auto n = d->name(); n && *n == device) input = d;
    }
    if (!input) return 1;
    auto config = input->default_input_config();
    if (!config) return 1;
    auto stream = host->build_input_stream(*input, *config, [](const void*, std::size_t) {},
                                           [](const std::string&) {});
    if (!stream || !(*stream)->play()) return 2;
    const auto dir = bench_audio::work_dir();
    auto file = audio::BufferedFile::create(dir / "f.writing.flac");
    if (!file) return 2;
    auto flac = audio::flac_open_stream(std::move(*file));
    if (!flac) return 2;
    auto ring = audio::make_sample_ring(audio::ring_capacity_for(config->sample_rate, config->channels));
    auto writer = audio::start_writer(std::make_unique<RecordingWriter>(
        std::move(ring.consumer), config->channels, config->sample_rate, std::move(*flac),
        RecordingWriter::Files{dir / "f.writing.flac", dir / "f.flac"}, std::nullopt));
    if (!writer) return 2;
    CaptureSession session;
    session.writer = std::move(*writer);
    wait_for_stop();
    stream->reset();
    (void)audio::stop_writer(session, audio::StopMode::cancel);
    return 0;
  });
}

// parecord on the same source, stopped by SIGINT as a user would.
Figures record_parecord(const std::string& device, double seconds) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::freopen("/dev/null", "w", stderr);
    const auto out = (bench_audio::work_dir() / "p.raw").string();
    const auto dev = "--device=" + device;
    ::execlp("parecord", "parecord", "--latency-msec=20", dev.c_str(), "--raw", out.c_str(), nullptr);
    ::_exit(127);
  }
  const Figures f = steady_per_second(pid, seconds);
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  return f;
}

struct Samples {
  std::vector<double> cpu, wakes;
  void add(const Figures& f) {
    if (f.cpu < 0) return;
    cpu.push_back(f.cpu);
    wakes.push_back(f.wakes);
  }
};

// Our recorder, parecord and the floor on `device`, `reps` times interleaved (after one warm-up each);
// prints the medians: ours against parecord, ours against the floor, and the floor against parecord.
void measure(const std::string& label, const std::string& device, double seconds, int reps) {
  constexpr const char* PARECORD = "parecord --latency-msec=20";
  constexpr const char* FLOOR = "floor (no recording work)";
  Samples ours, anchor, floor;
  (void)record_ours(device, seconds);
  (void)record_parecord(device, seconds);
  (void)record_floor(device, seconds);
  for (int i = 0; i < reps; ++i) {
    ours.add(record_ours(device, seconds));
    anchor.add(record_parecord(device, seconds));
    floor.add(record_floor(device, seconds));
  }
  bench_audio::report("capture CPU per audio second, " + label, "s/s", ours.cpu, PARECORD, anchor.cpu);
  bench_audio::report("capture wake-ups per second, " + label, "/s", ours.wakes, PARECORD, anchor.wakes);
  bench_audio::report("capture CPU per audio second, " + label, "s/s", ours.cpu, FLOOR, floor.cpu);
  bench_audio::report("capture floor CPU per audio second, " + label, "s/s", floor.cpu, PARECORD, anchor.cpu);
  bench_audio::report("capture floor wake-ups per second, " + label, "/s", floor.wakes, PARECORD,
                      anchor.wakes);
}

// One second of a 440 Hz tone at half scale, mono 16-bit; `n` carries the phase from call to call.
void tone(std::vector<std::int16_t>& buf, std::size_t& n) {
  for (auto& s : buf) {
    s = static_cast<std::int16_t>(16383.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n++) / RATE));
  }
}

// The feeder of the test microphone's FIFO: 10 ms of the tone every 10 ms, in real time.
pid_t start_fifo_feeder(const char* fifo) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) ::_exit(1);
  std::vector<std::int16_t> buf(RATE / 100);
  std::size_t n = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    tone(buf, n);
    if (::write(fd, buf.data(), buf.size() * sizeof(std::int16_t)) < 0) ::_exit(0);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

// The player of the bench sink: pacat, fed the tone through a pipe as fast as it takes it (the server
// paces it). Ending the feeder closes the pipe, and pacat then ends by itself.
pid_t start_player() {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(1);
  pid_t pacat = ::fork();
  if (pacat == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    std::freopen("/dev/null", "w", stderr);
    const auto dev = std::string("--device=") + BENCH_SINK;
    ::execlp("pacat", "pacat", "--playback", dev.c_str(), "--raw", "--rate=48000", "--channels=1",
             "--format=s16le", nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  std::vector<std::int16_t> buf(RATE / 10);
  std::size_t n = 0;
  for (;;) {
    tone(buf, n);
    if (::write(fds[1], buf.data(), buf.size() * sizeof(std::int16_t)) < 0) ::_exit(0);
  }
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Loads a module through pactl and answers its index (empty when it could not be loaded).
std::string load_module(const std::string& args) {
  std::string index;
  if (FILE* p = ::popen(("pactl load-module " + args + " 2>/dev/null").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, p)) index = line;
    ::pclose(p);
  }
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

void unload_module(const std::string& index) {
  if (!index.empty()) (void)std::system(("pactl unload-module " + index + " >/dev/null 2>&1").c_str());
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

  const std::string sink = load_module(std::string("module-null-sink sink_name=") + BENCH_SINK +
                                       " rate=48000 channels=1 format=s16le");
  const std::string source = sink.empty() ? std::string()
                                          : load_module(std::string("module-remap-source master=") + BENCH_SINK +
                                                        ".monitor source_name=" + BENCH_SOURCE);
  if (source.empty()) {
    std::printf("bench_audio_capture: the bench source could not be loaded\n");
  } else {
    // The player and the recorders are separate processes, so that neither side's figure includes it.
    pid_t player = start_player();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    measure("remapped null sink monitor", BENCH_SOURCE, seconds, reps);
    stop_child(player);
  }
  unload_module(source);
  unload_module(sink);

  pid_t feeder = start_fifo_feeder(fifo);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  measure("pipe source fed every 10 ms", "testmic", seconds, reps);
  stop_child(feeder);
  return 0;
}
