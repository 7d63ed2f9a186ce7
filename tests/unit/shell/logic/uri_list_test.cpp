/*
 * Checks how dropped file addresses become local paths. One function converts a single address,
 * giving nothing for what is not a local file, and the other applies this to a text/uri-list,
 * leaving out the lines that give no path.
 */
#include <gtest/gtest.h>

#include "shell/uri_list.hpp"

namespace {

using Paths = std::vector<std::string>;

struct UriCase {
  const char* name;
  const char* uri;
  // Unset means that the address must be refused.
  std::optional<std::string> path;
};

class FileUriTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(FileUriTest, GivesTheLocalPathOrNothing) {
  EXPECT_EQ(shell::file_uri_to_path(GetParam().uri), GetParam().path);
}

// The order of the steps shows in "100%25%23a.wav": a raw "#" or "?" cuts the address first and
// escapes are decoded afterwards, once, so the decoded "#" stays in the name. Scheme and host
// ignore letter case. An escaped NUL is refused because it would end the path early in any C call.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileUriTest,
    ::testing::Values(UriCase{"plain", "file:///home/ada/talk.wav", "/home/ada/talk.wav"},
                      UriCase{"escaped_blank", "file:///home/ada/my%20talk.wav", "/home/ada/my talk.wav"},
                      UriCase{"escaped_utf8", "file:///tmp/%C3%A9t%C3%A9.mp3", "/tmp/\xC3\xA9t\xC3\xA9.mp3"},
                      UriCase{"escaped_percent_and_hash", "file:///tmp/100%25%23a.wav", "/tmp/100%#a.wav"},
                      UriCase{"lower_and_upper_hex", "file:///tmp/a%2fb%2Fc", "/tmp/a/b/c"},
                      UriCase{"localhost", "file://localhost/tmp/a.wav", "/tmp/a.wav"},
                      UriCase{"localhost_any_case", "FILE://LocalHost/tmp/a.wav", "/tmp/a.wav"},
                      UriCase{"single_slash", "file:/tmp/a.wav", "/tmp/a.wav"},
                      UriCase{"fragment_cut", "file:///tmp/a.wav#t=3", "/tmp/a.wav"},
                      UriCase{"query_cut", "file:///tmp/a.wav?x=1", "/tmp/a.wav"},
                      UriCase{"remote_host", "file://server/share/a.wav", std::nullopt},
                      UriCase{"host_only", "file://localhost", std::nullopt},
                      UriCase{"other_scheme", "https://example.com/a.wav", std::nullopt},
                      UriCase{"not_a_uri", "/tmp/a.wav", std::nullopt},
                      UriCase{"relative", "file:tmp/a.wav", std::nullopt},
                      UriCase{"broken_escape", "file:///tmp/a%zz.wav", std::nullopt},
                      UriCase{"cut_escape", "file:///tmp/a%2", std::nullopt},
                      UriCase{"escaped_nul", "file:///tmp/a%00.wav", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the five addresses, the web one and the one on another host are dropped without spoiling the
// rest. Blanks around a line are trimmed, while the escaped blank inside the name is kept.
TEST(UriList, ReadsLinesWithCrlfCommentsAndBlanks) {
  std::string text =
      "# dragged from the file manager\r\n"
      "file:///home/ada/one.wav\r\n"
      "\r\n"
      "  file:///home/ada/two%20b.mp3  \r\n"
      "https://example.com/not-a-file\r\n"
      "file://elsewhere/three.wav\r\n"
      "file:///home/ada/four.flac";  // the last line may lack its line end
  EXPECT_EQ(shell::parse_uri_list(text), (Paths{"/home/ada/one.wav", "/home/ada/two b.mp3", "/home/ada/four.flac"}));
}

TEST(UriList, AcceptsBareLineFeedsAndKeepsOrderAndDuplicates) {
  EXPECT_EQ(shell::parse_uri_list("file:///b\nfile:///a\nfile:///b\n"), (Paths{"/b", "/a", "/b"}));
}

TEST(UriList, EmptyOrOnlyCommentsGivesNothing) {
  // A line starting with "#" stays a comment even when a valid address follows.
  EXPECT_TRUE(shell::parse_uri_list("").empty());
  EXPECT_TRUE(shell::parse_uri_list("#file:///commented/out\r\n\r\n").empty());
}

}  // namespace
