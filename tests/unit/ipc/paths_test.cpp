/*
 * Checks which files the page may reach and how folders and files are handed to the desktop. A
 * path is resolved to its canonical form first, then allowed if it is a regular file inside an
 * allowed folder or was remembered as dropped; every other outcome gives the same refusal text.
 * Dropped paths are stored in canonical form too, so different spellings of one file match.
 * Opening and revealing take the desktop step as a callback, which lets the tests record the path
 * or make that step fail.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/drop.hpp"
#include "app/paths.hpp"
#include "ipc_fixture.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// data/audio (recordings), data/uploaded_audio, a sibling data/audio2 that shares the text prefix, and files
// elsewhere reached directly, through links or by dropping.
class PathsTest : public IpcTest {
 protected:
  void SetUp() override {
    // Must run first, since it sets data_ and creates the folder that the files below go into.
    IpcTest::SetUp();
    touch(data_ / "audio" / "rec.flac");
    fs::create_directories(data_ / "audio" / "sub");
    touch(data_ / "audio2" / "near.flac");
    touch(data_ / "uploaded_audio" / "up.mp3");
    touch(out_ / "song.wav");
    touch(out_ / "other.wav");
    fs::create_symlink(data_ / "audio" / "rec.flac", out_ / "link-to-rec.flac");
    // The link lies in an allowed folder but its target doesn't, the reverse of the link above.
    // Together they show that the target decides.
    fs::create_symlink(out_ / "other.wav", data_ / "audio" / "escape.wav");
    fs::create_directories(out_ / "nested");
  }

  std::expected<fs::path, std::string> authorize(const fs::path& p) { return ipc::authorize_path(*state_, p.string()); }
  // Folds both outcomes into one string, so a table row can state the resolved path or the refusal
  // text.
  std::string verdict(const fs::path& p) {
    auto r = authorize(p);
    return r ? "allowed " + r->string() : r.error();
  }

  // tmp_ belongs to the base class and is already constructed when this initialiser runs.
  fs::path out_ = tmp_.path() / "elsewhere";
  const std::string refused_ = std::string(ipc::kNotDropped);
};

TEST_F(PathsTest, AllowedFoldersAndTheirBoundaries) {
  // Expected paths are made canonical as well, because the temporary folder may itself be reached
  // through a link.
  const fs::path rec = fs::canonical(data_ / "audio" / "rec.flac");
  struct Row {
    fs::path path;
    std::string expected;
  } rows[] = {
      {data_ / "audio" / "rec.flac", "allowed " + rec.string()},
      {data_ / "audio" / "sub" / ".." / "rec.flac", "allowed " + rec.string()},
      {out_ / "link-to-rec.flac", "allowed " + rec.string()},
      {data_ / "uploaded_audio" / "up.mp3", "allowed " + fs::canonical(data_ / "uploaded_audio" / "up.mp3").string()},
      {data_ / "audio2" / "near.flac", refused_},   // a text prefix of an allowed folder is not inside it
      {data_ / "audio" / "sub", refused_},          // a folder, even inside
      {data_ / "audio", refused_},                  // the allowed folder itself
      {data_ / "audio" / "escape.wav", refused_},   // a link inside that leads out
      {data_ / "audio" / "missing.flac", refused_}, // cannot be resolved
      {out_ / "song.wav", refused_},                // never dropped
      {"", refused_},
  };
  for (const auto& r : rows) EXPECT_EQ(verdict(r.path), r.expected) << r.path;
}

TEST_F(PathsTest, NulInsideThePathIsRefused) {
  // The explicit length keeps the NUL in the string. A system call would stop at it and see the
  // valid rec.flac, so the whole string has to be checked.
  std::string p = (data_ / "audio" / "rec.flac").string() + std::string("\0junk", 5);
  auto r = ipc::authorize_path(*state_, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused_);
}

TEST_F(PathsTest, DroppedFilesAreAllowedUnderAnyFormOfTheirPath) {
  // Dropped under a roundabout spelling, then asked for by other spellings and through a link that
  // is created only after the drop.
  desktop::remember_dropped_paths(*state_, {(out_ / "nested" / ".." / "song.wav").string()});
  const fs::path song = fs::canonical(out_ / "song.wav");
  EXPECT_EQ(verdict(out_ / "song.wav"), "allowed " + song.string());
  EXPECT_EQ(verdict(out_ / "." / "nested" / ".." / "song.wav"), "allowed " + song.string());
  fs::create_symlink(out_ / "song.wav", tmp_.path() / "song-link.wav");
  EXPECT_EQ(verdict(tmp_.path() / "song-link.wav"), "allowed " + song.string());
  // Dropping one file does not open up its neighbours in the same folder.
  EXPECT_EQ(verdict(out_ / "other.wav"), refused_);
}

TEST_F(PathsTest, DroppedFileDeletedLaterIsRefused) {
  desktop::remember_dropped_paths(*state_, {(out_ / "song.wav").string()});
  // Shows that the file was allowed before it was deleted, so the refusal below comes from the
  // deletion.
  ASSERT_TRUE(authorize(out_ / "song.wav"));
  fs::remove(out_ / "song.wav");
  EXPECT_EQ(verdict(out_ / "song.wav"), refused_);
}

TEST_F(PathsTest, RootsThatCannotBeResolvedAreSkippedAndLinkedRootsResolved) {
  fs::create_symlink(data_ / "uploaded_audio", tmp_.path() / "linked-root");
  // The missing root comes first, so the search must go on past it to reach the second.
  std::vector<fs::path> roots = {tmp_.path() / "no-such-root", tmp_.path() / "linked-root"};
  std::mutex m;
  DroppedPaths none;
  auto r = ipc::authorize_path(roots, m, none, (data_ / "uploaded_audio" / "up.mp3").string());
  ASSERT_TRUE(r) << r.error();
  // The file exists, but its folder is not among the roots passed here.
  EXPECT_FALSE(ipc::authorize_path(roots, m, none, (data_ / "audio" / "rec.flac").string()));
}

TEST_F(PathsTest, RememberKeepsOnlyExistingRegularFilesOnce) {
  // Six inputs leave two paths. The folder, the missing file and the empty text are dropped, both
  // spellings of song.wav become one entry, and the link is stored as its target.
  desktop::remember_dropped_paths(*state_, {(out_ / "nested").string(), (out_ / "song.wav").string(),
                                            (out_ / "nested" / ".." / "song.wav").string(),
                                            (out_ / "missing.wav").string(), "", (out_ / "link-to-rec.flac").string()});
  std::lock_guard lock(state_->dropped_paths_m);
  EXPECT_EQ(state_->dropped_paths,
            (DroppedPaths{fs::canonical(out_ / "song.wav"), fs::canonical(data_ / "audio" / "rec.flac")}));
}

TEST_F(PathsTest, OpenRecordingsFolderCreatesThenOpens) {
  // The parent folder doesn't exist either, so both levels have to be created.
  fs::path target = tmp_.path() / "new" / "recordings";
  std::vector<fs::path> opened;
  auto ok = ipc::open_recordings_folder(app_, target, [&](const fs::path& p) -> std::expected<void, std::string> {
    opened.push_back(p);
    return {};
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(opened, std::vector<fs::path>{target});

  // By now the folder exists, which is no error; the failure comes from the callback, and its text
  // follows the fixed prefix.
  auto refused = ipc::open_recordings_folder(app_, target, [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no file manager"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Couldn't open the folder: no file manager");
}

TEST_F(PathsTest, OpenRecordingsFolderReportsAFileInTheWay) {
  touch(tmp_.path() / "blocker");
  bool called = false;
  // A regular file stands where the parent folder would have to be, so creating the folder fails.
  auto r = ipc::open_recordings_folder(app_, tmp_.path() / "blocker" / "audio",
                                       [&](const fs::path&) -> std::expected<void, std::string> {
                                         called = true;
                                         return {};
                                       });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't create the folder: ")) << r.error();
  // The text must go on after the prefix, so the cause of the failure is passed on too.
  EXPECT_GT(r.error().size(), std::string("Couldn't create the folder: ").size());
  EXPECT_FALSE(called);
}

TEST_F(PathsTest, RevealChecksTheFileAndHandsOnItsCanonicalPath) {
  std::vector<fs::path> shown;
  auto reveal = [&](const fs::path& p) -> std::expected<void, std::string> {
    shown.push_back(p);
    return {};
  };
  // A missing file and a folder give the same error, and neither reaches the callback.
  EXPECT_EQ(ipc::reveal_audio_file(app_, out_ / "missing.wav", reveal).error(), ipc::kAudioMissing);
  EXPECT_EQ(ipc::reveal_audio_file(app_, out_ / "nested", reveal).error(), ipc::kAudioMissing);
  EXPECT_TRUE(shown.empty());

  ASSERT_TRUE(ipc::reveal_audio_file(app_, out_ / "link-to-rec.flac", reveal));
  EXPECT_EQ(shown, std::vector<fs::path>{fs::canonical(data_ / "audio" / "rec.flac")});

  auto failed = ipc::reveal_audio_file(app_, out_ / "song.wav", [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no bus"));
  });
  EXPECT_EQ(failed.error(), "Couldn't show the file: no bus");
}

}  // namespace
