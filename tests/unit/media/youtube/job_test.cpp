// Whole YouTube jobs through the stand-in downloader and the stand-in local server.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "media/downloader.hpp"
#include "platform/log.hpp"
#include "records/records.hpp"
#include "app/state.hpp"
#include "support/fake_app.hpp"
#include "support/cloexec_probe.hpp"
#include "support/fake_whisper.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "store/transcripts.hpp"
#include "store/vault.hpp"
#include "media/youtube.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kStandin = std::string(VC_TEST_BIN_DIR) + "/fakes/yt-dlp";

// The arguments are read as one per line, so an index into the result is a position on the command
// line. A missing file gives an empty list.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class YoutubeJob : public ::testing::Test {
 protected:
  void SetUp() override {
    vault::reset_for_tests();
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    // A key has to be in place before any job runs, because the store refuses to save while the
    // vault is locked.
    vault::install(std::make_shared<vault::Cipher>(key));
    make_state("data");
  }
  void TearDown() override { vault::reset_for_tests(); }

  // May be called again within a test: data_ and state_ then point to the new folder, and the old
  // one is left alone. Without install the folder holds no downloader. Repeating a folder name
  // with install throws, because the link already exists.
  void make_state(const std::string& folder, bool install = true) {
    data_ = fs::canonical(dir_.path()) / folder;
    fs::create_directories(data_);
    Settings s;
    state_ = AppState::create(nullptr, nullptr, s, data_);
    if (install) {
      fs::create_directories(data_ / "bin");
      fs::create_symlink(kStandin, youtube::ytdlp_updated_path(data_));
    }
  }

  // The switch stays on for the rest of the test, since nothing sets it back on the same state.
  void use_cloud() {
    std::unique_lock lock(state_->settings_m);
    state_->settings.cloud_provider = "groq";
    state_->settings.cloud_api_key = "gsk_test";
  }

  // Takes the control by value, so adding the argument file does not change the caller's copy. The
  // environment variable has to stay set until the job returns, because the downloader is started
  // within that call.
  std::expected<Transcript, std::string> run(json control, std::string url = "https://www.youtube.com/watch?v=a") {
    control["argv_file"] = (dir_.path() / "argv.txt").string();
    ScopedEnv env("YTDLP_STANDIN", control.dump());
    return youtube::transcribe_video(app_, *state_, url, "en", "job-1");
  }

  std::vector<std::string> progress_events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_.events()) {
      // A non-fatal check, as the fatal kind cannot be used in a function that returns a value.
      EXPECT_EQ(name, "youtube:progress");
      out.push_back(payload);
    }
    return out;
  }

  // An absent folder counts as empty. If reading the folder fails, is_empty gives false, so the
  // error shows up as a failed check.
  bool tmp_is_empty() const {
    std::error_code ec;
    return !fs::exists(data_ / "youtube_tmp") || fs::is_empty(data_ / "youtube_tmp", ec);
  }

  TempDir dir_;
  fs::path data_;
  std::shared_ptr<AppState> state_;
  FakeApp app_;
};

