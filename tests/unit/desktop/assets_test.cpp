/*
 * Checks that the web page compiled into the program matches the files it was made from, and that
 * the tool which embeds it fails cleanly. The first tests compare a table generated at build time
 * with the same site folder on disk: keys, bytes, sizes and script hashes. The later ones start
 * the tool as a separate process on small sites written to a temporary folder, and judge it by
 * exit code, error text and output file. The expected hashes are computed here with OpenSSL,
 * independently of the tool.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "desktop/embedded_assets.hpp"
#include "ipc/mod.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace embedded {
// The table the build made from tests/unit/desktop/site with tools/embed_assets.
const Table& fixture_assets();
}  // namespace embedded

namespace fs = std::filesystem;

namespace {

// The folder is found through the source path given at build time, so the tests read the original
// files wherever they are started from.
const fs::path kSite = fs::path(VC_SOURCE_DIR) / "tests/unit/desktop/site";

// Binary mode keeps line endings as they are, which byte comparisons and hashes depend on.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the form a content security policy expects, where the single quotes are part of the value.
std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + ipc::base64_encode(std::string_view(reinterpret_cast<char*>(digest), len)) + "'";
}

// The directory walk has no fixed order, so the expected keys are sorted before comparing. The
// table's keys must come back in that same sorted order, each a path from the site root with a
// leading slash.
TEST(EmbeddedAssets, EveryFileDecodesToItsBytes) {
  const auto& table = embedded::fixture_assets();
  std::vector<std::string> expected_keys;
  for (const auto& e : fs::recursive_directory_iterator(kSite)) {
    if (e.is_regular_file()) expected_keys.push_back("/" + fs::relative(e.path(), kSite).generic_string());
  }
  std::sort(expected_keys.begin(), expected_keys.end());
  EXPECT_EQ(embedded::keys(table), expected_keys);
  for (const auto& key : expected_keys) {
    auto asset = embedded::find(table, key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->bytes, read(kSite / key.substr(1))) << key;
  }
  // Adding 1 skips the leading slash of the key; otherwise joining it to kSite would replace the
  // folder with an absolute path.
  for (const auto& e : table.entries) EXPECT_EQ(read(kSite / (e.key + 1)).size(), e.decoded_size) << e.key;
}

// A key must match byte for byte. There is no default page for "/", no case folding, no cleaning
// of double slashes or "..", and no cutting of a query, so a caller has to do such things before
// the lookup.
TEST(EmbeddedAssets, LookupIsExact) {
  const auto& table = embedded::fixture_assets();
  for (const char* path : {"/", "index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/assets", "/missing.js",
                           "/assets/../index.html", "/index.html?x=1"}) {
    EXPECT_FALSE(embedded::find(table, path)) << path;
  }
}

TEST(EmbeddedAssets, PageScriptHashIsTheScriptsSha256) {
  const auto& table = embedded::fixture_assets();
  const std::string hash = sha256_source(read(kSite / "assets/index-T3st0001.js"));
  // 32 digest bytes make 44 base64 characters; with the 7 of "sha256-" and two quotes that is 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(std::string(table.page_script_hash), hash);
  // "/index.html" has no inline script: only the page script hash applies.
  EXPECT_EQ(embedded::hashes_for_page(table, "/index.html"), std::vector<std::string>{hash});
  // A page with two inline scripts gets their hashes after it, in document order.
  EXPECT_EQ(embedded::hashes_for_page(table, "/nested/deep/other.html"),
            (std::vector<std::string>{hash, sha256_source("console.log(\"one\")"),
                                      sha256_source("\n  window.two = 2;\n")}));
}

// The type comes from the extension alone, whatever its case, and the file need not exist. The dot
// in "/assets.d/noext" belongs to a folder, so it does not count as an extension.
TEST(EmbeddedAssets, ContentTypes) {
  struct Row {
    const char* path;
    const char* mime;
  } rows[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-AbCd1234.js", "text/javascript; charset=utf-8"},
      {"/assets/index-AbCd1234.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/assets/roboto-latin-500-normal.woff2", "font/woff2"},
      {"/assets/roboto-latin-500-normal.woff", "font/woff"},
      {"/IMAGE.PNG", "image/png"},
      {"/assets.d/noext", "application/octet-stream"},
      {"/file.unknown", "application/octet-stream"},
  };
  for (const auto& r : rows) EXPECT_EQ(embedded::mime_type(r.path), r.mime) << r.path;
  auto asset = embedded::find(embedded::fixture_assets(), "/icon.svg");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->mime, "image/svg+xml");
}

// The decoder must produce exactly the recorded size: one byte less or more is refused, as are a
// stream cut in half and bytes that are not a stream.
TEST(BrotliDecode, RefusesStreamsThatDoNotMatchTheirSize) {
  const auto& table = embedded::fixture_assets();
  const embedded::Entry* js = nullptr;
  for (const auto& e : table.entries) {
    if (std::string_view(e.key) == "/assets/index-T3st0001.js") js = &e;
  }
  ASSERT_NE(js, nullptr);
  std::span<const std::uint8_t> stream(js->compressed, js->compressed_size);
  EXPECT_TRUE(embedded::brotli_decode(stream, js->decoded_size));
  EXPECT_FALSE(embedded::brotli_decode(stream, js->decoded_size - 1));
  EXPECT_FALSE(embedded::brotli_decode(stream, js->decoded_size + 1));
  EXPECT_FALSE(embedded::brotli_decode(stream.first(stream.size() / 2), js->decoded_size));
  std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(embedded::brotli_decode(junk, 10));
}

// ---- the tool itself ----

struct ToolRun {
  // The value -1 stays when the process could not be run, so it cannot be mistaken for the exit
  // codes 0, 1 and 2 that the tests expect.
  int code = -1;
  std::string err;
};

// Only the error output is captured. The limit of 60 seconds keeps a stuck tool from blocking the
// whole test run.
ToolRun run_tool(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {VC_EMBED_TOOL};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stderr_mode = platform::Stdio::Pipe;
  auto out = platform::run(o, std::chrono::seconds(60));
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (!out) return {};
  return {out->status.code, out->stderr_text};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool is started.
  std::ofstream(p, std::ios::binary) << text;
}

// A page whose script cannot be hashed would be blocked by its own policy at run time. The tool
// therefore stops with 1, names the script and leaves no output file behind.
TEST(EmbedTool, RefusesAPageWhoseScriptIsMissing) {
  TempDir dir;
  write(dir / "site/index.html", "<script type=\"module\" src=\"/assets/gone.js\"></script>");
  const ToolRun r = run_tool({(dir / "site").string(), (dir / "out.cpp").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("/assets/gone.js"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.cpp"));
}

TEST(EmbedTool, ResolvesRelativeScriptAddressesAndKeepsAnUnchangedOutput) {
  TempDir dir;
  // The tag is written awkwardly on purpose: upper case, an unquoted type, single quotes, a
  // relative address and a query. It must still lead to assets/app.js.
  write(dir / "site/index.html", "<SCRIPT crossorigin type=module src='./assets/app.js?v=2'></SCRIPT>");
  write(dir / "site/assets/app.js", "export {}\n");
  const fs::path out = dir / "out.cpp";
  ASSERT_EQ(run_tool({(dir / "site").string(), out.string(), "--function", "t1"}).code, 0);
  const std::string text = read(out);
  EXPECT_NE(text.find(sha256_source("export {}\n")), std::string::npos);
  EXPECT_NE(text.find("const Table& t1()"), std::string::npos);
  // The page has no inline scripts, so its entry holds a null list with length 0.
  EXPECT_NE(text.find("{\"/index.html\", nullptr, 0}"), std::string::npos);

  // Run again on the same input: the file is left untouched (no rebuild follows).
  const auto before = fs::last_write_time(out);
  ASSERT_EQ(run_tool({(dir / "site").string(), out.string(), "--function", "t1"}).code, 0);
  EXPECT_EQ(fs::last_write_time(out), before);
}

// Code 2 means the arguments themselves are wrong and 1 means the work failed. The site folder
// does not exist yet when the bad function name is tried, and the answer is still 2, so the name
// is checked before the folder.
TEST(EmbedTool, BadArguments) {
  TempDir dir;
  EXPECT_EQ(run_tool({}).code, 2);
  EXPECT_EQ(run_tool({(dir / "site").string(), (dir / "o.cpp").string(), "--function", "not-an-id"}).code, 2);
  const ToolRun missing = run_tool({(dir / "nowhere").string(), (dir / "o.cpp").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("not a folder"), std::string::npos) << missing.err;
  // A folder where the output file should go.
  write(dir / "site/a.txt", "a");
  fs::create_directories(dir / "o.cpp");
  EXPECT_EQ(run_tool({(dir / "site").string(), (dir / "o.cpp").string()}).code, 1);
}

}  // namespace
