// The storage key against a real Secret Service (a private gnome-keyring, see scripts/with-keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <string>

#include "platform/credentials.hpp"
#include "support/temp_dir.hpp"
#include "store/vault.hpp"

namespace fs = std::filesystem;

namespace {

// Each run uses its own service name so that runs never see each other's keys.
const std::string kApp = "com.kelvaro.talvex.test-" + std::to_string(::getpid());

// The fixture is rebuilt for each test, so the credential store object and the folder are new,
// while a key saved under kApp stays in the keyring service for later tests of the same process.
class KeyringVault : public ::testing::Test {
 protected:
  std::shared_ptr<platform::CredentialStore> store =
      platform::make_secret_service_credential_store(std::chrono::seconds(20));
  TempDir dir;
};

// Runs first: gtest keeps declaration order.
TEST_F(KeyringVault, NewKeyIsStoredAndTheNextStartReadsItBack) {
  auto first = vault_open(kApp, dir.path(), store.get());
  ASSERT_TRUE(first.cipher) << std::get<StorageLocked>(first.status).reason;
  EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(first.status));

  auto stored = store->get(kApp, "storage-key");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->size(), 64u);
  EXPECT_EQ((*stored)->find_first_not_of("0123456789abcdef"), std::string::npos);

  // The container ties the two opens together: if the second open came back with a different key,
  // read_text would fail instead of returning "[]".
  ASSERT_TRUE(vault::Vault(first.cipher).write_file(dir / "history.json", vault::Bytes{'[', ']'}));
  auto second = vault_open(kApp, dir.path(), store.get());
  ASSERT_TRUE(second.cipher);
  EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(second.status));
  auto text = vault::Vault(second.cipher).read_text(dir / "history.json");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "[]");
  EXPECT_EQ(*store->get(kApp, "storage-key"), *stored);
}

// Runs last: it leaves the keyring locked.
TEST_F(KeyringVault, LockedKeyringLeavesTheVaultLockedAndReplacesNothing) {
  auto opened = vault_open(kApp, dir.path(), store.get());
  ASSERT_TRUE(opened.cipher);
  // Puts a container in the folder, so that a locked keyring mistaken for a missing key would have
  // something to move aside.
  ASSERT_TRUE(vault::Vault(opened.cipher).write_file(dir / "history.json", vault::Bytes{'[', ']'}));

  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_TRUE(service) << (err ? err->message : "no service");
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(login) << (err ? err->message : "no default collection");
  // The list borrows login without taking a reference, so login must outlive the lock call.
  // g_list_free releases only the list cells, which is why login is unreferenced separately.
  GList* objects = g_list_append(nullptr, login);
  gint n = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);
  // The lock call returns how many objects were locked. With any other count the checks below
  // would run against an open keyring.
  ASSERT_EQ(n, 1) << (err ? err->message : "not locked");

  auto locked = vault_open(kApp, dir.path(), store.get());
  EXPECT_FALSE(locked.cipher);
  ASSERT_TRUE(std::holds_alternative<StorageLocked>(locked.status));
  // rfind with position 0 is a prefix test; the rest of the reason comes from the service and is
  // only printed.
  EXPECT_EQ(std::get<StorageLocked>(locked.status).reason.rfind("keychain read failed: ", 0), 0u)
      << std::get<StorageLocked>(locked.status).reason;
  // Nothing was moved aside: the key was not lost, only out of reach.
  EXPECT_TRUE(vault::is_vault_file(dir / "history.json"));
  // One entry means history.json alone; a folder for files moved aside would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
