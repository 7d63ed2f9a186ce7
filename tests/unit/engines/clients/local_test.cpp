// The local client against the stand-in whisper-server executable, and the two front doors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio/files.hpp"
#include "platform/process.hpp"
#include "app/state.hpp"
#include "support/cloud_standin.hpp"
#include "support/fake_whisper.hpp"
#include "support/temp_dir.hpp"
#include "engines/whisper.hpp"
#include "engines/server.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using support::FakeWhisper;
const std::string& kToken = support::kFakeWhisperToken;


// Samples are interleaved, so the ramp runs across the channels: it climbs from -4,000 to 3,960 in
// steps of 40 and starts again after 200 samples.
std::vector<std::uint8_t> wav(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
  std::vector<std::int16_t> samples(frames * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 200) * 40 - 4000);
  auto w = audio::WavWriter::create(channels, rate);
  for (auto s : samples) (void)w->write_sample(s);
  return *w->finalize();
}

// The state starts without a server. A test creates a FakeWhisper and publishes its endpoint into
// the state, where the client looks it up; without that step a request fails before anything is
// sent.
class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    // Language and prompt from here reach requests made through transcribe_text. The verbose form
    // takes just the prompt from here, and plain() passes its own values for both.
    s.language = "auto";
    s.prompt = "Glossary: Vocarra";
    state_ = AppState::create(nullptr, nullptr, s, dir_.path());
  }

  // The default bytes are three letters and not audio, as this client passes on what it gets
  // without looking inside.
  std::expected<std::string, std::string> plain(std::string language = "en",
                                                std::optional<std::string> prompt = std::nullopt,
                                                std::vector<std::uint8_t> bytes = {'R', 'A', 'W'}) {
    return whisper::transcribe_local(*state_, std::move(bytes), "audio.wav", "audio/wav", language, prompt);
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
};

TEST_F(LocalTest, PlainRequestSendsEveryFieldInOrderAndCollapsesTheReply) {
  // The reply is split into lines, each is trimmed, empty ones are dropped and the rest are joined
  // with one space. The two spaces inside "second  line" are within a line and stay.
  FakeWhisper fake(dir_.path(), {{"inference", {{{"body", "  first line \r\n\n\tsecond  line\t\n\n"}}}}});
  fake.publish(*state_);
  auto r = plain("auto", "Names: Ada");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "first line second  line");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["authorized"].get<bool>());
  // The order is not that of the cloud client: language comes before temperature, and there is no
  // model field.
  EXPECT_EQ(FakeWhisper::names(reqs[0]),
            (std::vector<std::string>{"file", "response_format", "language", "temperature", "prompt"}));
  const auto& f = reqs[0]["fields"];
  EXPECT_EQ(f[0]["filename"], "audio.wav");
  EXPECT_EQ(f[0]["content_type"], "audio/wav");
  EXPECT_EQ(f[0]["size"], 3);
  EXPECT_EQ(f[1]["value"], "text");
  EXPECT_EQ(f[2]["value"], "auto");  // the local server gets "auto" as it is
  EXPECT_EQ(f[3]["value"], "0.0");
  EXPECT_EQ(f[4]["value"], "Names: Ada");
}

// The cloud client leaves out an empty language; here the field is sent whatever its value, and
// just the prompt is optional.
TEST_F(LocalTest, EmptyLanguageIsSentAndEmptyPromptIsNot) {
  FakeWhisper fake(dir_.path(), json::object());
  fake.publish(*state_);
  ASSERT_TRUE(plain("", ""));
  ASSERT_TRUE(plain("de", std::nullopt));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(FakeWhisper::names(q), (std::vector<std::string>{"file", "response_format", "language", "temperature"}));
  }
  EXPECT_EQ(reqs[0]["fields"][2]["value"], "");
  EXPECT_EQ(reqs[1]["fields"][2]["value"], "de");
}

TEST_F(LocalTest, FailuresOfTheServerBecomeTheirTexts) {
  // The replies are used up in this order, one for each call, so the four checks below must keep
  // the same order.
  FakeWhisper fake(dir_.path(), {{"inference",
                                  {{{"status", 500}, {"body", "model crashed"}},
                                   {{"status", 404}, {"body", ""}},
                                   // A failed inference answered with 200 and an error object is a failure.
                                   {{"error", "failed to read the audio data"}},
                                   {{"status", 599}, {"body", "odd"}}}}});
  fake.publish(*state_);
  EXPECT_EQ(plain().error(), "whisper returned 500 Internal Server Error: model crashed");
  EXPECT_EQ(plain().error(), "whisper returned 404 Not Found: ");
  EXPECT_EQ(plain().error(), R"(whisper returned 200 OK: {"error":"failed to read the audio data"})");
  EXPECT_EQ(plain().error(), "whisper returned 599 <unknown status code>: odd");
}

