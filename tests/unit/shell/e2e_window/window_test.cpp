// The real program in a real window: started by WebKitWebDriver on a private display (with-display.sh),
// with its own temporary home, driven as a user and a desktop would drive it.
#include <gtest/gtest.h>

#ifdef VC_TALVEX

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/auth_service.hpp"
#include "support/e2e/session.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace e2e;

// "ipc://localhost/read_audio_bytes" from the page: [status, body as text].
json read_audio_bytes(WebDriver& wd, const std::string& path) {
  // The driver appends its callback as the last script argument, so done follows path. A fetch
  // that fails outright delivers a string instead of the pair, which callers notice because it is
  // not an array.
  auto r = wd.execute_async(R"(
    const [path, done] = arguments;
    fetch('ipc://localhost/read_audio_bytes', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify({path})})
      .then(async res => done([res.status, await res.text()]), e => done(String(e)));
  )",
                            json::array({path}));
  // A driver error is recorded without stopping the test, and the caller gets null, which matches
  // none of the expected answers.
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : json();
}

// These tests share one session without an account service, so they run signed out. They change
// shared state, such as a hidden window or saved files, and the last one ends the program, so a
// test added after it would find nothing to drive.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new Session();
    // A start that fails leaves the session object in place with its error set. The output is
    // printed here once, and SetUp stops each test with that error.
    if (!session_->start()) {
      for (const auto& l : session_->lines()) std::cerr << "  | " << l << "\n";
    }
  }
  static void TearDownTestSuite() {
    session_->stop();
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    // Stopping here keeps the test body from running, so wd() is used after a successful start.
    ASSERT_TRUE(session_->error.empty()) << session_->error;
  }

  // Sends one command through the page's command channel; the reply envelope as the page receives it.
  static json command(const std::string& cmd, const json& args = json::object()) {
    // The reply is an object with ok and either value or error, and tests compare it whole so that
    // an extra field would be noticed too.
    return page_command(*session_->wd, cmd, args);
  }

  static WebDriver& wd() { return *session_->wd; }
  static inline Session* session_ = nullptr;
};

TEST_F(WindowTest, ThePageComesFromTheEmbeddedSchemeAndShowsTheSignInScreen) {
  // A failed request becomes null through value_or and so shows up as a plain mismatch, without
  // dereferencing an error.
  EXPECT_EQ(wd().get("/url").value_or(json()), "talvex://localhost/index.html");
  EXPECT_EQ(wd().get("/title").value_or(json()), "Vocarra");
  auto page = wd().execute(
      "return {children: document.getElementById('root').children.length,"
      "        styles: document.styleSheets.length, text: document.body.innerText}");
  ASSERT_TRUE(page) << page.error();
  // Children under the root element show that the page's script ran, as opposed to the bare HTML
  // having loaded.
  EXPECT_GT((*page)["children"].get<int>(), 0);
  EXPECT_GE((*page)["styles"].get<int>(), 1);
  // No tray host runs on the test display: that is logged, and the program runs on.
  bool logged = false;
  for (const auto& line : session_->lines()) logged = logged || line.find("[tray] no tray host") != std::string::npos;
  EXPECT_TRUE(logged);
  // The sign-in text is polled for because the page can have its first elements before it has
  // settled which screen to show.
  bool sign_in = eventually([&] {
    auto t = wd().execute("return document.body.innerText");
    return t && t->get<std::string>().find("Sign in to start dictating.") != std::string::npos;
  });
  EXPECT_TRUE(sign_in) << wd().execute("return document.body.innerText").value_or(json()).dump();
  auto buttons = wd().execute("return [...document.querySelectorAll('button')].map(b => b.innerText.trim())");
  ASSERT_TRUE(buttons);
  // Searching the dumped array finds a label without depending on the number or order of the
  // buttons.
  EXPECT_NE(buttons->dump().find("Continue with Google"), std::string::npos) << buttons->dump();
  EXPECT_NE(buttons->dump().find("Sign in with email"), std::string::npos) << buttons->dump();
  session_->save_screenshot("sign-in.png");
}

