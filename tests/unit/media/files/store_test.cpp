// The transcripts store and its four page commands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "ipc/mod.hpp"
#include "platform/log.hpp"
#include "store/storage.hpp"
#include "support/fake_app.hpp"

namespace {

using files_test::DataFixture;
using files_test::err;
using files_test::read_bytes;
using files_test::write_bytes;
namespace fs = std::filesystem;

// Checks the transcripts store against a real temporary data folder, both by direct calls and
// through the command table that answers in JSON. Records live there as one file per id and audio
// copies in a folder beside them, and many tests plant files by hand to reach states the store
// would not write itself. The vault key is shared by the whole process, so a test that resets it
// midway changes what every later store call can read or write. The peaks test at the end needs no
// folder and checks plain values.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class StoreTest : public DataFixture {
 protected:
  // The folder names are spelled out here instead of asked from the store, so a change of the
  // layout on disk shows up as a failing test.
  fs::path records() const { return data_ / "transcripts"; }
  fs::path uploads() const { return data_ / "uploaded_audio"; }

  // Returns the same value that was handed to the store, so a test can compare it field for field
  // with what is read back. The error text is only evaluated when the check fails, which matters
  // because a successful result has none.
  Transcript saved(std::string created_at, std::optional<std::string> audio = std::nullopt) {
    Transcript t = make(std::move(created_at));
    // Only the path is recorded. A test that needs the audio file itself has to write it
    // separately.
    t.audio_path = std::move(audio);
    auto ok = transcripts::save_transcript(data_, t);
    EXPECT_TRUE(ok) << ok.error();
    return t;
  }

  // Runs one command of the table as the dispatcher would.
  ipc::Reply command(const std::string& name, nlohmann::json args = nullptr) {
    // Built on the first call and then reused by all tests in the process. That works because the
    // table holds only the commands, while the state they act on comes in through the context.
    static const ipc::CommandTable table = [] {
      ipc::CommandTable t;
      ipc::register_transcript_commands(t);
      return t;
    }();
    const ipc::Command* c = table.find(name);
    EXPECT_NE(c, nullptr) << name;
    ipc::Ctx ctx{app_, *state_, {}};
    // The result is dereferenced as soon as run returns, so this helper suits only commands whose
    // reply is ready by then.
    return *c->run(ctx, args);
  }

  FakeApp app_;
};

TEST_F(StoreTest, OnlyTheExactLowerCaseHyphenatedIdIsAccepted) {
  // The upper-case entry has the right length and hyphens, so only the check of letter case can
  // refuse it. The others differ in length from the 36 characters of a valid id.
  const std::string refused[] = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",    // upper case
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",  // braces
      "0f8fad5bd9cb469fa16570867728950e",        // no hyphens
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "../../0f8fad5b-d9cb-469f-a165-7086772895",
      "",
  };
  for (const auto& id : refused) {
    EXPECT_EQ(err(transcripts::transcript_path(data_, id)), "Invalid transcript id") << id;
    // No record exists here, so a skipped id check would show: reading would report a missing file
    // and deleting would succeed.
    EXPECT_EQ(err(transcripts::get_transcript(data_, id)), "Invalid transcript id") << id;
    EXPECT_EQ(err(transcripts::delete_transcript(data_, id)), "Invalid transcript id") << id;
  }
  EXPECT_EQ(transcripts::transcript_path(data_, kId).value(), records() / (std::string(kId) + ".json"));
  // Saving takes the id from the record itself, so that way in has to be checked as well.
  Transcript bad = make("");
  bad.id = "NOT-AN-ID";
  EXPECT_EQ(err(transcripts::save_transcript(data_, bad)), "Invalid transcript id");
}

