// Dictations started and stopped from the page in the real window, and what happens to a recording when
// the page under it goes away (a reload, a crashed page process). The local engine is the stand-in
// whisper-server beside a copy of the program; the microphone plays a loud tone.
#include <gtest/gtest.h>

#ifdef VC_TALVEX

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/auth_service.hpp"
#include "support/temp_dir.hpp"
#include "support/e2e/session.hpp"
#include "support/e2e/webdriver.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCrashLine = "[shell] the page's process crashed";

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// 16 kHz mono 16-bit PCM: a tone well above the silence threshold, long enough for every recording here.
void write_tone(const std::filesystem::path& path, int seconds) {
  const std::uint32_t rate = 16000, n = rate * static_cast<std::uint32_t>(seconds);
  std::string data;
  data.reserve(n * 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 220 * i / rate));
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::ofstream out(path, std::ios::binary);
  out << "RIFF" << u32(36 + data.size()) << "WAVE" << "fmt " << u32(16) << u16(1) << u16(1) << u32(rate)
      << u32(rate * 2) << u16(2) << u16(16) << "data" << u32(data.size()) << data;
}

class PageRecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Suite();
    if (!s_->start_signed_in()) {
      for (const auto& l : s_->lines()) std::cerr << "  | " << l << "\n";
    }
  }
  static void TearDownTestSuite() {
    s_->stop();
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_->error.empty()) << s_->error; }

 public:
  // One run of the program (the window tests' session), signed in, with the recording's own helpers.
  struct Suite : e2e::Session {
    FakeAuthService auth;

    std::size_t count_lines(std::string_view needle) {
      std::size_t n = 0;
      for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
      return n;
    }
    bool page_true(const std::string& script) {
      auto r = wd->execute(script);
      return r && *r == true;
    }

    bool start_signed_in() {
      auth.add_user({"ada@example.com", "correct horse", true, true});
      const auto home = root.path() / "home";
      const auto bin = root.path() / "bin";
      for (const auto& d : {home / "whisper-models", bin}) std::filesystem::create_directories(d);
      // The engine is found beside the program, as the shipped one is; the default model makes it start.
      std::filesystem::copy_file(VC_TALVEX, bin / "talvex");
      std::filesystem::copy_file(std::filesystem::path(VC_TEST_BIN_DIR) / "fakes" / "whisper-server", bin / "whisper-server");
      std::ofstream(home / "whisper-models" / "ggml-large-v3-turbo.bin") << "{}";
      write_tone(root.path() / "tone.wav", 240);

      // The driver starts the copy beside the engine, so that its sidecar lookup finds the stand-in.
      if (!e2e::Session::start(auth.base_url(), FakeAuthService::kKey,
                               {{"VOCARRA_TEST_AUDIO", "fake:" + (root.path() / "tone.wav").string()}},
                               {(bin / "talvex").string()})) {
        return false;
      }
      if (!signed_in_view()) return fail("the page did not load");
      auto signed_in = command("sign_in_with_email", {{"email", "ada@example.com"}, {"password", "correct horse"}});
      if (signed_in.value("ok", false) != true) return fail("sign-in failed: " + signed_in.dump());
      if (!ready_to_record(120s)) return fail("the record button never became ready");
      return true;
    }

    // The page loaded and, once signed in, shows the signed-in view.
    bool signed_in_view(std::chrono::milliseconds timeout = 60s) {
      return eventually([&] {
        return page_true("return document.readyState === 'complete' && !!document.querySelector('#root > *')");
      }, timeout);
    }

    // The idle record button can be pressed (engine ready, microphone granted); a dialog that opened by
    // itself is closed first.
    bool ready_to_record(std::chrono::milliseconds timeout = 60s) {
      return eventually([&] {
        (void)wd->execute(
            "if (document.querySelector('[role=dialog]'))"
            "  window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
        return page_true("const b = document.querySelector('button[aria-label=\"Start recording\"]'); return !!b && !b.disabled");
      }, timeout);
    }

    // Clicks the record button as a person does (through the driver's pointer).
    bool press(const std::string& label) {
      auto el = wd->find("button[aria-label=\"" + label + "\"]");
      return el && wd->click(*el).has_value();
    }

    json command(const std::string& cmd, const json& args = json::object()) {
      auto r = wd->execute_async(
          "const [cmd, args, done] = arguments;"
          "window.webkit.messageHandlers.vocarra.postMessage({cmd, args})"
          "  .then(r => done(JSON.parse(r)), e => done({rejected: String(e)}));",
          json::array({cmd, args}));
      return r ? *r : json();
    }

    // Recording natively for at least `ms`.
    bool recorded_for(int ms) {
      return eventually([&] {
        auto st = command("recorder_status");
        auto v = st.value("value", json());
        return v.is_object() && v["recording_ms"].is_number() && v["recording_ms"].get<int>() >= ms;
      });
    }

    json history() { return command("get_history").value("value", json::array()); }

    // The entries without their waveforms, for messages.
    std::string describe_history() {
      json out = json::array();
      for (auto e : history()) {
        e.erase("waveform");
        out.push_back(e);
      }
      return out.dump();
    }

    std::string shell_lines() {
      std::string out;
      for (const auto& l : lines()) {
        if (l.find("[shell]") != std::string::npos || l.find("[audio]") != std::string::npos) out += l + "\n";
      }
      return out;
    }
  };

  static inline Suite* s_ = nullptr;
};

