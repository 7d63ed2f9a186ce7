/*
 * Converts between DateTime, RFC 3339 text and the time points of the system clock, with its own
 * calendar arithmetic. Writing goes through append_formatted, which splits the seconds into a day
 * number and a second of the day; parse_rfc3339 goes the other way and takes off the offset. Both
 * follow one leap second rule: it is held as :59 with a billion or more nanoseconds. No state is
 * kept between calls, and bad text comes back as an error value.
 */
#include "records/datetime.hpp"

#include <array>

namespace records {

namespace {

// Rounds down where C++ division cuts toward zero, so that times before 1970 fall in the right
// day: -1 / 86400 gives -1 here, not 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February count to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0, so 1 March gives day 0 and 29 February gives 337 + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing: the last day of an era, 146096, gives 145999 / 365 =
  // 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

constexpr std::int64_t min_seconds = days_from_civil(0, 1, 1) * 86400;
// Exclusive end; the two bounds keep the year within four digits, 0000 to 9999.
constexpr std::int64_t end_seconds = days_from_civil(10000, 1, 1) * 86400;

void append_digits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Negating as unsigned also works for the smallest int64, which has no positive counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

void append_formatted(std::string& out, const DateTime& t, std::string_view suffix) {
  std::int64_t secs = t.seconds;
  std::uint32_t nanos = t.nanos;
  bool leap = false;
  if (nanos >= 1'000'000'000u) {
    // Only a second at :59 can be a leap second: 59 s with 1'500'000'000 ns prints as
    // 00:00:60.500, while 58 s with the same carries over to 00:00:59.500.
    if (floor_div(secs, 60) * 60 + 59 == secs) {
      leap = true;
    } else {
      secs += nanos / 1'000'000'000u;
    }
    nanos %= 1'000'000'000u;
  }
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const Civil c = civil_from_days(days);
  append_digits(out, c.y, 4);
  out.push_back('-');
  append_digits(out, c.m, 2);
  out.push_back('-');
  append_digits(out, c.d, 2);
  out.push_back('T');
  append_digits(out, sod / 3600, 2);
  out.push_back(':');
  append_digits(out, sod / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, leap ? 60 : sod % 60, 2);
  if (nanos != 0) {
    out.push_back('.');
    // The width keeps the leading zeros: 1'000 ns is written as 000001.
    if (nanos % 1'000'000 == 0) append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) append_digits(out, nanos / 1'000, 6);
    else append_digits(out, nanos, 9);
  }
  out.append(suffix);
}

std::string format(const DateTime& t, std::string_view suffix) {
  std::string out;
  out.reserve(40);
  append_formatted(out, t, suffix);
  return out;
}

}  // namespace

// Flooring keeps nanos from going negative: -1 ns becomes second -1 with 999'999'999 ns.
DateTime DateTime::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t s = floor_div(ns, 1'000'000'000);
  return DateTime{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

// A leap second lands in the following second here, so going back through from_sys does not
// restore the :60.
std::chrono::sys_time<std::chrono::nanoseconds> DateTime::to_sys() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds) +
                                                         std::chrono::nanoseconds(nanos));
}

DateTime now() {
  return DateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string format_rfc3339_z(const DateTime& t) { return format(t, "Z"); }

void append_rfc3339_z(std::string& out, const DateTime& t) { append_formatted(out, t, "Z"); }

std::string format_rfc3339_utc_offset(const DateTime& t) { return format(t, "+00:00"); }

std::expected<DateTime, std::string> parse_rfc3339(std::string_view s) {
  std::size_t p = 0;
  auto premature = [] { return std::unexpected(std::string("premature end of input")); };
  auto invalid = [] { return std::unexpected(std::string("input contains invalid characters")); };
  auto range = [] { return std::unexpected(std::string("input is out of range")); };
  auto digits = [&](int n, int& out) -> int {  // 0 ok, 1 premature, 2 invalid
    out = 0;
    for (int i = 0; i < n; ++i, ++p) {
      if (p >= s.size()) return 1;
      char c = s[p];
      if (c < '0' || c > '9') return 2;
      out = out * 10 + (c - '0');
    }
    return 0;
  };
  auto expect = [&](auto pred) -> int {
    if (p >= s.size()) return 1;
    if (!pred(s[p])) return 2;
    ++p;
    return 0;
  };
  int year, month, day, hour, minute, second;
  int rc;
// A macro because it has to return from parse_rfc3339 itself, which a lambda cannot do.
#define VC_STEP(x)              \
  if ((rc = (x)) != 0) {        \
    if (rc == 1) return premature(); \
    return invalid();           \
  }
  VC_STEP(digits(4, year));
  VC_STEP(expect([](char c) { return c == '-'; }));
  VC_STEP(digits(2, month));
  VC_STEP(expect([](char c) { return c == '-'; }));
  VC_STEP(digits(2, day));
  VC_STEP(expect([](char c) { return c == 'T' || c == 't' || c == ' '; }));
  VC_STEP(digits(2, hour));
  VC_STEP(expect([](char c) { return c == ':'; }));
  VC_STEP(digits(2, minute));
  VC_STEP(expect([](char c) { return c == ':'; }));
  VC_STEP(digits(2, second));
  std::uint32_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Later digits are counted but not added, so nanos stays below a billion.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) {
      if (p >= s.size()) return premature();
      return invalid();
    }
    // Scales to nanoseconds: .5 has n = 1, so 5 is multiplied by ten eight times.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (p >= s.size()) return premature();
  int offset = 0;
  char z = s[p];
  if (z == 'Z' || z == 'z') {
    ++p;
  } else if (z == '+' || z == '-') {
    ++p;
    int oh, om;
    VC_STEP(digits(2, oh));
    VC_STEP(expect([](char c) { return c == ':'; }));
    VC_STEP(digits(2, om));
    if (oh > 23 || om > 59) return range();
    // Signed seconds ahead of UTC, subtracted below: 08:00+02:00 becomes 06:00 UTC.
    offset = (oh * 60 + om) * 60 * (z == '-' ? -1 : 1);
  } else {
    return invalid();
  }
#undef VC_STEP
  if (p != s.size()) return std::unexpected(std::string("trailing input"));
  // The month test must stand before days_in_month, which uses the month as a table index. The
  // digits carry no sign, so hour, minute and second need only upper bounds.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return range();
  }
  // Offsets are whole minutes, so a leap second is still at :59 after the subtraction, where
  // append_formatted looks for it.
  const bool leap = second == 60;
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + (leap ? 59 : second) - offset;
  // Checked after the offset, which can push a valid date out of range: 0000-01-01T00:00:00+00:01
  // is a minute too early.
  if (secs < min_seconds || secs >= end_seconds) return range();
  return DateTime{secs, nanos + (leap ? 1'000'000'000u : 0u)};
}

}  // namespace records
