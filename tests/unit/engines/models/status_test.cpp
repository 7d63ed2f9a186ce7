// The recommended table, the installed models, deleting one, the setup status and the install helper.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engines/model_catalog.hpp"
#include "models_env.hpp"
#include "records/records.hpp"
#include "store/models.hpp"
#include "engines/setup_status.hpp"
#include "engines/server.hpp"
#include "support/cloexec_probe.hpp"

namespace {

TEST(RecommendedModels, SixRowsInOrderWithTheirAddresses) {
  auto c = setup::recommended_catalog();
  ASSERT_EQ(c.rows.size(), 6u);
  const std::pair<const char*, const char*> expected[] = {
      {"large-v3-turbo", "ggml-large-v3-turbo.bin"}, {"large-v3", "ggml-large-v3.bin"},
      {"medium", "ggml-medium.bin"},                 {"small", "ggml-small.bin"},
      {"base", "ggml-base.bin"},                     {"tiny", "ggml-tiny.bin"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(c.rows[i].id, expected[i].first);
    EXPECT_EQ(c.rows[i].filename, expected[i].second);
    EXPECT_EQ(c.rows[i].url, std::string(setup::MODEL_DOWNLOAD_BASE) + "/whisper.cpp/resolve/" +
                                 std::string(setup::MODEL_REVISION) + "/" + expected[i].second);
    EXPECT_FALSE(c.rows[i].installed);
  }
  EXPECT_EQ(c.rows[0].size_mb, 1500u);
  EXPECT_EQ(c.rows[0].label, "Large v3 Turbo (recommended for dictation — fast + accurate)");
  EXPECT_EQ(c.rows[5].size_mb, 75u);
  EXPECT_EQ(c.rows[5].label, "Tiny (smallest, fastest, lowest accuracy)");
  EXPECT_EQ(c.find("medium")->size_mb, 1530u);
  EXPECT_EQ(c.find("huge"), nullptr);
}

TEST(RecommendedModels, EveryRowIsEitherVerifiableOrRefused) {
  // A filled-in row has a well-formed digest (and then a pinned revision); an unfilled one is refused
  // before anything is fetched. No row may be downloaded unchecked.
  for (const auto& row : setup::recommended_catalog().rows) {
    bool verifiable = setup::is_sha256_hex(row.sha256);
    EXPECT_EQ(!setup::model_download_refusal(row).has_value(), verifiable) << row.id;
    if (verifiable) {
      EXPECT_EQ(setup::MODEL_REVISION.size(), 40u) << "a digest belongs to a pinned revision";
    }
  }
}

TEST(RecommendedModels, TheDigestIsNeverWritten) {
  RecommendedModel m = setup::recommended_catalog().rows[5];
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
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "c.json") << text;
    return setup::load_catalog_file(dir / "c.json");
  };
  auto ok = write(R"([{"id":"a","filename":"a.bin","size_mb":3,"label":"A","url":"http://127.0.0.1:1/a",
                      "sha256":"ab"},{"id":"b","filename":"b.bin","url":"http://127.0.0.1:1/b"}])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->rows.size(), 2u);
  EXPECT_EQ(ok->rows[0].size_mb, 3u);
  EXPECT_EQ(ok->rows[0].sha256, "ab");
  EXPECT_EQ(ok->rows[1].label, "b");
  EXPECT_EQ(ok->rows[1].sha256, "");

  for (const char* bad : {"{}", "[1]", R"([{"id":"a","url":"u"}])", R"([{"id":"a","filename":"../a.bin","url":"u"}])",
                          R"([{"id":"a","filename":"a.txt","url":"u"}])", "not json"}) {
    EXPECT_FALSE(write(bad)) << bad;
  }
  EXPECT_FALSE(setup::load_catalog_file(dir / "absent.json"));
}

TEST(CatalogFile, IsOpenedCloseOnExec) {
  TempDir dir;
  EXPECT_TRUE(test_files::reader_opens_close_on_exec(dir / "catalog.fifo", [&] {
    (void)setup::load_catalog_file(dir / "catalog.fifo");
  }));
}

TEST(ListModels, OnlyBinEntriesSortedByteByByte) {
  ModelsHome home;
  for (const char* name : {"b.bin", "a.bin", "A.bin", "ab.bin", "ggml-tiny.BIN", "x.bin.partial", "notes.txt", ".bin"}) {
    home.touch(name, "12345");
  }
  std::filesystem::create_directory(home.model("dir.bin"));
  auto models = setup::list_models();
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"A.bin", "a.bin", "ab.bin", "b.bin", "dir.bin"}));
  EXPECT_EQ(models[0].path, (home.models() / "A.bin").string());
  EXPECT_EQ(models[0].size_bytes, 5u);
}

