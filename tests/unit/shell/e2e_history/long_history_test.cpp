// A long history in the real window: the window paints and answers while the history is still being read;
// with 20,000 dictations the list renders only the rows in view, scrolls through all of them, and still
// searches and counts all of them.
#include <gtest/gtest.h>

#ifdef VC_TALVEX

#include <cstdio>
#include <fstream>

#include "support/auth_service.hpp"
#include "support/e2e/sample_data.hpp"
#include "support/e2e/session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace e2e;

// Pictures of the window at 800x600 and at a large size; it is 800x600 again afterwards.
void shoot_sizes(Session& session, const std::string& name) {
  WebDriver& wd = *session.wd;
  auto resize = [&](int w, int h) {
    if (!wd.post("/window/rect", {{"width", w}, {"height", h}})) return false;
    return eventually([&] {
      auto inner = wd.execute("return [innerWidth, innerHeight]");
      return inner && *inner == json::array({w, h});
    });
  };
  for (auto [w, h] : {std::pair{800, 600}, std::pair{1600, 1000}}) {
    EXPECT_TRUE(resize(w, h)) << w << "x" << h;
    session.save_screenshot(name + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
  }
  EXPECT_TRUE(resize(800, 600));
}

constexpr const char* kHeading = "return document.querySelector('section[aria-label=History] h2')?.innerText ?? ''";
// The number of entries in the list (its rows' aria-setsize; 0 without rows).
constexpr const char* kListed =
    "return Number(document.querySelector('section[aria-label=History] li[aria-setsize]')?.getAttribute('aria-setsize') ?? 0)";

// The history's reading is held back (a test hook waits for a file) while the user signs in from the sign-in
// screen: the signed-in view is drawn and the window answers commands meanwhile, and the whole list arrives
// once the reading may go on.
TEST(LongHistoryWindow, TheWindowPaintsAndAnswersWhileTheHistoryIsRead) {
  FakeAuthService auth;
  auth.add_user({"ada@example.com", "correct horse", true, true});
  constexpr int kCount = 2500;  // several pages
  Session session;
  const fs::path credentials = session.root.path() / "credentials.json";
  const fs::path gate = session.root.path() / "history-may-load";
  {
    const fs::path data = session.data_dir();
    open_storage(data, credentials);
    write_history(data, sample_history(kCount));
  }
  ASSERT_TRUE(session.start(auth.base_url(), FakeAuthService::kKey,
                            {{"VOCARRA_TEST_CREDENTIALS", "file:" + credentials.string()},
                             {"VOCARRA_TEST_HISTORY_GATE", gate.string()}}))
      << session.error;
  WebDriver& wd = *session.wd;
  ASSERT_TRUE(sign_in_with_email(session, "ada@example.com", "correct horse")) << session.page_text();
  // A frame is drawn after the record button is there.
  auto painted = wd.execute_async(
      "const done = arguments[0];"
      "if (!document.querySelector('button[aria-label=\"Start recording\"]')) { done(false); return; }"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  ASSERT_TRUE(painted) << painted.error();
  EXPECT_EQ(*painted, true);
  // A command that runs on the main thread is answered.
  EXPECT_EQ(page_command(wd, "storage_status")["ok"], true);
  // Without a local engine the Setup dialog opens by itself: closed, so the pictures show the list.
  (void)wd.execute("const c = document.querySelector('[role=dialog] button[aria-label=Close]'); if (c) c.click(); return true;");
  EXPECT_TRUE(eventually([&] { return !wd.find("[role=dialog]").has_value(); }));
  // The list is not there yet, and not shown as empty either.
  shoot_sizes(session, "history-still-reading");
  auto heading = wd.execute(kHeading);
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->get<std::string>().find("2500"), std::string::npos) << *heading;
  EXPECT_EQ(session.page_text().find("No dictations yet"), std::string::npos);
  EXPECT_EQ(session.page_text().find("Entry 0:"), std::string::npos);

  std::ofstream(gate) << "go\n";
  EXPECT_TRUE(session.wait_for_text("Entry 0: a longer note", 60s)) << session.page_text().substr(0, 400);
  // The heading counts the whole history at once; the rows follow page by page.
  EXPECT_TRUE(eventually([&] {
    auto h = wd.execute(kHeading);
    return h && h->get<std::string>().find("2500") != std::string::npos;
  }, 60s));
  EXPECT_TRUE(eventually([&] {
    auto n = wd.execute(kListed);
    return n && *n == kCount;
  }, 60s));
  shoot_sizes(session, "history-read");
  auto rows = wd.execute("const r = document.querySelector('li[aria-posinset]');"
                         "return r ? [Number(r.getAttribute('aria-posinset')), Number(r.getAttribute('aria-setsize'))] : null;");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, json::array({1, kCount}));
  session.stop();
}

