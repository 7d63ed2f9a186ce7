// The recommended table, the installed models, deleting one, the setup status and the install helper.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engines/model_catalog.hpp"
#include "models_env.hpp"
#include "support/scoped_env.hpp"
#include "records/records.hpp"
#include "store/models.hpp"
#include "engines/setup_status.hpp"
#include "engines/server.hpp"
#include "support/cloexec_probe.hpp"

namespace {

// Rows are compared by position, so a reordered table fails even when its contents are right.
// Other tests in this file lean on that order and take row 5 as tiny and row 4 as base.
TEST(RecommendedModels, TheSixPublishedRowsInOrder) {
  struct Published {
    const char* id;
    const char* file;
    std::uint64_t bytes;
    const char* sha256;
  };
  // The publisher's values, as recorded for this build.
  const Published published[] = {
      {"large-v3-turbo", "ggml-large-v3-turbo.bin", 1'624'555'275,
       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
      {"large-v3", "ggml-large-v3.bin", 3'095'033'483, "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
      {"medium", "ggml-medium.bin", 1'533'763'059, "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
      {"small", "ggml-small.bin", 487'601'967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
      {"base", "ggml-base.bin", 147'951'465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
      {"tiny", "ggml-tiny.bin", 77'691'713, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
  };
  auto c = setup::recommended_catalog();
  ASSERT_EQ(c.rows.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(published[i].id);
    EXPECT_EQ(c.rows[i].id, published[i].id);
    EXPECT_EQ(c.rows[i].filename, published[i].file);
    EXPECT_EQ(c.rows[i].sha256, published[i].sha256);
    // The exact byte count is read from the built-in array, which has to stay parallel to the
    // catalog rows for this index to match.
    EXPECT_EQ(setup::RECOMMENDED_MODELS[i].size_bytes, published[i].bytes);
    // The address names a fixed revision instead of a branch, so the file behind it cannot change
    // while the recorded digest stays the same.
    EXPECT_EQ(c.rows[i].url, std::string("https://huggingface.co/ggerganov/whisper.cpp/resolve/"
                                         "5359861c739e955e79d9a303bcbc70fb988958b1/") +
                                 published[i].file);
    // The catalog alone never marks a row as installed. That is left to get_setup_status, which
    // looks in the models folder.
    EXPECT_FALSE(c.rows[i].installed);
  }
  // size_mb is a figure of its own and not computed from the byte count: this row has
  // 1'624'555'275 bytes but shows 1500.
  EXPECT_EQ(c.rows[0].size_mb, 1500u);
  EXPECT_EQ(c.rows[0].label, "Large v3 Turbo (recommended for dictation — fast + accurate)");
  EXPECT_EQ(c.rows[5].size_mb, 75u);
  EXPECT_EQ(c.rows[5].label, "Tiny (smallest, fastest, lowest accuracy)");
  EXPECT_EQ(c.find("medium")->size_mb, 1530u);
  EXPECT_EQ(c.find("huge"), nullptr);
}

TEST(RecommendedModels, TestBuildsFetchThemFromAClosedLocalPort) {
#ifndef VOCARRA_TEST_HOOKS
  GTEST_SKIP() << "test builds only";
#else
  // Clears the variable while the test runs, so a catalog named in the developer's environment
  // cannot replace the one compared here.
  ScopedEnv unset("VOCARRA_TEST_MODEL_CATALOG", std::nullopt);
  auto rows = setup::recommended_catalog().rows;
  for (auto& row : rows) {
    row.url = "http://127.0.0.1:1/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/" + row.filename;
  }
  // Whole rows are compared, so a test build may change the address and nothing else.
  EXPECT_EQ(setup::starting_catalog().rows, rows);
#endif
}

// The digest serves to check a download and is not part of what is written out. Comparing the full
// text also fixes the key order and the absence of spaces.
TEST(RecommendedModels, TheDigestIsNeverWritten) {
  RecommendedModel m = setup::recommended_catalog().rows[5];
  // A recognisable digest of the full 64 characters, so that leaving it out cannot be put down to
  // an empty value.
  m.sha256 = std::string(64, 'a');
  m.installed = true;
  m.installed_path = "/m/ggml-tiny.bin";
  EXPECT_EQ(records::write(m),
            R"x({"id":"tiny","filename":"ggml-tiny.bin","size_mb":75,"url":")x" + m.url +
                R"x(","label":"Tiny (smallest, fastest, lowest accuracy)","installed":true,)x"
                R"x("installed_path":"/m/ggml-tiny.bin"})x");
}

TEST(CatalogFile, ReadsRowsAndRefusesBadOnes) {
  TempDir dir;
  // Writes the text and loads it back. The unnamed stream is closed at the end of its statement,
  // so the text is on disk before the load, and each call truncates what the one before it wrote.
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "c.json") << text;
    return setup::load_catalog_file(dir / "c.json");
  };
  // 'e' is a valid lower-case hex digit, which lets the upper-case variant further down differ by
  // case alone.
  const std::string d(64, 'e');
  auto ok = write(R"([{"id":"a","filename":"a.bin","size_mb":3,"label":"A","url":"http://127.0.0.1:1/a",
                      "sha256":")" + d + R"("},{"id":"b","filename":"b.bin","url":"http://127.0.0.1:1/b","sha256":")" +
                  d + R"("}])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->rows.size(), 2u);
  EXPECT_EQ(ok->rows[0].size_mb, 3u);
  EXPECT_EQ(ok->rows[0].sha256, d);
  // The second row has no label and no size_mb. It still loads, and its id stands in for the
  // label.
  EXPECT_EQ(ok->rows[1].label, "b");

