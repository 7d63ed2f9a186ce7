// A whole dictation through the windowless program, as a user's press and release would make it: signed in
// against the stand-in account service, the fake microphone playing a tone, the cloud engine answered by the
// stand-in API; the reply's entry is in the history and its recording is a FLAC file on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_process.hpp"
#include "support/auth_service.hpp"
#include "support/cloud_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_wav.hpp"


namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The harness with its standard input kept open, so that commands can be sent one after another.
class Harness {
 public:
  Harness(const TempDir& home, std::map<std::string, std::string> env) {
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home.path() / "xdg").string();
    env["VOCARRA_TEST_CREDENTIALS"] = "memory";
    err_file_ = home.path() / "stderr.txt";
    auto spawned = spawn_harness(fs::path(VC_TEST_BIN_DIR) / ".." / "vocarra-headless", env, err_file_);
    if (!spawned) return;
    pid_ = spawned->pid;
    in_ = spawned->in;
    reader_ = std::thread([this, fd = spawned->out] { read_lines(fd); });
  }

  ~Harness() {
    close_input();
    if (pid_ > 0) {
      for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // Sends a command and waits for its reply.
  json call(const std::string& cmd, const json& args = json::object(), std::chrono::seconds limit = 30s) {
    const int id = ++next_id_;
    const std::string line = json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json();
    std::unique_lock lock(m_);
    std::optional<json> reply;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.contains("id") && l["id"] == id) reply = l;
      }
      return reply.has_value();
    });
    return reply.value_or(json());
  }

  // The payload of the first event named `name`, waiting for it.
  std::optional<json> event(const std::string& name, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(m_);
    std::optional<json> payload;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.contains("event") && l["event"] == name) {
          payload = l.value("payload", json());
          return true;
        }
      }
      return false;
    });
    return payload;
  }

  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  std::string stderr_text() const {
    std::ifstream f(err_file_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  void read_lines(int fd) {
    std::string buf;
    char chunk[4096];
    while (true) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto parsed = json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard lock(m_);
        lines_.push_back(parsed);
        cv_.notify_all();
      }
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int next_id_ = 0;
  fs::path err_file_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

TEST(HarnessDictation, APressAndReleaseEndsInAHistoryEntryWithItsRecordingOnDisk) {
  TempDir home;
  FakeAuthService service;
  service.add_user({"ada@example.com", "correct horse", true, true});
  standin::CloudStandIn cloud;
  cloud.set_default(standin::Reply{200, "hello from the stand-in"});
  const fs::path tone = home.path() / "tone.wav";
  test_audio::write_tone_wav(tone, 30.0);

  Harness h(home, {{"VOCARRA_TEST_AUTH_URL", service.base_url()},
                   {"VOCARRA_TEST_AUTH_KEY", FakeAuthService::kKey},
                   {"VOCARRA_TEST_GROQ_URL", cloud.base_url()},
                   {"VOCARRA_TEST_AUDIO", "fake:" + tone.string()}});
  ASSERT_TRUE(h.started());

  auto signed_in = h.call("sign_in_with_email", {{"email", "ada@example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(signed_in.value("ok", false), true) << signed_in.dump() << h.stderr_text();

  // The cloud engine, so that no local model is needed.
  auto current = h.call("get_settings");
  ASSERT_EQ(current.value("ok", false), true) << current.dump();
  json settings = current["value"].contains("settings") ? current["value"]["settings"] : current["value"];
  settings["cloud_provider"] = "groq";
  settings["cloud_api_key"] = "gsk_test_key";
  auto saved = h.call("update_settings", {{"s", settings}});
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();

  auto started = h.call("start_recording");
  ASSERT_EQ(started.value("ok", false), true) << started.dump() << h.stderr_text();
  std::this_thread::sleep_for(2s);
  auto stopped = h.call("stop_recording", json::object(), 60s);
  ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump() << h.stderr_text();
  const json entry = stopped["value"]["entry"];
  EXPECT_EQ(entry["text"], "hello from the stand-in") << stopped.dump();
  EXPECT_TRUE(entry["error"].is_null()) << stopped.dump();
  EXPECT_GE(entry["duration_ms"].get<std::uint64_t>(), 1500u) << stopped.dump();

  // The recording: a FLAC file under the data folder.
  ASSERT_TRUE(entry["audio_path"].is_string()) << stopped.dump();
  const fs::path audio = entry["audio_path"].get<std::string>();
  std::ifstream f(audio, std::ios::binary);
  char magic[4] = {};
  f.read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "fLaC") << audio;
  EXPECT_GT(fs::file_size(audio), 1000u);
  EXPECT_EQ(audio.string().rfind((home.path() / "xdg").string(), 0), 0u) << audio;

  // The history holds it, newest first, and the engine heard one request with the audio.
  auto history = h.call("get_history");
  ASSERT_EQ(history.value("ok", false), true);
  ASSERT_FALSE(history["value"].empty());
  EXPECT_EQ(history["value"][0]["id"], entry["id"]);
  EXPECT_FALSE(cloud.requests().empty());
}

}  // namespace
