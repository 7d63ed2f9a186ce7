#pragma once
// A model-file server on 127.0.0.1 for download tests. Every path serves the same content:
//   /file        with its length
//   /nolength    chunked, without a length
//   /slow        with its length, in `slow_chunks` pieces `slow_interval` apart
//   /truncated   announces the whole length, sends half, closes the connection
//   /redirect    302 to /file
//   /held        waits until release(), then as /file
//   /missing     404
// Requests are counted by path.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace standin {

class DownloadServer {
 public:
  explicit DownloadServer(std::string content);
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  std::string url(std::string_view path) const;
  const std::string& content() const { return content_; }
  // SHA-256 of the content, 64 lower-case hex digits.
  std::string sha256() const;

  void release();
  // Blocks until a request for `path` is being held (or answered), at most `timeout`.
  bool wait_for_hit(const std::string& path, std::chrono::milliseconds timeout);
  int hits(const std::string& path) const;

  std::size_t slow_chunks = 8;
  std::chrono::milliseconds slow_interval{100};

 private:
  void hit(const std::string& path);

  std::string content_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> hits_;
};

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace standin
