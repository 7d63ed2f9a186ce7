// Stand-in for whisper.cpp's `whisper-server`, for tests of the local engine.
//
// Started like the real one:
//   whisper-server -m MODEL -l LANGUAGE -t THREADS --port 0 --host 127.0.0.1
// with the bearer token in WHISPER_SERVER_TOKEN. It binds the host on an ephemeral port (for port 0),
// prints "whisper server listening at http://127.0.0.1:{port}" on standard output (flushed), and serves
// GET /health and POST /inference. Every request must carry "Authorization: Bearer <token>"; others are
// answered 401 {"error":"unauthorized"}.
//
// Behaviour comes from MODEL, a small JSON object (a file that is not one behaves as {}). All keys optional:
//   "exit_at_once": N          exit with code N before printing anything
//   "lines_before": ["..."]    lines printed before the listening line
//   "listen_delay_ms": N       wait this long before binding and printing the listening line
//   "never_listen": true       never print the listening line nor serve; run until killed
//   "listening_line": "..."    the listening line, "{port}" replaced by the bound port
//   "lines_after": ["..."]     lines printed right after the listening line
//   "chatter_bytes": N         after the listening line, about N more bytes of log lines on stdout
//   "exit_after_listen": N     exit with code N right after the listening line (and chatter)
//   "health": [S, ...]         statuses of successive /health answers; the last repeats (default [200])
//   "health_delay_ms": N       wait before each /health answer
//   "inference": [R, ...]      successive /inference replies; the last repeats. Each R may hold:
//       "status": N            the status (default 200)
//       "delay_ms": N          wait before answering
//       "body": "..."          the body as it stands ("content_type", default "text/plain")
//       "json": {...}          a JSON body (application/json)
//       "error": "..."         the body {"error":"..."} (application/json)
//     Without "body", "json" or "error" the reply describes the uploaded audio: for response_format "text"
//     the description and "\n"; for "verbose_json"
//       {"task":"transcribe","language":L,"duration":SECONDS,"text":DESC,
//        "segments":[{"id":0,"start":0.0,"end":SECONDS,"text":" DESC","words":[]}]}
//
// The description of the uploaded "file" field:
//   "audio format=wav bytes=N rate=R channels=C bits=B samples=S duration_ms=D peak=P"   (16-bit PCM and
//       32-bit float WAV; samples are frames per channel; peak is the largest absolute sample as 16-bit)
//   "audio format=flac bytes=N rate=R channels=C bits=B samples=S duration_ms=D"          (from STREAMINFO)
//   "audio format=unknown bytes=N"
//
// Records, next to MODEL:
//   MODEL.argv      the argument vector as a JSON array (program path first), written at start
//   MODEL.env       {"token_length":N,"token_is_hex":bool} (the token itself is never written)
//   MODEL.pid       the process id
//   MODEL.requests  one JSON line per /inference request, written before it is answered:
//                   {"authorized":bool,"content_type":"...","fields":[F, ...]} with the multipart fields in
//                   the order received; F is {"name","value"} for a text field and
//                   {"name","filename","content_type","size","audio":{...}} for a file field
//   MODEL.health    one line per /health request: the status answered
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string g_model;
json g_control = json::object();
std::mutex g_record_m;

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void out_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

void append_line(const std::string& path, const std::string& line) {
  std::lock_guard lock(g_record_m);
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << line << '\n';
}

