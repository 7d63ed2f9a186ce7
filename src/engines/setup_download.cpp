/*
 * Fetches a model file over HTTP and installs it only once its SHA-256 digest matches the catalog
 * row. download_model registers a task under the model id, the task runs run_model_download, and
 * that hands the transfer to download_file and the check and rename to finish_download. The header
 * and body callbacks share the locals of download_file: the open descriptor, the digest, the byte
 * count and the reason for a refusal. The registry lock guards the running entries, and each
 * entry's serial tells one download from a later one of the same id. A stop request ends the
 * transfer and silences further events.
 */
#include "engines/setup_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "app/app.hpp"
#include "engines/model_catalog.hpp"
#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"
#include "store/models.hpp"
#include "app/state.hpp"
#include "store/storage.hpp"
#include "engines/start_failure.hpp"
#include "engines/state_engine.hpp"
#include "engines/whisper.hpp"

namespace setup {

namespace http = platform::http;

namespace {

// Guards g_config. Readers get a copy, so a running download keeps the timings it began with when
// the settings are replaced.
std::mutex g_config_m;
DownloadConfig g_config;

std::string sys_error(int err) { return std::strerror(err); }

// Yields nothing for a missing, blank or non-decimal value, and progress is then sent without a
// total. "120 " gives 120, while "+120" gives nothing.
std::optional<std::uint64_t> content_length(const std::vector<http::Header>& headers) {
  http::Response r;
  r.headers = headers;
  auto v = r.header("content-length");
  if (!v) return std::nullopt;
  std::string_view t = *v;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161 a final
    // digit 5 still fits 64 bits, and a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// write may accept fewer bytes than offered, so the rest is offered again: if 5000 of 8192 bytes
// are taken, the next round starts with the remaining 3192. A call interrupted by a signal is
// repeated.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Frees the digest context on every early return of download_file. Copying is disabled because two
// owners would free the same context.
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  DigestCtx() = default;
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
};

// Two lower-case digits per byte, high half first: 0xAF gives 'a' (10) and then 'f' (15).
// finish_download compares the text exactly, so the letter case matters.
std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Events stop the moment the download is cancelled; a failure to send one is ignored.
template <class T>
void emit_event(AppHandle& app, std::stop_token stop, const char* event, const T& payload) {
  if (stop.stop_requested()) return;
  try {
    (void)app.emit(event, records::write(payload));
  } catch (...) {
  }
}

// The download itself; answers the installed path or the error text.
std::expected<std::filesystem::path, std::string> download_file(AppHandle& app, const std::string& id,
                                                                const std::string& url, const std::string& filename,
                                                                const std::string& sha256,
                                                                const std::filesystem::path& dir,
                                                                std::stop_token stop) {
  DownloadConfig cfg = download_config();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmtx::format("create models dir: {}", ec.message()));
  // create_directories answers no error for an existing non-folder on some paths; check what is there.
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(fmtx::format("create models dir: {}", sys_error(ENOTDIR)));
  }
  const std::filesystem::path final_path = dir / filename;
  const std::filesystem::path partial_path = dir / (filename + ".partial");
  const std::string partial_text = storage::path_text(partial_path);

