/*
 * Builds the default account configuration and resolves what a configuration leaves unset. The
 * default is assembled once, on first request, and then shared as an immutable object. The
 * resolver functions take a member of the given configuration when it is set and otherwise a
 * process-wide service. The process-wide engine hooks live in one slot that is read and written
 * under a mutex.
 */
#include "app/auth_config.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"

// Both are given by the build (the cache variables VOCARRA_AUTH_BASE_URL and
// VOCARRA_AUTH_PUBLISHABLE_KEY); the fallbacks keep a stray compile of this file working.
#ifndef VC_AUTH_BASE_URL
#define VC_AUTH_BASE_URL "https://auth.invalid"
#endif
#ifndef VC_AUTH_PUBLISHABLE_KEY
#define VC_AUTH_PUBLISHABLE_KEY ""
#endif

namespace auth {

namespace {

std::mutex hooks_m;
// Callers hold hooks_m while they use the returned reference.
EngineHooks& hooks_slot() {
  static EngineHooks hooks;
  return hooks;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

void set_engine_hooks(EngineHooks hooks) {
  std::lock_guard lock(hooks_m);
  hooks_slot() = std::move(hooks);
}

// Returns a copy, so the hooks can be run after the lock is released and may themselves call
// set_engine_hooks.
EngineHooks engine_hooks() {
  std::lock_guard lock(hooks_m);
  return hooks_slot();
}

std::string_view built_in_base_url() { return VC_AUTH_BASE_URL; }
std::string_view built_in_publishable_key() { return VC_AUTH_PUBLISHABLE_KEY; }

std::shared_ptr<const AuthConfig> default_config() {
  // Initialisation of a local static runs once even with concurrent first callers; later changes
  // to the environment have no effect.
  static const std::shared_ptr<const AuthConfig> config = [] {
    auto c = std::make_shared<AuthConfig>();
    c->base_url = std::string(built_in_base_url());
    c->publishable_key = std::string(built_in_publishable_key());
    c->service = platform::kAppIdentifier;
#ifdef VOCARRA_TEST_HOOKS
    // Replaces the built-in address before the environment is looked at, so an unset or empty URL
    // variable does not bring it back. The key variable, in contrast, may be set to empty.
    c->base_url = std::string(platform::http::kTestClosedUrl);
    if (const char* url = std::getenv("VOCARRA_TEST_AUTH_URL"); url && *url) c->base_url = url;
    if (const char* key = std::getenv("VOCARRA_TEST_AUTH_KEY"); key) c->publishable_key = key;
#endif
    c->base_url = without_trailing_slashes(c->base_url);
    return std::shared_ptr<const AuthConfig>(std::move(c));
  }();
  return config;
}

// With a configured clock, the reference is valid only while something still owns that clock,
// normally `config`.
platform::Clock& clock_of(const AuthConfig& config) {
  if (config.clock) return *config.clock;
  return *platform::real_clock();
}

std::shared_ptr<platform::CredentialStore> credentials_of(const AuthConfig& config) {
  return config.credentials ? config.credentials : platform::default_credential_store();
}

EngineHooks engines_of(const AuthConfig& config) {
  // The configured set replaces the process-wide one as a whole: a member left empty in it does
  // not fall back.
  return config.engines ? *config.engines : engine_hooks();
}

std::int64_t unix_now(const AuthConfig& config) {
  using namespace std::chrono;
  // The cast drops the fraction: 1,999 ms after the epoch gives 1.
  return duration_cast<seconds>(clock_of(config).now().time_since_epoch()).count();
}

}  // namespace auth
