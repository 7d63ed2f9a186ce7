// The windowless program with its real local engine: signed in at a stand-in account service, it starts
// the whisper-server built beside it with a tiny random model; a dictation from the test microphone ends
// in a history entry and a dropped file in a saved transcript. The model's words are random: only what
// the program made of them is checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/auth_service.hpp"
#include "support/real_whisper.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// vocarra-headless driven line by line: requests go to its standard input, its reply and event lines are
// collected as they come.
class Headless {
 public:
  Headless(const std::map<std::string, std::string>& extra_env, const fs::path& stderr_file) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string bin = (fs::path(VC_TEST_BIN_DIR).parent_path() / "vocarra-headless").string();
    std::vector<char*> argv = {bin.data(), nullptr};
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    if (rc != 0) pid_ = -1;
  }

  ~Headless() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      // The end of the input runs the exit path, which stops the engine; a harness that hangs is killed.
      for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(in_, text.data() + off, text.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // The reply to request `id`, waiting at most `limit`.
  std::optional<json> reply(int id, std::chrono::seconds limit = 120s) {
    return wait_line([&](const json& v) { return v.contains("id") && v["id"] == id; }, limit);
  }

  json call(int id, const std::string& cmd, const json& args = json::object(), std::chrono::seconds limit = 120s) {
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    auto r = reply(id, limit);
    return r ? *r : json{{"ok", false}, {"error", "no reply to " + cmd}};
  }

  // The first line (seen before or now) that `match` accepts.
  template <class F>
  std::optional<json> wait_line(F match, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < lines_.size(); ++seen) {
        if (match(lines_[seen])) return lines_[seen];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
      char buf[8192];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        json v = json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (v.is_object()) lines_.push_back(std::move(v));
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<json> lines_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LocalEngine, SignedInTheProgramDictatesAndTranscribesWithItsOwnWhisperServer) {
#ifndef VOCARRA_TEST_HOOKS
  GTEST_SKIP() << "the headless harness exists only in test builds";
#endif
  ASSERT_TRUE(fs::exists(support::whisper_server_binary())) << support::whisper_server_binary();
  TempDir home;
  const fs::path models = home / "whisper-models";
  const fs::path data = home / "xdg" / "com.kelvaro.talvex";
  fs::create_directories(models);
  fs::create_directories(data);
  ASSERT_TRUE(support::write_tiny_whisper_model(models / "ggml-tiny.bin"));
  std::ofstream(data / "settings.json")
      << json{{"model_path", (models / "ggml-tiny.bin").string()}, {"language", "en"}, {"threads", 2}}.dump();
  // The test microphone plays a loud tone (silence would be refused before the engine is asked).
  const auto tone = support::tone_wav(30.0, 48000, 1);
  std::ofstream(home / "mic.wav", std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size()));
  const auto dropped = support::tone_wav(3.0, 44100, 2);
  std::ofstream(home / "dropped.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(dropped.data()), static_cast<std::streamsize>(dropped.size()));

  FakeAuthService auth;
  auth.add_user({"ada@example.com", "correct horse", true, true});

  Headless app({{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "xdg").string()},
                {"VOCARRA_TEST_CREDENTIALS", "memory"},
                {"VOCARRA_TEST_AUTH_URL", auth.base_url()},
                {"VOCARRA_TEST_AUTH_KEY", FakeAuthService::kKey},
                {"VOCARRA_TEST_AUDIO", "fake:" + (home / "mic.wav").string()}},
               home / "stderr.txt");
  ASSERT_TRUE(app.started());

  json signed_in = app.call(1, "sign_in_with_email", {{"email", "ada@example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << read_file(home / "stderr.txt");

  // The sign-in starts the local engine: the server built beside the program, with the tiny model.
  bool ready = false;
  for (int id = 100; id < 100 + 600 && !ready; ++id) {
    json status = app.call(id, "server_status");
    ready = status["ok"] == true && status["value"]["ready"] == true;
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ready) << read_file(home / "stderr.txt");
  const std::string pid_text = read_file(data / "whisper-server.pid");
  ASSERT_FALSE(pid_text.empty());
  const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(std::stoi(pid_text)) / "exe");
  EXPECT_EQ(exe, fs::canonical(support::whisper_server_binary()));

  // A dictation from the test microphone, once the microphone probe of the sign-in has heard it (until
  // then a recording is refused as silent).
  json started;
  for (int id = 1000; id < 1000 + 300; ++id) {
    started = app.call(id, "start_recording");
    if (started["ok"] == true || started["error"] != "MIC_SILENT") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(started["ok"], true) << started.dump() << read_file(home / "stderr.txt");
  std::this_thread::sleep_for(2s);
  json stopped = app.call(3, "stop_recording", json::object(), 300s);
  ASSERT_EQ(stopped["ok"], true) << stopped.dump() << read_file(home / "stderr.txt");
  json history = app.call(4, "get_history");
  ASSERT_EQ(history["ok"], true) << history.dump();
  ASSERT_EQ(history["value"].size(), 1u) << history.dump();
  const json& entry = history["value"][0];
  // Random words, or none: an empty text is the "nothing recognised" entry, never an engine failure.
  if (entry["text"].get<std::string>().empty()) {
    EXPECT_EQ(entry["error"], "No speech was recognised.") << entry.dump();
  } else {
    EXPECT_TRUE(!entry.contains("error") || entry["error"].is_null()) << entry.dump();
  }
  EXPECT_TRUE(entry["audio_path"].is_string()) << entry.dump();

  // A dropped file, transcribed into a saved transcript.
  app.send({{"drop", {(home / "dropped.wav").string()}}});
  json transcript = app.call(5, "transcribe_file_verbose",
                             {{"path", (home / "dropped.wav").string()}, {"language", "auto"}, {"peaks", nullptr}}, 300s);
  ASSERT_EQ(transcript["ok"], true) << transcript.dump() << read_file(home / "stderr.txt");
  EXPECT_EQ(transcript["value"]["engine"], "local") << transcript.dump();
  EXPECT_NEAR(transcript["value"]["duration_ms"].get<double>(), 3000.0, 100.0) << transcript.dump();
  EXPECT_TRUE(transcript["value"]["segments"].is_array());
  json listed = app.call(6, "list_transcripts");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["id"], transcript["value"]["id"]);

  // The downloader beside the program answers with its version.
  json downloader = app.call(7, "get_downloader_status");
  ASSERT_EQ(downloader["ok"], true) << downloader.dump();
  EXPECT_TRUE(std::regex_search(downloader["value"]["version"].get<std::string>(), std::regex(R"(^\d{4}\.\d{2}\.\d{2})")))
      << downloader.dump();
  EXPECT_EQ(downloader["value"]["updated"], false) << downloader.dump();
}

}  // namespace
