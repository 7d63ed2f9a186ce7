// Whole-file transcription and read-back: format sniffing, preparation for each engine, and the three
// commands against the stand-in local server and the cloud stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "media/file_transcription.hpp"
#include "fixture.hpp"
#include "store/history.hpp"
#include "ipc/mod.hpp"
#include "platform/process.hpp"
#include "support/cloud_standin.hpp"
#include "support/fake_app.hpp"
#include "support/fake_whisper.hpp"
#include "engines/whisper.hpp"
#include "engines/server.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using files_test::DataFixture;
using files_test::err;
using files_test::read_bytes;
using files_test::run;
using files_test::write_bytes;
namespace fs = std::filesystem;

// Written out here instead of taken from the ipc header, so a change of the wording shows up as a
// failing test.
constexpr std::string_view kNotDropped = "Only files you dropped into the app can be opened";
using support::FakeWhisper;
const std::string& kToken = support::kFakeWhisperToken;


// Each char is converted modulo 256, so "\xff" becomes 255 whether or not char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sniff, FirstMatchingRowDecides) {
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  };
  // Rows with NUL bytes inside give their length, since the text would otherwise end at the first
  // one. "\x20" stands apart from "ftypisom" because a hex escape would take the "f" as another
  // digit. In the frame rows the second byte is three sync bits, two version bits, two layer bits
  // and one more: E2 is 111 00 01 0, layer III, while E8 has version 01 and E0 has layer 00, both
  // reserved.
  const Case cases[] = {
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "wav"},
      {std::string("RIFF\x10\0\0\0WAV", 11), std::nullopt},  // too short for the WAV row
      {std::string("\0\0\0\x20" "ftypisom", 12), "m4a"},
      {"\x1a\x45\xdf\xa3", "webm"},
      {"OggS\0", "ogg"},
      {"fLaC", "flac"},
      {"ID3\x04", "mp3"},
      {"\xff\xf1\x50\x80", "aac"},  // ADTS
      {"\xff\xf9", "aac"},
      {"\xff\xfb\x90\x64", "mp3"},  // MPEG-1 layer III frame, no tag
      {"\xff\xe2", "mp3"},
      {"\xff\xe8", std::nullopt},  // reserved version bits
      {"\xff\xe0", std::nullopt},  // reserved layer
      {"\xff", std::nullopt},
      {"", std::nullopt},
      {"plain text here", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = bytes_of(c.bytes);
    EXPECT_EQ(transcripts::sniff_audio_format(b), c.type) << json(c.bytes).dump(-1, ' ', true);
  }
}

// Extensions are given without the dot. An unknown or empty one falls back to
// application/octet-stream.
TEST(Mime, TableIgnoresAsciiCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"wav", "audio/wav"},         {"MP3", "audio/mpeg"},        {"m4a", "audio/mp4"},
      {"Mp4", "audio/mp4"},         {"aac", "audio/aac"},         {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},         {"opus", "audio/opus"},       {"webm", "audio/webm"},
      {"FLAC", "audio/flac"},       {"mov", "video/quicktime"},   {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},   {"xyz", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [ext, mime] : cases) EXPECT_EQ(transcripts::mime_for_extension(ext), mime) << ext;
}

TEST(DisplayName, LastComponentOrAudioBin) {
  EXPECT_EQ(transcripts::display_filename("/home/u/Talk 1.MP3"), "Talk 1.MP3");
  // A trailing slash leaves the last component empty, so the fallback name is used, as for an
  // empty path.
  EXPECT_EQ(transcripts::display_filename("/home/u/"), "audio.bin");
  EXPECT_EQ(transcripts::display_filename(""), "audio.bin");
}