  // Every row needs a digest it can be checked against, as the built-in ones have.
  const std::string no_digest = R"([{"id":"a","filename":"a.bin","url":"u"}])";
  const std::string short_digest = R"([{"id":"a","filename":"a.bin","url":"u","sha256":"ab"}])";
  const std::string upper_digest = R"([{"id":"a","filename":"a.bin","url":"u","sha256":")" + std::string(64, 'E') + R"("}])";
  // One bad row refuses the whole file. The last three entries share a plain .bin name and vary
  // only the digest: none at all, 2 characters, or 64 upper-case letters.
  for (const std::string& bad : {std::string("{}"), std::string("[1]"), std::string(R"([{"id":"a","url":"u"}])"),
                                 std::string(R"([{"id":"a","filename":"../a.bin","url":"u"}])"),
                                 std::string(R"([{"id":"a","filename":"a.txt","url":"u"}])"), std::string("not json"),
                                 no_digest, short_digest, upper_digest}) {
    EXPECT_FALSE(write(bad)) << bad;
  }
  // A file that does not exist is an error as well, not an empty catalog.
  EXPECT_FALSE(setup::load_catalog_file(dir / "absent.json"));
}

// Without close-on-exec, a child process started while the catalog is open would inherit its
// descriptor. The load result is dropped because only the way the file is opened matters here.
TEST(CatalogFile, IsOpenedCloseOnExec) {
  TempDir dir;
  EXPECT_TRUE(test_files::reader_opens_close_on_exec(dir / "catalog.fifo", [&] {
    (void)setup::load_catalog_file(dir / "catalog.fifo");
  }));
}

TEST(ListModels, OnlyBinEntriesSortedByteByByte) {
  ModelsHome home;
  // Names that must be left out: an upper-case .BIN, a suffix after .bin, another extension, and
  // .bin with nothing before it.
  for (const char* name : {"b.bin", "a.bin", "A.bin", "ab.bin", "ggml-tiny.BIN", "x.bin.partial", "notes.txt", ".bin"}) {
    home.touch(name, "12345");
  }
  // A folder with a matching name is listed too, so the listing goes by name and not by kind.
  std::filesystem::create_directory(home.model("dir.bin"));
  auto models = setup::list_models();
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.filename);
  // Byte order puts 'A' (0x41) before 'a' (0x61), and a.bin before ab.bin because '.' (0x2E) is
  // less than 'b' (0x62).
  EXPECT_EQ(names, (std::vector<std::string>{"A.bin", "a.bin", "ab.bin", "b.bin", "dir.bin"}));
  EXPECT_EQ(models[0].path, (home.models() / "A.bin").string());
  EXPECT_EQ(models[0].size_bytes, 5u);
}

