// The cloud client against a stand-in of the API on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "platform/log.hpp"
#include "app/state.hpp"
#include "support/cloud_standin.hpp"
#include "support/temp_dir.hpp"
#include "engines/whisper.hpp"

using namespace std::chrono_literals;

namespace {

// Counting by this path leaves out other requests, such as the warm-up's HEAD on "/".
constexpr const char* kTranscriptions = "/openai/v1/audio/transcriptions";

// The values run 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 steps give every byte value,
// zero and line breaks included, so an upload handled as text would not compare equal.
std::vector<std::uint8_t> audio_bytes(std::size_t n = 5'000) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Times are in seconds and the texts have outer spaces, to be converted and trimmed. The word
// "late" starts at 2.6, after the last segment has ended at 2.5.
const char* kVerboseReply = R"({"task":"transcribe","language":"en","duration":2.5,"text":"Hello world",
  "segments":[{"id":0,"start":0.0,"end":1.3,"text":" Hello "},{"id":1,"start":1.3,"end":2.5,"text":" world"}],
  "words":[{"word":"Hello","start":0.1,"end":0.5},{"word":"world","start":1.4,"end":2.0},
           {"word":"late","start":2.6,"end":2.8}]})";

standin::Reply reply(int status, std::string body, std::string type = "text/plain") {
  standin::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// The header value is a string, so tests can also send forms that are not plain whole numbers.
standin::Reply rate_limited(std::string body, std::optional<std::string> retry_after = std::nullopt) {
  standin::Reply r = reply(429, std::move(body));
  if (retry_after) r.headers.push_back({"Retry-After", *retry_after});
  return r;
}

// The cloud configuration is shared by the whole process and not held in the state. Each test
// therefore points it at its own server before sending, and TearDown points it elsewhere while
// that server still exists.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    point_at(server_.base_url());
    Settings s;
    s.cloud_provider = "groq";
    s.cloud_api_key = "gsk_test_key";
    // Used by the verbose form, which reads key and prompt from the state; the plain form takes
    // both as arguments.
    s.prompt = "Names: Ada";
    state_ = AppState::create(nullptr, nullptr, s, dir_.path());
  }
  // Moves the shared client to a port without a listener, so no idle connection to this test's
  // server is carried into the next test.
  void TearDown() override { point_at("http://127.0.0.1:" + std::to_string(standin::unused_port())); }

  // One "second" of retry waiting lasts retry_second in real time. With 5 ms a wait logged as 30 s
  // takes 150 ms, while the log keeps the nominal figure.
  void point_at(const std::string& base, std::chrono::milliseconds total = 5'000ms,
                std::chrono::milliseconds retry_second = 5ms) {
    whisper::CloudConfig c;
    c.base_url = base;
    c.connect_timeout = 2'000ms;
    c.request_timeout = total;
    c.retry_second = retry_second;
    whisper::set_cloud_config(c);
  }

  // Calls the client directly with its key, so the engine choice in the settings plays no part.
  std::expected<std::string, std::string> plain(std::string language = "en",
                                                std::optional<std::string> prompt = std::nullopt,
                                                std::string key = "gsk_test_key") {
    return whisper::transcribe_groq(key, audio_bytes(), "part.flac", "audio/flac", language, prompt);
  }

  // The last argument selects the cloud; with false the same function goes to the local server.
  std::expected<whisper::VerboseTranscription, std::string> verbose(std::string language = "en") {
    return whisper::transcribe_verbose(*state_, audio_bytes(), "clip.mp3", "audio/mpeg", language, true);
  }

  standin::CloudStandIn server_;
  TempDir dir_;
  std::shared_ptr<AppState> state_;
};

TEST_F(CloudTest, PlainUploadSendsTheFieldsInOrderAndTrimsTheReply) {
  server_.set_default(reply(200, "  Hello there.\nSecond line. \n"));
  diag::Capture log;
  auto r = plain("en", "Names: Ada");
  ASSERT_TRUE(r) << r.error();
  // White space is trimmed at both ends while the inner line break stays, unlike the local client,
  // which joins the lines.
  EXPECT_EQ(*r, "Hello there.\nSecond line.");

  auto reqs = server_.requests_to(kTranscriptions);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.header("authorization"), "Bearer gsk_test_key");
  // The whole list is compared, so an extra, missing or reordered field fails the test.
  EXPECT_EQ(q.field_names(),
            (std::vector<std::string>{"file", "model", "response_format", "temperature", "language", "prompt"}));
  EXPECT_EQ(q.field("file")->filename, "part.flac");
  EXPECT_EQ(q.field("file")->content_type, "audio/flac");
  EXPECT_EQ(q.field("file")->content, as_text(audio_bytes()));
  EXPECT_EQ(q.field("model")->content, "whisper-large-v3-turbo");
  EXPECT_EQ(q.field("response_format")->content, "text");
  EXPECT_EQ(q.field("temperature")->content, "0.0");
  EXPECT_EQ(q.field("language")->content, "en");
  EXPECT_EQ(q.field("prompt")->content, "Names: Ada");
  // 5,000 bytes / 1,024 are 4.88, logged as 4: the size is rounded down.
  EXPECT_EQ(log.count("[groq] 4 KB answered in "), 1u);
}

