// Write-then-read over generated records: every record the program writes reads back equal, from
// the text and from a value parsed by nlohmann::json (which also checks that the text is JSON).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace {

// Draws field values from one engine, so a fixed seed repeats the same records for a given
// standard library. A new draw in the middle shifts each value after it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because for 0 the upper bound wraps round to the
  // largest 64-bit value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  // Half of the draws are the limits of the type, where digit counts and signs go wrong first; a
  // quarter are single digits.
  template <class I>
  I integer() {
    switch (below(4)) {
      case 0: return std::numeric_limits<I>::min();
      case 1: return std::numeric_limits<I>::max();
      case 2: return static_cast<I>(below(10));
      default: return std::uniform_int_distribution<I>(std::numeric_limits<I>::min(), std::numeric_limits<I>::max())(rng_);
    }
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(below(256)); }

  std::string text() {
    // The multi-byte characters are whole pieces, so joining pieces in any order stays valid
    // UTF-8, which the JSON parser demands. The zero byte needs the length constructor, as a plain
    // literal would end before it and add nothing.
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\x99", "\xEF\xBF\xBF", "{", "]", ",", ":", "null", "0"};
    std::string s;
    // Joins 0 to 11 pieces, so empty texts occur too.
    for (std::uint64_t n = below(12); n > 0; --n) s += pieces[below(pieces.size())];
    return s;
  }
  // An absent text and a present but empty one are both possible, and they must not come back as
  // each other.
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }

  float f32() {
    switch (below(6)) {
      case 0: return 0.0f;
      case 1: return static_cast<float>(below(1000)) / 1000.0f;
      case 2: return std::numeric_limits<float>::denorm_min();
      case 3: return -std::numeric_limits<float>::max();
      default: {
        float f;
        // JSON has no form for infinity or NaN, and NaN would not compare equal to itself. Such
        // patterns are drawn again; they are 1 in 256, so the loop seldom repeats.
        do {
          f = std::bit_cast<float>(static_cast<std::uint32_t>(below(1ull << 32)));
        } while (!std::isfinite(f));
        return f;
      }
    }
  }
  double f64() {
    // Sevenths rarely end in binary or decimal, so they need nearly all digits: 1 / 7.0 is written
    // as 0.14285714285714285.
    if (coin()) return static_cast<double>(below(100000)) / 7.0;
    double d;
    do {
      // The limits drawn by integer() matter here as bit patterns: 0 is 0.0, 1 to 9 are the
      // smallest subnormals, and all ones is a NaN, which the loop rejects.
      d = std::bit_cast<double>(static_cast<std::uint64_t>(integer<std::uint64_t>()));
    } while (!std::isfinite(d));
    return d;
  }
  std::vector<float> peaks() {
    // Holds 0 to 39 values; an empty waveform is a different value from no waveform.
    std::vector<float> v(below(40));
    for (auto& f : v) f = f32();
    return v;
  }

  records::DateTime time() {
    // Any instant from 0000-01-01 to 9999-12-31, to the nanosecond.
    constexpr std::int64_t lo = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t hi = 253402300799;  // 9999-12-31T23:59:59Z
    auto s = std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
    std::uint32_t n = 0;
    // Covers no fraction, whole milliseconds, whole microseconds and full nanoseconds. For
    // example, 250 in the millisecond case becomes 250,000,000. Each product stays below one
    // second and fits 32 bits.
    switch (below(4)) {
      case 0: break;
      case 1: n = static_cast<std::uint32_t>(below(1000)) * 1'000'000; break;
      case 2: n = static_cast<std::uint32_t>(below(1'000'000)) * 1'000; break;
      default: n = static_cast<std::uint32_t>(below(1'000'000'000));
    }
    return {s, n};
  }

  HistoryEntry entry() {
    // Braces evaluate their initialisers from left to right, so the draws happen in field order
    // whatever the compiler.
    HistoryEntry e{text(), text(), time(), integer<std::uint64_t>(), maybe_text(), std::nullopt, maybe_text()};
    if (coin()) e.waveform = peaks();
    return e;
  }
  Settings settings() {
    // cloud_api_key is never written, so it cannot come back.
    return Settings{text(), text(), u8(), maybe_text(), coin(), coin(), text(), maybe_text(), text(), coin(),
                    std::nullopt};
  }
  Transcript transcript() {
    Transcript t{text(), text(), text(), integer<std::uint64_t>(), text(), text(), {}, maybe_text(), std::nullopt,
                 maybe_text()};
    for (std::uint64_t n = below(4); n > 0; --n) {
      // Start and end are drawn independently, so a segment may end before it starts; only
      // equality after reading matters here.
      Segment s{integer<std::uint32_t>(), integer<std::uint32_t>(), text(), {}};
      for (std::uint64_t w = below(4); w > 0; --w) s.words.push_back({integer<std::uint32_t>(), integer<std::uint32_t>(), text()});
      t.segments.push_back(std::move(s));
    }
    if (coin()) t.waveform = peaks();
    return t;
  }

 private:
  std::mt19937 rng_;
};

// T needs operator==. A failed ASSERT leaves only this function, so the caller goes on with its
// next record.
template <class T>
void expect_round_trip(const T& v) {
  const std::string text = records::write(v);
  auto from_text = records::read_text<T>(text);
  ASSERT_TRUE(from_text) << from_text.error() << "\n" << text;
  EXPECT_TRUE(*from_text == v) << text;
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(text)) << text;
  auto from_value = records::read_value<T>(parsed);
  ASSERT_TRUE(from_value) << from_value.error() << "\n" << text;
  EXPECT_TRUE(*from_value == v) << text;
}

