/*
 * Runs the storage helpers on real files in temporary folders: the atomic writer, the sweep of
 * leftover temporaries, folder listings with their size sums, and the path helpers. The writer
 * puts its data under the target's name plus ".tmp" and then renames it over the target, so the
 * tests check both names after success and after failure. The sweep removes what such a write can
 * leave behind when it is cut off. Errors come back as text, which the tests compare word for word
 * where the system's message is known.
 */
#include "store/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using test_files::put;
using test_files::slurp;

// --- atomic writer ---

TEST(AtomicWriter, WritesPiecesInOrderWithPrivateModeAndNoTemporaryLeft) {
  TempDir dir;
  fs::path target = dir / "history.json";
  // Writing over this in place without truncating would leave its tail behind the nine new bytes,
  // so the comparison below would fail.
  put(target, "old content that is longer than the new one");

  ASSERT_TRUE(storage::write_file_atomic(target, {storage::as_piece("VCR1"), storage::as_piece(""),
                                                  storage::as_piece("-body")}));

  EXPECT_EQ(slurp(target), "VCR1-body");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "history.json.tmp"));
}

// Replacing the extension instead would give a.flac and a.wav the same temporary, a.tmp.
TEST(AtomicWriter, TemporaryNameAppendsToTheWholeName) {
  EXPECT_EQ(storage::temp_path_for("/d/history.json"), fs::path("/d/history.json.tmp"));
  EXPECT_EQ(storage::temp_path_for("/d/a.flac"), fs::path("/d/a.flac.tmp"));
}

TEST(AtomicWriter, ReplacesALeftoverTemporaryWithoutFollowingALink) {
  TempDir dir;
  fs::path target = dir / "settings.json";
  fs::path victim = dir / "elsewhere.txt";
  put(victim, "must stay");
  // Opening the temporary through this link would put "{}" into elsewhere.txt and leave a link as
  // the new target.
  fs::create_symlink(victim, dir / "settings.json.tmp");

  ASSERT_TRUE(storage::write_file_atomic(target, std::string_view("{}")));

  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(slurp(victim), "must stay");
  // symlink_status looks at the link itself, so a link left behind is noticed even if it points
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.tmp")));
}

struct ConflictCase {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture anything.
  void (*arrange)(const fs::path& dir);
  const char* target;
  const char* prefix;  // "write" or "replace"
  const char* system_text;
};

class AtomicWriterConflict : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(AtomicWriterConflict, FailsWithTargetPathAndLeavesNoTemporary) {
  const ConflictCase& c = GetParam();
  TempDir dir;
  c.arrange(dir.path());
  fs::path target = dir.path() / c.target;

  auto r = storage::write_file_atomic(target, std::string_view("new"));

  ASSERT_FALSE(r);
  // The message names the target even when the temporary is what failed, as in "write
  // <dir>/missing/x.json: No such file or directory".
  EXPECT_EQ(r.error(), std::string(c.prefix) + " " + target.string() + ": " + c.system_text);
  // Only a regular file counts as a leftover, because the TemporaryIsAFolder case puts a folder
  // under that name itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(storage::temp_path_for(target))) &&
               fs::is_regular_file(fs::symlink_status(storage::temp_path_for(target))));
}

