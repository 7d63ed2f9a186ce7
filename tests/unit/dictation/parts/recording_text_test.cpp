// Saved files cut into parts, the transcription of a stopped recording and re-transcription of history
// entries, over real files and a real history store, with a stand-in uploader in place of the engines.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/files.hpp"
#include "store/history.hpp"
#include "dictation/parts.hpp"
#include "app/state.hpp"
#include "support/temp_dir.hpp"
#include "dictation/transcribe_recording.hpp"
#include "store/vault.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Text = std::expected<std::string, std::string>;

// One row for each call of the uploader, written before the answer is chosen, so an upload that
// fails is counted too.
struct Upload {
  std::string file_name;
  bool cloud = false;
  // Stays 0 when the bytes do not parse as WAV, as for a FLAC part; a count here is in samples,
  // not bytes.
  std::size_t samples = 0;  // WAV uploads only
};

// Records every upload and answers "p<n>" (n counted from 1), or the scripted failure.
class Recorder {
 public:
  // Cloud parts can be uploaded at the same time, so the list and the number taken from its size
  // change together under this lock.
  std::mutex m;
  std::vector<Upload> uploads;
  std::optional<std::string> fail;
  // Called before the lock is taken, so a callback may be slow or change the history without
  // holding up another upload.
  std::function<void()> during;  // runs inside each upload
  bool numbered_by_size = false;  // answer the upload's size instead of its arrival number

  // The returned function keeps a pointer to this recorder, which must therefore outlive every
  // upload. It ignores the stop token: an upload whose result is no longer wanted still runs to
  // its end.
  parts::Uploader uploader() {
    return [this](const parts::PartEngine& e, EncodedPart p, std::stop_token) -> Text {
      if (during) during();
      std::lock_guard lock(m);
      Upload u{p.file_name, e.is_cloud(), 0};
      // The WAV data is counted in bytes and a 16-bit mono sample takes two, so 32,000 bytes give
      // 16,000 samples.
      if (auto wav = audio::parse_wav(p.bytes)) u.samples = wav->data.size() / 2;
      uploads.push_back(u);
      if (fail) return std::unexpected(*fail);
      if (numbered_by_size) return std::to_string(p.bytes.size());
      // The number is the order of arrival, not the place in the audio. With overlapping uploads
      // the second part may well be "p1", which is why some tests switch to sizes.
      return "p" + std::to_string(uploads.size());
    };
  }
};

// A square wave with a period of 32 samples, 500 Hz at 16 kHz. At the default amplitude it counts
// as audible, so a tail made of it is sent.
std::vector<std::int16_t> tone(std::size_t n, std::int16_t amp = 12000) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = (i % 32 < 16) ? amp : static_cast<std::int16_t>(-amp);
  return s;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The key is the same on every call, so a second store opened over the same file can read what the
// first one wrote.
vault::Vault test_vault() {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  return vault::Vault::with_key(key);
}

// Sets up a history in a temporary folder, a state that uses it and a recorder. Members are
// destroyed in reverse order, so the recorder goes first and the folder last; TearDown has to wait
// for running tasks because they still point at the recorder.
class RecordingText : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests write recordings straight into this folder, and opening a file for writing does not
    // create missing folders.
    fs::create_directories(dir / "audio");
    history = std::make_shared<HistoryStore>(dir / "history.json", dir / "audio", test_vault());
    // With default settings the local engine is chosen, until a test calls use_cloud().
    state = AppState::create(nullptr, history, Settings{}, dir.path());
  }
  // Parts dropped after a failure may still be running their upload: let them end before the recorder goes.
  void TearDown() override { EXPECT_TRUE(rt::wait_idle(10s)); }
  // Provider and key are changed under one lock, so a reader that takes it sees both or neither.
  void use_cloud() {
    std::unique_lock lock(state->settings_m);
    state->settings.cloud_provider = "groq";
    state->settings.cloud_api_key = "gsk_test";
  }
  // The rate only labels the samples, nothing is resampled: 48,000 samples marked 48,000 Hz last
  // one second. A name such as "audio/a.wav" puts the file in the recordings folder, a bare name
  // beside it.
  fs::path wav_file(const std::string& name, std::size_t samples, std::uint32_t rate = 16000) {
    auto bytes = audio::encode_wav_i16(tone(samples), rate);
    // ASSERT_TRUE would not compile here, since it returns without a value and this function
    // returns a path.
    EXPECT_TRUE(bytes);
    write_bytes(dir / name, *bytes);
    return dir / name;
  }

  TempDir dir;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<AppState> state;
  Recorder rec;
};

