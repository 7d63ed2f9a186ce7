/*
 * Builds the requests to the account service and turns the replies into something callers can act
 * on: tokens, a message for the user, or, for a refresh, one of success, retry and gone. Token
 * requests go through request_token, while RPC calls and the server sign-out call AuthClient::post
 * directly; post adds the key, the timeouts and the stop token. Token replies are judged by status
 * first and body second. Copies of a client share one HTTP client, so background tasks can take
 * theirs by value. The PKCE helpers at the top produce the challenge that authorize_url puts into
 * the browser address.
 */
#include "auth/supabase.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <exception>

#include "app/auth_config.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "records/records.hpp"

namespace auth {

// The hash covers the verifier's characters, not the random bytes they encode, because the service
// repeats the computation on the verifier text it is sent.
std::string pkce_challenge(std::string_view verifier) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return platform::base64url_encode(digest);
}

// The same bytes always give the same pair; pkce_pair supplies the randomness. 32 bytes are 256
// bits, which take 43 base64url characters without padding, the shortest verifier PKCE allows.
PkcePair pkce_pair_from(std::span<const std::uint8_t, 32> random) {
  PkcePair p;
  p.verifier = platform::base64url_encode(random);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::expected<PkcePair, std::string> pkce_pair() {
  std::array<std::uint8_t, 32> bytes{};
  // The array starts as zeros, so a failure has to return here: a verifier made from it would be
  // the same every time.
  if (auto r = platform::fill_random(bytes); !r) return std::unexpected(r.error());
  PkcePair p = pkce_pair_from(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  return p;
}

}  // namespace auth

namespace supabase {

namespace http = platform::http;

namespace {

// After one of these codes another try with the same refresh token is pointless, and the session
// checker deletes the stored session. A refusal with any other code counts as temporary, so adding
// a code here signs users out.
constexpr std::string_view kGoneCodes[] = {"user_banned", "session_expired", "session_not_found",
                                           "refresh_token_not_found", "refresh_token_already_used"};

// Clamped because a plain cast would wrap: 65965 would become 429 and be reported as too many
// attempts.
std::uint16_t status16(long status) { return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)); }
bool is_success(long status) { return status >= 200 && status <= 299; }

// A body that cannot be parsed, such as a proxy's HTML page, gives no code rather than an error,
// and callers fall back to the status.
std::optional<std::string> error_code_of(std::string_view body) {
  auto r = records::read_text<ErrorResponse>(body);
  if (!r) return std::nullopt;
  return r->error_code;
}

std::string json_text(const nlohmann::ordered_json& body) {
  // Compact output. The replace handler turns invalid UTF-8 into the replacement character, where
  // the default handler would throw out of the request functions.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Header bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

// A refusal whose body is over the size cap is still a refusal: it is judged by its status with an empty
// body, as a refusal whose body cannot be read is. A success that long stays unreadable.
std::expected<http::Response, http::Error> refusal_over_the_cap(std::expected<http::Response, http::Error> reply) {
  if (reply || reply.error().kind != http::ErrorKind::too_large) return reply;
  const long status = reply.error().status;
  // A 503 with an oversized page becomes a plain 503 with an empty body, which a refresh reports
  // as "status 503 (no error code)". A 200 of that size, or an error without a status, is passed
  // on as it came.
  if (status == 0 || is_success(status)) return reply;
  http::Response refused;
  refused.status = status;
  return refused;
}

}  // namespace

std::expected<AuthClient, std::string> AuthClient::create(const auth::AuthConfig& config) {
  auto parsed = platform::url::parse(config.base_url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
    return std::unexpected(std::string("HTTP client failed: the account service address is not an http(s) URL"));
  }
  AuthClient c;
  // The request paths begin with a slash, so trailing ones are cut to avoid doubling them. scrub
  // also searches messages for this trimmed form.
  c.base_url_ = config.base_url;
  while (!c.base_url_.empty() && c.base_url_.back() == '/') c.base_url_.pop_back();
  c.api_key_ = config.publishable_key;
  c.connect_timeout_ = config.connect_timeout;
  c.request_timeout_ = config.request_timeout;
  try {
    // Held by shared_ptr so that copying an AuthClient shares this object instead of creating
    // another. An exception from its constructor becomes an error string like the other failures
    // here.
    c.http_ = std::make_shared<http::Client>();
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("HTTP client failed: {}", e.what()));
  }
  return c;
}