TEST_F(StoreTest, NewTranscriptHasAFreshIdAndTheTimeForm) {
  // An empty time keeps the one set by new_transcript, which is the value whose form is checked
  // below.
  Transcript a = make("");
  Transcript b = make("");
  EXPECT_NE(a.id, b.id);
  // The path function doubles as a validator: it gives a value only for an id in the accepted
  // form.
  EXPECT_TRUE(transcripts::transcript_path(data_, a.id)) << a.id;
  EXPECT_TRUE(a.created_at.ends_with("+00:00")) << a.created_at;
  // The date takes the first ten characters, as in 2026-01-02, so the separator stands at index
  // 10.
  EXPECT_EQ(a.created_at[10], 'T');
  EXPECT_FALSE(a.audio_path || a.waveform || a.source_url);
}

TEST_F(StoreTest, WithoutAFolderTheListIsEmptyAndGetFailsWithTheReaderText) {
  // The fixture creates only the data folder itself, so the records folder is still absent for all
  // calls in this test.
  EXPECT_TRUE(transcripts::list_transcripts(data_).empty());
  auto usage = transcripts::get_transcripts_disk_usage(data_);
  EXPECT_EQ(usage.transcripts_json_bytes, 0u);
  EXPECT_EQ(usage.audio_bytes, 0u);
  EXPECT_EQ(usage.audio_file_count, 0u);
  auto r = transcripts::get_transcript(data_, kId);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read " + (records() / (std::string(kId) + ".json")).string() + ": "))
      << r.error();
  // A well-formed id without a record deletes nothing and succeeds.
  EXPECT_TRUE(transcripts::delete_transcript(data_, kId));
}

TEST_F(StoreTest, SavedRecordIsEncryptedAndReadsBack) {
  Transcript t = saved("2026-01-02T03:04:05.123+00:00");
  auto path = transcripts::transcript_path(data_, t.id).value();
  EXPECT_TRUE(vault::is_vault_file(path));
  // The segment text set by the fixture must not be found in the raw bytes on disk.
  EXPECT_EQ(read_bytes(path).find("Hello there"), std::string::npos);
  auto back = transcripts::get_transcript(data_, t.id);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);
}

TEST_F(StoreTest, ListIsNewestFirstAndKeepsListingOrderForEqualTimes) {
  // The records are saved in an order that differs from the expected one, so a list that merely
  // followed the saving order would fail.
  Transcript old = saved("2025-05-01T10:00:00+00:00");
  Transcript newest = saved("2026-05-01T10:00:00.5+00:00");
  Transcript same1 = saved("2025-12-01T10:00:00+00:00");
  Transcript same2 = saved("2025-12-01T10:00:00+00:00");

  // Equal times keep the directory's own order, whatever it is.
  std::vector<std::string> listed_ids;
  // The order of a directory iterator is unspecified, so the expected order of the two equal times
  // is read from the folder instead of assumed. Nothing may be written to the folder between this
  // loop and the listing below.
  for (const auto& e : fs::directory_iterator(records())) listed_ids.push_back(e.path().stem().string());
  auto pos = [&](const std::string& id) { return std::find(listed_ids.begin(), listed_ids.end(), id); };
  bool one_first = pos(same1.id) < pos(same2.id);

  auto list = transcripts::list_transcripts(data_);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, newest.id);
  EXPECT_EQ(list[1].id, one_first ? same1.id : same2.id);
  EXPECT_EQ(list[2].id, one_first ? same2.id : same1.id);
  EXPECT_EQ(list[3].id, old.id);
  EXPECT_EQ(list[3], transcripts::to_meta(old));
  EXPECT_EQ(list[3].segment_count, 1u);
  EXPECT_FALSE(list[3].has_audio);

  // The command answers the same list as JSON.
  auto reply = command("list_transcripts");
  ASSERT_FALSE(reply.is_error()) << reply.body;
  auto json = nlohmann::json::parse(reply.body);
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[0]["id"], newest.id);
  // The key has to be present even though this transcript has no source link.
  EXPECT_TRUE(json[0].contains("source_url"));
}

