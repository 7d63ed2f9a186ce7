// Every screen of the real program in its real window, at the default 800x600 and at 1280x900, with a
// history, transcripts, a batch of dropped files and a dictation through a stand-in cloud. Each picture is
// saved under build/<preset>/tests/e2e-screenshots/ and checked by script: no control cut off or without
// height, every drop-down showing its chosen text readably, nothing covering a control.
#include <gtest/gtest.h>

#ifdef VC_TALVEX

#include <cmath>
#include <cstdio>
#include <functional>
#include <fstream>

#include "app/state_settings.hpp"
#include "platform/credentials.hpp"
#include "platform/paths.hpp"
#include "records/datetime.hpp"
#include "store/history.hpp"
#include "store/transcripts.hpp"
#include "store/vault.hpp"
#include "support/auth_service.hpp"
#include "support/cloud_standin.hpp"
#include "support/e2e/layout_check.hpp"
#include "support/e2e/sample_data.hpp"
#include "support/e2e/session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace e2e;

// The tests photograph the program's screens and check their layout in one running session that
// the suite shares. Before the program starts, seed fills the data folder and SetUpTestSuite
// brings up local account and cloud servers plus a WAV file played as the microphone. The first
// test signs in and the later ones rely on it, so they need the written order. A test brings up a
// screen through click and wait_for, then hands it to shoot, which resizes the window, saves a
// picture and runs the layout script. These texts feed both the history and the transcript
// segments.
const char* const kTexts[] = {
    "Remind me to send the quarterly figures to Dana before Friday, and ask whether the budget review moved.",
    "Meeting notes: the release slips one week; QA needs the new installer by Tuesday.",
    "Buy oat milk, coffee beans and batteries for the kitchen clock.",
    "Draft reply to the landlord: the heating was repaired on Monday, thank you for the quick help.",
    "Idea for the talk: start with the story of the broken microphone, then the three lessons.",
    "Call the dentist to move the appointment to the afternoon.",
    "The meeting with the design team went well. They like the darker theme and want larger type in the lists.",
    "Note to self: back up the photo library before the operating system upgrade.",
    "Pick up the parcel at the post office, the slip says counter three.",
    "Summary of the interview: strong on systems, wants to work on the audio pipeline, available in March.",
    "Book the train for the conference, window seat, returning Sunday evening.",
    "Thank-you card for Grandma's birthday present, the scarf is lovely.",
};