TEST(RoundTrip, GeneratedRecords) {
  Gen g(20240611);
  for (int i = 0; i < 300; ++i) {
    // Adds the iteration number to each failure message, which tells how far the seeded sequence
    // had run.
    SCOPED_TRACE(i);
    expect_round_trip(g.entry());
    expect_round_trip(g.settings());
    expect_round_trip(g.transcript());
    expect_round_trip(StoredSession{g.text(), g.text(), g.integer<std::int64_t>(), g.coin()});
    expect_round_trip(TokenResponse{g.text(), g.text(), g.integer<std::uint64_t>(), {g.text(), {g.coin()}}});
    expect_round_trip(GroqVerboseResponse{g.f64(), {{g.f64(), g.f64(), g.text()}}, {{g.text(), g.f64(), g.f64()}}});
    expect_round_trip(AudioAnalysis{g.integer<std::uint64_t>(), g.peaks()});
    expect_round_trip(YoutubeProgress{g.text(), g.coin() ? YoutubeStage::downloading : YoutubeStage::transcribing,
                                      g.coin() ? std::optional(g.f32()) : std::nullopt});
    expect_round_trip(ServerStatus{g.coin(), g.integer<std::uint16_t>(),
                                   g.coin() ? std::optional(g.text()) : std::nullopt, g.coin()});
    expect_round_trip(AuthStatus{AuthSignedIn{g.text(), g.coin()}});
    expect_round_trip(StorageStatus{StorageKeyReplaced{g.integer<std::uint32_t>(), g.text()}});
    // Bare numbers are written and read as whole documents here, not as fields of a record.
    expect_round_trip(g.integer<std::int8_t>());
    expect_round_trip(g.integer<std::int16_t>());
    expect_round_trip(g.integer<std::int32_t>());
  }
  std::vector<HistoryEntry> history;
  for (int i = 0; i < 50; ++i) history.push_back(g.entry());
  // The same entries as elements of a top-level array, which tests the separators between records.
  expect_round_trip(history);
}

TEST(RoundTrip, PrettySettings) {
  Gen g(7);
  for (int i = 0; i < 100; ++i) {
    Settings s = g.settings();
    const std::string text = records::write_pretty(s);
    EXPECT_FALSE(text.ends_with("\n"));
    auto back = records::read_text<Settings>(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    // Whole-record equality holds because settings() leaves cloud_api_key empty.
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