// Adds generated tones, an optional cloud server and a direct way to run the transcript commands
// to the shared data folder fixture.
class FilesTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    // The two tones differ in rate, channels and format, and neither is 16 kHz, so a local engine
    // test needs a real conversion. If sox fails, the assertion stops SetUp and the test body does
    // not run.
    ASSERT_TRUE(run("sox -n -r 44100 -c 2 -b 16 " + (dir_ / "tone.wav").string() + " synth 1.5 sine 440"));
    ASSERT_TRUE(run("sox -n -r 22050 -c 1 " + (dir_ / "tone.flac").string() + " synth 1 sine 330"));
  }
  void TearDown() override {
    // The cloud configuration outlives a test. It is pointed at an unused port before the server
    // is destroyed, so that the next test can't reach this one's address.
    whisper::CloudConfig c;
    c.base_url = "http://127.0.0.1:" + std::to_string(standin::unused_port());
    whisper::set_cloud_config(c);  // drops the shared client and its kept connections
    cloud_.reset();
    DataFixture::TearDown();
  }

  // The cloud stand-in, chosen as the engine with a key.
  standin::CloudStandIn& use_cloud() {
    // Replaces the server of an earlier call, if there was one. cloud_ owns it, so the returned
    // reference is valid until TearDown.
    cloud_ = std::make_unique<standin::CloudStandIn>();
    const standin::CloudStandIn& server = *cloud_;
    whisper::CloudConfig c;
    c.base_url = server.base_url();
    // Short limits, so that a test whose server doesn't answer fails soon instead of hanging.
    c.connect_timeout = 2'000ms;
    c.request_timeout = 10'000ms;
    c.retry_second = 5ms;
    whisper::set_cloud_config(c);
    // The provider and its key change under one exclusive lock, so no reader sees one without the
    // other.
    std::unique_lock lock(state_->settings_m);
    state_->settings.cloud_provider = "groq";
    state_->settings.cloud_api_key = "gsk_test_key";
    return *cloud_;
  }

  // A copy of a test file under a new name, marked as dropped.
  fs::path dropped(const fs::path& from, const std::string& name) {
    // Copying under a free choice of name lets a test make the name and the content disagree.
    fs::copy_file(from, dir_ / name, fs::copy_options::overwrite_existing);
    drop(dir_ / name);
    return dir_ / name;
  }
  // Like dropped(), but with given content, for files that are empty or no real audio.
  fs::path dropped_bytes(const std::string& name, std::string_view bytes) {
    write_bytes(dir_ / name, bytes);
    drop(dir_ / name);
    return dir_ / name;
  }

  // Runs a command's body directly, without the auth gate, and returns its reply. The lookup and
  // the reply are dereferenced unchecked, so the name must be one of the transcript commands and
  // the command must reply.
  ipc::Reply command(const std::string& name, json args) {
    static const ipc::CommandTable table = [] {
      ipc::CommandTable t;
      ipc::register_transcript_commands(t);
      return t;
    }();
    ipc::Ctx ctx{app_, *state_, {}};
    return *table.find(name)->run(ctx, args);
  }

  FakeApp app_;
  std::unique_ptr<standin::CloudStandIn> cloud_;
};

// Known content decides before the name: MP3 bytes in raw.bin go out as audio.mp3. Without a match
// the extension is used in lower case, so clip.M4A becomes audio.m4a, and with neither the file is
// refused. For the local engine the extension is not enough, because the file has to decode.
TEST_F(FilesTest, PreparationFollowsContentThenExtension) {
  struct Case {
    std::string name;
    std::string bytes;  // empty: the sox tone
    bool cloud;
    std::string result;  // "file_name mime" or the error text
  };
  const std::string wav = read_bytes(dir_ / "tone.wav");
  const Case cases[] = {
      {"song.mp3", wav, true, "audio.wav audio/wav"},  // a WAV under another name stays WAV
      {"song.mp3", wav, false, "audio.wav audio/wav"},
      {"clip.M4A", "unrecognised bytes", true, "audio.m4a audio/mp4"},
      {"movie.mp4", std::string("\0\0\0\x18" "ftypmp42xxxx", 16), true, "audio.m4a audio/mp4"},
      {"noise.xyz", "unrecognised bytes", true, "audio.xyz application/octet-stream"},
      {"raw.bin", "\xff\xfb\x90\x64 frames", true, "audio.mp3 audio/mpeg"},
      {"noext", "unrecognised bytes", true, "Not a supported audio file."},
      {"one", "x", false, "Not a supported audio file."},
      {"empty.mp3", "", true, "empty file"},
      {"noise.xyz", "unrecognised bytes", false, "Not a supported audio file."},  // the decoder decides
  };
  for (const auto& c : cases) {
    // The row's bytes are written as they stand, so empty.mp3 becomes a file of zero bytes.
    write_bytes(dir_ / c.name, c.bytes);
    auto r = transcripts::prepare_audio_for_engine(dir_ / c.name, c.cloud);
    std::string got = r ? r->file_name + " " + r->mime : r.error();
    EXPECT_EQ(got, c.result) << c.name << (c.cloud ? " (cloud)" : " (local)");
    // Output named audio.wav may be a fresh encoding for the local engine, so its bytes are not
    // compared. Any other result must be the file's own bytes, unchanged.
    if (r && r->file_name != "audio.wav") {
      EXPECT_EQ(r->bytes, bytes_of(c.bytes)) << c.name;
    }
  }
  // A file that can't be opened has its own error prefix, apart from the texts for bad content.
  auto missing = transcripts::prepare_audio_for_engine(dir_ / "gone.wav", true);
  EXPECT_TRUE(err(missing).starts_with("open: ")) << err(missing);
}

