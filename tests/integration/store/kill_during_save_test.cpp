// The history survives being killed at any moment: a child process adds entries as fast as it can, saying
// each one after its save returned, and is killed with SIGKILL at random moments; after every kill the
// history reads back with every entry the child had announced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "records/records.hpp"
#include "store/history.hpp"
#include "store/storage.hpp"
#include "store/vault.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildDirVar = "VC_KILL_TEST_DIR";
constexpr int kRounds = 12;

vault::Vault test_vault() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return vault::Vault::with_key(key);
}

HistoryEntry entry_named(const std::string& id) {
  HistoryEntry e;
  e.id = id;
  e.text = "entry " + id + " with a few words of text to make the file grow";
  e.created_at = records::DateTime{};
  e.duration_ms = 1234;
  e.waveform = std::vector<float>(48, 0.25f);
  return e;
}

// Starts this test program again as the child (the disabled test below), with its standard output piped.
pid_t start_child(const fs::path& dir, int& out_fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDirVar) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KillDuringSave.DISABLED_ChildAddsEntriesUntilKilled";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "child-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return -1;
  }
  out_fd = p[0];
  return pid;
}

}  // namespace

// The child: start-up's sweep of leftover temporary files, the history loaded as start-up does, then one
// entry after another, each announced on standard output once insert_front (and so its save) returned.
TEST(KillDuringSave, DISABLED_ChildAddsEntriesUntilKilled) {
  const char* dir_text = std::getenv(kChildDirVar);
  if (!dir_text) GTEST_SKIP() << "run by KillDuringSave.EveryAnnouncedEntryIsThereAfterTheKill";
  const fs::path dir = dir_text;
  storage::remove_leftover_tmp_files(dir);
  HistoryStore store(dir / "history.json", dir / "audio", test_vault());
  ASSERT_TRUE(store.save_allowed());
  const std::string run = std::to_string(::getpid());
  std::string ready = "ready\n";
  ASSERT_EQ(::write(1, ready.data(), ready.size()), static_cast<ssize_t>(ready.size()));
  for (int i = 0;; ++i) {
    std::string id = run + "-" + std::to_string(i);
    store.insert_front(entry_named(id));
    std::string line = "ack " + id + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  }
}

TEST(KillDuringSave, EveryAnnouncedEntryIsThereAfterTheKill) {
  TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> announced;
  std::size_t kills_mid_run = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int out = -1;
    pid_t pid = start_child(dir.path(), out);
    ASSERT_GT(pid, 0);

    // Reads the child's lines until `until` (or its end); answers whether the child is still writing.
    std::string pending;
    bool ready = false;
    auto read_until = [&](std::chrono::steady_clock::time_point until) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return true;
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (line == "ready") ready = true;
          if (line.rfind("ack ", 0) == 0) {
            announced.insert(line.substr(4));
          }
        }
      }
    };
    // Generous for a loaded machine: the child only has to load the history and start adding.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      if (!read_until(std::chrono::steady_clock::now() + 50ms)) break;
    }
    ASSERT_TRUE(ready) << "the child never started";
    // A random moment within the next quarter second of saving.
    std::uniform_int_distribution<int> delay_ms(1, 250);
    bool alive = read_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Lines already in the pipe were written after their save returned: they count as announced too.
    read_until(std::chrono::steady_clock::now() + 200ms);
    ::close(out);
    if (alive && WIFSIGNALED(status)) ++kills_mid_run;

    diag::Capture log;
    HistoryStore reloaded(dir / "history.json", dir / "audio", test_vault());
    ASSERT_TRUE(reloaded.save_allowed()) << (log.lines().empty() ? "" : log.lines().front());
    std::set<std::string> present;
    for (const auto& e : reloaded.entries()) present.insert(e.id);
    for (const auto& id : announced) ASSERT_TRUE(present.count(id)) << "announced entry " << id << " is gone";
  }
  EXPECT_GT(kills_mid_run, 0u);
  EXPECT_FALSE(announced.empty());
  EXPECT_EQ(test_files::slurp(dir / "child-stderr.txt").find("save failed"), std::string::npos);
}
