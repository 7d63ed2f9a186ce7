#pragma once
// A stand-in for the account service on 127.0.0.1: the browser sign-in address (checking the PKCE
// challenge and redirecting to the loopback callback at once, as the first account), the pkce / password /
// refresh_token grants with single-use codes and rotating refresh tokens, the log-out, the two remote
// procedures and the result pages. Every request but the browser's must carry the right `apikey`. Controls
// let a test refuse the session, override the token replies, hang requests or take the whole service off
// the network.
//
// The tests run it in-process (tests act as the browser with browse_authorize() and browser_get()); the
// development account service (main.cpp beside this file, started by `make run`) runs it as a program
// whose accounts and sessions are kept in a file between runs (saved_state / restore_state).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

class FakeAuthService {
 public:
  // 46 characters: the vendor prefix and 31 more.
  static constexpr const char* kKey = "sb_publishable_TESTkey0123456789abcdefghijklmn";

  struct User {
    std::string email;
    std::string password;
    bool local_transcription = false;
    bool confirmed = true;
  };

  struct Request {
    std::string method;
    std::string path;
    std::string query;  // raw, without "?"
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
  };

  explicit FakeAuthService(std::string api_key = kKey);
  ~FakeAuthService();
  FakeAuthService(const FakeAuthService&) = delete;
  FakeAuthService& operator=(const FakeAuthService&) = delete;

  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  void add_user(User user);
  bool has_user(const std::string& email) const;

  // The account the browser signs in as (default: the first user added).
  void authorize_as(std::string email);
  // The next authorize requests redirect with this error instead of a code (nullopt: back to codes).
  void authorize_with_error(std::optional<std::string> error, std::optional<std::string> description = {});

  void set_expires_in(std::uint64_t seconds);
  // Every token request is answered with this status and body (nullopt: normal service again).
  void override_token_reply(std::optional<int> status, std::string body = {});
  // Refresh grants are refused (400) with this error code (nullopt: accepted again).
  void refuse_sessions(std::optional<std::string> error_code);
  // Status of a remote procedure ("claim_device_session", "delete_my_account"); default 204.
  void set_rpc_status(const std::string& name, int status);
  // While on, token, rpc and log-out requests wait (until released, or the service stops); with a
  // `grant_type` only token requests of that grant wait.
  void hang(bool on, std::string grant_type = {});
  std::size_t hanging() const;
  bool wait_for_hanging(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Off: the port is closed, so connections are refused; on: the service listens on the same port again.
  void set_reachable(bool reachable);

  // A fresh session of `email` as if it had signed in: its refresh token.
  std::string issue_refresh_token(const std::string& email);
  bool refresh_token_usable(const std::string& token) const;
  std::set<std::string> logged_out_tokens() const;

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  // Waits until at least `n` requests went to `path`.
  bool wait_for_count(std::string_view path, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  // Everything a later run needs to go on where this one stopped, as JSON text: the accounts, the sessions
  // (refresh tokens with their use, access tokens) and the token counter. restore_state() takes such a text
  // back in place of the current accounts and sessions; false (and nothing changed) when it is unreadable.
  std::string saved_state() const;
  bool restore_state(const std::string& text);
  // Called after each request to the service has been handled, before its reply is sent, outside the
  // service's lock (so it may call saved_state()).
  void on_request_done(std::function<void()> fn);

  // The browser's part: GET the sign-in address without following redirects; answers the Location.
  std::expected<std::string, std::string> browse_authorize(const std::string& authorize_url) const;

 private:
  void start();
  void stop();
  void install_routes(httplib::Server& server);
  std::string tokens_for(const std::string& email);  // under m_
  void wait_while_hung(std::unique_lock<std::mutex>& lock, std::string_view grant = {});

  const std::string key_;
  std::uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<User> users_;
  std::optional<std::string> authorize_as_;
  std::optional<std::string> authorize_error_;
  std::optional<std::string> authorize_description_;
  std::uint64_t expires_in_ = 3600;
  std::optional<int> token_status_;
  std::string token_body_;
  std::optional<std::string> refuse_code_;
  std::map<std::string, int> rpc_status_;
  bool hang_ = false;
  std::string hang_grant_;
  bool stopping_ = false;
  std::size_t hanging_ = 0;
  std::uint64_t serial_ = 0;
  struct CodeGrant {
    std::string email;
    std::string challenge;
    bool used = false;
  };
  std::map<std::string, CodeGrant> codes_;
  std::map<std::string, std::pair<std::string, bool>> refresh_;  // token -> (email, used)
  std::map<std::string, std::string> access_;                    // token -> email
  std::set<std::string> logged_out_;
  std::vector<Request> requests_;
  std::function<void()> on_request_done_;  // under m_; called outside it
};