TEST_F(WindowTest, ThePageLoadsWithoutPolicyOrSecurityComplaints) {
  // The page's console comes out on the driver's output in test builds.
  for (const auto& line : session_->lines()) {
    // These three texts are searched in the output gathered so far, from the start of the session
    // up to this test, and a match prints the offending line.
    EXPECT_EQ(line.find("Content Security Policy"), std::string::npos) << line;
    EXPECT_EQ(line.find("Refused to"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECURITY"), std::string::npos) << line;
  }
  // The stylesheet was taken (served with its type) and applies.
  auto style = wd().execute(
      "return {rules: document.styleSheets[0].cssRules.length, font: getComputedStyle(document.body).fontFamily}");
  ASSERT_TRUE(style) << style.error();
  EXPECT_GT((*style)["rules"].get<int>(), 0);
  // The font name can come only from the page's own style rules, so it shows that the sheet has an
  // effect beyond being listed.
  EXPECT_NE((*style)["font"].get<std::string>().find("Roboto"), std::string::npos) << (*style)["font"];
}

TEST_F(WindowTest, InlineScriptsStylesAndDataImagesAreBlocked) {
  // Three probes run together: a script that would set a flag, a style that would draw a 7 pixel
  // outline and an image from a data address. The half second before done gives the image time to
  // report load or error and the violation events time to arrive.
  auto r = wd().execute_async(R"(
    const done = arguments[0];
    const violations = [];
    document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
    const st = document.createElement('style');
    st.textContent = 'body { outline: 7px solid rgb(1, 2, 3) }';
    document.head.appendChild(st);
    const img = new Image();
    let image = 'pending';
    img.onload = () => image = 'loaded';
    img.onerror = () => image = 'blocked';
    img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
    setTimeout(() => done({ran: !!window.__inlineRan, outline: getComputedStyle(document.body).outlineWidth,
                           image, violations}), 500);
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE((*r)["ran"].get<bool>());
  EXPECT_NE((*r)["outline"], "7px");
  // The value must be "blocked": an image still "pending" after the wait also fails, so silence
  // does not count as a refusal.
  EXPECT_EQ((*r)["image"], "blocked");
  std::string v = (*r)["violations"].dump();
  // Substrings are used because an engine may report the narrower directive, such as
  // script-src-elem, for the same rule.
  EXPECT_NE(v.find("script-src"), std::string::npos) << v;
  EXPECT_NE(v.find("style-src"), std::string::npos) << v;
  EXPECT_NE(v.find("img-src"), std::string::npos) << v;
}

TEST_F(WindowTest, EveryResponseOfThePageSchemeCarriesThePolicy) {
  // Promise.all keeps the order of the requested paths whatever order the answers arrive in, so
  // the indexes below are fixed. A missing header becomes an empty string, which makes the policy
  // check fail with a readable message.
  auto r = wd().execute_async(R"(
    const done = arguments[0];
    Promise.all(['/index.html', '/icon.svg', '/no-such-file'].map(p => fetch(p).then(
        res => [res.status, res.headers.get('content-security-policy') || '', res.headers.get('content-type') || ''])))
      .then(done, e => done(String(e)));
  )");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_array()) << r->dump();
  EXPECT_EQ((*r)[0][0], 200);
  EXPECT_EQ((*r)[1][0], 200);
  // The answer for an unknown path is in the loop below as well, so an error response has to carry
  // the policy just like a found file.
  EXPECT_EQ((*r)[2][0], 404);
  EXPECT_EQ((*r)[0][2], "text/html; charset=utf-8");
  EXPECT_EQ((*r)[1][2], "image/svg+xml");
  for (const auto& answer : *r) {
    std::string csp = answer[1].get<std::string>();
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src ipc:"), std::string::npos) << csp;
  }
}

TEST_F(WindowTest, CommandsMakeTheRoundTripThroughTheGate) {
  // This command answers while signed out, because the page needs it to decide between the sign-in
  // screen and the app.
  EXPECT_EQ(command("auth_status"), json({{"ok", true}, {"value", {{"kind", "signed_out"}}}}));
  // Signed out, everything else is refused by the gate.
  EXPECT_EQ(command("get_history"), json({{"ok", false}, {"error", "SIGNED_OUT"}}));
  // An unknown command gets the same refusal as a known one, which shows that the gate decides
  // before the name is looked up.
  EXPECT_EQ(command("no_such_command"), json({{"ok", false}, {"error", "SIGNED_OUT"}}));
  // This message skips the command helper because its cmd is a number. The answer names the format
  // and not SIGNED_OUT, so the form of a request is checked ahead of the gate.
  auto bad = wd().execute_async(
      "const done = arguments[0];"
      "window.webkit.messageHandlers.vocarra.postMessage({cmd: 5}).then(r => done(JSON.parse(r)), e => done(String(e)));");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, json({{"ok", false}, {"error", "invalid request: `cmd` must be a string"}}));
}

// The error text is about the account and not about the path, so the refusal comes before any
// question of whether this file may be read.
TEST_F(WindowTest, RawBytesTravelOverTheCommandSchemeThroughTheSameGate) {
  // Signed out, the command is refused with the gate's text.
  EXPECT_EQ(read_audio_bytes(wd(), "/etc/hostname"), json::array({400, "SIGNED_OUT"}));
}

TEST_F(WindowTest, PlugInCommandsFollowTheGrant) {
  // Writing to the clipboard is granted even while signed out, but reading it and registering
  // shortcuts are refused by name. These commands follow their own grants and do not get the
  // SIGNED_OUT answer.
  EXPECT_EQ(command("plugin:clipboard-manager|write_text", {{"text", "from the page"}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(command("plugin:clipboard-manager|read_text"),
            json({{"ok", false}, {"error", "plugin:clipboard-manager|read_text not allowed"}}));
  EXPECT_EQ(command("plugin:global-shortcut|register", {{"shortcut", "Ctrl+K"}}),
            json({{"ok", false}, {"error", "plugin:global-shortcut|register not allowed"}}));
  // No notification server runs on the test bus.
  EXPECT_EQ(command("plugin:notification|permission_state"), json({{"ok", true}, {"value", "denied"}}));
}

TEST_F(WindowTest, AnEventReachesThePageAndADroppedFileIsAllowedFirst) {
  ASSERT_TRUE(session_->x.connected());
  // Recording has to begin before the drop, or its first event could pass unseen.
  ASSERT_TRUE(record_events(wd()));

  auto file = session_->home() / "my talk.wav";
  // The temporary stream is closed at the end of this statement, so the four bytes are on disk
  // before the drop names the file.
  std::ofstream(file) << "RIFF";
  // A line starting with # is a comment in a URI list. The check below expects one path, so the
  // program has to skip that line.
  auto dropped = session_->x.drop_uri_list(session_->window, 400, 300, "# dropped\r\n" + file_uri(file) + "\r\n", 10s);
  ASSERT_FALSE(dropped) << *dropped;

  json seen;
  auto drop = wait_for_event(wd(), "drag:drop", &seen);
  ASSERT_TRUE(drop) << seen.dump();
  // The order counts too: the page must hear of the drag entering before it hears of the drop.
  EXPECT_EQ(seen.front()[0], "drag:enter");
  EXPECT_EQ((*drop)["paths"], json::array({file.string()}));
  // The view never opened the file itself.
  EXPECT_EQ(wd().get("/url").value_or(json()), "talvex://localhost/index.html");
}

TEST_F(WindowTest, TheViewNeverLeavesThePageNorOpensWindows) {
  // A blocked window.open returns null. The 700 ms give the attempted navigation time to take
  // effect, so an unchanged address means it was refused and not just slow.
  auto r = wd().execute_async(R"(
    const done = arguments[0];
    const opened = window.open('http://127.0.0.1:9/elsewhere');
    location.href = 'http://127.0.0.1:9/away';
    setTimeout(() => done({opened: opened === null, href: location.href}), 700);
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["opened"].get<bool>());
  EXPECT_EQ((*r)["href"], "talvex://localhost/index.html");
  // The window count is taken from the display, which would reveal a new window even if the page
  // had been told null.
  EXPECT_EQ(session_->mapped_windows(), 1u) << session_->describe_windows();
}

TEST_F(WindowTest, FilesThePageSavesLandInDownloadsWithoutReplacingAny) {
  const auto downloads = session_->home() / "Downloads";
  // The page builds a blob and clicks a temporary download link. The name stays notes.txt for both
  // calls, which forces the collision this test is about.
  auto save = [&](const std::string& text) {
    auto r = wd().execute(
        "const [text] = arguments;"
        "const a = document.createElement('a');"
        "a.href = URL.createObjectURL(new Blob([text], {type: 'text/plain'}));"
        "a.download = 'notes.txt';"
        "document.body.appendChild(a); a.click(); a.remove(); return true;",
        json::array({text}));
    ASSERT_TRUE(r) << r.error();
  };
  // A file that does not exist yet reads as an empty string, so this helper can be polled while a
  // download is still on its way.
  auto content = [](const std::filesystem::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  save("first");
  // The first file has to be complete before the second save begins, otherwise it would be open
  // which of the two gets the plain name.
  ASSERT_TRUE(eventually([&] { return content(downloads / "notes.txt") == "first"; })) << "no download arrived";
  save("second");
  ASSERT_TRUE(eventually([&] { return content(downloads / "notes (1).txt") == "second"; }));
  EXPECT_EQ(content(downloads / "notes.txt"), "first");
  // Saving a file never takes the view away from the page.
  EXPECT_EQ(wd().get("/url").value_or(json()), "talvex://localhost/index.html");
}

TEST_F(WindowTest, TheWindowIs800By600AndTitledVocarra) {
  // The size is checked in three places: the driver's rectangle, the window on the display and the
  // page's inner area. The last one would be smaller than 800x600 if a bar inside the window took
  // some of the space.
  auto rect = wd().get("/window/rect");
  ASSERT_TRUE(rect) << rect.error();
  EXPECT_EQ((*rect)["width"], 800);
  EXPECT_EQ((*rect)["height"], 600);
  auto w = session_->main_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Vocarra");
  EXPECT_EQ(w->width, 800);
  EXPECT_EQ(w->height, 600);
  EXPECT_TRUE(w->mapped);
  auto inner = wd().execute("return [innerWidth, innerHeight]");
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, json::array({800, 600}));
}

TEST_F(WindowTest, ClosingHidesTheWindowAndASecondLaunchShowsItAgain) {
  ASSERT_TRUE(session_->x.request_close(session_->window));
  // The window still has to exist here, only unmapped. A destroyed window would give no main
  // window and keep this condition false.
  EXPECT_TRUE(eventually([&] {
    auto w = session_->main_window();
    return w && !w->mapped;
  })) << "the window is still shown";
  EXPECT_TRUE(alive(session_->pid)) << "closing the window ended the program";

  // A second launch hands over before it touches the data folder: the running instance's unfinished file
  // is left alone.
  auto unfinished = session_->data_dir() / "settings.json.tmp";
  std::ofstream(unfinished) << "{}";
  // "--minimized" counts only for the first launch: the running window is shown.
  auto second = session_->launch_again({"--minimized"});
  ASSERT_TRUE(second) << second.error();
  // The second launch succeeds by handing over and ending. Without this exit check, a second
  // instance that kept running or crashed might go unnoticed.
  EXPECT_TRUE(second->status.success()) << second->status.describe() << " " << second->stderr_text;
  EXPECT_TRUE(eventually([&] {
    auto w = session_->main_window();
    return w && w->mapped;
  })) << "the window was not shown again";
  // The page itself must know that it is visible again, since a mapped window alone does not show
  // that the web view has resumed.
  EXPECT_EQ(wd().execute("return document.visibilityState").value_or(json()), "visible");
  EXPECT_TRUE(std::filesystem::exists(unfinished)) << "the second launch swept the running instance's files";
  EXPECT_EQ(session_->mapped_windows(), 1u) << session_->describe_windows();
  session_->save_screenshot("shown-again.png");
}

TEST_F(WindowTest, TheShortcutShowsTheHiddenWindowWhileSignedOut) {
  // The stored shortcut (Ctrl+Alt+Space by default) is grabbed for the whole display.
  for (const auto& line : session_->lines()) EXPECT_EQ(line.find("failed to register"), std::string::npos) << line;
  ASSERT_TRUE(session_->x.request_close(session_->window));
  // Waiting for the window to be hidden matters: if it were still mapped, the final check would
  // pass without the shortcut having done anything.
  ASSERT_TRUE(eventually([&] {
    auto w = session_->main_window();
    return w && !w->mapped;
  }));
  // The keys are sent through the display and not to the page, because a hidden window has no
  // keyboard focus.
  ASSERT_TRUE(session_->x.press_keys({"Control_L", "Alt_L", "space"}));
  EXPECT_TRUE(eventually([&] {
    auto w = session_->main_window();
    return w && w->mapped;
  })) << "the shortcut did not show the window";
}

TEST_F(WindowTest, ThePageGetsNoWebPermissions) {
  auto r = wd().execute_async(R"(
    const done = arguments[0];
    const mic = navigator.mediaDevices ? navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'granted', e => e.name)
                                       : Promise.resolve('unavailable');
    const notes = window.Notification ? Notification.requestPermission() : Promise.resolve('unavailable');
    Promise.all([mic, notes]).then(done, e => done(String(e)));
  )");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_array()) << r->dump();
  // A refusal and a missing interface are both accepted, as engines differ in which one they show.
  // Just the answer "granted" fails.
  EXPECT_NE((*r)[0], "granted");
  EXPECT_NE((*r)[1], "granted");
}

// The signal ends the program shared by the suite, so this test has to stay last.
TEST_F(WindowTest, EndingTheSessionRunsTheExitPath) {
  long pid = session_->pid;
  ASSERT_TRUE(alive(pid));
  ::kill(pid, SIGTERM);
  // The process gets up to 15 seconds, since a shutdown may have work to finish before it ends.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 15s)) << "the program did not end on SIGTERM";
}

// Signed in through the sign-in screen against a stand-in account service on loopback.
class SignedInWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service must be running before the session starts, because its address is passed to the
    // program. The first test signs in with this user and the others begin by asserting that
    // state.
    service_ = new FakeAuthService();
    service_->add_user({"ada@example.com", "correct horse", true, true});
    session_ = new Session();
    if (!session_->start(service_->base_url(), FakeAuthService::kKey)) {
      for (const auto& l : session_->lines()) std::cerr << "  | " << l << "\n";
    }
  }
  static void TearDownTestSuite() {
    // The program stops before the service it talks to is deleted.
    session_->stop();
    delete session_;
    delete service_;
  }
  void SetUp() override { ASSERT_TRUE(session_->error.empty()) << session_->error; }

  static WebDriver& wd() { return *session_->wd; }
  static inline Session* session_ = nullptr;
  static inline FakeAuthService* service_ = nullptr;
};

TEST_F(SignedInWindowTest, SigningInWithEmailOpensTheAppThroughTheAccountEvent) {
  // The form can be opened only once the sign-in screen is drawn, so the script below may assume
  // its button exists; if it did not, the script would throw and the next assertion would stop the
  // test.
  ASSERT_TRUE(eventually([&] {
    auto t = wd().execute("return document.body.innerText");
    return t && t->get<std::string>().find("Sign in with email") != std::string::npos;
  }));
  // The recorder is installed before the form is sent, so the account event cannot slip past
  // between the click and the wait.
  ASSERT_TRUE(record_events(wd()));
  auto open_form = wd().execute(
      "const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Sign in with email');"
      "b.click(); return true;");
  ASSERT_TRUE(open_form) << open_form.error();
  std::string email, password, submit;
  // The e-mail field is polled for because the form appears some time after the click. Once it is
  // there the password field and the button are looked up a single time, and a missing one becomes
  // an empty string.
  ASSERT_TRUE(eventually([&] {
    auto e = wd().find("input[type=email]");
    if (e) email = *e;
    return e.has_value();
  }));
  password = wd().find("input[type=password]").value_or("");
  submit = wd().find("button[type=submit]").value_or("");
  ASSERT_FALSE(password.empty() || submit.empty());
  ASSERT_TRUE(wd().type(email, "ada@example.com"));
  ASSERT_TRUE(wd().type(password, "correct horse"));
  ASSERT_TRUE(wd().click(submit));

  auto changed = wait_for_event(wd(), "auth:changed");
  ASSERT_TRUE(changed) << "no auth:changed reached the page";
  // The whole payload is compared, so a field added to or dropped from the event shows up here.
  EXPECT_EQ(*changed, json({{"kind", "signed_in"}, {"email", "ada@example.com"}, {"local_transcription", true}}));
  // The event and the screen are checked separately: the page could receive the event and still
  // not switch to the app.
  EXPECT_TRUE(eventually([&] {
    auto t = wd().execute("return document.body.innerText");
    return t && t->get<std::string>().find("Uploaded audio files") != std::string::npos;
  })) << wd().execute("return document.body.innerText").value_or(json()).dump();
  EXPECT_EQ(page_command(wd(), "auth_status")["value"]["kind"], "signed_in");
  // The password never shows up in any output.
  for (const auto& line : session_->lines()) EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
  session_->save_screenshot("signed-in.png");
}

TEST_F(SignedInWindowTest, ADroppedFileCanBeReadBackAsRawBytes) {
  ASSERT_EQ(page_command(wd(), "auth_status")["value"]["kind"], "signed_in");
  auto dropped_file = session_->home() / "dropped.wav";
  auto other_file = session_->home() / "other.wav";
  // The explicit length keeps what follows the zero byte; without it the string would end after
  // RIFF. The 0xff byte is not valid UTF-8, so a route that treated the contents as text would
  // alter it.
  std::string bytes("RIFF\0\x01\x02\xff tail", 12);
  std::ofstream(dropped_file, std::ios::binary) << bytes;
  std::ofstream(other_file, std::ios::binary) << bytes;

  // A file that was never dropped stays closed to the page.
  EXPECT_EQ(read_audio_bytes(wd(), other_file.string()),
            json::array({400, "Only files you dropped into the app can be opened"}));

  // The drop is what opens the file to the page. Both files have the same contents and folder, so
  // the different answers come from the drop alone.
  ASSERT_FALSE(session_->x.drop_uri_list(session_->window, 300, 300, file_uri(dropped_file) + "\r\n", 10s));
  // The page may ask before the program has dealt with the drop, so the read is repeated until it
  // is allowed.
  ASSERT_TRUE(eventually([&] {
    auto r = read_audio_bytes(wd(), dropped_file.string());
    return r.is_array() && r[0] == 200;
  }));
  // The file is fetched once more as an ArrayBuffer because the helper uses text(), which replaces
  // bytes that are not valid UTF-8.
  auto raw = wd().execute_async(R"(
    const [path, done] = arguments;
    fetch('ipc://localhost/read_audio_bytes', {method: 'POST', body: JSON.stringify({path})})
      .then(r => r.arrayBuffer()).then(b => done([...new Uint8Array(b)]), e => done(String(e)));
  )",
                                json::array({dropped_file.string()}));
  ASSERT_TRUE(raw) << raw.error();
  std::vector<int> expected(bytes.begin(), bytes.end());
  // Where char is signed, 0xff converts to -1. Masking turns it into 255, the number the page's
  // Uint8Array gives.
  for (auto& b : expected) b &= 0xFF;
  EXPECT_EQ(*raw, json(expected));
}

// Every kind of combination the hotkey field can record fires when pressed on the X display, Shift with a
// letter or digit included (its keysym turns into the capital or the symbol while Shift is held).
TEST_F(SignedInWindowTest, EveryRecordableShortcutFiresWhenPressed) {
  ASSERT_EQ(page_command(wd(), "auth_status")["value"]["kind"], "signed_in");
  // Count the page's toggles, but keep them from starting recordings.
  auto hooked = wd().execute(R"(
    window.__toggles = 0;
    const deliver = window.__vocarraEmit;
    window.__vocarraEmit = (name, payload) => {
      if (name === 'hotkey:toggle') { window.__toggles++; return true; }
      return deliver && deliver(name, payload);
    };
    return typeof deliver === 'function';
  )");
  // The page must already have had its own delivery function. Otherwise the hook would have
  // replaced nothing, and other events would have nowhere to go.
  ASSERT_TRUE(hooked && *hooked == true);
  auto current = page_command(wd(), "get_settings")["value"];
  // Both shapes of the reply are taken, the settings alone or wrapped in an object that has them
  // under settings.
  json settings = current.contains("settings") ? current["settings"] : current;
  ASSERT_TRUE(settings.contains("hotkey")) << current.dump();
  // The first shortcut is kept so that it can be stored again at the end for the tests that
  // follow.
  const std::string original = settings["hotkey"];

  struct Case {
    std::string hotkey;
    std::vector<std::string> keys;
  };
  // The modifiers stand before the main key, so they are already down when it is pressed. The
  // names on the right are X key names, for example slash for the key the settings call Slash.
  const std::vector<Case> cases = {
      {"Ctrl+Shift+J", {"Control_L", "Shift_L", "j"}},  {"Ctrl+Alt+M", {"Control_L", "Alt_L", "m"}},
      {"Ctrl+Shift+1", {"Control_L", "Shift_L", "1"}},  {"Alt+Shift+F5", {"Alt_L", "Shift_L", "F5"}},
      {"Super+K", {"Super_L", "k"}},                    {"Ctrl+Shift+Space", {"Control_L", "Shift_L", "space"}},
      {"Ctrl+Alt+Shift+Slash", {"Control_L", "Alt_L", "Shift_L", "slash"}},
  };
  int toggles = 0;
  for (const auto& c : cases) {
    // The full settings object is sent back with one field changed, so the other values stay as
    // they were read.
    settings["hotkey"] = c.hotkey;
    auto saved = page_command(wd(), "update_settings", {{"s", settings}});
    ASSERT_FALSE(saved.contains("error")) << c.hotkey << ": " << saved.dump();
    // The grab is made on the main loop after the reply.
    bool fired = eventually(
        [&] {
          // The keys are pressed again on each poll because an early press can come before the
          // grab. One case may therefore toggle more than once, and the test asks for a count
          // above the last one, not for exactly one more.
          if (!session_->x.press_keys(c.keys)) return false;
          auto n = wd().execute("return window.__toggles");
          return n && n->get<int>() > toggles;
        },
        5s);
    EXPECT_TRUE(fired) << c.hotkey << " did not fire";
    // The baseline is read afresh: if it was 2 and repeated presses took it to 4, the next
    // shortcut has to reach 5.
    toggles = wd().execute("return window.__toggles").value_or(json(0)).get<int>();
  }
  for (const auto& line : session_->lines()) EXPECT_EQ(line.find("failed to register"), std::string::npos) << line;
  settings["hotkey"] = original;
  (void)page_command(wd(), "update_settings", {{"s", settings}});
}

TEST_F(SignedInWindowTest, RestartReplacesTheProgramWhichStillHoldsTheOnlyInstance) {
  ASSERT_EQ(page_command(wd(), "auth_status")["value"]["kind"], "signed_in");
  // The id is copied while the old window exists. Its disappearance is the proof of a restart,
  // since the process id stays the same.
  const unsigned long old_window = session_->window;
  // No reply comes: the program replaces itself.
  ASSERT_TRUE(wd().execute("window.webkit.messageHandlers.vocarra.postMessage({cmd: 'restart_app', args: {}}); return true;"));
  EXPECT_TRUE(eventually([&] { return !session_->x.window(old_window); })) << "the old window stayed";
  unsigned long new_window = 0;
  EXPECT_TRUE(eventually([&] {
    // Replacing a process image keeps its id, so the new window is looked up under the old one.
    // The width limit passes over tiny helper windows.
    for (const auto& w : session_->x.windows_of(session_->pid)) {
      if (w.mapped && w.width >= 100) new_window = w.id;
    }
    return new_window != 0;
  })) << "no window after the restart";
  // The same process, now running the program afresh: it took the instance lock again (nothing of the old
  // image kept it), so a later launch hands over to it.
  EXPECT_TRUE(alive(session_->pid));
  auto second = session_->launch_again();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->status.success()) << second->status.describe() << " " << second->stderr_text;
  // After the handover there must still be a single window, which rules out a second instance
  // showing its own. The session's stored window id is now outdated, so this test belongs at the
  // end of its suite.
  EXPECT_EQ(session_->mapped_windows(), 1u) << session_->describe_windows();
}

