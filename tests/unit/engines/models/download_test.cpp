// Model downloads against a file server on 127.0.0.1: progress, checksum, failures, cancel and the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "event_log.hpp"
#include "engines/model_catalog.hpp"
#include "models_env.hpp"
#include "engines/setup_download.hpp"
#include "engines/setup_status.hpp"
#include "app/state.hpp"
#include "support/download_server.hpp"

using namespace std::chrono_literals;

namespace {

// The fixed seed yields the same bytes in every run, so a failure can be repeated. Keeping the low
// 8 bits covers all byte values, including zero bytes and line breaks, which a transfer in text
// mode would damage.
std::string random_content(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Runs real downloads against a local server. The download settings and the model catalog are
// shared by the whole process, so SetUp replaces them and TearDown puts them back; two of these
// tests must not run at once in one process.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = setup::download_config();
    setup::DownloadConfig c = saved_config_;
    c.connect_timeout = 2'000ms;
    c.read_timeout = 5'000ms;
    setup::set_download_config(c);

    setup::ModelCatalog catalog;
    // The id also names the file: "held" is installed as held.bin and is written to
    // held.bin.partial until it is complete.
    auto row = [&](std::string id, std::string path, std::string digest) {
      RecommendedModel m;
      m.id = id;
      m.filename = id + ".bin";
      m.label = id;
      m.url = server_.url(path);
      m.sha256 = std::move(digest);
      catalog.rows.push_back(std::move(m));
    };
    const std::string good = server_.sha256();
    // path + 1 skips the slash, so "/file" is served under the id "file".
    for (const char* path : {"/file", "/nolength", "/slow", "/truncated", "/redirect", "/held", "/missing"}) {
      row(std::string(path + 1), path, good);
    }
    // The bytes arrive intact but the digest belongs to other text, so this row can fail only at
    // the checksum.
    row("wrong", "/file", standin::sha256_hex("other bytes"));
    setup::set_model_catalog(std::move(catalog));
    state_ = AppState::create(nullptr, nullptr, Settings{}, data_.path());
  }

  void TearDown() override {
    // Must come before the wait: a task still stuck on the held transfer could not finish and
    // would use up the 10 s.
    server_.release();
    // Every download task of this test ends before the next test swaps the catalog.
    rt::wait_idle(10s);
    setup::set_download_config(saved_config_);
    setup::set_model_catalog(setup::recommended_catalog());
  }

  // Starts a download and waits for its closing event. A refused start gives nullopt at once,
  // since no event would follow; callers assert on the result before they read it.
  std::optional<SentEvent> run(const std::string& id) {
    auto started = setup::download_model(app_, *state_, id);
    EXPECT_TRUE(started) << id << ": " << (started ? "" : started.error());
    if (!started) return std::nullopt;
    return app_.wait_end(id);
  }

  std::vector<SentEvent> progress(const std::string& id) {
    std::vector<SentEvent> out;
    for (auto& e : app_.of(id)) {
      if (e.name == "setup:download_progress") out.push_back(e);
    }
    return out;
  }

  bool registered(const std::string& id) { return state_->downloads->contains(id); }

  // Declared first and therefore destroyed last, after the state and the event log.
  standin::DownloadServer server_{random_content(300'000)};
  ModelsHome home_;
  TempDir data_;
  EventLog app_;
  std::shared_ptr<AppState> state_;
  setup::DownloadConfig saved_config_;
};

TEST_F(DownloadTest, CompletesVerifiedWithAFinalProgressEvent) {
  auto end = run("file");
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "setup:download_complete") << end->payload.dump();
  EXPECT_EQ(end->payload, (nlohmann::json{{"id", "file"}, {"installed_path", home_.model("file.bin").string()}}));
  EXPECT_EQ(read_file(home_.model("file.bin")), server_.content());
  EXPECT_FALSE(std::filesystem::exists(home_.model("file.bin.partial")));
  EXPECT_FALSE(registered("file"));

  // Done well within 250 ms: only the final progress event, then the completion.
  auto events = app_.of("file");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "setup:download_progress");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"id", "file"}, {"downloaded", 300'000}, {"total", 300'000}}));
  EXPECT_EQ(setup::list_models().size(), 1u);
}

