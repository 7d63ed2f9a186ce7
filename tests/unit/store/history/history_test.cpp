/*
 * Tests the dictation history store through real files in a temporary folder. The shared fixture
 * supplies a vault with a fixed key, a log capture and helpers that open a store or decrypt the
 * saved list without going through one, so what is in memory can be checked against what is on
 * disk. A typical test opens a store, changes entries through it or through the free functions in
 * `history`, then compares the list, the JSON file, the recordings folder and the log. Deferred
 * saves have to be waited for before the disk is read. The later tests cover paging, background
 * loading, the exact saved bytes, relocation and concurrent use.
 */
#include "store/history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include "platform/log.hpp"
#include "records/records.hpp"
#include "support/read_only_dir.hpp"
#include "support/temp_dir.hpp"
#include "unit/records/writer_cases.hpp"

namespace fs = std::filesystem;

namespace {

// Static initialization makes this call, ahead of the test bodies. The result is not read here,
// hence the attribute.
[[maybe_unused]] const bool kReadOnlyDirs = ReadOnlyDir::prepare();  // before any thread starts

using test_files::put;
using test_files::slurp;

// Key byte i is seed * 7 + i, cut to eight bits: seed 3 gives 21 to 52, seed 9 gives 63 to 94. The
// same seed gives the same key again, so separately built vaults can read each other's files,
// while another seed gives a vault that cannot.
vault::Vault test_vault(std::uint8_t seed = 3) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return vault::Vault::with_key(key);
}

// GoogleTest builds a new fixture for each test, so no test sees another's files, key object or
// captured log.
class History : public ::testing::Test {
 protected:
  TempDir tmp;
  // The paths are initialized from the members above them, so the order tmp, data, then file and
  // audio has to stay.
  fs::path data = tmp / "data";
  fs::path file = data / "history.json";
  fs::path audio = data / "audio";
  vault::Vault v = test_vault();
  diag::Capture log;

  // The recordings folder is left out on purpose: creating it is the store's job, which the first
  // test checks.
  void SetUp() override { fs::create_directories(data); }

  // Each call builds a new store over the same two paths, so opening a second one shows what the
  // first has really written. The vault is a parameter so that a test can pass one without the
  // key.
  std::unique_ptr<HistoryStore> open(vault::Vault with) {
    return std::make_unique<HistoryStore>(file, audio, std::move(with));
  }
  std::unique_ptr<HistoryStore> open() { return open(v); }

  // Reads the file past the store, so a wrong list in memory cannot hide a wrong file. Fatal
  // assertions need a void function, so a failure is recorded with EXPECT and an empty list is
  // returned for the caller to go on with.
  std::vector<HistoryEntry> on_disk() {
    auto text = v.read_text(file);
    EXPECT_TRUE(text) << text.error();
    auto list = records::read_text<std::vector<HistoryEntry>>(text.value_or("[]"));
    EXPECT_TRUE(list) << list.error();
    return list.value_or(std::vector<HistoryEntry>{});
  }

  // Writes the audio file and returns an entry pointing to it, but does not insert it. The name
  // serves as id and file stem: "r1" gives id r1 and audio/r1.flac.
  HistoryEntry recording(const std::string& name, std::string text = "hello") {
    fs::path p = audio / (name + ".flac");
    put(p, "fLaC" + name);
    HistoryEntry e = history::new_entry(std::move(text), 1200);
    e.id = name;
    e.audio_path = p.string();
    return e;
  }
};

// --- loading ---

TEST_F(History, FirstStartIsEmptyAndTheFirstEntryCreatesAContainer) {
  auto store = open();
  EXPECT_TRUE(store->save_allowed());
  EXPECT_TRUE(history::get_history(*store).empty());
  EXPECT_TRUE(fs::is_directory(audio));
  // Opening makes the folder but writes no history; the file first appears with the insert below.
  EXPECT_FALSE(fs::exists(file));

  HistoryEntry e = history::new_entry("first words", 900);
  history_insert_front(*store, e);

  EXPECT_TRUE(vault::is_vault_file(file));
  EXPECT_EQ(on_disk(), std::vector<HistoryEntry>{e});
  // A second store reads the file while the first is still open, which shows that the insert had
  // already saved it.
  EXPECT_EQ(open()->entries(), std::vector<HistoryEntry>{e});
  EXPECT_EQ(log.lines().size(), 0u);
}

// Bare JSON outside a container is accepted as input, and saving stays allowed, in contrast to the
// unreadable files below.
TEST_F(History, PlainHistoryOfAnOlderVersionIsRead) {
  put(file, R"([{"id":"a","text":"t","created_at":"2024-05-01T10:00:00+02:00","duration_ms":5}])");
  auto store = open();
  ASSERT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(store->entries()[0].id, "a");
  EXPECT_TRUE(store->save_allowed());
}

struct UnreadableCase {
  // Becomes the last part of the test name through the generator at the end of the instantiation,
  // so it must be unique and made of letters, digits or underscores.
  const char* name;
  // Arranges an existing history.json (or something in its place) that cannot be read.
  void (*arrange)(const fs::path& file, const vault::Vault& v);
  // True opens the store with a default-constructed vault in place of the fixture's keyed one.
  bool locked_vault;
};