// This test starts the program directly, without a browser driver, because the driver-based
// session would need a page to talk to. It has its own home, so no instance from another suite can
// take the launch.
TEST(MinimizedStart, StartsInTheTrayAndASecondLaunchShowsTheWindow) {
  TempDir root;
  auto env = private_home(root.path());
  X11Desktop x;
  ASSERT_TRUE(x.connected());
  platform::SpawnOptions o;
  o.argv = {VC_TALVEX, "--minimized"};
  o.env = env;
  // An ASSERT that fails leaves the function early, and this option keeps the program from
  // outliving the test in that case.
  o.kill_on_drop = true;
  auto first = platform::spawn(o);
  ASSERT_TRUE(first) << first.error();
  const long pid = first->pid();
  // A mapped window at least 100 wide counts as shown, so small helper windows do not matter. The
  // same test is used to prove the absence first and the appearance later.
  auto shown = [&] {
    for (const auto& w : x.windows_of(pid)) {
      if (w.mapped && w.width >= 100) return true;
    }
    return false;
  };
  // Up and running (its instance socket is there), yet no window shows.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root.path() / "run/com.kelvaro.talvex/instance.sock"); }));
  // Absence cannot be polled for: the first look would succeed at once. The pause gives a window
  // that should not come the time to show itself.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(shown()) << "the window showed although started with --minimized";
  // A program that had crashed would show no window either, so being alive is part of the proof.
  EXPECT_TRUE(alive(pid));

  auto second = launch(env, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->status.success()) << second->status.describe() << " " << second->stderr_text;
  EXPECT_TRUE(eventually(shown)) << "a second launch did not show the window";

  ::kill(pid, SIGTERM);
  // The wait has two ways to fail, an error and a timeout without a status, so both layers are
  // tested before the status is read.
  auto ended = first->wait(15s);
  ASSERT_TRUE(ended && *ended) << "the program did not end on SIGTERM";
  // Ending with success means the program handled the signal and left normally; death by the
  // signal itself would not count.
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
}