json load_control(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

std::uint32_t le32(const std::string& b, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

struct AudioInfo {
  std::string format = "unknown";
  std::size_t bytes = 0;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  std::uint64_t samples = 0;
  std::int64_t peak = -1;  // -1: not known
  std::uint64_t duration_ms() const { return rate ? samples * 1000 / rate : 0; }
  double seconds() const { return rate ? static_cast<double>(samples) / rate : 0.0; }

  std::string describe() const {
    std::ostringstream o;
    o << "audio format=" << format << " bytes=" << bytes;
    if (format == "unknown") return o.str();
    o << " rate=" << rate << " channels=" << channels << " bits=" << bits << " samples=" << samples
      << " duration_ms=" << duration_ms();
    if (peak >= 0) o << " peak=" << peak;
    return o.str();
  }
  json to_json() const {
    json j = {{"format", format}, {"bytes", bytes}};
    if (format == "unknown") return j;
    j["rate"] = rate;
    j["channels"] = channels;
    j["bits"] = bits;
    j["samples"] = samples;
    j["duration_ms"] = duration_ms();
    if (peak >= 0) j["peak"] = peak;
    return j;
  }
};

AudioInfo inspect_wav(const std::string& b) {
  AudioInfo a;
  a.bytes = b.size();
  std::uint16_t tag = 0;
  std::uint16_t block = 0;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string id = b.substr(at, 4);
    std::uint32_t size = le32(b, at + 4);
    size_t body = at + 8;
    if (id == "fmt " && body + 16 <= b.size()) {
      tag = le16(b, body);
      a.channels = le16(b, body + 2);
      a.rate = le32(b, body + 4);
      block = le16(b, body + 12);
      a.bits = le16(b, body + 14);
      if (tag == 0xFFFE && size >= 26 && body + 26 <= b.size()) tag = le16(b, body + 24);
    } else if (id == "data") {
      size_t end = std::min<size_t>(b.size(), body + size);
      a.format = "wav";
      if (block) a.samples = (end - body) / block;
      std::int64_t peak = 0;
      bool known = true;
      if (tag == 1 && a.bits == 16) {
        for (size_t i = body; i + 2 <= end; i += 2) {
          std::int64_t v = static_cast<std::int16_t>(le16(b, i));
          peak = std::max<std::int64_t>(peak, v < 0 ? -v : v);
        }
      } else if (tag == 3 && a.bits == 32) {
        for (size_t i = body; i + 4 <= end; i += 4) {
          std::uint32_t raw = le32(b, i);
          float f;
          std::memcpy(&f, &raw, 4);
          if (std::isfinite(f)) {
            auto v = static_cast<std::int64_t>(std::fabs(std::max(-1.0f, std::min(1.0f, f))) * 32767.0f);
            peak = std::max(peak, v);
          }
        }
      } else {
        known = false;
      }
      a.peak = known ? peak : -1;
      break;
    }
    at = body + size + (size & 1);
  }
  return a;
}

AudioInfo inspect_flac(const std::string& b) {
  AudioInfo a;
  a.bytes = b.size();
  // "fLaC", a metadata block header (type 0 = STREAMINFO), then 34 bytes of STREAMINFO.
  if (b.size() < 42 || (static_cast<unsigned char>(b[4]) & 0x7f) != 0) return a;
  auto u = [&](size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
  const size_t s = 8;
  std::uint64_t packed = 0;
  for (size_t i = 10; i < 18; ++i) packed = packed << 8 | u(s + i);
  a.format = "flac";
  a.rate = static_cast<std::uint32_t>(packed >> 44);
  a.channels = static_cast<std::uint32_t>((packed >> 41) & 0x7) + 1;
  a.bits = static_cast<std::uint32_t>((packed >> 36) & 0x1f) + 1;
  a.samples = packed & 0xFFFFFFFFFull;
  return a;
}

AudioInfo inspect(const std::string& b) {
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0) return inspect_wav(b);
  if (b.size() >= 4 && b.compare(0, 4, "fLaC") == 0) return inspect_flac(b);
  AudioInfo a;
  a.bytes = b.size();
  return a;
}

// The entry of a list for the n-th request: the last entry repeats.
json nth(const json& list, size_t n, json fallback) {
  if (!list.is_array() || list.empty()) return fallback;
  return list[std::min(n, list.size() - 1)];
}

bool authorized(const httplib::Request& req, const std::string& token) {
  return !token.empty() && req.get_header_value("Authorization") == "Bearer " + token;
}

void unauthorized(httplib::Response& res) {
  res.status = 401;
  res.set_content(R"({"error":"unauthorized"})", "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string host = "127.0.0.1";
  int port = 0;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") g_model = args[i + 1];
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
  }
  if (g_model.empty()) {
    std::fprintf(stderr, "no model given\n");
    return 2;
  }
  const char* token_env = std::getenv("WHISPER_SERVER_TOKEN");
  const std::string token = token_env ? token_env : "";

  write_file(g_model + ".argv", json(args).dump());
  bool hex = !token.empty();
  for (char c : token) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  write_file(g_model + ".env", json{{"token_length", token.size()}, {"token_is_hex", hex}}.dump());
  write_file(g_model + ".pid", std::to_string(::getpid()));

  g_control = load_control(g_model);
  const json& c = g_control;
  if (c.contains("exit_at_once")) return c["exit_at_once"].get<int>();
  for (const auto& l : c.value("lines_before", json::array())) out_line(l.get<std::string>());
  sleep_ms(c.value("listen_delay_ms", 0L));
  if (c.value("never_listen", false)) {
    while (true) sleep_ms(1000);
  }

  httplib::Server server;
  std::atomic<size_t> health_n{0}, inference_n{0};

  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    sleep_ms(c.value("health_delay_ms", 0L));
    if (!authorized(req, token)) {
      append_line(g_model + ".health", "401");
      return unauthorized(res);
    }
    int status = nth(c.value("health", json::array()), health_n++, 200).get<int>();
    append_line(g_model + ".health", std::to_string(status));
    res.status = status;
    res.set_content(status == 200 ? R"({"status":"ok"})" : R"({"status":"loading model"})", "application/json");
  });

  server.Post("/inference", [&](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    struct Field {
      std::string name, filename, content_type, data;
      bool file = false;
    };
    std::vector<Field> fields;
    std::string raw;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            fields.push_back({f.name, f.filename, f.content_type, "", !f.filename.empty() || !f.content_type.empty()});
            return true;
          },
          [&](const char* data, size_t n) {
            if (!fields.empty()) fields.back().data.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        raw.append(data, n);
        return true;
      });
    }
    const bool ok = authorized(req, token);
    json rec = {{"authorized", ok}, {"content_type", req.get_header_value("Content-Type")}, {"fields", json::array()}};
    std::string format = "text", language;
    AudioInfo audio;
    for (const auto& f : fields) {
      if (f.file) {
        AudioInfo a = inspect(f.data);
        if (f.name == "file") audio = a;
        rec["fields"].push_back({{"name", f.name}, {"filename", f.filename}, {"content_type", f.content_type},
                                 {"size", f.data.size()}, {"audio", a.to_json()}});
      } else {
        if (f.name == "response_format") format = f.data;
        if (f.name == "language") language = f.data;
        rec["fields"].push_back({{"name", f.name}, {"value", f.data}});
      }
    }
    append_line(g_model + ".requests", rec.dump());
    if (!ok) return unauthorized(res);

    json r = nth(c.value("inference", json::array()), inference_n++, json::object());
    sleep_ms(r.value("delay_ms", 0L));
    res.status = r.value("status", 200);
    if (r.contains("body")) {
      res.set_content(r["body"].get<std::string>(), r.value("content_type", std::string("text/plain")));
    } else if (r.contains("json")) {
      res.set_content(r["json"].dump(), "application/json");
    } else if (r.contains("error")) {
      res.set_content(json{{"error", r["error"]}}.dump(), "application/json");
    } else if (format == "verbose_json") {
      const std::string d = audio.describe();
      json v = {{"task", "transcribe"}, {"language", language}, {"duration", audio.seconds()}, {"text", d},
                {"segments", json::array({{{"id", 0}, {"start", 0.0}, {"end", audio.seconds()},
                                           {"text", " " + d}, {"words", json::array()}}})}};
      res.set_content(v.dump(), "application/json");
    } else {
      res.set_content(audio.describe() + "\n", "text/plain");
    }
  });

  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "could not bind %s\n", host.c_str());
    return 3;
  }
  std::string line = c.value("listening_line", std::string("whisper server listening at http://127.0.0.1:{port}"));
  if (auto at = line.find("{port}"); at != std::string::npos) line.replace(at, 6, std::to_string(bound));
  out_line(line);
  for (const auto& l : c.value("lines_after", json::array())) out_line(l.get<std::string>());
  long chatter = c.value("chatter_bytes", 0L);
  for (long n = 0; n < chatter; n += 64) out_line(std::string(63, 'x'));
  if (c.contains("exit_after_listen")) return c["exit_after_listen"].get<int>();
  server.listen_after_bind();
  return 0;
}
