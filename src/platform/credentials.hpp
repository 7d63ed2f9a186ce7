#pragma once
// The credential store: secrets kept by the desktop's Secret Service, addressed by service and user.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, std::nullopt when there is no entry. A store that could not answer
  // (locked keyring, dismissed prompt, time-out, no service) is an error, never "no entry".
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                                      std::string_view user) = 0;
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view user,
                                               std::string_view secret) = 0;
  // true when an entry was removed, false when there was none.
  virtual std::expected<bool, std::string> remove(std::string_view service, std::string_view user) = 0;
};

// The Secret Service store (libsecret). In test builds VOCARRA_TEST_CREDENTIALS may pick
// "memory" or "file:PATH" instead. Fails with a text when no store can be set up.
std::expected<std::shared_ptr<CredentialStore>, std::string> make_system_credential_store();

// The Secret Service store on its own (libsecret; schema "com.kelvaro.talvex.Credential", attributes
// `service` and `user`, the secret as UTF-8 text). Every call is synchronous and gives up after `timeout`
// (a prompt left open, a service that does not answer), which is reported as an error.
std::shared_ptr<CredentialStore> make_secret_service_credential_store(
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An in-memory store for tests; `fail_with` makes every call fail with that text.
class MemoryCredentialStore : public CredentialStore {
 public:
  enum class Op { Get, Set, Remove };
  using Key = std::pair<std::string, std::string>;  // service, user

  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                              std::string_view user) override;
  std::expected<void, std::string> set(std::string_view service, std::string_view user,
                                       std::string_view secret) override;
  std::expected<bool, std::string> remove(std::string_view service, std::string_view user) override;

  // Every later call fails with `error` (until clear_failures()).
  void fail_with(std::string error);
  // Only calls of kind `op` fail with `error`.
  void fail_with(Op op, std::string error);
  void clear_failures();

  // Direct access for tests, never failing and not counted as calls.
  void put(std::string_view service, std::string_view user, std::string_view secret);
  std::optional<std::string> peek(std::string_view service, std::string_view user) const;
  std::map<Key, std::string> entries() const;
  // Number of get/set/remove calls made (failed ones included).
  std::size_t calls(Op op) const;

 private:
  std::optional<std::string> failure_for(Op op) const;
  mutable std::mutex m_;
  std::map<Key, std::string> entries_;
  std::optional<std::string> fail_all_;
  std::map<Op, std::string> fail_op_;
  std::map<Op, std::size_t> calls_;
};
std::shared_ptr<MemoryCredentialStore> make_memory_credential_store();

#ifdef VOCARRA_TEST_HOOKS
// Test builds only: a store kept in a plain JSON file (an object mapping "service\nuser" to the secret),
// rewritten atomically with mode 0600 on every change and read afresh on every call, so that a test can
// look at it or prepare it from outside. A file that cannot be read or parsed is an error, never "empty".
std::shared_ptr<CredentialStore> make_file_credential_store(std::filesystem::path path);
#endif

// The process-wide default store, set once by start-up. Until then (or when it could not be
// set up) `default_credential_store()` is null and callers report "no credential store".
void set_default_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> default_credential_store();

}  // namespace platform