  platform::UniqueFd fd;
  DigestCtx digest;
  if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("download request failed: SHA-256 is not available"));
  }
  // The callbacks can only answer true or false, so they leave the reason for a refusal here, to
  // be turned into an error text after perform returns.
  bool head = false;
  long bad_status = 0;
  std::optional<std::string> local_error;
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  auto last_progress = std::chrono::steady_clock::now();

  http::Request req;
  req.method = "GET";
  req.url = url;
  req.follow_redirects = true;
  req.connect_timeout = cfg.connect_timeout;
  req.read_timeout = cfg.read_timeout;
  // A loopback address means this very machine, so such a request must not go through a proxy.
  req.no_proxy = whisper::is_loopback_url(url);
  req.stop = stop;
  req.on_headers = [&](long status, const std::vector<http::Header>& headers) {
    head = true;
    if (status < 200 || status > 299) {
      bad_status = status;
      return false;
    }
    if (stop.stop_requested()) return false;
    total = content_length(headers);
    // O_TRUNC drops what an earlier attempt left, since each download starts from byte zero with a
    // fresh digest. O_NOFOLLOW makes the open fail if the partial name is a symbolic link.
    int raw = ::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0) {
      local_error = fmtx::format("create {} failed: {}", partial_text, sys_error(errno));
      return false;
    }
    fd.reset(raw);
    // The interval counts from the headers, so a slow connection does not trigger a progress event
    // on the first chunk.
    last_progress = std::chrono::steady_clock::now();
    return true;
  };
  req.on_body = [&](std::span<const std::uint8_t> chunk) {
    // A cancelled download writes nothing more: its partial file may already belong to a newer download.
    if (stop.stop_requested()) return false;
    if (auto w = write_all(fd.get(), chunk); !w) {
      local_error = fmtx::format("write chunk failed: {}", w.error());
      return false;
    }
    EVP_DigestUpdate(digest.ctx, chunk.data(), chunk.size());
    downloaded += chunk.size();
    auto now = std::chrono::steady_clock::now();
    // Checked only when a chunk arrives. With the default 250 ms and a chunk every 100 ms, the
    // first event goes out at 300 ms.
    if (now - last_progress >= cfg.progress_interval) {
      emit_event(app, stop, "setup:download_progress", DownloadProgress{id, downloaded, total});
      last_progress = now;
    }
    return true;
  };

  auto r = http::perform(req);
  if (!r) {
    // The order matters: a refusal by a callback also ends the request, so its own reason is
    // looked at before the transport error. Without one, whether headers had arrived decides
    // between "request failed" and "chunk failed".
    if (bad_status != 0) return std::unexpected(fmtx::format("download returned HTTP {}", bad_status));
    if (local_error) return std::unexpected(*local_error);
    if (!head) return std::unexpected(fmtx::format("download request failed: {}", r.error().message));
    return std::unexpected(fmtx::format("download chunk failed: {}", r.error().message));
  }
  // No descriptor means that the header callback never opened the partial file, so there is
  // nothing to check or install.
  if (!fd) return std::unexpected(fmtx::format("download returned HTTP {}", r->status));

  // The data is flushed to disk before the rename gives it the final name. release gives up
  // ownership first, so the descriptor is closed once and an error from close can still be
  // reported.
  if (::fsync(fd.get()) != 0) return std::unexpected(fmtx::format("flush failed: {}", sys_error(errno)));
  if (::close(fd.release()) != 0) return std::unexpected(fmtx::format("flush failed: {}", sys_error(errno)));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(digest.ctx, md, &md_len);
  // Last look before installing: a download cancelled by now must not be renamed into place.
  if (stop.stop_requested()) return std::unexpected(std::string("download cancelled"));
  if (auto done = finish_download(partial_path, final_path, hex(md, md_len), sha256); !done) {
    return std::unexpected(done.error());
  }
  // Closes the progress display even when the last chunk fell inside the interval. Without a known
  // length, the byte count serves as the total, so the two numbers agree.
  emit_event(app, stop, "setup:download_progress", DownloadProgress{id, downloaded, total ? *total : downloaded});
  return final_path;
}

}  // namespace

DownloadConfig download_config() {
  std::lock_guard lock(g_config_m);
  return g_config;
}

void set_download_config(DownloadConfig config) {
  std::lock_guard lock(g_config_m);
  g_config = config;
}

