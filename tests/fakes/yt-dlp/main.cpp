// Stand-in for the yt-dlp downloader, for tests of the YouTube road and the downloader status.
//
// "--version" prints the "version" text (default "2025.01.01-standin") and exits with "version_exit".
// Any other command line is a download: the output template follows "-o" ("%(ext)s" replaced by the
// extension, "%%" read as "%"). Behaviour comes from the JSON object in the environment variable
// YTDLP_STANDIN (all keys optional):
//   "argv_file": PATH        the arguments, one per line, are written there first
//   "stdout": ["..."]        lines printed on standard output (progress and title lines included)
//   "stderr": ["..."]        lines printed on standard error
//   "filler_lines": N        N lines of 100 "x" on standard output after those
//   "bad_utf8_stdout": true  a line that is not UTF-8 comes first on standard output
//   "write": false           write no audio file (default true)
//   "ext": "wav"             the extension of the written file
//   "seconds": 1.0           the length of the written 16 kHz mono tone
//   "orphan_pid_file": PATH  start a helper in the same process group that outlives this process (it
//                            sleeps a minute with its streams closed) and write its pid there
//   "exit": N                exit code (default 0)
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string tone_wav(double seconds) {
  const std::uint32_t rate = 16000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto s = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate));
    put_le(data, static_cast<std::uint16_t>(s), 2);
  }
  std::string w = "RIFF";
  put_le(w, 36 + static_cast<std::uint32_t>(data.size()), 4);
  w += "WAVEfmt ";
  put_le(w, 16, 4);
  put_le(w, 1, 2);
  put_le(w, 1, 2);
  put_le(w, rate, 4);
  put_le(w, rate * 2, 4);
  put_le(w, 2, 2);
  put_le(w, 16, 2);
  w += "data";
  put_le(w, static_cast<std::uint32_t>(data.size()), 4);
  return w + data;
}

std::string expand(const std::string& tmpl, const std::string& ext) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.compare(i, 7, "%(ext)s") == 0) {
      out += ext;
      i += 6;
    } else if (tmpl.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 1;
    } else if (tmpl[i] == '%') {
      out += "<UNESCAPED%>";  // a bare "%" would be a template field in the real downloader
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json c = nlohmann::json::object();
  if (const char* v = std::getenv("YTDLP_STANDIN")) c = nlohmann::json::parse(v, nullptr, false);
  if (!c.is_object()) c = nlohmann::json::object();
  std::vector<std::string> args(argv + 1, argv + argc);

  if (args.size() == 1 && args[0] == "--version") {
    std::cout << c.value("version", std::string("2025.01.01-standin")) << "\n";
    return c.value("version_exit", 0);
  }
  if (c.contains("argv_file")) {
    std::ofstream out(c["argv_file"].get<std::string>());
    for (const auto& a : args) out << a << "\n";
  }
  std::string tmpl;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-o") tmpl = args[i + 1];

  if (c.contains("orphan_pid_file")) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int fd = 0; fd < 3; ++fd) close(fd);
      sleep(60);
      _exit(0);
    }
    std::ofstream(c["orphan_pid_file"].get<std::string>()) << pid;
  }
  if (c.value("bad_utf8_stdout", false)) std::cout << "bad \xC3\x28 line\n" << std::flush;
  for (const auto& l : c.value("stdout", nlohmann::json::array())) std::cout << l.get<std::string>() << "\n" << std::flush;
  for (int i = 0; i < c.value("filler_lines", 0); ++i) std::cout << std::string(100, 'x') << "\n";
  std::cout << std::flush;
  for (const auto& l : c.value("stderr", nlohmann::json::array())) std::cerr << l.get<std::string>() << "\n" << std::flush;

  if (c.value("write", true) && !tmpl.empty()) {
    std::ofstream out(expand(tmpl, c.value("ext", std::string("wav"))), std::ios::binary);
    out << tone_wav(c.value("seconds", 1.0));
    if (!out) {
      std::cerr << "ERROR: cannot write " << tmpl << "\n";
      return 1;
    }
  }
  return c.value("exit", 0);
}
