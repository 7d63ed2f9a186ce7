/*
 * Checks how a suggested file name is turned into a plain, bounded one, and how a file of that
 * name is then claimed on disk without touching what is already there. The naming cases only
 * compare strings, while the reservation cases work in a temporary folder and look at the
 * resulting paths, contents and mode. Reserving creates the file, so repeated calls for one name
 * depend on what earlier calls left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shell/downloads.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(DownloadName, KeepsOnlyASafeLastComponent) {
  struct Case {
    const char* suggested;
    const char* name;
  };
  for (const Case& c : {Case{"transcript.srt", "transcript.srt"}, Case{"../../.bashrc", "bashrc"},
                        Case{"/etc/passwd", "passwd"}, Case{"a\nb\tc.txt", "a_b_c.txt"}, Case{"", "download"},
                        Case{"...", "download"}, Case{"dir/", "download"}, Case{"  spaced name.md  ", "spaced name.md"},
                        Case{"\xC3\xA9t\xC3\xA9.json", "\xC3\xA9t\xC3\xA9.json"}}) {
    EXPECT_EQ(shell::safe_download_name(c.suggested), c.name) << c.suggested;
  }
}

TEST(DownloadName, LongNamesAreCutKeepingTheExtension) {
  std::string longest = std::string(300, 'a') + ".srt";
  std::string cut = shell::safe_download_name(longest);
  // 304 bytes go in and 200 come out, so 196 of the letters are left in front of ".srt".
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with(".srt"));
  // Never in the middle of a character.
  std::string wide;
  // Each of these characters takes two bytes, 300 in all, so an odd size after the cut would mean
  // half a character.
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";
  std::string cut_wide = shell::safe_download_name(wide);
  EXPECT_LE(cut_wide.size(), 200u);
  EXPECT_EQ(cut_wide.size() % 2, 0u);
}

TEST(ReserveDownload, NeverReplacesAnExistingFile) {
  TempDir tmp;
  auto dir = tmp.path() / "Downloads";  // made when missing
  auto first = shell::reserve_download_file(dir, "history.md");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "history.md");
  std::ofstream(*first) << "kept";

  auto second = shell::reserve_download_file(dir, "history.md");
  // Nothing is written to the second file first, so getting "(2)" here shows that the reservation
  // alone takes the name.
  auto third = shell::reserve_download_file(dir, "history.md");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(*second, dir / "history (1).md");
  EXPECT_EQ(*third, dir / "history (2).md");
  std::stringstream kept;
  kept << std::ifstream(*first).rdbuf();
  EXPECT_EQ(kept.str(), "kept");

  struct stat st{};
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto no_ext = shell::reserve_download_file(dir, "notes");
  auto no_ext2 = shell::reserve_download_file(dir, "notes");
  ASSERT_TRUE(no_ext && no_ext2);
  EXPECT_EQ(*no_ext2, dir / "notes (1)");
}

TEST(ReserveDownload, AFolderOrLinkInTheWayIsSkippedNotFollowed) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "a.txt");
  // The link's target does not exist, so a check that follows links would take "a (1).txt" for a
  // free name.
  std::filesystem::create_symlink(tmp.path() / "elsewhere.txt", tmp.path() / "a (1).txt");
  auto got = shell::reserve_download_file(tmp.path(), "a.txt");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, tmp.path() / "a (2).txt");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere.txt"));
}

TEST(ReserveDownload, AFileWhereTheFolderBelongsIsAnError) {
  TempDir tmp;
  std::ofstream(tmp.path() / "Downloads") << "x";
  EXPECT_FALSE(shell::reserve_download_file(tmp.path() / "Downloads", "a.txt"));
}

}  // namespace