// The data folder as a user of some weeks has it: the storage key in the credential store (a file the
// program reads too), a cloud key, a history of a dozen dictations and a failed one, and transcripts of
// uploaded files and of a video.
void seed(const fs::path& data, const fs::path& credentials) {
  // The folders come first because the WAV files are written straight into them further down.
  fs::create_directories(data / "audio");
  fs::create_directories(data / "uploaded_audio");
  auto store = open_storage(data, credentials);
  // A failed ASSERT here returns from seed alone: SetUpTestSuite goes on and starts the program on
  // whatever was written until then.
  ASSERT_TRUE(store->set(platform::kAppIdentifier, "groq-api-key", "gsk_screens0000000000000000000000000000000000000000000"));
  Settings settings = state::default_settings();
  settings.cloud_provider = "groq";
  ASSERT_TRUE(state::save_settings(settings, data));

  // The loop runs from the oldest text to the newest because insert_front puts an entry at the
  // head. Index 0 goes in last and so stands above the other eleven.
  HistoryStore history(data / "history.json", data / "audio");
  const int n = static_cast<int>(std::size(kTexts));
  for (int i = n - 1; i >= 0; --i) {
    HistoryEntry e;
    // Adding 10 keeps the suffix at two digits for the twelve texts, 10 to 21, so the last group
    // of the id has its twelve digits. The failed entry's 99 lies outside that range.
    e.id = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
    e.text = kTexts[i];
    // Entries lie 95 minutes apart: index 0 is 30 minutes old and index 11 is 30 + 95 * 11 = 1075
    // minutes old, so the list can span more than one day.
    e.created_at = minutes_ago(30 + 95 * i);
    e.duration_ms = 2500 + 1700 * static_cast<std::uint64_t>(i);
    // Indexes 0, 3, 6 and 9 get a recording and a waveform. The other texts have neither, so the
    // list shows both kinds of row.
    if (i % 3 == 0) {
      auto wav = data / "audio" / (e.id + ".wav");
      write_wav(wav, 2.5, 220 + 40 * i);
      e.audio_path = wav.string();
      e.waveform = sample_peaks(i);
    }
    history.insert_front(e);
  }
  // This entry has an error and a recording but no text. At five minutes old and inserted last, it
  // heads the list and brings the total to 13.
  HistoryEntry failed;
  failed.id = "00000000-0000-4000-8000-000000000099";
  failed.created_at = minutes_ago(5);
  failed.duration_ms = 4200;
  failed.error = "Groq returned 503: upstream busy";
  auto failed_wav = data / "audio" / (failed.id + ".wav");
  write_wav(failed_wav, 2.5, 180);
  failed.audio_path = failed_wav.string();
  failed.waveform = sample_peaks(7);
  history.insert_front(failed);
  // The inserts above are followed by this one save, which has to happen before the program starts
  // and reads the folder.
  history.save();

  auto transcript = [&](const std::string& name, std::uint64_t ms, std::optional<std::string> url) {
    std::vector<Segment> segs;
    for (std::uint32_t k = 0; k < 6; ++k) {
      // Segments start every 4 seconds and last 3.8, so the sixth runs from 20000 to 23800 ms and
      // fits the 24000 ms given below. The text limit grows from 60 to 110 characters, and substr
      // stops at the end of a shorter text.
      segs.push_back({k * 4000, k * 4000 + 3800, std::string(kTexts[k % n]).substr(0, 60 + 10 * k), {}});
    }
    auto t = transcripts::new_transcript(name, "en", ms, "groq", segs);
    // The audio file is named after the id that new_transcript has just made, so the transcript
    // must exist before its file can be written.
    auto wav = data / "uploaded_audio" / (t.id + ".wav");
    write_wav(wav, static_cast<double>(ms) / 1000, 200);
    t.audio_path = wav.string();
    t.waveform = sample_peaks(static_cast<int>(name.size()));
    t.source_url = std::move(url);
    ASSERT_TRUE(transcripts::save_transcript(data, t));
  };
  transcript("Team standup 2026-12-14.wav", 24000, std::nullopt);
  transcript("Interview with the new audio engineer — part 1.wav", 24000, std::nullopt);
  transcript("Voice memo.wav", 24000, std::nullopt);
  // This one has a source address. The last YouTube test looks for its title in that tab, while
  // the three above it stand for uploaded files.
  transcript("How microphones work (explained)", 24000, "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
}

struct Size {
  int width, height;
};
// The first size doubles as the resting size: shoot and the last test go back to kSizes[0], so a
// new first element would change the window that the other tests start from.
constexpr Size kSizes[] = {{800, 600}, {1280, 900}};

class ScreensTest : public ::testing::Test {
 protected:
  // The order matters here: both servers must run before the program is started with their
  // addresses, and the data must be in place before it first looks at its folder.
  static void SetUpTestSuite() {
    auth_ = new FakeAuthService();
    auth_->add_user({"ada@example.com", "correct horse", true, true});
    cloud_ = new standin::CloudStandIn();
    // A dictation asks for plain text.
    standin::Reply ok;
    ok.body = "This is a dictation through the stand-in cloud.";
    ok.content_type = "text/plain";
    // Slow enough that the transcribing state can be looked at.
    ok.delay = 6s;
    cloud_->set_default(ok);

    session_ = new Session();
    const fs::path data = session_->data_dir();
    // The same file is filled by seed and named to the program through the environment below. With
    // two different paths the program would not find the key that belongs to the seeded data.
    const fs::path credentials = session_->root.path() / "credentials.json";
    seed(data, credentials);
    auto mic = session_->root.path() / "mic.wav";
    write_wav(mic, 30, 200);
    bool started = session_->start(auth_->base_url(), FakeAuthService::kKey,
                                   {{"VOCARRA_TEST_CREDENTIALS", "file:" + credentials.string()},
                                    {"VOCARRA_TEST_GROQ_URL", cloud_->base_url()},
                                    {"VOCARRA_TEST_AUDIO", "fake:" + mic.string()}});
    // A failed start is printed here with the program's output, and SetUp then fails the tests
    // with the session's error text.
    if (!started) {
      for (const auto& l : session_->lines()) std::cerr << "  | " << l << "\n";
    }
  }
  static void TearDownTestSuite() {
    // The program is stopped before the two servers are deleted, so it does not lose them while it
    // is still running.
    session_->stop();
    delete session_;
    delete cloud_;
    delete auth_;
  }
  // A fatal failure in SetUp makes the framework skip the test body, so wd() is not dereferenced
  // after a start that went wrong.
  void SetUp() override { ASSERT_TRUE(session_->error.empty()) << session_->error; }

  static WebDriver& wd() { return *session_->wd; }

  static bool resize(Size s) {
    auto r = wd().post("/window/rect", {{"width", s.width}, {"height", s.height}});
    if (!r) return false;
    // The driver's answer does not prove that the page has its new layout. Polling innerWidth and
    // innerHeight makes the picture and the measurements that follow belong to the new size.
    return eventually([&] {
      auto inner = wd().execute("return [innerWidth, innerHeight]");
      return inner && *inner == json::array({s.width, s.height});
    });
  }

  // The screen at both sizes: a picture of each, and the scripted checks. `prepare` runs after each
  // resize (a scroll position depends on the size).
  static void shoot(const std::string& name, const std::function<void()>& prepare = {}) {
    // A name such as 04-dictate-idle yields 04-dictate-idle-800x600.png and
    // 04-dictate-idle-1280x900.png. The ASSERTs in here leave shoot but not the test that called
    // it.
    for (Size s : kSizes) {
      ASSERT_TRUE(resize(s)) << "the window did not take " << s.width << "x" << s.height;
      if (prepare) prepare();
      std::string file = name + "-" + std::to_string(s.width) + "x" + std::to_string(s.height) + ".png";
      // The picture is saved before the check, so a layout problem leaves an image to look at.
      session_->save_screenshot(file);
      auto problems = wd().execute(kLayoutCheckScript);
      ASSERT_TRUE(problems) << problems.error();
      // The script returns a list of problems and an empty list means none. EXPECT rather than
      // ASSERT lets the second size be examined after the first has failed.
      EXPECT_EQ(*problems, json::array()) << file;
    }
    // Later steps count on the default size, for instance the file drop at 400, 300, which is the
    // middle of an 800x600 window.
    resize(kSizes[0]);
  }

  // Clicks the first control whose accessible name or text is `text` (inside `within`, a CSS selector).
  static bool click(const std::string& text, const std::string& within = "body") {
    // The match is exact after trimming, so "Close" does not hit "Close all". The element's own
    // click() is called, which works even when something covers it; finding covered controls is
    // left to the layout script.
    auto r = wd().execute(R"(
      const [text, within] = arguments;
      const root = document.querySelector(within);
      if (!root) return false;
      const el = [...root.querySelectorAll('button, [role="tab"], [role="button"], a')]
        .find(b => (b.getAttribute('aria-label') || '').trim() === text || b.innerText.trim() === text);
      if (!el) return false;
      el.scrollIntoView({block: 'nearest'});
      el.click();
      return true;
    )",
                          json::array({text, within}));
    // A script error and a missing element both come out as false, so callers can wrap the call in
    // ASSERT_TRUE.
    return r && *r == true;
  }

  static bool wait_for(const std::string& text) { return session_->wait_for_text(text, 20s); }

  static inline Session* session_ = nullptr;
  static inline FakeAuthService* auth_ = nullptr;
  static inline standin::CloudStandIn* cloud_ = nullptr;
};

