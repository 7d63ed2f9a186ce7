/*
 * Sends drag events through an app that records each one together with the set of dropped paths
 * held at that moment. The recorded snapshot is what lets the tests check order: a path has to be
 * in the shared state before the drop event goes out, not just by the end of the call. The fixture
 * supplies a real file and a folder, and each test decides when the state comes into being.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "shell/drop.hpp"
#include "app/state.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Records, at the moment each event is sent, which files the page may already open.
class RecordingApp : public FakeApp {
 public:
  bool emit(const std::string& event, const std::string& payload, std::string* error = nullptr) override {
    std::set<std::filesystem::path> allowed;
    // There is no state until one is managed, and the snapshot then stays empty. The set is copied
    // under its mutex, so later drops cannot change what was recorded.
    if (auto s = state()) {
      std::lock_guard lock(s->dropped_paths_m);
      allowed = s->dropped_paths;
    }
    seen.push_back({event, json::parse(payload), allowed});
    return FakeApp::emit(event, payload, error);
  }
  struct Seen {
    std::string event;
    json payload;
    std::set<std::filesystem::path> allowed;
  };
  std::vector<Seen> seen;
};

class DropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmp_.path() / "talk.wav";
    std::ofstream(file_) << "RIFF";
    std::filesystem::create_directory(tmp_.path() / "folder");
  }
  // Not called from SetUp, so that a test can send events while the app has no state yet.
  std::shared_ptr<AppState> make_state() {
    auto s = AppState::create(nullptr, nullptr, Settings{}, tmp_.path() / "data");
    app_.manage(s);
    return s;
  }

  // Declared before the app, so it is destroyed after it and the folder outlives whatever the app
  // still holds.
  TempDir tmp_;
  std::filesystem::path file_;
  RecordingApp app_;
};

TEST_F(DropTest, TheDroppedFileIsAllowedBeforeThePageHearsOfTheDrop) {
  auto state = make_state();
  shell::DropEvents drops(app_);
  // Names the same file by a detour through "folder/..", so the path as dropped and its canonical
  // form differ and the checks below can tell them apart.
  std::string via_link = (tmp_.path() / "folder" / ".." / "talk.wav").string();
  drops.enter({via_link}, 10, 20);
  drops.over(11, 21);
  drops.drop({via_link, (tmp_.path() / "folder").string(), (tmp_.path() / "missing.wav").string()}, 12, 22);

  ASSERT_EQ(app_.seen.size(), 3u);
  EXPECT_EQ(app_.seen[0].event, "drag:enter");
  // Dragging a file over the window grants nothing yet, even though its path was passed to enter.
  EXPECT_TRUE(app_.seen[0].allowed.empty());
  EXPECT_EQ(app_.seen[1].event, "drag:over");
  EXPECT_EQ(app_.seen[1].payload, json({{"position", {{"x", 11.0}, {"y", 21.0}}}}));
  EXPECT_EQ(app_.seen[2].event, "drag:drop");
  // Only the regular file, in its canonical form; the folder and the missing file are not remembered.
  EXPECT_EQ(app_.seen[2].allowed, (std::set<std::filesystem::path>{std::filesystem::canonical(file_)}));
  // The page gets the paths as they were dropped.
  EXPECT_EQ(app_.seen[2].payload["paths"].size(), 3u);
  EXPECT_EQ(app_.seen[2].payload["paths"][0], via_link);
  EXPECT_EQ(app_.seen[2].payload["position"], json({{"x", 12.0}, {"y", 22.0}}));
}

TEST_F(DropTest, DroppingTheSameFileTwiceKeepsOneEntry) {
  auto state = make_state();
  shell::DropEvents drops(app_);
  drops.drop({file_.string()}, 0, 0);
  drops.drop({file_.string()}, 0, 0);
  EXPECT_EQ(state->dropped_paths.size(), 1u);
}

TEST_F(DropTest, BeforeStartUpIsDoneDropsAreNotRemembered) {
  shell::DropEvents drops(app_);
  drops.drop({file_.string()}, 0, 0);
  ASSERT_EQ(app_.seen.size(), 1u);
  EXPECT_EQ(app_.seen[0].event, "drag:drop");
  // Made only after the drop, so an empty set shows that the earlier path was not kept back and
  // added later.
  auto state = make_state();
  EXPECT_TRUE(state->dropped_paths.empty());
}

TEST_F(DropTest, LeaveHasNoPayload) {
  shell::DropEvents drops(app_);
  drops.leave();
  ASSERT_EQ(app_.seen.size(), 1u);
  EXPECT_EQ(app_.seen[0].event, "drag:leave");
  EXPECT_TRUE(app_.seen[0].payload.is_null());
}

}  // namespace
