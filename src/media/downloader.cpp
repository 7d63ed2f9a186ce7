// Locating, versioning and self-updating the yt-dlp downloader.
#include "media/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/lib.hpp"
#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "runtime/task.hpp"
#include "platform/text_ws.hpp"

namespace youtube {

namespace fs = std::filesystem;

namespace {

// Returned for an empty signature, a temp folder that can't be made and a signature gpgv rejects;
// all three come before the executable is even fetched.
constexpr std::string_view kNotSigned =
    "The downloader update isn't signed by yt-dlp's release key; nothing was changed.";
constexpr std::string_view kTooLarge = "Downloader update is unexpectedly large; nothing was changed.";

std::string errno_text(int e) { return std::strerror(e); }

// Writes all of `data` to a new file (0600), close-on-exec.
std::expected<void, std::string> write_whole(const fs::path& p, std::string_view data) {
  // The mode applies only when the file is created; O_TRUNC empties one that already exists.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  platform::UniqueFd guard(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    // write() may accept only part of the data, so each pass continues at `done`; an interrupted
    // call is repeated from the same offset.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A private folder for one gpgv run, removed with its contents when dropped.
class TempHome {
 public:
  // mkdtemp overwrites the X's in place, so it needs the writable buffer of `tmpl`. On failure
  // `path_` stays empty, and ytdlp_verify_signature tests for that before it writes anything.
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "vocarra-gpgv-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempHome() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Two copies would both remove the same folder, the first while the other was still using it.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives the six-bit value of one base64 character ('A' is 0, 'a' 26, '0' 52) or -1 for others,
// including '=', which dearmor has to handle before calling this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Folds only A to Z, whatever the locale; used for header names and for hex digests, whose letters
// may come in either case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

fs::path ytdlp_updated_path(const fs::path& data_dir) { return data_dir / "bin" / std::string(kExecutableName); }

// The error code is not inspected: a path that can't be examined counts as no updated copy, and
// the search goes on to the sidecar.
std::expected<Located, std::string> ytdlp_locate(const fs::path& data_dir) {
  std::error_code ec;
  fs::path updated = ytdlp_updated_path(data_dir);
  if (fs::is_regular_file(updated, ec)) return Located{updated, true};
  if (auto side = lib::sidecar_path(kExecutableName)) return Located{*side, false};
  return std::unexpected(std::string("The YouTube downloader is missing from this build."));
}

// Only a failure of platform::run is an error here; a program that prints nothing gives an empty
// version text.
std::expected<std::string, std::string> ytdlp_version(const fs::path& path) {
  platform::SpawnOptions o;
  o.argv = {path.string(), "--version"};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;  // drained and ignored
  o.new_process_group = true;
  o.kill_on_drop = true;
  auto out = platform::run(o, std::nullopt, 1u << 20);
  if (!out) return std::unexpected("yt-dlp --version failed: " + out.error());
  return text::trim(platform::utf8_lossy(out->stdout_text));
}

std::expected<DownloaderStatus, std::string> downloader_status(const fs::path& data_dir) {
  auto loc = ytdlp_locate(data_dir);
  if (!loc) return std::unexpected(loc.error());
  // A placeholder, since the type needs some state before the try block; the assignment below
  // replaces it or the catch returns.
  std::expected<std::string, std::string> version = std::unexpected(std::string());
  try {
    // Running a child process blocks, so it goes to the pool; the lambda owns its copy of the
    // path. Exceptions are turned into error text, so callers see one kind of failure.
    version = rt::run_blocking([path = loc->path] { return ytdlp_version(path); });
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("version task: {}", e.what()));
  }
  if (!version) return std::unexpected(version.error());
  return DownloaderStatus{std::move(*version), loc->updated};
}

// Scans line by line. For "ab12  *yt-dlp_linux" the first space is at i = 4, so the digest is
// "ab12"; trimming and dropping '*' leaves "yt-dlp_linux". The whole name has to match, so
// "yt-dlp_linux_x" is passed over. The first matching line wins.
std::optional<std::string> ytdlp_checksum_for(std::string_view list, std::string_view file_name) {
  std::size_t pos = 0;
  // With `<=`, a list ending in a newline gets one last empty pass, which then leaves through the
  // npos check.
  while (pos <= list.size()) {
    std::size_t nl = list.find('\n', pos);
    std::string_view line = list.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first white-space character (Unicode white space) splits the digest from the name.
    for (std::size_t i = 0; i < line.size();) {
      // At least one byte is taken, so the loop still advances if the sequence length comes back
      // as 0.
      std::size_t len = std::max<std::size_t>(1, platform::utf8_sequence_length(line, i));
      std::string_view ch = line.substr(i, len);
      if (text::trim_view(ch).empty()) {
        std::string_view digest = line.substr(0, i);
        std::string_view rest = text::trim_view(line.substr(i + len));
        while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
        if (rest == file_name) return std::string(digest);
        // Only the first white space counts as the separator; a line with another name is left at
        // once.
        break;
      }
      i += len;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// Turns the armoured text into the binary packets that ytdlp_verify_signature writes out as gpgv's
// keyring. The steps are: cut out the block, skip its headers, decode the body, then check the
// first packet's tag.
std::expected<std::string, std::string> dearmor(std::string_view armored) {
  std::size_t begin = armored.find("-----BEGIN PGP PUBLIC KEY BLOCK-----");
  if (begin == std::string_view::npos) return std::unexpected(std::string("no armoured public key block"));
  // The search starts at `begin`, so an end line that comes before the block is not taken for its
  // end.
  std::size_t end = armored.find("-----END PGP PUBLIC KEY BLOCK-----", begin);
  if (end == std::string_view::npos) return std::unexpected(std::string("the armoured block has no end line"));
  std::string_view body = armored.substr(begin, end - begin);
  body.remove_prefix(std::min(body.size(), body.find('\n') == std::string_view::npos ? body.size()
                                                                                      : body.find('\n') + 1));
  // Armour headers ("Comment: ...") end at the first empty line; a block without headers starts at once.
  std::vector<std::string_view> lines;
  for (std::size_t p = 0; p < body.size();) {
    std::size_t nl = body.find('\n', p);
    std::string_view l = body.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
    // Trimming removes a trailing '\r' and makes a line of blanks count as empty, which the header
    // scan below relies on.
    l = text::trim_view(l);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  std::size_t first = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(": ") != std::string_view::npos) continue;
    if (lines[i].empty()) {
      first = i + 1;
      break;
    }
    first = i;
    break;
  }
  std::string out;
  // `bits` counts the bits in `acc` not yet written out. After 'Q' (16) and 'U' (20), acc is 1044
  // with 12 bits; shifting right by 4 gives 65, and 4 bits wait for the next character. Older bits
  // run off the top of the unsigned value, and the 0xFF mask hides the rest.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) continue;
    if (l.front() == '=') break;  // the checksum line
    for (char c : l) {
      // Padding ends only this line's characters, not the whole decode.
      if (c == '=') break;
      int v = b64_value(c);
      if (v < 0) return std::unexpected(std::string("the armoured block is not valid base64"));
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
  }
  if (out.empty()) return std::unexpected(std::string("the armoured block is empty"));
  // A public key packet: old format tag 6 (0x98..0x9B) or new format 0xC6.
  auto tag = static_cast<unsigned char>(out[0]);
  // In the old format the top bits are 10 and the tag sits in bits 2 to 5: 0x99 & 0xC0 is 0x80,
  // and (0x99 >> 2) & 0x0F is 6. The new format holds the tag in the low six bits, so 0xC0 | 6 is
  // 0xC6.
  bool public_key = ((tag & 0xC0) == 0x80 && ((tag >> 2) & 0x0F) == 6) || tag == 0xC6;
  if (!public_key) return std::unexpected(std::string("the block does not start with a public key"));
  return out;
}

// Writes key, signature and list into a private folder and lets gpgv compare them. The key is
// checked first, so a blank or malformed one is reported before any file is made. `list` has to be
// the exact bytes received, since the signature covers those.
std::expected<void, std::string> ytdlp_verify_signature(std::string_view armored_key, std::string_view list,
                                                        std::string_view signature) {
  if (text::is_blank(armored_key))
    return std::unexpected(std::string("yt-dlp signing key is unreadable: no release signing key is built in"));
  auto key = dearmor(armored_key);
  if (!key) return std::unexpected("yt-dlp signing key is unreadable: " + key.error());
  if (signature.empty()) return std::unexpected(std::string(kNotSigned));

  // Declared before the run so that the folder outlives gpgv; each return below removes it.
  TempHome home;
  if (home.path().empty()) return std::unexpected(std::string(kNotSigned));
  const fs::path keyring = home.path() / "release.gpg";
  const fs::path sig = home.path() / "SHA2-256SUMS.sig";
  const fs::path data = home.path() / "SHA2-256SUMS";
  for (auto& [p, bytes] : {std::pair{keyring, std::string_view(*key)}, std::pair{sig, signature},
                           std::pair{data, list}}) {
    if (auto w = write_whole(p, bytes); !w)
      return std::unexpected(fmtx::format("yt-dlp signing key is unreadable: {}", w.error()));
  }
  platform::SpawnOptions o;
  // The keyring and home folder both point into the temp folder, so only the given key can vouch
  // for the list, not the user's own keyrings. Status descriptor 1 sends the status lines to
  // stdout, where VALIDSIG is looked for.
  o.argv = {"/usr/bin/gpgv",     "--homedir", home.path().string(), "--keyring", keyring.string(),
            "--status-fd",       "1",         sig.string(),         data.string()};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  o.new_process_group = true;
  o.kill_on_drop = true;
  auto out = platform::run(o, std::chrono::seconds(60), 1u << 20);
  if (!out) return std::unexpected(fmtx::format("yt-dlp signing key is unreadable: gpgv: {}", out.error()));
  // gpgv answers 0 only for a good signature by a key of the keyring (primary or subkey); the status line
  // confirms that a signature was actually checked.
  if (out->status.success() && out->stdout_text.find("[GNUPG:] VALIDSIG ") != std::string::npos) return {};
  return std::unexpected(std::string(kNotSigned));
}

// The bytes go to a partial file that takes the target's name only after every step has succeeded,
// so a failure before the rename leaves the earlier copy as it was. The caller must have verified
// `bytes`; nothing is checked here.
std::expected<void, std::string> ytdlp_install_update(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected("create bin dir: " + ec.message());
  // Being in the target's folder keeps the rename within one file system, which rename() requires;
  // the random part keeps two updates from writing to the same file.
  const fs::path partial = target.parent_path() / ("yt-dlp-" + platform::uuid_v4() + ".partial");
  // The umask can strip bits from this mode (077 would leave 0700), which is why fchmod sets it
  // again.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected("write update: " + errno_text(errno));
  platform::UniqueFd guard(fd);
  // The error number is passed by value, so closing and removing the file can't overwrite errno
  // before its text is made.
  auto fail = [&](std::string prefix, int e) -> std::expected<void, std::string> {
    guard.reset();
    std::error_code rm;
    fs::remove(partial, rm);
    return std::unexpected(prefix + errno_text(e));
  };
  // The mode is set before the rename, so the installed copy is runnable from its first moment.
  if (::fchmod(fd, 0755) != 0) return fail("write update: ", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write update: ", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so a crash can't leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) return fail("write update: ", errno);
  // release() gives up ownership first, so the guard doesn't close the same descriptor number
  // again. A close error still counts as a failed write.
  if (::close(guard.release()) != 0) return fail("write update: ", errno);
  if (::rename(partial.c_str(), target.c_str()) != 0) return fail("install update: ", errno);
  return {};
}

UpdateConfig default_update_config() {
  UpdateConfig c;
#ifdef VOCARRA_TEST_HOOKS
  // Test builds drop the real release address before looking at the environment, so they never
  // fall back to it.
  c.base_url = std::string(platform::http::kTestClosedUrl);
  c.no_proxy = true;
  if (const char* v = std::getenv("VOCARRA_TEST_DOWNLOADER_URL"); v != nullptr && *v != '\0') c.base_url = v;
  if (const char* v = std::getenv("VOCARRA_TEST_DOWNLOADER_KEY"); v != nullptr && *v != '\0') {
    int fd = ::open(v, O_RDONLY | O_CLOEXEC);
    // Cleared before the read, so an unreadable key file doesn't leave the built-in key in force.
    c.signing_key.clear();
    if (fd >= 0) {
      platform::UniqueFd guard(fd);
      if (auto all = platform::read_all(fd, 1u << 20)) c.signing_key = std::move(*all);
    }
  }
#endif
  return c;
}

namespace {

// `over_limit` is kept apart from the error text so that each caller can word it: http_get names
// the limit, update_downloader returns kTooLarge.
struct Fetched {
  long status = 0;
  std::string body;
  bool over_limit = false;
};

// One GET whose body is capped at `limit` while it streams; `announced_limit` refuses a larger announced
// length before any body byte is read.
std::expected<Fetched, std::string> fetch(platform::http::Client& client, const UpdateConfig& config,
                                          const std::string& url, std::size_t limit) {
  platform::http::Request r;
  r.url = url;
  r.connect_timeout = config.connect_timeout;
  r.total_timeout = config.request_timeout;
  r.follow_redirects = true;
  r.no_proxy = config.no_proxy;
  Fetched f;
  r.on_headers = [&](long status, const std::vector<platform::http::Header>& headers) {
    f.status = status;
    // An error reply skips the length check, so its HTTP status can be reported instead of a size.
    if (status >= 400) return true;
    for (const auto& h : headers) {
      if (h.name.size() != 14 || !equal_ignoring_ascii_case(h.name, "content-length")) continue;
      char* end = nullptr;
      unsigned long long n = std::strtoull(h.value.c_str(), &end, 10);
      // A value without digits is ignored, as the body cap still applies. One too big for the type
      // is returned as the maximum and so exceeds the limit.
      if (end != h.value.c_str() && n > limit) {
        f.over_limit = true;
        return false;
      }
    }
    return true;
  };
  r.on_body = [&](std::span<const std::uint8_t> chunk) {
    // Checked before appending, so `body` never grows past `limit`; a body of exactly `limit`
    // bytes is accepted.
    if (f.body.size() + chunk.size() > limit) {
      f.over_limit = true;
      return false;
    }
    f.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto resp = client.perform(r);
  // Tested before `resp`, because a transfer stopped by a callback may also come back as an error,
  // and the size is the real reason.
  if (f.over_limit) return f;
  if (!resp) return std::unexpected("downloader update failed: " + resp.error().message);
  f.status = resp->status;
  if (f.status >= 400 && f.status <= 599)
    return std::unexpected(fmtx::format("downloader update failed: HTTP status {}", f.status));
  return f;
}

}  // namespace

std::expected<std::string, std::string> http_get(platform::http::Client& client, const UpdateConfig& config,
                                                 const std::string& url, std::size_t limit) {
  auto f = fetch(client, config, url, limit);
  if (!f) return std::unexpected(f.error());
  if (f->over_limit)
    return std::unexpected(fmtx::format("downloader update failed: the reply is larger than {} bytes", limit));
  return std::move(f->body);
}

// The order matters: the list is used only after its signature passes, the executable is fetched
// only once its digest is known, and it is installed only when its hash matches. Each failure
// returns before the install step.
std::expected<DownloaderStatus, std::string> update_downloader(const fs::path& data_dir, const UpdateConfig& config) {
  std::optional<platform::http::Client> client;
  try {
    client.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("http client build failed: {}", e.what()));
  }
  std::string base = config.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto list = http_get(*client, config, base + "/SHA2-256SUMS", kMaxSmallFileBytes);
  if (!list) return std::unexpected(list.error());
  auto sig = http_get(*client, config, base + "/SHA2-256SUMS.sig", kMaxSmallFileBytes);
  if (!sig) return std::unexpected(sig.error());
  if (auto v = ytdlp_verify_signature(config.signing_key, *list, *sig); !v) return std::unexpected(v.error());

  // The signature was checked over the raw bytes; the conversion to valid UTF-8 may change some,
  // so it comes afterwards.
  auto digest = ytdlp_checksum_for(platform::utf8_lossy(*list), config.release_file);
  if (!digest) return std::unexpected(config.release_file + " is missing from the release checksums");

  // Calls fetch directly, not http_get, to answer an oversized executable with its own message.
  auto exe = fetch(*client, config, base + "/" + config.release_file, config.max_executable_bytes);
  if (!exe) return std::unexpected(exe.error());
  if (exe->over_limit) return std::unexpected(std::string(kTooLarge));

  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(exe->body.data(), exe->body.size(), md, &md_len, EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("Downloaded update failed checksum verification; nothing was changed."));
  // SHA-256 yields 32 bytes, so `actual` has 64 digits; a listed digest of another length fails
  // the comparison.
  std::string actual = lib::hex_encode(std::span<const std::uint8_t>(md, md_len));
  if (!equal_ignoring_ascii_case(actual, *digest))
    return std::unexpected(std::string("Downloaded update failed checksum verification; nothing was changed."));

  std::expected<void, std::string> installed;
  try {
    // Writing and flushing block, so this runs on the pool. The lambda borrows `exe` and
    // `data_dir`, which have to outlive the job.
    installed = rt::run_blocking([&] {
      return ytdlp_install_update(ytdlp_updated_path(data_dir),
                                  std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(exe->body.data()), exe->body.size()));
    });
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("install task: {}", e.what()));
  }
  if (!installed) return std::unexpected(installed.error());
  // Locates the downloader again and runs it, so the version comes from the file itself. An error
  // at this point does not undo the install.
  return downloader_status(data_dir);
}

}  // namespace youtube