bool page_shows(WebDriver& wd, const std::string& text, std::chrono::milliseconds timeout = 15s) {
  return eventually(
      [&] {
        auto t = wd.execute("return document.body.innerText");
        // The result is tested for being a string first, since get would throw on null if the page
        // has no body text at that moment.
        return t && t->is_string() && t->get<std::string>().find(text) != std::string::npos;
      },
      timeout);
}

// The text comes back as a JSON string with quotes and escaped line breaks, which suits failure
// messages and searches for short phrases within one line. If the script fails the result is
// "null", which contains none of those phrases.
std::string page_text(WebDriver& wd) { return wd.execute("return document.body.innerText").value_or(json()).dump(); }

// Clicks the first button whose visible text or accessible name is `name`.
bool click_button(WebDriver& wd, const std::string& name) {
  // The page has to offer the button already: a missing one returns false at once, so callers wait
  // for the text with page_shows beforehand.
  auto r = wd.execute(
      "const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === arguments[0] ||"
      "  b.getAttribute('aria-label') === arguments[0]);"
      "if (!b) return false; b.click(); return true;",
      json::array({name}));
  return r && *r == true;
}

// Signs in with the e-mail form of the sign-in screen, as a person does.
void sign_in_through_page(WebDriver& wd, const std::string& email, const std::string& password) {
  // A failed ASSERT returns from this helper but not from the test that called it, which is why
  // callers look at HasFatalFailure() right afterwards.
  ASSERT_TRUE(page_shows(wd, "Sign in with email")) << page_text(wd);
  ASSERT_TRUE(click_button(wd, "Sign in with email"));
  std::string email_field, password_field, submit;
  ASSERT_TRUE(eventually([&] {
    auto e = wd.find("input[type=email]");
    if (e) email_field = *e;
    return e.has_value();
  }));
  password_field = wd.find("input[type=password]").value_or("");
  submit = wd.find("button[type=submit]").value_or("");
  // The two fields found by a single lookup are tested together, before any typing, so a
  // half-drawn form stops here and not with a confusing driver error.
  ASSERT_FALSE(password_field.empty() || submit.empty());
  ASSERT_TRUE(wd.type(email_field, email));
  ASSERT_TRUE(wd.type(password_field, password));
  ASSERT_TRUE(wd.click(submit));
}