TEST(LongHistoryWindow, TwentyThousandEntriesScrollAndSearch) {
  FakeAuthService auth;
  auth.add_user({"ada@example.com", "correct horse", true, true});
  constexpr int kCount = 20000;
  Session session;
  const fs::path credentials = session.root.path() / "credentials.json";
  {
    const fs::path data = session.data_dir();
    open_storage(data, credentials);
    write_history(data, sample_history(kCount));
  }
  ASSERT_TRUE(session.start(auth.base_url(), FakeAuthService::kKey, {{"VOCARRA_TEST_CREDENTIALS", "file:" + credentials.string()}}))
      << session.error;
  WebDriver& wd = *session.wd;
  ASSERT_TRUE(sign_in_with_email(session, "ada@example.com", "correct horse")) << session.page_text();
  ASSERT_TRUE(session.wait_for_text("Entry 0: a longer note", 30s)) << session.page_text();
  // The list arrives a page at a time.
  ASSERT_TRUE(eventually([&] {
    auto n = wd.execute(kListed);
    return n && *n == kCount;
  }, 60s));
  // Without a local engine the Setup dialog opens by itself: closed, so the pictures show the list.
  (void)wd.execute("const c = document.querySelector('[role=dialog] button[aria-label=Close]'); if (c) c.click(); return true;");
  EXPECT_TRUE(eventually([&] { return !wd.find("[role=dialog]").has_value(); }));

  // Scrolls the list to a fraction of its height and answers what is rendered once two frames have passed.
  auto scroll_to = [&](double at) {
    auto r = wd.execute_async(R"(
      const [at, done] = arguments;
      const tab = document.querySelector('section[aria-label="Dictate"]');
      tab.scrollTop = tab.scrollHeight;
      const s = document.querySelector('[data-history-scroller]');
      s.scrollTop = (s.scrollHeight - s.clientHeight) * at;
      requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const view = s.getBoundingClientRect();
        const rows = [...s.querySelectorAll('li[aria-posinset]')];
        const seen = rows.filter(li => { const r = li.getBoundingClientRect(); return r.bottom > view.top && r.top < view.bottom; })
                         .map(li => Number(li.getAttribute('aria-posinset')));
        done({rendered: rows.length, seen, size: rows.length ? Number(rows[0].getAttribute('aria-setsize')) : 0,
              heading: document.querySelector('section[aria-label=History] h2').innerText});
      })));
    )",
                              json::array({at}));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json();
  };
  auto first = scroll_to(0);
  EXPECT_EQ(first["size"], 20000);
  EXPECT_LT(first["rendered"].get<int>(), 80) << first.dump();
  EXPECT_NE(first["heading"].get<std::string>().find("20000"), std::string::npos) << first["heading"];
  ASSERT_FALSE(first["seen"].empty());
  EXPECT_EQ(first["seen"][0], 1);
  int last_seen = 0;
  for (double at : {0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
    auto r = scroll_to(at);
    ASSERT_FALSE(r["seen"].empty()) << "nothing in view at " << at << ": " << r.dump();
    EXPECT_LT(r["rendered"].get<int>(), 80) << at;
    int top = r["seen"][0].get<int>();
    EXPECT_GT(top, last_seen) << "the list did not move on at " << at;
    last_seen = top;
  }
  auto end = scroll_to(1.0);
  EXPECT_EQ(end["seen"].back(), 20000) << end.dump();
  session.save_screenshot("history-20000-end.png");

  auto search = wd.find("input[type=search]");
  ASSERT_TRUE(search);
  ASSERT_TRUE(wd.type(*search, "Entry 19998:"));
  EXPECT_TRUE(session.wait_for_text("1 of 20000")) << session.page_text().substr(0, 400);
  EXPECT_TRUE(session.wait_for_text("Entry 19998: a short note."));
  session.save_screenshot("history-20000-search.png");
  session.stop();
}

}  // namespace

#else

TEST(LongHistoryWindow, NeedsTheDesktopProgram) { GTEST_SKIP() << "talvex is not part of this build"; }

#endif