TEST(ListModels, AnUnreadableFolderListsNothing) {
  ModelsHome home;
  EXPECT_TRUE(setup::list_models().empty());  // absent
  // ModelsHome creates the folder only in touch, so its path is still free for a plain file.
  // Listing that must come back empty instead of throwing.
  std::ofstream(home.models()) << "a file where the folder should be";
  EXPECT_TRUE(setup::list_models().empty());
}

TEST(DeleteModel, OnlyBareBinNames) {
  ModelsHome home;
  home.touch("ggml-base.bin");
  std::filesystem::create_directory(home.model("folder.bin"));

  // The name must be a single path component ending in lower-case .bin. The backslash is refused
  // although POSIX allows it in names. The last entry gives its length, 6, because the literal
  // would otherwise end at the NUL; a C call would see just "a" there.
  for (const std::string& bad : std::vector<std::string>{"../ggml-base.bin", "sub/ggml-base.bin", "sub\\ggml-base.bin", "/abs/ggml-base.bin",
                          "ggml-base.gguf", "ggml-base.BIN", "", "ggml-base.bin/", std::string("a\0.bin", 6)}) {
    auto r = setup::delete_model(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "not a model file: " + bad);
  }
  // There are three outcomes: an error for a refused name or a failed delete, false when the file
  // is absent, and true when it was removed.
  EXPECT_EQ(setup::delete_model("ggml-small.bin"), false);  // not there
  EXPECT_EQ(setup::delete_model("ggml-base.bin"), true);
  EXPECT_FALSE(std::filesystem::exists(home.model("ggml-base.bin")));

  // The name passes the check, so the failure comes from the delete itself. The folder is empty
  // and std::filesystem::remove would take it away, so the delete must use something that spares
  // folders.
  auto dir = setup::delete_model("folder.bin");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("delete failed: ")) << dir.error();
  EXPECT_TRUE(std::filesystem::exists(home.model("folder.bin")));
}

// Controls whether a whisper-server can be found by swapping the process-wide server
// configuration, which TearDown puts back for the tests that follow.
class SetupStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before set_server, which builds each configuration from this copy.
    saved_ = whisper::server_config();
    server_ = home_.home() / "bin" / "whisper-server";
    set_server(true);
  }
  void TearDown() override { whisper::set_server_config(saved_); }

  void set_server(bool present) {
    whisper::ServerConfig c = saved_;
    // Emptied so that a whisper-server really installed on the machine is not found.
    c.installed_paths = {};
    if (present) {
      std::filesystem::create_directories(server_.parent_path());
      std::ofstream(server_) << "#!/bin/sh\n";
      // The path is captured by value because the configuration is global and should not refer
      // back into the fixture. The file only has to exist; these tests do not run it.
      c.sidecar = [p = server_]() -> std::optional<std::filesystem::path> { return p; };
    } else {
      // The file written earlier stays on disk. Only the lookup stops finding it.
      c.sidecar = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
    }
    whisper::set_server_config(c);
  }

  ModelsHome home_;
  std::filesystem::path server_;
  whisper::ServerConfig saved_;
};

