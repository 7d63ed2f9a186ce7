// The downloader's status and self-update against a release host on 127.0.0.1, with signing keys made at
// test time in a private GnuPG home.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "media/downloader.hpp"
#include "app/lib.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// This program is both the file the host publishes and the target of the link in the status test.
// It has to be runnable, because the version is read from its output.
const std::string kStandin = std::string(VC_TEST_BIN_DIR) + "/fakes/yt-dlp";

// A file that can't be opened gives an empty string and no error, so callers check for emptiness
// where it matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The braces make the outer redirection cover the whole command while a redirection inside it,
// such as the key listing's, still reaches its own file. A failure is recorded without ending the
// test, so callers use the result to stop.
bool sh(const std::string& cmd) {
  if (std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0) return true;
  ADD_FAILURE() << "failed: " << cmd;
  return false;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  // The buffer has room for the largest digest; only the n bytes written, 32 for SHA-256, are
  // encoded, which gives 64 characters.
  return lib::hex_encode(std::span<const std::uint8_t>(md, n));
}

// Two key holders: the release key (with a signing subkey) and a stranger.
struct Keys {
  TempDir dir;
  // Separate homes keep the stranger's key out of the exported release key.
  fs::path release_home, stranger_home;
  std::string armored;  // the release key with its subkey
  std::string subkey;   // the subkey's fingerprint
  // Stays false until the constructor's steps succeed; SetUp checks it before a test uses the
  // keys.
  bool ok = false;

  // The order matters: adding the subkey needs the primary's fingerprint from the first listing,
  // the second listing supplies the subkey's, and the export comes last so that it contains both.
  Keys() {
    release_home = dir.path() / "release";
    stranger_home = dir.path() / "stranger";
    for (const auto& h : {release_home, stranger_home}) {
      fs::create_directories(h);
      // gpg warns about a home folder that others can access, so only the owner gets rights.
      fs::permissions(h, fs::perms::owner_all);
    }
    // Batch mode with an empty passphrase keeps gpg from prompting, which would hang an unattended
    // run.
    const std::string gen = " --batch --passphrase '' --quick-gen-key ";
    ok = sh("gpg --homedir " + release_home.string() + gen + "'Release <release@example.invalid>' ed25519 sign never") &&
         sh("gpg --homedir " + stranger_home.string() + gen + "'Other <other@example.invalid>' ed25519 sign never");
    if (!ok) return;
    const fs::path listing = dir.path() / "fpr.txt";
    sh("gpg --homedir " + release_home.string() + " --with-colons --list-keys > " + listing.string());
    std::string primary;
    {
      std::ifstream in(listing);
      // The fingerprint is the last filled field of an "fpr" record and is followed by a colon.
      // The code drops that colon and takes what follows the colon before it: "fpr:::::::::AB12:"
      // gives "AB12". Only the first record counts, which is the primary key's.
      for (std::string l; std::getline(in, l);)
        if (l.starts_with("fpr:") && primary.empty()) primary = l.substr(0, l.size() - 1).substr(l.rfind(':', l.size() - 2) + 1);
    }
    ok = !primary.empty() && sh("gpg --homedir " + release_home.string() + " --batch --passphrase '' --quick-add-key " +
                                primary + " ed25519 sign never");
    sh("gpg --homedir " + release_home.string() + " --with-colons --list-keys > " + listing.string());
    {
      std::ifstream in(listing);
      // This home holds a single key, listed primary first, so the second "fpr" record belongs to
      // the subkey just added.
      int n = 0;
      for (std::string l; std::getline(in, l);)
        if (l.starts_with("fpr:") && ++n == 2) subkey = l.substr(0, l.size() - 1).substr(l.rfind(':', l.size() - 2) + 1);
    }
    const fs::path asc = dir.path() / "release.asc";
    ok = ok && !subkey.empty() &&
         sh("gpg --homedir " + release_home.string() + " --armor --export > " + asc.string());
    armored = slurp(asc);
  }
  // The agents gpg started in these homes are stopped here, while the folders still exist; dir is
  // removed only after this body has run.
  ~Keys() {
    sh("gpgconf --homedir " + release_home.string() + " --kill gpg-agent");
    sh("gpgconf --homedir " + stranger_home.string() + " --kill gpg-agent");
  }

