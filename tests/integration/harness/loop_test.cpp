// The harness's main loop in-process, with commands made for the test: ordering of events, replies and
// main-thread jobs, the end of input and the exit path.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

// The harness is an executable of its own; its loop is compiled into this test directly.
#include "../../../src/harness/headless_app.cpp"

#include "platform/log.hpp"
#include "runtime/task.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = AppState::create(nullptr, nullptr, Settings{}, tmp_.path());
    state_->auth.state.replace(AuthSignedIn{"ada@example.com", false});
  }
  void TearDown() override {
    release_ = true;
    rt::wait_idle(5s);
  }

  // Runs the loop over `input` with the test's table; answers the exit code and fills `lines_`.
  int run(const std::string& input, std::chrono::milliseconds drain = 10s, bool fail_setup = false) {
    // Leaked on purpose: the input reader is detached and may touch it after run() returns.
    auto* in = new std::istringstream(input);
    std::ostringstream out;
    int code;
    {
      harness::HeadlessApp app({"vocarra-headless"}, out, &table_);
      code = app.run(
          *in,
          [&](AppHandle& a) -> std::expected<void, std::string> {
            if (fail_setup) return std::unexpected(std::string("tray missing"));
            a.manage(state_);
            return {};
          },
          [&](AppHandle& a) {
            ++exits_;
            exit_saw_lines_ = count_lines(out.str());
          },
          drain);
      release_ = true;
      rt::wait_idle(5s);
    }
    lines_.clear();
    std::istringstream split(out.str());
    for (std::string l; std::getline(split, l);) lines_.push_back(json::parse(l));
    return code;
  }

  static std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

  TempDir tmp_;
  std::shared_ptr<AppState> state_;
  ipc::CommandTable table_;
  std::vector<json> lines_;
  int exits_ = 0;
  std::size_t exit_saw_lines_ = 0;
  std::atomic<bool> release_{false};
};

TEST_F(LoopTest, EventsEmittedBeforeAReplyArePrintedBeforeIt) {
  table_.add("emit_then_answer", ipc::Kind::async, [](ipc::Ctx& c) {
    c.app.emit("setup:download_progress", R"({"id":"m","downloaded":1,"total":2})");
    c.app.emit("hotkey:toggle", "null");
    return 7;
  });
  ASSERT_EQ(run(R"({"id":1,"cmd":"emit_then_answer"})" "\n"), 0);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], json::parse(R"({"event":"setup:download_progress","payload":{"id":"m","downloaded":1,"total":2}})"));
  EXPECT_EQ(lines_[1], json::parse(R"({"event":"hotkey:toggle","payload":null})"));
  EXPECT_EQ(lines_[2], json::parse(R"({"id":1,"ok":true,"value":7})"));
}

TEST_F(LoopTest, PayloadsStayOneLineAndInvalidOnesAreRefused) {
  table_.add("emit_odd", ipc::Kind::sync, [](ipc::Ctx& c) {
    std::string err;
    bool pretty = c.app.emit("auth:changed", "{\n  \"kind\": \"signed_out\"\n}");
    bool broken = c.app.emit("auth:changed", "{not json", &err);
    return std::to_string(pretty) + std::to_string(broken) + err;
  });
  ASSERT_EQ(run(R"({"id":1,"cmd":"emit_odd"})" "\n"), 0);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], json::parse(R"({"event":"auth:changed","payload":{"kind":"signed_out"}})"));
  EXPECT_EQ(lines_[1]["value"], "10the event payload is not JSON");
}

TEST_F(LoopTest, MainThreadJobsAndRequestsRunInOrderOnTheMainThread) {
  std::vector<std::string> order;
  std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> all_on_main{true};
  table_.add("post", ipc::Kind::sync, {"tag"}, [&](ipc::Ctx& c, std::string tag) {
    order.push_back("cmd " + tag);
    c.app.run_on_main([&, tag] {
      if (std::this_thread::get_id() != main_id) all_on_main = false;
      order.push_back("job " + tag);
    });
  });
  ASSERT_EQ(run(R"({"id":1,"cmd":"post","args":{"tag":"a"}})" "\n" R"({"id":2,"cmd":"post","args":{"tag":"b"}})" "\n"), 0);
  // A job posted by a command runs after the requests already queued before it.
  EXPECT_TRUE(order == (std::vector<std::string>{"cmd a", "cmd b", "job a", "job b"}) ||
              order == (std::vector<std::string>{"cmd a", "job a", "cmd b", "job b"}));
  EXPECT_TRUE(all_on_main);
}

TEST_F(LoopTest, EndOfInputLetsRunningCommandsFinishBeforeTheExitPath) {
  table_.add("slow", ipc::Kind::async, [](ipc::Ctx& c) {
    std::this_thread::sleep_for(300ms);
    return std::string("done");
  });
  ASSERT_EQ(run(R"({"id":1,"cmd":"slow"})" "\n"), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0]["value"], "done");
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(exit_saw_lines_, 1u) << "the reply must be out before the exit path runs";
}

TEST_F(LoopTest, TheWaitAtEndOfInputIsBounded) {
  table_.add("stuck", ipc::Kind::async, [this](ipc::Ctx&) {
    while (!release_) std::this_thread::sleep_for(5ms);
  });
  diag::Capture capture;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run(R"({"id":1,"cmd":"stuck"})" "\n", 200ms), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(capture.contains("[harness] 1 command(s) still running at the end of input"));
}

TEST_F(LoopTest, ExitFromACommandEndsTheLoop) {
  table_.add("quit", ipc::Kind::sync, [](ipc::Ctx& c) { c.app.exit(); });
  table_.add("never", ipc::Kind::sync, [](ipc::Ctx&) { ADD_FAILURE() << "ran after exit"; });
  ASSERT_EQ(run(R"({"id":1,"cmd":"quit"})" "\n" R"({"id":2,"cmd":"never"})" "\n"), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0]["id"], 1);
  EXPECT_EQ(exits_, 1);
}

TEST_F(LoopTest, UnknownNamesGetTheShellsNotFoundError) {
  ASSERT_EQ(run(R"({"id":1,"cmd":"nope"})" "\n"), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], json::parse(R"({"id":1,"ok":false,"error":"command nope not found"})"));
}

TEST_F(LoopTest, RawBytesAreSentAsBase64) {
  table_.add("bytes", ipc::Kind::async, [](ipc::Ctx&) { return ipc::RawBytes{"RIFF"}; });
  ASSERT_EQ(run(R"({"id":1,"cmd":"bytes"})" "\n"), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], json::parse(R"({"id":1,"ok":true,"bytes_base64":"UklGRg=="})"));
}

TEST_F(LoopTest, DropsAddTheirFilesToTheState) {
  std::ofstream(tmp_.path() / "a.wav") << "x";
  std::filesystem::create_directories(tmp_.path() / "folder");
  json drop = {{"drop", {(tmp_.path() / "a.wav").string(), (tmp_.path() / "folder").string()}}};
  ASSERT_EQ(run(drop.dump() + "\n"), 0);
  EXPECT_TRUE(lines_.empty());
  std::lock_guard lock(state_->dropped_paths_m);
  EXPECT_EQ(state_->dropped_paths, DroppedPaths{std::filesystem::canonical(tmp_.path() / "a.wav")});
}

TEST_F(LoopTest, AFailedSetupEndsWithCodeOneAndServesNothing) {
  diag::Capture capture;
  EXPECT_EQ(run(R"({"id":1,"cmd":"nope"})" "\n", 10s, /*fail_setup=*/true), 1);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(capture.contains("[harness] setup failed: tray missing"));
}

}  // namespace
