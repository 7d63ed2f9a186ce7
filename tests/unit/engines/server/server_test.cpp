#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "engine_fixture.hpp"
#include "ipc/mod.hpp"
#include "startup/lib.hpp"
#include "platform/log.hpp"

using nlohmann::json;

namespace {

// ---- the listening line ----

TEST(ListeningLine, PortsThatCountAndLinesThatDoNot) {
  // The trimmed line has to begin with exactly this text, so `localhost` or a leading `x` yields
  // no port even when a good number follows.
  const std::string p = "whisper server listening at http://127.0.0.1:";
  // After the colon one plus sign and leading zeros are accepted, so `+8123` gives 8123 and
  // `00080` gives 80. The value has to lie in 1 to 65535 without wrapping: 65536 would become 0 in
  // sixteen bits, and the twenty-digit number does not even fit in sixty-four. White space is
  // dropped only at the ends of the line, so ` 80` after the colon is refused.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {p + "8080", 8080},
      {"   " + p + "+8123  \r", 8123},
      {"\t" + p + "1\n", 1},
      {p + "65535", 65535},
      {p + "00080", 80},
      {"\xC2\xA0" + p + "9000\xE2\x80\x83", 9000},  // Unicode white space around the line
      {p + "0", std::nullopt},
      {p + "+0", std::nullopt},
      {p + "65536", std::nullopt},
      {p + "99999999999999999999", std::nullopt},
      {p + "80a", std::nullopt},
      {p + "+", std::nullopt},
      {p, std::nullopt},
      {p + "-80", std::nullopt},
      {p + "++80", std::nullopt},
      {p + " 80", std::nullopt},
      {p + "8080/", std::nullopt},
      {"whisper server listening at http://localhost:8080", std::nullopt},
      {"xwhisper server listening at http://127.0.0.1:8080", std::nullopt},
      {"main: loading model", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, port] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(whisper::parse_listening_line(line), port);
  }
}