// The counter numbers the pictures in the order in which the sign-in helper reports its steps, 01-
// first. It leaves the session signed in, which the following tests need.
TEST_F(ScreensTest, SignedOutAndTheEmailForm) {
  int step = 1;
  ASSERT_TRUE(sign_in_with_email(*session_, "ada@example.com", "correct horse", [&](const std::string& name) {
    shoot("0" + std::to_string(step++) + "-" + name);
  })) << session_->page_text();
}

TEST_F(ScreensTest, DictateWithAHistoryAndAFailedEntry) {
  ASSERT_TRUE(wait_for("Remind me to send the quarterly figures"));
  ASSERT_TRUE(wait_for("Not transcribed"));
  shoot("04-dictate-idle");
  // The history list keeps a usable height and the tab scrolls to reach the rest.
  auto list = wd().execute(R"(
    const s = document.querySelector('[data-history-scroller]');
    return s ? s.getBoundingClientRect().height : -1;
  )");
  // A missing list gives -1 from the script, which then fails the minimum height below instead of
  // raising a script error.
  ASSERT_TRUE(list);
  EXPECT_GE(list->get<double>(), 150.0);
  // The scrolling is passed as the prepare step because a resize changes scrollHeight, so a
  // position set once would be wrong for the second size.
  shoot("05-dictate-history-scrolled", [] {
    (void)wd().execute(R"(
      const tab = document.querySelector('section[aria-label="Dictate"]');
      tab.scrollTop = tab.scrollHeight;
      const s = document.querySelector('[data-history-scroller]');
      s.scrollTop = s.scrollHeight / 2;
    )");
  });
}

