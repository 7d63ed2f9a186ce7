// Child processes: arguments, environment, pipes, groups, waits and inherited descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::SpawnOptions;
using platform::Stdio;

namespace {

// Both output streams are piped, which run() needs to return their text; stdin keeps its default.
SpawnOptions piped(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  return o;
}

// A failed run is recorded as a test failure and gives an empty string, so the caller's comparison
// can still be made.
std::string run_stdout(SpawnOptions o) {
  auto r = platform::run(o, 10s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? r->stdout_text : std::string();
}

// 'Z' for a zombie, 0 when the process is gone.
char process_state(pid_t pid) {
  // The line reads "pid (name) state ...". The name may itself contain spaces and brackets, so the
  // search goes for the last ')' and the state sits two characters after it. For "42 (a) b) S 1"
  // that bracket is at index 8 and the state at index 10.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return 0;
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? 0 : s[close + 2];
}

// A zombie counts as ended here. This is for processes that are not our own children: someone else
// reaps them, at a time the test cannot control.
bool gone_or_zombie_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char st = process_state(pid);
    if (st == 0 || st == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Stricter than the helper above: a zombie does not count, so for a direct child this also proves
// that it was reaped.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (process_state(pid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A snapshot of the descriptor numbers as text, sorted as text, so "10" comes before "2". The
// process must still exist, since the iterator throws when the folder is missing.
std::vector<std::string> open_fds(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(e.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
  // Each of these would be split, dropped, expanded or unquoted if a shell or a joined command
  // line came in between; the empty one must survive as an argument of its own.
  const std::vector<std::string> args = {"plain", "two words", "", "$HOME", "`id`", "a;b|c&d", "'\"", "*", "é\t\\n"};
  // printf repeats its format until the arguments run out, giving one bracketed line for each. It
  // turns the backslash-n of the format into a line break, but %s prints the same two characters
  // in an argument unchanged.
  std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(run_stdout(piped(argv)), expected);
}

TEST(Process, BareNameIsFoundInPath) {
  EXPECT_EQ(run_stdout(piped({"printf", "%s", "found"})), "found");
}

TEST(Process, EnvironmentIsInheritedWithAdditionsAndReplacements) {
  ScopedEnv inherited("VOCARRA_PLATFORM_INHERITED", "kept");
  ScopedEnv replaced("VOCARRA_PLATFORM_REPLACED", "old");
  auto o = piped({"/usr/bin/env"});
  // The value with '=' and a space shows that only the first '=' separates name from value.
  o.env = {{"WHISPER_SERVER_TOKEN", "abc=def ghi"}, {"VOCARRA_PLATFORM_REPLACED", "new"}};
  std::string out = run_stdout(o);
  EXPECT_NE(out.find("\nWHISPER_SERVER_TOKEN=abc=def ghi\n"), std::string::npos);
  EXPECT_NE(out.find("VOCARRA_PLATFORM_INHERITED=kept\n"), std::string::npos);
  EXPECT_NE(out.find("VOCARRA_PLATFORM_REPLACED=new\n"), std::string::npos);
  // The old value has to be gone, not merely followed by the new one: with two entries of one
  // name, the child might read either.
  EXPECT_EQ(out.find("VOCARRA_PLATFORM_REPLACED=old"), std::string::npos);
}

TEST(Process, WorkingFolderAndStandardStreams) {
  TempDir tmp;
  // The shell reports its folder, writes to stderr, then copies stdin. "after-cat" appears only if
  // cat reaches the end of its input.
  auto o = piped({"/bin/sh", "-c", "pwd; echo to-err >&2; cat; echo after-cat"});
  // The expected path is made canonical because the temporary folder may be reached through a
  // symbolic link.
  o.cwd = tmp.path();
  auto r = platform::run(o, 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  // stdin is /dev/null, so cat ends at once.
  EXPECT_EQ(r->stdout_text, std::filesystem::canonical(tmp.path()).string() + "\nafter-cat\n");
  EXPECT_EQ(r->stderr_text, "to-err\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Process, ExitCodesAndSpawnErrors) {
  // A non-zero exit is still a completed run: the result has a value, and the code is found in its
  // status.
  auto r = platform::run(piped({"/bin/sh", "-c", "exit 3"}), 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.describe(), "exit code 3");

  // A program that cannot be started is an error of spawn itself, not a child that exits with some
  // code.
  auto missing = platform::spawn(piped({"/nonexistent/whisper-server"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(platform::spawn(SpawnOptions{}).has_value());
  // The explicit length keeps the zero byte in the string. The system call takes C strings and
  // would pass on just "a", so the argument is refused.
  EXPECT_FALSE(platform::spawn(piped({"/bin/echo", std::string("a\0b", 3)})).has_value());
  auto bad_env = piped({"/bin/true"});
  // A name with '=' cannot be expressed: "A=B=c" would be read as A with the value "B=c".
  bad_env.env = {{"A=B", "c"}};
  EXPECT_FALSE(platform::spawn(bad_env).has_value());
}

TEST(Process, StreamsNotPipedHaveNoParentEnd) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  auto child = platform::spawn(o);
  ASSERT_TRUE(child.has_value());
  // With no pipe requested, the parent's end is an empty descriptor that tests as false.
  EXPECT_FALSE(child->take_stdout());
  EXPECT_FALSE(child->take_stderr());
  auto st = child->wait(10s);
  // The outer value is absent when waiting failed, the inner one when the time ran out. Both must
  // be there before the status is read.
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_TRUE((*st)->success());
}

TEST(Process, WaitTimesOutThenKillReaps) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto child = platform::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto start = std::chrono::steady_clock::now();
  auto st = child->wait(100ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_value());
  // The wait may not return early. Running out of time also leaves the child alone, which try_wait
  // confirms by finding no status yet.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  auto killed = child->kill_and_wait(5s);
  ASSERT_TRUE(killed.has_value() && killed->has_value());
  EXPECT_EQ((*killed)->signal, SIGKILL);
  EXPECT_EQ((*killed)->describe(), "signal 9");
  EXPECT_TRUE(child->kill().has_value());  // after the reap: no error, and no signal to a recycled pid
  // The number remains available after the reap, and /proc no longer lists it, so no zombie is
  // left.
  EXPECT_EQ(process_state(child->pid()), 0);
}

TEST(Process, KillEndsTheWholeGroup) {
  // The shell starts a background sleep, prints its process id and waits. Killing just the shell
  // would leave that sleep running.
  auto o = piped({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
  o.new_process_group = true;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(child->has_own_group());
  // The child leads its own group, so the group id equals its process id and a signal to the group
  // misses the test program.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  platform::LineReader lines(child->take_stdout());
  // Reading the line also synchronises: once the id has been printed, the grandchild exists.
  auto line = lines.next();
  ASSERT_TRUE(line.has_value() && line->has_value());
  pid_t grandchild = std::stoi(**line);
  ASSERT_NE(process_state(grandchild), 0);

  auto st = child->kill_and_wait(5s);
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_TRUE(gone_or_zombie_within(grandchild, 5s)) << "the grandchild outlived the group kill";
}

TEST(Process, ChildHoldsOnlyItsStandardStreams) {
  // A descriptor that some careless code opened without close-on-exec, and the pipes of another child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // This child keeps running while the next one is started, so the parent really holds pipe ends
  // that could be inherited.
  auto other = platform::spawn(piped({"/bin/sleep", "30"}));
  ASSERT_TRUE(other.has_value());

  auto o = piped({"/bin/sleep", "30"});
  // With stderr off the pipe, descriptor 1 is the only one that may point to a pipe; 0 and 2 must
  // be /dev/null.
  o.stderr_mode = Stdio::Null;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::string fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd/";
  // Past 0, 1 and 2 the child may briefly hold files of its own start-up (the loader opening libraries),
  // but nothing of ours: not the leaked /dev/null, not another child's pipe.
  std::this_thread::sleep_for(20ms);
  for (const auto& fd : open_fds(child->pid())) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    // A descriptor of the loader may close between the listing and this call. With an error code
    // the result is then an empty path, which passes both checks, and no exception is thrown.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd_dir + fd, ec).string();
    EXPECT_NE(target, "/dev/null") << "fd " << fd << " was inherited";
    // rfind from position 0 tests for a prefix: 0 means that the target starts with "pipe:".
    EXPECT_NE(target.rfind("pipe:", 0), 0u) << "fd " << fd << " (" << target << ") was inherited";
  }
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "2"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "1").string().rfind("pipe:", 0), 0u);

  // Our own ends are close-on-exec too.
  auto out = child->take_stdout();
  // Without the flag, a child started later by any other code in the program would inherit this
  // end of the pipe.
  EXPECT_TRUE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC);
  ::close(leaky);
  // Both sleepers are ended here so that neither runs on for its 30 s.
  EXPECT_TRUE(child->kill_and_wait(5s).has_value());
  EXPECT_TRUE(other->kill_and_wait(5s).has_value());
}

// Children that end with the program are forked by a thread of their own; they start like any other.
TEST(Process, ChildrenThatEndWithTheParentStartLikeAnyOther) {
  // Builds piped options with end_with_parent set; the checks that follow repeat those of ordinary
  // children on this other way of starting.
  auto ending = [](std::vector<std::string> argv) {
    auto o = piped(std::move(argv));
    o.end_with_parent = true;
    return o;
  };
  EXPECT_EQ(run_stdout(ending({"/usr/bin/printf", "[%s]", "two words", "", "$HOME"})), "[two words][][$HOME]");
  EXPECT_EQ(run_stdout(ending({"printf", "%s", "found"})), "found");

  TempDir tmp;
  ScopedEnv inherited("VOCARRA_PLATFORM_INHERITED", "kept");
  // One script covers the folder, an inherited and an added variable, both output streams, the
  // empty stdin and the exit code. If stdin stayed open, cat would block until the run timed out.
  auto o = ending({"/bin/sh", "-c", "pwd; echo \"$VOCARRA_PLATFORM_INHERITED $EXTRA\"; echo to-err >&2; cat; exit 3"});
  o.cwd = tmp.path();
  o.env = {{"EXTRA", "added"}};
  auto r = platform::run(o, 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, std::filesystem::canonical(tmp.path()).string() + "\nkept added\n");
  EXPECT_EQ(r->stderr_text, "to-err\n");
  EXPECT_EQ(r->status.code, 3);

  // An absolute path that does not exist and a bare name found nowhere in PATH must give the same
  // error, even though another thread does the starting.
  for (const std::string missing : {"/nonexistent/whisper-server", "vocarra-no-such-program"}) {
    auto failed = platform::spawn(ending({missing}));
    ASSERT_FALSE(failed.has_value()) << missing;
    EXPECT_EQ(failed.error(), "No such file or directory");
  }

  // It has to stay open until spawn returns, otherwise there would be nothing to inherit; the
  // parent closes it right after.
  int leaky = ::open("/dev/null", O_RDONLY);  // opened without close-on-exec
  ASSERT_GE(leaky, 0);
  auto sleeper = ending({"/bin/sleep", "30"});
  sleeper.stderr_mode = Stdio::Null;
  sleeper.new_process_group = true;
  auto child = platform::spawn(sleeper);
  ::close(leaky);
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::string fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd/";
  // Gives the program time to get through its start-up, when the loader still has files open.
  std::this_thread::sleep_for(20ms);
  for (const auto& fd : open_fds(child->pid())) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd_dir + fd, ec).string();
    EXPECT_NE(target, "/dev/null") << "fd " << fd << " was inherited";
    EXPECT_NE(target.rfind("pipe:", 0), 0u) << "fd " << fd << " (" << target << ") was inherited";
  }
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "2"), "/dev/null");
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_TRUE(child->kill_and_wait(5s).has_value());
}

// The stand-in parent starts `sleep` from a thread that ends at once, then is killed with SIGKILL: the
// child must outlive the thread and die with the program.
TEST(Process, AChildThatEndsWithTheParentOutlivesTheStartingThreadAndDiesWithTheProgram) {
  // A separate helper program plays the parent, because the test program cannot kill itself and
  // then look at the outcome.
  const auto starter = std::filesystem::path(VC_TEST_BIN_DIR) / "fakes" / "child-starter";
  ASSERT_TRUE(std::filesystem::exists(starter)) << starter;
  SpawnOptions o;
  o.argv = {starter.string(), "/bin/sleep", "60"};
  o.stdout_mode = Stdio::Pipe;
  auto parent = platform::spawn(o);
  ASSERT_TRUE(parent.has_value()) << parent.error();
  platform::LineReader lines(parent->take_stdout());
  auto line = lines.next();
  ASSERT_TRUE(line && *line);
  const std::string text = **line;
  // The helper's line is the child's process id followed by " alive".
  ASSERT_TRUE(text.ends_with(" alive")) << text;
  // stol stops at the first character that is not a digit, so "1234 alive" gives 1234.
  const pid_t grandchild = static_cast<pid_t>(std::stol(text));
  // Opened while the parent still lives. A pidfd stays tied to this one process even if its number
  // is used again, and it can be watched although the process is not our child.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(pidfd, 0);
  const char before = process_state(grandchild);
  // At this point the thread that started the child has ended; the child must be neither gone nor
  // a zombie.
  EXPECT_TRUE(before != 0 && before != 'Z') << before;

  // SIGKILL gives the parent no chance to clean up, so the child's end cannot come from code that
  // the parent runs on exit.
  ASSERT_TRUE(parent->kill_and_wait(10s).has_value());
  // The pidfd turns readable when the process has ended (whoever reaps it).
  pollfd p{pidfd, POLLIN, 0};
  // The limit of 20 s is well below the 60 s the child would sleep, so its natural end cannot pass
  // for success.
  EXPECT_EQ(::poll(&p, 1, 20'000), 1) << "the child outlived its parent";
  ::close(pidfd);
  // Clean-up for the failing case: a child that did survive is not left behind.
  if (char st = process_state(grandchild); st != 0 && st != 'Z') ::kill(grandchild, SIGKILL);
}

TEST(Process, DroppedChildIsReapedAndKillOnDropKills) {
  // The ids are kept outside the blocks because the child objects are destroyed at the closing
  // braces, and that is the event under test.
  pid_t quick, sleeper;
  {
    SpawnOptions o;
    o.argv = {"/bin/true"};
    auto child = platform::spawn(o);
    ASSERT_TRUE(child.has_value());
    quick = child->pid();
  }
  // The program ends by itself, but it stays a zombie until someone waits for it. Dropping the
  // object must see to that.
  EXPECT_TRUE(gone_within(quick, 5s)) << "a dropped child stayed a zombie";
  {
    SpawnOptions o;
    // Sleeping for 60 s against a check of 5 s: only a kill can explain that the process is gone.
    o.argv = {"/bin/sleep", "60"};
    o.kill_on_drop = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child.has_value());
    sleeper = child->pid();
  }
  EXPECT_TRUE(gone_within(sleeper, 5s)) << "kill_on_drop left the child running";
}

TEST(Process, ConcurrentKillWakesABlockedWait) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "60"};
  auto child = platform::spawn(o);
  ASSERT_TRUE(child.has_value());
  // The other thread signals while this one sits in a wait without a limit. A wait that held a
  // lock needed by kill would block both until the sleep ended.
  std::jthread killer([&] {
    std::this_thread::sleep_for(50ms);
    (void)child->kill();
  });
  auto st = child->wait();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(Process, RunTimesOutAndKills) {
  auto r = platform::run(piped({"/bin/sleep", "30"}), 100ms);
  ASSERT_FALSE(r.has_value());
  // Running out of time is an error with no partial result, and its text names the limit in
  // milliseconds.
  EXPECT_EQ(r.error(), "timed out after 100 ms");
}

TEST(Process, RunKeepsOutputExactAndCapped) {
  auto r = platform::run(piped({"/usr/bin/printf", "no newline"}), 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "no newline");
  // 200 kB of output against a 1 kB cap: the rest is drained (the child does not block) and dropped.
  auto big = platform::run(piped({"/usr/bin/head", "-c", "200000", "/dev/zero"}), 10s, 1024);
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->stdout_text.size(), 1024u);
  EXPECT_TRUE(big->status.success());
}

