/*
 * Exercises the functions that stand between the embedded page and the program, each given text
 * and compared with the value it returns: serving a page address, telling the page's own addresses
 * from others, deciding on a navigation, reading a command name and its message, and building the
 * script that carries an event to the page. Serving is tested with an injected two-file finder and
 * a fixed policy text, so its results do not depend on the real assets. The test of the real
 * policy takes it from the descriptor instead.
 */
#include <gtest/gtest.h>

#include <map>

#include "desktop/descriptor.hpp"
#include "records/records.hpp"
#include "shell/page.hpp"

namespace {

using shell::Navigation;

const std::string kCsp = "default-src 'none'; script-src 'self'";

shell::AssetFinder finder() {
  // The map is static because the returned lambda uses it without capturing it, and the finder is
  // called after this function has returned. The transparent comparator lets find take the
  // string_view directly, without building a std::string for each lookup.
  static const std::map<std::string, shell::Asset, std::less<>> files = {
      {"/index.html", {"<html></html>", "text/html; charset=utf-8"}},
      {"/assets/index-abc.js", {"console.log(1)", "text/javascript; charset=utf-8"}},
  };
  return [](std::string_view path) -> std::optional<shell::Asset> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

std::string header(const shell::Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  // A visible marker instead of an empty string, so that a missing header cannot pass for one sent
  // with an empty value and shows up plainly in the failure text. Names are compared exactly,
  // including case, and the first match wins.
  return "<absent>";
}

struct ServeCase {
  const char* name;
  const char* uri;
  const char* method;
  int status;
  const char* body;  // nullptr: any
};

class ServePageTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServePageTest, AnswersTheEmbeddedFileAndAlwaysThePolicy) {
  const auto& c = GetParam();
  shell::Response r = shell::serve_page(c.uri, c.method, finder(), kCsp);
  EXPECT_EQ(r.status, c.status);
  // A null body leaves the text of the answer open. The HEAD case passes an empty string, which is
  // not null, so there the body is really checked to be empty although the status is 200.
  if (c.body) {
    EXPECT_EQ(r.body, c.body);
  }
  // These two checks sit outside any condition, so the 404 and 405 answers must carry the headers
  // just as the 200 answers do.
  EXPECT_EQ(header(r, "Content-Security-Policy"), kCsp);
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

// The name of each case becomes part of the test's name, so it has to be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServePageTest,
    ::testing::Values(ServeCase{"root", "talvex://localhost/", "GET", 200, "<html></html>"},
                      ServeCase{"no_path", "talvex://localhost", "GET", 200, "<html></html>"},
                      ServeCase{"index", "talvex://localhost/index.html", "GET", 200, "<html></html>"},
                      ServeCase{"query_ignored", "talvex://localhost/index.html?x=1#top", "GET", 200, "<html></html>"},
                      ServeCase{"script", "talvex://localhost/assets/index-abc.js", "GET", 200, "console.log(1)"},
                      ServeCase{"head_has_no_body", "talvex://localhost/index.html", "HEAD", 200, ""},
                      ServeCase{"missing_file", "talvex://localhost/assets/nope.js", "GET", 404, "Not found"},
                      ServeCase{"traversal_is_just_missing", "talvex://localhost/../etc/passwd", "GET", 404, nullptr},
                      ServeCase{"other_host", "talvex://evil/index.html", "GET", 404, nullptr},
                      ServeCase{"look_alike_host", "talvex://localhost.evil/index.html", "GET", 404, nullptr},
                      ServeCase{"post", "talvex://localhost/index.html", "POST", 405, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServePage, KeepsTheFileType) {
  EXPECT_EQ(shell::serve_page("talvex://localhost/assets/index-abc.js", "GET", finder(), kCsp).mime,
            "text/javascript; charset=utf-8");
}

TEST(ServePage, TheProgramsPolicyAllowsTheCommandSchemeAndNoInlineScript) {
  std::string csp = descriptor::csp_header(descriptor::make_context("'sha256-abc='"));
  EXPECT_NE(csp.find("connect-src ipc:"), std::string::npos) << csp;
  auto script = csp.find("script-src");
  ASSERT_NE(script, std::string::npos);
  // Cuts out the one directive, so that a word found in another directive cannot decide the
  // result. If no semicolon follows, find gives npos and the length is still larger than what
  // remains, so substr takes the rest of the policy.
  std::string directive = csp.substr(script, csp.find(';', script) - script);
  EXPECT_EQ(directive.find("'unsafe-inline'"), std::string::npos) << directive;
  EXPECT_NE(directive.find("'sha256-abc='"), std::string::npos) << directive;
}

TEST(EmbeddedOrigin, OnlyThePagesOwnSchemeAndHost) {
  EXPECT_TRUE(shell::is_embedded_uri("talvex://localhost/"));
  EXPECT_TRUE(shell::is_embedded_uri("talvex://localhost"));
  EXPECT_TRUE(shell::is_embedded_uri("talvex://localhost/index.html#x"));
  EXPECT_TRUE(shell::is_embedded_uri("talvex://localhost?x"));
  EXPECT_FALSE(shell::is_embedded_uri("talvex://localhost:8080/"));
  EXPECT_FALSE(shell::is_embedded_uri("talvex://localhostx/"));
  EXPECT_FALSE(shell::is_embedded_uri("talvex://other/"));
  EXPECT_FALSE(shell::is_embedded_uri("ipc://localhost/"));
  EXPECT_FALSE(shell::is_embedded_uri("http://localhost/"));
  EXPECT_FALSE(shell::is_embedded_uri("about:blank"));
  EXPECT_FALSE(shell::is_embedded_uri(""));
}

// There are three outcomes. A blob address that names the page's own origin and a data address
// become downloads, since neither is a place to move to; what is left is refused, including the
// page's scheme with another host and an address of the command scheme.
TEST(Navigation, StaysOnThePageAndTurnsPageMadeFilesIntoDownloads) {
  EXPECT_EQ(shell::navigation_decision("talvex://localhost/index.html"), Navigation::allow);
  EXPECT_EQ(shell::navigation_decision("blob:talvex://localhost/5b1c"), Navigation::download);
  EXPECT_EQ(shell::navigation_decision("data:text/plain,hi"), Navigation::download);
  for (const char* away : {"https://example.com/", "http://localhost:1420/", "file:///etc/passwd", "about:blank",
                           "javascript:alert(1)", "talvex://elsewhere/", "ipc://localhost/auth_status", ""}) {
    EXPECT_EQ(shell::navigation_decision(away), Navigation::refuse) << away;
  }
}

TEST(IpcCommand, NamesOnlyPlainCommandNames) {
  EXPECT_EQ(shell::ipc_command("ipc://localhost/read_audio_bytes"), "read_audio_bytes");
  EXPECT_EQ(shell::ipc_command("ipc://localhost/read_audio_bytes?x=1"), "read_audio_bytes");
  // A name of lower-case letters and underscores passes, while an empty name, a capital, a further
  // slash or a bar does not. The last case would read as "read" if "%72" were decoded, so it pins
  // that escapes are refused rather than resolved.
  for (const char* bad : {"ipc://localhost/", "ipc://localhost", "ipc://localhost/plugin:event|listen",
                          "ipc://localhost/a/b", "ipc://localhost/Read", "ipc://other/read_audio_bytes",
                          "talvex://localhost/read_audio_bytes", "ipc://localhost/%72ead"}) {
    EXPECT_FALSE(shell::ipc_command(bad).has_value()) << bad;
  }
}

TEST(ParseMessage, ReadsCommandAndArguments) {
  auto m = shell::parse_message(R"({"cmd":"delete_entry","args":{"id":"x"}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->cmd, "delete_entry");
  EXPECT_EQ(m->args, nlohmann::json({{"id", "x"}}));

  // Missing arguments and an explicit null both turn into an empty object, so code that receives
  // the message can look up keys without handling null first.
  for (const char* no_args : {R"({"cmd":"auth_status"})", R"({"cmd":"auth_status","args":null})"}) {
    auto n = shell::parse_message(no_args);
    ASSERT_TRUE(n) << no_args;
    EXPECT_EQ(n->args, nlohmann::json::object());
  }
}

TEST(ParseMessage, RefusesMalformedRequests) {
  struct Bad {
    const char* json;
    const char* error;
  };
  // Text that is not JSON at all, such as the empty string or the object cut off after its key,
  // gives the same message as valid JSON of the wrong type.
  for (const Bad& b : {Bad{"", "invalid request: expected an object"},
                       Bad{"[1]", "invalid request: expected an object"},
                       Bad{"{\"cmd\":", "invalid request: expected an object"},
                       Bad{R"({"args":{}})", "invalid request: `cmd` must be a string"},
                       Bad{R"({"cmd":5})", "invalid request: `cmd` must be a string"},
                       Bad{R"({"cmd":"x","args":[1]})", "invalid request: `args` must be an object"},
                       Bad{R"({"cmd":"x","args":"s"})", "invalid request: `args` must be an object"}}) {
    auto m = shell::parse_message(b.json);
    ASSERT_FALSE(m) << b.json;
    EXPECT_EQ(m.error(), b.error) << b.json;
  }
}

// The number is 2^64, one more than an unsigned 64-bit integer can hold. The message as a whole is
// still accepted; the refusal comes when a typed reader asks for the value, and its error must
// show the digits as they were sent.
TEST(ParseMessage, AnIntegerBeyondSixtyFourBitsIsNamedByTheReader) {
  auto m = shell::parse_message(R"({"cmd":"x","args":{"n":18446744073709551616}})");
  ASSERT_TRUE(m) << m.error();
  auto n = records::read_value<std::uint8_t>(m->args["n"]);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "invalid value: integer `18446744073709551616`, expected u8");
}

TEST(ParseMessage, RefusesDeepNesting) {
  // The message object and its arguments add two levels to the brackets, so 202 levels are refused
  // here and 102 are accepted below. The exact limit between them is left open.
  std::string deep = R"({"cmd":"x","args":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  auto m = shell::parse_message(deep);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "invalid request: nested too deeply");
  std::string fine = R"({"cmd":"x","args":{"a":)" + std::string(100, '[') + std::string(100, ']') + "}}";
  EXPECT_TRUE(shell::parse_message(fine));
}

// The payload arrives as a string holding JSON text, not as an object, so its quotes are escaped a
// second time. The check in front of the call makes the script do nothing while the page has not
// yet defined its receiver.
TEST(EmitScript, PassesBothPartsAsStringLiterals) {
  EXPECT_EQ(shell::emit_script("auth:changed", R"({"state":"signed_out"})"),
            R"(window.__vocarraEmit&&window.__vocarraEmit("auth:changed","{\"state\":\"signed_out\"}");)");
}

TEST(EmitScript, EscapesEverythingThatCouldEndTheLiteralOrTheScript) {
  std::string payload = "\"</script>\\\n\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9";
  std::string literal = shell::js_string_literal(payload);
  EXPECT_EQ(literal, R"("\"</script>\\\n\u2028\u2029\u00e9")");
  // Bytes that are not UTF-8 cannot break the script either.
  EXPECT_EQ(shell::js_string_literal("a\xFF"), R"("a\ufffd")");
}

}  // namespace