TEST(OutputReader, SkipsOtherLinesTakesTheFirstValidPortAndDrainsTheRest) {
  int fds[2];
  // Close-on-exec keeps both ends out of spawned child processes. A child that inherited the write
  // end would hold the pipe open, and the reader would not see the end of output.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The reader takes over the read end. The write end stays with the test, which has to close it
  // by hand.
  auto rx = whisper::spawn_output_reader(platform::UniqueFd(fds[0]));
  // The ports `0` and `+` are refused although their lines have the right beginning, so the first
  // valid line is the fourth. The later 5555 must not replace 4321.
  const std::string text =
      "whisper_init: loading\n"
      "whisper server listening at http://127.0.0.1:0\n"
      "whisper server listening at http://127.0.0.1:+\n"
      "  whisper server listening at http://127.0.0.1:+4321  \n"
      "whisper server listening at http://127.0.0.1:5555\n" +
      std::string(256 * 1024, 'x') + "\n";
  // More than a pipe holds: the write only finishes because the reader keeps draining after the port.
  auto writer = std::async(std::launch::async, [&] {
    size_t off = 0;
    while (off < text.size()) {
      // A write to a pipe may accept only part of the buffer, so the offset moves on by the count
      // returned and the loop sends the rest.
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    return true;
  });
  EXPECT_EQ(rx.recv_for(5s), std::optional<std::uint16_t>(4321));
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

TEST(OutputReader, EndOfOutputWithoutAPortClosesTheChannel) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto rx = whisper::spawn_output_reader(platform::UniqueFd(fds[0]));
  // 70000 is above 65535, so this line has the right beginning but still carries no port.
  const std::string text = "whisper server listening at http://127.0.0.1:70000\nbye\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // The channel has to close when the output ends, otherwise a caller would sit out its whole
  // timeout for a server that has already gone. The try_recv afterwards shows that no port was
  // delivered before the close.
  EXPECT_TRUE(eventually([&] { return rx.is_finished(); }, 5s));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// ---- lookup, token, pid file ----

TEST(ServerBinary, SidecarFirstThenInstalledPathsThenTheMissingText) {
  TempDir dir;
  spit(dir / "whisper-server", "");
  whisper::ServerConfig c;
  c.sidecar = [] { return std::optional<std::filesystem::path>(); };
  // The first path does not exist, so the lookup has to move on to the second instead of giving
  // up.
  c.installed_paths = {dir / "nowhere", dir / "whisper-server"};
  whisper::set_server_config(c);
  EXPECT_EQ(whisper::locate_server_binary(), dir / "whisper-server");

  // The installed file still exists at this point, so this result shows that the sidecar is
  // preferred and not merely used when nothing else is found.
  c.sidecar = [] { return std::optional<std::filesystem::path>("/opt/sidecar/whisper-server"); };
  whisper::set_server_config(c);
  EXPECT_EQ(whisper::locate_server_binary(), std::filesystem::path("/opt/sidecar/whisper-server"));

  c.sidecar = [] { return std::optional<std::filesystem::path>(); };
  c.installed_paths = {dir / "nowhere"};
  whisper::set_server_config(c);
  auto missing = whisper::locate_server_binary();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "whisper-server is missing from this build and not installed via Homebrew");

  // An empty configuration brings back the default paths. It also removes the settings made above,
  // which would otherwise stay in force for later tests in this process.
  whisper::set_server_config({});
  EXPECT_EQ(whisper::server_config().installed_paths,
            (std::vector<std::filesystem::path>{"/opt/homebrew/bin/whisper-server", "/usr/local/bin/whisper-server"}));
}

TEST(ServerToken, SixtyFourFreshLowerCaseHexCharacters) {
  auto a = whisper::make_server_token();
  // A second token is needed because a constant string would pass the length and alphabet checks.
  // Sixty-four hex digits hold 32 bytes.
  auto b = whisper::make_server_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(PidFile, WrittenAsBareDigitsAndClearedSilently) {
  TempDir dir;
  auto p = dir / "whisper-server.pid";
  whisper::write_pid_file(p, 4242);
  // The comparison is exact, so a trailing newline after the digits would fail.
  EXPECT_EQ(slurp(p), "4242");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  whisper::clear_stale_pid_file(p);
  EXPECT_FALSE(std::filesystem::exists(p));
  whisper::clear_stale_pid_file(p);  // already gone: nothing happens

  // The inner folder makes p a non-empty directory, which can neither be opened for writing nor
  // deleted with a plain remove.
  std::filesystem::create_directories(p / "inside");  // a folder where the file should be
  diag::Capture cap;
  whisper::write_pid_file(p, 1);
  EXPECT_TRUE(cap.contains("[server] could not record whisper-server pid: "));
}

// ---- start, readiness and failures with the stand-in ----

TEST_F(EngineTest, StartReachesReadyWithTheExactArgumentsAndRecordsThePid) {
  // Capturing begins before the start so that the token search at the end covers log lines from
  // the whole life of the server.
  diag::Capture cap;
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));

  auto ep = endpoint();
  ASSERT_TRUE(ep);
  // The server is started with `--port 0`, which lets the system pick a free port. The real number
  // is known only from the listening line, so it must never be stored as 0.
  EXPECT_NE(ep->port, 0);
  EXPECT_EQ(state::server_status(*state_), (ServerStatus{true, ep->port}));
  EXPECT_EQ(ep->token.size(), 64u);
  EXPECT_EQ(slurp(pid_file()), std::to_string(child_pid()));

  auto argv = json::parse(slurp(model_.string() + ".argv"));
  // The full list is compared, so an added argument fails too. The token must not appear here,
  // since command lines can usually be read by other processes; it travels in the environment
  // instead.
  EXPECT_EQ(argv, json({stand_in_path().string(), "-m", model_.string(), "-l", "de", "-t", "3", "--port", "0",
                        "--host", "127.0.0.1"}));
  EXPECT_EQ(json::parse(slurp(model_.string() + ".env")), json({{"token_length", 64}, {"token_is_hex", true}}));
  // Every health poll carried the right bearer token.
  EXPECT_EQ(slurp(model_.string() + ".health").find("401"), std::string::npos);
  EXPECT_TRUE(events_named("server:start_failed").empty());

  // Stopping first lets the log lines written during the stop be searched for the token as well.
  state::stop_server_locked(*state_);
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find(ep->token), std::string::npos) << line;
}

TEST_F(EngineTest, NoiseBeforeAndALoudServerAfterTheListeningLineStillGetReady) {
  set_control({{"lines_before", {"whisper_init_from_file: loading model", "system_info: n_threads = 3"}},
               {"listening_line", "   whisper server listening at http://127.0.0.1:+{port}  "},
               {"chatter_bytes", 512 * 1024}});
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  EXPECT_TRUE(eventually([&] { return is_ready(); }));
}

