#pragma once
// Time points of the records and their RFC 3339 text forms.
//
// A DateTime is whole seconds since the Unix epoch (UTC) plus a nanosecond part. A leap second
// (":60") is kept as the 59th second with a nanosecond part of one second or more, so that it is
// written back exactly as it was read.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace records {

struct DateTime {
  std::int64_t seconds = 0;   // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;    // 0 .. 999'999'999 (up to 1'999'999'999 for a leap second)

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
  friend bool operator==(const DateTime&, const DateTime&) = default;

  static DateTime from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;
};

// The current time from the system clock, to the nanosecond.
DateTime now();

// The time stamp of a new history entry (now, UTC).
inline DateTime now_history_time() { return now(); }

// "2024-05-01T08:00:00.5Z"-style text with "Z": fraction of 0, 3, 6 or 9 digits, the fewest that
// hold the sub-second part exactly. This is the form of `created_at` of a history entry.
std::string format_rfc3339_z(const DateTime& t);
// The same text appended to `out`.
void append_rfc3339_z(std::string& out, const DateTime& t);

// The same with the offset written "+00:00" (the form of `created_at` of a transcript).
std::string format_rfc3339_utc_offset(const DateTime& t);

// The `created_at` text of a new transcript: now, in the "+00:00" form.
inline std::string now_transcript_time() { return format_rfc3339_utc_offset(now()); }

// Reads an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm") and converts it to
// UTC. Accepts "T" or "t" between date and time, a fraction of any length (digits past the ninth
// are cut off) and a leap second. The error text never repeats the input.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace records