TEST(Process, OutputReaderInterleavesStreamsAndDrainsDiscarded) {
  // Each stream gets two lines, and stdout ends with "tail" without a line break, which must still
  // be delivered. The order between the two streams is not checked, as the reader may see them in
  // either order.
  auto child = platform::spawn(piped(
      {"/bin/sh", "-c", "echo out1; echo err1 >&2; sleep 0.05; echo out2; echo err2 >&2; printf tail"}));
  ASSERT_TRUE(child.has_value());
  std::vector<platform::UniqueFd> fds;
  // The position in this list becomes the stream number of the events: 0 for stdout, 1 for stderr.
  fds.push_back(child->take_stdout());
  fds.push_back(child->take_stderr());
  platform::OutputReader reader(std::move(fds));
  std::vector<std::string> out, err;
  int ended = 0;
  while (true) {
    // An empty stop token can never be triggered, so this call waits for the next event however
    // long it takes.
    auto e = reader.next(std::stop_token{});
    ASSERT_TRUE(e.has_value()) << e.error();
    using K = platform::OutputReader::Event::Kind;
    if (e->kind == K::AllEnded) break;
    if (e->kind == K::Ended) {
      // The end of a stream carries no text; an unfinished last line must come before it as a line
      // of its own.
      EXPECT_EQ(e->text, "");
      ++ended;
    }
    if (e->kind == K::Line) (e->stream == 0 ? out : err).push_back(e->text);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"out1", "out2", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err1", "err2"}));
  // One end event for each stream, and AllEnded after both.
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(child->wait(10s).has_value());

  // A discarded stream is still read to its end: 1 MB on stderr does not stall the child.
  auto noisy = platform::spawn(piped({"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; echo done"}));
  ASSERT_TRUE(noisy.has_value());
  std::vector<platform::UniqueFd> nfds;
  nfds.push_back(noisy->take_stdout());
  nfds.push_back(noisy->take_stderr());
  platform::OutputReader nreader(std::move(nfds), 8192, 4096);
  // Discarding hides the lines but must not stop the reading. A pipe holds far less than a
  // megabyte, so head would block on a full one and "done" would never be printed.
  nreader.discard(1);
  std::vector<std::string> lines;
  while (true) {
    // The limit turns a stalled child into a Timeout event and a failed check, where the loop
    // would otherwise hang.
    auto e = nreader.next(10s);
    ASSERT_TRUE(e.has_value());
    ASSERT_NE(e->kind, platform::OutputReader::Event::Kind::Timeout);
    if (e->kind == platform::OutputReader::Event::Kind::AllEnded) break;
    if (e->kind == platform::OutputReader::Event::Kind::Line) {
      EXPECT_EQ(e->stream, 0u);
      lines.push_back(e->text);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"done"}));
}