TEST_F(EngineTest, ConfiguredProxiesAreNotUsedForTheLocalServer) {
  // Nothing listens at the proxy address: a health poll sent through it would never succeed.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  // The result is stored and checked only after the variables are unset. An assertion here would
  // leave the test early and pass the dead proxy on to later tests.
  const bool ready = eventually([&] { return is_ready(); }, 5s);
  for (const char* n : names) ::unsetenv(n);
  EXPECT_TRUE(ready);
}

TEST_F(EngineTest, ServerThatExitsAtOnceIsReportedWithoutWaitingOutTheStart) {
  // With a limit this long, the failure event has to come from noticing the exit and not from the
  // start time running out.
  configure([](whisper::ServerConfig& c) { c.start_timeout = 60s; });
  set_control({{"exit_at_once", 1}});
  diag::Capture cap;
  // The start itself succeeds because the process was spawned. Its early exit is reported later,
  // through the event.
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return !events_named("server:start_failed").empty(); }));
  // Comparing the whole list also proves that the failure was reported exactly once. The payload
  // is a JSON string, so dump adds the quotes.
  EXPECT_EQ(events_named("server:start_failed"),
            std::vector<std::string>{json(std::string(state::kStoppedWhileStarting)).dump()});
  EXPECT_TRUE(cap.contains("whisper-server stopped before it listened"));
  EXPECT_FALSE(child());
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(state::server_status(*state_), (ServerStatus{false, 0}));
}

TEST_F(EngineTest, ServerThatNeverListensIsStoppedWhenTheStartTimeRunsOut) {
  configure([](whisper::ServerConfig& c) { c.start_timeout = 400ms; });
  set_control({{"never_listen", true}});
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  // The process id is taken now because the child record is cleared when the timeout stops the
  // server.
  const pid_t pid = child_pid();
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(state::server_status(*state_), (ServerStatus{false, 0}));  // spawned, no port yet
  ASSERT_TRUE(eventually([&] { return !events_named("server:start_failed").empty(); }));
  EXPECT_EQ(events_named("server:start_failed").front(), json(std::string(state::kStoppedWhileStarting)).dump());
  EXPECT_FALSE(child());
  // This is polled so that the test does not depend on the process being gone at the very moment
  // the event is seen.
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 3s));
}

TEST_F(EngineTest, ServerThatNeverTurnsHealthyStaysUpAndIsReported) {
  configure([](whisper::ServerConfig& c) {
    c.start_timeout = 600ms;
    c.engine_wait = 300ms;
  });
  set_control({{"health", {503}}});
  diag::Capture cap;
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return !events_named("server:start_failed").empty(); }));
  EXPECT_EQ(events_named("server:start_failed").front(), json(std::string(state::kNeverReady)).dump());
  EXPECT_TRUE(cap.contains("whisper-server never became ready"));
  // A server that listens but is unhealthy is kept, unlike one that never listens, which is killed
  // at the timeout. It may still be loading, and a later wait_for_engine can find it ready.
  ASSERT_TRUE(child());
  EXPECT_TRUE(process_alive(child_pid()));
  // A known port with ready still false is the state between the listening line and the first good
  // health poll.
  auto status = state::server_status(*state_);
  EXPECT_FALSE(status.ready);
  EXPECT_NE(status.port, 0);

  // The wait ends after the 300 ms of engine_wait. The error says starting and not that no engine
  // is running, because the child is still there.
  auto waited = state::wait_for_engine(*state_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), state::kEngineStarting);
}

TEST_F(EngineTest, WaitForEngineMarksAServerReadyThatTurnsHealthyLater) {
  // The watch gives up quickly; a later wait polls again and sees the 200.
  configure([](whisper::ServerConfig& c) { c.start_timeout = 300ms; });
  // Twelve refusals have to outlast the 300 ms watch, which the is_ready check below confirms.
  // Only the polls made by wait_for_engine get as far as the 200.
  set_control({{"health", {503, 503, 503, 503, 503, 503, 503, 503, 503, 503, 503, 503, 200}}});
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return !events_named("server:start_failed").empty(); }));
  EXPECT_FALSE(is_ready());
  // Two callers wait on the same state at once. Both must get the endpoint, whichever of them sees
  // the 200 and marks the server ready.
  auto a = std::async(std::launch::async, [&] { return state::wait_for_engine(*state_); });
  auto b = std::async(std::launch::async, [&] { return state::wait_for_engine(*state_); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(ra->token, endpoint()->token);
  EXPECT_TRUE(is_ready());
}

TEST_F(EngineTest, WaitForEngineWithoutAServerOrWithoutAPort) {
  auto none = state::wait_for_engine(*state_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), state::kEngineNotRunning);

  configure([](whisper::ServerConfig& c) { c.engine_wait = 300ms; });
  // The process runs but never announces a port, so there is nothing to poll. This must be told
  // apart from the case above, where no server exists at all.
  set_control({{"never_listen", true}});
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  auto starting = state::wait_for_engine(*state_);
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error(), state::kEngineStarting);
}