TEST_F(StoreTest, StrayFilesAreNotListedButCountAndDamagedRecordsAreSkipped) {
  Transcript good = saved("2026-01-01T00:00:00+00:00");
  write_bytes(records() / (std::string(kId) + ".JSON"), "{}");  // another case
  write_bytes(records() / (good.id + ".json.tmp"), "12345");    // an interrupted write
  const std::string damaged_id = "11111111-2222-4333-8444-555555555555";
  write_bytes(records() / (damaged_id + ".json"), "{\"id\": broken");
  // A folder with a record's extension must be neither listed nor counted, and the byte sum below
  // has no share for it.
  fs::create_directories(records() / "folder.json");

  auto list = transcripts::list_transcripts(data_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, good.id);
  EXPECT_FALSE(transcripts::read_meta(records() / (damaged_id + ".json")));

  // Asking for the damaged record by id reports the parse error, while the list above leaves it
  // out without failing.
  auto get = transcripts::get_transcript(data_, damaged_id);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().starts_with("parse " + (records() / (damaged_id + ".json")).string() + ": "))
      << get.error();

  auto usage = transcripts::get_transcripts_disk_usage(data_);
  // The good record's size is taken from disk because it is stored encrypted. The stray files add
  // 2 bytes for the other-case name, 5 for the temporary file and 13 for the damaged record, 20 in
  // all.
  std::uint64_t expected = fs::file_size(transcripts::transcript_path(data_, good.id).value()) + 2 + 5 +
                           std::string("{\"id\": broken").size();
  EXPECT_EQ(usage.transcripts_json_bytes, expected);
  EXPECT_EQ(usage.total_bytes, expected);
  EXPECT_GT(usage.disk_free_bytes, 0u);
}

TEST_F(StoreTest, LockedVaultHidesEncryptedRecordsAndRefusesSaves) {
  Transcript t = saved("2026-01-01T00:00:00+00:00");
  // A plain record of an older version still reads while locked.
  Transcript plain = make("2025-01-01T00:00:00+00:00");
  // Written straight to disk, because save_transcript would encrypt it.
  write_bytes(records() / (plain.id + ".json"), records::write(plain));
  vault::reset_for_tests();  // locked from here on

  auto list = transcripts::list_transcripts(data_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, plain.id);
  // The list drops the encrypted record silently, but a direct read has to name the lock as the
  // reason.
  EXPECT_EQ(err(transcripts::get_transcript(data_, t.id)), vault::kLocked);
  EXPECT_EQ(err(transcripts::save_transcript(data_, make(""))), vault::kLocked);

  // A transcription whose save fails still leaves its audio copy behind.
  write_bytes(dir_ / "in.wav", "RIFFxxxxWAVE");
  Transcript next = make("");
  // The copy is made before the record is saved, so the refused save comes too late to prevent it.
  // The id was chosen beforehand, which is how the copy can be found below.
  auto stored = transcripts::store_upload(data_, next, dir_ / "in.wav");
  EXPECT_EQ(err(stored), vault::kLocked);
  EXPECT_EQ(read_bytes(uploads() / (next.id + ".wav")), "RIFFxxxxWAVE");
}

TEST_F(StoreTest, DeleteRemovesTheRecordAndOnlyItsOwnAudioCopy) {
  write_bytes(uploads() / "mine.mp3", "copy");
  write_bytes(dir_ / "outside.mp3", "keep me");
  write_bytes(uploads() / "sub" / "deeper.mp3", "deeper");
  Transcript own = saved("2026-01-01T00:00:00+00:00", (uploads() / "mine.mp3").string());
  Transcript outside = saved("2026-01-02T00:00:00+00:00", (dir_ / "outside.mp3").string());
  // As text this path begins with the copies' folder, but its two parent steps lead out to the
  // same outside.mp3 as above. A plain prefix comparison would delete that file.
  Transcript dotted = saved("2026-01-03T00:00:00+00:00", (uploads() / ".." / ".." / "outside.mp3").string());
  // This one really lies below the copies' folder, but not directly in it, and that is enough for
  // it to be kept.
  Transcript deeper = saved("2026-01-04T00:00:00+00:00", (uploads() / "sub" / "deeper.mp3").string());

  for (const auto* t : {&own, &outside, &dotted, &deeper}) {
    auto r = command("delete_transcript", {{"id", t->id}});
    EXPECT_EQ(r, ipc::Reply::null()) << r.body;
    // The record goes in all four cases, whether or not its audio may be deleted.
    EXPECT_FALSE(fs::exists(transcripts::transcript_path(data_, t->id).value()));
  }
  EXPECT_FALSE(fs::exists(uploads() / "mine.mp3"));
  EXPECT_EQ(read_bytes(dir_ / "outside.mp3"), "keep me");
  EXPECT_EQ(read_bytes(uploads() / "sub" / "deeper.mp3"), "deeper");
}

