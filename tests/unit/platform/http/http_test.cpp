/*
 * Runs the HTTP client against a real httplib server on the loopback interface. Before each test
 * the fixture registers the routes, binds a free port and starts a listening thread; the test then
 * fills in a request, performs it and checks either the reply or the kind of error. Handlers run
 * on the server's threads and share two things with the test: a flag that lets the slow route
 * finish early, and a mutex-guarded set of client ports. The flag has to be raised before the
 * server is stopped and joined, or the shutdown waits for the slow handler.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/http.hpp"

using namespace std::chrono_literals;
namespace http = platform::http;

namespace {

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      // The request header comes back under another name, so one call checks headers in both
      // directions.
      res.set_header("X-Seen-Key", req.get_header_value("apikey"));
      res.set_content("hi there", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
    server_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      std::string out;
      // A part without a file name shows up with empty brackets, as in "language=en();". The first
      // 19 characters of the content type are exactly "multipart/form-data"; the random boundary
      // after them is cut off.
      for (const auto& [name, file] : req.files) out += name + "=" + file.content + "(" + file.filename + ");";
      res.set_content(out + req.get_header_value("Content-Type").substr(0, 19), "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // At most 100 naps of 50 ms, so about 5 s when nobody raises the flag. Tests that expect an
      // early end rely on this length.
      for (int i = 0; i < 100 && !release_; ++i) std::this_thread::sleep_for(50ms);
      res.set_content("late", "text/plain");
    });
    server_.Get("/peer", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      // Each client connection has its own source port, so the number of distinct ports tells how
      // many connections were used.
      ports_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    // Binding happens before the thread starts, so the port is known to the tests without any
    // hand-over between threads.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The wait below matters for short tests: stopping a server that is not yet running would have
    // no effect, and the join would then hang.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    release_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> release_{false};
  std::mutex m_;
  std::set<int> ports_;
};

TEST_F(HttpTest, GetWithHeadersAndBody) {
  http::Request r;
  r.url = url("/hello");
  r.headers = {{"apikey", "pk_test"}};
  auto res = http::perform(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi there");
  // The handler set "X-Seen-Key"; the lower-case lookup must find it all the same.
  EXPECT_EQ(res->header("x-seen-key"), "pk_test");
}

TEST_F(HttpTest, PostRawBodyAndMultipartInOrder) {
  http::Request r;
  r.method = "POST";
  r.url = url("/echo");
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  auto res = http::perform(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"a":1})");

  http::Request f;
  f.method = "POST";
  f.url = url("/form");
  f.multipart = {{"file", "RIFFdata", "audio.wav", "audio/wav"}, {"language", "en", {}, {}}};
  auto form = http::perform(f);
  ASSERT_TRUE(form);
  EXPECT_NE(form->body.find("file=RIFFdata(audio.wav);"), std::string::npos) << form->body;
  EXPECT_NE(form->body.find("language=en();"), std::string::npos);
  EXPECT_NE(form->body.find("multipart/form-data"), std::string::npos);
}

TEST_F(HttpTest, BufferedRepliesAreCappedAndStreamsAreNot) {
  http::Request r;
  r.url = url("/big");
  // The reply has 4096 bytes, so a buffered read has to give up at this cap.
  r.max_response_bytes = 1000;
  auto capped = http::perform(r);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, http::ErrorKind::too_large);
  EXPECT_EQ(capped.error().status, 200);  // the status of the reply that was too long is kept

  size_t streamed = 0;
  long seen_status = 0;
  // The same request with its cap of 1000 still set, now with callbacks: all 4096 bytes arrive, so
  // the cap binds only replies held in memory.
  r.on_headers = [&](long status, const std::vector<http::Header>&) {
    seen_status = status;
    return true;
  };
  r.on_body = [&](std::span<const std::uint8_t> chunk) {
    streamed += chunk.size();
    return true;
  };
  auto ok = http::perform(r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(streamed, 4096u);
  EXPECT_EQ(seen_status, 200);
}

TEST_F(HttpTest, ControlCharactersInHeadersAreNeverSent) {
  http::Request r;
  r.url = url("/hello");
  // Sent as it is, the line break would end this header and make "X-Injected" a header of its own.
  // The request is refused, and the message must not repeat the key.
  r.headers = {{"Authorization", "Bearer gsk_abc\r\nX-Injected: 1"}};
  auto res = http::perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::invalid_request);
  EXPECT_EQ(res.error().message.find("gsk_abc"), std::string::npos);
}

TEST_F(HttpTest, StopTokenCancelsAWaitingRequest) {
  std::stop_source stop;
  http::Request r;
  r.url = url("/slow");
  r.stop = stop.get_token();
  std::jthread canceller([&] {
    // Gives the request time to reach the server and wait there, so the stop hits a transfer in
    // progress.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto res = http::perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::cancelled);
  // The handler alone would take about 5 s, so ending under 4 s shows that the stop did it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  release_ = true;
}

TEST_F(HttpTest, TimeoutsAndRefusedConnections) {
  http::Request r;
  r.url = url("/slow");
  // Far below the 5 s of the slow route, so the limit must strike first.
  r.total_timeout = 300ms;
  auto slow = http::perform(r);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, http::ErrorKind::timeout);
  release_ = true;

  // A port that nothing listens on: bound once, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes the kernel choose a free one at bind; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int closed_port = ntohs(addr.sin_port);
  ::close(fd);
  http::Request c;
  c.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  c.connect_timeout = 2s;
  auto refused = http::perform(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::connect);
}

TEST_F(HttpTest, SharedClientReusesItsConnection) {
  http::Client client;
  http::Request r;
  r.url = url("/peer");
  r.no_proxy = true;
  // Three calls in a row on one client. A new connection for each would normally leave three ports
  // in the set.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.perform(r));
  std::lock_guard lock(m_);
  EXPECT_EQ(ports_.size(), 1u);
}

}  // namespace