TEST(ListModels, AnUnreadableFolderListsNothing) {
  ModelsHome home;
  EXPECT_TRUE(setup::list_models().empty());  // absent
  std::ofstream(home.models()) << "a file where the folder should be";
  EXPECT_TRUE(setup::list_models().empty());
}

TEST(DeleteModel, OnlyBareBinNames) {
  ModelsHome home;
  home.touch("ggml-base.bin");
  std::filesystem::create_directory(home.model("folder.bin"));

  for (const std::string& bad : std::vector<std::string>{"../ggml-base.bin", "sub/ggml-base.bin", "sub\\ggml-base.bin", "/abs/ggml-base.bin",
                          "ggml-base.gguf", "ggml-base.BIN", "", "ggml-base.bin/", std::string("a\0.bin", 6)}) {
    auto r = setup::delete_model(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "not a model file: " + bad);
  }
  EXPECT_EQ(setup::delete_model("ggml-small.bin"), false);  // not there
  EXPECT_EQ(setup::delete_model("ggml-base.bin"), true);
  EXPECT_FALSE(std::filesystem::exists(home.model("ggml-base.bin")));

  auto dir = setup::delete_model("folder.bin");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("delete failed: ")) << dir.error();
  EXPECT_TRUE(std::filesystem::exists(home.model("folder.bin")));
}

class SetupStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = whisper::server_config();
    server_ = home_.home() / "bin" / "whisper-server";
    set_server(true);
  }
  void TearDown() override { whisper::set_server_config(saved_); }

  void set_server(bool present) {
    whisper::ServerConfig c = saved_;
    c.installed_paths = {};
    if (present) {
      std::filesystem::create_directories(server_.parent_path());
      std::ofstream(server_) << "#!/bin/sh\n";
      c.sidecar = [p = server_]() -> std::optional<std::filesystem::path> { return p; };
    } else {
      c.sidecar = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
    }
    whisper::set_server_config(c);
  }

  ModelsHome home_;
  std::filesystem::path server_;
  whisper::ServerConfig saved_;
};

TEST_F(SetupStatusTest, ReadyNeedsTheServerAndAnyModel) {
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

  set_server(false);
  auto no_server = setup::get_setup_status();
  EXPECT_FALSE(no_server.whisper_server_installed);
  EXPECT_FALSE(no_server.whisper_server_path.has_value());
  EXPECT_FALSE(no_server.ready);
}

TEST_F(SetupStatusTest, RowsAreMarkedByExactFileName) {
  home_.touch("GGML-TINY.BIN");
  home_.touch("ggml-tiny.bin.partial");
  auto upper = setup::get_setup_status();
  EXPECT_FALSE(upper.recommended[5].installed);

  home_.touch("ggml-tiny.bin");
  auto s = setup::get_setup_status();
  EXPECT_TRUE(s.recommended[5].installed);
  EXPECT_EQ(s.recommended[5].installed_path, home_.model("ggml-tiny.bin").string());
  EXPECT_FALSE(s.recommended[4].installed);
  EXPECT_FALSE(s.recommended[4].installed_path.has_value());
}

TEST_F(SetupStatusTest, WrittenWithItsKeysInOrder) {
  auto s = setup::get_setup_status();
  std::string text = records::write(s);
  auto j = nlohmann::json::parse(text);
  std::size_t at = 0;
  for (const char* key : {"homebrew_installed", "homebrew_path", "homebrew_install_command",
                          "whisper_cpp_install_command", "whisper_server_installed", "whisper_server_path",
                          "models_dir", "installed_models", "recommended", "ready"}) {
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
  ScopedEnv path("PATH", empty.path().string());
  auto r = setup::open_install_in_terminal(InstallTarget::whisper_cpp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("osascript failed: ")) << r.error();
}

TEST(InstallInTerminal, RunsTheTerminalScriptThroughOsascript) {
  TempDir bin;
  auto script = bin / "osascript";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"$0.args\"\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  ASSERT_TRUE(setup::open_install_in_terminal(InstallTarget::whisper_cpp));  // exit status ignored
  EXPECT_EQ(read_file(script.string() + ".args"),
            "-e\n--\ntell application \"Terminal\"\n  activate\n  do script \"brew install whisper-cpp\"\nend tell\n--\n");

  ASSERT_TRUE(setup::open_install_in_terminal(InstallTarget::homebrew));
  EXPECT_EQ(read_file(script.string() + ".args"),
            "-e\n--\ntell application \"Terminal\"\n  activate\n  do script \"/bin/bash -c \\\"$(curl -fsSL "
            "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\\\"\"\nend tell\n--\n");
}

}  // namespace