TEST_F(EngineTest, ReadyServerIsHandedOutAtOnce) {
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  auto ep = state::wait_for_engine(*state_);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port, endpoint()->port);
}

TEST_F(EngineTest, StopKillsAndReapsClearsEverythingAndDropsThePidFile) {
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  // The stop clears the child record, so the process id has to be saved before it.
  const pid_t pid = child_pid();
  ASSERT_TRUE(std::filesystem::exists(pid_file()));
  state::stop_server_locked(*state_);
  // Reaped, not a zombie: the process id is gone.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(child());
  EXPECT_EQ(state::server_status(*state_), (ServerStatus{false, 0}));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  state::stop_server_locked(*state_);  // nothing left to stop: fine
}

TEST_F(EngineTest, StartingAgainReplacesTheServerAndTheOldWatchStaysSilent) {
  // The delay keeps the first server from listening before the second start, so its watch is still
  // active when it is replaced.
  set_control({{"listen_delay_ms", 300}});
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  const pid_t first = child_pid();
  // An empty control object brings back the default behaviour for the second process only; the
  // first was spawned under the delay.
  set_control(json::object());
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  const pid_t second = child_pid();
  EXPECT_NE(first, second);
  // There is no polling here: start_server must have ended the old process by the time it returns.
  EXPECT_FALSE(process_alive(first));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  EXPECT_EQ(slurp(pid_file()), std::to_string(second));
  std::this_thread::sleep_for(400ms);  // past the point where the first server would have listened
  // The old watch loses its server halfway through the start. It must recognise that it has been
  // replaced, or the user would see a failure while the new server works.
  EXPECT_TRUE(events_named("server:start_failed").empty());
  EXPECT_TRUE(is_ready());
}

