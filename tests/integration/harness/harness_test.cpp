// The windowless program driven over its line protocol, as black-box tests and external checks use it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_process.hpp"
#include "support/temp_dir.hpp"

// Runs the program once per test on a script written in full beforehand, then judges the output
// only after the program has gone. run_harness does the process work and hands back a HarnessRun.
// Its lines are read either in arrival order through reply_lines or by id through the fixture's
// replies, and both set event lines aside because those may appear between replies. Since end of
// input is what makes the program exit, no request in a script can depend on an earlier answer.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path harness_binary() { return fs::path(VC_TEST_BIN_DIR) / ".." / "vocarra-headless"; }

// If the program can't be spawned, the defaults come back unchanged: exit_code -1, timed_out false
// and no lines. A test that looks only at timed_out would therefore miss a failed start, so the
// exit code or the replies need checking too.
struct HarnessRun {
  int exit_code = -1;
  bool timed_out = false;
  std::vector<std::string> lines;  // standard output
  std::string stderr_text;
};

// Starts the harness on a fresh data folder, writes `input`, closes its standard input and collects what it
// writes until it ends.
HarnessRun run_harness(const TempDir& home, const std::string& input, std::chrono::seconds limit = 30s) {
  HarnessRun out;
  const fs::path err_file = home.path() / "stderr.txt";
  auto spawned = spawn_harness(harness_binary(),
                               {{"HOME", home.path().string()},
                                {"XDG_DATA_HOME", (home.path() / "xdg").string()},
                                {"VOCARRA_TEST_CREDENTIALS", "memory"}},
                               err_file);
  if (!spawned) return out;
  const pid_t pid = spawned->pid;
  const int out_fd = spawned->out;

  // Writing goes on in its own thread while this one reads. With a long script, writing everything
  // first could block both sides: the program stuck on a full output pipe, the test on a full
  // input pipe.
  std::thread writer([fd = spawned->in, input] {
    std::size_t off = 0;
    while (off < input.size()) {
      // A pipe may take only part of the text, so the offset moves by what was accepted and the
      // rest goes in the next round.
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closing the write end is what the program sees as end of input; without it the run would
    // last until the limit.
    close(fd);
  });

  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round, so the limit covers the whole run and not each wait. The cast drops
    // fractions, so less than 1 ms left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      out.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out_fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides. When the
    // program closes its output, poll reports the hang-up and the read below returns 0, which ends
    // the loop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd, buf, sizeof buf);
    if (n <= 0) break;
    // Chunks can end in the middle of a line, so the text is split only once it is complete.
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out_fd);
  // The thread must be joined before this function returns, as destroying a joinable std::thread
  // terminates the process.
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is mapped as shells do it: SIGKILL, signal 9, gives 137, which can't be
  // mistaken for a normal exit with 0.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.lines.push_back(line);
  // Read only after waitpid, when the program can no longer add to the file.
  std::ifstream err(err_file);
  std::stringstream ss;
  ss << err.rdbuf();
  out.stderr_text = ss.str();
  return out;
}