// Ten chunks 100 ms apart take about 900 ms, which leaves room for about three events at 250 ms
// spacing plus the final one. The bounds of 3 and 6 allow for a slow machine.
TEST_F(DownloadTest, ProgressComesAtMostEveryQuarterSecond) {
  server_.slow_chunks = 10;
  server_.slow_interval = 100ms;
  auto end = run("slow");
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "setup:download_complete") << end->payload.dump();
  auto p = progress("slow");
  ASSERT_GE(p.size(), 3u) << "about 900 ms of transfer gives intermediate events";
  EXPECT_LE(p.size(), 6u);
  // The last event is left out because it is sent on completion, however soon after the one
  // before. 240 ms instead of 250 leaves some slack for timing.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    EXPECT_GE(p[i].at - p[i - 1].at, 240ms) << "event " << i;
    EXPECT_GT(p[i].payload["downloaded"].get<std::uint64_t>(), p[i - 1].payload["downloaded"].get<std::uint64_t>());
    EXPECT_EQ(p[i].payload["total"], 300'000);
  }
  EXPECT_EQ(p.back().payload["downloaded"], 300'000);
}

// When the server gives no length, the total is unknown during the transfer. The final event fills
// it with the number of bytes received, so its two figures agree.
TEST_F(DownloadTest, WithoutALengthTheTotalIsNullUntilTheEnd) {
  server_.slow_chunks = 1;
  auto end = run("nolength");
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "setup:download_complete") << end->payload.dump();
  auto p = progress("nolength");
  ASSERT_FALSE(p.empty());
  for (std::size_t i = 0; i + 1 < p.size(); ++i) EXPECT_TRUE(p[i].payload["total"].is_null());
  EXPECT_EQ(p.back().payload["total"], 300'000);
  EXPECT_EQ(p.back().payload["downloaded"], 300'000);
}

TEST_F(DownloadTest, FollowsRedirects) {
  auto end = run("redirect");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "setup:download_complete") << end->payload.dump();
  // The hit on the target shows that the bytes came through the redirect.
  EXPECT_EQ(server_.hits("/file"), 1);
}

// The new bytes go to the partial file and replace the model only after the digest matches, so a
// bad download cannot damage a copy that already works.
TEST_F(DownloadTest, AChecksumMismatchDiscardsTheFileAndKeepsAnEarlierCopy) {
  home_.touch("wrong.bin", "the earlier copy");
  auto end = run("wrong");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "setup:download_error");
  EXPECT_EQ(end->payload, (nlohmann::json{{"id", "wrong"}, {"error", std::string(setup::kChecksumMismatch)}}));
  EXPECT_FALSE(std::filesystem::exists(home_.model("wrong.bin.partial")));
  EXPECT_EQ(read_file(home_.model("wrong.bin")), "the earlier copy");
  EXPECT_FALSE(registered("wrong"));
}

TEST_F(DownloadTest, TransferFailuresAreReported) {
  auto truncated = run("truncated");
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->name, "setup:download_error");
  EXPECT_TRUE(truncated->payload["error"].get<std::string>().starts_with("download chunk failed: "))
      << truncated->payload.dump();
  EXPECT_FALSE(std::filesystem::exists(home_.model("truncated.bin")));

  auto missing = run("missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->payload["error"], "download returned HTTP 404");
  EXPECT_FALSE(std::filesystem::exists(home_.model("missing.bin.partial")));
}

TEST_F(DownloadTest, FileSystemConflictsAreReported) {
  // The models folder's place is taken by a file.
  {
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // download starts. It is removed afterwards because the later cases need a real folder there.
    std::ofstream(home_.models()) << "not a folder";
    auto end = run("file");
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->payload["error"].get<std::string>().starts_with("create models dir: ")) << end->payload.dump();
    std::filesystem::remove(home_.models());
  }
  // A folder where the partial file should be.
  std::filesystem::create_directories(home_.model("redirect.bin.partial"));
  auto partial = run("redirect");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->payload["error"],
            "create " + home_.model("redirect.bin.partial").string() + " failed: Is a directory");

  // A non-empty folder where the model should go: the rename fails and the partial file goes.
  std::filesystem::create_directories(home_.model("nolength.bin") / "inside");
  // The transfer and the checksum succeed here, so the failure comes from the very last step.
  auto rename = run("nolength");
  ASSERT_TRUE(rename);
  EXPECT_TRUE(rename->payload["error"].get<std::string>().starts_with(
      "rename " + home_.model("nolength.bin.partial").string() + " -> " + home_.model("nolength.bin").string() +
      " failed: "))
      << rename->payload.dump();
  EXPECT_FALSE(std::filesystem::exists(home_.model("nolength.bin.partial")));
}

TEST_F(DownloadTest, RefusedBeforeAnyTask) {
  auto unknown = setup::download_model(app_, *state_, "huge");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown model id: huge");
  EXPECT_FALSE(registered("huge"));
  // Gives a wrongly started task time to show itself as a request or an event.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.hits("/file"), 0);
  EXPECT_TRUE(app_.sent().empty());
}

