// The in-memory and file credential stores, the choice of the system store and the default store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/credentials.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Op = platform::MemoryCredentialStore::Op;

namespace {

using test_files::slurp;

// The same contract for every store: missing, set, get, overwrite, remove, remove again.
void round_trip(platform::CredentialStore& store) {
  // The store must hold nothing under this service yet, as the first lookup has to find no entry.
  // A lookup answers in two layers: the outer value is absent on a failure, the inner optional is
  // empty when there is no such entry.
  const std::string svc = "com.kelvaro.talvex";
  auto missing = store.get(svc, "session");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.set(svc, "session", "first").has_value());
  ASSERT_TRUE(store.set(svc, "storage-key", "key").has_value());
  // Overwriting must replace the value whole and leave the neighbouring user alone; the check mark
  // takes several bytes in UTF-8, so a store that mangles non-ASCII text fails here.
  ASSERT_TRUE(store.set(svc, "session", "second ✓").has_value());
  EXPECT_EQ(store.get(svc, "session").value(), std::optional<std::string>("second ✓"));
  EXPECT_EQ(store.get(svc, "storage-key").value(), std::optional<std::string>("key"));
  // The same user name under another service is a different entry: the key is the pair, not the
  // user alone.
  EXPECT_EQ(store.get("other.service", "session").value(), std::nullopt);

  EXPECT_EQ(store.remove(svc, "session").value(), true);
  // Removing what is already gone succeeds with false; it is not an error.
  EXPECT_EQ(store.remove(svc, "session").value(), false);
  EXPECT_EQ(store.get(svc, "session").value(), std::nullopt);
  EXPECT_EQ(store.get(svc, "storage-key").value(), std::optional<std::string>("key"));
}

TEST(MemoryCredentials, RoundTrip) {
  auto store = platform::make_memory_credential_store();
  round_trip(*store);
  // The shared contract removes "session" and keeps "storage-key", so one entry remains.
  EXPECT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(store->peek("com.kelvaro.talvex", "storage-key"), "key");
}

TEST(MemoryCredentials, FailuresAreErrorsPerOperationOrForAll) {
  auto store = platform::make_memory_credential_store();
  store->put("s", "u", "v");
  // Only Set is made to fail: the refused write must leave "v" in place, and Get must go on
  // working.
  store->fail_with(Op::Set, "keyring is locked");
  EXPECT_EQ(store->set("s", "u", "w").error(), "keyring is locked");
  EXPECT_EQ(store->get("s", "u").value(), std::optional<std::string>("v"));
  EXPECT_EQ(store->peek("s", "u"), "v");

  // Without an operation the failure covers the others too, here Get and Remove.
  store->fail_with("service unavailable");
  EXPECT_EQ(store->get("s", "u").error(), "service unavailable");
  EXPECT_EQ(store->remove("s", "u").error(), "service unavailable");
  // Failed calls count as well: Get ran once with success and once with a failure, which gives 2.
  // The put and peek helpers are not counted, or Set and Get would each be one higher.
  EXPECT_EQ(store->calls(Op::Get), 2u);
  EXPECT_EQ(store->calls(Op::Set), 1u);
  EXPECT_EQ(store->calls(Op::Remove), 1u);

  store->clear_failures();
  // True shows that the entry outlived the failed remove above.
  EXPECT_EQ(store->remove("s", "u").value(), true);
}

