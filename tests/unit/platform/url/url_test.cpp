// URL parsing and serialising by the WHATWG rules, the percent-encode sets and the form encoding.
#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace url = platform::url;

namespace {

struct HrefCase {
  const char* input;
  const char* base;  // nullptr: no base
  const char* href;  // nullptr: the parse fails
};

class UrlHref : public ::testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, ParsesAndSerialises) {
  const auto& c = GetParam();
  std::optional<url::Url> base;
  if (c.base) {
    auto b = url::parse(c.base);
    ASSERT_TRUE(b) << c.base << ": " << b.error();
    base = *b;
  }
  auto u = url::parse(c.input, base ? &*base : nullptr);
  if (!c.href) {
    EXPECT_FALSE(u) << c.input << " parsed as " << u->href();
    return;
  }
  ASSERT_TRUE(u) << c.input << ": " << u.error();
  EXPECT_EQ(u->href(), c.href) << c.input;
  // Serialising is idempotent: the text parses back to itself.
  auto again = url::parse(u->href());
  ASSERT_TRUE(again) << u->href();
  EXPECT_EQ(again->href(), u->href());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlHref,
    ::testing::Values(
        // Schemes, hosts and ports of special URLs.
        HrefCase{"HTTP://Example.COM/", nullptr, "http://example.com/"},
        HrefCase{"http://example.com", nullptr, "http://example.com/"},
        HrefCase{"  http://example.com/a\t\nb  ", nullptr, "http://example.com/ab"},
        HrefCase{"https://example.com:443/", nullptr, "https://example.com/"},
        HrefCase{"http://example.com:0080/x", nullptr, "http://example.com/x"},
        HrefCase{"http://example.com:8080/x", nullptr, "http://example.com:8080/x"},
        HrefCase{"http://example.com:65536/", nullptr, nullptr},
        HrefCase{"http://example.com:8a/", nullptr, nullptr},
        HrefCase{"http://example.com:/", nullptr, "http://example.com/"},
        HrefCase{"http:example.com/", nullptr, "http://example.com/"},
        HrefCase{"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
        HrefCase{"http://", nullptr, nullptr},
        HrefCase{"http://user:pa ss@host/", nullptr, "http://user:pa%20ss@host/"},
        HrefCase{"http://a@b@host/", nullptr, "http://a%40b@host/"},
        HrefCase{"http://@host/", nullptr, "http://host/"},
        HrefCase{"http://user@/", nullptr, nullptr},
        HrefCase{"http://ex%41mple.com/", nullptr, "http://example.com/"},
        HrefCase{"http://exa mple.com/", nullptr, nullptr},
        HrefCase{"http://ex%25ample/", nullptr, nullptr},
        HrefCase{"http://b\xc3\xbc"
                 "cher.de/",
                 nullptr, nullptr},
        // IPv4 in its historic spellings, and IPv6.
        HrefCase{"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        HrefCase{"http://2130706433/", nullptr, "http://127.0.0.1/"},
        HrefCase{"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
        HrefCase{"http://127.0.0.1./", nullptr, "http://127.0.0.1/"},
        HrefCase{"http://256.0.0.1/", nullptr, nullptr},
        HrefCase{"http://1.2.3.4.5/", nullptr, nullptr},
        HrefCase{"http://foo.09/", nullptr, nullptr},
        HrefCase{"http://foo.0x/", nullptr, nullptr},
        HrefCase{"http://0x/", nullptr, "http://0.0.0.0/"},
        HrefCase{"https:///x", nullptr, "https://x/"},
        HrefCase{"http://1.2.3.bar/", nullptr, "http://1.2.3.bar/"},
        HrefCase{"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
        HrefCase{"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
        HrefCase{"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
        HrefCase{"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
        HrefCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
        HrefCase{"http://[::1/", nullptr, nullptr},
        HrefCase{"http://[:1]/", nullptr, nullptr},
        // Paths: dot segments, escapes kept, bytes encoded.
        HrefCase{"http://h/a/./b/../c", nullptr, "http://h/a/c"},
        HrefCase{"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c"},
        HrefCase{"http://h/../../x", nullptr, "http://h/x"},
        HrefCase{"http://h/a/..", nullptr, "http://h/"},
        HrefCase{"http://h/a/.", nullptr, "http://h/a/"},
        HrefCase{"http://h/%7Ex/%zz", nullptr, "http://h/%7Ex/%zz"},
        HrefCase{"http://h/a b/\"<>`{}", nullptr, "http://h/a%20b/%22%3C%3E%60%7B%7D"},
        HrefCase{"http://h/\xc3\xa9", nullptr, "http://h/%C3%A9"},
        HrefCase{"http://h/\xff", nullptr, "http://h/%EF%BF%BD"},
        // Queries and fragments.
        HrefCase{"http://h/?a='b c\"", nullptr, "http://h/?a=%27b%20c%22"},
        HrefCase{"sc://h/?a='b", nullptr, "sc://h/?a='b"},
        HrefCase{"http://h/#a b`", nullptr, "http://h/#a%20b%60"},
        HrefCase{"http://h/?#", nullptr, "http://h/?#"},
        // Non-special and opaque URLs.
        HrefCase{"mailto:Ada@Example.com", nullptr, "mailto:Ada@Example.com"},
        HrefCase{"sc://H%41ST/a/../b", nullptr, "sc://H%41ST/b"},
        HrefCase{"sc:/a/../b", nullptr, "sc:/b"},
        HrefCase{"sc://h:99/", nullptr, "sc://h:99/"},
        HrefCase{"sc://a b/", nullptr, nullptr},
        HrefCase{"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
        // File URLs.
        HrefCase{"file:///C|/x", nullptr, "file:///C:/x"},
        HrefCase{"file://localhost/etc/x", nullptr, "file:///etc/x"},
        HrefCase{"file:/a/b", nullptr, "file:///a/b"},
        // Relative references.
        HrefCase{"/x?y", "http://h:81/a/b", "http://h:81/x?y"},
        HrefCase{"c", "http://h/a/b", "http://h/a/c"},
        HrefCase{"../c", "http://h/a/b/d", "http://h/a/c"},
        HrefCase{"//other/p", "https://h/a", "https://other/p"},
        HrefCase{"?q", "http://h/a/b?z", "http://h/a/b?q"},
        HrefCase{"#f", "http://h/a?z", "http://h/a?z#f"},
        HrefCase{"http:x", "http://h/a/b", "http://h/a/x"},
        HrefCase{"x", nullptr, nullptr},
        HrefCase{"x", "mailto:a", nullptr},
        HrefCase{"#f", "mailto:a", "mailto:a#f"}));

TEST(Url, ComponentsOfAParsedUrl) {
  auto u = url::parse("https://User:Pw@Host.example:8443/p/q%20r?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->pathname(), "/p/q%20r");
  EXPECT_EQ(u->path_and_query(), "/p/q%20r?x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "https://host.example:8443");

  auto plain = url::parse("http://h/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_EQ(plain->path_and_query(), "/");
  EXPECT_EQ(url::parse("mailto:x")->origin(), "null");
}

TEST(Url, ErrorTextsNameTheProblem) {
  EXPECT_EQ(url::parse("no scheme").error(), "relative URL without a base");
  EXPECT_EQ(url::parse("http://h:99999/").error(), "invalid port number");
  EXPECT_EQ(url::parse("http://999.1.1.1/").error(), "invalid IPv4 address");
  EXPECT_EQ(url::parse("http://[zz]/").error(), "invalid IPv6 address");
  EXPECT_EQ(url::parse("https://:80/").error(), "empty host");
}

TEST(Url, EncodeSetsDifferAsTheRulesSay) {
  struct Row {
    char c;
    bool path, query, special_query, userinfo, component, form;
  } rows[] = {
      {' ', true, true, true, true, true, true},    {'\'', false, false, true, false, false, true},
      {'?', true, false, false, true, true, true},  {'/', false, false, false, true, true, true},
      {'&', false, false, false, false, true, true}, {'~', false, false, false, false, false, true},
      {'*', false, false, false, false, false, false}, {'a', false, false, false, false, false, false},
  };
  for (const auto& r : rows) {
    auto b = static_cast<unsigned char>(r.c);
    EXPECT_EQ(url::in_encode_set(b, url::EncodeSet::path), r.path) << r.c;
    EXPECT_EQ(url::in_encode_set(b, url::EncodeSet::query), r.query) << r.c;
    EXPECT_EQ(url::in_encode_set(b, url::EncodeSet::special_query), r.special_query) << r.c;
    EXPECT_EQ(url::in_encode_set(b, url::EncodeSet::userinfo), r.userinfo) << r.c;
    EXPECT_EQ(url::in_encode_set(b, url::EncodeSet::component), r.component) << r.c;
    EXPECT_EQ(url::in_encode_set(b, url::EncodeSet::form), r.form) << r.c;
  }
  EXPECT_TRUE(url::in_encode_set(0x80, url::EncodeSet::c0_control));
  EXPECT_TRUE(url::in_encode_set(0x1f, url::EncodeSet::c0_control));
  EXPECT_FALSE(url::in_encode_set(' ', url::EncodeSet::c0_control));
}

TEST(FormEncoding, SerialisesByteByByte) {
  EXPECT_EQ(url::form_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(url::form_encode("a b+c"), "a+b%2Bc");
  EXPECT_EQ(url::form_encode("http://127.0.0.1:5/x"), "http%3A%2F%2F127.0.0.1%3A5%2Fx");
  EXPECT_EQ(url::form_encode("~!'()"), "%7E%21%27%28%29");
  EXPECT_EQ(url::form_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(url::form_serialize({{"a", "1"}, {"b c", ""}}), "a=1&b+c=");
}

TEST(FormEncoding, ParsesPairsLikeAQueryString) {
  auto pairs = url::form_parse("code=&error=access_denied&error_description=User+cancelled&&x&%zz=%41%e9");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"code", ""}));
  EXPECT_EQ(pairs[2].second, "User cancelled");
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(pairs[4].first, "%zz");
  EXPECT_EQ(pairs[4].second, "A\xEF\xBF\xBD");  // a lone escaped byte is not UTF-8
  EXPECT_EQ(url::first_value(url::form_parse("a=1&a=2"), "a"), "1");
  EXPECT_EQ(url::first_value(pairs, "none"), std::nullopt);
  EXPECT_TRUE(url::form_parse("").empty());
}

TEST(FormEncoding, AppendingRewritesTheWholeQuery) {
  auto u = url::parse("https://h/p?a=b%20c");
  ASSERT_TRUE(u);
  u->append_query_pairs({{"x", "1 2"}});
  EXPECT_EQ(u->href(), "https://h/p?a=b+c&x=1+2");
  auto empty = url::parse("https://h/p");
  empty->append_query_pairs({});
  EXPECT_EQ(empty->href(), "https://h/p");
}

TEST(PercentDecoding, DecodesEscapesOnly) {
  EXPECT_EQ(url::percent_decode("%41%4a%2f%"), "AJ/%");
  EXPECT_EQ(url::percent_decode("%4"), "%4");
  EXPECT_EQ(url::percent_decode("%g1+"), "%g1+");
}

TEST(Utf8, ReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(url::utf8_lossy("plain \xc3\xa9 \xf0\x9f\x98\x80"), "plain \xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(url::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(url::utf8_lossy("a\xe2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(url::utf8_lossy("\xf0\x9f"), "\xEF\xBF\xBD");
  EXPECT_EQ(url::utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