TEST(Process, OutputReaderHonoursStopAndTimeout) {
  auto child = platform::spawn(piped({"/bin/sleep", "30"}));
  ASSERT_TRUE(child.has_value());
  std::vector<platform::UniqueFd> fds;
  fds.push_back(child->take_stdout());
  platform::OutputReader reader(std::move(fds));
  // The child prints nothing, so the time-out is the only possible event. The reader stays usable,
  // as the next call on it shows.
  auto t = reader.next(std::optional(20ms));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, platform::OutputReader::Event::Kind::Timeout);
  std::stop_source stop;
  // Requested before the call: the reader must notice a stop that has already happened, and not
  // only one that arrives while it waits.
  stop.request_stop();
  auto s = reader.next(stop.get_token());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->kind, platform::OutputReader::Event::Kind::Stopped);
  EXPECT_TRUE(child->kill_and_wait(5s).has_value());
}

TEST(Process, LineReaderSplitsLongLines) {
  auto child = platform::spawn(piped({"/bin/sh", "-c", "printf 'abcdefghij\\r\\nxy'"}));
  ASSERT_TRUE(child.has_value());
  // The limit of 4 cuts the long line into pieces. Before the line break there are ten letters and
  // a carriage return, 11 characters, which come out as 4, 4 and 3. The carriage return is kept,
  // the line break is dropped, and "xy" is delivered although no line break follows it.
  platform::LineReader lines(child->take_stdout(), 3, 4);
  std::vector<std::string> got;
  while (true) {
    auto l = lines.next();
    ASSERT_TRUE(l.has_value());
    // An empty inner value marks the end of the stream, whereas a blank line would be a present
    // but empty string.
    if (!*l) break;
    got.push_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abcd", "efgh", "ij\r", "xy"}));
  EXPECT_TRUE(child->wait(10s).has_value());
}

TEST(Process, SpawnDetachedRuns) {
  TempDir tmp;
  auto mark = tmp / "mark";
  ASSERT_TRUE(platform::spawn_detached({"/usr/bin/touch", mark.string()}).has_value());
  // The call returns without waiting for the program, so the marker file is polled for up to 5 s.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(mark));
  // Even a detached start reports a program that cannot be run.
  EXPECT_FALSE(platform::spawn_detached({"/nonexistent/program"}).has_value());
}

}  // namespace