// The reply lines in the order they came; event lines (the account state settling at start, for one) are
// left out.
std::vector<json> reply_lines(const HarnessRun& r) {
  std::vector<json> out;
  for (const auto& l : r.lines) {
    // With exceptions off, a bad line yields a discarded value, so it is reported as a test
    // failure and the remaining lines are still looked at.
    json v = json::parse(l, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << "not a protocol line: " << l;
    if (v.is_discarded()) continue;
    EXPECT_TRUE(v.is_object() && (v.contains("event") || v.contains("ok"))) << l;
    if (v.is_object() && v.contains("event")) {
      EXPECT_TRUE(v["event"].is_string() && v.contains("payload")) << l;
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string script(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VOCARRA_TEST_HOOKS
    // The skip returns from SetUp at once and keeps the test body from running, so a build without
    // the hooks doesn't fail for want of the binary.
    GTEST_SKIP() << "the headless harness exists only in test builds";
#endif
    ASSERT_TRUE(fs::exists(harness_binary())) << "build the vocarra-headless target first: " << harness_binary();
  }

  // The replies by id, after checking that every line is one JSON object of the protocol.
  std::map<std::string, json> replies(const HarnessRun& r) {
    // Keys are the ids as JSON text: the number 1 becomes 1, while the string five keeps its
    // quotes. A repeated id overwrites the earlier reply, so the map's size counts distinct ids.
    std::map<std::string, json> by_id;
    for (const auto& line : r.lines) {
      json v = json::parse(line, nullptr, false);
      EXPECT_TRUE(v.is_object()) << line;
      if (!v.is_object() || v.contains("event")) continue;
      EXPECT_TRUE(v.contains("id") && v.contains("ok")) << line;
      EXPECT_TRUE(v["ok"].get<bool>() ? (v.contains("value") || v.contains("bytes_base64")) : v["error"].is_string())
          << line;
      by_id[v["id"].dump()] = v;
    }
    return by_id;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees another's data folder.
  TempDir home_;
};

TEST_F(HarnessTest, SignedOutSessionAnswersAndExitsOnEndOfInput) {
  HarnessRun r = run_harness(home_, script({
                                 R"({"id":1,"cmd":"get_settings"})",
                                 R"({"id":2,"cmd":"auth_status"})",
                                 R"({"id":3,"cmd":"no_such_command","args":{}})",
                                 R"({"id":4,"cmd":"copy_privately","args":{"text":"hunter2-secret"}})",
                                 R"({"id":"five","cmd":"cancel_sign_in"})",
                             }));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  auto by_id = replies(r);
  ASSERT_EQ(by_id.size(), 5u) << r.stderr_text;

  EXPECT_EQ(by_id["1"], json::parse(R"({"id":1,"ok":false,"error":"SIGNED_OUT"})"));
  // Right after start the session restore may or may not have moved the state on; either way not signed in.
  std::string kind = by_id["2"]["value"]["kind"];
  EXPECT_TRUE(kind == "checking" || kind == "signed_out") << by_id["2"];
  EXPECT_EQ(by_id["2"]["ok"], true);
  // While signed out the gate answers before the dispatcher, unknown names included.
  EXPECT_EQ(by_id["3"]["error"], "SIGNED_OUT");
  EXPECT_EQ(by_id["4"]["error"], "SIGNED_OUT");
  EXPECT_EQ(by_id["\"five\""], json::parse(R"({"id":"five","ok":true,"value":null})"));

  // Setup ran against the temporary data folder, which is private.
  fs::path data = home_.path() / "xdg" / "com.kelvaro.talvex";
  ASSERT_TRUE(fs::is_directory(data));
  // The mask keeps just the nine permission bits, which must equal 0700: full access for the owner
  // and none for group or others.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  // The text passed to copy_privately must not turn up in the error output, even though the
  // command was refused.
  EXPECT_EQ(r.stderr_text.find("hunter2"), std::string::npos);
}

TEST_F(HarnessTest, RepliesComeInRequestOrderAndStdoutCarriesOnlyProtocolLines) {
  std::vector<std::string> lines;
  // Ids run from 0 to 49 like the positions, so comparing each id with its index proves the order.
  for (int i = 0; i < 50; ++i) lines.push_back(R"({"id":)" + std::to_string(i) + R"(,"cmd":"auth_status"})");
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  HarnessRun r = run_harness(home_, input);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<json> got = reply_lines(r);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i]["id"], i) << got[i];
}

TEST_F(HarnessTest, BadLinesAreAnsweredAndTheHarnessGoesOn) {
  // Brackets that are opened 200 deep and never closed: nested input that is also invalid JSON.
  std::string deep(200, '[');
  HarnessRun r = run_harness(home_, script({
                                 "this is not json",
                                 "[1,2,3]",
                                 R"({"id":7})",
                                 R"({"id":8,"cmd":42})",
                                 R"({"id":9,"cmd":"auth_status","args":[1]})",
                                 R"({"drop":"not-a-list"})",
                                 R"({"drop":["/does/not/exist", "/tmp"]})",
                                 "",
                                 deep,
                                 R"({"id":10,"cmd":"plugin:clipboard-manager|write_text","args":{"text":"x"}})",
                                 R"({"id":11,"cmd":"auth_status"})",
                             }));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<json> got = reply_lines(r);
  // The valid drop and the blank line answer nothing; every other line answers once, in order.
  ASSERT_EQ(got.size(), 9u) << r.stderr_text;
  // Positions in the replies, not ids: the plain text, the bare array, the malformed drop and the
  // deep brackets carry no id to echo, so theirs is null.
  for (int i : {0, 1, 5, 6}) {
    EXPECT_TRUE(got[i]["id"].is_null()) << got[i];
    EXPECT_EQ(got[i]["ok"], false) << got[i];
  }
  EXPECT_EQ(got[2]["id"], 7);
  EXPECT_EQ(got[2]["error"], "invalid request: `cmd` must be a string");
  EXPECT_EQ(got[3]["id"], 8);
  EXPECT_EQ(got[4]["error"], "invalid request: `args` must be an object");
  EXPECT_EQ(got[5]["error"], "invalid drop: expected an array of path texts");
  EXPECT_EQ(got[7]["id"], 10);
  EXPECT_EQ(got[7]["ok"], false);
  EXPECT_EQ(got[8]["id"], 11);
  EXPECT_EQ(got[8]["ok"], true);
}

TEST_F(HarnessTest, EmptyInputStillRunsSetupAndTheExitPath) {
  HarnessRun r = run_harness(home_, "");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_TRUE(reply_lines(r).empty());
  EXPECT_TRUE(fs::is_directory(home_.path() / "xdg" / "com.kelvaro.talvex"));
}

}  // namespace