TEST(FileCredentials, RoundTripInAPrivateJsonFile) {
  TempDir tmp;
  auto path = tmp / "creds.json";
  auto store = platform::make_file_credential_store(path);
  round_trip(*store);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto json = nlohmann::json::parse(slurp(path));
  // An entry is one member whose name is service, newline, user. The removed "session" must leave
  // no trace, since the whole document is compared.
  EXPECT_EQ(json, nlohmann::json({{"com.kelvaro.talvex\nstorage-key", "key"}}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);

  // Read afresh on every call: a change made from outside is seen.
  std::ofstream(path) << R"({"a\nb":"outside"})";
  EXPECT_EQ(store->get("a", "b").value(), std::optional<std::string>("outside"));
}

TEST(FileCredentials, UnreadableFileIsAnErrorAndIsKept) {
  TempDir tmp;
  auto path = tmp / "creds.json";
  // The closing brace is missing, so parsing fails after the secret has been read; a parser
  // message that quotes its input would leak it.
  const std::string garbage = "{\"com.kelvaro.talvex\\nsession\": \"top-secret\"";  // cut short
  std::ofstream(path) << garbage;
  auto store = platform::make_file_credential_store(path);
  auto got = store->get("com.kelvaro.talvex", "session");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("top-secret"), std::string::npos) << "an error quoted the secret";
  // Writing must fail too. Starting again from an empty document would destroy whatever the
  // damaged file still holds.
  EXPECT_FALSE(store->set("com.kelvaro.talvex", "session", "new").has_value());
  EXPECT_FALSE(store->remove("com.kelvaro.talvex", "session").has_value());
  EXPECT_EQ(slurp(path), garbage);

  // A folder where the file should be.
  auto dir_path = tmp / "folder.json";
  // A path that exists but cannot be read as a file must not pass for a store that has no file
  // yet.
  std::filesystem::create_directory(dir_path);
  auto in_the_way = platform::make_file_credential_store(dir_path);
  EXPECT_FALSE(in_the_way->get("s", "u").has_value());
  EXPECT_FALSE(in_the_way->set("s", "u", "v").has_value());
}

TEST(SystemCredentials, TestHookPicksTheStore) {
  TempDir tmp;
  {
    ScopedEnv env("VOCARRA_TEST_CREDENTIALS", "memory");
    auto store = platform::make_system_credential_store();
    ASSERT_TRUE(store.has_value()) << store.error();
    // The result wraps a smart pointer, so this get() is the pointer's own and not a credential
    // lookup.
    EXPECT_NE(dynamic_cast<platform::MemoryCredentialStore*>(store->get()), nullptr);
  }
  {
    auto path = tmp / "c.json";
    ScopedEnv env("VOCARRA_TEST_CREDENTIALS", "file:" + path.string());
    auto store = platform::make_system_credential_store();
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE((*store)->set("s", "u", "v").has_value());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // An empty path, an unknown word and a wrong case are each refused, so a mistyped setting cannot
  // quietly select some other store.
  for (const char* bad : {"file:", "keyring", "Memory"}) {
    ScopedEnv env("VOCARRA_TEST_CREDENTIALS", bad);
    EXPECT_FALSE(platform::make_system_credential_store().has_value()) << bad;
  }
}

TEST(SystemCredentials, UnreachableSecretServiceIsAnErrorNotNoEntry) {
  // No bus listens at this path, so the store has no service to ask.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vocarra-test-bus");
  auto store = platform::make_secret_service_credential_store(5s);
  auto got = store->get("com.kelvaro.talvex", "storage-key");
  ASSERT_FALSE(got.has_value()) << "an unreachable store answered \"no entry\"";
  EXPECT_FALSE(got.error().empty());
  EXPECT_FALSE(store->set("com.kelvaro.talvex", "storage-key", "x").has_value());
  EXPECT_FALSE(store->remove("com.kelvaro.talvex", "storage-key").has_value());
}

TEST(DefaultCredentials, SetAndRead) {
  // This holds only if nothing earlier in the same process left a default store behind, which is
  // why the test ends by setting it back to null.
  EXPECT_EQ(platform::default_credential_store(), nullptr);
  auto store = platform::make_memory_credential_store();
  platform::set_default_credential_store(store);
  // Compares pointers: the very same store object must come back.
  EXPECT_EQ(platform::default_credential_store(), store);
  platform::set_default_credential_store(nullptr);
  EXPECT_EQ(platform::default_credential_store(), nullptr);
}

}  // namespace
