#pragma once
// Account records: the account state as the page sees it, the sign-in provider, the replies of
// the account service and the session kept in the credential store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// AuthStatus: written as {"kind":"checking"}, ..., {"kind":"signed_in","email":...,
// "local_transcription":...}.
struct AuthChecking {
  static constexpr std::string_view kind = "checking";
  friend bool operator==(const AuthChecking&, const AuthChecking&) = default;
};
struct AuthSignedOut {
  static constexpr std::string_view kind = "signed_out";
  friend bool operator==(const AuthSignedOut&, const AuthSignedOut&) = default;
};
struct AuthOffline {
  static constexpr std::string_view kind = "offline";
  friend bool operator==(const AuthOffline&, const AuthOffline&) = default;
};
struct AuthSignedIn {
  static constexpr std::string_view kind = "signed_in";
  std::string email;
  bool local_transcription = false;
  friend bool operator==(const AuthSignedIn&, const AuthSignedIn&) = default;
};
using AuthStatus = std::variant<AuthChecking, AuthSignedOut, AuthOffline, AuthSignedIn>;

// The argument `provider` of sign_in: "google" or "apple".
enum class SignInProvider { google, apple };

struct AppMetadata {
  bool local_transcription = false;

  friend bool operator==(const AppMetadata&, const AppMetadata&) = default;
};

struct TokenUser {
  std::string email;
  AppMetadata app_metadata;

  friend bool operator==(const TokenUser&, const TokenUser&) = default;
};

// Body of a successful token reply.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds
  TokenUser user;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// Body of a refused request; only the code is taken.
struct ErrorResponse {
  std::optional<std::string> error_code;

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// The credential-store entry "session".
struct StoredSession {
  std::string refresh_token;
  std::string email;
  std::int64_t verified_at = 0;  // Unix seconds
  bool local_transcription = false;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};