std::expected<void, std::string> finish_download(const std::filesystem::path& partial_path,
                                                 const std::filesystem::path& final_path, std::string_view computed,
                                                 std::string_view expected) {
  std::error_code ec;
  if (computed != expected) {
    std::filesystem::remove(partial_path, ec);
    return std::unexpected(std::string(kChecksumMismatch));
  }
  // Both names lie in the same folder, so the rename replaces an existing model in one step and
  // readers of the final name never see a half-written file.
  std::filesystem::rename(partial_path, final_path, ec);
  if (ec) {
    // The text is taken before the clean-up, which has an error code of its own, so the message
    // tells why the rename failed.
    std::string why = ec.message();
    std::error_code ignored;
    std::filesystem::remove(partial_path, ignored);
    return std::unexpected(fmtx::format("rename {} -> {} failed: {}", storage::path_text(partial_path),
                                        storage::path_text(final_path), why));
  }
  return {};
}

bool run_model_download(AppHandle& app, std::shared_ptr<DownloadRegistry> registry, std::string id, std::string url,
                        std::string filename, std::string sha256, std::filesystem::path models_dir,
                        std::uint64_t serial, std::stop_token stop) {
  auto result = download_file(app, id, url, filename, sha256, models_dir, stop);
  // Runs before the closing event, so a listener that reacts by asking for the same id again is
  // not told "already downloading". The serial matters after a cancel, when a newer download may
  // be registered under this id.
  registry->remove_if_current(id, serial);
  if (stop.stop_requested()) return false;
  if (result) {
    emit_event(app, stop, "setup:download_complete", DownloadComplete{id, storage::path_text(*result)});
  } else {
    emit_event(app, stop, "setup:download_error", DownloadError{id, result.error()});
  }
  return result.has_value();
}

std::expected<void, std::string> download_model(AppHandle& app, AppState& state, const std::string& id) {
  auto row = find_recommended_model(id);
  if (!row) return std::unexpected(fmtx::format("unknown model id: {}", id));
  std::shared_ptr<DownloadRegistry> registry = state.downloads;
  if (!registry) return std::unexpected(std::string("model downloads are not available"));
  std::filesystem::path dir = models_dir();

  // Held across the start and the insert, so a task that ends at once finds its own entry to remove.
  std::lock_guard lock(registry->m);
  if (registry->running.find(id) != registry->running.end()) return std::unexpected(std::string("already downloading"));
  std::uint64_t serial = registry->next_serial++;
  // The task holds this shared pointer for as long as it runs, because it uses the state after the
  // download. app is captured by reference and must outlive the task.
  auto owned = state::shared_state(app, state);
  rt::TaskHandle task = rt::spawn("model-download", [&app, owned, registry, id, url = row->url,
                                                     filename = row->filename, sha = row->sha256, dir,
                                                     serial](std::stop_token stop) {
    // The engine that waited for a model starts once this one is in place.
    if (run_model_download(app, registry, id, url, filename, sha, dir, serial, stop)) {
      state::start_engine_if_model_arrived(app, *owned);
    }
  });
  // Nothing has been inserted yet, so a failed start leaves the id free for another try; only a
  // serial number is used up.
  if (!task) return std::unexpected(std::string("the download could not be started"));
  registry->running[id] = DownloadRegistry::Entry{serial, std::move(task)};
  return {};
}

bool cancel_model_download(AppState& state, const std::string& id) {
  std::shared_ptr<DownloadRegistry> registry = state.downloads;
  if (!registry) return false;
  rt::TaskHandle task;
  {
    std::lock_guard lock(registry->m);
    auto it = registry->running.find(id);
    if (it == registry->running.end()) return false;
    // The handle is moved out and the entry erased under the lock, so of two concurrent cancels
    // only one gets the task. The abort follows once the lock is free.
    task = std::move(it->second.task);
    registry->running.erase(it);
  }
  task.abort();
  // Rebuilds the partial name the same way download_file does. Removal errors are ignored, since
  // the file may not have been created yet.
  if (auto row = find_recommended_model(id)) {
    std::error_code ec;
    std::filesystem::remove(models_dir() / (row->filename + ".partial"), ec);
  }
  return true;
}

}  // namespace setup