  // A detached binary signature of `data` by the home's key (`user` picks a key: "FPR!" forces a subkey).
  std::string sign(const fs::path& home, std::string_view data, const std::string& user = {}) const {
    const fs::path in = dir.path() / "to-sign", out = dir.path() / "to-sign.sig";
    // The temporary stream closes at the end of the statement, so the data is on disk before gpg
    // reads it.
    std::ofstream(in, std::ios::binary) << data;
    // Both file names are reused by every call. With the old signature gone, a failed gpg run
    // gives an empty result instead of the previous signature.
    fs::remove(out);
    std::string cmd = "gpg --homedir " + home.string() + " --batch --yes --detach-sign";
    // The "!" binds gpg to exactly this key; without it gpg may choose another signing key of the
    // same owner.
    if (!user.empty()) cmd += " -u " + user + "!";
    sh(cmd + " -o " + out.string() + " " + in.string());
    return slurp(out);
  }
};

// The keys are made on first use and shared by the tests, since generating them is slow. They are
// destroyed at program exit, which also stops the agents.
Keys& keys() {
  static Keys k;
  return k;
}

// Serves named files from memory under /rel/. Requests are answered on the server's threads while
// the test changes the files, so both sides take the mutex.
class ReleaseHost {
 public:
  ReleaseHost() {
    server_.Get(R"(/rel/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      std::string name = req.matches[1];
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      if (chunked_) {
        // The provider runs after this handler has returned and released the lock, so it owns a
        // copy of the body that a later set() can't change or free.
        auto body = std::make_shared<std::string>(it->second);
        // Called again with a growing offset until done(): a body of 10000 bytes goes out as 4096,
        // 4096 and 1808. No total length is announced, so the client learns the size only by
        // counting.
        res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
          if (off < body->size()) sink.write(body->data() + off, std::min<size_t>(4096, body->size() - off));
          else sink.done();
          return true;
        });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The port is bound before the thread starts, so base() is valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseHost() {
    // Stopping must come first; otherwise the listening thread wouldn't return and the join would
    // wait for good.
    server_.stop();
    thread_.join();
  }
  void set(const std::string& name, std::string body) {
    std::lock_guard lock(m_);
    files_[name] = std::move(body);
  }
  void erase(const std::string& name) {
    std::lock_guard lock(m_);
    files_.erase(name);
  }
  void chunked(bool on) {
    std::lock_guard lock(m_);
    chunked_ = on;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rel"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards files_ and chunked_.
  std::mutex m_;
  std::map<std::string, std::string> files_;
  bool chunked_ = false;
};

class DownloaderUpdate : public ::testing::Test {
 protected:
  // Sets up a release that would install, so that each test breaks just the part it is about. The
  // refusal test calls it again between cases; it restores the files, address and key, but neither
  // the host's chunked mode nor the size cap.
  void SetUp() override {
    ASSERT_TRUE(keys().ok) << "gpg could not make the test keys";
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    binary_ = slurp(kStandin);
    ASSERT_FALSE(binary_.empty());
    publish(sha256_hex(binary_));
    config_.base_url = host_.base();
    config_.signing_key = keys().armored;
    config_.no_proxy = true;
  }

  // Publishes the binary with a list naming `digest` and signed by the release key.
  void publish(const std::string& digest, const std::string& signer_user = {}) {
    // A line for another file comes first, so the digest has to be found by name and not by
    // position.
    list_ = std::string(64, '0') + "  yt-dlp.exe\n" + digest + "  yt-dlp_linux\n";
    host_.set("SHA2-256SUMS", list_);
    // The signature covers the exact bytes of list_, so a test that changes the list must sign it
    // again unless the mismatch is what it wants.
    host_.set("SHA2-256SUMS.sig", keys().sign(keys().release_home, list_, signer_user));
    host_.set("yt-dlp_linux", binary_);
  }

  // Checks for the folder itself, so a refused update may not even create it.
  bool nothing_installed() const { return !fs::exists(data_ / "bin"); }

  TempDir dir_;
  fs::path data_;
  std::string binary_, list_;
  ReleaseHost host_;
  youtube::UpdateConfig config_;
};

TEST_F(DownloaderUpdate, SignedReleaseWithMatchingDigestIsInstalledRunnable) {
  // An upper-case digest in the list must still match the computed one.
  std::string upper = sha256_hex(binary_);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(upper);
  config_.max_executable_bytes = binary_.size();  // exactly at the cap passes
  auto st = youtube::update_downloader(data_, config_);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->version, "2025.01.01-standin");
  EXPECT_TRUE(st->updated);
  const fs::path installed = youtube::ytdlp_updated_path(data_);
  EXPECT_EQ(slurp(installed), binary_);
  struct stat sb {};
  ASSERT_EQ(::stat(installed.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  // The installed program must be the only entry; a leftover temporary file would fail here.
  for (const auto& e : fs::directory_iterator(data_ / "bin")) EXPECT_EQ(e.path(), installed);

  // A later update replaces the copy in place.
  auto again = youtube::update_downloader(data_, config_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(youtube::downloader_status(data_).value(), (DownloaderStatus{"2025.01.01-standin", true}));
}

TEST_F(DownloaderUpdate, SignatureBySubkeyIsAccepted) {
  // The exported key block carries the subkey too, so a signature that the primary key didn't make
  // itself must verify.
  publish(sha256_hex(binary_), keys().subkey);
  auto st = youtube::update_downloader(data_, config_);
  ASSERT_TRUE(st) << st.error();
}

TEST_F(DownloaderUpdate, RefusalsChangeNothingOnDisk) {
  const std::string not_signed =
      "The downloader update isn't signed by yt-dlp's release key; nothing was changed.";
  const std::string too_large = "Downloader update is unexpectedly large; nothing was changed.";
  struct Case {
    const char* name;
    // Runs after SetUp and changes the fixture through the captured references.
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"stranger's signature",
       [&] { host_.set("SHA2-256SUMS.sig", keys().sign(keys().stranger_home, list_)); }, not_signed},
      {"changed list", [&] { host_.set("SHA2-256SUMS", list_ + "\n"); }, not_signed},
      {"empty signature", [&] { host_.set("SHA2-256SUMS.sig", ""); }, not_signed},
      {"garbage signature", [&] { host_.set("SHA2-256SUMS.sig", "not a signature"); }, not_signed},
      {"digest differs", [&] { publish(std::string(64, 'f')); },
       "Downloaded update failed checksum verification; nothing was changed."},
      {"no line for the file",
       [&] {
         // The list is properly signed, so the refusal can only come from the lookup:
         // "yt-dlp_linux.zip" must not pass for "yt-dlp_linux".
         list_ = sha256_hex(binary_) + "  yt-dlp_linux.zip\n";
         host_.set("SHA2-256SUMS", list_);
         host_.set("SHA2-256SUMS.sig", keys().sign(keys().release_home, list_));
       },
       "yt-dlp_linux is missing from the release checksums"},
      {"announced length one over", [&] { config_.max_executable_bytes = binary_.size() - 1; }, too_large},
      {"streamed without a length, over the cap",
       [&] {
         // The list and signature are streamed as well and still have to be read correctly before
         // the program exceeds the cap.
         host_.chunked(true);
         config_.max_executable_bytes = binary_.size() - 1;
       },
       too_large},
      {"no built-in key", [&] { config_.signing_key.clear(); },
       "yt-dlp signing key is unreadable: no release signing key is built in"},
  };
  // A lowered size cap carries over to later cases, so a case that needs the whole program
  // downloaded belongs before those that lower it.
  for (const auto& c : cases) {
    SetUp();
    host_.chunked(false);
    c.arrange();
    auto st = youtube::update_downloader(data_, config_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    EXPECT_TRUE(nothing_installed()) << c.name;
  }
  // The last case left the key empty, so this also shows that a failed fetch of the list is
  // reported ahead of an unreadable key.
  host_.erase("SHA2-256SUMS");
  auto missing = youtube::update_downloader(data_, config_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("downloader update failed: ")) << missing.error();
  EXPECT_TRUE(nothing_installed());
}

TEST_F(DownloaderUpdate, TestBuildsReadTheReleaseLocationAndKeyFromTheEnvironment) {
  const fs::path key = dir_.path() / "key.asc";
  std::ofstream(key) << keys().armored;
  ScopedEnv url("VOCARRA_TEST_DOWNLOADER_URL", host_.base());
  // The variable holds the path of a key file, not the key text.
  ScopedEnv k("VOCARRA_TEST_DOWNLOADER_KEY", key.string());
  auto st = youtube::update_downloader(data_, youtube::default_update_config());
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->updated);
}

TEST_F(DownloaderUpdate, TestBuildsWithoutAReleaseAddressAskAClosedLocalPort) {
  ScopedEnv url("VOCARRA_TEST_DOWNLOADER_URL", std::nullopt);
  ScopedEnv k("VOCARRA_TEST_DOWNLOADER_KEY", std::nullopt);
  const youtube::UpdateConfig c = youtube::default_update_config();
  // Without the variables the address falls back to a loopback port where no server is expected,
  // so a test run can't reach a real release by accident.
  EXPECT_EQ(c.base_url, "http://127.0.0.1:1");
  EXPECT_EQ(c.signing_key, youtube::kReleaseSigningKey);
  auto st = youtube::update_downloader(data_, c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("downloader update failed: ")) << st.error();
  EXPECT_TRUE(nothing_installed());
}

TEST(DownloaderInstall, FailedStepsLeaveNoPartialFile) {
  TempDir dir;
  const std::uint8_t bytes[] = {'#', '!'};
  // The bin folder cannot be made: a file holds its place.
  std::ofstream(dir.path() / "bin") << "x";
  auto r = youtube::ytdlp_install_update(dir.path() / "bin" / "yt-dlp", bytes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create bin dir: ")) << r.error();

  // The rename fails: a non-empty folder holds the target's place.
  const fs::path bin = dir.path() / "bin2";
  fs::create_directories(bin / "yt-dlp" / "inside");
  r = youtube::ytdlp_install_update(bin / "yt-dlp", bytes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("install update: ")) << r.error();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(bin)) ++entries;
  // The one entry is the folder placed there above, so the file written before the failed rename
  // has been removed.
  EXPECT_EQ(entries, 1u);
}

TEST(DownloaderStatusTest, LocatesTheSelfUpdatedCopyAndReadsItsVersion) {
  TempDir dir;
  // Nothing beside the test program and no self-updated copy; a folder in its place does not count.
  fs::create_directories(youtube::ytdlp_updated_path(dir.path()));
  auto none = youtube::downloader_status(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The YouTube downloader is missing from this build.");
  // The link can't be created while the folder holds its name. Only that empty folder goes; its
  // parent stays for the link.
  fs::remove(youtube::ytdlp_updated_path(dir.path()));

  fs::create_symlink(kStandin, youtube::ytdlp_updated_path(dir.path()));
  {
    ScopedEnv env("YTDLP_STANDIN", R"({"version":"  2024.12.31 \n"})");
    EXPECT_EQ(youtube::downloader_status(dir.path()).value(), (DownloaderStatus{"2024.12.31", true}));
  }
  {
    // Prints nothing and fails: still a status, with an empty version.
    ScopedEnv env("YTDLP_STANDIN", R"({"version":"","version_exit":2})");
    EXPECT_EQ(youtube::downloader_status(dir.path()).value(), (DownloaderStatus{"", true}));
  }
}

}  // namespace