TEST_F(YoutubeJob, LocalJobStoresTranscriptCopyAndReportsProgressOncePerPercent) {
  support::FakeWhisper whisper(dir_.path(), json::object());
  // Has to come before the job, which finds the local server through the state.
  whisper.publish(*state_);
  auto t = run({{"stdout",
                 {"title=  First Title ", "title=Second", "progress=4/1000", "progress=9/1000", "progress=15/1000",
                  "progress=NA/1000", "progress=1000/1000"}},
                {"stderr", {"progress=500/1000", "[download] noise"}}},
               " https://YOUTU.BE/abc ");
  ASSERT_TRUE(t) << t.error();
  // The first title wins and is trimmed; the second is ignored.
  EXPECT_EQ(t->filename, "First Title");
  EXPECT_EQ(t->language, "en");
  EXPECT_EQ(t->engine, "local");
  // The link is stored in cleaned form, without the outer spaces and with the host in lower case.
  EXPECT_EQ(t->source_url, "https://youtu.be/abc");
  ASSERT_TRUE(t->waveform);
  EXPECT_EQ(t->waveform->size(), 480u);
  ASSERT_TRUE(t->audio_path);
  EXPECT_EQ(fs::path(*t->audio_path).parent_path(), data_ / "uploaded_audio");
  EXPECT_TRUE(fs::is_regular_file(*t->audio_path));
  EXPECT_EQ(transcripts::get_transcript(data_, t->id).value(), *t);
  EXPECT_TRUE(tmp_is_empty());

  // An event is sent when the whole percent changes: 4/1000 is sent as percent 0, 9/1000 is still
  // 0 and dropped, 15/1000 is 1 and sent. The NA line has no number and is skipped. The 0.5 from
  // the error stream is sent after 1.0, so a lower value is not held back. The null fractions mark
  // the start of each stage.
  std::vector<std::string> want = {
      R"({"job_id":"job-1","stage":"downloading","fraction":null})",
      R"({"job_id":"job-1","stage":"downloading","fraction":0.004})",
      R"({"job_id":"job-1","stage":"downloading","fraction":0.015})",
      R"({"job_id":"job-1","stage":"downloading","fraction":1.0})",
      R"({"job_id":"job-1","stage":"downloading","fraction":0.5})",
      R"({"job_id":"job-1","stage":"transcribing","fraction":null})",
  };
  auto got = progress_events();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto g = json::parse(got[i]);
    auto w = json::parse(want[i]);
    EXPECT_EQ(g["job_id"], w["job_id"]);
    EXPECT_EQ(g["stage"], w["stage"]);
    // Null has to stay null and not turn into 0. Numbers are compared with a tolerance instead of
    // as text.
    if (w["fraction"].is_null()) EXPECT_TRUE(g["fraction"].is_null()) << got[i];
    else EXPECT_NEAR(g["fraction"].get<double>(), w["fraction"].get<double>(), 1e-6) << got[i];
  }

  // The positions are fixed, so adding or removing an option shifts the indexes below. The double
  // hyphen comes right before the link, which keeps the link from being read as an option.
  auto argv = read_lines(dir_.path() / "argv.txt");
  ASSERT_EQ(argv.size(), 25u);
  EXPECT_EQ(argv[0], "--no-config");
  EXPECT_EQ(argv[12], (data_ / "yt-dlp-cache").string());
  EXPECT_EQ(argv[14], "bestaudio[ext=m4a][acodec^=mp4a.40.2]/bestaudio[ext=m4a]");
  EXPECT_TRUE(argv[16].starts_with((data_ / "youtube_tmp").string() + "/")) << argv[16];
  EXPECT_TRUE(argv[16].ends_with("/audio.%(ext)s"));
  EXPECT_EQ(argv[23], "--");
  EXPECT_EQ(argv[24], "https://youtu.be/abc");
  ASSERT_EQ(whisper.requests().size(), 1u);
}

TEST_F(YoutubeJob, FailuresGiveTheirTextsAndLeaveNoJobFolder) {
  // The error tail drops blank lines and joins the rest with a middle dot. A progress line with a
  // total of 0 is no progress, so it stays in the tail as text. The missing format gets its own
  // advice only with the local engine; with the cloud the downloader's text is passed on.
  struct Case {
    const char* name;
    json control;
    bool cloud;
    std::string want;
  } cases[] = {
      {"exit with empty tail", {{"exit", 1}, {"write", false}}, false, "DOWNLOADER_FAILED: "},
      {"exit with tail",
       {{"exit", 1}, {"write", false}, {"stderr", {"ERROR: one", "  ", "progress=0/0", "ERROR: two"}}},
       false,
       "DOWNLOADER_FAILED: ERROR: one \u00B7 progress=0/0 \u00B7 ERROR: two"},
      {"local format missing",
       {{"exit", 1}, {"write", false}, {"stderr", {"ERROR: [youtube] x: Requested format is not available. Use"}}},
       false,
       "This video has no audio track the local engine can decode. Switch to Groq in Settings to transcribe it."},
      {"cloud format missing",
       {{"exit", 1}, {"write", false}, {"stderr", {"ERROR: Requested format is not available"}}},
       true,
       "DOWNLOADER_FAILED: ERROR: Requested format is not available"},
      {"no file", {{"write", false}}, false,
       "DOWNLOADER_FAILED: no audio was downloaded (live streams and files over 2 GB are skipped)"},
  };
  for (const auto& c : cases) {
    // Cases after the cloud one keep running with the cloud, so a case that depends on the local
    // engine has to stand before it.
    if (c.cloud) use_cloud();
    // The fake app lives as long as the test, so events of the previous case would be counted too.
    app_.clear_events();
    auto r = run(c.control);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_TRUE(tmp_is_empty()) << c.name;
    EXPECT_EQ(app_.events().size(), 1u) << c.name;  // only the first "downloading"
  }
}