TEST_F(RecordingText, FileInPartsLocalCutsAtMostFiveMinutesAsWavOneAtATime) {
  auto path = wav_file("long.wav", 4'816'000);  // 301 s
  auto r = parts::transcribe_file_in_parts(state, path, {}, rec.uploader());
  ASSERT_TRUE(r) << r.error();
  // Local parts go one after another, so arrival numbers match the order in the audio and the
  // joined text can be compared exactly.
  EXPECT_EQ(*r, "p1 p2");
  ASSERT_EQ(rec.uploads.size(), 2u);
  EXPECT_EQ(rec.uploads[0].file_name, "part.wav");
  EXPECT_FALSE(rec.uploads[0].cloud);
  // At 16 kHz these bounds are 300 s and 270 s: the cut may fall anywhere in the last 30 s of a
  // full part.
  EXPECT_LE(rec.uploads[0].samples, 4'800'000u);
  EXPECT_GE(rec.uploads[0].samples, 4'320'000u);
  // The two lengths add up to the file's, so no sample is lost or sent twice at the cut.
  EXPECT_EQ(rec.uploads[0].samples + rec.uploads[1].samples, 4'816'000u);
}

TEST_F(RecordingText, FileInPartsCloudSendsFlacAndShortFilesAreOnePart) {
  use_cloud();
  // 160,000 samples are 10 s. Even so short a file goes out as FLAC here, while a recording's 20 s
  // tail goes out as WAV from the part task.
  auto flac = audio::flac_encode_buffer(tone(160'000));
  ASSERT_TRUE(flac);
  write_bytes(dir / "short.flac", *flac);
  auto r = parts::transcribe_file_in_parts(state, dir / "short.flac", {}, rec.uploader());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "p1");
  ASSERT_EQ(rec.uploads.size(), 1u);
  EXPECT_EQ(rec.uploads[0].file_name, "part.flac");
  EXPECT_TRUE(rec.uploads[0].cloud);
}

TEST_F(RecordingText, FileAtAnotherRateGoesThroughTheConverterWithItsLastChunkPadded) {
  auto path = wav_file("48k.wav", 48'000, 48000);  // 1 s
  auto r = parts::transcribe_file_in_parts(state, path, {}, rec.uploader());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(rec.uploads.size(), 1u);
  // 48,000 frames in chunks of 1,026 -> 47 chunks (the last one padded), 342 samples out of each.
  EXPECT_EQ(rec.uploads[0].samples, 47u * 342u);
}

TEST_F(RecordingText, FileInPartsErrors) {
  write_bytes(dir / "junk.wav", std::vector<std::uint8_t>(4000, 0x5a));
  auto junk = parts::transcribe_file_in_parts(state, dir / "junk.wav", {}, rec.uploader());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Not a supported audio file.");

  auto missing = parts::transcribe_file_in_parts(state, dir / "gone.wav", {}, rec.uploader());
  ASSERT_FALSE(missing);
  // Just the start is compared, as the rest describes the particular failure.
  EXPECT_TRUE(missing.error().starts_with("open: ")) << missing.error();

  // A failed part ends the run at once; the decode task is let go and stops at its next send.
  auto path = wav_file("long2.wav", 9'700'000);  // three parts
  rec.fail = "CLOUD_UNREACHABLE: down";
  auto failed = parts::transcribe_file_in_parts(state, path, {}, rec.uploader());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CLOUD_UNREACHABLE: down");
  // Waiting comes before counting: an upload started late by a leftover task would otherwise be
  // missed, or would change the list while it is read.
  EXPECT_TRUE(rt::wait_idle(10s));
  EXPECT_EQ(rec.uploads.size(), 1u);
}

// The blocks share one recorder, so the expected counts add up: 1 after the first, 3 after the
// second and still 3 after the silent tail.
TEST_F(RecordingText, StoppedCloudRecordingSendsItsAudibleTailThroughThePartTask) {
  {
    // The engine is given to the task directly. The settings still name the local one, yet the
    // upload is marked as cloud, so the task's own engine decides.
    auto task = parts::start_part_task(CloudEngine{"k", "en", {}}, 2, rec.uploader());
    RecordingOutcome out;
    out.tail = tone(320'000);  // 20 s: one WAV part
    auto r = transcribe_stopped_recording(std::move(out), std::move(task), state, {}, rec.uploader());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "p1");
    ASSERT_EQ(rec.uploads.size(), 1u);
    EXPECT_EQ(rec.uploads[0].file_name, "part.wav");
    EXPECT_TRUE(rec.uploads[0].cloud);
  }
  {
    rec.numbered_by_size = true;  // the two requests overlap: tell the texts apart by their size
    auto task = parts::start_part_task(CloudEngine{"k", "en", {}}, 2, rec.uploader());
    // This part is already in the task's queue when recording stops, which parts_cut = 1 below
    // records. At 270.05 s it is far longer than the 62.5 s tail, so its encoded size is the
    // larger number.
    ASSERT_TRUE(task.sender().send(AudioPart{tone(4'320'800), false}));  // cut while recording
    RecordingOutcome out;
    out.parts_cut = 1;
    out.tail = tone(1'000'000);  // > 30 s: FLAC
    auto r = transcribe_stopped_recording(std::move(out), std::move(task), state, {}, rec.uploader());
    ASSERT_TRUE(r) << r.error();
    auto space = r->find(' ');
    // Must stop the test when there is no space: npos + 1 wraps to 0, and the second substr would
    // then take the whole text.
    ASSERT_NE(space, std::string::npos) << *r;
    EXPECT_GT(std::stoul(r->substr(0, space)), std::stoul(r->substr(space + 1)));  // the long part first
    ASSERT_EQ(rec.uploads.size(), 3u);
    EXPECT_EQ(rec.uploads[1].file_name, "part.flac");
    EXPECT_EQ(rec.uploads[2].file_name, "part.flac");
    rec.numbered_by_size = false;
  }
  {
    auto task = parts::start_part_task(CloudEngine{"k", "en", {}}, 2, rec.uploader());
    RecordingOutcome out;
    // The samples are 31 and not 0, so a check for pure zeros would not be enough to hold this
    // tail back.
    out.tail = std::vector<std::int16_t>(320'000, 31);  // silent tail: not sent
    auto r = transcribe_stopped_recording(std::move(out), std::move(task), state, {}, rec.uploader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No speech was recognised.");
    EXPECT_EQ(rec.uploads.size(), 3u);
  }
  {
    // Whichever part fails first, the text is the same, so the expected error does not depend on
    // timing.
    rec.fail = "part failed";
    auto task = parts::start_part_task(CloudEngine{"k", "en", {}}, 2, rec.uploader());
    ASSERT_TRUE(task.sender().send(AudioPart{tone(16'000), true}));
    ASSERT_TRUE(task.sender().send(AudioPart{tone(16'000), true}));
    RecordingOutcome out;
    out.tail = tone(16'000);
    auto r = transcribe_stopped_recording(std::move(out), std::move(task), state, {}, rec.uploader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "part failed");
  }
}

TEST_F(RecordingText, StoppedLocalRecordingGoesWholeOrIsCutAgainWithTheEngineOfNow) {
  // With no part task and no parts cut, the tail in memory is sent in one piece as "audio.wav",
  // without passing through the part cutter.
  RecordingOutcome shorter;
  shorter.tail = tone(64'000);
  use_cloud();  // switched to the cloud before the stop
  auto r = transcribe_stopped_recording(std::move(shorter), std::nullopt, state, {}, rec.uploader());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(rec.uploads.size(), 1u);
  EXPECT_EQ(rec.uploads[0].file_name, "audio.wav");
  EXPECT_TRUE(rec.uploads[0].cloud);

  RecordingOutcome longer;
  // Once parts were cut, the saved file is read back and cut anew. It lasts 306.25 s, just over
  // one five-minute part, so the second part is the short remainder.
  longer.path = wav_file("rec.wav", 4'900'000);
  longer.parts_cut = 1;
  rec.numbered_by_size = true;  // two cloud requests overlap
  auto r2 = transcribe_stopped_recording(std::move(longer), std::nullopt, state, {}, rec.uploader());
  ASSERT_TRUE(r2) << r2.error();
  auto space = r2->find(' ');
  ASSERT_NE(space, std::string::npos) << *r2;
  EXPECT_GT(std::stoul(r2->substr(0, space)), std::stoul(r2->substr(space + 1)));  // the long part first
  ASSERT_EQ(rec.uploads.size(), 3u);
  EXPECT_EQ(rec.uploads[1].file_name, "part.flac");
  EXPECT_EQ(rec.uploads[2].file_name, "part.flac");
}

TEST_F(RecordingText, ATruncatedLocalRecordingKeepsItsNoteBesideTheText) {
  RecordingOutcome out;
  out.parts_cut = 1;
  out.write_error = "No space left on device";
  // The note depends on where the text comes from: a write error matters when local parts are read
  // back from the file, which may lack its end.
  auto note = incomplete_recording_note(out, false);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("No space left on device"), std::string::npos);
  EXPECT_FALSE(incomplete_recording_note(out, true));  // cloud parts came from memory
  out.parts_cut = 0;
  EXPECT_FALSE(incomplete_recording_note(out, false));  // the tail came from memory

  // The entry starts as interrupted and without text, so the first store below has to replace that
  // error.
  auto e = history::add_entry(*history, "rec-1", dir / "audio" / "rec-1.flac", 1000, std::nullopt,
                              std::unexpected(std::string(history::kInterrupted)));
  auto stored = store_transcription(*history, "rec-1", Text("hello"), note);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, "hello");
  // A text and an error can stand together: here the error field carries the note about the
  // missing end, not a failed transcription.
  EXPECT_EQ(stored->error, note);
  // Storing a text without a note clears the note left by the run before.
  auto plain = store_transcription(*history, "rec-1", Text("again"), std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->error);
  // The entry already has "again", so a failure changes nothing: neither "boom" nor the note is
  // stored.
  auto failed = store_transcription(*history, "rec-1", std::unexpected(std::string("boom")), note);
  EXPECT_EQ(failed->text, "again");
  EXPECT_FALSE(failed->error);
}

class Retranscribe : public RecordingText {
 protected:
  // Puts an entry straight into the history, under a fixed id that the tests can look up. The
  // audio path is stored as given, whether or not a file exists there.
  HistoryEntry add(const std::string& id, const std::string& text, std::optional<fs::path> audio) {
    HistoryEntry e = history::new_entry(text, 1000);
    e.id = id;
    if (audio) e.audio_path = audio->string();
    return history->insert_front(e);
  }
};

TEST_F(Retranscribe, UpdatesTheEntryAndSavesTheHistory) {
  auto path = wav_file("audio/a.wav", 32'000);
  add("a", "", path);
  auto r = retranscribe_entry(state, "a", {}, rec.uploader());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entry.text, "p1");
  EXPECT_FALSE(r->entry.error);
  ASSERT_EQ(rec.uploads.size(), 1u);
  EXPECT_EQ(rec.uploads[0].file_name, "part.wav");  // always cut, however short
  EXPECT_TRUE(fs::exists(dir / "history.json"));
  // A second store reads the file from disk, which shows that the new text was saved and not just
  // changed in memory.
  HistoryStore reread(dir / "history.json", dir / "audio", test_vault());
  ASSERT_TRUE(reread.get_entry("a"));
  EXPECT_EQ(reread.get_entry("a")->text, "p1");
}

TEST_F(Retranscribe, RefusalsAndFailures) {
  struct Case {
    std::string id;
    std::string error;
  };
  add("no-audio", "text", std::nullopt);
  for (const auto& c : {Case{"nope", "entry not found"}, Case{"no-audio", "no saved audio for this entry"}}) {
    auto r = retranscribe_entry(state, c.id, {}, rec.uploader());
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }

  // A recording deleted from disk: the opener's error, kept in an entry without text only.
  add("deleted", "", dir / "audio" / "deleted.flac");
  add("deleted-with-text", "old text", dir / "audio" / "deleted2.flac");
  auto d = retranscribe_entry(state, "deleted", {}, rec.uploader());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().starts_with("open: ")) << d.error();
  EXPECT_EQ(history->get_entry("deleted")->error, d.error());
  auto d2 = retranscribe_entry(state, "deleted-with-text", {}, rec.uploader());
  ASSERT_FALSE(d2);
  // The caller still gets the error, but the entry keeps its text and shows no failure.
  EXPECT_EQ(history->get_entry("deleted-with-text")->text, "old text");
  EXPECT_FALSE(history->get_entry("deleted-with-text")->error);

  // The engine failing keeps an existing text, with no error added.
  add("kept", "old text", wav_file("audio/kept.wav", 16'000));
  rec.fail = "CLOUD_UNREACHABLE: down";
  auto k = retranscribe_entry(state, "kept", {}, rec.uploader());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), "CLOUD_UNREACHABLE: down");
  EXPECT_EQ(history->get_entry("kept")->text, "old text");
  EXPECT_FALSE(history->get_entry("kept")->error);
  // Without this the next case could fail because of the recorder and hide whether the path was
  // refused.
  rec.fail.reset();

  // A stored path outside the recordings folder is never read.
  add("outside", "", wav_file("outside.wav", 16'000));
  std::size_t before = rec.uploads.size();
  auto o = retranscribe_entry(state, "outside", {}, rec.uploader());
  ASSERT_FALSE(o);
  EXPECT_EQ(rec.uploads.size(), before);

  // Deleted while it was being transcribed.
  add("vanish", "", wav_file("audio/vanish.wav", 16'000));
  // Runs inside the upload: the entry is found at the start, then is gone when the finished text
  // has to be stored.
  rec.during = [this] { (void)history->remove("vanish"); };
  auto v = retranscribe_entry(state, "vanish", {}, rec.uploader());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "entry vanished mid-retranscribe");
}

}  // namespace
