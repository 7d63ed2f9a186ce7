// Random source, UUIDs, folders, free space and the manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/clock.hpp"
#include "platform/disk.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-id and sticky bits, so an unexpected one also fails the comparison. If
  // stat fails, the zeroed struct gives mode 0.
  return st.st_mode & 07777;
}

TEST(Random, UuidHasVersion4FormAndIsUnique) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
  // variant bits.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = platform::uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a single repeated id would make the count fall short.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Random, FillRandomFillsLargeAndEmptyBuffers) {
  std::vector<std::uint8_t> big(1 << 20, 0);  // larger than one getrandom call hands out at once
  ASSERT_TRUE(platform::fill_random(big).has_value());
  // A run of 64 zero bytes in a random megabyte would be astronomically unlikely; the tail is the part a
  // short read would leave untouched.
  EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](std::uint8_t b) { return b == 0; }));
  // Two separate draws must differ, which a source that fills in the same bytes each time would
  // fail.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::fill_random(a).has_value());
  ASSERT_TRUE(platform::fill_random(b).has_value());
  EXPECT_NE(a, b);
  // An empty buffer counts as success, so callers need no special case.
  EXPECT_TRUE(platform::fill_random(std::span<std::uint8_t>{}).has_value());
}

TEST(Paths, DataDirFollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/data", "/home/u", "/srv/data/com.kelvaro.talvex"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.kelvaro.talvex"},
      {"", "/home/u", "/home/u/.local/share/com.kelvaro.talvex"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.kelvaro.talvex"},  // relative values are ignored
  };
  // The variables are set anew for each case and put back at the end of each pass, so no case sees
  // the values of another.
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = platform::app_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

// The resulting folder depends on the account running the test, so only its form is checked.
TEST(Paths, DataDirWithoutHomeUsesThePasswordDatabase) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto dir = platform::app_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "com.kelvaro.talvex");
}

// An empty HOME counts as unset. With both variables gone the result is empty: unlike
// app_data_dir, home_dir doesn't turn to the password database.
TEST(Paths, HomeDirPrefersHomeThenUserProfile) {
  {
    ScopedEnv home("HOME", "/home/a");
    ScopedEnv profile("USERPROFILE", "/profiles/a");
    EXPECT_EQ(platform::home_dir(), std::filesystem::path("/home/a"));
  }
  {
    ScopedEnv home("HOME", "");
    ScopedEnv profile("USERPROFILE", "/profiles/a");
    EXPECT_EQ(platform::home_dir(), std::filesystem::path("/profiles/a"));
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(platform::home_dir(), std::nullopt);
  }
}

TEST(Paths, ExecutableIsThisTestProgram) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_EQ(platform::executable_dir(), exe->parent_path());
}

TEST(Paths, CreatePrivateDirMakesParentsAndMode0700) {
  TempDir tmp;
  auto leaf = tmp / "a/b/c";
  ASSERT_TRUE(platform::create_private_dir(leaf).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(leaf));
  EXPECT_EQ(mode_of(leaf), 0700u);
  // Parents made on the way get the same private mode as the leaf.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);

  // An existing folder is fine, and an over-open one is tightened.
  ::chmod(leaf.c_str(), 0755);
  ASSERT_TRUE(platform::create_private_dir(leaf).has_value());
  EXPECT_EQ(mode_of(leaf), 0700u);
  // A trailing slash leaves an empty last path component, which must not make the call fail.
  ASSERT_TRUE(platform::create_private_dir(tmp / "a/b/c/").has_value());
}

TEST(Paths, CreatePrivateDirRefusesFilesInTheWay) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  auto at_leaf = platform::create_private_dir(tmp / "file");
  ASSERT_FALSE(at_leaf.has_value());
  EXPECT_FALSE(at_leaf.error().empty());
  auto as_parent = platform::create_private_dir(tmp / "file/sub");
  ASSERT_FALSE(as_parent.has_value());
  EXPECT_FALSE(as_parent.error().empty());
  // The refusals must not have replaced or removed the file.
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "file"));
}

TEST(Disk, FreeSpaceOfAnExistingFolderAndAMissingOne) {
  TempDir tmp;
  auto free = platform::free_space(tmp.path());
  ASSERT_TRUE(free.has_value()) << free.error();
  EXPECT_GT(*free, 0u);
  auto missing = platform::free_space(tmp / "missing/deeper");
  ASSERT_FALSE(missing.has_value());
  // The system's own text for the error is passed on without a prefix.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ManualClock, AdvanceWakesSleepersWhoseDeadlineCame) {
  platform::ManualClock clock;
  const auto wall0 = clock.now();
  // Each sleeper sets its own bit, so the value tells who woke: 1 is early, 2 is late, 3 is both.
  std::atomic<int> woke{0};
  std::jthread early([&](std::stop_token) {
    if (clock.sleep_for(10s, {})) woke |= 1;
  });
  std::jthread late([&](std::stop_token) {
    if (clock.sleep_for(60s, {})) woke |= 2;
  });
  // A sleep counts from the clock's time when it begins. Advancing before both threads are asleep
  // would move their deadlines and break the sums below.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(9s);
  // Real time passes here so that a thread woken too soon has a chance to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1s);
  // Joining before the check makes sure early has stored its bit. The clock stands at 9 + 1 = 10
  // s, late's deadline is 60 s, and the 50 s added below reach it exactly.
  early.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.now() - wall0, 10s);
  clock.advance(50s);
  late.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, StopEndsSleepWithFalse) {
  platform::ManualClock clock;
  std::stop_source stop;
  // Starts at -1 so that a sleep that didn't finish can't be mistaken for a false result.
  std::atomic<int> result{-1};
  std::jthread t([&] { result = clock.sleep_for(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));  // already stopped: no wait at all
  EXPECT_TRUE(clock.sleep_for(0s, {}));                 // a deadline that has come needs no advance
}

TEST(RealClock, SleepsAndStops) {
  auto clock = platform::real_clock();
  EXPECT_TRUE(clock->sleep_for(1ms, {}));
  std::stop_source stop;
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock->sleep_for(1h, stop.get_token()));
  // The limit is far below the hour asked for, yet generous enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Only refusals here: a valid address would start whatever browser this machine has.
TEST(Opener, RefusesInvalidAddressesAndMissingPaths) {
  // A trailing newline is refused here, not trimmed. The others lack a scheme, have a space in the
  // host or leave an IPv6 bracket open.
  for (const char* bad : {"", "no scheme here", "https://exa mple.com/", "https://example.com/\n", "http://[::1"}) {
    auto r = platform::open_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(r.error().rfind("invalid address", 0), 0u) << r.error();
  }
  EXPECT_EQ(platform::open_path("/nonexistent/vocarra/folder").error(), "No such file or directory");
  EXPECT_EQ(platform::reveal_file("/nonexistent/vocarra/file.flac").error(), "No such file or directory");
}

}  // namespace
