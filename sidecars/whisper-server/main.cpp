// whisper-server: the local engine. An HTTP server on the loopback address over whisper.cpp's library.
//
//   whisper-server -m MODEL -l LANGUAGE -t THREADS --port PORT --host HOST
//
// The bearer token comes from WHISPER_SERVER_TOKEN; every request without "Authorization: Bearer {token}"
// is answered 401. The model is loaded before the socket is bound: a model that cannot be loaded ends the
// program with a line on standard error and exit code 1, before anything is printed on standard output.
// Once the socket listens, the line "whisper server listening at http://{host}:{port}" is printed (port 0
// binds an ephemeral port; the bound one is printed) and flushed.
//
//   GET  /health     200 {"status":"ok"} (the model is loaded before the server listens)
//   POST /inference  multipart: "file" (WAV, FLAC or another audio file the program's decoder reads, at
//                    any rate and channel count), "response_format" ("text", "json" or "verbose_json";
//                    default "json"), "language" (a code or "auto"; default the -l argument),
//                    "temperature" (default 0), "prompt" (optional)
//
// The verbose reply is {"task","language","duration","text","segments":[{"id","start","end","text"}]} with
// times in seconds. Transcriptions run one at a time, each with the thread count given by -t.
#include <httplib.h>
#include <whisper.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/decode.hpp"
#include "audio/transcode.hpp"
#include "store/vault.hpp"

namespace {

constexpr std::size_t kMaxUploadBytes = std::size_t{1} << 31;  // 2 GiB, the program's own file bound

struct Options {
  std::string model;
  std::string language = "en";
  int threads = 4;
  int port = 0;
  std::string host = "127.0.0.1";
};

[[noreturn]] void fail(int code, const std::string& line) {
  std::fprintf(stderr, "whisper-server: %s\n", line.c_str());
  std::exit(code);
}

std::optional<int> parse_int(std::string_view s, int lo, int hi) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

bool valid_language(const std::string& lang) { return lang == "auto" || whisper_lang_id(lang.c_str()) >= 0; }

Options parse_args(int argc, char** argv) {
  Options o;
  bool have_model = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) fail(2, "missing value for " + std::string(flag));
    const std::string value = argv[i + 1];
    if (flag == "-m") {
      o.model = value;
      have_model = true;
    } else if (flag == "-l") {
      o.language = value;
    } else if (flag == "-t") {
      auto t = parse_int(value, 1, 1024);
      if (!t) fail(2, "invalid thread count: " + value);
      o.threads = *t;
    } else if (flag == "--port") {
      auto p = parse_int(value, 0, 65535);
      if (!p) fail(2, "invalid port: " + value);
      o.port = *p;
    } else if (flag == "--host") {
      o.host = value;
    } else {
      fail(2, "unknown argument: " + std::string(flag) +
                  " (usage: whisper-server -m MODEL -l LANGUAGE -t THREADS --port PORT --host HOST)");
    }
  }
  if (!have_model || o.model.empty()) fail(2, "no model given (-m MODEL)");
  if (!valid_language(o.language)) fail(2, "unknown language: " + o.language);
  return o;
}