TEST_F(FilesTest, LocalEngineGetsADecodedWavAndVaultFilesAreDecrypted) {
  auto flac = transcripts::prepare_audio_for_engine(dir_ / "tone.flac", false);
  ASSERT_TRUE(flac) << flac.error();
  EXPECT_EQ(flac->file_name, "audio.wav");
  // A plain WAV header takes 44 bytes, so more than that means there are samples. It also keeps
  // the reads and the subtraction below in range.
  ASSERT_GT(flac->bytes.size(), 44u);
  EXPECT_EQ(std::string(flac->bytes.begin(), flac->bytes.begin() + 4), "RIFF");
  // 1 s at 16 kHz, mono, 16 bits, give or take the resampler's last chunk.
  EXPECT_NEAR(static_cast<double>(flac->bytes.size() - 44), 32'000.0, 1'600.0);

  const std::string flac_bytes = read_bytes(dir_ / "tone.flac");
  // The same file for the cloud is neither decoded nor resampled.
  auto flac_cloud = transcripts::prepare_audio_for_engine(dir_ / "tone.flac", true);
  ASSERT_TRUE(flac_cloud) << flac_cloud.error();
  EXPECT_EQ(flac_cloud->file_name + " " + flac_cloud->mime, "audio.flac audio/flac");
  EXPECT_EQ(flac_cloud->bytes, bytes_of(flac_bytes));

  // A container named .bin is sniffed by its plaintext.
  ASSERT_TRUE(vault::write_file(dir_ / "sealed.bin", std::string_view(flac_bytes)));
  // The name gives no format and the stored bytes are encrypted, so audio.flac can only come from
  // sniffing after decryption.
  auto sealed = transcripts::prepare_audio_for_engine(dir_ / "sealed.bin", true);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->file_name, "audio.flac");
  EXPECT_EQ(sealed->bytes, bytes_of(flac_bytes));
  // Locks the vault again. The same file then fails while being read, and the vault's own text
  // follows the prefix.
  vault::reset_for_tests();
  EXPECT_EQ(err(transcripts::prepare_audio_for_engine(dir_ / "sealed.bin", true)),
            "read failed: " + std::string(vault::kLocked));
}

TEST_F(FilesTest, VerboseWithTheLocalEngineStoresTranscriptCopyAndWaveform) {
  FakeWhisper fake(dir_.path(), json::object());
  // Makes this server the local engine of the state, so it must come before the command.
  fake.publish(*state_);
  // The capitals in the extension matter: the transcript keeps the name as typed, while the saved
  // copy gets ".flac".
  const fs::path src = dropped(dir_ / "tone.flac", "Meeting Notes.FLAC");

  // Two of the peaks lie outside 0 to 1 on purpose: 2.0 is stored as 1.0 and -1.0 as 0.0.
  auto r = command("transcribe_file_verbose",
                   {{"path", src.string()}, {"language", "auto"}, {"peaks", {0.5, 2.0, -1.0, 0.25}}});
  ASSERT_FALSE(r.is_error()) << r.body;
  Transcript t = records::read_text<Transcript>(r.body).value();
  EXPECT_EQ(t.filename, "Meeting Notes.FLAC");
  EXPECT_EQ(t.language, "auto");
  EXPECT_EQ(t.engine, "local");
  // The tone lasts one second; 20 ms are allowed for resampling.
  EXPECT_NEAR(static_cast<double>(t.duration_ms), 1'000.0, 20.0);
  ASSERT_EQ(t.segments.size(), 1u);
  EXPECT_NE(t.segments[0].text.find("rate=16000 channels=1"), std::string::npos) << t.segments[0].text;
  EXPECT_EQ(t.waveform, (std::vector<float>{0.5f, 1.0f, 0.0f, 0.25f}));
  ASSERT_TRUE(t.audio_path);
  EXPECT_EQ(*t.audio_path, (data_ / "uploaded_audio" / (t.id + ".flac")).string());
  // The saved copy is the source file itself, not the 16 kHz WAV made for the engine.
  EXPECT_EQ(read_bytes(*t.audio_path), read_bytes(src));
  // The transcript on disk must equal the reply, or the page would show something else after a
  // reload.
  EXPECT_EQ(transcripts::get_transcript(data_, t.id).value(), t);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Form fields are read by position: the file is at index 0 and the language at index 2.
  EXPECT_EQ(reqs[0]["fields"][0]["filename"], "audio.wav");
  EXPECT_EQ(reqs[0]["fields"][2]["value"], "auto");

  // Null peaks stay null; the saved copy may be transcribed again (it lies in an allowed folder).
  auto again = transcripts::transcribe_file_verbose(*state_, *t.audio_path, "en", std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->waveform);
  // The source is now the saved copy, so its name is the id and not the name of the dropped file.
  EXPECT_EQ(again->filename, t.id + ".flac");
}

TEST_F(FilesTest, VerboseWithTheCloudSendsTheFileAsItIs) {
  standin::CloudStandIn& server = use_cloud();
  // The service gives times in seconds and lists words apart from segments. The transcript holds
  // milliseconds, so 1.5 becomes 1,500, and the word from 0.1 to 0.4 s ends up in its segment as
  // 100 to 400.
  json reply = {{"duration", 1.5},
                {"segments", {{{"start", 0.0}, {"end", 1.5}, {"text", " Hi there"}}}},
                {"words", {{{"word", "Hi"}, {"start", 0.1}, {"end", 0.4}}}}};
  standin::Reply ok;
  ok.body = reply.dump();
  ok.content_type = "application/json";
  server.set_default(ok);
  const fs::path src = dropped(dir_ / "tone.wav", "talk.mp3");  // a WAV under an MP3 name

  auto t = transcripts::transcribe_file_verbose(*state_, src.string(), "de", std::nullopt);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->engine, "groq");
  EXPECT_EQ(t->duration_ms, 1'500u);
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].words, (std::vector<Word>{{100, 400, "Hi"}}));
  // The saved copy keeps the extension of the source's name, while the upload below is named after
  // its content.
  EXPECT_EQ(t->audio_path, (data_ / "uploaded_audio" / (t->id + ".mp3")).string());

  auto q = server.requests_to("/openai/v1/audio/transcriptions");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].field("file")->filename, "audio.wav");
  EXPECT_EQ(q[0].field("file")->content_type, "audio/wav");
  EXPECT_EQ(q[0].field("language")->content, "de");
}