class UnreadableHistory : public History, public ::testing::WithParamInterface<UnreadableCase> {};

// Covers the rule that a history which exists but cannot be read blocks saving for the life of the
// store, so that an empty list never replaces data that might still be recovered.
TEST_P(UnreadableHistory, IsNeverOverwritten) {
  const UnreadableCase& c = GetParam();
  c.arrange(file, v);
  // The overload with an error code is needed for the link loop: history.json points to itself
  // there, and the throwing overload would end the test. It yields false, as it does for the
  // folder.
  std::error_code ec;
  const bool was_file = fs::is_regular_file(file, ec);
  // Taken before the store opens, so that a change made by the constructor would show as well. A
  // folder or a link loop has no bytes to compare.
  const std::string before = was_file ? slurp(file) : "";

  auto store = open(c.locked_vault ? vault::Vault() : v);
  EXPECT_FALSE(store->save_allowed());
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(log.count("[history] not saving until history can be read: "), 1u);

  // The run goes on in memory, but nothing reaches the file, not even the save at exit.
  store->insert_front(history::new_entry("new", 1));
  EXPECT_EQ(store->entries().size(), 1u);
  // An explicit save must be held back just like the one the insert would cause.
  store->save();
  if (was_file) {
    EXPECT_EQ(slurp(file), before);
  }
  EXPECT_FALSE(fs::exists(data / "history.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableHistory,
    ::testing::Values(
        UnreadableCase{"DamagedContainer",
                       [](const fs::path& f, const vault::Vault&) { put(f, "VCR1 this is no container at all!!"); },
                       false},
        UnreadableCase{"ContainerWhileLocked",
                       [](const fs::path& f, const vault::Vault& v) {
                         // The content is a valid empty list under the right key, so the locked
                         // vault is the sole reason it cannot be read.
                         ASSERT_TRUE(v.write_file(f, vault::Bytes{'[', ']'}));
                       },
                       true},
        UnreadableCase{"ContainerOfAnotherKey",
                       [](const fs::path& f, const vault::Vault&) {
                         // Seed 9 makes a different key from the fixture's seed 3, so the
                         // container is intact but does not open.
                         ASSERT_TRUE(test_vault(9).write_file(f, vault::Bytes{'[', ']'}));
                       },
                       false},
        UnreadableCase{"NotJson", [](const fs::path& f, const vault::Vault&) { put(f, "[{\"id\": oops"); }, false},
        UnreadableCase{"NotAList",
                       [](const fs::path& f, const vault::Vault& v) {
                         // Decrypts and parses, but the top level is an object where a list is
                         // expected.
                         ASSERT_TRUE(v.write_file(f, vault::Bytes{'{', '}'}));
                       },
                       false},
        UnreadableCase{"FractionalDuration",
                       [](const fs::path& f, const vault::Vault&) {
                         // One bad field is enough to make the whole file unreadable. Dropping
                         // just that entry would lose it at the next save.
                         put(f, R"([{"id":"a","text":"","created_at":"2024-05-01T10:00:00Z","duration_ms":1.5}])");
                       },
                       false},
        UnreadableCase{"NotUtf8", [](const fs::path& f, const vault::Vault&) { put(f, "[\"\xFF\"]"); }, false},
        UnreadableCase{"FolderInItsPlace",
                       [](const fs::path& f, const vault::Vault&) { fs::create_directories(f / "x"); }, false},
        UnreadableCase{"LinkLoop",
                       [](const fs::path& f, const vault::Vault&) { fs::create_symlink(f.filename(), f); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With a plain file as its parent, history.json cannot exist, so this counts as a first start:
// saving is allowed and nothing is logged. A folder in the file's own place is treated as
// unreadable instead.
TEST_F(History, AParentThatIsAFileCountsAsNoHistory) {
  put(tmp / "plainfile", "x");
  HistoryStore store(tmp / "plainfile" / "history.json", audio, v);
  EXPECT_TRUE(store.save_allowed());
  EXPECT_EQ(log.lines().size(), 0u);
}

// The ".writing" part before the extension marks a recording that was not finished. Finished files
// stay even though no entry refers to them, as c and d show.
TEST_F(History, LeftoversOfInterruptedRecordingsAreRemoved) {
  put(audio / "a.writing.flac", "x");
  put(audio / "b.writing.wav", "x");
  put(audio / "c.flac", "x");
  put(audio / "d.wav", "x");
  // The returned store is dropped at the end of this statement, so the clean-up has to be done by
  // then.
  open();
  EXPECT_FALSE(fs::exists(audio / "a.writing.flac"));
  EXPECT_FALSE(fs::exists(audio / "b.writing.wav"));
  EXPECT_TRUE(fs::exists(audio / "c.flac"));
  EXPECT_TRUE(fs::exists(audio / "d.wav"));
}

// --- entries ---

TEST_F(History, NewAndAddedEntries) {
  HistoryEntry fresh = history::new_entry("text", 42);
  // The id has the text form of a version 4 UUID: 32 hex digits and 4 hyphens make 36 characters,
  // and the version digit follows 8 + 1 + 4 + 1 = 14 others.
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.id[14], '4');
  EXPECT_EQ(fresh.duration_ms, 42u);
  EXPECT_FALSE(fresh.audio_path || fresh.waveform || fresh.error);

  auto store = open();
  // Neither recording exists on disk here: adding an entry notes the path without asking for the
  // file.
  auto ok = history::add_entry(*store, "id-1", audio / "id-1.flac", 1000, std::vector<float>{0.5f}, "said this");
  auto failed = history::add_entry(*store, "id-2", audio / "id-2.flac", 2000, std::nullopt,
                                   std::unexpected(std::string(history::kInterrupted)));
  EXPECT_EQ(ok.text, "said this");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.audio_path, (audio / "id-1.flac").string());
  // A failed outcome still makes an entry, with empty text and the error beside it, so the
  // recording is not lost from the list.
  EXPECT_EQ(failed.text, "");
  EXPECT_EQ(failed.error, std::string(history::kInterrupted));

  auto list = store->entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "id-2");  // newest first
  EXPECT_EQ(list[1].id, "id-1");
  EXPECT_EQ(on_disk(), list);
}

TEST_F(History, UpdateKeepsAnEarlierTextAgainstAFailedRetry) {
  auto store = open();
  HistoryEntry with_text = history::new_entry("kept", 1);
  HistoryEntry placeholder = history::new_entry("", 1);
  placeholder.error = std::string(history::kInterrupted);
  store->insert_front(with_text);
  store->insert_front(placeholder);

  // The entry already has text, so the failure is dropped altogether: the text stays and no error
  // is set.
  auto a = history::update_entry(*store, with_text.id, std::unexpected(std::string("boom")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "kept");
  EXPECT_FALSE(a->error);

  // Without a text to protect, the new error replaces the old one.
  auto b = history::update_entry(*store, placeholder.id, std::unexpected(std::string("Groq said no")));
  EXPECT_EQ(b->error, std::string("Groq said no"));

  // A success stores the text and clears the error left by the attempts before it.
  auto c = history::update_entry(*store, placeholder.id, history::Outcome("finally"));
  EXPECT_EQ(c->text, "finally");
  EXPECT_FALSE(c->error);
  EXPECT_EQ(store->get_entry(placeholder.id), c);

  // An unknown id gives an empty result and does not add an entry.
  EXPECT_FALSE(history::update_entry(*store, "missing", history::Outcome("x")));
}

// --- delete and clear ---

TEST_F(History, DeleteRemovesTheEntryAndItsRecording) {
  auto store = open();
  HistoryEntry e = recording("r1");
  store->insert_front(e);

  // The result has two levels: true or false says whether the id was found, and an error means the
  // change could not be saved.
  EXPECT_EQ(history::delete_entry(*store, "r1"), true);
  EXPECT_FALSE(fs::exists(audio / "r1.flac"));
  EXPECT_TRUE(store->entries().empty());
  EXPECT_TRUE(on_disk().empty());
  EXPECT_EQ(history::delete_entry(*store, "r1"), false);
}

// An entry's path comes from a file and may point anywhere, so removing the entry must not delete
// whatever the path names.
TEST_F(History, OnlyRecordingsInsideTheRecordingsFolderAreDeleted) {
  auto store = open();
  const fs::path outside = tmp / "precious.flac";
  put(outside, "keep me");
  // The link sits inside the recordings folder but leads out of it; neither the link nor its
  // target may go.
  fs::create_symlink(outside, audio / "link.flac");
  put(data / "settings.json", "{}");

  struct Case {
    const char* id;
    std::string audio_path;
  };
  // "dotdot" begins with the recordings folder as text yet resolves to data/settings.json, so
  // comparing prefixes would not be enough. The others name a file outside, the folder itself and
  // a path that is not absolute.
  const std::vector<Case> cases = {
      {"outside", outside.string()},
      {"link", (audio / "link.flac").string()},
      {"dotdot", (audio / ".." / "settings.json").string()},
      {"folder", audio.string()},
      {"relative", "precious.flac"},
  };
  for (const auto& c : cases) {
    HistoryEntry e = history::new_entry("t", 1);
    e.id = c.id;
    e.audio_path = c.audio_path;
    store->insert_front(e);
  }
  // Refusing to delete the file does not keep the entry: each removal still answers true.
  for (const auto& c : cases) EXPECT_EQ(store->remove(c.id), true) << c.id;

  EXPECT_EQ(slurp(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(audio / "link.flac"));
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  EXPECT_TRUE(fs::is_directory(audio));
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(History, ClearEmptiesTheListEvenWhenRecordingsAreGone) {
  auto store = open();
  store->insert_front(recording("a"));
  store->insert_front(recording("b"));
  HistoryEntry gone = recording("c");
  // The entry goes in with its file already missing. Clearing must not take that for a failure.
  fs::remove(audio / "c.flac");
  store->insert_front(gone);
  const fs::path outside = tmp / "mine.wav";
  put(outside, "x");
  HistoryEntry foreign = history::new_entry("t", 1);
  foreign.audio_path = outside.string();
  store->insert_front(foreign);

  ASSERT_TRUE(history::clear_history(*store).has_value());

  EXPECT_TRUE(store->entries().empty());
  EXPECT_TRUE(on_disk().empty());
  EXPECT_FALSE(fs::exists(audio / "a.flac"));
  EXPECT_FALSE(fs::exists(audio / "b.flac"));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(History, OwnedRecordingResolvesToTheCanonicalPath) {
  auto store = open();
  put(audio / "x.flac", "fLaC");
  // The path would reduce to audio/x.flac as text, but on disk it cannot be walked while "sub" is
  // missing, so it is not accepted. Once the folder exists, the same string resolves.
  EXPECT_FALSE(store->owned_recording((audio / "sub" / ".." / "x.flac").string()));  // no "sub" yet
  fs::create_directories(audio / "sub");
  auto owned = store->owned_recording((audio / "sub" / ".." / "x.flac").string());
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, fs::canonical(audio / "x.flac"));
  EXPECT_FALSE(store->owned_recording((audio / "missing.flac").string()));
}

// --- paths, sharing, disk usage ---

TEST_F(History, AudioPathAndShareFollowTheEntry) {
  auto store = open();
  store->insert_front(recording("r"));
  HistoryEntry bare = history::new_entry("no audio", 1);
  store->insert_front(bare);

  std::vector<fs::path> revealed;
  // Stands in for the file manager and notes each path it is asked to show.
  history::RevealFn reveal = [&](const fs::path& p) -> std::expected<void, std::string> {
    revealed.push_back(p);
    return {};
  };

  EXPECT_EQ(history::get_entry_audio_path(*store, "r"), (audio / "r.flac").string());
  EXPECT_FALSE(history::get_entry_audio_path(*store, bare.id));
  EXPECT_FALSE(history::get_entry_audio_path(*store, "unknown"));

  EXPECT_TRUE(history::share_entry_audio(*store, "r", reveal));
  EXPECT_EQ(revealed, std::vector<fs::path>{audio / "r.flac"});
  EXPECT_EQ(history::share_entry_audio(*store, "unknown", reveal).error(), "This dictation no longer exists.");
  EXPECT_EQ(history::share_entry_audio(*store, bare.id, reveal).error(), "This dictation has no saved audio.");

  fs::remove(audio / "r.flac");
  // The path lookup repeats what the entry says without looking at the disk; sharing does look,
  // and so reports the missing file.
  EXPECT_EQ(history::get_entry_audio_path(*store, "r"), (audio / "r.flac").string());
  EXPECT_EQ(history::share_entry_audio(*store, "r", reveal).error(),
            "The audio file is missing. It may have been moved or deleted.");

  // The file has to be back, or sharing would stop at the missing-file check and never reach the
  // callback, whose message is passed on unchanged.
  put(audio / "r.flac", "back");
  history::RevealFn failing = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Couldn't show the file: no file manager"));
  };
  EXPECT_EQ(history::share_entry_audio(*store, "r", failing).error(), "Couldn't show the file: no file manager");
}

TEST_F(History, DiskUsageCountsRecordingsFromTheFolderNotTheList) {
  auto store = open();
  // Just these two files count: 100 + 20 = 120 bytes. Left out are the unfinished recording, the
  // text file, the upper-case extension and the directory named like a recording.
  put(audio / "a.flac", std::string(100, 'a'));
  put(audio / "old.wav", std::string(20, 'w'));
  put(audio / "x.writing.flac", std::string(1000, 'x'));
  put(audio / "notes.txt", std::string(1000, 'n'));
  put(audio / "X.FLAC", std::string(1000, 'X'));
  fs::create_directories(audio / "dir.flac");

  HistoryDiskUsage before = history::get_history_disk_usage(*store, data);
  EXPECT_EQ(before.history_json_bytes, 0u);
  EXPECT_EQ(before.audio_bytes, 120u);
  EXPECT_EQ(before.audio_file_count, 2u);
  EXPECT_EQ(before.total_bytes, 120u);
  EXPECT_GT(before.disk_free_bytes, 0u);

  store->insert_front(history::new_entry("t", 1));
  HistoryDiskUsage after = history::get_history_disk_usage(*store, data);
  // The size is that of the file as it lies on disk, not of the JSON text inside the container.
  EXPECT_EQ(after.history_json_bytes, fs::file_size(file));
  EXPECT_EQ(after.total_bytes, after.history_json_bytes + 120u);

  // Folders that do not exist count as zero bytes and are not an error.
  HistoryDiskUsage nowhere = history::disk_usage(tmp / "missing" / "data", tmp / "missing" / "audio");
  EXPECT_EQ(nowhere.total_bytes, 0u);
}

// The running count and a fresh listing agree after every kind of change, including files the store did
// not make (a stray recording) and changes made while it had not listed the folder yet.
TEST_F(History, DiskUsageFollowsChangesAndAgreesWithAFullListing) {
  auto store = open();
  // Compares the figures the store keeps with a listing made from scratch; the step name tells
  // which change made them differ.
  auto agree = [&](const char* step) {
    HistoryDiskUsage kept = history::get_history_disk_usage(*store, data);
    HistoryDiskUsage listed = history::disk_usage(data, audio);
    kept.disk_free_bytes = listed.disk_free_bytes = 0;  // the volume is shared with everything else
    EXPECT_EQ(kept, listed) << step;
  };
  store->insert_front(recording("before-listing"));
  // Put there behind the store's back before the first usage query, so that first listing has to
  // pick it up.
  put(audio / "stray.wav", std::string(33, 's'));
  agree("first listing");

  // The steps run in order on one store and build on each other: the delete needs the "a" inserted
  // first.
  const struct {
    const char* step;
    std::function<void()> change;
  } steps[] = {
      {"insert", [&] { store->insert_front(recording("a")); }},
      {"insert soon", [&] { store->insert_front_saving_soon(recording("b")); }},
      {"insert without audio", [&] { store->insert_front(history::new_entry("typed", 1)); }},
      {"insert of a missing file", [&] {
         // The helper creates the file, so it is removed again before the insert. An entry without
         // a file must not raise the count.
         HistoryEntry e = recording("gone");
         fs::remove(audio / "gone.flac");
         store->insert_front(e);
       }},
      {"update", [&] { store->update_entry("a", history::Outcome("new text")); }},
      {"delete", [&] { ASSERT_EQ(store->remove("a"), true); }},
      {"delete of an unknown id", [&] { ASSERT_EQ(store->remove("nobody"), false); }},
      {"clear", [&] { ASSERT_TRUE(store->clear().has_value()); }},
      {"insert after clear", [&] { store->insert_front(recording("c")); }},
  };
  for (const auto& s : steps) {
    s.change();
    agree(s.step);
  }
  store->wait_for_saves();
  // The clear removed the recordings that had entries; stray.wav has none and stays.
  EXPECT_EQ(history::get_history_disk_usage(*store, data).audio_file_count, 2u);  // c.flac and stray.wav
}

// A change that cannot be saved is never presented as kept: a delete or a clear is undone and answered
// with the error, an added entry stays in the list and the failure is announced; once saving works again
// the next save makes the file match the list.
TEST_F(History, ChangesThatCannotBeSavedAreReportedAndUndone) {
  auto store = open();
  std::vector<std::string> announced;
  std::mutex m;
  // The listener and the checks below take the same lock, so it does not matter which thread
  // announces a failure.
  store->set_save_failure_listener([&](const std::string& e) {
    std::lock_guard lock(m);
    announced.push_back(e);
  });
  store->insert_front(recording("one"));
  store->insert_front(recording("two"));
  store->insert_front(recording("three"));
  const auto before = store->entries();
  ASSERT_EQ(on_disk(), before);

  // From here on nothing can be saved into the data folder, until the release further down.
  ReadOnlyDir read_only(data);
  if (!read_only.ok()) GTEST_SKIP() << "this system cannot make a folder read-only for the test";

  auto removed = history::delete_entry(*store, "two");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().starts_with("Couldn't save the history: ")) << removed.error();
  EXPECT_EQ(store->entries(), before);  // back in its place
  // The recording has to outlive a failed delete, or the entry put back would point to nothing.
  // The file may therefore go only after the save has succeeded.
  EXPECT_TRUE(fs::exists(audio / "two.flac"));

  auto cleared = history::clear_history(*store);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(store->entries(), before);
  EXPECT_TRUE(fs::exists(audio / "one.flac"));

  HistoryEntry added = history::new_entry("said while the disk was full", 10);
  store->insert_front_saving_soon(added);
  store->wait_for_saves();
  // Unlike the delete and the clear, a failed insert is not rolled back: what the user said stays
  // in memory for a later save.
  EXPECT_EQ(store->entries().front(), added);
  {
    std::lock_guard lock(m);
    ASSERT_EQ(announced.size(), 3u);  // the delete, the clear and the added entry
    for (const auto& a : announced) EXPECT_TRUE(a.starts_with("Couldn't save the history: ")) << a;
  }
  EXPECT_EQ(on_disk(), before);

  read_only.release();
  // One save is enough to catch up: it writes the whole list, including the entry that failed
  // earlier.
  store->save();
  EXPECT_EQ(on_disk(), store->entries());
  EXPECT_EQ(open()->entries(), store->entries());
}

// A store that reads its file in the background answers as if it had read it in its constructor.
TEST_F(History, BackgroundLoadIsWaitedForByEveryOperation) {
  auto first = open();
  for (int i = 0; i < 50; ++i) first->insert_front(recording("r" + std::to_string(i)));
  const auto list = first->entries();
  // The first store is gone before the next one opens, so the list can come from nowhere but the
  // file.
  first.reset();

  HistoryStore store(file, audio, HistoryStore::LoadInBackground{}, v);
  EXPECT_EQ(store.get_entry("r49"), list.front());  // the first call already sees the whole list
  EXPECT_EQ(store.entries(), list);
  EXPECT_TRUE(store.save_allowed());
  EXPECT_EQ(store.remove("r0"), true);
  // Read straight after the removal with no wait: 50 - 1 = 49 entries. Removing before the load
  // was complete would have written a shorter list.
  EXPECT_EQ(on_disk().size(), 49u);
}

// Pages are cut from the list as it was at the first page, in whatever order they are asked for: changes in
// between neither shift them (an entry twice or never) nor show up in them; once all of it was read, or
// after a clear, a read starts from the list as it is.
TEST_F(History, PagesHoldTheListAsItWasAtTheFirstPage) {
  auto store = open();
  // Newest first gives r9 down to r0: the first page of four holds r9 to r6, the second r5 to r2,
  // the last r1 and r0.
  for (int i = 0; i < 10; ++i) store->insert_front(recording("r" + std::to_string(i)));
  const auto before = store->entries();
  auto ids = [](const std::vector<HistoryEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  };

  HistoryPage first = store->page(0, 4);
  EXPECT_EQ(first.total, 10u);
  EXPECT_EQ(first.entries, std::vector<HistoryEntry>(before.begin(), before.begin() + 4));
  // In the live list this insert shifts all entries by one, so a second page cut from there would
  // begin with r6 again.
  store->insert_front(recording("new"));
  ASSERT_EQ(store->remove("r3"), true);  // on the next page of the copy
  (void)store->update_entry("r2", std::string("changed"));
  // Pages asked for ahead may be cut in any order.
  HistoryPage last = store->page(8, 100);
  // Must still hold the removed r3 and the old text of r2. It is also the last part of the copy to
  // be handed out, which ends the copy.
  HistoryPage second = store->page(4, 4);
  EXPECT_EQ(second.total, 10u);
  EXPECT_EQ(second.entries, std::vector<HistoryEntry>(before.begin() + 4, before.begin() + 8));
  EXPECT_EQ(last.entries, std::vector<HistoryEntry>(before.begin() + 8, before.end()));

  // Once all of the copy was handed out it went: the next read sees the list as it is now.
  HistoryPage now = store->page(0, 100);
  // One added and one removed make 10 again, so the total alone cannot tell the new list from the
  // old; the ids and the front entry do.
  EXPECT_EQ(now.total, 10u);
  EXPECT_EQ(ids(now.entries), ids(store->entries()));
  EXPECT_EQ(now.entries.front().id, "new");
  // An offset past the end gives no entries but still the true total.
  EXPECT_EQ(store->page(50, 10), (HistoryPage{{}, 10}));

  (void)store->page(0, 2);
  // The read begun above has taken just 2 entries, so its copy is still held when the clear comes.
  // The next page must see the empty list, not the rest of the copy.
  ASSERT_TRUE(store->clear());
  EXPECT_EQ(store->page(2, 2), (HistoryPage{{}, 0}));
}

// A store whose reader still encodes the entries' texts can be dropped at once: the reader stops early and
// the store waits for it.
TEST_F(History, AStoreStillEncodingInTheBackgroundCanBeDroppedAtOnce) {
  // The list is long so that the background work is likely still going when a store is dropped.
  std::vector<HistoryEntry> list;
  for (int i = 0; i < 5000; ++i) list.push_back(history::new_entry("entry " + std::to_string(i), 1));
  const std::string text = records::write(list);
  ASSERT_TRUE(v.write_file(file, vault::Bytes(text.begin(), text.end())));
  for (int round = 0; round < 5; ++round) {
    auto store = std::make_unique<HistoryStore>(file, audio, HistoryStore::LoadInBackground{}, v);
    // Even rounds drop the store after the list is loaded, when the texts may still be encoding;
    // odd rounds drop it right after construction, when it may still be reading.
    if (round % 2 == 0) store->wait_loaded();
    store.reset();
  }
  auto store = std::make_unique<HistoryStore>(file, audio, HistoryStore::LoadInBackground{}, v);
  EXPECT_EQ(store->entries(), list);
  store->save();
  // Saving the loaded list must give back the original text byte for byte, which also shows that
  // the dropped stores did not harm the file.
  EXPECT_EQ(v.read_text(file).value_or(""), text);
}

// Saves asked for in a burst are coalesced, and the last one always holds the last change.
TEST_F(History, SavesSoonCoalesceAndKeepTheLastChange) {
  auto store = open();
  for (int i = 0; i < 200; ++i) store->insert_front_saving_soon(history::new_entry("e" + std::to_string(i), 1));
  // However many writes the 200 requests turned into, the file is complete once this returns.
  store->wait_for_saves();
  EXPECT_EQ(on_disk(), store->entries());
  EXPECT_EQ(on_disk().size(), 200u);
}

// --- the saved text ---

// A save copies the text each entry was given when it last changed; whatever happened to the list since, the
// file must hold exactly what encoding the whole list afresh gives.
TEST_F(History, SavedBytesEqualAFreshEncodingAfterEveryKindOfChange) {
  auto store = open();
  // The fallback is not valid JSON, so an unreadable file cannot pass for a fresh encoding.
  auto saved_text = [&] { return v.read_text(file).value_or("(unreadable)"); };
  auto fresh_text = [&] { return records::write(store->entries()); };

  // Entries with every kind of value the writer meets (broken UTF-8, floats that are not peaks, NaN), made
  // at times the clock gives, so that the file reads back.
  const auto varied = writer_cases::varied_history(60);
  for (std::size_t i = 0; i < varied.size(); ++i) {
    HistoryEntry e = varied[i];
    e.id = "v" + std::to_string(i);
    // Seconds rise by one per entry, and the remainder keeps the nanoseconds below one full
    // second, as a valid time needs.
    e.created_at = records::DateTime{1'700'000'000 + static_cast<std::int64_t>(i),
                                    varied[i].created_at.nanos % 1'000'000'000u};
    // Alternates immediate and deferred saves, so both ways of adding an entry supply texts to the
    // same file.
    if (i % 2 == 0) store->insert_front(e);
    else store->insert_front_saving_soon(e);
  }
  store->wait_for_saves();
  store->save();
  ASSERT_EQ(saved_text(), fresh_text());

  const fs::path old = tmp / "old";
  fs::create_directories(old);
  put(old / "moved.flac", "fLaC");
  // Its recording lies outside the store's folder, which gives the relocation step below something
  // to move.
  HistoryEntry elsewhere = history::new_entry("recorded elsewhere", 7);
  elsewhere.id = "moved";
  elsewhere.audio_path = (old / "moved.flac").string();
  store->insert_front(elsewhere);

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // Order matters: "moved" was inserted last and is therefore first in the list, and it must be
  // removed before the relocation step inserts it again. v0 was inserted first and so ends up
  // last.
  const std::vector<Step> steps = {
      {"a new text", [&] { store->update_entry("v3", history::Outcome("a \"new\" text\n")); }},
      {"an error", [&] { store->update_entry("v4", history::Outcome(std::unexpected("failed"))); }},
      {"a note", [&] { store->annotate_entry("v5", "cut short"); }},
      {"a removal", [&] { ASSERT_EQ(store->remove("v6"), true); }},
      {"the first entry removed", [&] { ASSERT_EQ(store->remove("moved"), true); }},
      {"a relocation", [&] {
         HistoryEntry again = elsewhere;
         put(old / "moved.flac", "fLaC");
         store->insert_front(again);
         // The counts are moved and failed. The move changes the entry's path, so a text kept from
         // before it would be out of date.
         ASSERT_EQ(store->relocate_audio(old), (history::RelocateCounts{1, 0}));
       }},
      {"the last entry removed", [&] { ASSERT_EQ(store->remove("v0"), true); }},
  };
  for (const auto& step : steps) {
    step.change();
    // Saving after each step ties a stale text to the change that caused it.
    store->save();
    EXPECT_EQ(saved_text(), fresh_text()) << "after " << step.what;
  }

  // Read back from the file, at once or in the background (which goes on to encode the texts): the entries
  // are encoded from what was read, never copied from the file.
  store.reset();
  store = open();
  store->update_entry("v7", history::Outcome("changed after loading"));
  store->save();
  EXPECT_EQ(saved_text(), fresh_text());
  store.reset();
  store = std::make_unique<HistoryStore>(file, audio, HistoryStore::LoadInBackground{}, v);
  // Comes right after construction, so the update may overlap the encoding; a text made from the
  // old entry must not win over the new one.
  store->update_entry("v8", history::Outcome("changed while the texts are encoded"));
  store->save();
  EXPECT_EQ(saved_text(), fresh_text());

  EXPECT_TRUE(store->clear().has_value());
  EXPECT_EQ(saved_text(), "[]");
}

// A file in another form than the writer's (spaces, keys in another order, unknown keys, other float texts)
// is written in the writer's form by the next save.
TEST_F(History, AFileInAnotherFormIsWrittenInTheWritersForm) {
  // The unknown key is tolerated when reading. No entry is changed before the save, so the
  // rewriting does not depend on an edit.
  put(file, R"([ {"duration_ms": 5, "id": "a", "extra": [1, 2], "text": "t\u00e9",
                   "created_at": "2024-05-01T10:00:00+02:00", "waveform": [0.50, 1e-1, 0.333333343]} ])");
  auto store = open();
  ASSERT_EQ(store->entries().size(), 1u);
  store->save();
  EXPECT_EQ(v.read_text(file).value_or(""), records::write(store->entries()));
}

// --- relocation and the migration thread ---

TEST_F(History, RelocatingFromTheOwnFolderMovesNothingAndWritesNothing) {
  auto store = open();
  EXPECT_EQ(history_relocate_audio(*store, audio), (history::RelocateCounts{0, 0}));
  // The same folder spelled with a trailing slash has to be recognized as the store's own.
  EXPECT_EQ(history_relocate_audio(*store, data / "audio/"), (history::RelocateCounts{0, 0}));
  // A relocation with nothing to do must not save, or it would create the file here.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(History, RelocationMovesPlainRecordingsAndKeepsEncryptedOnes) {
  auto store = open();
  const fs::path old = tmp / "old";
  fs::create_directories(old);
  put(old / "a.flac", "fLaC-a");
  // Written through the vault, so this recording is encrypted while a.flac is plain.
  ASSERT_TRUE(v.write_file(old / "b.flac", vault::Bytes{'f', 'L', 'a', 'C'}));
  for (const char* id : {"a", "b", "c"}) {
    HistoryEntry e = history::new_entry("t", 1);
    e.id = id;
    e.audio_path = (old / (std::string(id) + ".flac")).string();
    store->insert_front(e);
  }
  put(audio / "c.flac", "already moved");  // c's source is gone, its file already sits in place

  auto counts = store->relocate_audio(old);

  // a is moved, and c counts as moved because its file is already in place, as after a relocation
  // that was cut short. b is the failure.
  EXPECT_EQ(counts, (history::RelocateCounts{2, 1}));
  EXPECT_EQ(slurp(audio / "a.flac"), "fLaC-a");
  EXPECT_FALSE(fs::exists(old / "a.flac"));
  EXPECT_TRUE(fs::exists(old / "b.flac"));
  EXPECT_EQ(store->audio_path_of("a"), (audio / "a.flac").string());
  // The entry keeps the old path, so the recording that stayed behind can still be found.
  EXPECT_EQ(store->audio_path_of("b"), (old / "b.flac").string());
  EXPECT_EQ(store->audio_path_of("c"), (audio / "c.flac").string());
  EXPECT_TRUE(log.contains("[history] couldn't move " + (old / "b.flac").string() + ": still encrypted"));
  // The new paths are on disk without a separate save.
  EXPECT_EQ(on_disk(), store->entries());
}

// Here both files exist, so the one in place may be a different recording. The move is refused and
// entry and files stay as they were; in the test above the source was gone, and the file in place
// was adopted.
TEST_F(History, RelocationNeverReplacesARecordingOfTheSameName) {
  auto store = open();
  const fs::path old = tmp / "old";
  fs::create_directories(old);
  put(old / "d.flac", "fLaC-from-the-old-folder");
  put(audio / "d.flac", "fLaC-already-here");
  HistoryEntry e = history::new_entry("t", 1);
  e.id = "d";
  e.audio_path = (old / "d.flac").string();
  store->insert_front(e);

  EXPECT_EQ(store->relocate_audio(old), (history::RelocateCounts{0, 1}));
  EXPECT_EQ(slurp(audio / "d.flac"), "fLaC-already-here");
  EXPECT_EQ(slurp(old / "d.flac"), "fLaC-from-the-old-folder");
  EXPECT_EQ(store->audio_path_of("d"), (old / "d.flac").string());
  EXPECT_TRUE(log.contains("[history] couldn't move " + (old / "d.flac").string() +
                           ": a recording of that name is already there"));
}

TEST_F(History, MigrationDecryptsRecordingsAndLogsOnlyWhenSomethingHappened) {
  auto store = open();
  ASSERT_TRUE(v.write_file(audio / "enc.flac", vault::Bytes{'f', 'L', 'a', 'C'}));
  // The results are checked as soon as this returns, so the work is done within the call.
  history::start_up_recordings_migration(*store, data, v);
  EXPECT_EQ(slurp(audio / "enc.flac"), "fLaC");
  EXPECT_TRUE(log.contains("[vault] decrypted 1 recording(s), 0 failed"));
  EXPECT_FALSE(log.contains("[history] moved"));

  // Drops the lines of the first run, so that the check below sees just the second, which finds
  // nothing left to decrypt.
  log.clear();
  history::start_up_recordings_migration(*store, data, vault::Vault());
  EXPECT_EQ(log.lines().size(), 0u);
}

// --- concurrency ---

TEST_F(History, SavesAgainstReadsAndUpdatesStayConsistent) {
  auto store = open();
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 30;
  std::atomic<bool> stop{false};
  // The threads count problems here and the main thread does the asserting once they have ended.
  std::atomic<int> bad_reads{0};

  // Every snapshot must be one the writers could have left: ids unique, each text either not yet set or its
  // own entry's, and each writer's entries newest first.
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto list = history::get_history(*store);
      std::set<std::string> seen;
      std::map<char, int> last_of_writer;
      for (const auto& e : list) {
        // The shortest id is "0-0", three characters. Anything shorter is skipped before the
        // substr and stoi below, which would throw on it.
        const bool torn = e.id.size() < 3 || !seen.insert(e.id).second ||
                          !(e.text.empty() || e.text == "text " + e.id);
        if (torn) {
          ++bad_reads;
          continue;
        }
        // An id is the writer's digit, a dash and a running number: "2-17" gives writer '2' and
        // 17. Taking one character for the writer holds while there are at most ten.
        const int n = std::stoi(e.id.substr(2));
        auto [it, first] = last_of_writer.emplace(e.id[0], n);
        // Going through the list, a writer's numbers must fall: 16 after 17 is fine, 17 or 18
        // after 17 is a bad read.
        if (!first && n >= it->second) ++bad_reads;
        it->second = n;
      }
      // The entry may have been removed since the snapshot, so the result is ignored; the call
      // adds lookups that compete with the writers.
      if (!list.empty()) store->get_entry(list.back().id);
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread runs.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        HistoryEntry e = history::new_entry("", 1);
        e.id = std::to_string(w) + "-" + std::to_string(i);
        store->insert_front(e);
        // Insert and update are separate steps, so a reader may see the entry with empty text in
        // between, which the check above allows.
        store->update_entry(e.id, history::Outcome("text " + e.id));
        if (i % 3 == 0) store->save();
        if (i % 5 == 0) store->remove(e.id);
      }
    });
  }
  // The writers are joined before the reader is told to stop, so the reads go on for as long as
  // there are changes.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  store->save();

  EXPECT_EQ(bad_reads, 0);
  // Without at least one read, a count of zero bad reads would prove nothing.
  EXPECT_GT(reads, 0);
  // Each writer removes its numbers 0, 5, 10, 15, 20 and 25, six of 30, which leaves 4 * (30 - 6)
  // = 96 entries.
  EXPECT_EQ(store->entries().size(), static_cast<std::size_t>(kWriters * (kPerWriter - kPerWriter / 5)));
  EXPECT_EQ(on_disk(), store->entries());
  EXPECT_FALSE(log.contains("[history] save failed"));
}

}  // namespace