// Removes the service's address from a message before it is logged. Each match is erased up to the
// next space, quote or closing parenthesis, so the path and query after the base address go with
// it.
std::string AuthClient::scrub(std::string_view message) const {
  std::string out(message);
  // An empty pattern matches at every position, and with a space at that position nothing would be
  // erased and the loop would never end.
  if (base_url_.empty()) return out;
  for (std::size_t at = out.find(base_url_); at != std::string::npos; at = out.find(base_url_, at)) {
    std::size_t end = at;
    while (end < out.size() && out[end] != ' ' && out[end] != '\'' && out[end] != '"' && out[end] != ')') ++end;
    // The rest of the text moves up to this position, so the next search starts at the same index.
    out.erase(at, end - at);
  }
  return out;
}

std::expected<http::Response, http::Error> AuthClient::post(std::string_view path_and_query,
                                                            std::vector<http::Header> headers,
                                                            std::optional<std::string> body, std::stop_token stop,
                                                            bool discard_body) const {
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(path_and_query);
  // The publishable key goes with each request; a user's access token is added by the caller
  // through bearer.
  req.headers.push_back({"apikey", api_key_});
  for (auto& h : headers) req.headers.push_back(std::move(h));
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  } else {
    // No body, so no content type either (the library would otherwise announce a form).
    req.headers.push_back({"Content-Type", ""});
  }
  req.connect_timeout = connect_timeout_;
  req.total_timeout = request_timeout_;
  req.stop = std::move(stop);
  // The callers that set discard_body look only at the status, so the received bytes are dropped
  // instead of being collected.
  if (discard_body) req.on_body = [](std::span<const std::uint8_t>) { return true; };
  return http_->perform(req);
}

// Only the challenge goes into the address, so the caller has to keep the matching verifier for
// the later code exchange. The path is appended to base_url as it is, which therefore must not end
// in a slash.
std::expected<std::string, std::string> authorize_url(std::string_view base_url, SignInProvider provider,
                                                      std::string_view redirect_to, std::string_view challenge) {
  auto url = platform::url::parse(std::string(base_url) + "/auth/v1/authorize");
  if (!url) return std::unexpected(fmtx::format("Sign-in address is invalid: {}", url.error()));
  platform::url::QueryPairs pairs = {
      {"provider", provider == SignInProvider::google ? "google" : "apple"},
      {"redirect_to", std::string(redirect_to)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "s256"},
  };
  // Makes Google show its account chooser even when the browser is already signed in to an
  // account. Apple's address goes without the parameter.
  if (provider == SignInProvider::google) pairs.emplace_back("prompt", "select_account");
  url->append_query_pairs(pairs);
  return url->href();
}

std::expected<http::Response, http::Error> request_token(const AuthClient& client, std::string_view grant_type,
                                                         const nlohmann::ordered_json& body, std::stop_token stop) {
  // Only the grant type is part of the address; the values of the grant, such as the refresh
  // token, travel in the JSON body.
  return client.post("/auth/v1/token?grant_type=" + platform::url::form_encode(grant_type), {}, json_text(body),
                     std::move(stop));
}

std::expected<TokenResponse, std::string> parse_token_reply(const http::Response& reply) {
  return records::read_text<TokenResponse>(reply.body);
}

std::string password_error_message(std::uint16_t status, std::string_view body) {
  // Decided by the status alone, before the body is read, so this message wins over any error code
  // sent with it.
  if (status == 429) return "Too many sign-in attempts. Wait a minute and try again.";
  // An empty optional compares unequal to every text below, so a reply without a readable code
  // ends at the general message with its status.
  auto code = error_code_of(body);
  if (code == "invalid_credentials") return "That email and password don't match an account.";
  if (code == "email_not_confirmed") return "This account isn't confirmed yet.";
  if (code == "email_provider_disabled") return "Email sign-in isn't turned on for this server.";
  return fmtx::format("The sign-in server refused the request ({}).", status);
}

// The error code alone decides; the status only appears in the diagnostic. A 400 with
// "session_not_found" ends the session, while a 401 without a known code does not, so a passing
// fault at the service does not sign the user out.
SessionVerdict is_session_gone(std::uint16_t status, std::string_view body) {
  auto code = error_code_of(body);
  if (code && std::find(std::begin(kGoneCodes), std::end(kGoneCodes), *code) != std::end(kGoneCodes)) {
    return SessionGone{*code};
  }
  return SessionNotGone{fmtx::format("status {} ({})", status, code ? *code : std::string("no error code"))};
}