TEST_F(FilesTest, VerboseFailuresKeepNothing) {
  standin::CloudStandIn& server = use_cloud();
  standin::Reply bad;
  bad.status = 500;
  bad.body = "boom";
  server.set_default(bad);
  const fs::path src = dropped(dir_ / "tone.flac", "a.flac");
  auto r = transcripts::transcribe_file_verbose(*state_, src.string(), "en", std::nullopt);
  ASSERT_FALSE(r);
  // The folders themselves must be missing: nothing is written until the engine has answered.
  EXPECT_FALSE(fs::exists(data_ / "transcripts"));
  EXPECT_FALSE(fs::exists(data_ / "uploaded_audio"));

  // Fails while the file is being prepared, before the server matters.
  const fs::path empty = dropped_bytes("empty.wav", "");
  EXPECT_EQ(err(transcripts::transcribe_file_verbose(*state_, empty.string(), "en", std::nullopt)),
            "empty file");
}

TEST_F(FilesTest, PlainTranscriptionGoesToTheHistory) {
  // The test keeps its own pointer to the store to look into the history later. The state is
  // replaced before publish(), which would otherwise set up the engine in the old one.
  auto store = std::make_shared<HistoryStore>(data_ / "history.json", data_ / "audio");
  state_ = AppState::create(nullptr, store, Settings{}, data_);
  // The two replies are for the two transcriptions below, in order. The second is only white
  // space, to stand for a file without speech.
  FakeWhisper fake(dir_.path(), {{"inference", {{{"body", "  hello from the file \n"}}, {{"body", "  \n"}}}}});
  fake.publish(*state_);
  // These bytes are no audio, yet the command succeeds: this path sends the file as it is, with
  // its own name and no decoding.
  const fs::path src = dropped_bytes("voice memo.ogg", std::string(3'000, 'x'));

  auto r = command("transcribe_file", {{"path", src.string()}});
  ASSERT_FALSE(r.is_error()) << r.body;
  auto result = records::read_text<TranscribeResult>(r.body).value();
  // The size is in whole KB, rounded down: 3,000 / 1,024 is 2.9 and shows as 2. The white space
  // around the server's text is trimmed.
  EXPECT_EQ(result.entry.text, "[file: voice memo.ogg \u00b7 2 KB]\n\nhello from the file");
  EXPECT_FALSE(result.entry.audio_path || result.entry.waveform || result.entry.error);
  auto entries = store->entries();
  ASSERT_EQ(entries.size(), 1u);
  // The reply and the stored entry must agree, including the id.
  EXPECT_EQ(entries[0], result.entry);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["fields"][0]["filename"], "voice memo.ogg");
  EXPECT_EQ(reqs[0]["fields"][0]["content_type"], "audio/ogg");  // by extension, not content
  EXPECT_EQ(reqs[0]["fields"][0]["size"], 3'000);

  // The blank reply is empty after trimming, which is an error, and the count below shows that no
  // entry was added for it.
  const fs::path small = dropped_bytes("small.mp3", std::string(1'023, 'y'));
  EXPECT_EQ(err(transcripts::transcribe_file(*state_, small.string())), "empty transcription");
  EXPECT_EQ(store->entries().size(), 1u);
}

TEST_F(FilesTest, ReadAudioBytesAnswersRawDecryptedBytes) {
  const std::string plain = read_bytes(dir_ / "tone.wav");
  fs::create_directories(data_ / "audio");
  ASSERT_TRUE(vault::write_file(data_ / "audio" / "rec.wav", std::string_view(plain)));
  // Shows that the file on disk is really encrypted, so getting the plain bytes back means that
  // the command decrypted them.
  ASSERT_TRUE(vault::is_vault_file(data_ / "audio" / "rec.wav"));

  // The file was not dropped; it is readable because it lies in the recordings folder.
  auto r = command("read_audio_bytes", {{"path", (data_ / "audio" / "rec.wav").string()}});
  ASSERT_FALSE(r.is_error()) << r.body;
  EXPECT_EQ(r, ipc::Reply::bytes(plain));

  // While locked, the vault's own text comes back unchanged.
  vault::reset_for_tests();
  EXPECT_EQ(command("read_audio_bytes", {{"path", (data_ / "audio" / "rec.wav").string()}}),
            ipc::Reply::error(std::string(vault::kLocked)));
}

TEST_F(FilesTest, PathsThatWereNotDroppedAreRefusedBeforeAnythingHappens) {
  write_bytes(dir_ / "secret.wav", read_bytes(dir_ / "tone.wav"));
  // A folder with an audio file's name, inside a place where files are allowed: the location alone
  // must not be enough.
  fs::create_directories(data_ / "uploaded_audio" / "folder.wav");
  // An existing file that was not dropped, a missing one, a folder, and a path that starts in an
  // allowed folder but climbs out with "..". They share one answer, so the page can't tell whether
  // a refused file exists.
  const std::string paths[] = {(dir_ / "secret.wav").string(), (dir_ / "missing.wav").string(),
                               (data_ / "uploaded_audio" / "folder.wav").string(),
                               (data_ / "uploaded_audio" / ".." / ".." / "secret.wav").string()};
  for (const auto& p : paths) {
    for (const char* cmd : {"read_audio_bytes", "transcribe_file"}) {
      EXPECT_EQ(command(cmd, {{"path", p}}), ipc::Reply::error(std::string(kNotDropped))) << cmd << " " << p;
    }
    EXPECT_EQ(command("transcribe_file_verbose", {{"path", p}, {"language", "en"}, {"peaks", nullptr}}),
              ipc::Reply::error(std::string(kNotDropped)))
        << p;
  }
  // A refused path must stop the command before it stores anything.
  EXPECT_FALSE(fs::exists(data_ / "transcripts"));
}

TEST_F(FilesTest, FilesAboveTheWholeReadLimitAreRefusedWithAClearText) {
  const fs::path big = dir_ / "huge.wav";
  write_bytes(big, "RIFF\0\0\0\0WAVE");
  // One byte over the limit, the smallest size that must be refused.
  fs::resize_file(big, transcripts::MAX_WHOLE_FILE_BYTES + 1);  // sparse: nothing is written
  // Dropped, so that the size check is reached and not the refusal of the path.
  drop(big);
  // Four callers meet the same limit. Reading bytes and copying the source pass this text on
  // alone, while the two transcription paths put "read failed: " in front.
  const std::string text = "read " + big.string() + ": the file is larger than 1 GB";
  EXPECT_EQ(command("read_audio_bytes", {{"path", big.string()}}), ipc::Reply::error(text));
  EXPECT_EQ(err(transcripts::transcribe_file(*state_, big.string())), "read failed: " + text);
  EXPECT_EQ(err(transcripts::prepare_audio_for_engine(big, true)), "read failed: " + text);
  EXPECT_EQ(err(transcripts::copy_source_audio(data_, "0f8fad5b-d9cb-469f-a165-70867728950e", big)), text);
}

}  // namespace
