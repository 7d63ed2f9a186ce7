/*
 * Checks that only one copy of the program runs per instance folder. A launch tries to take the
 * lock there: the winner becomes primary and receives a guard, and once start_listening is called
 * on it, later launches hand over their command line and working folder through a socket. A launch
 * that finds the lock taken but gets no answer gives up after its timeout. The tests play both
 * launches in one process, each in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::Acquired;
using shell::HandOver;
using namespace std::chrono_literals;

// What the first launch received from later ones.
struct Inbox {
  // Guards the list, because the sink may be called from the listener's thread while the test
  // reads it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<HandOver> got;

  std::function<void(HandOver)> sink() {
    return [this](HandOver h) {
      std::lock_guard lock(m);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
};

// The listing needs a descriptor of its own, which appears in the result but is closed again when
// the loop ends. Callers have to reckon with one number that is no longer open.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  return fds;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_.path(); }
  TempDir tmp_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverItsCommandLineAndEnds) {
  auto first = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->outcome, Acquired::Outcome::primary);
  Inbox inbox;
  first->guard->start_listening(inbox.sink());

  // The last argument is not ASCII and the folder is not the root, so comparing the whole value
  // below shows that arguments and folder arrive unchanged.
  HandOver second{{"/usr/bin/talvex", "--minimized", "caf\xC3\xA9"}, "/home/ada"};
  auto again = shell::acquire_instance(dir(), second, 3s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->outcome, Acquired::Outcome::handed_over);
  // Only the primary owns a guard; a launch that handed over has no lock to hold.
  EXPECT_EQ(again->guard, nullptr);

  // The hand-over is delivered before the second launch is told it may end.
  std::lock_guard lock(inbox.m);
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0], second);
}

TEST_F(SingleInstanceTest, EveryLaterLaunchIsHandedOver) {
  auto first = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"});
  ASSERT_TRUE(first);
  Inbox inbox;
  first->guard->start_listening(inbox.sink());
  for (int i = 0; i < 3; ++i) {
    auto again = shell::acquire_instance(dir(), HandOver{{"talvex", std::to_string(i)}, "/"}, 3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outcome, Acquired::Outcome::handed_over);
  }
  std::lock_guard lock(inbox.m);
  ASSERT_EQ(inbox.got.size(), 3u);
  // Hand-overs are kept in the order of the launches, so the third one carries "2".
  EXPECT_EQ(inbox.got[2].args.back(), "2");
}

TEST_F(SingleInstanceTest, TheLockGoesWithTheFirstLaunch) {
  {
    auto first = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->outcome, Acquired::Outcome::primary);
  }
  // The socket file of the instance that ended is still there; the next launch replaces it.
  EXPECT_TRUE(std::filesystem::exists(dir() / "instance.sock"));
  auto next = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"}, 1s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->outcome, Acquired::Outcome::primary);
}

TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsReportedAfterTheTimeout) {
  auto first = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"});
  ASSERT_TRUE(first);
  // Holding the lock without listening: a launch that is stuck.
  auto start = std::chrono::steady_clock::now();
  auto again = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"}, 300ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, Acquired::Outcome::not_answering);
  // The bound is far above the 300 ms asked for, so a slow machine does not fail the test, yet a
  // wait without a limit or with a much longer one would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(SingleInstanceTest, AFolderInTheWayOfTheLockFileIsAnError) {
  // A folder under this name makes it impossible to open the lock file. That must be reported as
  // an error naming the path, and not be mistaken for a lock held by another launch.
  std::filesystem::create_directory(dir() / "instance.lock");
  auto got = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"}, 200ms);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("instance.lock"), std::string::npos) << got.error();
}

TEST_F(SingleInstanceTest, EveryDescriptorItOpensIsCloseOnExec) {
  auto before = open_fds();
  auto first = shell::acquire_instance(dir(), HandOver{{"talvex"}, "/"});
  ASSERT_TRUE(first);
  Inbox inbox;
  first->guard->start_listening(inbox.sink());
  auto after = open_fds();
  int checked = 0;
  for (int fd : after) {
    // Descriptors from before belong to the test program and are left out. The others must close
    // on exec, because a child process would otherwise inherit them and could keep them open after
    // the program has ended.
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed meanwhile
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    ++checked;
  }
  // The lock file, the listening socket and the listener's wake-up pipe (one of them may reuse the number of
  // the first listing's own descriptor).
  EXPECT_GE(checked, 3);
}

TEST_F(SingleInstanceTest, TheInstanceFolderIsPrivate) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, since the pointer from getenv may no longer be valid after the setenv below.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir().c_str(), 1);
  std::filesystem::create_directory(dir() / "com.kelvaro.talvex");
  // Opens an existing folder to everyone, to show that instance_dir narrows the permissions of a
  // folder it finds and not just of one it creates.
  std::filesystem::permissions(dir() / "com.kelvaro.talvex", std::filesystem::perms::all);

  auto got = shell::instance_dir();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, dir() / "com.kelvaro.talvex");
  struct stat st{};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700 with none
  // of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A file where the folder belongs is refused, never used.
  std::filesystem::remove(*got);
  std::ofstream(dir() / "com.kelvaro.talvex") << "x";
  EXPECT_FALSE(shell::instance_dir());

  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// An unusable instance folder never lets a program run unguarded: the private folder in /tmp takes over,
// and a second launch there finds the first.
TEST_F(SingleInstanceTest, AnUnusableInstanceFolderFallsBackAndStillKeepsASecondCopyOut) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir().c_str(), 1);
  std::ofstream(dir() / "com.kelvaro.talvex") << "not a folder";
  ASSERT_FALSE(shell::instance_dir());

  auto first = shell::acquire_guarded(shell::HandOver{{"talvex"}, "/"}, std::chrono::milliseconds(500));
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(first->dir.parent_path(), dir());
  ASSERT_EQ(first->acquired.outcome, shell::Acquired::Outcome::primary);
  auto second = shell::acquire_guarded(shell::HandOver{{"talvex"}, "/"}, std::chrono::milliseconds(500));
  ASSERT_TRUE(second) << second.error();
  // The first launch holds the lock but does not listen, so a hand-over cannot be expected here.
  // What matters is only that the second does not become primary as well.
  EXPECT_NE(second->acquired.outcome, shell::Acquired::Outcome::primary) << "two programs would share the data";

  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