// `make run` as a newcomer meets it: scripts/run.sh on a build folder with test hooks starts the
// development account service and the program; the account it prints signs in through the page. The
// folder holds the program (a hard link, so that its sidecar lookup finds the stand-in whisper-server
// placed beside it) and the service.
class DevRunWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder lies inside the build tree so that hard links to the program stay on one file
    // system.
    build_ = new TempDirIn(std::filesystem::path(VC_TEST_BIN_DIR));
    const auto dir = build_->path();
    std::filesystem::create_directories(dir / "src/shell");
    std::filesystem::create_directories(dir / "tools");
    std::ofstream(dir / "CMakeCache.txt") << "VOCARRA_TEST_HOOKS:BOOL=ON\n";
    link_or_copy(VC_TALVEX, dir / "src/shell/talvex");
    link_or_copy(std::filesystem::path(VC_TEST_BIN_DIR) / "fakes/whisper-server", dir / "src/shell/whisper-server");
    // The link target is made absolute. A relative one would be resolved from the new tools folder
    // and point nowhere.
    std::filesystem::create_symlink(std::filesystem::canonical(std::filesystem::path(VC_TEST_BIN_DIR) / "../tools/dev_account_service"),
                                    dir / "tools/dev_account_service");
    session_ = new Session();
    // The session starts the script instead of the program. The account service is the one the
    // script brings up, so a sign-in that works shows that the script's settings reached the
    // program and not the address given here.
    if (!session_->start("http://127.0.0.1:9", "", {},
                         {"/bin/bash", std::string(VC_SOURCE_DIR) + "/scripts/run.sh", dir.string()})) {
      for (const auto& l : session_->lines()) std::cerr << "  | " << l << "\n";
    }
  }
  static void TearDownTestSuite() {
    // The program runs out of the temporary folder, so it is stopped before the folder is removed.
    session_->stop();
    delete session_;
    delete build_;
  }
  void SetUp() override { ASSERT_TRUE(session_->error.empty()) << session_->error; }

  // A model file for the stand-in engine where the default settings look for one: its behaviour as JSON.
  static void place_model(const json& behaviour) {
    auto models = session_->home() / "whisper-models";
    std::filesystem::create_directories(models);
    // Opening the stream empties an existing file, so a later call replaces the earlier behaviour.
    // The stream closes with the statement, and the engine can read the whole file straight after.
    std::ofstream(models / "ggml-large-v3-turbo.bin") << behaviour.dump();
  }
  // The 800x600 window, then a large one.
  static void screenshots(const std::string& name) {
    session_->save_screenshot(name + "-800x600.png");
    (void)wd().post("/window/rect", {{"width", 1400}, {"height", 950}});
    // The short pause lets the page settle into the new size before the picture. No layout check
    // depends on it.
    std::this_thread::sleep_for(300ms);
    session_->save_screenshot(name + "-large.png");
    (void)wd().post("/window/rect", {{"width", 800}, {"height", 600}});
  }
  static void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    // The error code form does not throw, so a file system that refuses the link leads to a copy.
    // The copy throws if it fails too, which stops the setup.
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
  }
  // A fresh folder inside `parent`, removed at the end (hard links need the build folder's file system).
  struct TempDirIn {
    explicit TempDirIn(const std::filesystem::path& parent) {
      // mkdtemp overwrites the six X characters in place, so it needs a writable string, and tmpl
      // holds the real name afterwards. If it fails, a fixed name is used, which the caller's
      // create_directories then makes.
      std::string tmpl = (parent / "dev-run-XXXXXX").string();
      path_ = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : parent / "dev-run";
    }
    ~TempDirIn() {
      std::error_code ec;
      // Errors are put into ec and dropped, because an exception leaving a destructor would end
      // the test program.
      std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path path_;
  };

  static WebDriver& wd() { return *session_->wd; }
  static inline Session* session_ = nullptr;
  static inline TempDirIn* build_ = nullptr;
};

