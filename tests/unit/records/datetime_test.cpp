// RFC 3339 reading and writing of record times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/datetime.hpp"

namespace {

using records::DateTime;

TEST(Rfc3339, ReadsAnyOffsetAndWritesUtc) {
  struct Case {
    const char* in;
    const char* z;  // written back with "Z"
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-03-10T10:00:00+02:00", "2024-03-10T08:00:00Z"},
      {"2024-03-10T01:30:00-05:30", "2024-03-10T07:00:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-02-29t12:00:00z", "2024-02-29T12:00:00Z"},
      {"2024-02-29 12:00:00+00:00", "2024-02-29T12:00:00Z"},
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500Z"},
      {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00.1234Z", "2024-01-01T00:00:00.123400Z"},
      {"2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000001Z"},
      {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T00:59:60.25+01:00", "2016-12-31T23:59:60.250Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = records::parse_rfc3339(c.in);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(records::format_rfc3339_z(*t), c.z);
    auto again = records::parse_rfc3339(records::format_rfc3339_z(*t));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024-1-01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00+0100", "input contains invalid characters"},
      {"2024-01-01T00:00:00Zjunk", "trailing input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-04-31T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:60:00Z", "input is out of range"},
      {"2024-01-01T00:00:61Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
  };
  for (const auto& [in, err] : cases) {
    SCOPED_TRACE(in);
    auto t = records::parse_rfc3339(in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), err);
  }
}

TEST(Rfc3339, FractionDigitsAndOffsetForms) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, ""}, {500'000'000, ".500"}, {1'000'000, ".001"}, {120'000, ".000120"}, {7, ".000000007"},
      {999'999'999, ".999999999"},
  };
  for (const auto& [nanos, frac] : cases) {
    DateTime t{1'700'000'000, nanos};
    EXPECT_EQ(records::format_rfc3339_z(t), "2023-11-14T22:13:20" + frac + "Z");
    EXPECT_EQ(records::format_rfc3339_utc_offset(t), "2023-11-14T22:13:20" + frac + "+00:00");
  }
}

TEST(Rfc3339, NowAndSystemTime) {
  auto sys = std::chrono::sys_days{std::chrono::year{2030} / 6 / 15} + std::chrono::hours{12} +
             std::chrono::nanoseconds{42};
  DateTime t = DateTime::from_sys(sys);
  EXPECT_EQ(records::format_rfc3339_z(t), "2030-06-15T12:00:00.000000042Z");
  EXPECT_EQ(t.to_sys(), sys);
  EXPECT_EQ(DateTime::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>{std::chrono::nanoseconds{-1}}),
            (DateTime{-1, 999'999'999}));

  auto before = std::chrono::system_clock::now();
  DateTime n = records::now_history_time();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(n.to_sys(), std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(n.to_sys(), std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
  std::string text = records::now_transcript_time();
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  EXPECT_TRUE(records::parse_rfc3339(text));
}

}  // namespace
