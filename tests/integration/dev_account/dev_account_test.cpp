// The development run (scripts/run.sh in a build with test hooks): the development account service it
// starts beside the program, its account kept between runs in the build folder, and its end with the
// program. The program here is a small script that reports what it was given and ends when told to.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/auth_service.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path tool_binary() { return fs::path(VC_TEST_BIN_DIR) / ".." / "tools" / "dev_account_service"; }

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 15s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A build folder as run.sh sees one: the cache, the service, and a "program" that prints the account
// service it was pointed at and runs until the file "quit" appears beside it.
struct FakeBuild {
  TempDir dir;
  explicit FakeBuild(bool hooks) {
    fs::create_directories(dir.path() / "src/shell");
    fs::create_directories(dir.path() / "tools");
    std::ofstream(dir.path() / "CMakeCache.txt")
        << "CMAKE_BUILD_TYPE:STRING=Debug\nVOCARRA_TEST_HOOKS:BOOL=" << (hooks ? "ON" : "OFF") << "\n";
    fs::create_symlink(fs::canonical(tool_binary()), dir.path() / "tools/dev_account_service");
    const fs::path program = dir.path() / "src/shell/talvex";
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo \"program url=$VOCARRA_TEST_AUTH_URL key=$VOCARRA_TEST_AUTH_KEY args=$*\"\n"
                              "while [ ! -e \"$(dirname \"$0\")/quit\" ]; do sleep 0.05; done\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  fs::path state_file() const { return dir.path() / "dev-account.json"; }
  void quit() const { std::ofstream(dir.path() / "src/shell/quit") << ""; }
};

// One run of scripts/run.sh with its lines collected.
struct DevRun {
  std::optional<platform::Child> child;
  std::thread reader;
  std::mutex m;
  std::vector<std::string> lines;
  std::string error;

  explicit DevRun(const FakeBuild& build) {
    platform::SpawnOptions o;
    o.argv = {"bash", std::string(VC_SOURCE_DIR) + "/scripts/run.sh", build.dir.path().string(), "--extra"};
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Pipe;
    o.kill_on_drop = true;
    auto c = platform::spawn(o);
    if (!c) {
      error = c.error();
      return;
    }
    std::vector<platform::UniqueFd> streams;
    streams.push_back(c->take_stdout());
    streams.push_back(c->take_stderr());
    child.emplace(std::move(*c));
    reader = std::thread([this, r = std::make_shared<platform::OutputReader>(std::move(streams))] {
      for (;;) {
        auto ev = r->next();
        if (!ev || ev->kind == platform::OutputReader::Event::Kind::AllEnded) return;
        if (ev->kind == platform::OutputReader::Event::Kind::Line) {
          std::lock_guard lock(m);
          lines.push_back(ev->text);
        }
      }
    });
  }
  ~DevRun() {
    if (child) (void)child->kill_and_wait(5s);
    if (reader.joinable()) reader.join();
  }

  // The first line matching `re`, its groups.
  std::optional<std::smatch> wait_for(const std::regex& re, std::chrono::milliseconds timeout = 20s) {
    std::optional<std::smatch> found;
    eventually(
        [&] {
          std::lock_guard lock(m);
          for (const auto& l : lines) {
            std::smatch mm;
            if (std::regex_search(l, mm, re)) {
              found = mm;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  std::string all() {
    std::lock_guard lock(m);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

struct Signed {
  std::string url, key, email, password;
};

httplib::Result token_grant(const Signed& s, const std::string& grant, const json& body) {
  httplib::Client client(s.url);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  return client.Post("/auth/v1/token?grant_type=" + grant, {{"apikey", s.key}}, body.dump(), "application/json");
}

std::uint16_t port_of(const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

class DevAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VOCARRA_TEST_HOOKS
    GTEST_SKIP() << "the development account service exists only in builds with test hooks";
#endif
    ASSERT_TRUE(fs::exists(tool_binary())) << "build the dev_account_service target first: " << tool_binary();
  }

  // Starts run.sh and reads what it printed: where the program was pointed, and the account to use.
  std::optional<Signed> start(DevRun& run) {
    EXPECT_EQ(run.error, "");
    auto program = run.wait_for(std::regex(R"(^program url=(http://127\.0\.0\.1:\d+) key=(\S+) args=--extra$)"));
    auto account = run.wait_for(std::regex(R"(Sign in with e-mail (\S+), password (\S+)$)"));
    if (!program || !account) {
      ADD_FAILURE() << "run.sh printed:\n" << run.all();
      return std::nullopt;
    }
    return Signed{(*program)[1], (*program)[2], (*account)[1], (*account)[2]};
  }
};

TEST_F(DevAccountTest, TheAccountIsMadeOnceKeptInTheBuildFolderAndItsSignInsSurviveARestart) {
  FakeBuild build(/*hooks=*/true);
  std::string refresh;
  Signed first;
  {
    DevRun run(build);
    auto s = start(run);
    ASSERT_TRUE(s);
    first = *s;
    EXPECT_EQ(first.email, "dev@vocarra.test");
    EXPECT_GE(first.password.size(), 12u);
    auto r = token_grant(first, "password", {{"email", first.email}, {"password", first.password}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    refresh = json::parse(r->body)["refresh_token"];
    auto wrong = token_grant(first, "password", {{"email", first.email}, {"password", first.password + "x"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    // Where the loopback listener sends the browser after a browser sign-in: a page a person can read.
    auto page = httplib::Client(first.url).Get("/signed-in");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Signed in. You can close this tab and go back to Vocarra."), std::string::npos);

    // The program ends: so does the service, without being told.
    build.quit();
    ASSERT_TRUE(run.child->wait(20s).value_or(std::nullopt).has_value());
    EXPECT_TRUE(eventually([&] { return port_refuses(port_of(first.url)); }));
  }
  ASSERT_TRUE(fs::exists(build.state_file()));
  struct stat st {};
  ASSERT_EQ(::stat(build.state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(build.dir.path() / "src/shell/quit");
  DevRun again(build);
  auto second = start(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->email, first.email);
  EXPECT_EQ(second->password, first.password);
  // The session stored by the first run's program still refreshes against the new run.
  auto r = token_grant(*second, "refresh_token", {{"refresh_token", refresh}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  build.quit();
}

TEST_F(DevAccountTest, ABuildWithoutTestHooksStartsNoService) {
  FakeBuild build(/*hooks=*/false);
  DevRun run(build);
  auto program = run.wait_for(std::regex(R"(^program url=(\S*) key=(\S*) args=--extra$)"));
  ASSERT_TRUE(program) << run.all();
  EXPECT_EQ((*program)[1], "");
  build.quit();
  ASSERT_TRUE(run.child->wait(20s).value_or(std::nullopt).has_value());
  EXPECT_EQ(run.all().find("dev-account"), std::string::npos);
  EXPECT_FALSE(fs::exists(build.state_file()));
}

TEST_F(DevAccountTest, AStateFileThatCannotBeReadIsLeftAloneAndNothingStarts) {
  FakeBuild build(/*hooks=*/true);
  std::ofstream(build.state_file()) << "{ not the saved account";
  DevRun run(build);
  ASSERT_TRUE(run.child);
  auto ended = run.child->wait(20s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE((*ended)->success());
  // The script's last lines may still be in the pipe when it has ended.
  EXPECT_TRUE(run.wait_for(std::regex("is not a saved account"))) << run.all();
  EXPECT_TRUE(run.wait_for(std::regex(R"(\[run\] the development account service did not start)"))) << run.all();
  EXPECT_EQ(test_files::slurp(build.state_file()), "{ not the saved account");
}

}  // namespace