TEST_F(DevRunWindowTest, ThePrintedAccountSignsInAndAModelPlacedLaterStartsTheEngine) {
  // The terminal tells how to sign in.
  std::string email, password;
  ASSERT_TRUE(eventually([&] {
    static const std::regex kAccount(R"(Sign in with e-mail (\S+), password (\S+)$)");
    for (const auto& line : session_->lines()) {
      std::smatch m;
      if (std::regex_search(line, m, kAccount)) {
        // The groups point into the output line, so they are copied into strings before the loop
        // moves on.
        email = m[1];
        password = m[2];
        return true;
      }
    }
    return false;
  })) << "run.sh did not print the account";
  EXPECT_TRUE(std::filesystem::exists(build_->path() / "dev-account.json"));

  sign_in_through_page(wd(), email, password);
  // Without this the test would carry on signed out and pile up failures that hide the first one.
  if (HasFatalFailure()) return;
  // The address is compared and not just the state, which shows that the account printed by the
  // script is the one in use.
  ASSERT_TRUE(eventually([&] { return page_command(wd(), "auth_status")["value"]["email"] == email; }));
  EXPECT_TRUE(eventually([&] {
    auto r = wd().execute(
        "return !!document.querySelector('[role=tab][aria-selected=true]') &&"
        "  document.querySelector('[role=tab][aria-selected=true]').innerText.trim() === 'Dictate' &&"
        "  !!document.querySelector('button[aria-label=\"Start recording\"]')");
    return r && *r == true;
  })) << page_text(wd());

  // No model yet: the Setup dialog opens by itself and the pill says so, never "loading model…".
  ASSERT_TRUE(page_shows(wd(), "no model")) << page_text(wd());
  ASSERT_TRUE(page_shows(wd(), "Vocarra setup"));
  EXPECT_EQ(page_text(wd()).find("loading model"), std::string::npos);
  screenshots("dev-run-setup-no-model");
  ASSERT_TRUE(click_button(wd(), "Close"));
  // The text is polled for until it is gone, so that the next pictures do not catch the dialog
  // while it closes.
  ASSERT_TRUE(eventually([&] { return page_text(wd()).find("Vocarra setup") == std::string::npos; }));
  screenshots("dev-run-no-model");

  // A model placed by hand, then Re-check in Setup: the engine starts, no restart.
  place_model(json::object());
  ASSERT_TRUE(click_button(wd(), "Setup status"));
  ASSERT_TRUE(page_shows(wd(), "Re-check"));
  ASSERT_TRUE(click_button(wd(), "Re-check"));
  ASSERT_TRUE(click_button(wd(), "Close"));
  // The searched text stops before the part that varies from run to run. The engine has to start
  // first, so this wait is longer than the usual 15 seconds.
  EXPECT_TRUE(page_shows(wd(), "server ready (:", 30s)) << page_text(wd());
  screenshots("dev-run-ready");
}

