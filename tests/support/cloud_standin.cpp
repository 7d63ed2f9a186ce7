/*
 * Runs an HTTP server on a background thread that records the requests it handles and answers them
 * with replies set by the test, and beside it a bare listener that drops its connections. Handlers
 * run on server threads while the test sets replies and reads the records, so m_ guards both,
 * along with the release flag. A reply is copied out under the lock and sent from the copy, so a
 * delayed answer does not hold up the test. Both constructors determine the port before they
 * return, so base_url can be used at once.
 */
#include "support/cloud_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace standin {

namespace {

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Received from_request(const httplib::Request& req) {
  Received r;
  r.method = req.method;
  r.path = req.path;
  // When a header is repeated, the last value replaces the earlier ones.
  for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
  r.remote_port = req.remote_port;
  return r;
}

}  // namespace

// Gives the first field of that name, or null. The pointer refers into this object and is valid
// only while its fields stay unchanged.
const Field* Received::field(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<std::string> Received::field_names() const {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

std::string Received::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

CloudStandIn::CloudStandIn() {
  server_.Post("/openai/v1/audio/transcriptions",
               [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                 Received r = from_request(req);
                 if (req.is_multipart_form_data()) {
                   reader(
                       [&](const httplib::MultipartFormData& f) {
                         r.fields.push_back(Field{f.name, f.filename, f.content_type, {}});
                         return true;
                       },
                       [&](const char* data, size_t n) {
                         // A part's content may arrive in several pieces, and each belongs to the
                         // field opened last.
                         if (!r.fields.empty()) r.fields.back().content.append(data, n);
                         return true;
                       });
                 } else {
                   reader([&](const char*, size_t) { return true; });
                 }
                 // Recorded once the body has been read but before the answer, so a test can see
                 // the request while its reply is still being delayed.
                 record(r);
                 answer(next_transcription_reply(), res);
               });
  server_.Get("/openai/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
    record(from_request(req));
    Reply reply;
    {
      std::lock_guard lock(m_);
      reply = models_;
    }
    answer(reply, res);
  });
  // HEAD requests reach the GET handlers.
  server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    record(from_request(req));
    res.status = 200;
    res.set_content("", "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

CloudStandIn::~CloudStandIn() {
  // Handlers waiting out a delay must be woken first, or stopping the server and joining its
  // thread would last until their delays end.
  release();
  server_.stop();
  thread_.join();
}

std::string CloudStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CloudStandIn::script(std::vector<Reply> replies) {
  std::lock_guard lock(m_);
  script_.assign(replies.begin(), replies.end());
}

void CloudStandIn::set_default(Reply reply) {
  std::lock_guard lock(m_);
  default_ = std::move(reply);
}

void CloudStandIn::set_models_reply(Reply reply) {
  std::lock_guard lock(m_);
  models_ = std::move(reply);
}

void CloudStandIn::release() {
  {
    std::lock_guard lock(m_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<Received> CloudStandIn::requests() const {
  std::lock_guard lock(m_);
  return received_;
}

std::vector<Received> CloudStandIn::requests_to(const std::string& path) const {
  std::lock_guard lock(m_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

Reply CloudStandIn::next_transcription_reply() {
  std::lock_guard lock(m_);
  // With two scripted replies, the third request and those after it get the default.
  if (script_.empty()) return default_;
  Reply r = script_.front();
  script_.pop_front();
  return r;
}

void CloudStandIn::record(Received r) {
  std::lock_guard lock(m_);
  received_.push_back(std::move(r));
}

void CloudStandIn::answer(const Reply& reply, httplib::Response& res) {
  if (reply.delay.count() > 0) {
    std::unique_lock lock(m_);
    // The wait lets go of m_, so other requests go on meanwhile. The condition is tested first, so
    // after a release there is no wait at all.
    cv_.wait_for(lock, reply.delay, [this] { return released_; });
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.cut_body) {
    std::string body = reply.body;
    std::string type = reply.content_type;
    // For the 11 bytes of "hello world" the head announces 75. The body is captured by copy
    // because the provider runs after the handler, and its reply, are gone.
    res.set_content_provider(body.size() + 64, type, [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(body.data(), body.size());
        return true;
      }
      return false;  // the rest never comes: the connection closes
    });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

// ---- DroppingListener ----

DroppingListener::DroppingListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      {
        std::lock_guard lock(m_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The timeout of 20 ms lets the loop look at stopping_ again even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(m_);
        // Counted before the close, so a client that sees the connection end already finds it in
        // accepted().
        ++accepted_;
      }
      ::close(c);
    }
  });
}

DroppingListener::~DroppingListener() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  // The thread has to be finished before the descriptor is closed, since it polls and accepts on
  // it.
  thread_.join();
  ::close(fd_);
}

std::string DroppingListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int DroppingListener::accepted() const {
  std::lock_guard lock(m_);
  return accepted_;
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, which getsockname then reports.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace standin
