// The written form of history.json and settings.json must not drift: stored files and the page rely on
// every byte of it. The golden files were written by the writer before its fast paths were added.
#include <gtest/gtest.h>

#include <filesystem>

#include "records/records.hpp"
#include "support/temp_dir.hpp"
#include "unit/records/writer_cases.hpp"

namespace {

std::filesystem::path golden(const char* name) {
  return std::filesystem::path(VC_SOURCE_DIR) / "tests/unit/records/golden" / name;
}

// The first differing byte with some context, instead of two 200 kB strings.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  const std::size_t from = i < 60 ? 0 : i - 60;
  return "at byte " + std::to_string(i) + ": got \"" + got.substr(from, 120) + "\", want \"" +
         want.substr(from, 120) + "\"";
}

TEST(WriterGolden, HistoryIsByteIdentical) {
  const std::string want = test_files::slurp(golden("history.json"));
  ASSERT_FALSE(want.empty());
  const auto list = writer_cases::varied_history(200);
  EXPECT_EQ(first_difference(records::write(list), want), "");

  // Appending into a reserved buffer gives the same bytes after what the buffer held.
  std::string appended = "prefix";
  appended.reserve(want.size() + 16);
  records::append(appended, list);
  EXPECT_EQ(first_difference(appended, "prefix" + want), "");
}

TEST(WriterGolden, SettingsIsByteIdentical) {
  Settings s;
  s.prompt = "a \"p\"\n";
  EXPECT_EQ(records::write_pretty(s), test_files::slurp(golden("settings.json")));
}

// Every recorded peak value, written one by one, is the shortest text that reads back to it.
TEST(WriterGolden, EveryPeakValueRoundTrips) {
  for (int k = 0; k <= 32767; ++k) {
    const float v = static_cast<float>(k) / 32767.0f;
    std::string text;
    records::detail::append_f32(text, v);
    char buf[32];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    ASSERT_EQ(text, std::string(buf, ptr)) << k;
  }
  std::string neg_zero;
  records::detail::append_f32(neg_zero, -0.0f);
  EXPECT_EQ(neg_zero, "-0");
}

}  // namespace
