// The local engine's overhead: whisper-server (process start, model load, HTTP, the program's decoding and
// conversion) against whisper.cpp's library used directly on the same tiny model and the same 60 s of
// audio, the way a command-line tool would use it. Prints both figures and their ratio; never fails.
//
//   start to ready:  spawn until /health answers 200   vs  whisper_init_from_file_with_params
//   real-time factor: a verbose /inference of the WAV  vs  whisper_full on its samples (seconds per
//                     second of audio)
#include <httplib.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/real_whisper.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;
constexpr double kAudioSeconds = 60.0;
constexpr int kThreads = 4;
const std::string kToken(64, 'b');

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void quiet(ggml_log_level, const char*, void*) {}

// The WAV's 16-bit samples as floats (the file is 16 kHz mono, as written by tone_wav).
std::vector<float> wav_samples(const std::vector<std::uint8_t>& wav) {
  std::vector<float> out((wav.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, wav.data() + 44 + 2 * i, 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  return out;
}

whisper_full_params library_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = kThreads;
  p.language = "en";
  p.no_context = true;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.temperature = 0.0f;
  return p;
}

void report(const char* what, double ours, double anchor, const char* unit) {
  std::printf("%-26s whisper-server %10.4f %s   library %10.4f %s   ratio %.3f\n", what, ours, unit, anchor, unit,
              anchor > 0 ? ours / anchor : 0.0);
}

}  // namespace

int main() {
  whisper_log_set(quiet, nullptr);
  TempDir dir;
  const auto model = dir / "tiny.bin";
  if (auto w = support::write_tiny_whisper_model(model); !w) {
    std::fprintf(stderr, "cannot write the model: %s\n", w.error().c_str());
    return 0;
  }
  const std::vector<std::uint8_t> wav = support::tone_wav(kAudioSeconds, 16000, 1);
  const std::string wav_text(wav.begin(), wav.end());
  const std::vector<float> pcm = wav_samples(wav);

  std::vector<double> server_ready, server_rtf, lib_load, lib_rtf;
  for (int run = 0; run < kRuns; ++run) {
    // whisper-server: start until ready, then one verbose transcription over HTTP.
    const auto t0 = Clock::now();
    support::RealWhisper server = support::start_real_whisper(model, kToken, kThreads);
    if (server.port == 0) {
      std::fprintf(stderr, "whisper-server did not start: %s\n", server.error.c_str());
      return 0;
    }
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(600, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};
    for (;;) {
      auto health = client.Get("/health", auth);
      if (health && health->status == 200) break;
      if (seconds_since(t0) > 120) {
        std::fprintf(stderr, "whisper-server never became ready\n");
        return 0;
      }
    }
    server_ready.push_back(seconds_since(t0));
    httplib::MultipartFormDataItems items = {{"file", wav_text, "audio.wav", "audio/wav"},
                                             {"response_format", "verbose_json", "", ""},
                                             {"language", "en", "", ""},
                                             {"temperature", "0.0", "", ""}};
    const auto t1 = Clock::now();
    auto reply = client.Post("/inference", auth, items);
    const double took = seconds_since(t1);
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "the transcription failed\n");
      return 0;
    }
    server_rtf.push_back(took / kAudioSeconds);
    server.child.reset();

    // The library itself on the same model and samples.
    const auto t2 = Clock::now();
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
    lib_load.push_back(seconds_since(t2));
    if (ctx == nullptr) return 0;
    const auto t3 = Clock::now();
    whisper_full(ctx, library_params(), pcm.data(), static_cast<int>(pcm.size()));
    lib_rtf.push_back(seconds_since(t3) / kAudioSeconds);
    whisper_free(ctx);
  }

  std::printf("Local engine, tiny random model, %.0f s 16 kHz WAV, %d threads, median of %d runs\n", kAudioSeconds,
              kThreads, kRuns);
  report("start to ready (s)", median(server_ready), median(lib_load), "s");
  report("real-time factor", median(server_rtf), median(lib_rtf), "x");
  return 0;
}
