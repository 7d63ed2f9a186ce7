#pragma once
// The credential store: secrets kept by the desktop's Secret Service, addressed by service and user.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// An in-memory store for tests; `fail_with` makes every call fail with that text.
class MemoryCredentialStore;
std::shared_ptr<MemoryCredentialStore> make_memory_credential_store();

// The process-wide default store, set once by start-up. Until then (or when it could not be
// set up) `default_credential_store()` is null and callers report "no credential store".
void set_default_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> default_credential_store();

}  // namespace platform
