// Stop-to-entry: the time from stop_recording to its reply for a recording of 10 s, 5 min and 30 min, with
// a history of 100,000 dictations (project) against an empty history (anchor), in the same run. The
// engine is the cloud stand-in on 127.0.0.1, which answers at once, so the engine's own time is out of the
// figure; what is left is finishing the file, the placeholder, the transcription's round trip and the
// update. The microphone is the fake host, played faster than real time (capture is not timed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/state.hpp"
#include "audio/capture.hpp"
#include "audio/worker.hpp"
#include "dictation/recording.hpp"
#include "engines/whisper.hpp"
#include "ipc/mod.hpp"
#include "records/records.hpp"
#include "runtime/task.hpp"
#include "store/history.hpp"
#include "support/cloud_standin.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

vault::Vault bench_vault() {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  return vault::Vault::with_key(key);
}

HistoryEntry old_entry(int i, const fs::path& audio) {
  HistoryEntry e = history::new_entry("An older dictation, number " + std::to_string(i) + ", with a sentence of text.",
                                      4'000);
  e.audio_path = (audio / (e.id + ".flac")).string();
  std::vector<float> peaks(128);
  for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = static_cast<float>((k * 131 + i) % 32768) / 32767.0f;
  e.waveform = std::move(peaks);
  return e;
}

struct Rig {
  TempDir dir;
  standin::CloudStandIn cloud;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<audio::FakeHost> host;
  std::shared_ptr<AppState> state;
  FakeApp app;

  explicit Rig(int entries) {
    whisper::CloudConfig cc;
    cc.base_url = cloud.base_url();
    whisper::set_cloud_config(cc);
    cloud.set_default(standin::Reply{200, "hello world"});
    fs::create_directories(dir / "audio");
    if (entries > 0) {
      std::vector<HistoryEntry> list;
      list.reserve(static_cast<std::size_t>(entries));
      for (int i = 0; i < entries; ++i) list.push_back(old_entry(i, dir / "audio"));
      std::string text = records::write(list);
      (void)bench_vault().write_file(dir / "history.json", vault::Bytes(text.begin(), text.end()));
    }
    history = std::make_shared<HistoryStore>(dir / "history.json", dir / "audio", bench_vault());
    host = std::make_shared<audio::FakeHost>();
    auto w = audio::spawn_audio_worker({host, 20ms, 50ms});
    if (!w) std::abort();
    state = AppState::create(*w, history, Settings{}, dir.path());
    app.manage(state);
    std::unique_lock lock(state->settings_m);
    state->settings.cloud_provider = "groq";
    state->settings.cloud_api_key = "gsk_" + std::string(40, 'k');
  }
  ~Rig() {
    audio::release_active_recording(*state, app);
    history->wait_for_saves();
    rt::wait_idle(30s);
    whisper::set_cloud_config(whisper::CloudConfig{});
  }

  void set_recording(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> source(frames);
    for (std::size_t i = 0; i < frames; ++i) source[i] = (i % 40 < 20) ? 0.3f : -0.3f;
    audio::FakeDeviceSpec d;
    d.name = "Bench Microphone";
    d.config = audio::InputConfig{16000, 1, audio::SampleFormat::F32};
    d.source = audio::fake_samples(source, audio::SampleFormat::F32);
    d.buffer_frames = 1600;
    d.pace = audio::FakePace::fast;
    d.speed = std::max(8.0, seconds / 4.0);  // every recording is captured in a few seconds at most
    d.after_end = audio::FakeAfterEnd::stop;
    host->set_devices({d});
  }
};

// The rigs live until the process ends (their threads are never torn down during static destruction);
// the benchmark runner removes their folders afterwards.
Rig& rig(int entries) {
  static auto* rigs = new std::map<int, Rig*>();
  Rig*& slot = (*rigs)[entries];
  if (!slot) slot = new Rig(entries);
  return *slot;
}

void BM_StopToEntry(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  Rig& r = rig(static_cast<int>(state.range(1)));
  r.set_recording(seconds);
  for (auto _ : state) {
    state.PauseTiming();
    r.history->wait_for_saves();  // the previous stop's save is not this stop's cost
    if (auto started = ipc::start_recording(r.app, *r.state); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    if (!r.host->wait_played(600s)) {
      state.SkipWithError("the fake microphone did not play");
      break;
    }
    state.ResumeTiming();
    auto stopped = ipc::stop_recording(r.app, *r.state);
    state.PauseTiming();
    if (!stopped) {
      state.SkipWithError(stopped.error().c_str());
      break;
    }
    (void)r.history->remove(stopped->entry.id);  // back to the same size
    state.ResumeTiming();
  }
}

void register_all() {
  const std::pair<const char*, int> lengths[] = {{"10s", 10}, {"5min", 300}, {"30min", 1800}};
  for (const auto& [label, seconds] : lengths) {
    for (const auto& [role, entries] : {std::pair{"project", 100'000}, std::pair{"anchor", 0}}) {
      const std::string name = std::string("stop_to_entry_") + label + "_100k_vs_empty/" + role;
      benchmark::RegisterBenchmark(name.c_str(), BM_StopToEntry)
          ->Args({seconds, entries})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(seconds >= 1800 ? 1 : 3);
    }
  }
}

const int registered = (register_all(), 0);

}  // namespace
