#include "dev_account_service/account_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/url.hpp"

namespace {

using json = nlohmann::json;

// Base64 with the URL alphabet and no "=" padding. Every 3 bytes become 4 characters; a remainder
// of 1 byte becomes 2 characters and one of 2 bytes becomes 3. A 32-byte digest is 10 full groups
// and 2 bytes over, so 40 + 3 = 43 characters, the length the authorize route demands of a
// challenge.
std::string b64url(const unsigned char* p, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // The missing low bytes count as zero, and only the characters that carry input bits are
  // written: 8 bits need 2 characters, 16 bits need 3.
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The PKCE S256 transform: the SHA-256 of the verifier's characters, encoded without padding. The
// result can be compared directly with the challenge stored at the authorize step.
std::string s256(const std::string& verifier) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return b64url(digest, 32);
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts to unsigned char are needed since std::tolower is undefined for negative values other than
// EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  reply_json(res, status, json{{"code", status}, {"error_code", code}, {"msg", msg}});
}

// The scheme must be spelled exactly "Bearer " with one space, 7 characters that are then cut off.
// A header holding nothing after them gives an empty token rather than nullopt, so callers still
// have to look the token up.
std::optional<std::string> bearer_of(const httplib::Request& req) {
  auto v = req.get_header_value("Authorization");
  if (v.rfind("Bearer ", 0) != 0) return std::nullopt;
  return v.substr(7);
}

}  // namespace

std::optional<std::string> FakeAuthService::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The server is already started when the constructor returns, so base_url() can be used straight
// away.
FakeAuthService::FakeAuthService(std::string api_key) : key_(std::move(api_key)) { start(); }

FakeAuthService::~FakeAuthService() { stop(); }