TEST_F(EngineTest, StartRefusals) {
  // Each case breaks one precondition through prepare and names the full text start_server must
  // return.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  };
  // The lookup error is wrapped in a sentence for the user, so the wording from
  // locate_server_binary appears in the middle.
  const std::string exe_missing =
      "Local Whisper engine failed to start: whisper-server is missing from this build and not installed via "
      "Homebrew. Open Setup to verify whisper-cpp is installed.";
  // The file exists but mode 0644 has no execute bit. The lookup therefore succeeds and the
  // failure comes from the spawn itself, as `Permission denied`.
  const auto not_executable = tmp_.path() / "not-executable";
  spit(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  const std::vector<Case> cases = {
      {"signed out", [&] { sign_out(); }, "Sign in to start the local engine."},
      {"blank model", [&] { state_->settings.model_path = "  \t"; },
       "Local Whisper model is missing. Open Setup to install one."},
      {"missing model", [&] { state_->settings.model_path = (tmp_.path() / "gone.bin").string(); },
       "Local Whisper model is missing. Open Setup to install one."},
      {"model path with spaces around is taken as stored",
       [&] { state_->settings.model_path = " " + model_.string(); },
       "Local Whisper model is missing. Open Setup to install one."},
      {"no executable",
       [&] { configure([](whisper::ServerConfig& c) { c.sidecar = [] { return std::optional<std::filesystem::path>(); }; }); },
       exe_missing},
      {"spawn refused",
       [&] {
         // The lambda refers to not_executable instead of copying it. That holds because the
         // variable outlives the loop and the configuration is put back after each case.
         configure([&](whisper::ServerConfig& c) {
           c.sidecar = [&] { return std::optional<std::filesystem::path>(not_executable); };
         });
       },
       "Local Whisper engine failed to start: failed to spawn whisper-server: Permission denied. Open Setup to "
       "verify whisper-cpp is installed."},
  };
  // Cases change the shared settings and configuration, so both are saved here and restored after
  // each round, together with the sign-in. Without that, one case's damage could cause the next
  // one's error.
  const Settings original = state_->settings;
  const auto config = whisper::server_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto r = whisper::start_server(app_, *state_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(child());
    sign_in();
    state_->settings = original;
    whisper::set_server_config(config);
  }
}

TEST_F(EngineTest, FailedSpawnEndsTheOldServerAndLeavesNothingBehind) {
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  const pid_t old = child_pid();
  configure([](whisper::ServerConfig& c) { c.sidecar = [] { return std::optional<std::filesystem::path>(); }; });
  ASSERT_FALSE(whisper::start_server(app_, *state_));
  // The old server is not kept as a fallback. A failed start leaves no process, no endpoint and no
  // pid file.
  EXPECT_FALSE(process_alive(old));
  EXPECT_FALSE(child());
  EXPECT_EQ(state::server_status(*state_), (ServerStatus{false, 0}));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

TEST_F(EngineTest, SignOutDuringTheSpawnStopsTheNewServer) {
  // The lookup runs under the child lock, right before the spawn: a sign-out there races the start.
  configure([this](whisper::ServerConfig& c) {
    // The user is signed in when start_server begins and signed out once the lookup runs. Only a
    // check made after the lookup can catch this, and it must also remove a server that was
    // already spawned.
    c.sidecar = [this] {
      sign_out();
      return std::optional<std::filesystem::path>(stand_in_path());
    };
  });
  auto r = whisper::start_server(app_, *state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign in to start the local engine.");
  EXPECT_FALSE(child());
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  // The stand-in may have been killed before it wrote down its process id.
  const std::string pid_text = slurp(model_.string() + ".pid");
  if (!pid_text.empty()) EXPECT_TRUE(eventually([&] { return !process_alive(std::stoi(pid_text)); }, 3s));
}

TEST_F(EngineTest, StopsMeantForAnOlderStartLeaveTheNewerServerAlone) {
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  auto older = child();
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  auto newer = child();
  ASSERT_NE(older, newer);
  // Process id and serial together name one start. Calls carrying the older pair must return false
  // and change nothing, or a late watch of the first server could stop the second or overwrite its
  // endpoint.
  EXPECT_FALSE(state::stop_server_if_current(*state_, older->pid, older->serial));
  EXPECT_FALSE(state::set_endpoint_if_current(*state_, older->pid, older->serial, ServerEndpoint{"x", 1}));
  EXPECT_FALSE(state::set_ready_if_current(*state_, older->pid, older->serial, true));
  // The same process id with another start number is another start.
  EXPECT_FALSE(state::stop_server_if_current(*state_, newer->pid, older->serial));
  EXPECT_EQ(child(), newer);
  EXPECT_TRUE(process_alive(newer->pid));
  // The matching pair does stop the server, which shows that the refusals above came from the
  // mismatch.
  EXPECT_TRUE(state::stop_server_if_current(*state_, newer->pid, newer->serial));
  EXPECT_FALSE(child());
}

TEST_F(EngineTest, PidFileThatCannotBeWrittenIsLoggedAndTheStartGoesOn) {
  // This turns the pid file path into a non-empty folder, so the write fails while everything else
  // about the start is in order.
  std::filesystem::create_directories(pid_file() / "in-the-way");
  diag::Capture cap;
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  EXPECT_TRUE(cap.contains("[server] could not record whisper-server pid: "));
  EXPECT_TRUE(eventually([&] { return is_ready(); }));
}

// ---- the engine routines ----

TEST_F(EngineTest, SignInStartsTheLocalEngineAndProbesAnUncheckedMicrophone) {
  state::start_engine_on_sign_in(app_, *state_);
  // The child is expected as soon as the call returns, while the microphone result and readiness
  // arrive later and are polled.
  EXPECT_TRUE(child());
  // No audio worker in this state: the probe finds no microphone.
  EXPECT_TRUE(eventually([&] {
    // The probe sets mic from elsewhere, so each poll takes the lock and releases it again,
    // leaving the probe room to write.
    std::lock_guard lock(state_->mic_m);
    return state_->mic != MicAccess::unchecked;
  }));
  EXPECT_TRUE(eventually([&] { return is_ready(); }));
}

TEST_F(EngineTest, SignInWithTheCloudChosenStartsNoServerButStillProbes) {
  state_->settings.cloud_provider = "groq";
  state_->settings.cloud_api_key = "gsk_0123456789abcdefghijklmn";
  state::start_engine_on_sign_in(app_, *state_);
  // An immediate check is enough, since a local server would already be recorded when the call
  // returns.
  EXPECT_FALSE(child());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mic_m);
    return state_->mic != MicAccess::unchecked;
  }));
}