// "replace" marks a failed rename onto the target, "write" a failure before that point. The inner
// folders keep their parents non-empty, so a simple remove or rename can't clear them out of the
// way.
INSTANTIATE_TEST_SUITE_P(
    PathConflicts, AtomicWriterConflict,
    ::testing::Values(
        ConflictCase{"TargetIsAFolder",
                     [](const fs::path& d) { fs::create_directories(d / "history.json" / "inner"); },
                     "history.json", "replace", "Is a directory"},
        ConflictCase{"ParentIsAFile", [](const fs::path& d) { put(d / "transcripts", "a file"); },
                     "transcripts/x.json", "write", "Not a directory"},
        ConflictCase{"ParentMissing", [](const fs::path&) {}, "missing/x.json", "write",
                     "No such file or directory"},
        ConflictCase{"TemporaryIsAFolder",
                     [](const fs::path& d) { fs::create_directories(d / "history.json.tmp" / "inner"); },
                     "history.json", "write", "File exists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicWriter, FailedReplaceKeepsTheOldTarget) {
  TempDir dir;
  fs::path target = dir / "history.json";
  fs::create_directories(target / "keep");
  put(target / "keep" / "file", "x");
  ASSERT_FALSE(storage::write_file_atomic(target, std::string_view("new")));
  EXPECT_EQ(slurp(target / "keep" / "file"), "x");
  EXPECT_FALSE(fs::exists(dir / "history.json.tmp"));
}

TEST(AtomicWriter, WritersOfOneTargetTakeTurns) {
  TempDir dir;
  fs::path target = dir / "history.json";
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  std::vector<std::string> payloads;
  // Lengths run from 262144 to 262149 bytes and each writer has its own letter, 'a' to 'f', so a
  // mixed or shortened file equals none of the payloads.
  for (int w = 0; w < kWriters; ++w) payloads.push_back(std::string(256 * 1024 + w, static_cast<char>('a' + w)));

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = slurp(target);
      // The reader may start before the first rename has created the target, so an empty read is
      // not counted as torn.
      if (s.empty()) continue;
      bool whole = false;
      for (const auto& p : payloads) whole = whole || s == p;
      if (!whole) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it; what is captured by reference
    // lives until the joins below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!storage::write_file_atomic(target, std::string_view(payloads[w]))) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the reader watches the whole run; joining the
  // reader before this would wait forever.
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(fs::exists(dir / "history.json.tmp"));
}

// --- leftover sweep ---

TEST(LeftoverSweep, RemovesOnlyTmpFilesDirectlyInsideTheFourFolders) {
  TempDir dir;
  const fs::path d = dir.path();
  const std::vector<std::string> removed = {"history.json.tmp", "settings.json.tmp", "transcripts/a.json.tmp",
                                            "audio/x.flac.tmp", "uploaded_audio/y.tmp"};
  // Each name misses one condition: the suffix in lower case, a swept folder, a place directly
  // inside it, or a name in front of ".tmp".
  const std::vector<std::string> kept = {"history.json", "X.TMP",         "deeper/z.tmp",
                                         "audio/sub/q.tmp", "audio/a.flac", "transcripts/a.json",
                                         "bin/yt-dlp.tmp",  ".tmp"};
  for (const auto& f : removed) put(d / f, "x");
  for (const auto& f : kept) put(d / f, "x");
  fs::create_directories(d / "folder.tmp");
  // The link leads to a regular file, so a type check that followed links would remove it.
  fs::create_symlink(d / "history.json", d / "link.tmp");

  storage::remove_leftover_tmp_files(d);

  for (const auto& f : removed) EXPECT_FALSE(fs::exists(d / f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(d / f)) << f;
  EXPECT_TRUE(fs::is_directory(d / "folder.tmp"));
  EXPECT_TRUE(fs::is_symlink(d / "link.tmp"));
}

TEST(LeftoverSweep, MissingFoldersArePassedOver) {
  TempDir dir;
  storage::remove_leftover_tmp_files(dir / "does-not-exist");
  put(dir / "a.tmp", "x");
  // A missing subfolder must not end the sweep early: a.tmp in the root still goes.
  storage::remove_leftover_tmp_files(dir.path());  // no "audio" and friends
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
}

// --- listings and sizes ---

TEST(FolderSizes, CountRegularFilesOnlyAndSkipUnreadableItems) {
  TempDir dir;
  put(dir / "a.json", std::string(100, 'a'));
  put(dir / "b.json", std::string(23, 'b'));
  put(dir / "sub" / "deep.json", std::string(1000, 'c'));
  fs::create_symlink(dir / "sub" / "deep.json", dir / "link.json");

  // 100 + 23 = 123: neither the 1000 bytes in sub nor the link to them are added.
  EXPECT_EQ(storage::dir_file_sizes(dir.path()), 123u);
  EXPECT_EQ(storage::dir_file_sizes(dir / "missing"), 0u);

  auto listing = storage::read_dir_entries(dir.path());
  ASSERT_TRUE(listing);
  // The listing holds a.json, b.json, sub and link.json; unlike the sum it leaves no kind out, but
  // it doesn't descend.
  EXPECT_EQ(listing->size(), 4u);
  EXPECT_FALSE(storage::read_dir_entries(dir / "a.json"));

  // An item that couldn't be read leaves the running sum as it was.
  EXPECT_EQ(storage::sum_dir_file_sizes(5, storage::DirItem(std::unexpected(std::string("gone")))), 5u);
  storage::DirEntry huge{dir / "h", storage::EntryKind::regular, std::numeric_limits<std::uint64_t>::max()};
  // The sum stops at the maximum; plain unsigned addition would wrap 7 + max round to 6.
  EXPECT_EQ(storage::sum_dir_file_sizes(7, huge), std::numeric_limits<std::uint64_t>::max());
}

TEST(PathHelpers, InsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // "/d/audio2" shares the text but not the component, the folder is not inside itself, and a path
  // that climbs out through ".." is refused.
  for (const Case& c : {Case{"/d/audio/a.flac", "/d/audio", true}, Case{"/d/audio/x/a.flac", "/d/audio/", true},
                        Case{"/d/audio2/a.flac", "/d/audio", false}, Case{"/d/audio", "/d/audio", false},
                        Case{"/d/audio/../secret", "/d/audio", false}, Case{"/e/a.flac", "/d/audio", false}}) {
    EXPECT_EQ(storage::path_is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

TEST(PathHelpers, PathTextReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(storage::path_text("/d/caf\xC3\xA9.flac"), "/d/caf\xC3\xA9.flac");
  // 0xFF can't occur in UTF-8 and the last 0xC3 lacks its second byte, so each becomes U+FFFD, the
  // bytes EF BF BD.
  EXPECT_EQ(storage::path_text("/d/\xFFx\xC3"), "/d/\xEF\xBF\xBDx\xEF\xBF\xBD");
}

}  // namespace