TEST_F(PageRecordingTest, TwentyRecordingsFromThePageNeverCrashThePageProcess) {
  const long web = e2e::child_named(s_->pid, "WebKitWebProces");
  const std::size_t before = s_->history().size();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s_->ready_to_record()) << "recording " << i << ": the record button is not ready";
    ASSERT_TRUE(s_->press("Start recording")) << "recording " << i;
    ASSERT_TRUE(eventually([&] { return s_->page_true("return !!document.querySelector('button[aria-label=\"Stop recording\"]')"); }))
        << "recording " << i << " did not start";
    ASSERT_TRUE(s_->recorded_for(600)) << "recording " << i;
    ASSERT_TRUE(s_->press("Stop recording")) << "recording " << i;
    ASSERT_EQ(s_->count_lines(kCrashLine), 0u) << "after recording " << i;
  }
  ASSERT_TRUE(s_->ready_to_record());
  EXPECT_TRUE(eventually([&] { return s_->history().size() == before + 20; })) << s_->describe_history();
  EXPECT_EQ(s_->count_lines(kCrashLine), 0u);
  EXPECT_EQ(e2e::child_named(s_->pid, "WebKitWebProces"), web) << "the page's process was replaced";
}

// The recordings on disk: finished ones and ones still being written.
std::pair<std::size_t, std::size_t> audio_files(const std::filesystem::path& folder) {
  std::size_t finished = 0, writing = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".writing.flac")) {
      ++writing;
    } else if (name.ends_with(".flac")) {
      ++finished;
    }
  }
  return {finished, writing};
}

constexpr const char* kReleased = "[audio] released the active recording stream";
constexpr const char* kKeptLine = "[audio] the running recording was saved for a later transcription";

// Starts a dictation from the page and lets it run for a while.
void start_a_dictation(PageRecordingTest::Suite& s) {
  ASSERT_TRUE(s.ready_to_record());
  ASSERT_TRUE(s.press("Start recording"));
  ASSERT_TRUE(s.recorded_for(1200));
}

TEST_F(PageRecordingTest, AReloadDuringARecordingKeepsItInTheHistory) {
  Suite& s = *s_;
  const std::size_t before = s.history().size();
  const std::size_t released = s.count_lines(kReleased);
  start_a_dictation(s);
  ASSERT_TRUE(s.wd->execute("location.reload(); return true;"));
  ASSERT_TRUE(s.signed_in_view()) << "the page did not come back";
  json entries;
  ASSERT_TRUE(eventually([&] {
    entries = s.history();
    return entries.size() == before + 1;
  })) << s.describe_history() << "\n" << s.shell_lines();
  json kept = entries.front();
  kept.erase("waveform");
  EXPECT_EQ(kept.value("error", json()), "Transcription was interrupted.") << kept.dump();
  EXPECT_GE(kept.value("duration_ms", 0), 1000) << kept.dump();
  ASSERT_TRUE(kept["audio_path"].is_string()) << kept.dump();
  const std::string audio = kept["audio_path"];
  EXPECT_TRUE(audio.ends_with(".flac") && !audio.ends_with(".writing.flac")) << audio;
  EXPECT_GT(std::filesystem::file_size(audio), 1000u) << audio;
  EXPECT_EQ(s.count_lines(kReleased), released);
  // Nothing is recording any more, and the page offers the entry for another transcription.
  EXPECT_TRUE(s.command("recorder_status")["value"]["recording_ms"].is_null());
  EXPECT_TRUE(eventually([&] {
    return s.page_true("return [...document.querySelectorAll('button')].some(b => b.innerText.trim() === 'Retry')");
  })) << s.wd->execute("return document.body.innerText").value_or(json()).dump();
}

// Last: the driver loses its hold on a page whose process died, so this one reads the program's record of
// it (its log and its recordings folder) instead of asking the page.
TEST_F(PageRecordingTest, ACrashedPageProcessDuringARecordingKeepsItInTheHistory) {
  Suite& s = *s_;
  const auto folder = s.root.path() / "home/.local/share/com.kelvaro.talvex/audio";
  const auto [finished_before, writing_before] = audio_files(folder);
  EXPECT_EQ(writing_before, 0u);
  const std::size_t crashes = s.count_lines(kCrashLine), kept = s.count_lines(kKeptLine);
  const std::size_t released = s.count_lines(kReleased);
  start_a_dictation(s);
  const long web = e2e::child_named(s.pid, "WebKitWebProces");
  ASSERT_GT(web, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(web), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return s.count_lines(kCrashLine) > crashes; })) << "the shell saw no crash:\n"
                                                                              << s.shell_lines();
  // The page the shell loads again keeps the recording.
  ASSERT_TRUE(eventually([&] { return s.count_lines(kKeptLine) > kept; }, 60s)) << s.shell_lines();
  EXPECT_EQ(audio_files(folder), std::make_pair(finished_before + 1, std::size_t{0}));
  EXPECT_EQ(s.count_lines(kReleased), released);
}

}  // namespace

#else

TEST(PageRecordingTest, NeedsTheDesktopProgram) { GTEST_SKIP() << "talvex is not part of this build"; }

#endif