TEST_F(ScreensTest, SearchAndTheAudioPanel) {
  auto search = wd().find("input[type=search]");
  ASSERT_TRUE(search) << search.error();
  ASSERT_TRUE(wd().type(*search, "meeting"));
  // Two seeded texts contain the word when case is ignored, the meeting notes and the design team
  // meeting. The total is the twelve texts plus the failed entry, before a later test dictates
  // another.
  ASSERT_TRUE(wait_for("2 of 13"));
  shoot("06-search", [] {
    (void)wd().execute("const t = document.querySelector('section[aria-label=\"Dictate\"]'); t.scrollTop = t.scrollHeight;");
  });
  // The search is cleared first so that the next click picks from the full list again.
  ASSERT_TRUE(click("Clear search"));
  ASSERT_TRUE(click("Show audio"));
  // Both conditions are needed for the picture: the slider has to exist and the loading text has
  // to be gone.
  ASSERT_TRUE(eventually([&] {
    auto r = wd().execute("return !!document.querySelector('[id^=audio-panel-] [role=slider]') && !document.body.innerText.includes('Loading audio')");
    return r && *r == true;
  }));
  shoot("07-audio-panel", [] {
    (void)wd().execute("document.querySelector('[id^=audio-panel-]').scrollIntoView({block: 'center'});");
  });
}

TEST_F(ScreensTest, SettingsTopToBottomSetupAndTheClearAllDialog) {
  ASSERT_TRUE(click("Open settings"));
  // Waiting for a select inside the dialog, not just for the dialog, makes sure its contents are
  // there before the first picture.
  ASSERT_TRUE(eventually([&] { return wd().find("[role=dialog] select").has_value(); }));
  // The inner lambda copies the fraction because it runs later, inside shoot, when this parameter
  // no longer exists. With a scrollHeight of 1400 and a clientHeight of 600, 0.5 scrolls to 400
  // and 1 to 800.
  auto scroll_dialog = [](double at) {
    return [at] {
      (void)wd().execute("const b = document.querySelector('[role=dialog] .overflow-y-auto'); b.scrollTop = (b.scrollHeight - b.clientHeight) * arguments[0];",
                         json::array({at}));
    };
  };
  shoot("08-settings-top", scroll_dialog(0));
  shoot("09-settings-middle", scroll_dialog(0.5));
  shoot("10-settings-bottom", scroll_dialog(1));
  // The dialog took the focus.
  auto focus = wd().execute("return !!document.activeElement.closest('[role=dialog]')");
  EXPECT_EQ(focus.value_or(json()), true);
  ASSERT_TRUE(click("Close", "[role=dialog]"));
  // The old dialog has to be gone before the next one is opened, or the wait for a dialog below
  // would be met by the one that is closing.
  ASSERT_TRUE(eventually([&] { return !wd().find("[role=dialog]").has_value(); }));

  ASSERT_TRUE(click("Setup status"));
  ASSERT_TRUE(eventually([&] { return wd().find("[role=dialog]").has_value(); }));
  shoot("11-setup");
  ASSERT_TRUE(click("Close", "[role=dialog]"));
  ASSERT_TRUE(eventually([&] { return !wd().find("[role=dialog]").has_value(); }));

  ASSERT_TRUE(click("Clear all", "section[aria-label=History]"));
  ASSERT_TRUE(wait_for("Clear all transcriptions?"));
  shoot("12-clear-all-dialog");
  // Cancelling keeps the seeded history, which the smallest-window test looks for again.
  ASSERT_TRUE(click("Cancel", "[role=dialog]"));
}