TEST_F(CloudTest, LanguageAndPromptAreLeftOutWhenAutoOrEmpty) {
  struct Case {
    std::string language;
    std::optional<std::string> prompt;
    std::vector<std::string> fields;
  };
  const std::vector<std::string> base = {"file", "model", "response_format", "temperature"};
  // Works on a copy, so the four common fields stay unchanged from case to case.
  auto with = [&](std::vector<std::string> extra) {
    auto v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // The match with "auto" is exact: "Auto" is sent as if it were a language. Language and prompt
  // are left out independently of each other.
  const Case cases[] = {
      {"auto", std::nullopt, with({})},
      {"", "", with({})},
      {"Auto", std::nullopt, with({"language"})},
      {"de", "", with({"language"})},
      {"auto", "Glossary", with({"prompt"})},
  };
  for (const auto& c : cases) {
    // The server keeps the requests of earlier cases, so the check is for one more than before.
    auto before = server_.requests_to(kTranscriptions).size();
    ASSERT_TRUE(plain(c.language, c.prompt)) << c.language;
    auto reqs = server_.requests_to(kTranscriptions);
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().field_names(), c.fields) << "language '" << c.language << "'";
  }
}

TEST_F(CloudTest, VerboseUploadMapsSegmentsAndAssignsWords) {
  server_.set_default(reply(200, kVerboseReply, "application/json"));
  diag::Capture log;
  auto r = verbose("auto");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->engine, "groq");
  // Seconds become whole milliseconds: 2.5 gives 2,500 here, and the word at 0.1 to 0.5 below
  // becomes 100 to 500.
  EXPECT_EQ(r->duration_ms, 2'500u);
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[0].text, "Hello");
  EXPECT_EQ(r->segments[0].end_ms, 1'300u);
  ASSERT_EQ(r->segments[0].words.size(), 1u);
  EXPECT_EQ(r->segments[0].words[0], (Word{100, 500, "Hello"}));
  ASSERT_EQ(r->segments[1].words.size(), 1u);  // "late" lies in no segment
  EXPECT_EQ(r->segments[1].words[0].text, "world");

  auto q = server_.requests_to(kTranscriptions).back();
  EXPECT_EQ(q.field_names(), (std::vector<std::string>{"file", "model", "response_format", "temperature",
                                                       "timestamp_granularities[]", "timestamp_granularities[]",
                                                       "prompt"}));
  // Fields are read by position because two of them share the name "timestamp_granularities[]",
  // and a lookup by name could not tell them apart.
  EXPECT_EQ(q.fields[2].content, "verbose_json");
  EXPECT_EQ(q.fields[4].content, "segment");
  EXPECT_EQ(q.fields[5].content, "word");
  EXPECT_EQ(q.field("prompt")->content, "Names: Ada");  // from the settings
  EXPECT_EQ(log.count("answered in"), 0u);              // only the plain form logs it
}

TEST_F(CloudTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string key;
    std::size_t bytes;
    std::string error_start;
  };
  // Three checks come before sending: a key that is blank after trimming, a key with a control
  // character (0x7f counts as one), and a file over 25,000,000 bytes. The last case is one byte
  // over, which still prints as 25.0 MB.
  const Case cases[] = {
      {"", 10, "Groq API key is empty — set it in Settings."},
      {" \t\n", 10, "Groq API key is empty — set it in Settings."},
      // A key with a control character would split the request's headers: never sent.
      {"gsk_abc\r\nX-Injected: 1", 10, "Groq request failed: "},
      {"gsk_abc\x7f", 10, "Groq request failed: "},
      {"gsk_ok", 25'000'001, "Too long for Groq: this file is 25.0 MB"},
  };
  for (const auto& c : cases) {
    auto r = whisper::transcribe_groq(c.key, audio_bytes(c.bytes), "a.flac", "audio/flac", "en", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // An error text may end up on screen or in a log, so the part of the key before the bad
    // character must not appear in it either.
    EXPECT_EQ(r.error().find("gsk_abc"), std::string::npos) << "the key must not be quoted";
  }
  // Checked after the loop, so it covers all the cases at once.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CloudTest, RateLimitRetriesTwiceThenGivesUp) {
  // Three replies match the limit of three attempts, the first one and two retries. Their
  // different bodies show that the error quotes the last.
  server_.script({rate_limited("first"), rate_limited("second"), rate_limited("third")});
  diag::Capture log;
  auto r = plain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Groq rate limit hit (after retries): third");
  EXPECT_EQ(server_.requests_to(kTranscriptions).size(), 3u);
  // No usable Retry-After: 2 s after the first 429, 4 s after the second.
  EXPECT_EQ(log.count("[groq] 429 rate limited — retrying in 2s (attempt 1/3)"), 1u);
  EXPECT_EQ(log.count("[groq] 429 rate limited — retrying in 4s (attempt 2/3)"), 1u);
  // The "answered" line is written for the final reply alone, even when that is a 429; the two
  // retried replies have their own lines.
  EXPECT_EQ(log.count("answered in"), 1u);
}

