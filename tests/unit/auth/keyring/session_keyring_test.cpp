// The stored session in a real Secret Service (runs under scripts/with-keyring.sh).
#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "platform/credentials.hpp"

namespace {

// Takes one session entry through its life in the store: absent, written, overwritten, deleted.
// The session steps go through the auth functions, while a second entry under the same service
// name is set directly to show that deleting the session leaves it in place.
TEST(SessionInKeyring, WritesReadsReplacesAndDeletes) {
  auto store = platform::make_secret_service_credential_store(std::chrono::seconds(20));
  const std::string service = "com.kelvaro.talvex";
  ASSERT_TRUE(auth::delete_stored_session(store.get(), service));
  auto none = auth::read_stored_session(store.get(), service);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  StoredSession first{"rt-first", "ada@example.com", 1'700'000'000, true};
  ASSERT_TRUE(auth::write_stored_session(store.get(), service, first));
  // Differs from the first in token, time and flag and holds a two-byte UTF-8 character, so the
  // read below proves both the replacement and the non-ASCII round trip.
  StoredSession second{"rt-second \xC3\xA9", "ada@example.com", 1'700'003'300, false};
  ASSERT_TRUE(auth::write_stored_session(store.get(), service, second));
  auto back = auth::read_stored_session(store.get(), service);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::optional<StoredSession>(second));
  // Other entries of the same service are left alone.
  ASSERT_TRUE(store->set(service, "groq-api-key", "gsk_test"));

  ASSERT_TRUE(auth::delete_stored_session(store.get(), service));
  EXPECT_EQ(auth::read_stored_session(store.get(), service).value(), std::nullopt);
  EXPECT_EQ(store->get(service, "groq-api-key").value(), std::optional<std::string>("gsk_test"));
  ASSERT_TRUE(store->remove(service, "groq-api-key"));
}

}  // namespace
