// The records of the program: their written forms and the reading edge cases that matter to the
// settings file, history.json, transcript files, engine replies and the account service.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace {

using records::read_text;
using records::read_value;
using records::write;

// Builds an entry with only the required fields filled in, so the optional ones keep their
// defaults. Seconds count from the Unix epoch: 0 is 1970-01-01T00:00:00Z and 1'700'000'000 ends in
// :20.
HistoryEntry entry_at(std::int64_t seconds, std::uint32_t nanos = 0) {
  HistoryEntry e;
  e.id = "0b5c8a52-4c4e-4b8e-9d7e-3f1f2a9c0d11";
  e.text = "hello";
  e.created_at = records::DateTime{seconds, nanos};
  e.duration_ms = 1500;
  return e;
}

// ---- Settings ----

TEST(SettingsRecord, MinimalObjectTakesTheDefaults) {
  // Only these three keys are required. An absent optional reads as nullopt, while the switches,
  // the hotkey and the provider fall back to set values, so a short settings file still loads.
  auto s = read_text<Settings>(R"({"model_path":"/m.bin","language":"de","threads":4})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->model_path, "/m.bin");
  EXPECT_EQ(s->language, "de");
  EXPECT_EQ(s->threads, 4);
  EXPECT_EQ(s->prompt, std::nullopt);
  EXPECT_EQ(s->input_device, std::nullopt);
  EXPECT_EQ(s->cloud_api_key, std::nullopt);
  EXPECT_TRUE(s->auto_copy);
  EXPECT_TRUE(s->notify_on_done);
  EXPECT_TRUE(s->floating_recorder);
  EXPECT_EQ(s->hotkey, "Ctrl+Alt+Space");
  EXPECT_EQ(s->cloud_provider, "none");
}

// A record can also be read from an array, matched by position. Settings needs at least the first
// four elements, so prompt must hold its place as null here, although the object form may leave it
// out.
TEST(SettingsRecord, ArrayForm) {
  auto four = read_value<Settings>(nlohmann::json::parse(R"(["/m","en",8,null])"));
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->prompt, std::nullopt);
  EXPECT_EQ(four->hotkey, "Ctrl+Alt+Space");
  EXPECT_TRUE(four->floating_recorder);

  // Positions follow the written key order, with cloud_api_key last: after the prompt come
  // auto_copy, notify_on_done, hotkey, input_device, cloud_provider, floating_recorder and the
  // key. Reordering the fields would change what an array means.
  auto full = read_text<Settings>(R"(["/m","en",8,"p",false,false,"Alt+Space","Mic","groq",false,"gsk"])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->prompt, "p");
  EXPECT_FALSE(full->auto_copy);
  EXPECT_EQ(full->input_device, "Mic");
  EXPECT_EQ(full->cloud_provider, "groq");
  EXPECT_EQ(full->cloud_api_key, "gsk");

  // The message names the full count of 11, not the minimum of four. read_value works on parsed
  // JSON, which has no text position, so the "at line … column …" ending that read_text adds is
  // absent.
  EXPECT_EQ(read_value<Settings>(nlohmann::json::parse(R"(["/m","en",8])")).error(),
            "invalid length 3, expected struct Settings with 11 elements");
}

TEST(SettingsRecord, CloudKeyIsReadButNeverWritten) {
  auto s = read_value<Settings>(nlohmann::json::parse(
      R"({"model_path":"/m","language":"en","threads":8,"cloud_api_key":"gsk_secret"})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->cloud_api_key, "gsk_secret");
  // The response carries the settings together with a flag that a key is present, so its receiver
  // can learn that much without getting the key itself.
  SettingsResponse r{*s, true, false, std::nullopt};
  std::string text = write(r);
  // The quotes are part of the search. The reply does contain "has_cloud_api_key", so looking for
  // the bare name would find that key and fail the test.
  EXPECT_EQ(text.find("\"cloud_api_key\""), std::string::npos);
  EXPECT_EQ(text.find("gsk_secret"), std::string::npos);
  // The bare name will do here, because plain settings have no has_cloud_api_key. A key that must
  // outlast a rewrite of this text has to be kept somewhere else.
  EXPECT_EQ(records::write_pretty(*s).find("cloud_api_key"), std::string::npos);
}

// Whole strings are compared, so key order, spacing and escapes are all fixed by this test. The
// compact form has no spaces; the pretty form indents by two and ends without a newline.
TEST(SettingsRecord, WrittenForms) {
  Settings s;
  s.model_path = "/home/u/whisper-models/ggml-large-v3-turbo.bin";
  s.prompt = "Names: \"Ada\"";
  EXPECT_EQ(write(SettingsResponse{s, false, true, "Sign in to start the local engine."}),
            R"({"settings":{"model_path":"/home/u/whisper-models/ggml-large-v3-turbo.bin","language":"en",)"
            R"("threads":8,"prompt":"Names: \"Ada\"","auto_copy":true,"notify_on_done":true,)"
            R"("hotkey":"Ctrl+Alt+Space","input_device":null,"cloud_provider":"none","floating_recorder":true},)"
            R"("has_cloud_api_key":false,"settings_requires_restart":true,)"
            R"("engine_start_error":"Sign in to start the local engine."})");
  EXPECT_EQ(records::write_pretty(s),
            "{\n"
            "  \"model_path\": \"/home/u/whisper-models/ggml-large-v3-turbo.bin\",\n"
            "  \"language\": \"en\",\n"
            "  \"threads\": 8,\n"
            "  \"prompt\": \"Names: \\\"Ada\\\"\",\n"
            "  \"auto_copy\": true,\n"
            "  \"notify_on_done\": true,\n"
            "  \"hotkey\": \"Ctrl+Alt+Space\",\n"
            "  \"input_device\": null,\n"
            "  \"cloud_provider\": \"none\",\n"
            "  \"floating_recorder\": true\n"
            "}");
  // The round trip gives back an equal record because s holds no cloud key. One that was set would
  // come back as nullopt, since the writer leaves it out.
  auto back = read_text<Settings>(records::write_pretty(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// ---- HistoryEntry ----

TEST(HistoryRecord, AbsentAndNullOptionalsReadAlikeAndAreWrittenAsNull) {
  // Entry a spells out a null audio_path and b omits it. Both become nullopt, and the writer then
  // puts out all three optional keys as null, so the written shape does not depend on the input.
  auto a = read_text<HistoryEntry>(
      R"({"id":"x","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7,"audio_path":null})");
  auto b = read_text<HistoryEntry>(R"({"id":"x","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(write(*a),
            R"({"id":"x","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7,)"
            R"("audio_path":null,"waveform":null,"error":null})");
}

// The unknown key comes first and holds a nested array, which the reader has to skip whole before
// it reaches id. Nothing of it is kept, so reading and rewriting a file loses such data.
TEST(HistoryRecord, UnknownKeyIsDroppedOnTheNextWrite) {
  auto e = read_text<HistoryEntry>(
      R"({"speakers":[{"n":1}],"id":"x","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(write(*e).find("speakers"), std::string::npos);
}

// The first four fields are required and the three optionals may be cut off from the end. An
// eighth element is refused even when it is null.
TEST(HistoryRecord, ArrayFormHoldsFourToSevenElements) {
  EXPECT_TRUE(read_text<HistoryEntry>(R"(["x","t","2024-01-02T03:04:05Z",7])"));
  EXPECT_TRUE(read_text<HistoryEntry>(R"(["x","t","2024-01-02T03:04:05Z",7,"/a.flac",[0.5],"e"])"));
  // Column 32 is the closing bracket: the reader learns that the array is too short only when it
  // ends.
  EXPECT_EQ(read_text<HistoryEntry>(R"(["x","t","2024-01-02T03:04:05Z"])").error(),
            "invalid length 3, expected struct HistoryEntry with 7 elements at line 1 column 32");
  EXPECT_FALSE(read_text<HistoryEntry>(R"(["x","t","2024-01-02T03:04:05Z",7,null,null,null,null])"));
}

TEST(HistoryRecord, OneBadEntryFailsTheWholeFileWithItsPosition) {
  std::string file = "[" + write(entry_at(1'700'000'000)) + ",\n" +
                     R"({"id":"y","text":"","created_at":"2024-01-02T03:04:05Z","duration_ms":1.5}])";
  auto r = read_text<std::vector<HistoryEntry>>(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: floating point `1.5`, expected u64 at line 2 column 73");
  // The top level must be an array.
  EXPECT_EQ(read_text<std::vector<HistoryEntry>>(write(entry_at(0))).error(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(HistoryRecord, EntryErrors) {
  // For a bad value the column is that of its last character, and for a missing field that of the
  // closing brace. Keys are matched by case, so "ID" counts as unknown and id as missing. A
  // duplicate is reported at the colon after the second key, before its value is read. 1e39 is a
  // valid JSON number but beyond the largest float, about 3.4e38, hence "invalid value" rather
  // than "invalid type".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ID":"x","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7})",
       "missing field `id` at line 1 column 73"},
      {R"({"id":"x","id":"y","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7})",
       "duplicate field `id` at line 1 column 15"},
      {R"({"id":"x","text":"t","created_at":"yesterday","duration_ms":7})",
       "invalid value: string, expected an RFC 3339 date-time (input contains invalid characters) at line 1 column 45"},
      {R"({"id":"x","text":"t","created_at":1700000000,"duration_ms":7})",
       "invalid type: integer `1700000000`, expected an RFC 3339 date-time at line 1 column 44"},
      {R"({"id":"x","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7,"waveform":[0.1,null]})",
       "invalid type: null, expected f32 at line 1 column 93"},
      {R"({"id":"x","text":"t","created_at":"2024-01-02T03:04:05Z","duration_ms":7,"waveform":[1e39]})",
       "invalid value: floating point `1e39`, expected f32 at line 1 column 89"},
      {R"(5)", "invalid type: integer `5`, expected struct HistoryEntry at line 1 column 1"},
  };
  for (const auto& [in, err] : cases) {
    // All cases share the checks below, so the trace is what tells which input failed.
    SCOPED_TRACE(in);
    auto r = read_text<HistoryEntry>(in);
    // The assertion ends the test if the read succeeds, so error() is not asked of a result that
    // holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err);
  }
}

// 10:00 at +02:00 is 08:00 UTC. Only the instant is kept, so the original offset cannot be
// recovered from the file. A fraction is written when there is one: 500'000'000 ns gives .500, and
// zero gives no fraction at all.
TEST(HistoryRecord, CreatedAtIsConvertedToUtcAndWrittenWithZ) {
  auto e = read_text<HistoryEntry>(
      R"({"id":"x","text":"t","created_at":"2024-03-10T10:00:00+02:00","duration_ms":1})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_NE(write(*e).find(R"("created_at":"2024-03-10T08:00:00Z")"), std::string::npos);
  EXPECT_NE(write(entry_at(1'700'000'000, 500'000'000)).find(R"(.500Z")"), std::string::npos);
  EXPECT_NE(write(entry_at(1'700'000'000)).find(R"(:20Z")"), std::string::npos);
}

// Peaks are written with just enough digits to read back as the same float, so a third becomes
// 0.33333334 and 1.0 becomes 1. JSON has no form for NaN or infinity.
TEST(HistoryRecord, WaveformPeaks) {
  HistoryEntry e = entry_at(0);
  e.waveform = std::vector<float>{0.0f, 0.1f, 1.0f, 1.0e-7f, 0.33333334f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity()};
  std::string text = write(e);
  EXPECT_NE(text.find(R"("waveform":[0,0.1,1,1e-07,0.33333334,0,0])"), std::string::npos) << text;
  // Non-finite peaks are stored as 0, so the file stays readable.
  auto back = read_text<HistoryEntry>(text);
  // Index 5 was NaN and comes back as a plain 0, so the two can no longer be told apart. Index 4
  // is compared exactly because its digits must restore the same float.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->waveform->at(5), 0.0f);
  EXPECT_EQ(back->waveform->at(4), 0.33333334f);
}

// LimitReached writes entry as null next to an error, whereas TranscribeResult has no error key.
TEST(HistoryRecord, OtherReplies) {
  HistoryEntry e = entry_at(0);
  EXPECT_EQ(write(TranscribeResult{e}), R"({"entry":)" + write(e) + "}");
  EXPECT_EQ(write(LimitReached{}), R"({"entry":null,"error":null})");
  EXPECT_EQ(write(LimitReached{std::nullopt, "MIC_SILENT"}), R"({"entry":null,"error":"MIC_SILENT"})");
  // The last number is 2^64 - 1. It must be written as an unsigned integer: a signed type would
  // show -1 and a double would lose the final digits.
  EXPECT_EQ(write(HistoryDiskUsage{1, 2, 3, 4, 18446744073709551615ull}),
            R"({"history_json_bytes":1,"audio_bytes":2,"audio_file_count":3,"total_bytes":4,)"
            R"("disk_free_bytes":18446744073709551615})");
}

// ---- writing rules ----

TEST(WritingRules, StringEscapes) {
  // Strings with a NUL are built with an explicit length, or they would end at it. "a\xff" "b" is
  // split because b is a hex digit and would otherwise join the escape. DEL, the slash and valid
  // multi-byte characters are written as they are; only quotes, backslashes and control characters
  // below 0x20 are escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("\b\t\n\f\r", 5), R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\x99", "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\x99\""},
      // Bytes that are not UTF-8 become U+FFFD so the text stays readable.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(write(in), out);
    auto back = read_text<std::string>(out);
    ASSERT_TRUE(back) << back.error();
    // The case with the invalid byte is left out: it reads back as U+FFFD, so that replacement
    // cannot be undone.
    if (in.find('\xff') == std::string::npos) {
      EXPECT_EQ(*back, in);
    }
  }
}

// A status with several forms is written as one flat object, with kind first and the fields of the
// current form after it. Forms without fields have kind alone.
TEST(WritingRules, StatusRecords) {
  EXPECT_EQ(write(StorageStatus{StorageEncrypted{}}), R"({"kind":"encrypted"})");
  EXPECT_EQ(write(StorageStatus{StorageLocked{"keychain read failed: x"}}),
            R"({"kind":"locked","reason":"keychain read failed: x"})");
  EXPECT_EQ(write(StorageStatus{StorageKeyReplaced{0, "/d/unreadable-1700000000"}}),
            R"({"kind":"key_replaced","moved":0,"folder":"/d/unreadable-1700000000"})");
  // A default-constructed AuthStatus is the checking form, so that is what gets reported until
  // another one is assigned.
  EXPECT_EQ(write(AuthStatus{}), R"({"kind":"checking"})");
  EXPECT_EQ(write(AuthStatus{AuthSignedOut{}}), R"({"kind":"signed_out"})");
  EXPECT_EQ(write(AuthStatus{AuthOffline{}}), R"({"kind":"offline"})");
  EXPECT_EQ(write(AuthStatus{AuthSignedIn{"a@b.c", true}}),
            R"({"kind":"signed_in","email":"a@b.c","local_transcription":true})");
  EXPECT_EQ(write(RecorderStatus{}), R"({"recording_ms":null,"transcribing":false})");
  EXPECT_EQ(write(RecorderStatus{1234, true}), R"({"recording_ms":1234,"transcribing":true})");
  EXPECT_EQ(write(MicStatus{true, false}), R"({"granted":true,"checked":false})");
  EXPECT_EQ(write(ServerStatus{false, 0}), R"({"ready":false,"port":0,"start_error":null,"model_missing":false})");
  EXPECT_EQ(write(ServerStatus{false, 0, "engine stopped", false}),
            R"({"ready":false,"port":0,"start_error":"engine stopped","model_missing":false})");
  EXPECT_EQ(write(ServerStatus{false, 0, std::nullopt, true}),
            R"({"ready":false,"port":0,"start_error":null,"model_missing":true})");
  EXPECT_EQ(write(std::vector<AudioDeviceInfo>{{"0", "Mic", true}}), R"([{"id":"0","name":"Mic","is_default":true}])");
  // An empty list is written as [] and an empty optional as null, also at the top level, so the
  // output is valid JSON in each case.
  EXPECT_EQ(write(std::vector<ModelInfo>{}), "[]");
  EXPECT_EQ(write(std::optional<std::string>{}), "null");
}

TEST(WritingRules, TaggedRecordsReadBack) {
  for (const AuthStatus& a : {AuthStatus{}, AuthStatus{AuthOffline{}}, AuthStatus{AuthSignedIn{"e", true}}}) {
    auto back = read_text<AuthStatus>(write(a));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, a);
  }
  // Both members are present, but kind is not the first, and the read fails. The writer puts it
  // first, so its own output meets this rule.
  EXPECT_FALSE(read_text<StorageStatus>(R"({"reason":"x","kind":"locked"})"));
  EXPECT_FALSE(read_text<StorageStatus>(R"({"kind":"gone"})"));
}

TEST(WritingRules, SetupRecords) {
  // The last field, a string of 64 characters, has no key in the output: it stays inside the
  // program. A new field in this record is therefore not bound to show up in the written form.
  RecommendedModel row{"tiny", "ggml-tiny.bin", 75, "https://h/x", "Tiny", true, "/m/ggml-tiny.bin",
                       std::string(64, 'a')};
  EXPECT_EQ(write(row),
            R"({"id":"tiny","filename":"ggml-tiny.bin","size_mb":75,"url":"https://h/x","label":"Tiny",)"
            R"("installed":true,"installed_path":"/m/ggml-tiny.bin"})");
  // Fields left unset here show their defaults: false for the flags, null for the paths and [] for
  // the recommended list.
  SetupStatus st;
  st.homebrew_install_command = "brew";
  st.whisper_cpp_install_command = "brew install whisper-cpp";
  st.models_dir = "/m";
  st.installed_models = {{"/m/a.bin", "a.bin", 5}};
  EXPECT_EQ(write(st),
            R"({"homebrew_installed":false,"homebrew_path":null,"homebrew_install_command":"brew",)"
            R"("whisper_cpp_install_command":"brew install whisper-cpp","whisper_server_installed":false,)"
            R"("whisper_server_path":null,"models_dir":"/m","installed_models":[{"path":"/m/a.bin",)"
            R"("filename":"a.bin","size_bytes":5}],"recommended":[],"ready":false})");
  EXPECT_EQ(write(DownloadProgress{"tiny", 10, std::nullopt}), R"({"id":"tiny","downloaded":10,"total":null})");
  EXPECT_EQ(write(DownloadComplete{"tiny", "/m/t.bin"}), R"({"id":"tiny","installed_path":"/m/t.bin"})");
  EXPECT_EQ(write(DownloadError{"tiny", "boom"}), R"({"id":"tiny","error":"boom"})");
  // An enum is written as a bare string holding the name of its value, not as a number or an
  // object.
  EXPECT_EQ(write(InstallTarget::homebrew), R"("homebrew")");
}

// ---- transcripts ----

constexpr const char* kTranscript =
    R"({"id":"t1","filename":"a.mp3","language":"en","duration_ms":2500,)"
    R"("created_at":"2024-01-02T03:04:05.123+00:00","engine":"local",)"
    R"("segments":[{"start_ms":0,"end_ms":1300,"text":"hi","words":[{"start_ms":0,"end_ms":500,"text":"hi"}]}]})";

// Unlike in a history entry, created_at is kept as plain text: the +00:00 and the .123 come back
// unchanged and are not turned into a Z form.
TEST(TranscriptRecord, MissingOptionalsAreWrittenAsNull) {
  auto t = read_text<Transcript>(kTranscript);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->created_at, "2024-01-02T03:04:05.123+00:00");
  // The sample already has its keys in written order, so the expected text is the sample without
  // its closing brace, followed by the three null optionals.
  EXPECT_EQ(write(*t), std::string(kTranscript).substr(0, std::string(kTranscript).size() - 1) +
                           R"(,"audio_path":null,"waveform":null,"source_url":null})");
}

TEST(TranscriptRecord, ExtraKeysAreDropped) {
  // kTranscript + 1 skips the opening brace, so the extra keys can be placed in front of the known
  // ones.
  std::string with_extra = std::string(R"({"speakers":[{"id":1}],"from_dictation":false,)") + (kTranscript + 1);
  auto t = read_text<Transcript>(with_extra);
  ASSERT_TRUE(t) << t.error();
  std::string text = write(*t);
  EXPECT_EQ(text.find("speakers"), std::string::npos);
  EXPECT_EQ(text.find("from_dictation"), std::string::npos);
}

TEST(TranscriptRecord, SegmentErrorsFailTheTranscript) {
  // Everything around the segment is valid, so an error can only come from the segment passed in.
  auto with_segment = [](const std::string& seg) {
    return R"({"id":"t","filename":"f","language":"en","duration_ms":1,"created_at":"c","engine":"groq",)"
           R"("segments":[)" + seg + "]}";
  };
  // 4294967296 is 2^32, one more than a u32 can hold, and counts as a bad value; 1.5 counts as a
  // bad type, as it is not rounded. words is required even when empty, and an error inside a word
  // also fails the whole transcript.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"start_ms":0,"end_ms":1,"text":"x"})", "missing field `words`"},
      {R"([0,1,"x"])", "invalid length 3, expected struct Segment with 4 elements"},
      {R"({"start_ms":4294967296,"end_ms":1,"text":"x","words":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"start_ms":1.5,"end_ms":1,"text":"x","words":[]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"start_ms":0,"end_ms":1,"text":"x","words":[[0,1]]})",
       "invalid length 2, expected struct Word with 3 elements"},
  };
  for (const auto& [seg, err] : cases) {
    SCOPED_TRACE(seg);
    auto r = read_text<Transcript>(with_segment(seg));
    ASSERT_FALSE(r);
    // Only the start of the message is compared, because the column shifts with the length of each
    // segment.
    EXPECT_TRUE(r.error().starts_with(err + " at line 1 column ")) << r.error();
  }
  // Array forms may be nested: the transcript and its segment are both given by position. Segments
  // are the seventh element and required, so the six-element array below fails.
  auto arr = read_text<Transcript>(R"(["t","f","en",1,"c","groq",[[0,1,"x",[]]]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->segments.at(0).text, "x");
  EXPECT_FALSE(read_text<Transcript>(R"(["t","f","en",1,"c","groq"])"));
  // The start-up pass reads transcripts from parsed values.
  auto parsed = read_value<Transcript>(nlohmann::json::parse(kTranscript));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, *read_text<Transcript>(kTranscript));
}

// The short form of a transcript replaces the segments with their count and the audio path with a
// yes or no.
TEST(TranscriptRecord, OtherRecords) {
  EXPECT_EQ(write(TranscriptMeta{"t", "f", "en", 1, "c", "groq", 2, true, std::nullopt}),
            R"({"id":"t","filename":"f","language":"en","duration_ms":1,"created_at":"c","engine":"groq",)"
            R"("segment_count":2,"has_audio":true,"source_url":null})");
  EXPECT_EQ(write(TranscriptsDiskUsage{1, 2, 3, 4, 5}),
            R"({"transcripts_json_bytes":1,"audio_bytes":2,"audio_file_count":3,"total_bytes":4,"disk_free_bytes":5})");
  EXPECT_EQ(write(AudioAnalysis{10, {0.5f, 0.25f}}), R"({"duration_ms":10,"peaks":[0.5,0.25]})");
  EXPECT_EQ(write(DownloaderStatus{"2024.12.06", true}), R"({"version":"2024.12.06","updated":true})");
  EXPECT_EQ(write(YoutubeProgress{"job", YoutubeStage::downloading, 0.5f}),
            R"({"job_id":"job","stage":"downloading","fraction":0.5})");
  EXPECT_EQ(write(YoutubeProgress{"job", YoutubeStage::transcribing, std::nullopt}),
            R"({"job_id":"job","stage":"transcribing","fraction":null})");
}

// ---- engine replies ----

TEST(EngineReplies, CloudVerboseReply) {
  // No field of this reply is required. What is absent becomes 0.0 or an empty list, and keys the
  // record does not have, such as x_groq, are skipped.
  auto only_text = read_text<GroqVerboseResponse>(R"({"text":"hello","language":"en","x_groq":{"id":"r"}})");
  ASSERT_TRUE(only_text) << only_text.error();
  EXPECT_EQ(only_text->duration, 0.0);
  EXPECT_TRUE(only_text->segments.empty());
  EXPECT_TRUE(only_text->words.empty());

  // A duration written as the integer 3 is accepted for a floating-point field; the reverse, 1.5
  // for an integer, is refused elsewhere.
  auto full = read_text<GroqVerboseResponse>(
      R"({"duration":3,"segments":[{"id":0,"start":0,"end":1.3,"text":" Hi","tokens":[1,2]}],)"
      R"("words":[{"word":"Hi","start":0.2,"end":0.5}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->duration, 3.0);
  EXPECT_EQ(full->segments.at(0), (GroqSegment{0.0, 1.3, " Hi"}));
  EXPECT_EQ(full->words.at(0), (GroqWord{"Hi", 0.2, 0.5}));

  // With every field defaulted, even an empty array is a valid reply. Three elements are the most
  // it can hold.
  EXPECT_TRUE(read_text<GroqVerboseResponse>("[]"));
  EXPECT_TRUE(read_text<GroqVerboseResponse>("[1.5,[],[]]"));
  EXPECT_FALSE(read_text<GroqVerboseResponse>("[1.5,[],[],1]"));
  // A missing list is empty, but an explicit null is an error: only optional fields accept null.
  // The defaults also stop at the top level, so a segment without its end fails the reply.
  auto null_words = read_text<GroqVerboseResponse>(R"({"words":null})");
  ASSERT_FALSE(null_words);
  EXPECT_EQ(null_words.error(), "invalid type: null, expected a sequence at line 1 column 13");
  EXPECT_EQ(read_text<GroqVerboseResponse>(R"({"segments":[{"start":0,"text":"x"}]})").error(),
            "missing field `end` at line 1 column 35");
}

// Segments here have no words field, so a word list in the reply is skipped like any unknown key.
// The record has two fields, which is why an array of three is refused.
TEST(EngineReplies, LocalVerboseReplySkipsWordLists) {
  auto r = read_text<LocalVerboseResponse>(
      R"({"task":"transcribe","duration":2.5,"segments":[{"start":0,"end":2,"text":"a",)"
      R"("words":[{"word":"a","start":0,"end":1}]}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->duration, 2.5);
  EXPECT_EQ(r->segments.at(0), (LocalSegment{0.0, 2.0, "a"}));
  EXPECT_TRUE(read_text<LocalVerboseResponse>("{}"));
  EXPECT_FALSE(read_text<LocalVerboseResponse>("[0,[],0]"));
}

// ---- account ----

TEST(AccountRecords, TokenReply) {
  auto full = read_text<TokenResponse>(
      R"({"access_token":"a","token_type":"bearer","expires_in":3600,"refresh_token":"r",)"
      R"("user":{"id":"u","email":"e@x","app_metadata":{"provider":"google","local_transcription":true}}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->expires_in, 3600u);
  EXPECT_EQ(full->user.email, "e@x");
  EXPECT_TRUE(full->user.app_metadata.local_transcription);

  // user must be present but may be empty. The email is then "" and local_transcription false, so
  // a reply that does not mention the permission does not grant it.
  auto bare_user = read_text<TokenResponse>(R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{}})");
  ASSERT_TRUE(bare_user) << bare_user.error();
  EXPECT_EQ(bare_user->user.email, "");
  EXPECT_FALSE(bare_user->user.app_metadata.local_transcription);

  // Leaving out email or app_metadata is fine, but null is refused for both, since they have
  // defaults and are not optionals. -1 is an integer out of range for u64, so it gives "invalid
  // value", while 1.5 gives "invalid type".
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":1})", "missing field `user`"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-1,"user":{}})", "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1.5,"user":{}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"email":null}})",
       "invalid type: null, expected a string"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"app_metadata":null}})",
       "invalid type: null, expected struct AppMetadata"},
      {R"(["a","r",1])", "invalid length 3, expected struct TokenResponse with 4 elements"},
  };
  for (const auto& [in, err] : errors) {
    SCOPED_TRACE(in);
    auto r = read_text<TokenResponse>(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(err + " at line 1 column ")) << r.error();
  }
}