// whisper.cpp's own log: only its warnings and errors reach standard error.
void log_filter(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// The uploaded bytes as the decoder's byte source.
class UploadSource final : public vault::MediaSource {
 public:
  explicit UploadSource(std::string_view bytes) : bytes_(bytes) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence) override {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(pos_);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(bytes_.size());
    else if (whence != SEEK_SET) return std::unexpected(std::string("invalid seek"));
    const std::int64_t target = base + offset;
    if (target < 0 || target > static_cast<std::int64_t>(bytes_.size())) {
      return std::unexpected(std::string("seek out of range"));
    }
    pos_ = static_cast<std::size_t>(target);
    return static_cast<std::uint64_t>(target);
  }

  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The upload as 16 kHz mono floats, through the program's decode loop and converter.
std::expected<std::vector<float>, std::string> decode_upload(std::string_view bytes, const std::string& filename) {
  std::vector<float> pcm;
  audio_transcode::Transcoder transcoder([&](std::span<const float> mono) -> std::expected<void, std::string> {
    pcm.insert(pcm.end(), mono.begin(), mono.end());
    return {};
  });
  std::vector<float> scratch;
  UploadSource source(bytes);
  // The name only serves as the decoder's format hint.
  const std::filesystem::path hint = filename.empty() ? std::filesystem::path("upload") : std::filesystem::path(filename).filename();
  auto rate = audio::decode_source(source, hint, [&](const audio::DecodedBuffer& buffer) {
    const auto samples = buffer.to_interleaved_f32(scratch);
    return transcoder.push(samples, std::max(1u, buffer.channels), buffer.sample_rate);
  });
  if (!rate) return std::unexpected(rate.error());
  if (auto r = transcoder.finish(); !r) return std::unexpected(r.error());
  if (pcm.empty()) return std::unexpected(std::string("the audio holds no samples"));
  return pcm;
}

struct Request {
  std::string format = "json";
  std::string language;
  float temperature = 0.0f;
  std::string prompt;
};

struct TimedText {
  double start = 0;
  double end = 0;
  std::string text;
};

struct Transcription {
  std::string language;
  std::vector<TimedText> segments;
  std::string text;
};

class Engine {
 public:
  Engine(whisper_context* ctx, int threads) : ctx_(ctx), threads_(threads) {}
  ~Engine() { whisper_free(ctx_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::expected<Transcription, std::string> transcribe(const std::vector<float>& pcm, const Request& req) {
    std::lock_guard lock(m_);  // one transcription at a time
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = threads_;
    p.language = req.language.c_str();
    p.detect_language = false;
    p.translate = false;
    p.no_context = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.temperature = req.temperature;
    if (!req.prompt.empty()) p.initial_prompt = req.prompt.c_str();
    if (whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size())) != 0) {
      return std::unexpected(std::string("transcription failed"));
    }
    Transcription t;
    const double duration = static_cast<double>(pcm.size()) / audio_transcode::TARGET_RATE;
    const int lang = whisper_full_lang_id(ctx_);
    const char* lang_name = lang >= 0 ? whisper_lang_str(lang) : nullptr;
    t.language = lang_name ? lang_name : req.language;
    const int n = whisper_full_n_segments(ctx_);
    for (int i = 0; i < n; ++i) {
      TimedText s;
      // whisper.cpp counts time in hundredths of a second; a timestamp the model placed past the end of
      // the audio is held at the end.
      s.start = std::clamp(static_cast<double>(whisper_full_get_segment_t0(ctx_, i)) / 100.0, 0.0, duration);
      s.end = std::clamp(static_cast<double>(whisper_full_get_segment_t1(ctx_, i)) / 100.0, s.start, duration);
      const char* text = whisper_full_get_segment_text(ctx_, i);
      s.text = text ? text : "";
      t.text += s.text;
      t.segments.push_back(std::move(s));
    }
    return t;
  }

 private:
  std::mutex m_;
  whisper_context* ctx_;
  int threads_;
};

void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

// Segment texts are whisper.cpp's token bytes joined, which need not be valid UTF-8 at a cut: invalid
// sequences are replaced in the JSON replies.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::optional<Request> read_fields(const httplib::Request& req, const Options& opts, std::string& error) {
  Request r;
  r.language = opts.language;
  if (req.has_file("response_format")) r.format = req.get_file_value("response_format").content;
  if (r.format != "text" && r.format != "json" && r.format != "verbose_json") {
    error = "unsupported response_format: " + r.format;
    return std::nullopt;
  }
  if (req.has_file("language")) {
    r.language = req.get_file_value("language").content;
    if (!valid_language(r.language)) {
      error = "unknown language: " + r.language;
      return std::nullopt;
    }
  }
  if (req.has_file("temperature")) {
    const std::string v = req.get_file_value("temperature").content;
    char* end = nullptr;
    const float t = std::strtof(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size() || !(t >= 0.0f && t <= 1.0f)) {
      error = "invalid temperature: " + v;
      return std::nullopt;
    }
    r.temperature = t;
  }
  if (req.has_file("prompt")) r.prompt = req.get_file_value("prompt").content;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parse_args(argc, argv);
  const char* token_env = std::getenv("WHISPER_SERVER_TOKEN");
  const std::string token = token_env ? token_env : "";
  if (token.empty()) fail(2, "WHISPER_SERVER_TOKEN is not set");
  const std::string expected_auth = "Bearer " + token;

  whisper_log_set(log_filter, nullptr);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(opts.model, ec)) fail(1, "cannot load model " + opts.model + ": not a readable file");
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(opts.model.c_str(), cparams);
  if (ctx == nullptr) fail(1, "cannot load model " + opts.model + ": not a valid whisper.cpp model file");
  Engine engine(ctx, opts.threads);

  httplib::Server server;
  server.set_payload_max_length(kMaxUploadBytes);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != expected_auth) {
      reply_error(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Post("/inference", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_file("file")) return reply_error(res, 400, "no file field in the request");
    std::string error;
    auto fields = read_fields(req, opts, error);
    if (!fields) return reply_error(res, 400, error);
    const auto& file = req.get_file_value("file");
    auto pcm = decode_upload(file.content, file.filename);
    if (!pcm) return reply_error(res, 400, "cannot read the audio: " + pcm.error());
    auto result = engine.transcribe(*pcm, *fields);
    if (!result) return reply_error(res, 500, result.error());
    if (fields->format == "text") {
      res.set_content(result->text + "\n", "text/plain; charset=utf-8");
      return;
    }
    nlohmann::json body{{"text", result->text}};
    if (fields->format == "verbose_json") {
      nlohmann::json segments = nlohmann::json::array();
      for (std::size_t i = 0; i < result->segments.size(); ++i) {
        const TimedText& s = result->segments[i];
        segments.push_back({{"id", i}, {"start", s.start}, {"end", s.end}, {"text", s.text}});
      }
      body = {{"task", "transcribe"},
              {"language", result->language},
              {"duration", static_cast<double>(pcm->size()) / audio_transcode::TARGET_RATE},
              {"text", result->text},
              {"segments", std::move(segments)}};
    }
    res.set_content(dump(body), "application/json");
  });

  int port = opts.port;
  if (port == 0) {
    port = server.bind_to_any_port(opts.host);
    if (port <= 0) fail(1, "cannot bind " + opts.host);
  } else if (!server.bind_to_port(opts.host, port)) {
    fail(1, "cannot bind " + opts.host + ":" + std::to_string(port));
  }
  std::printf("whisper server listening at http://%s:%d\n", opts.host.c_str(), port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
