/*
 * Tests the desktop functions that start outside programs: notifications through `osascript` and
 * the settings app of the current desktop. Small shell scripts with the expected program names are
 * put in a temporary folder at the front of PATH, and the arguments they record are compared.
 * Notifications are waited for, so their record is read at once, while the settings app is started
 * without waiting and its record has to be polled. The last fixture sends the same functions
 * through the command table and checks the replies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "desktop/desktop.hpp"
#include "ipc/mod.hpp"
#include "app/state.hpp"
#include "support/fake_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A stand-in program that writes its arguments, one a line, into `log`.
void write_recorder(const fs::path& program, const fs::path& log) {
  // The arguments go into a ".part" file that is then renamed, so a polling reader cannot see a
  // half-written log. With no arguments the loop prints nothing, but its redirection still creates
  // the file, so such a start leaves an empty log rather than none.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << log.string()
                         << ".part && mv " << log.string() << ".part " << log.string() << "\n";
  ::chmod(program.c_str(), 0755);
}

// Polls up to 200 times, 25 ms apart, so about 5 seconds. `nullopt` means the file did not appear,
// which differs from an empty string for a program run without arguments.
std::optional<std::string> wait_for_file(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(p)) {
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

// Quotes and backslashes get a backslash, and a line break becomes one space, with "\r\n" counting
// as a single break. Tabs and UTF-8 bytes pass through unchanged.
TEST(AppleScriptQuote, EscapesAsTheScriptLanguageWants) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"a\"b\\c\n", "\"a\\\"b\\\\c \""},
      {"", "\"\""},
      {"line\r\nnext", "\"line next\""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& r : rows) EXPECT_EQ(desktop::applescript_quote(r.in), r.out) << r.in;
}

TEST(NativeNotify, FailsAsTheScriptRunnerIsMissing) {
  TempDir empty;
  // With an empty folder as the whole PATH, the program lookup has nothing to find, and the
  // system's text for that error ends up in the message.
  ScopedEnv path("PATH", empty.path().string());
  auto r = desktop::native_notify("Done", "Your \"text\" is ready");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "osascript failed: No such file or directory");
}

TEST(NativeNotify, RunsTheScriptRunnerWithTheQuotedScript) {
  TempDir dir;
  write_recorder(dir / "osascript", dir / "args.txt");
  // The temporary folder comes first so that the recorder is found before a real program. The
  // system folders are still needed because the recorder script calls `mv`.
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(desktop::native_notify("Ti\"tle", "Bo\\dy\nmore"));
  // Waited for: the arguments are there when it returns.
  std::ifstream in(dir / "args.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  // Two arguments, one a line: "-e" and the script. In the body the backslash is doubled and the
  // newline turned into a space, and the quote in the title is escaped.
  EXPECT_EQ(ss.str(), "-e\ndisplay notification \"Bo\\\\dy more\" with title \"Ti\\\"tle\"\n");
}

TEST(OpenSystemSettings, StartsTheDesktopsSettingsAppWithoutWaiting) {
  struct Row {
    const char* desktop;
    const char* program;
    const char* address;
    const char* args;
  } rows[] = {
      {"GNOME", "gnome-control-center", "ms-settings:notifications", "notifications\n"},
      {"ubuntu:GNOME", "gnome-control-center", "ms-settings:privacy-microphone", "sound\n"},
      {"KDE", "systemsettings", "ms-settings:privacy-microphone", "kcm_pulseaudio\n"},
      {"XFCE", "xfce4-notifyd-config", "ms-settings:notifications", ""},
      {"Unknown", "gnome-control-center", "ms-settings:notifications", "notifications\n"},
  };
  for (const auto& r : rows) {
    // A new folder for each row, so a log left by an earlier row cannot satisfy the wait.
    TempDir dir;
    write_recorder(dir / r.program, dir / "args.txt");
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    ScopedEnv desk("XDG_CURRENT_DESKTOP", std::string(r.desktop));
    ASSERT_TRUE(desktop::open_system_settings(r.address)) << r.desktop;
    EXPECT_EQ(wait_for_file(dir / "args.txt"), std::string(r.args)) << r.desktop;
  }
}

TEST(OpenSystemSettings, KdeFallsBackToPlasma5sProgram) {
  TempDir dir;
  // Of the two KDE program names, only "systemsettings5" is put in the folder, so the first choice
  // has to be passed over.
  write_recorder(dir / "systemsettings5", dir / "args.txt");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ScopedEnv desk("XDG_CURRENT_DESKTOP", std::string("KDE"));
  ASSERT_TRUE(desktop::open_system_settings("ms-settings:notifications"));
  EXPECT_EQ(wait_for_file(dir / "args.txt"), std::string("kcm_notifications\n"));
}

TEST(OpenSystemSettings, FailuresSayWhy) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ScopedEnv desk("XDG_CURRENT_DESKTOP", std::string("GNOME"));
  auto r = desktop::open_system_settings("ms-settings:privacy-microphone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open settings: No such file or directory");

  // An address other than the two settings pages fails with the same prefix; the rest of its
  // message is left open.
  auto other = desktop::open_system_settings("ms-settings:display");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("failed to open settings: ")) << other.error();
}

TEST(OpenSystemSettings, AFolderNamedLikeTheProgramIsNotRun) {
  TempDir dir;
  // A folder normally has its execute bits set, so a lookup that tested permission alone would
  // accept it. It must also check that the entry is a file.
  fs::create_directories(dir / "gnome-control-center");
  ScopedEnv path("PATH", dir.path().string());
  ScopedEnv desk("XDG_CURRENT_DESKTOP", std::string("GNOME"));
  auto r = desktop::open_system_settings("ms-settings:notifications");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to open settings: ")) << r.error();
}

// The three commands through the program's command table.
class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = AppState::create(nullptr, nullptr, Settings{}, tmp_.path());
    // The calls below go through `auth_gate`, so the state is set to signed in before the app gets
    // it.
    state_->auth.state.replace(AuthSignedIn{"ada@example.com", false});
    app_.manage(state_);
  }
  // Turns the callback style of a request into a plain return value. The callback holds a
  // reference to the local promise, and `get` hands over the reply before that promise goes out of
  // scope. Omitted arguments are sent as JSON null.
  ipc::Reply call(const std::string& cmd, nlohmann::json args = nullptr) {
    std::promise<ipc::Reply> p;
    auto f = p.get_future();
    ipc::Request r{cmd, std::move(args), [&p](ipc::Reply rep) { p.set_value(std::move(rep)); }};
    EXPECT_TRUE(ipc::auth_gate(app_, std::move(r)));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return f.get();
  }
  TempDir tmp_;
  std::shared_ptr<AppState> state_;
  FakeApp app_;
};

TEST_F(DesktopCommands, AreSynchronousAndAnswerAsSpecified) {
  for (const char* name : {"native_notify", "open_mic_settings", "open_notification_settings"}) {
    const ipc::Command* c = ipc::command_table().find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->kind, ipc::Kind::sync) << name;
  }
  TempDir dir;
  write_recorder(dir / "gnome-control-center", dir / "args.txt");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ScopedEnv desk("XDG_CURRENT_DESKTOP", std::string("GNOME"));

  EXPECT_EQ(call("open_notification_settings"), ipc::Reply::null());
  EXPECT_EQ(wait_for_file(dir / "args.txt"), std::string("notifications\n"));

  // The folder holds a recorder for the settings app but none for `osascript`, so the runner's
  // error must come back as the body of an error reply.
  const ipc::Reply notify = call("native_notify", {{"title", "T"}, {"body", "B"}});
  ASSERT_TRUE(notify.is_error());
  EXPECT_EQ(notify.body, "osascript failed: No such file or directory");

  // The message names the missing argument and not the runner, which shows that arguments are
  // checked before anything is started.
  const ipc::Reply missing = call("native_notify", {{"title", "T"}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_TRUE(missing.body.starts_with("invalid args `body` for command `native_notify`")) << missing.body;
}

}  // namespace