TEST_F(CloudTest, RateLimitHonoursRetryAfterUpToThirtySeconds) {
  struct Case {
    std::string retry_after;
    bool retried;
    std::string logged;
  };
  // 30 is the longest wait accepted; 31 ends the request at once instead of waiting a shorter
  // time. "+7" is read as 7, and "1.5" leads to 2 s, the same wait as with no header after a first
  // 429.
  const Case cases[] = {
      {"7", true, "retrying in 7s (attempt 1/3)"},
      {"+7", true, "retrying in 7s (attempt 1/3)"},
      {"0", true, "retrying in 0s (attempt 1/3)"},
      {"1.5", true, "retrying in 2s (attempt 1/3)"},
      {"30", true, "retrying in 30s (attempt 1/3)"},
      {"31", false, ""},
  };
  for (const auto& c : cases) {
    server_.script({rate_limited("busy", c.retry_after), reply(200, "done")});
    auto before = server_.requests_to(kTranscriptions).size();
    diag::Capture log;
    auto r = plain();
    auto sent = server_.requests_to(kTranscriptions).size() - before;
    if (c.retried) {
      ASSERT_TRUE(r) << c.retry_after << ": " << r.error();
      EXPECT_EQ(*r, "done");
      EXPECT_EQ(sent, 2u);
      EXPECT_EQ(log.count(c.logged), 1u) << c.retry_after;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Groq rate limit hit (after retries): busy");
      EXPECT_EQ(sent, 1u);
      EXPECT_EQ(log.count("retrying"), 0u);
      EXPECT_EQ(log.count("answered in"), 1u);  // still written for the final reply
      // With "31" the client never asks for the second reply, so "done" is taken out of the queue.
      server_.script({});
    }
  }
}

TEST_F(CloudTest, CancellingDuringARetryWaitEndsTheRequest) {
  // Here a retry second is a real one, so the wait lasts 20 s and a stop after 100 ms falls well
  // inside it.
  point_at(server_.base_url(), 5'000ms, 1'000ms);
  server_.script({rate_limited("busy", "20")});
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r = whisper::transcribe_groq("gsk_k", audio_bytes(), "a.flac", "audio/flac", "en", std::nullopt,
                                    stop.get_token());
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  // A cancelled request does not get the CLOUD_UNREACHABLE mark, as the network is not to blame.
  EXPECT_EQ(r.error(), "Groq request failed: request cancelled");
  EXPECT_EQ(server_.requests_to(kTranscriptions).size(), 1u);
}

TEST_F(CloudTest, ErrorStatusesBecomeTheirTexts) {
  struct Case {
    standin::Reply reply;
    std::string error;
  };
  // A 403 counts as a blocked network whatever its body says. For a 500 the body decides, in any
  // letter case: "access denied" with "network" is a block, "network" alone is an ordinary error.
  // A status without a standard name, such as 599, gets a placeholder.
  const Case cases[] = {
      {reply(401, "{\"error\":\"invalid key\"}"), "Groq returned 401 — check your API key in Settings."},
      {reply(413, "too big"), "Too long for Groq: Groq accepts up to 25 MB. Switch to the local engine to transcribe it."},
      {reply(403, "nope"), "CLOUD_UNREACHABLE: Groq blocked this network (403 Forbidden)"},
      {reply(500, "ACCESS DENIED BY NETWORK FILTER"),
       "CLOUD_UNREACHABLE: Groq blocked this network (500 Internal Server Error)"},
      {reply(500, "network glitch"), "Groq returned 500 Internal Server Error: network glitch"},
      {reply(599, "odd"), "Groq returned 599 <unknown status code>: odd"},
  };
  for (const auto& c : cases) {
    server_.script({c.reply});
    auto r = plain();
    ASSERT_FALSE(r) << c.reply.status;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(CloudTest, BlockedNetworkIsDetectedOnlyOnBodiesThatAreNotTranscripts) {
  // A dictation may say these words; only a web page or a body that is not a transcript is a block page.
  server_.script({reply(200, "The guard said access denied to the network.")});
  auto spoken = plain();
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ(*spoken, "The guard said access denied to the network.");

  // The same words count as a block page once the reply is typed as HTML.
  server_.script({reply(200, "<html><body>Access Denied: network policy</body></html>", "text/html")});
  auto page = plain();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "CLOUD_UNREACHABLE: Groq blocked this network");

  // Labelled as plain text, yet it begins like an HTML page, so the body is looked at as well as
  // the content type.
  server_.script({reply(200, "<!DOCTYPE html><p>Access denied by network admin", "text/plain")});
  EXPECT_EQ(plain().error(), "CLOUD_UNREACHABLE: Groq blocked this network");

  server_.script({reply(200, "Access denied by your network administrator.", "text/html")});
  auto v = verbose();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "CLOUD_UNREACHABLE: Groq blocked this network");

  // The body parses as a verbose transcript, so the words inside a segment are taken as speech.
  server_.script({reply(200, R"({"duration":1.0,"segments":[{"start":0,"end":1,"text":"access denied, network down"}]})",
                        "application/json")});
  auto transcript = verbose();
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->segments.at(0).text, "access denied, network down");
}