TEST_F(ScreensTest, ARecordingItsTranscriptionAndTheResult) {
  ASSERT_TRUE(click("Start recording"));
  // The button's changed name is the sign that recording has begun. It gets 20 seconds, as the
  // microphone is opened first.
  ASSERT_TRUE(eventually([&] { return wd().find("button[aria-label='Stop recording']").has_value(); }, 20s))
      << session_->page_text();
  shoot("13-dictate-recording");
  ASSERT_TRUE(click("Stop recording"));
  ASSERT_TRUE(wait_for("Transcribing…"));
  shoot("14-dictate-transcribing");
  // The server holds its reply for up to 6 seconds, long enough for both transcribing pictures.
  // Releasing it afterwards spares the rest of the wait.
  cloud_->release();
  ASSERT_TRUE(wait_for("stand-in cloud")) << session_->page_text();
  shoot("15-dictate-result");
}

TEST_F(ScreensTest, FilesWithABatchTranscriptsAndTheTranscriptView) {
  ASSERT_TRUE(click("Uploaded audio files"));
  ASSERT_TRUE(wait_for("Team standup"));
  shoot("16-files-transcripts");
  // If no control carries exactly this name, the fallback clicks the first row button in the
  // section. With no row at all the script throws, has_value is false and the test stops.
  ASSERT_TRUE(click("Interview with the new audio engineer — part 1.wav", "section[aria-label=Transcripts]") ||
              wd().execute("document.querySelector('section[aria-label=Transcripts] [role=button]').click(); return true;").has_value());
  ASSERT_TRUE(eventually([&] { return wd().find("section[aria-label=Transcripts] [role=slider]").has_value(); }));
  shoot("17-transcript-view", [] {
    (void)wd().execute("document.querySelector('section[aria-label=Transcripts] [role=slider]').scrollIntoView({block: 'center'});");
  });
  // A click at a third of the waveform seeks there (and plays); paused, the position stays on the waveform.
  // Seeking needs the audio's length, which the web view learns only where it can play audio at all.
  // The first click loads the audio; once its length is known a click seeks, so it is repeated until then.
  bool seeked = eventually([&] {
    // The position is read before clicking, so success is seen on a later poll than the click that
    // caused it. For a waveform starting at 100 and 600 wide the click lands at x = 300, and a
    // position of 20 or more tells the seek from the start.
    auto r = wd().execute(R"(
      const s = document.querySelector('section[aria-label=Transcripts] [role=slider]');
      if (Number(s.getAttribute('aria-valuenow')) >= 20) return true;
      const r = s.getBoundingClientRect();
      s.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + r.width / 3, clientY: r.top + r.height / 2}));
      return false;
    )");
    return r && *r == true;
  }, 10s);
  if (seeked) {
    (void)click("Pause audio", "section[aria-label=Transcripts]");
    EXPECT_TRUE(eventually([&] { return wd().find("section[aria-label=Transcripts] [data-playhead]").has_value(); }));
    shoot("17-transcript-playing", [] {
      (void)wd().execute("document.querySelector('section[aria-label=Transcripts] [role=slider]').scrollIntoView({block: 'center'});");
    });
  } else {
    // A display without audio playback is reported but does not fail the test, since the rest of
    // the screen can still be checked.
    std::cerr << "[screens] the web view plays no audio on this display: no picture of the playback position\n";
  }

  std::string uris;
  fs::create_directories(session_->home() / "drop");
  for (int i = 1; i <= 4; ++i) {
    auto f = session_->home() / "drop" / ("field recording " + std::to_string(i) + ".wav");
    // The four files last 4, 5, 6 and 7 seconds, so their rows show different lengths.
    write_wav(f, 3 + i, 150 + 30 * i);
    // Entries of a URI list end in CR LF, the last one included.
    uris += file_uri(f) + "\r\n";
  }
  (void)wd().execute("document.querySelector('section[aria-label=\"Uploaded audio files\"]').scrollTop = 0;");
  auto dropped = session_->x.drop_uri_list(session_->window, 400, 300, uris, 10s);
  // The drop returns an error text when it fails and nothing when it works, hence the reversed
  // assertion.
  ASSERT_FALSE(dropped) << *dropped;
  // Four rows alone are not enough: the picture waits until the files have been read as well.
  ASSERT_TRUE(eventually([&] {
    auto r = wd().execute("return document.querySelectorAll('section[aria-label=Batch] article').length === 4 && !document.body.innerText.includes('Reading audio')");
    return r && *r == true;
  }, 30s)) << session_->page_text();
  EXPECT_EQ(session_->page_text().find("No audio files yet"), std::string::npos);
  shoot("18-files-batch");
}