TEST_F(LocalTest, WrongTokenIsRefusedByTheServer) {
  FakeWhisper fake(dir_.path(), json::object());
  // The published endpoint carries a token other than the server's own. The client sends what the
  // state holds, and the refusal comes back as an ordinary error status.
  fake.publish(*state_, std::string(64, 'b'));
  auto r = plain();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("whisper returned 401 Unauthorized: ")) << r.error();
}

TEST_F(LocalTest, NoServerAndUnreachableServer) {
  auto none = plain();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The local Whisper engine isn't running");

  // An endpoint nobody listens on any more (the server died after its port line).
  {
    // Endpoint and ready flag have separate locks. Each is taken in its own scope, so the two are
    // never held together here.
    std::unique_lock lock(state_->server_endpoint_m);
    state_->server_endpoint = ServerEndpoint{kToken, static_cast<std::uint16_t>(standin::unused_port())};
  }
  {
    std::lock_guard lock(state_->server_ready_m);
    state_->server_ready = true;
  }
  auto gone = plain();
  ASSERT_FALSE(gone);
  // Unlike a cloud failure, this one carries no CLOUD_UNREACHABLE mark.
  EXPECT_TRUE(gone.error().starts_with("whisper request failed: ")) << gone.error();
}

TEST_F(LocalTest, UnparsableMimeTypeIsRefused) {
  FakeWhisper fake(dir_.path(), json::object());
  fake.publish(*state_);
  // The line break would start a new header inside the multipart body, so the type is refused
  // while the request is being built and the server sees nothing.
  auto r = whisper::transcribe_local(*state_, {1, 2, 3}, "a.wav", "audio/wav\r\nX-Injected: 1", "en", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("multipart mime failed: ")) << r.error();
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LocalTest, LoopbackRequestsIgnoreAConfiguredProxy) {
  FakeWhisper fake(dir_.path(), json::object());
  fake.publish(*state_);
  // Nothing listens on this port, so a client that used the proxy would fail. The no_proxy
  // variables are removed below because they could exempt the loopback address and let the test
  // pass for the wrong reason.
  std::string proxy = "http://127.0.0.1:" + std::to_string(standin::unused_port());
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(var, proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = plain();
  // Cleared before the assertion, which may leave the test early; the variables belong to the
  // process and would affect later tests.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(var);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(LocalTest, TheLocalServerHasNoSizeLimit) {
  FakeWhisper fake(dir_.path(), json::object());
  fake.publish(*state_);
  // The same size that the cloud client refuses as one byte too many.
  auto r = plain("en", std::nullopt, std::vector<std::uint8_t>(25'000'001, 0x55));
  ASSERT_TRUE(r) << r.error();
  // Without a scripted reply the fake server describes what it received, so the byte count shows
  // that the whole body arrived.
  EXPECT_EQ(*r, "audio format=unknown bytes=25000001");
}

TEST_F(LocalTest, VerboseRequestMapsSegmentsWithoutWords) {
  json verbose_reply = {{"duration", 2.5},
                        {"segments",
                         {{{"start", 0.0}, {"end", 1.2344}, {"text", "  Hello "}, {"words", json::array()}},
                          {{"start", 1.2344}, {"end", 2.5}, {"text", " "}}}}};
  // Two replies are queued: the first call gets the segments and the second, at the end of the
  // test, gets the body that is not JSON.
  FakeWhisper fake(dir_.path(), {{"inference", {{{"json", verbose_reply}}, {{"body", "not json"}}}}});
  fake.publish(*state_);
  auto r = whisper::transcribe_verbose(*state_, {1, 2, 3}, "clip.wav", "audio/wav", "fr", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->engine, "local");
  EXPECT_EQ(r->duration_ms, 2'500u);
  ASSERT_EQ(r->segments.size(), 2u);  // a segment whose text becomes empty is kept
  // 1.2344 s are 1,234.4 ms, stored as 1,234. The same value closes this segment and opens the
  // next, so no gap appears between them.
  EXPECT_EQ(r->segments[0], (Segment{0, 1'234, "Hello", {}}));
  EXPECT_EQ(r->segments[1], (Segment{1'234, 2'500, "", {}}));

  auto q = fake.requests().at(0);
  // No timestamp fields are sent, unlike the cloud's verbose request; the segments come back with
  // empty word lists.
  EXPECT_EQ(FakeWhisper::names(q),
            (std::vector<std::string>{"file", "response_format", "language", "temperature", "prompt"}));
  EXPECT_EQ(q["fields"][1]["value"], "verbose_json");
  EXPECT_EQ(q["fields"][2]["value"], "fr");  // the caller's language, not the setting
  EXPECT_EQ(q["fields"][4]["value"], "Glossary: Vocarra");

  auto bad = whisper::transcribe_verbose(*state_, {1, 2, 3}, "clip.wav", "audio/wav", "fr", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("whisper verbose parse failed: ")) << bad.error();
}

// ---- front doors ----

class FrontDoorTest : public LocalTest {
 protected:
  // Drops the shared client's idle connection before the stand-in stops.
  void TearDown() override { point_cloud_at("http://127.0.0.1:" + std::to_string(standin::unused_port())); }
  // A missing key is nullopt, which is distinct from a blank one; the engine choice below treats
  // both as no key.
  void use_cloud(std::optional<std::string> key, std::string provider = "groq") {
    std::unique_lock lock(state_->settings_m);
    state_->settings.cloud_provider = std::move(provider);
    state_->settings.cloud_api_key = std::move(key);
  }
  // Changes the configuration of the whole process, so it also affects a client that was used by
  // an earlier test.
  void point_cloud_at(const std::string& base) {
    whisper::CloudConfig c;
    c.base_url = base;
    c.retry_second = 5ms;
    whisper::set_cloud_config(c);
  }
  standin::CloudStandIn cloud_;
};

TEST_F(FrontDoorTest, TextPicksTheEngineFromTheSettings) {
  FakeWhisper fake(dir_.path(), json::object());
  // Both engines can be reached during the test, so the text that comes back tells which one was
  // chosen.
  fake.publish(*state_);
  point_cloud_at(cloud_.base_url());
  cloud_.set_default({200, " from the cloud \n", "text/plain", {}, 0ms, false});

  struct Case {
    std::string provider;
    std::optional<std::string> key;
    bool cloud;
  };
  const Case cases[] = {
      {"groq", "gsk_key", true},
      {"groq", " \t", false},       // a blank key means the local engine
      {"groq", std::nullopt, false},
      {"Groq", "gsk_key", false},   // the provider is compared exactly
      {"none", "gsk_key", false},
  };
  for (const auto& c : cases) {
    use_cloud(c.key, c.provider);
    auto r = whisper::transcribe_text(*state_, {1, 2, 3, 4}, "note.mp3", "audio/mpeg");
    ASSERT_TRUE(r) << r.error();
    if (c.cloud) {
      EXPECT_EQ(*r, "from the cloud");
    } else {
      EXPECT_EQ(*r, "audio format=unknown bytes=4") << c.provider;
    }
  }
  // Of the five cases just the first may reach the cloud; a request sent there and then ignored
  // would show up in this count.
  EXPECT_EQ(cloud_.requests_to("/openai/v1/audio/transcriptions").size(), 1u);
  // The local request used the settings' language ("auto") and prompt.
  auto q = fake.requests().back();
  EXPECT_EQ(q["fields"][2]["value"], "auto");
  EXPECT_EQ(q["fields"][4]["value"], "Glossary: Vocarra");
}

TEST_F(FrontDoorTest, TextPreprocessesWavButKeepsNameAndType) {
  FakeWhisper fake(dir_.path(), json::object());
  fake.publish(*state_);
  // A tenth of a second of 44.1 kHz stereo. The audio is converted to 16 kHz mono, while the file
  // name, with its upper-case ending, and the given type go out unchanged.
  auto r = whisper::transcribe_text(*state_, wav(44'100, 2, 4'410), "memo.WAV", "audio/x-wav");
  ASSERT_TRUE(r) << r.error();
  auto file = fake.requests().at(0)["fields"][0];
  EXPECT_EQ(file["filename"], "memo.WAV");
  EXPECT_EQ(file["content_type"], "audio/x-wav");
  EXPECT_EQ(file["audio"]["rate"], 16'000);
  EXPECT_EQ(file["audio"]["channels"], 1);
}

TEST_F(FrontDoorTest, VerboseCloudWithoutAKeyNamesTheMissingKey) {
  // With the same settings transcribe_text falls back to the local engine. Here the caller asked
  // for the cloud, so the missing key is an error and no other engine is tried.
  use_cloud(std::nullopt);
  point_cloud_at(cloud_.base_url());
  auto r = whisper::transcribe_verbose(*state_, {1, 2, 3}, "clip.flac", "audio/flac", "en", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Groq API key is empty — set it in Settings.");
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