std::string FakeAuthService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Used for the first start and for each return from being unreachable. stopping_ has to be cleared
// first: stop() leaves it true, and a token handler that sees it true returns without serving the
// request.
void FakeAuthService::start() {
  {
    std::lock_guard lock(m_);
    stopping_ = false;
  }
  server_ = std::make_unique<httplib::Server>();
  // One request per connection, so that stopping never waits for an idle keep-alive connection.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(1);
  install_routes(*server_);
  // Runs after the route handler has returned and so released m_. The callback is copied under the
  // lock and called without it, because m_ is not recursive and a callback that reads the state
  // through saved_state() would otherwise block on itself.
  server_->set_post_routing_handler([this](const httplib::Request&, httplib::Response&) {
    std::function<void()> done;
    {
      std::lock_guard lock(m_);
      done = on_request_done_;
    }
    if (done) done();
  });
  // Port 0 means no port was chosen yet, so the system picks a free one. port_ then keeps that
  // value through stop(), which is why a later start takes the other branch and base_url() stays
  // the same.
  if (port_ == 0) {
    int p = server_->bind_to_any_port("127.0.0.1");
    port_ = static_cast<std::uint16_t>(p > 0 ? p : 0);
  } else {
    // The same port again (after going unreachable); a moment may pass before the kernel lets it go.
    for (int i = 0; i < 100 && !server_->bind_to_port("127.0.0.1", port_); ++i) {
      // At most 100 tries 20 ms apart, so about 2 seconds of waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The thread holds a plain pointer to the server. stop() therefore joins the thread before it
  // resets server_.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // stop() only reaches a server that runs its accept loop already.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. Setting stopping_ and notifying first wakes the handlers held in
// wait_while_hung(); otherwise the join could wait for them until their own 30-second limit. m_ is
// released before the join because those handlers need it to finish. Calling this again on a
// stopped service does nothing harmful, since both the server and the thread are checked.
void FakeAuthService::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// server_ itself tells whether the service is up, so repeating the same setting has no effect.
// server_ is not guarded by m_; calls that start or stop the service must not overlap.
void FakeAuthService::set_reachable(bool reachable) {
  if (!reachable) {
    if (server_) stop();
  } else if (!server_) {
    start();
  }
}

void FakeAuthService::add_user(User user) {
  std::lock_guard lock(m_);
  users_.push_back(std::move(user));
}

bool FakeAuthService::has_user(const std::string& email) const {
  std::lock_guard lock(m_);
  return std::any_of(users_.begin(), users_.end(), [&](const User& u) { return u.email == email; });
}

// The email is not checked against users_. Codes and tokens are issued for an unknown one as well.
void FakeAuthService::authorize_as(std::string email) {
  std::lock_guard lock(m_);
  authorize_as_ = std::move(email);
}

// The description is sent only along with an error; on its own it changes nothing.
void FakeAuthService::authorize_with_error(std::optional<std::string> error, std::optional<std::string> description) {
  std::lock_guard lock(m_);
  authorize_error_ = std::move(error);
  authorize_description_ = std::move(description);
}

void FakeAuthService::set_expires_in(std::uint64_t seconds) {
  std::lock_guard lock(m_);
  expires_in_ = seconds;
}

void FakeAuthService::override_token_reply(std::optional<int> status, std::string body) {
  std::lock_guard lock(m_);
  token_status_ = status;
  token_body_ = std::move(body);
}

void FakeAuthService::refuse_sessions(std::optional<std::string> error_code) {
  std::lock_guard lock(m_);
  refuse_code_ = std::move(error_code);
}

void FakeAuthService::set_rpc_status(const std::string& name, int status) {
  std::lock_guard lock(m_);
  rpc_status_[name] = status;
}

// Notifying lets waiting requests go on once `on` is false. Changing only the grant type while
// hanging stays on does not release requests that already wait, because their wait looks at hang_
// and stopping_ alone.
void FakeAuthService::hang(bool on, std::string grant_type) {
  {
    std::lock_guard lock(m_);
    hang_ = on;
    hang_grant_ = std::move(grant_type);
  }
  cv_.notify_all();
}

std::size_t FakeAuthService::hanging() const {
  std::lock_guard lock(m_);
  return hanging_;
}

// Returns false on timeout. The wake-up comes from wait_while_hung(), which notifies right after
// it raises hanging_.
bool FakeAuthService::wait_for_hanging(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return hanging_ >= n; });
}

// Called with m_ held through `lock`. The wait gives m_ up, so other requests and the controls go
// on meanwhile, and state may have changed when it returns; callers look up codes and tokens only
// afterwards. With hang(true, "refresh_token"), a refresh request waits, while a pkce request
// passes, as do log-out and rpc requests, whose grant is empty. After 30 seconds a request goes on
// as if released.
void FakeAuthService::wait_while_hung(std::unique_lock<std::mutex>& lock, std::string_view grant) {
  if (!hang_ || (!hang_grant_.empty() && hang_grant_ != grant)) return;
  ++hanging_;
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !hang_ || stopping_; });
  --hanging_;
}

// Makes no access token. The number comes from the same counter as tokens_for(), so the two cannot
// hand out the same "rt-" name.
std::string FakeAuthService::issue_refresh_token(const std::string& email) {
  std::lock_guard lock(m_);
  std::string token = "rt-" + std::to_string(++serial_);
  refresh_[token] = {email, false};
  return token;
}

bool FakeAuthService::refresh_token_usable(const std::string& token) const {
  std::lock_guard lock(m_);
  auto it = refresh_.find(token);
  return it != refresh_.end() && !it->second.second;
}

std::set<std::string> FakeAuthService::logged_out_tokens() const {
  std::lock_guard lock(m_);
  return logged_out_;
}

// One lock covers the whole snapshot, so accounts and tokens belong together. Pending codes,
// logged-out tokens, recorded requests and the test controls are left out. Tokens and object keys
// come out sorted, so an unchanged state gives identical text, which the program's save step
// relies on to skip needless writes.
std::string FakeAuthService::saved_state() const {
  std::lock_guard lock(m_);
  json users = json::array();
  for (const auto& u : users_) {
    users.push_back({{"email", u.email},
                     {"password", u.password},
                     {"local_transcription", u.local_transcription},
                     {"confirmed", u.confirmed}});
  }
  json refresh = json::object();
  for (const auto& [token, owner] : refresh_) refresh[token] = {{"email", owner.first}, {"used", owner.second}};
  json access = json::object();
  for (const auto& [token, email] : access_) access[token] = email;
  return json{{"users", users}, {"refresh_tokens", refresh}, {"access_tokens", access}, {"serial", serial_}}.dump(2);
}