// The path of the audio comes from the record. When that cannot be parsed the copy stays, even
// though its file name carries the same id.
TEST_F(StoreTest, DeleteOfADamagedRecordKeepsItsAudioCopy) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  write_bytes(records() / (id + ".json"), "not json");
  write_bytes(uploads() / (id + ".mp3"), "copy");
  EXPECT_TRUE(transcripts::delete_transcript(data_, id));
  EXPECT_FALSE(fs::exists(records() / (id + ".json")));
  EXPECT_TRUE(fs::exists(uploads() / (id + ".mp3")));
}

TEST_F(StoreTest, DeleteFailsWhenTheRecordCannotBeRemoved) {
  // A non-empty folder under the record's name cannot be removed as a file.
  write_bytes(records() / (std::string(kId) + ".json") / "inner", "x");
  auto r = transcripts::delete_transcript(data_, kId);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("delete " + (records() / (std::string(kId) + ".json")).string() + ": "))
      << r.error();
}

TEST_F(StoreTest, StoreUploadCopiesWithALowerCaseExtensionAndKeepsTheSource) {
  struct Case {
    std::string source;
    std::string ext;
  };
  // A copy named ".tmp" would be taken for the leftover of an interrupted write by the next start.
  const Case cases[] = {{"Talk.MP3", "mp3"}, {"noext", "bin"},   {"v.Mp4", "mp4"},
                        {"weird.\xff\xfe", "bin"}, {"clip.TMP", "bin"}, {"take.tmp", "bin"}};
  std::vector<fs::path> copies;
  for (const auto& c : cases) {
    // Each source has its own content, so a copy taken from the wrong file would be noticed.
    write_bytes(dir_ / c.source, "bytes of " + c.source);
    auto stored = transcripts::store_upload(data_, make(""), dir_ / c.source);
    ASSERT_TRUE(stored) << stored.error();
    const fs::path copy = uploads() / (stored->id + "." + c.ext);
    EXPECT_EQ(stored->audio_path, copy.string()) << c.source;
    EXPECT_EQ(read_bytes(copy), "bytes of " + c.source);
    EXPECT_TRUE(fs::exists(dir_ / c.source));
    EXPECT_EQ(transcripts::get_transcript(data_, stored->id).value(), *stored);
    copies.push_back(copy);
  }
  // Has to run after all the copies are made, since it shows that none of them looks like a
  // leftover. Both spellings of the tmp extension were stored as bin for that reason.
  storage::remove_leftover_tmp_files(data_);  // the next start's sweep
  for (const auto& copy : copies) EXPECT_TRUE(fs::exists(copy)) << copy;
  auto usage = transcripts::get_transcripts_disk_usage(data_);
  EXPECT_EQ(usage.audio_file_count, 6u);
  EXPECT_EQ(usage.total_bytes, usage.audio_bytes + usage.transcripts_json_bytes);
}

TEST_F(StoreTest, FailedCopyIsLoggedAndTheTranscriptIsSavedWithoutAudio) {
  // A regular file under this name makes the creation of the folder fail.
  write_bytes(data_ / "uploaded_audio", "a file where the folder should be");
  write_bytes(dir_ / "in.mp3", "ID3");
  // Must exist before the upload, or the message would be logged without being captured.
  diag::Capture log;
  auto stored = transcripts::store_upload(data_, make(""), dir_ / "in.mp3");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->audio_path);
  EXPECT_EQ(log.count("[transcripts] audio copy skipped: create uploaded_audio dir: "), 1u);
  EXPECT_FALSE(transcripts::get_transcript(data_, stored->id).value().audio_path);

  // A missing source: the reader's text.
  fs::remove(data_ / "uploaded_audio");
  auto missing = transcripts::copy_source_audio(data_, kId, dir_ / "gone.mp3");
  EXPECT_TRUE(err(missing).starts_with("read " + (dir_ / "gone.mp3").string() + ": ")) << err(missing);
}