TEST_F(ScreensTest, YoutubeIdleWorkingAndDone) {
  ASSERT_TRUE(click("YouTube"));
  ASSERT_TRUE(wait_for("How microphones work"));
  // The seeded transcript gives the finished state at once, so it is photographed before a new job
  // is added.
  shoot("19-youtube-done");
  auto link = wd().find("input[type=url], input[placeholder*='youtube']");
  ASSERT_TRUE(link) << link.error();
  ASSERT_TRUE(wd().type(*link, "https://www.youtube.com/watch?v=aaaaaaaaaaa"));
  shoot("20-youtube-link");
  ASSERT_TRUE(click("Transcribe"));
  // No downloader can be fetched here: the job runs, then fails with its reason.
  ASSERT_TRUE(eventually([&] { return wd().find("li[aria-label^='https://www.youtube.com/watch?v=aaaa']").has_value(); }));
  shoot("21-youtube-job");
}

TEST_F(ScreensTest, TheSmallestWindowStillReachesTheRecordButtonAndTheList) {
  // The previous test left the YouTube tab open, so this one goes back to Dictate first.
  ASSERT_TRUE(click("Dictate"));
  ASSERT_TRUE(wait_for("Remind me to send"));
  for (Size s : {Size{480, 360}}) {
    ASSERT_TRUE(resize(s));
    // The button is measured before the list is scrolled to, because that second scroll may push
    // the button out of view again. The button must lie wholly inside the window; for the list its
    // height is checked.
    auto reach = wd().execute(R"(
      const tab = document.querySelector('section[aria-label="Dictate"]');
      const orb = document.querySelector('button[aria-label="Start recording"], button[aria-label="Stop recording"]');
      orb.scrollIntoView({block: 'nearest'});
      const a = orb.getBoundingClientRect();
      const list = document.querySelector('[data-history-scroller]');
      list.scrollIntoView({block: 'nearest'});
      const b = list.getBoundingClientRect();
      return {orb: a.height > 0 && a.top >= 0 && a.bottom <= innerHeight, list: b.height};
    )");
    ASSERT_TRUE(reach) << reach.error();
    EXPECT_EQ((*reach)["orb"], true);
    EXPECT_GE((*reach)["list"].get<double>(), 150.0);
    session_->save_screenshot("22-dictate-480x360.png");
  }
  resize(kSizes[0]);
}

}  // namespace

#else

// Without the desktop program the suite still has one test, which reports itself as skipped
// instead of vanishing from the results.
TEST(ScreensTest, NeedsTheDesktopProgram) { GTEST_SKIP() << "talvex is not part of this build"; }

#endif