// Everything is parsed into locals first and moved into the members only at the end, so a missing
// or mistyped field throws before anything has changed. "users" with each email and password is
// required; the other fields fall back to defaults, for example `confirmed` to true.
bool FakeAuthService::restore_state(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    std::vector<User> users;
    for (const auto& u : j.at("users")) {
      users.push_back(User{u.at("email").get<std::string>(), u.at("password").get<std::string>(),
                           u.value("local_transcription", false), u.value("confirmed", true)});
    }
    const json refresh_in = j.value("refresh_tokens", json::object());
    const json access_in = j.value("access_tokens", json::object());
    std::map<std::string, std::pair<std::string, bool>> refresh;
    for (auto it = refresh_in.begin(); it != refresh_in.end(); ++it) {
      refresh[it.key()] = {it->at("email").get<std::string>(), it->value("used", false)};
    }
    std::map<std::string, std::string> access;
    for (auto it = access_in.begin(); it != access_in.end(); ++it) access[it.key()] = it->get<std::string>();
    const auto serial = j.value("serial", std::uint64_t{0});
    std::lock_guard lock(m_);
    users_ = std::move(users);
    refresh_ = std::move(refresh);
    access_ = std::move(access);
    // The counter never goes back. With 7 here and 4 in the text it stays 7 and the next pair is
    // numbered 8, so a token name already handed out by this instance is not issued again.
    serial_ = std::max(serial_, serial);
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

void FakeAuthService::on_request_done(std::function<void()> fn) {
  std::lock_guard lock(m_);
  on_request_done_ = std::move(fn);
}

std::vector<FakeAuthService::Request> FakeAuthService::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<FakeAuthService::Request> FakeAuthService::requests_to(std::string_view path) const {
  std::lock_guard lock(m_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeAuthService::count(std::string_view path) const { return requests_to(path).size(); }

// Counts requests since the last clear_requests(), including ones that arrived before this call.
// The recording step of each route wakes the wait. A request counts once it is recorded, which is
// before its reply is ready.
bool FakeAuthService::wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Request& r) { return r.path == path; })) >= n;
  });
}

void FakeAuthService::clear_requests() {
  std::lock_guard lock(m_);
  requests_.clear();
}

// Under m_: a new access and refresh token for the user, as the token reply's body.
std::string FakeAuthService::tokens_for(const std::string& email) {
  // An email without an account still gets tokens, with the flag false. If several accounts share
  // an email, the last one sets the flag.
  bool local = false;
  for (const auto& u : users_) {
    if (u.email == email) local = u.local_transcription;
  }
  // Both tokens of a pair carry one number: with serial_ at 4 they are "at-5" and "rt-5".
  std::string n = std::to_string(++serial_);
  std::string access = "at-" + n, refresh = "rt-" + n;
  access_[access] = email;
  refresh_[refresh] = {email, false};
  // expires_at is a fixed number plus the lifetime, not a clock reading: a lifetime of 3600 gives
  // 1700003600. The service itself never expires an access token; it stays valid until log-out or
  // a restore.
  json body = {
      {"access_token", access},
      {"token_type", "bearer"},
      {"expires_in", expires_in_},
      {"expires_at", 1'700'000'000 + expires_in_},
      {"refresh_token", refresh},
      {"user",
       {{"id", "user-" + email},
        {"aud", "authenticated"},
        {"email", email},
        {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}, {"local_transcription", local}}},
        {"user_metadata", json::object()}}},
  };
  return body.dump();
}

