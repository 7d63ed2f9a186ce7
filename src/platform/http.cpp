/*
 * Runs HTTP requests through libcurl, blocking the calling thread until each one ends. Both public
 * perform functions lead to run, which checks the request, sets up an easy handle, and lets curl
 * call back into on_header, on_write and on_progress. Those callbacks share one Transfer, which
 * collects the reply and records why a callback stopped it; run then turns those flags and curl's
 * result code into a Response or an Error. A Client adds a curl share object guarded by its own
 * mutexes, so its requests can reuse connections across threads.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace platform::http {

namespace {

// The once flag makes concurrent first callers wait until curl's global setup is finished, before
// they create a handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts to unsigned char are needed because tolower is undefined for negative values other
// than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// State of one request, reached by the callbacks through their user pointer. It only borrows the
// request, which therefore has to outlive the transfer.
struct Transfer {
  const Request* req = nullptr;
  Response resp;
  bool too_large = false;
  bool aborted = false;
  bool headers_done = false;
  long last_status = 0;
  std::vector<Header> pending_headers;

  // Publishes the collected headers and asks on_headers whether to go on. It is called for each
  // body chunk and again after a successful transfer; headers_done makes the repeats harmless
  // until on_header sees a new status line and resets it.
  bool finish_headers(CURL* easy) {
    if (headers_done) return true;
    headers_done = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = status;
    resp.headers = pending_headers;
    if (req->on_headers && !req->on_headers(status, resp.headers)) {
      aborted = true;
      return false;
    }
    return true;
  }
  CURL* easy = nullptr;
};

// Reads one shared multipart buffer in place; curl may rewind it (a redirect, a retried connection).
struct SharedCursor {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t pos = 0;
};

// Hands curl the next stretch of the buffer, clipped to what is left. At the end it returns 0,
// which curl takes as the end of the data.
size_t on_shared_read(char* buffer, size_t size, size_t n, void* user) {
  auto* c = static_cast<SharedCursor*>(user);
  std::size_t want = size * n;
  std::size_t left = c->bytes->size() - c->pos;
  std::size_t take = std::min(want, left);
  std::memcpy(buffer, c->bytes->data() + c->pos, take);
  c->pos += take;
  return take;
}

int on_shared_seek(void* user, curl_off_t offset, int origin) {
  auto* c = static_cast<SharedCursor*>(user);
  // An offset equal to the size is valid and leaves nothing to read. Rejecting larger ones keeps
  // the subtraction in on_shared_read from wrapping around.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > c->bytes->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  c->pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Curl delivers one whole header line per call, and returning fewer bytes than it passed would
// fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a redirect or an interim 100): forget earlier headers.
    t->pending_headers.clear();
    t->headers_done = false;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // "Content-Type: text/html" splits into "Content-Type" and "text/html". Only the first colon
    // counts, so values may contain more; the blank line that ends the headers has none and is
    // skipped.
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->pending_headers.push_back({std::string(name), std::string(value)});
  }
  return size * n;
}

// Takes one body chunk. Returning 0 for a non-empty chunk makes curl stop with a write error that
// doesn't say why, so the reason is kept in aborted or too_large for run to read.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->finish_headers(t->easy)) return 0;
  if (t->req->on_body) {
    if (!t->req->on_body(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), len))) {
      t->aborted = true;
      return 0;
    }
    return len;
  }
  // Checked before appending, so the body never grows past the cap: with a cap of 10 and 8 bytes
  // held, 2 more fit but 3 end the transfer.
  if (t->req->max_response_bytes != 0 && t->resp.body.size() + len > t->req->max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

// Curl calls this regularly, even while no data moves, so a stop request also ends a stalled
// transfer. A nonzero result makes curl return CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req->stop.stop_requested() ? 1 : 0;
}

std::expected<Response, Error> run(const Request& req, CURLSH* share, long max_age_secs) {
  global_init();
  // A line break in a value would begin another header line, and a colon in a name would move the
  // split between name and value. Checking before the handle exists means these early returns have
  // nothing to free.
  for (const auto& h : req.headers) {
    if (has_control_chars(h.name) || has_control_chars(h.value) || h.name.find(':') != std::string::npos) {
      return std::unexpected(Error{ErrorKind::invalid_request, "header value holds control characters"});
    }
  }
  if (req.stop.stop_requested()) return std::unexpected(Error{ErrorKind::cancelled, "request cancelled"});

  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(Error{ErrorKind::transport, "could not create the HTTP client"});
  Transfer t;
  t.req = &req;
  t.easy = easy;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<SharedCursor>> cursors;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (share) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_age_secs);
  }
  if (req.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (req.connect_timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long)req.connect_timeout.count());
  if (req.total_timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, (long)req.total_timeout.count());
  if (req.read_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Curl counts this in whole seconds, so the timeout is rounded up: 1500 ms becomes 2 and 1 ms
    // becomes 1. Rounding down could give 0, which switches the check off.
    long secs = std::max<long>(1, static_cast<long>((req.read_timeout.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, secs);
  }
  // Curl copies each string into the list, so the temporary may end with the statement.
  for (const auto& h : req.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  // No "Expect: 100-continue" round trip for uploads.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (!req.multipart.empty()) {
    mime = curl_mime_init(easy);
    for (const auto& f : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, f.name.c_str());
      if (f.shared_data) {
        // Each part gets its own read position, even when parts share a buffer. The cursor lives
        // on the heap so that the address given to curl stays valid when the vector grows.
        auto& c = cursors.emplace_back(std::make_unique<SharedCursor>(SharedCursor{f.shared_data, 0}));
        curl_mime_data_cb(part, static_cast<curl_off_t>(f.shared_data->size()), on_shared_read, on_shared_seek,
                          nullptr, c.get());
      } else {
        curl_mime_data(part, f.data.data(), f.data.size());
      }
      if (f.filename) curl_mime_filename(part, f.filename->c_str());
      if (f.content_type) curl_mime_type(part, f.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  } else if (req.body) {
    // Curl keeps this pointer without copying, so the body must stay unchanged until the transfer
    // ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req.body->size());
  }
  // A form or a raw body has already switched the handle to POST, so a POST that has one needs
  // nothing more here. NOBODY tells curl not to wait for a body after a HEAD reply.
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    if (!req.body && req.multipart.empty()) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (!req.body && req.multipart.empty()) {
    // Without the explicit zero size, curl would try to read the body from its read callback.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Curl calls the progress function only when this option is 0; without it, cancellation would go
  // unnoticed during the transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(easy);
  // A reply without a body, such as a 204, never reaches on_write, so its status and headers are
  // published here. A refusal by on_headers then shows only in aborted, since rc is still
  // CURLE_OK.
  if (rc == CURLE_OK) t.finish_headers(easy);

  // The handle refers to the header list and the form, so it is released before them.
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);

  if (rc == CURLE_OK && !t.aborted) return std::move(t.resp);
  // The callbacks' own reasons come before curl's code, which would report both as a plain write
  // error. The status is already known because on_write finishes the headers before it checks the
  // size.
  if (t.too_large) return std::unexpected(Error{ErrorKind::too_large, "the reply is too large", t.resp.status});
  if (t.aborted) return std::unexpected(Error{ErrorKind::aborted, "transfer stopped"});
  if (rc == CURLE_ABORTED_BY_CALLBACK || req.stop.stop_requested()) {
    return std::unexpected(Error{ErrorKind::cancelled, "request cancelled"});
  }
  ErrorKind kind = ErrorKind::transport;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = ErrorKind::connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::timeout;
      break;
    default:
      break;
  }
  return std::unexpected(Error{kind, curl_easy_strerror(rc)});
}

}  // namespace

bool has_control_chars(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and count as below 0x20. Tabs
    // are refused too.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct Client::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl can share, indexed by curl's own lock number.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::chrono::seconds idle_keep;
};

namespace {
// Ignores the access mode, so readers also exclude each other; that lets share_unlock release
// without knowing the mode.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Impl*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<Client::Impl*>(user)->locks[data].unlock(); }
}  // namespace

Client::Client(std::chrono::seconds idle_keep) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->idle_keep = idle_keep;
  impl_->share = curl_share_init();
  // Without a share object the client still works: run gets a null share and each request uses its
  // own connection.
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // Runs while impl_ is still alive, because curl's cleanup calls the lock functions, which use
  // the mutexes in it. Requests on this client must have ended by then.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::expected<Response, Error> Client::perform(const Request& request) {
  return run(request, impl_->share, static_cast<long>(impl_->idle_keep.count()));
}

std::expected<Response, Error> perform(const Request& request) { return run(request, nullptr, 0); }

}  // namespace platform::http
