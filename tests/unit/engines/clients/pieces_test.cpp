// The pure pieces of the transcription clients: size limit, retry delays, error classes, text clean-up,
// time conversion and word assignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/auth_config.hpp"
#include "engines/whisper.hpp"
#include "support/scoped_env.hpp"

namespace http = platform::http;

namespace {

// One row of the size table. A null error means the upload is accepted; otherwise error holds the
// whole message, so any change to the client's wording has to be made here too.
struct SizeCase {
  std::uint64_t bytes;
  const char* mime;
  const char* error;  // nullptr: accepted
};

// The limit is inclusive: 25,000,000 bytes pass and 25,000,001 are refused. The durations expected
// for "audio/wav" agree with 32,000 bytes per second: 26,880,044 bytes give 840 s, or 14 min 0 s,
// and 25,000,001 give 781 s, or 13 min 1 s. Other types get the message with the size alone.
TEST(GroqSizeLimit, AcceptsUpToTheLimitAndExplainsTheRest) {
  const SizeCase cases[] = {
      {0, "audio/wav", nullptr},
      {25'000'000, "audio/wav", nullptr},
      {25'000'000, "audio/flac", nullptr},
      {25'000'001, "audio/wav",
       "Too long for Groq: this recording is 13 min 1 s (25.0 MB); Groq accepts up to 25 MB, about 13 min. "
       "Switch to the local engine to transcribe it."},
      {26'880'044, "audio/wav",
       "Too long for Groq: this recording is 14 min 0 s (26.9 MB); Groq accepts up to 25 MB, about 13 min. "
       "Switch to the local engine to transcribe it."},
      {31'415'926, "audio/flac",
       "Too long for Groq: this file is 31.4 MB; Groq accepts up to 25 MB. Switch to the local engine to "
       "transcribe it."},
      // Only exactly "audio/wav" speaks of minutes.
      {31'415'926, "audio/x-wav",
       "Too long for Groq: this file is 31.4 MB; Groq accepts up to 25 MB. Switch to the local engine to "
       "transcribe it."},
      {31'415'926, "Audio/WAV",
       "Too long for Groq: this file is 31.4 MB; Groq accepts up to 25 MB. Switch to the local engine to "
       "transcribe it."},
  };
  for (const auto& c : cases) {
    auto r = whisper::check_groq_size_limit(c.bytes, c.mime);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.bytes << " " << c.mime;
    } else {
      // error() may be read only once the result is known to hold no value. The ASSERT leaves the
      // test at the first wrongly accepted row, so the rows after it do not run.
      ASSERT_FALSE(r.has_value()) << c.bytes << " " << c.mime;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A usable header value wins over the attempt number: "+7" on attempt 1 gives 7, not 4. It may
// have one leading plus and then digits only. Anything else falls back to 2 s for attempt 0 and 4
// s for attempt 1. The largest 64-bit value is still taken as it stands, while one more falls back
// instead of being clamped.
TEST(RetryAfter, PlainDecimalSecondsOrTheDoublingDefault) {
  struct Case {
    // nullopt leaves the header out altogether, which is a different case from sending it with an
    // empty value; both end in the default.
    std::optional<std::string> value;
    std::uint32_t attempt;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"7", 0, 7},
      {"+7", 1, 7},
      {"0", 0, 0},
      {"30", 0, 30},
      {"31", 0, 31},
      {"18446744073709551615", 0, std::numeric_limits<std::uint64_t>::max()},
      {std::nullopt, 0, 2},
      {std::nullopt, 1, 4},
      {"1.5", 0, 2},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1, 4},
      {"", 0, 2},
      {"+", 0, 2},
      {"-1", 0, 2},
      {"7 ", 0, 2},
      {"7\t", 0, 2},
      {"++7", 0, 2},
      {"18446744073709551616", 0, 2},  // overflows
      {"7\xC3\xA9", 0, 2},             // not visible ASCII
  };
  for (const auto& c : cases) {
    // An unrelated header comes first in each row, so the lookup has to go by name and cannot
    // simply take the first entry.
    std::vector<http::Header> headers = {{"Content-Type", "text/plain"}};
    if (c.value) headers.push_back({"Retry-After", *c.value});
    EXPECT_EQ(whisper::retry_after_secs(headers, c.attempt), c.expected) << c.value.value_or("<none>");
  }
  // Header names compare without regard to case; the first one counts.
  EXPECT_EQ(whisper::retry_after_secs({{"RETRY-AFTER", "9"}, {"retry-after", "3"}}, 0), 9u);
}

// Status 403 or 451 is enough whatever the body says. With other statuses, even 200, the body must
// hold both "access denied" and "network", in either order. The phrase has to be unbroken: a line
// break between its two words makes the 404 row an ordinary error.
TEST(BlockedResponse, StatusOrBothWordsInAnyAsciiCase) {
  struct Case {
    long status;
    const char* body;
    bool blocked;
  };
  const Case cases[] = {
      {403, "", true},
      {451, "anything", true},
      {500, "ACCESS DENIED on this NETWORK", true},
      {200, "the network said: Access Denied", true},
      {500, "access denied", false},
      {500, "network down", false},
      {404, "access\ndenied network", false},
      {401, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::is_blocked_response(c.status, c.body), c.blocked) << c.body;
}

// The order of the rules matters. The 401 row has a body that would count as a blocked network,
// yet it must still point to the API key, so 401 is decided before the body is searched. A 500
// with both words is reported as blocked, and a 500 with only one of them falls through to the
// general text with status and body.
TEST(GroqErrorMessage, FirstMatchingRule) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {401, "access denied network", "Groq returned 401 — check your API key in Settings."},
      {413, "", "Too long for Groq: Groq accepts up to 25 MB. Switch to the local engine to transcribe it."},
      {429, "slow down", "Groq rate limit hit (after retries): slow down"},
      {403, "whatever", "CLOUD_UNREACHABLE: Groq blocked this network (403 Forbidden)"},
      {451, "", "CLOUD_UNREACHABLE: Groq blocked this network (451 Unavailable For Legal Reasons)"},
      {500, "ACCESS DENIED: NETWORK POLICY",
       "CLOUD_UNREACHABLE: Groq blocked this network (500 Internal Server Error)"},
      {500, "access denied", "Groq returned 500 Internal Server Error: access denied"},
      {599, "odd", "Groq returned 599 <unknown status code>: odd"},
      {400, "{\"error\":\"bad\"}", "Groq returned 400 Bad Request: {\"error\":\"bad\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::groq_error_message(c.status, c.body), c.text) << c.status;
}

// Connect, timeout and transport failures carry the same CLOUD_UNREACHABLE prefix as a blocked
// network. An invalid request or a cancelled one says nothing about whether the service can be
// reached, so it gets the plain text.
TEST(GroqSendErrorMessage, NetworkFailuresAreUnreachable) {
  struct Case {
    http::ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {http::ErrorKind::connect, "CLOUD_UNREACHABLE: Groq request failed (boom)"},
      {http::ErrorKind::timeout, "CLOUD_UNREACHABLE: Groq request failed (boom)"},
      {http::ErrorKind::transport, "CLOUD_UNREACHABLE: Groq request failed (boom)"},
      {http::ErrorKind::invalid_request, "Groq request failed: boom"},
      {http::ErrorKind::cancelled, "Groq request failed: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::groq_send_error_message({c.kind, "boom"}), c.text);
}

// Only a line feed ends a line. Each line is trimmed, empty ones are dropped and the rest are
// joined with one space. Space inside a line is kept, which is why "second  line" still has two
// blanks, and the carriage return of a CRLF ending goes with the trimming.
TEST(CollapseWhitespace, TrimsLinesDropsEmptyOnesJoinsWithOneSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"\n\n \t\n", ""},
      {"one line", "one line"},
      {"  first line \r\n\n\tsecond  line\t\n\n  third\r", "first line second  line third"},
      {"a\xC2\xA0\nb\xE3\x80\x80", "a b"},  // no-break and ideographic spaces are white space
      {"x\ry", "x\ry"},                     // a carriage return inside a line stays
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::collapse_whitespace(c.in), c.out) << c.in;
}

// 12.3456 s is 12,345.6 ms and becomes 12,346; 0.0005 s is half a millisecond and becomes 1.
// Negative values and NaN give 0, and values too large stop at the 32-bit maximum. These cases
// must be settled before the cast, because converting NaN or an out-of-range double to an integer
// is undefined in C++.
TEST(SecondsToMs, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    double seconds;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {12.3456, 12'346},
      {0.0005, 1},
      {0.0004, 0},
      {1.0, 1'000},
      {-0.3, 0},
      {-0.0004, 0},
      {5'000'000.0, 4'294'967'295u},
      {4'294'967.295, 4'294'967'295u},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 4'294'967'295u},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::seconds_to_ms(c.seconds), c.ms) << c.seconds;
}

// A word belongs to the first segment whose closed range holds its midpoint. Rounding down matters
// for the last word: 2,400 and 2,601 have the midpoint 2,500.5, which becomes 2,500 and still
// fits, whereas 2,501 would lie past the end of the second segment and the word would be lost.
TEST(AssignWords, MidpointPicksTheFirstSegmentThatHoldsIt) {
  std::vector<Segment> segments = {{0, 1'300, "one", {}}, {1'300, 2'500, "two", {}}};
  std::vector<Word> words = {
      {100, 300, "a"},      // first
      {1'200, 1'400, "b"},  // midpoint 1,300: both ends included, the first segment wins
      {1'301, 1'302, "c"},  // midpoint 1,301 (rounded down): second
      {2'600, 2'800, "d"},  // in no segment: dropped
      {2'400, 2'601, "e"},  // midpoint 2,500: second
  };
  auto out = whisper::assign_words(segments, words);
  // The sizes are asserted before indexing, since reading past the end of a vector is undefined.
  // Within a segment the words keep their input order.
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].words.size(), 2u);
  EXPECT_EQ(out[0].words[0].text, "a");
  EXPECT_EQ(out[0].words[1].text, "b");
  ASSERT_EQ(out[1].words.size(), 2u);
  EXPECT_EQ(out[1].words[0].text, "c");
  EXPECT_EQ(out[1].words[1].text, "e");

  // Without segments there is nowhere to put a word, so the result is empty and no segment is made
  // up for them.
  EXPECT_TRUE(whisper::assign_words({}, words).empty());
  // Huge times do not overflow the midpoint.
  auto big = whisper::assign_words({{4'294'967'000u, 4'294'967'295u, "end", {}}},
                                   {{4'294'967'295u, 4'294'967'295u, "w"}});
  // In 32 bits the sum of the two times would wrap to 4,294,967,294 and halve to 2,147,483,647,
  // far before the segment's start, and the word would be dropped.
  EXPECT_EQ(big[0].words.size(), 1u);
}

// The phrase is looked up by exact code, not by class: 299 is a success code but has no phrase.
// The error messages for 500 and 599 above contain this same text.
TEST(StatusText, ReasonPhraseOrUnknown) {
  EXPECT_EQ(whisper::status_text(200), "200 OK");
  EXPECT_EQ(whisper::status_text(404), "404 Not Found");
  EXPECT_EQ(whisper::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(whisper::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(whisper::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(whisper::status_text(299), "299 <unknown status code>");
}

// A type and a subtype are both required, and each parameter needs a name and a value. Blanks are
// allowed before a semicolon and inside quotes, but not within the type itself.
TEST(CheckMime, TypeSubtypeAndParameters) {
  for (const char* ok : {"audio/wav", "audio/flac", "audio/x-wav", "audio/mpeg; codecs=mp3", "a/b;x=\"y z\"",
                         "audio/ogg ; rate=16000"}) {
    EXPECT_TRUE(whisper::check_mime(ok).has_value()) << ok;
  }
  // A line break must be refused because in an HTTP header it would end the value and begin
  // another header. An unclosed quote and a semicolon with nothing after it fail as well.
  for (const char* bad : {"", "audio", "audio/", "/wav", "audio wav", "audio/wav\r\nX-Injected: 1",
                          "audio/wav; x", "audio/wav; x=\"open", "audio/wav;", "aud io/wav"}) {
    EXPECT_FALSE(whisper::check_mime(bad).has_value()) << bad;
  }
}

// Only a string under "error" at the top level counts; an object there, or an "error" deeper down,
// does not. Text that is not JSON gives false, so a transcript that happens to begin with "error:"
// is not mistaken for a failure.
TEST(LocalErrorBody, OnlyAnObjectWithAStringErrorMember) {
  EXPECT_TRUE(whisper::is_local_error_body(R"({"error":"failed to read audio"})"));
  EXPECT_TRUE(whisper::is_local_error_body(" \n{\"code\":3,\"error\":\"x\",\"more\":{\"a\":[1,2]}}\n"));
  EXPECT_FALSE(whisper::is_local_error_body(R"({"error":{"message":"nested"}})"));
  EXPECT_FALSE(whisper::is_local_error_body(R"({"segments":[],"duration":1.0})"));
  EXPECT_FALSE(whisper::is_local_error_body(R"({"inner":{"error":"deep"}})"));
  EXPECT_FALSE(whisper::is_local_error_body("error: the transcript itself"));
  EXPECT_FALSE(whisper::is_local_error_body("{not json"));
  EXPECT_FALSE(whisper::is_local_error_body(""));
}

TEST(LoopbackUrl, HostsThatNeverUseAProxy) {
  EXPECT_TRUE(whisper::is_loopback_url("http://127.0.0.1:8080/inference"));
  EXPECT_TRUE(whisper::is_loopback_url("http://LOCALHOST/x"));
  EXPECT_TRUE(whisper::is_loopback_url("http://[::1]:99/"));
  EXPECT_TRUE(whisper::is_loopback_url("http://user@127.0.0.1/"));
  EXPECT_FALSE(whisper::is_loopback_url("https://api.groq.com"));
  EXPECT_FALSE(whisper::is_loopback_url("http://127.0.0.1.example.com/"));
  EXPECT_FALSE(whisper::is_loopback_url("http://example.com/?h=127.0.0.1"));
  EXPECT_FALSE(whisper::is_loopback_url("127.0.0.1"));
}

}  // namespace

namespace {

// In a test build a remote address nobody named points at a closed port on 127.0.0.1, so a test that
// forgot its stand-in fails at once instead of reaching a real service. The configurations are read once
// per process: the check runs in a fresh one.
TEST(TestBuildAddresses, CloudAndAccountServiceDefaultToAClosedLocalPort) {
#ifndef VOCARRA_TEST_HOOKS
  GTEST_SKIP() << "test builds only";
#else
  ScopedEnv groq("VOCARRA_TEST_GROQ_URL", std::nullopt);
  ScopedEnv auth_url("VOCARRA_TEST_AUTH_URL", std::nullopt);
  // The threadsafe style starts the test program anew for the child. A plain fork would inherit
  // any configuration that an earlier test had already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report only through its exit code: 0 when both addresses are the closed port, 1
  // otherwise. _Exit ends it at once, without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        const bool closed = whisper::cloud_config().base_url == "http://127.0.0.1:1" &&
                            auth::default_config()->base_url == "http://127.0.0.1:1";
        std::_Exit(closed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