// The helper lambdas are captured by value in each route, since the routes outlive this function.
// Handlers call record before they lock m_, because record takes the same lock itself.
void FakeAuthService::install_routes(httplib::Server& server) {
  // Every request is recorded; the program's own requests must carry the key.
  auto record = [this](const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    // The query is cut from the raw target, so it is kept with its percent-encoding as the client
    // sent it.
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
    {
      std::lock_guard lock(m_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
  };
  // Runs after recording, so a request turned away for its key still shows up in requests(). key_
  // is const and needs no lock.
  auto key_ok = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("apikey") == key_) return true;
    reply_json(res, 401, json{{"message", "Invalid API key"}});
    return false;
  };

  server.Get("/auth/v1/authorize", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    auto q = req.target.find('?');
    auto pairs = platform::url::form_parse(q == std::string::npos ? "" : req.target.substr(q + 1));
    auto get = [&](const char* name) { return platform::url::first_value(pairs, name).value_or(""); };
    const std::string provider = get("provider"), redirect = get("redirect_to"), challenge = get("code_challenge"),
                      method = get("code_challenge_method");
    // 43 characters is what b64url() gives for a 32-byte SHA-256 digest, so a padded or plain
    // challenge is rejected here rather than at the token step.
    static const std::regex kChallenge("^[A-Za-z0-9_-]{43}$");
    if ((provider != "google" && provider != "apple") || redirect.rfind("http://127.0.0.1:", 0) != 0 ||
        !std::regex_match(challenge, kChallenge) || !iequals(method, "s256")) {
      reply_error(res, 400, "validation_failed", "bad authorize request");
      return;
    }
    std::lock_guard lock(m_);
    platform::url::QueryPairs back;
    if (authorize_error_) {
      back.emplace_back("error", *authorize_error_);
      if (authorize_description_) back.emplace_back("error_description", *authorize_description_);
    } else {
      // The account set by authorize_as() wins over the first user. With neither, a code is still
      // issued, for an empty email.
      std::string email = authorize_as_ ? *authorize_as_ : (users_.empty() ? "" : users_.front().email);
      std::string code = "code-" + std::to_string(++serial_);
      // The challenge is stored with the code so that the pkce grant can later check the verifier
      // against it.
      codes_[code] = {email, challenge, false};
      back.emplace_back("code", code);
    }
    res.status = 302;
    res.set_header("Location", redirect + "?" + platform::url::form_serialize(back));
  });

  server.Post("/auth/v1/token", [this, record, key_ok](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!key_ok(req, res)) return;
    const std::string grant = req.get_param_value("grant_type");
    // A unique_lock, because the hang wait has to release and retake it. From there on the lock is
    // held to the end, so checking a code or token and marking it used is one step for parallel
    // requests.
    std::unique_lock lock(m_);
    wait_while_hung(lock, grant);
    // A request cut short by stop() must not use up a code or refresh token or create new ones.
    if (stopping_) return;
    // An overriding reply comes before the body is parsed, so it also answers malformed requests
    // and leaves codes and refresh tokens unused.
    if (token_status_) {
      res.status = *token_status_;
      res.set_content(token_body_, "application/json");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      reply_error(res, 400, "validation_failed", "body is not JSON");
      return;
    }
    // A missing or non-string field reads as an empty string and then fails the lookups below like
    // any wrong value. contains() is asked first because operator[] would add the missing key to
    // the body.
    auto str = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };
    if (grant == "pkce") {
      auto it = codes_.find(str("auth_code"));
      if (it == codes_.end() || it->second.used) {
        reply_error(res, 404, "flow_state_not_found", "invalid flow state");
        return;
      }
      it->second.used = true;  // single use, also when the verifier is wrong
      // Hashing the verifier must reproduce the challenge given at the authorize step, which shows
      // that both requests come from the same client.
      if (s256(str("code_verifier")) != it->second.challenge) {
        reply_error(res, 400, "bad_code_verifier", "code challenge does not match");
        return;
      }
      res.status = 200;
      res.set_content(tokens_for(it->second.email), "application/json");
    } else if (grant == "password") {
      // Email and password must match exactly, including case. An unknown email and a wrong
      // password get the same reply, and an unconfirmed account is reported only once the password
      // is right.
      auto u = std::find_if(users_.begin(), users_.end(), [&](const User& x) { return x.email == str("email"); });
      if (u == users_.end() || u->password != str("password")) {
        reply_error(res, 400, "invalid_credentials", "Invalid login credentials");
      } else if (!u->confirmed) {
        reply_error(res, 400, "email_not_confirmed", "Email not confirmed");
      } else {
        res.status = 200;
        res.set_content(tokens_for(u->email), "application/json");
      }
    } else if (grant == "refresh_token") {
      // Checked before the lookup, so a refused refresh does not spend the token; it works again
      // after the refusal is lifted.
      if (refuse_code_) {
        reply_error(res, 400, *refuse_code_, "session refused");
        return;
      }
      auto it = refresh_.find(str("refresh_token"));
      if (it == refresh_.end()) {
        reply_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token");
      } else if (it->second.second) {
        reply_error(res, 400, "refresh_token_already_used", "Already Used");
      } else {
        it->second.second = true;  // rotating: each refresh token works once
        res.status = 200;
        // tokens_for() adds to refresh_ while it reads the email through this iterator. That works
        // because inserting into a std::map leaves existing iterators and references valid.
        res.set_content(tokens_for(it->second.first), "application/json");
      }
    } else {
      reply_error(res, 400, "validation_failed", "unsupported grant_type");
    }
  });

  server.Post("/auth/v1/logout", [this, record, key_ok](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!key_ok(req, res)) return;
    std::unique_lock lock(m_);
    wait_while_hung(lock);
    auto token = bearer_of(req);
    if (!token || !access_.contains(*token)) {
      reply_error(res, 401, "bad_jwt", "invalid JWT");
      return;
    }
    // The token moves from access_ to logged_out_, so a second log-out with it gets 401. Refresh
    // tokens are not touched.
    logged_out_.insert(*token);
    access_.erase(*token);
    res.status = 204;
  });

  server.Post(R"(/rest/v1/rpc/([a-z_]+))", [this, record, key_ok](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!key_ok(req, res)) return;
    std::unique_lock lock(m_);
    wait_while_hung(lock);
    const std::string name = req.matches[1];
    auto token = bearer_of(req);
    if (!token || !access_.contains(*token)) {
      reply_json(res, 401, json{{"message", "JWT expired"}});
      return;
    }
    // Looking with contains() first keeps procedures without a set status out of the map; they
    // answer 204.
    int status = rpc_status_.contains(name) ? rpc_status_[name] : 204;
    res.status = status;
    // The account goes only when the reply reports success, so a test that sets a failing status
    // for this procedure finds the user still there. Tokens issued for the email stay in the maps.
    if (status >= 200 && status < 300 && name == "delete_my_account") {
      const std::string email = access_[*token];
      users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const User& u) { return u.email == email; }),
                   users_.end());
    }
    // A 204 reply has no body by definition; every other status gets an empty JSON object.
    if (status != 204) res.set_content("{}", "application/json");
  });

  // What the browser shows at the end of a browser sign-in.
  struct ResultPage {
    const char* path;
    const char* text;
  };
  for (const ResultPage& p : {ResultPage{"/signed-in", "Signed in. You can close this tab and go back to Vocarra."},
                              ResultPage{"/sign-in-failed", "Sign-in failed. Go back to Vocarra and try again."}}) {
    // The loop variable ends before any request arrives, so its two pointers are copied into the
    // handler. They point to string literals, which last for the whole program.
    server.Get(p.path, [record, page = p.path, text = p.text](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(std::string("<!doctype html><meta charset=\"utf-8\"><title>") + page + "</title><p>" + text +
                          "</p>",
                      "text/html");
    });
  }
}

// Sends a real request over the network, so it is recorded like a browser's. Anything but a 302 is
// an error, including the 400 for a rejected request, while a redirect that carries an error code
// counts as success and is left to the caller to read.
std::expected<std::string, std::string> FakeAuthService::browse_authorize(const std::string& authorize_url) const {
  auto u = platform::url::parse(authorize_url);
  if (!u || u->scheme != "http" || !u->host) return std::unexpected(std::string("not an http address"));
  httplib::Client client(*u->host, u->port_or_default().value_or(80));
  // Following the redirect would call the loopback callback from here instead of handing its
  // address to the caller.
  client.set_follow_location(false);
  client.set_url_encode(false);  // the address goes out as it stands, like a browser sends it
  auto res = client.Get(u->path_and_query().c_str());
  if (!res) return std::unexpected("authorize request failed: " + httplib::to_string(res.error()));
  if (res->status != 302) return std::unexpected("authorize answered " + std::to_string(res->status));
  return res->get_header_value("Location");
}