std::expected<TokenResponse, std::string> sign_in_grant(const AuthClient& client, std::string_view grant_type,
                                                        const nlohmann::ordered_json& body, std::stop_token stop) {
  auto reply = refusal_over_the_cap(request_token(client, grant_type, body, std::move(stop)));
  if (!reply) {
    // A reply over the size cap was received but cannot be read; anything else never arrived.
    if (reply.error().kind == http::ErrorKind::too_large) return std::unexpected(std::string(kUnreadable));
    return std::unexpected(std::string(kUnreachable));
  }
  if (is_success(reply->status)) {
    auto tokens = parse_token_reply(*reply);
    if (!tokens) return std::unexpected(std::string(kUnreadable));
    return std::move(*tokens);
  }
  // Error codes are translated for the password grant only. Other grants report just the status,
  // for example "The sign-in server refused the request (400)."
  if (grant_type == "password") return std::unexpected(password_error_message(status16(reply->status), reply->body));
  return std::unexpected(fmtx::format("The sign-in server refused the request ({}).", reply->status));
}

RefreshOutcome refresh_session(const AuthClient& client, const std::string& refresh_token, std::stop_token stop) {
  RefreshOutcome out;
  nlohmann::ordered_json body;
  body["refresh_token"] = refresh_token;
  auto reply = refusal_over_the_cap(request_token(client, "refresh_token", body, std::move(stop)));
  if (!reply) {
    // No usable reply says nothing about the session itself, so the caller keeps it and tries
    // again. The text is meant for the log, not for the user.
    out.kind = RefreshOutcome::Kind::retry;
    if (reply.error().kind == http::ErrorKind::too_large) out.text = "unreadable reply: " + reply.error().message;
    else out.text = "network: " + client.scrub(reply.error().message);
    return out;
  }
  if (is_success(reply->status)) {
    auto tokens = parse_token_reply(*reply);
    if (!tokens) {
      // A success status without readable tokens is no refusal, so it does not end the session
      // either.
      out.kind = RefreshOutcome::Kind::retry;
      out.text = "unreadable reply: " + tokens.error();
      return out;
    }
    out.kind = RefreshOutcome::Kind::success;
    out.tokens = std::move(*tokens);
    return out;
  }
  auto verdict = is_session_gone(status16(reply->status), reply->body);
  if (auto* gone = std::get_if<SessionGone>(&verdict)) {
    out.kind = RefreshOutcome::Kind::gone;
    out.text = gone->error_code;
  } else {
    out.kind = RefreshOutcome::Kind::retry;
    out.text = std::get<SessionNotGone>(verdict).diagnostic;
  }
  return out;
}

// Any status that arrives counts as a result here, including 404 or 500; an error means that no
// reply came. call_rpc_checked is the variant that turns statuses outside 200 to 299 into errors.
std::expected<long, std::string> call_rpc(const AuthClient& client, std::string_view name,
                                          std::string_view access_token, const nlohmann::ordered_json& body,
                                          std::stop_token stop) {
  auto reply = client.post("/rest/v1/rpc/" + std::string(name), {bearer(access_token)}, json_text(body),
                           std::move(stop), true);
  if (!reply) return std::unexpected(std::string(kUnreachable));
  return reply->status;
}

std::expected<void, std::string> call_rpc_checked(const AuthClient& client, std::string_view name,
                                                  std::string_view access_token, const nlohmann::ordered_json& body,
                                                  std::stop_token stop) {
  auto status = call_rpc(client, name, access_token, body, std::move(stop));
  if (!status) return std::unexpected(status.error());
  if (!is_success(*status)) return std::unexpected(fmtx::format("The server refused the request ({}).", *status));
  return {};
}

std::expected<void, std::string> claim_device_session(const AuthClient& client, std::string_view access_token,
                                                      std::stop_token stop) {
  nlohmann::ordered_json body;
  body["device"] = "desktop";
  return call_rpc_checked(client, "claim_device_session", access_token, body, std::move(stop));
}

void sign_out_request(const AuthClient& client, const std::string& access_token, std::stop_token stop) {
  // The local scope ends this session only and leaves the user's sessions on other devices alone.
  // The request has no body, so post sends it without a content type.
  auto reply = client.post("/auth/v1/logout?scope=local", {bearer(access_token)}, std::nullopt, std::move(stop), true);
  std::string failure;
  if (!reply) failure = "network: " + client.scrub(reply.error().message);
  else if (!is_success(reply->status)) failure = fmtx::format("status {}", reply->status);
  // Logged and not returned, because sign_out has already finished its local part when this runs.
  if (!failure.empty()) diag::linef("[auth] server sign-out failed: {}", failure);
}

rt::TaskHandle sign_out_on_server(AuthClient client, std::string access_token) {
  // The lambda's captures are const inside its body, but the string behind the pointer can still
  // be changed there, and copies of the lambda refer to the same string.
  auto token = std::make_shared<std::string>(std::move(access_token));
  return rt::spawn("auth-sign-out", [client = std::move(client), token](std::stop_token stop) {
    sign_out_request(client, *token, stop);
    std::fill(token->begin(), token->end(), '\0');
  });
}

}  // namespace supabase