TEST(AccountRecords, ErrorReply) {
  EXPECT_EQ(read_text<ErrorResponse>(R"({"msg":"nope"})")->error_code, std::nullopt);
  EXPECT_EQ(read_text<ErrorResponse>(R"({"error_code":null})")->error_code, std::nullopt);
  EXPECT_EQ(read_text<ErrorResponse>(R"({"error_code":"session_not_found","code":403})")->error_code,
            "session_not_found");
  // error_code may be missing from an object, but the array form must hold its one element: a
  // missing trailing optional is not filled in here.
  EXPECT_EQ(read_text<ErrorResponse>("[]").error(),
            "invalid length 0, expected struct ErrorResponse with 1 element at line 1 column 2");
  EXPECT_EQ(read_text<ErrorResponse>(R"(["x"])")->error_code, "x");
}

// verified_at is signed, so a negative time survives the round trip.
TEST(AccountRecords, StoredSession) {
  StoredSession s{"r", "e@x", -5, true};
  EXPECT_EQ(write(s), R"({"refresh_token":"r","email":"e@x","verified_at":-5,"local_transcription":true})");
  EXPECT_EQ(*read_text<StoredSession>(write(s)), s);
  // A stored session without local_transcription still loads and gets false. That is also why the
  // array form accepts three elements, but not two.
  auto old = read_text<StoredSession>(R"({"refresh_token":"r","email":"e","verified_at":1700000000})");
  ASSERT_TRUE(old) << old.error();
  EXPECT_FALSE(old->local_transcription);
  EXPECT_TRUE(read_text<StoredSession>(R"(["r","e",1])"));
  EXPECT_FALSE(read_text<StoredSession>(R"(["r","e"])"));
  // All required fields are there, yet the second email fails the read: neither the first nor the
  // last of two equal keys wins.
  EXPECT_FALSE(read_text<StoredSession>(R"({"refresh_token":"r","email":"e","verified_at":1,"email":"f"})"));
}

}  // namespace
