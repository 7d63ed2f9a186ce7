#pragma once
// Where the account service lives and what the account code works with: the service's base URL and
// publishable key (fixed at build time), the time limits, the clock, the credential store, the browser
// opener and the engine hooks. Tests build their own value and install it in the account block.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class AppHandle;
struct AppState;

namespace platform {
class Clock;
class CredentialStore;
}  // namespace platform

namespace auth {

// How the account code reaches the engines: what runs when the account turns signed in, and what stops
// them when it turns signed out or offline. An empty member does nothing.
struct EngineHooks {
  std::function<void(AppHandle&, AppState&)> start_engine_on_sign_in;
  std::function<void(AppHandle&, AppState&)> shutdown_engines;
};

// The program's engine hooks, set once at start by the engines' side; until then both do nothing.
void set_engine_hooks(EngineHooks hooks);
EngineHooks engine_hooks();

struct AuthConfig {
  // An http(s) origin without a trailing slash; request paths are appended to it.
  std::string base_url;
  std::string publishable_key;
  // The credential store's service name of the stored session.
  std::string service = "com.kelvaro.talvex";

  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{20'000};
  // How long a browser sign-in waits for the redirect.
  std::chrono::milliseconds sign_in_limit{300'000};

  // Null members fall back to the process-wide services: the real clock, the default credential store,
  // the desktop's URL opener and the engine hooks above.
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  std::optional<EngineHooks> engines;
};

// The build's configuration. In test builds VOCARRA_TEST_AUTH_URL and VOCARRA_TEST_AUTH_KEY, read once,
// replace the base URL and the key.
std::shared_ptr<const AuthConfig> default_config();

// The base URL and key compiled into this build.
std::string_view built_in_base_url();
std::string_view built_in_publishable_key();

// The fallbacks above, resolved.
platform::Clock& clock_of(const AuthConfig& config);
std::shared_ptr<platform::CredentialStore> credentials_of(const AuthConfig& config);
EngineHooks engines_of(const AuthConfig& config);

// Whole Unix seconds of the configured clock.
std::int64_t unix_now(const AuthConfig& config);

}  // namespace auth
