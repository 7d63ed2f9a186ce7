// The in-memory store, the process-wide default store and the choice of the system store.
#include <cstdlib>

#include "platform/credentials.hpp"

namespace platform {

// Serves credentials from a map, with call counts and failures that can be switched on. The get,
// set and remove operations each lock, count the call, ask failure_for whether to fail, and only
// then touch the entries. The put, peek and entries methods skip the counting and the failures.
// The rest chooses a system store and holds the default store under a separate mutex. Since
// failure_for takes no lock, its callers must already hold m_.
std::optional<std::string> MemoryCredentialStore::failure_for(Op op) const {
  // The general failure wins: with "a" set for all operations and "b" for Get, get returns "a".
  if (fail_all_) return fail_all_;
  if (auto it = fail_op_.find(op); it != fail_op_.end()) return it->second;
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get(std::string_view service,
                                                                                   std::string_view user) {
  std::lock_guard lock(m_);
  // Counted before the failure check, so failed calls are included.
  ++calls_[Op::Get];
  if (auto f = failure_for(Op::Get)) return std::unexpected(*f);
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::optional<std::string>{};
  return it->second;
}

std::expected<void, std::string> MemoryCredentialStore::set(std::string_view service, std::string_view user,
                                                            std::string_view secret) {
  std::lock_guard lock(m_);
  ++calls_[Op::Set];
  if (auto f = failure_for(Op::Set)) return std::unexpected(*f);
  entries_[Key(service, user)] = std::string(secret);
  return {};
}

std::expected<bool, std::string> MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
  std::lock_guard lock(m_);
  ++calls_[Op::Remove];
  if (auto f = failure_for(Op::Remove)) return std::unexpected(*f);
  return entries_.erase(Key(service, user)) > 0;
}

void MemoryCredentialStore::fail_with(std::string error) {
  std::lock_guard lock(m_);
  fail_all_ = std::move(error);
}

void MemoryCredentialStore::fail_with(Op op, std::string error) {
  std::lock_guard lock(m_);
  fail_op_[op] = std::move(error);
}

// Entries and call counts stay as they are.
void MemoryCredentialStore::clear_failures() {
  std::lock_guard lock(m_);
  fail_all_.reset();
  fail_op_.clear();
}

void MemoryCredentialStore::put(std::string_view service, std::string_view user, std::string_view secret) {
  std::lock_guard lock(m_);
  entries_[Key(service, user)] = std::string(secret);
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view user) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy taken under the lock, so later changes do not show in it.
std::map<MemoryCredentialStore::Key, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(m_);
  return entries_;
}

std::size_t MemoryCredentialStore::calls(Op op) const {
  std::lock_guard lock(m_);
  auto it = calls_.find(op);
  // An operation not called yet has no map entry and reports 0.
  return it == calls_.end() ? 0 : it->second;
}

std::shared_ptr<MemoryCredentialStore> make_memory_credential_store() {
  return std::make_shared<MemoryCredentialStore>();
}

std::expected<std::shared_ptr<CredentialStore>, std::string> make_system_credential_store() {
#ifdef VOCARRA_TEST_HOOKS
  // An empty variable is treated like an unset one.
  if (const char* v = std::getenv("VOCARRA_TEST_CREDENTIALS"); v != nullptr && *v != '\0') {
    std::string_view choice(v);
    if (choice == "memory") return std::shared_ptr<CredentialStore>(make_memory_credential_store());
    // The prefix is 5 characters long, so a bare "file:" is rejected and "file:/tmp/c.json" yields
    // "/tmp/c.json".
    if (choice.starts_with("file:") && choice.size() > 5) {
      return make_file_credential_store(std::filesystem::path(std::string(choice.substr(5))));
    }
    // A mistyped value is an error, not a fallback to the real keyring.
    return std::unexpected(std::string("VOCARRA_TEST_CREDENTIALS must be \"memory\" or \"file:PATH\""));
  }
#endif
  // This only builds the object; an unreachable keyring shows up at the first store call.
  return make_secret_service_credential_store();
}

namespace {
std::mutex g_default_mutex;
std::shared_ptr<CredentialStore> g_default_store;
}  // namespace

void set_default_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_default_mutex);
  g_default_store = std::move(store);
}

// Returns null until a store has been set. The caller shares ownership, so its store outlives a
// later replacement of the default.
std::shared_ptr<CredentialStore> default_credential_store() {
  std::lock_guard lock(g_default_mutex);
  return g_default_store;
}

}  // namespace platform
