#pragma once
// The one-time listener on 127.0.0.1 that receives the browser's redirect at the end of a browser
// sign-in. It reads only the request line of each connection, answers the callback with a redirect to
// the service's result page and everything else with a bare 404, and hands the code back.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "auth/supabase.hpp"
#include "platform/url.hpp"
#include "records/account.hpp"

class AppHandle;

namespace loopback {

// Bytes read per connection while looking for the end of the request line.
inline constexpr std::size_t kRequestBuffer = 8192;

struct Code {
  std::string code;
  friend bool operator==(const Code&, const Code&) = default;
};
struct Failure {
  std::string text;  // "Sign-in failed: {}"
  friend bool operator==(const Failure&, const Failure&) = default;
};
struct NotTheCallback {
  friend bool operator==(const NotTheCallback&, const NotTheCallback&) = default;
};
using CallbackOutcome = std::variant<Code, Failure, NotTheCallback>;

// "/auth/callback/" and 32 lower-case hex digits of 16 random bytes; fails only when the random source does.
std::expected<std::string, std::string> new_callback_path();

// The verdict on one request line.
CallbackOutcome parse_request_line(std::string_view line, std::string_view callback_path);
// The code of a callback URL, or the failure it reports.
std::variant<Code, Failure> parse_callback_query(const platform::url::Url& url);

// The exact replies.
std::string redirect_reply(std::string_view location);
std::string not_found_reply();

// Binds the listener, opens the sign-in page through auth::open_sign_in_page and waits for the callback:
// the code, or an error text. Ends with "SIGN_IN_CANCELLED" as soon as `stop` is requested; the listener
// and every open connection are closed whenever it returns.
std::expected<std::string, std::string> wait_for_callback(const supabase::AuthClient& client, SignInProvider provider,
                                                          std::string_view challenge, AppHandle& app,
                                                          std::stop_token stop);

}  // namespace loopback
