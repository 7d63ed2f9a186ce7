#pragma once
// The client of the account service: the browser sign-in address with PKCE, the three token grants and
// the reading of their replies, the user-facing texts of refused requests, the remote procedures and the
// log-out request. It keeps no state of its own.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "records/account.hpp"
#include "runtime/task.hpp"

namespace auth {
struct AuthConfig;

// A PKCE pair: the code verifier and its challenge, 43 URL-safe base64 characters each.
struct PkcePair {
  std::string verifier;
  std::string challenge;
};

// A new pair from 32 bytes of the system's random source (fails only when that source does).
std::expected<PkcePair, std::string> pkce_pair();
// The pair of these 32 bytes.
PkcePair pkce_pair_from(std::span<const std::uint8_t, 32> random);
// URL-safe base64 without padding of the SHA-256 digest of the verifier's text.
std::string pkce_challenge(std::string_view verifier);

}  // namespace auth

namespace supabase {

inline constexpr std::string_view kUnreachable = "Couldn't reach the sign-in server. Check your connection.";
inline constexpr std::string_view kUnreadable = "The sign-in server sent an unreadable reply.";

// The base URL, the publishable key and one HTTP client shared by every copy of this value.
class AuthClient {
 public:
  // "HTTP client failed: {}" when no client can be made for the configured service.
  static std::expected<AuthClient, std::string> create(const auth::AuthConfig& config);

  const std::string& base_url() const { return base_url_; }
  const std::string& api_key() const { return api_key_; }

  // POST base URL + `path_and_query` with the `apikey` header, `headers` and `body` (none: an empty
  // body without a content type). With `discard_body` the reply body is not kept.
  std::expected<platform::http::Response, platform::http::Error> post(std::string_view path_and_query,
                                                                      std::vector<platform::http::Header> headers,
                                                                      std::optional<std::string> body,
                                                                      std::stop_token stop,
                                                                      bool discard_body = false) const;

  // The library's error text with the request address taken out.
  std::string scrub(std::string_view message) const;

 private:
  std::string base_url_;
  std::string api_key_;
  std::chrono::milliseconds connect_timeout_{};
  std::chrono::milliseconds request_timeout_{};
  std::shared_ptr<platform::http::Client> http_;
};

// The sign-in address opened in the browser, or "Sign-in address is invalid: {}".
std::expected<std::string, std::string> authorize_url(std::string_view base_url, SignInProvider provider,
                                                      std::string_view redirect_to, std::string_view challenge);

// POST "/auth/v1/token?grant_type=..." with the JSON body (written compactly, keys in their order).
std::expected<platform::http::Response, platform::http::Error> request_token(const AuthClient& client,
                                                                             std::string_view grant_type,
                                                                             const nlohmann::ordered_json& body,
                                                                             std::stop_token stop = {});

// The body of a 2xx token reply as a TokenResponse, or the reading error.
std::expected<TokenResponse, std::string> parse_token_reply(const platform::http::Response& reply);

// The user-facing text of a refused password grant.
std::string password_error_message(std::uint16_t status, std::string_view body);

// The verdict on a refused refresh grant: the service ended the session for good, or the refusal may pass.
struct SessionGone {
  std::string error_code;
};
struct SessionNotGone {
  std::string diagnostic;  // "status {} ({})"
};
using SessionVerdict = std::variant<SessionGone, SessionNotGone>;
SessionVerdict is_session_gone(std::uint16_t status, std::string_view body);

// A sign-in grant ("pkce" or "password") sorted into the token reply or the text for the user.
std::expected<TokenResponse, std::string> sign_in_grant(const AuthClient& client, std::string_view grant_type,
                                                        const nlohmann::ordered_json& body, std::stop_token stop = {});

// A refresh grant sorted into its three outcomes.
struct RefreshOutcome {
  enum class Kind { success, gone, retry };
  Kind kind = Kind::retry;
  TokenResponse tokens;  // success
  std::string text;      // gone: the error code; retry: the diagnostic
};
RefreshOutcome refresh_session(const AuthClient& client, const std::string& refresh_token, std::stop_token stop = {});

// POST "/rest/v1/rpc/{name}" with the bearer token and the JSON body: the reply's status, or the
// unreachable text. The reply body is not read.
std::expected<long, std::string> call_rpc(const AuthClient& client, std::string_view name,
                                          std::string_view access_token, const nlohmann::ordered_json& body,
                                          std::stop_token stop = {});
// As call_rpc; a status outside 200..299 is "The server refused the request ({})."
std::expected<void, std::string> call_rpc_checked(const AuthClient& client, std::string_view name,
                                                  std::string_view access_token, const nlohmann::ordered_json& body,
                                                  std::stop_token stop = {});
// "claim_device_session" with {"device":"desktop"}.
std::expected<void, std::string> claim_device_session(const AuthClient& client, std::string_view access_token,
                                                      std::stop_token stop = {});

// The log-out request; a failure is only logged ("[auth] server sign-out failed: {}").
void sign_out_request(const AuthClient& client, const std::string& access_token, std::stop_token stop = {});
// The same as a task of its own that owns its copies of the client and the token.
rt::TaskHandle sign_out_on_server(AuthClient client, std::string access_token);

}  // namespace supabase