TEST_F(EngineTest, SignInKeepsAServerThatIsStillThereAndLeavesACheckedMicrophone) {
  {
    // The inner block releases the lock before the sign-in routine runs, which may need it to look
    // at the microphone state.
    std::lock_guard lock(state_->mic_m);
    state_->mic = MicAccess::granted;
  }
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  auto before = child();
  state::start_engine_on_sign_in(app_, *state_);
  // Equal records mean the same process and the same start, so the server was neither replaced nor
  // restarted.
  EXPECT_EQ(child(), before);
  std::lock_guard lock(state_->mic_m);
  EXPECT_EQ(state_->mic, MicAccess::granted);
}

TEST_F(EngineTest, SignInWhoseStartFailsOnlyLogs) {
  // An empty path makes start_server refuse. The sign-in has to survive that, so the error appears
  // only in the log.
  state_->settings.model_path = "";
  diag::Capture cap;
  state::start_engine_on_sign_in(app_, *state_);
  EXPECT_TRUE(cap.contains("[server] Local Whisper model is missing. Open Setup to install one."));
  EXPECT_TRUE(state_->auth.state.is_signed_in());
}

TEST_F(EngineTest, ShutdownReleasesTheRecordingThenStopsTheServer) {
  std::vector<std::string> order;
  // The hook notes whether the server still exists when the recording is released. It takes
  // server_child_m itself, so shutdown_engines must not hold that lock while calling it.
  state::set_release_recording([&](AppHandle&, AppState& s) {
    std::lock_guard lock(s.server_child_m);
    order.push_back(s.server_child ? "recording released, server up" : "recording released, server gone");
  });
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  const pid_t pid = child_pid();
  state::shutdown_engines(app_, *state_);
  // The hook refers to the local order vector and must be removed before this test ends.
  state::set_release_recording({});
  // One entry proves that the hook ran exactly once and before the server was stopped.
  EXPECT_EQ(order, std::vector<std::string>{"recording released, server up"});
  EXPECT_FALSE(child());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(state::server_status(*state_), (ServerStatus{false, 0}));
}

TEST_F(EngineTest, ExitPathStopsTheServerAndRemovesThePidFile) {
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  const pid_t pid = child_pid();
  // The checks follow without polling because the program is about to end: the stop must be
  // complete when this call returns.
  lib::on_run_event(app_, lib::RunEvent::exit);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

// ---- commands ----

std::optional<ipc::Reply> call(const ipc::CommandTable& t, AppHandle& app, const std::string& cmd,
                               std::chrono::milliseconds wait = 2s) {
  // The callback shares ownership of the promise, so a reply that arrives after the wait has run
  // out still finds it alive.
  auto p = std::make_shared<std::promise<ipc::Reply>>();
  auto f = p->get_future();
  EXPECT_TRUE(ipc::invoke_handler(t, app, ipc::Request{cmd, nullptr, [p](ipc::Reply r) { p->set_value(r); }}));
  // An empty result means that no reply came in time, which the restart test relies on.
  if (f.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return f.get();
}

TEST_F(EngineTest, ServerStatusAndRestartCommands) {
  ipc::CommandTable t;
  ipc::register_engine_commands(t);
  EXPECT_EQ(call(t, app_, "server_status"), ipc::Reply::json(R"({"ready":false,"port":0})"));

  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  // The doubled braces are literal braces in the format string; only the inner pair is replaced by
  // the port.
  EXPECT_EQ(call(t, app_, "server_status"),
            ipc::Reply::json(fmtx::format(R"({{"ready":true,"port":{}}})", endpoint()->port)));

  const pid_t pid = child_pid();
  // The wait is short because a passing run always sits it out in full.
  EXPECT_EQ(call(t, app_, "restart_app", 200ms), std::nullopt);  // never replies
  // The app handle in this test records the exit as a flag, so the checks after it can still run.
  EXPECT_TRUE(app_.exited);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

}  // namespace