TEST_F(DevRunWindowTest, AStartThatFailsShowsTheOfflineBannerAndThePillSaysSo) {
  // This test builds on the one before it, which left the session signed in and a working model in
  // place.
  ASSERT_EQ(page_command(wd(), "auth_status")["value"]["kind"], "signed_in");
  std::string email = page_command(wd(), "auth_status")["value"]["email"];
  std::string password;
  static const std::regex kAccount(R"(Sign in with e-mail \S+, password (\S+)$)");
  // The password was local to the previous test, so it is read from the output again. If several
  // lines match, the last one counts.
  for (const auto& line : session_->lines()) {
    std::smatch m;
    if (std::regex_search(line, m, kAccount)) password = m[1];
  }
  ASSERT_FALSE(password.empty());
  // The next signed-in period's engine exits at once.
  place_model({{"exit_at_once", 1}});
  ASSERT_EQ(page_command(wd(), "sign_out")["ok"], true);
  sign_in_through_page(wd(), email, password);
  if (HasFatalFailure()) return;
  // The banner, its reason and the pill are checked one by one with EXPECT, so a single missing
  // text does not hide the state of the others or prevent the pictures.
  EXPECT_TRUE(page_shows(wd(), "Local Whisper engine is offline", 30s)) << page_text(wd());
  EXPECT_TRUE(page_shows(wd(), "Local Whisper engine stopped while starting.")) << page_text(wd());
  EXPECT_TRUE(page_shows(wd(), "engine offline"));
  screenshots("dev-run-engine-offline");
}

}  // namespace

#else

TEST(WindowTest, NeedsTheDesktopProgram) { GTEST_SKIP() << "talvex is not part of this build"; }

#endif