TEST_F(CloudTest, BadVerboseBodyAndCutBodies) {
  // Not JSON, but without the words of a block page, so it is reported as a parse failure.
  server_.script({reply(200, "not json at all")});
  auto v = verbose();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("Groq verbose parse failed: ")) << v.error();

  standin::Reply cut = reply(200, "partial transcript");
  // The status arrives and the body breaks off. A partial text is not returned as if it were
  // complete, and the API is not marked unreachable, since it did answer.
  cut.cut_body = true;
  server_.script({cut});
  auto r = plain();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Groq response read failed: ")) << r.error();

  // An error reply whose body cannot be read is reported with an empty body.
  standin::Reply cut_error = reply(502, "gateway");
  cut_error.cut_body = true;
  server_.script({cut_error});
  EXPECT_EQ(plain().error(), "Groq returned 502 Bad Gateway: ");
}

// Covers three ways to get no reply: nobody listens, the connection is accepted and dropped, or
// the answer takes too long. All end with the same mark, which separates them from errors the API
// itself returned.
TEST_F(CloudTest, UnreachableApiIsMarked) {
  diag::Capture log;
  point_at("http://127.0.0.1:" + std::to_string(standin::unused_port()));
  auto down = plain();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("CLOUD_UNREACHABLE: Groq request failed (")) << down.error();

  standin::DroppingListener dropping;
  point_at(dropping.base_url());
  auto dropped = plain();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("CLOUD_UNREACHABLE: Groq request failed (")) << dropped.error();
  // A lower bound, as a dropped connection may be tried again; it proves that the listener was
  // reached at all.
  EXPECT_GE(dropping.accepted(), 1);

  // The limit of 300 ms is a tenth of the reply's 3,000 ms delay, so the timeout comes first by a
  // wide margin.
  point_at(server_.base_url(), 300ms);
  standin::Reply slow = reply(200, "late");
  slow.delay = 3'000ms;
  server_.script({slow});
  auto timed_out = plain();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("CLOUD_UNREACHABLE: Groq request failed (")) << timed_out.error();
  server_.release();

  EXPECT_EQ(log.count("[groq]"), 0u) << "a request that got no reply writes no log line";
}

TEST_F(CloudTest, WarmUpOpensTheConnectionTheUploadReuses) {
  whisper::warm_up_groq();
  ASSERT_TRUE(plain());
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(reqs[0].header("authorization"), "");
  EXPECT_EQ(reqs[1].method, "POST");
  // The client's port, as the server sees it, belongs to one TCP connection, so equal ports mean
  // that no second connection was opened.
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port) << "the upload should reuse the warm connection";

  auto a = whisper::groq_client();
  auto b = whisper::groq_client();
  // Both results are checked before they are dereferenced; the next line then shows that two calls
  // give the same client object.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

// Warming up is an optional step before an upload, so its failure is neither returned nor logged;
// the upload reports its own.
TEST_F(CloudTest, WarmUpSwallowsFailures) {
  point_at("http://127.0.0.1:" + std::to_string(standin::unused_port()));
  diag::Capture log;
  whisper::warm_up_groq();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CloudTest, ConcurrentUploadsShareTheClient) {
  server_.set_default(reply(200, "ok"));
  // The threads count successes here and the test checks the sum after joining them, which keeps
  // the assertions on the main thread.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (auto r = plain(); r && *r == "ok") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // Six calls make six requests: none is lost, merged or sent again.
  EXPECT_EQ(server_.requests_to(kTranscriptions).size(), 6u);
}

}  // namespace