TEST_F(DownloadTest, OneDownloadPerIdAndCancelStopsItSilently) {
  // The id is registered before the call returns, so the second call is refused without any
  // waiting.
  ASSERT_TRUE(setup::download_model(app_, *state_, "held"));
  auto again = setup::download_model(app_, *state_, "held");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already downloading");
  // Waits until the request has reached the server, so that the cancel below hits a running
  // transfer and not a task that has yet to begin.
  ASSERT_TRUE(server_.wait_for_hit("/held", 5s));
  EXPECT_TRUE(registered("held"));

  // Another model downloads at the same time.
  auto other = run("file");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name, "setup:download_complete");

  // The entry and the partial file are gone as soon as the call returns. The server is released
  // only afterwards, and the wait for idle lets a late event or file appear before the checks.
  EXPECT_TRUE(setup::cancel_model_download(*state_, "held"));
  EXPECT_FALSE(registered("held"));
  EXPECT_FALSE(std::filesystem::exists(home_.model("held.bin.partial")));
  server_.release();
  rt::wait_idle(10s);
  EXPECT_TRUE(app_.of("held").empty()) << "a cancelled download sends nothing";
  EXPECT_FALSE(std::filesystem::exists(home_.model("held.bin")));

  // The id is free again.
  auto end = run("held");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "setup:download_complete");
}

// With no running download to own it, the partial file is left alone. A known but idle id and an
// unknown id both give false.
TEST_F(DownloadTest, CancellingAnIdleIdDeletesNothing) {
  home_.touch("file.bin.partial", "someone's bytes");
  EXPECT_FALSE(setup::cancel_model_download(*state_, "file"));
  EXPECT_FALSE(setup::cancel_model_download(*state_, "huge"));
  EXPECT_TRUE(std::filesystem::exists(home_.model("file.bin.partial")));
}

// Entries carry a serial so that a download that ends late cannot remove the entry of its
// successor. The test puts the newer entry in by hand and calls the worker directly, so the older
// download has ended when the call returns.
TEST_F(DownloadTest, AFinishedDownloadRemovesOnlyItsOwnEntry) {
  auto registry = state_->downloads;
  {
    std::lock_guard lock(registry->m);
    registry->running["file"] = DownloadRegistry::Entry{7, {}};
  }
  // An older download (serial 6) of the same model ends: the newer entry stays.
  setup::run_model_download(app_, registry, "file", server_.url("/file"), "file.bin", server_.sha256(),
                            home_.models(), 6, {});
  EXPECT_TRUE(registered("file"));
  ASSERT_TRUE(app_.wait_end("file", 1s));
  EXPECT_FALSE(registry->remove_if_current("file", 6));
  EXPECT_TRUE(registry->remove_if_current("file", 7));

  // A cancelled one sends nothing and leaves a newer entry alone as well.
  {
    std::lock_guard lock(registry->m);
    registry->running["redirect"] = DownloadRegistry::Entry{9, {}};
  }
  std::stop_source stop;
  // The stop is requested before the worker starts, so it meets a token that is already set.
  stop.request_stop();
  setup::run_model_download(app_, registry, "redirect", server_.url("/redirect"), "redirect.bin", server_.sha256(),
                            home_.models(), 8, stop.get_token());
  EXPECT_TRUE(registered("redirect"));
  EXPECT_TRUE(app_.of("redirect").empty());
}

// finish_download compares the two digests it is given and does not hash the file: the made-up
// digest of 64 letters is accepted for "bytes". On a match the rename replaces an older model; on
// a mismatch the partial file is deleted.
TEST(FinishDownload, ComparesThenRenames) {
  TempDir dir;
  auto partial = dir / "m.bin.partial";
  auto final_path = dir / "m.bin";
  std::ofstream(partial) << "bytes";
  auto bad = setup::finish_download(partial, final_path, std::string(64, 'a'), std::string(64, 'b'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), setup::kChecksumMismatch);
  EXPECT_FALSE(std::filesystem::exists(partial));

  std::ofstream(partial) << "bytes";
  std::ofstream(final_path) << "old";
  ASSERT_TRUE(setup::finish_download(partial, final_path, std::string(64, 'a'), std::string(64, 'a')));
  EXPECT_EQ(read_file(final_path), "bytes");
  EXPECT_FALSE(std::filesystem::exists(partial));

  // An empty expected digest never matches: a row without a digest cannot be installed.
  std::ofstream(partial) << "bytes";
  EXPECT_FALSE(setup::finish_download(partial, final_path, std::string(64, 'a'), ""));
}

}  // namespace