TEST_F(SetupStatusTest, ReadyNeedsTheServerAndAnyModel) {
  // First state: the server is there but no model is, so ready is false while the six recommended
  // rows are still offered.
  auto empty = setup::get_setup_status();
  EXPECT_TRUE(empty.whisper_server_installed);
  EXPECT_EQ(empty.whisper_server_path, server_.string());
  EXPECT_EQ(empty.models_dir, home_.models().string());
  EXPECT_TRUE(empty.installed_models.empty());
  EXPECT_FALSE(empty.ready);
  EXPECT_EQ(empty.recommended.size(), 6u);

  home_.touch("my-own-model.bin");
  auto one = setup::get_setup_status();
  EXPECT_TRUE(one.ready) << "any .bin counts, recommended or not";
  for (const auto& r : one.recommended) EXPECT_FALSE(r.installed) << r.id;

  // Now the model stays and the server goes. The path is left unset, not set to an empty string.
  set_server(false);
  auto no_server = setup::get_setup_status();
  EXPECT_FALSE(no_server.whisper_server_installed);
  EXPECT_FALSE(no_server.whisper_server_path.has_value());
  EXPECT_FALSE(no_server.ready);
}

TEST_F(SetupStatusTest, RowsAreMarkedByExactFileName) {
  // Neither a name in another case nor one with a suffix after .bin may mark the tiny row.
  home_.touch("GGML-TINY.BIN");
  home_.touch("ggml-tiny.bin.partial");
  auto upper = setup::get_setup_status();
  EXPECT_FALSE(upper.recommended[5].installed);

  home_.touch("ggml-tiny.bin");
  auto s = setup::get_setup_status();
  EXPECT_TRUE(s.recommended[5].installed);
  EXPECT_EQ(s.recommended[5].installed_path, home_.model("ggml-tiny.bin").string());
  // The neighbouring row shows that the mark goes to the matching file name alone.
  EXPECT_FALSE(s.recommended[4].installed);
  EXPECT_FALSE(s.recommended[4].installed_path.has_value());
}

TEST_F(SetupStatusTest, WrittenWithItsKeysInOrder) {
  auto s = setup::get_setup_status();
  std::string text = records::write(s);
  // The parsed form is for checking values. It cannot show the order, as nlohmann::json sorts
  // object keys by default, so the order is checked on the raw text.
  auto j = nlohmann::json::parse(text);
  std::size_t at = 0;
  for (const char* key : {"homebrew_installed", "homebrew_path", "homebrew_install_command",
                          "whisper_cpp_install_command", "whisper_server_installed", "whisper_server_path",
                          "models_dir", "installed_models", "recommended", "ready"}) {
    // Each search starts where the last key was found, so a key written too early is missed and
    // fails the test.
    auto found = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(j["homebrew_install_command"],
            "/bin/bash -c \"$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"");
  EXPECT_EQ(j["whisper_cpp_install_command"], "brew install whisper-cpp");
}

TEST(InstallInTerminal, FailsWithoutOsascript) {
  TempDir empty;
  // PATH holds just an empty folder, so osascript is not found even on macOS, where it is part of
  // the system.
  ScopedEnv path("PATH", empty.path().string());
  auto r = setup::open_install_in_terminal(InstallTarget::whisper_cpp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("osascript failed: ")) << r.error();
}

TEST(InstallInTerminal, RunsTheTerminalScriptThroughOsascript) {
  TempDir bin;
  auto script = bin / "osascript";
  // The fake writes each argument followed by a "--" line to a file next to itself, which keeps
  // the borders of multi-line arguments visible. It then exits with 3.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"$0.args\"\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  // The fake's folder comes first and so hides the osascript of macOS in /usr/bin.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  ASSERT_TRUE(setup::open_install_in_terminal(InstallTarget::whisper_cpp));  // exit status ignored
  // The file is read at once, which works only if the call waits for osascript to finish.
  EXPECT_EQ(read_file(script.string() + ".args"),
            "-e\n--\ntell application \"Terminal\"\n  activate\n  do script \"brew install whisper-cpp\"\nend tell\n--\n");

  ASSERT_TRUE(setup::open_install_in_terminal(InstallTarget::homebrew));
  // This command has double quotes of its own, so each must reach AppleScript as a backslash and a
  // quote, or the string after do script would end early.
  EXPECT_EQ(read_file(script.string() + ".args"),
            "-e\n--\ntell application \"Terminal\"\n  activate\n  do script \"/bin/bash -c \\\"$(curl -fsSL "
            "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\\\"\"\nend tell\n--\n");
}

}  // namespace