TEST_F(StoreTest, MoveSourceAudioDeletesTheSource) {
  write_bytes(dir_ / "dl.webm", "webm");
  auto moved = transcripts::move_source_audio(data_, kId, dir_ / "dl.webm");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, uploads() / (std::string(kId) + ".webm"));
  EXPECT_FALSE(fs::exists(dir_ / "dl.webm"));
}

TEST_F(StoreTest, HasAudioFollowsTheRecordNotTheFile) {
  write_bytes(dir_ / "in.mp3", "ID3");
  auto stored = transcripts::store_upload(data_, make(""), dir_ / "in.mp3");
  ASSERT_TRUE(stored && stored->audio_path);
  // Removed behind the store's back: the flag in the list comes from the recorded path, with no
  // look at the disk.
  fs::remove(*stored->audio_path);
  auto list = transcripts::list_transcripts(data_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].has_audio);
}

TEST_F(StoreTest, CommandsAnswerJsonAndErrorTexts) {
  Transcript t = saved("2026-01-01T00:00:00+00:00");
  auto got = command("get_transcript", {{"id", t.id}});
  ASSERT_FALSE(got.is_error()) << got.body;
  EXPECT_EQ(records::read_text<Transcript>(got.body).value(), t);
  EXPECT_EQ(command("get_transcript", {{"id", "nope"}}), ipc::Reply::error("Invalid transcript id"));
  auto usage = command("get_transcripts_disk_usage");
  auto json = nlohmann::json::parse(usage.body);
  // The usage counts the bytes of the file as stored, not the length of the JSON inside it.
  EXPECT_EQ(json["transcripts_json_bytes"], fs::file_size(transcripts::transcript_path(data_, t.id).value()));
  EXPECT_EQ(json["audio_file_count"], 0);
}

TEST(Peaks, AreClampedToFiniteZeroToOneAndCapped) {
  const float inf = std::numeric_limits<float>::infinity();
  // Finite values are clamped, so -0.2 becomes 0 and 1.7 becomes 1. NaN and both infinities become
  // 0, so positive infinity does not end up as the maximum.
  auto clean = transcripts::sanitize_peaks({0.5f, -0.2f, 1.7f, std::nanf(""), inf, -inf, 1.0f, 0.0f});
  EXPECT_EQ(clean, (std::vector<float>{0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}));

  // A waveform exactly at the cap passes through unchanged; reduction starts one above it.
  std::vector<float> exact(transcripts::MAX_WAVEFORM_PEAKS, 0.25f);
  EXPECT_EQ(transcripts::sanitize_peaks(exact), exact);

  // Longer waveforms are reduced to the cap, each bucket keeping its largest peak.
  std::vector<float> many(transcripts::MAX_WAVEFORM_PEAKS * 3 + 1, 0.1f);
  // There are about three peaks to a bucket, so index 7 falls into bucket 2 with its neighbours 6
  // and 8.
  many[7] = 0.9f;
  // The last peak is the odd one beyond three per bucket. It must still reach the final bucket,
  // where 2.0 is clamped to 1.
  many.back() = 2.0f;
  auto reduced = transcripts::sanitize_peaks(many);
  ASSERT_EQ(reduced.size(), transcripts::MAX_WAVEFORM_PEAKS);
  EXPECT_FLOAT_EQ(reduced[2], 0.9f);
  EXPECT_FLOAT_EQ(reduced.back(), 1.0f);
  EXPECT_FLOAT_EQ(reduced[100], 0.1f);
  EXPECT_TRUE(transcripts::sanitize_peaks({}).empty());
}

}  // namespace
