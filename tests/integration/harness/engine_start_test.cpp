// The local engine's start as the page meets it, through the windowless program: a start that fails
// before anybody listens is still learnt from server_status, and a model that turns up after the sign-in
// (placed by hand and found by a setup check, or downloaded) starts the engine without a restart. The
// engine is the stand-in whisper-server (tests/fakes/whisper-server), placed beside the program as the
// sidecar; the account service is the stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_process.hpp"
#include "support/auth_service.hpp"
#include "support/download_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStoppedWhileStarting =
    "Local Whisper engine stopped while starting. Check the model file and try restarting the app.";

fs::path build_dir() { return fs::path(VC_TEST_BIN_DIR) / ".."; }

// A hard link where the file system allows one (the program must sit in a folder of its own, with the
// stand-in beside it, and /proc/self/exe names the link), else a copy.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The program, started once per test in a private folder, driven line by line.
class Harness {
 public:
  Harness() {
    std::string tmpl = (fs::path(VC_TEST_BIN_DIR) / "engine-start-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
    fs::create_directories(root_ / "bin");
    fs::create_directories(home() / ".local/share");
    fs::create_directories(models());
    place(build_dir() / "vocarra-headless", root_ / "bin/vocarra-headless");
    place(fs::path(VC_TEST_BIN_DIR) / "fakes/whisper-server", root_ / "bin/whisper-server");
  }
  ~Harness() {
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path models() const { return home() / "whisper-models"; }
  // The model path of the default settings.
  fs::path default_model() const { return models() / "ggml-large-v3-turbo.bin"; }

  bool start(const std::map<std::string, std::string>& extra_env) {
    std::map<std::string, std::string> env = {{"HOME", home().string()},
                                              {"XDG_DATA_HOME", (home() / ".local/share").string()},
                                              {"VOCARRA_TEST_CREDENTIALS", "memory"},
                                              {"VOCARRA_TEST_GROQ_URL", "http://127.0.0.1:9"}};
    for (const auto& [k, v] : extra_env) env[k] = v;
    auto spawned = spawn_harness(root_ / "bin/vocarra-headless", env, root_ / "stderr.txt");
    if (!spawned) return false;
    pid_ = spawned->pid;
    in_ = spawned->in;
    reader_ = std::thread([this, fd = spawned->out] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          json v = json::parse(pending.substr(0, nl), nullptr, false);
          pending.erase(0, nl + 1);
          std::lock_guard lock(m_);
          lines_.push_back(std::move(v));
          cv_.notify_all();
        }
      }
      close(fd);
    });
    return true;
  }

  // Sends a request and waits for its reply.
  json call(const std::string& cmd, const json& args = json::object(), std::chrono::milliseconds limit = 20s) {
    const int id = ++next_id_;
    std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    (void)!write(in_, line.data(), line.size());
    json reply;
    wait(
        [&](const json& v) {
          if (v.is_object() && v.contains("id") && v["id"] == id) {
            reply = v;
            return true;
          }
          return false;
        },
        limit);
    return reply;
  }

  // Waits for a line that `match` takes.
  bool wait(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& v : lines_) {
        if (match(v)) return true;
      }
      return false;
    });
  }
  // Waits until `count` events named `name` have come.
  bool wait_event(const std::string& name, std::size_t count = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& v : lines_) n += v.is_object() && v.value("event", "") == name ? 1 : 0;
      return n >= count;
    });
  }
  std::vector<json> events(const std::string& name) {
    std::lock_guard lock(m_);
    std::vector<json> out;
    for (const auto& v : lines_) {
      if (v.is_object() && v.value("event", "") == name) out.push_back(v["payload"]);
    }
    return out;
  }

  // Asks server_status until `done` holds for the answer (as the page's poll does), and answers the last.
  json poll_status(const std::function<bool(const json&)>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    json status;
    do {
      status = call("server_status")["value"];
      if (done(status)) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return status;
  }

  std::string stderr_text() const {
    std::ifstream in(root_ / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void stop() {
    if (pid_ <= 0) return;
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int in_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

class EngineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VOCARRA_TEST_HOOKS
    GTEST_SKIP() << "the headless harness exists only in test builds";
#endif
    ASSERT_TRUE(fs::exists(build_dir() / "vocarra-headless"));
    ASSERT_TRUE(fs::exists(fs::path(VC_TEST_BIN_DIR) / "fakes/whisper-server"));
    auth_.add_user({"ada@example.com", "correct horse"});
  }

  bool start(std::map<std::string, std::string> env = {}) {
    env["VOCARRA_TEST_AUTH_URL"] = auth_.base_url();
    env["VOCARRA_TEST_AUTH_KEY"] = FakeAuthService::kKey;
    return harness_.start(env);
  }

  void sign_in() {
    json r = harness_.call("sign_in_with_email", {{"email", "ada@example.com"}, {"password", "correct horse"}});
    ASSERT_EQ(r["ok"], true) << r << harness_.stderr_text();
    ASSERT_EQ(r["value"]["kind"], "signed_in") << r;
  }

  // The stand-in engine's behaviour is the JSON in its model file.
  void write_model(const fs::path& p, const json& behaviour) { std::ofstream(p) << behaviour.dump(); }

  FakeAuthService auth_;
  Harness harness_;
};

TEST_F(EngineStartTest, AServerThatExitsAtOnceIsLearntByAListenerThatAsksLate) {
  write_model(harness_.default_model(), {{"exit_at_once", 3}});
  ASSERT_TRUE(start());
  sign_in();
  // The failure happens while nobody looks...
  ASSERT_TRUE(harness_.wait_event("server:start_failed")) << harness_.stderr_text();
  EXPECT_EQ(harness_.events("server:start_failed"), std::vector<json>{kStoppedWhileStarting});
  // ...and a page that appears afterwards (or reloads) reads it from the status, as often as it asks.
  for (int i = 0; i < 2; ++i) {
    json status = harness_.call("server_status")["value"];
    EXPECT_EQ(status, json({{"ready", false}, {"port", 0}, {"start_error", kStoppedWhileStarting}, {"model_missing", false}}));
  }
  // A sign-out stops the engine and ends the period: nothing is left to report.
  ASSERT_EQ(harness_.call("sign_out")["ok"], true);
  ASSERT_TRUE(harness_.wait([](const json& v) {
    return v.is_object() && v.value("event", "") == "auth:changed" && v["payload"]["kind"] == "signed_out";
  }));
  sign_in();
  ASSERT_TRUE(harness_.wait_event("server:start_failed", 2)) << harness_.stderr_text();
}

TEST_F(EngineStartTest, AModelPlacedByHandAfterTheSignInStartsTheEngineAtTheNextSetupCheck) {
  ASSERT_TRUE(start());
  sign_in();
  json waiting = harness_.poll_status([](const json& s) { return s.value("model_missing", false); });
  EXPECT_EQ(waiting, json({{"ready", false}, {"port", 0}, {"start_error", nullptr}, {"model_missing", true}}));

  // A check while it is still missing changes nothing.
  EXPECT_EQ(harness_.call("get_setup_status")["ok"], true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(harness_.call("server_status")["value"]["model_missing"], true);

  write_model(harness_.default_model(), json::object());
  json setup = harness_.call("get_setup_status");
  ASSERT_EQ(setup["ok"], true);
  EXPECT_EQ(setup["value"]["installed_models"].size(), 1u) << setup;
  json ready = harness_.poll_status([](const json& s) { return s.value("ready", false); });
  EXPECT_EQ(ready["ready"], true) << ready << harness_.stderr_text();
  EXPECT_NE(ready["port"], 0);
  EXPECT_EQ(ready["model_missing"], false);
  EXPECT_TRUE(harness_.events("server:start_failed").empty());
}

TEST_F(EngineStartTest, ADownloadedModelStartsTheEngineThatWaitedForIt) {
  // The downloaded file is the stand-in's behaviour: a healthy server.
  standin::DownloadServer models("{}");
  const fs::path catalog = harness_.home() / "catalog.json";
  std::ofstream(catalog) << json::array({{{"id", "turbo"},
                                          {"filename", "ggml-large-v3-turbo.bin"},
                                          {"size_mb", 1},
                                          {"label", "Turbo"},
                                          {"url", models.url("/file")},
                                          {"sha256", models.sha256()}}})
                                .dump();
  ASSERT_TRUE(start({{"VOCARRA_TEST_MODEL_CATALOG", catalog.string()}}));
  sign_in();
  ASSERT_EQ(harness_.poll_status([](const json& s) { return s.value("model_missing", false); })["model_missing"], true);

  json r = harness_.call("download_model", {{"id", "turbo"}});
  ASSERT_EQ(r["ok"], true) << r;
  ASSERT_TRUE(harness_.wait_event("setup:download_complete")) << harness_.stderr_text();
  // No setup check, no restart: the finished download itself starts the engine.
  json ready = harness_.poll_status([](const json& s) { return s.value("ready", false); });
  EXPECT_EQ(ready["ready"], true) << ready << harness_.stderr_text();
  EXPECT_EQ(ready["start_error"], nullptr);
}

}  // namespace
