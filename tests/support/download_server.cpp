/*
 * Serves one body over loopback HTTP under several paths that differ in how it is delivered:
 * whole, without a length, slowly, cut in half, through a redirect or after a wait, with one more
 * path that answers 404. Each handler counts its request before it answers, so a test can wait for
 * the count and act while the download is under way. The counts and the release flag are shared
 * with the server's threads under m_, and cv_ wakes waiters on either.
 */
#include "support/download_server.hpp"

#include <openssl/evp.h>

namespace standin {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xa7 becomes "a7".
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

DownloadServer::DownloadServer(std::string content) : content_(std::move(content)) {
  server_.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
    hit("/file");
    res.set_content(content_, "application/octet-stream");
  });
  server_.Get("/nolength", [this](const httplib::Request&, httplib::Response& res) {
    hit("/nolength");
    res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset < content_.size()) {
        // 10000 bytes go out as 4096, 4096 and 1808; the next call finds nothing left and ends the
        // chunked reply with done().
        std::size_t n = std::min<std::size_t>(4096, content_.size() - offset);
        sink.write(content_.data() + offset, n);
      } else {
        sink.done();
      }
      return true;
    });
  });
  server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    hit("/slow");
    // Rounded up so that the pieces cover everything: 1000 bytes in 7 chunks give six of 143 and a
    // last one of 142. slow_chunks must not be zero.
    std::size_t piece = std::max<std::size_t>(1, (content_.size() + slow_chunks - 1) / slow_chunks);
    res.set_content_provider(content_.size(), "application/octet-stream",
                             [this, piece](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first piece goes out at once, and the pause comes before each
                               // later one.
                               if (offset > 0) std::this_thread::sleep_for(slow_interval);
                               std::size_t n = std::min(piece, content_.size() - offset);
                               sink.write(content_.data() + offset, n);
                               return true;
                             });
  });
  server_.Get("/truncated", [this](const httplib::Request&, httplib::Response& res) {
    hit("/truncated");
    res.set_content_provider(content_.size(), "application/octet-stream",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(content_.data(), content_.size() / 2);
                                 return true;
                               }
                               // The announced length is the full one, so returning false after
                               // half of it leaves the client with a short body.
                               return false;
                             });
  });
  server_.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
    hit("/redirect");
    // A client that follows this also adds a hit to "/file".
    res.set_redirect(url("/file"));
  });
  server_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
    hit("/held");
    {
      std::unique_lock lock(m_);
      // After 20 seconds the content is sent even without a release.
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    }
    res.set_content(content_, "application/octet-stream");
  });
  server_.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
    hit("/missing");
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

DownloadServer::~DownloadServer() {
  // Wakes a handler still waiting in "/held", which would otherwise delay the join.
  release();
  server_.stop();
  thread_.join();
}

std::string DownloadServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string DownloadServer::sha256() const { return sha256_hex(content_); }

void DownloadServer::release() {
  {
    std::lock_guard lock(m_);
    released_ = true;
  }
  cv_.notify_all();
}

void DownloadServer::hit(const std::string& path) {
  {
    std::lock_guard lock(m_);
    ++hits_[path];
  }
  cv_.notify_all();
}

bool DownloadServer::wait_for_hit(const std::string& path, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // The count is a running total, so a hit that came before this call satisfies it at once.
  return cv_.wait_for(lock, timeout, [&] { return hits_[path] > 0; });
}

int DownloadServer::hits(const std::string& path) const {
  std::lock_guard lock(m_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace standin
