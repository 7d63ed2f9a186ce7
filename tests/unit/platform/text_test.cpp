#include <gtest/gtest.h>

#include <array>

#include "platform/text.hpp"

TEST(Utf8, SequencesAndTheFirstBadByte) {
  struct Case {
    std::string text;
    std::size_t first_bad;
  };
  const std::vector<Case> cases = {
      {"plain ascii text", std::string::npos},
      {"\xC3\xA5sa \xE2\x82\xAC \xF0\x9F\x8E\x99", std::string::npos},
      {"ab\x80", 2},                   // stray continuation byte
      {"\xC0\xAF", 0},                 // overlong
      {"\xE0\x80\xAF", 0},             // overlong three-byte form
      {"\xED\xA0\x80", 0},             // surrogate
      {"\xF4\x90\x80\x80", 0},         // above U+10FFFF
      {"0123456789\xE2\x82", 10},      // cut off at the end, after an ASCII run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::first_invalid_utf8(c.text), c.first_bad);
  }
  EXPECT_EQ(platform::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(platform::utf8_lossy("\xC3\xA5"), "\xC3\xA5");
}

TEST(Encodings, HexAndBase64) {
  const std::array<std::uint8_t, 3> bytes = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(platform::hex_lower(bytes), "00ab0f");
  // RFC 4648 test vectors.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(platform::base64_encode(in), out);
  EXPECT_EQ(platform::base64url_encode(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(platform::base64url_encode("f"), "Zg");
}