TEST_F(YoutubeJob, RefusedLinkSendsNothingAndMakesNoFolder) {
  // Differs from the default link only in its scheme, so the missing https is what gets it
  // refused.
  auto r = run(json::object(), "http://www.youtube.com/watch?v=a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), youtube::kRefusedLink);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(fs::exists(data_ / "youtube_tmp"));
}

TEST_F(YoutubeJob, MissingDownloaderEndsTheJobAfterTheFirstEvent) {
  // Replaces the folder from the set-up with one that has no downloader in it.
  make_state("bare", false);
  auto r = run(json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The YouTube downloader is missing from this build.");
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(YoutubeJob, PercentInTheDataFolderReachesTheDownloaderEscaped) {
  // The downloader treats percent signs in its output path as template marks, so each has to be
  // doubled: one becomes two and the pair at the end becomes four. The copy must still land in the
  // folder with the real, unescaped name.
  make_state("data 100%(id)s%%");
  support::FakeWhisper whisper(dir_.path(), json::object());
  whisper.publish(*state_);
  auto t = run({{"stdout", {"title=Clip"}}});
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(t->audio_path);
  EXPECT_EQ(fs::path(*t->audio_path).parent_path(), data_ / "uploaded_audio");
  auto argv = read_lines(dir_.path() / "argv.txt");
  EXPECT_NE(argv.at(16).find("data 100%%(id)s%%%%/youtube_tmp/"), std::string::npos) << argv.at(16);
}

TEST_F(YoutubeJob, HelpersLeftInTheDownloadersGroupAreKilled) {
  support::FakeWhisper whisper(dir_.path(), json::object());
  whisper.publish(*state_);
  const fs::path pid_file = dir_.path() / "orphan.pid";
  auto t = run({{"orphan_pid_file", pid_file.string()}});
  ASSERT_TRUE(t) << t.error();
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Stays 0 when the file is missing or holds no number. The check has to stop the test then,
  // because kill with 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  // Gone, or a zombie waiting for its new parent.
  bool ended = false;
  // Waits at most 100 times 20 ms, about two seconds, since the end of the process may not be
  // visible at once.
  for (int i = 0; i < 100 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    // An empty line means the process entry is gone. Otherwise the state letter follows the
    // command name in parentheses, and Z marks a zombie.
    ended = s.empty() || s.find(") Z") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
  // Only reached as a live process on failure, so that the helper does not outlive the test.
  if (!ended) ::kill(pid, SIGKILL);
}

TEST_F(YoutubeJob, UnreadableLinesAreSkippedAndTheStreamStillDrained) {
  support::FakeWhisper whisper(dir_.path(), json::object());
  whisper.publish(*state_);
  // After a line that is not UTF-8 nothing more of that stream is read as a title, and the large rest of
  // it (far beyond a pipe's buffer) never blocks the child.
  auto t = run({{"bad_utf8_stdout", true}, {"stdout", {"title=Ignored"}}, {"filler_lines", 4000}});
  ASSERT_TRUE(t) << t.error();
  // With no title accepted, the name falls back to this fixed text.
  EXPECT_EQ(t->filename, "YouTube audio");
}

TEST_F(YoutubeJob, AudioSaveFailureStillStoresTheTranscript) {
  support::FakeWhisper whisper(dir_.path(), json::object());
  whisper.publish(*state_);
  // A file where the copies' folder should be.
  std::ofstream(data_ / "uploaded_audio") << "x";
  // Opened before the job so that the message logged during it is counted.
  diag::Capture cap;
  auto t = run({{"stdout", {"title=Clip"}}});
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->audio_path);
  EXPECT_EQ(cap.count("[youtube] audio save skipped: "), 1u);
  // The failed copy must not keep the job's temporary folder from being cleaned up.
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace

namespace {

// A descriptor without this flag would be inherited by any child process started while the audio
// is open. The outcome of the call is dropped, because only the way the file is opened matters
// here.
TEST(YoutubeDownloadedAudio, IsOpenedCloseOnExec) {
  TempDir dir;
  EXPECT_TRUE(test_files::reader_opens_close_on_exec(dir / "audio.fifo", [&] {
    (void)youtube::prepare_downloaded_audio(dir / "audio.fifo", /*use_cloud=*/true);
  }));
}

}  // namespace
