/*
 * Builds history entries from a fixed seed to feed the writer awkward values. Small lambdas share
 * one generator by reference, and the loop fills each entry from them in turn. Every draw advances
 * that generator, so adding, removing or moving one changes the values after it and breaks
 * comparisons with stored output.
 */
#pragma once
// A deterministic history with every kind of value the writer meets: texts with quotes, control
// characters, multi-byte and broken UTF-8; times before 1970, past 9999, with every fraction width
// and leap seconds; integers at their limits; waveforms of recorded peaks, of arbitrary bit
// patterns (subnormal, huge, negative zero) and of values that are not numbers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "records/history.hpp"

namespace writer_cases {

inline std::vector<HistoryEntry> varied_history(int count) {
  std::mt19937_64 rng(20261226);
  // n must not be 0. A plain remainder is used because the standard fixes this engine's output but
  // not the results of its distributions.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  // The broken sequences are a stray byte, a character cut short, an overlong slash and a lone
  // surrogate.
  static const char* const pieces[] = {
      "plain words", " ", "\"quoted\"", "back\\slash", "line\nbreak", "tab\there", "\b\f\r", "\x01\x1f\x7f",
      "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x8E\x99", "\xFF", "\xE2\x82", "\xC0\xAF", "/slash/",
      "", "\xED\xA0\x80", "0.5", "null"};
  auto text = [&] {
    std::string s;
    const std::uint64_t n = pick(6);
    for (std::uint64_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  };
  auto hex = [&](int n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(digits[pick(16)]);
    return s;
  };
  auto a_float = [&]() -> float {
    switch (pick(8)) {
      case 0:
      case 1:
      // pick can reach 32768, and 32768 / 32767 is just above 1, so min caps it at 1.
      case 2: return std::min(1.0f, static_cast<float>(pick(32769)) / 32767.0f);  // a recorded peak
      case 3: return std::bit_cast<float>(static_cast<std::uint32_t>(rng()));     // any bit pattern
      case 4: return static_cast<float>(pick(1000)) / 1000.0f;
      case 5: {
        static const float specials[] = {0.0f, -0.0f, 1.0f, 1e-5f, 1e-7f, 3.4028235e38f, 1.17549435e-38f,
                                         1e-45f, 123456789.0f, 0.1f, 2.5e-3f,
                                         std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity()};
        return specials[pick(std::size(specials))];
      }
      // A number below 2^24 fits a float's significand and the scaling only moves the exponent, so
      // nothing is rounded: 3 with a shift of 1 gives 1.5.
      case 6: return static_cast<float>(std::ldexp(static_cast<double>(pick(1 << 24)), -static_cast<int>(pick(60))));
      // A draw of 0 gives negative zero.
      default: return -static_cast<float>(pick(32768)) / 32767.0f;
    }
  };
  std::vector<HistoryEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    HistoryEntry e;
    e.id = hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
    // Entries 3, 10, 17 and so on get arbitrary text as id, which also flows into audio_path
    // below.
    if (i % 7 == 3) e.id = text();
    e.text = text();
    std::int64_t secs;
    switch (pick(4)) {
      case 0: secs = -static_cast<std::int64_t>(pick(5'000'000'000ULL)); break;
      // Starts at the first second of the year 10000.
      case 1: secs = 253'402'300'800LL + static_cast<std::int64_t>(pick(1'000'000'000'000ULL)); break;
      default: secs = 1'600'000'000 + static_cast<std::int64_t>(pick(400'000'000)); break;
    }
    std::uint32_t nanos;
    switch (pick(5)) {
      case 0: nanos = 0; break;
      case 1: nanos = static_cast<std::uint32_t>(pick(1000)) * 1'000'000u; break;
      case 2: nanos = static_cast<std::uint32_t>(pick(1'000'000)) * 1'000u; break;
      case 3: nanos = static_cast<std::uint32_t>(pick(1'000'000'000)); break;
      default: nanos = 1'000'000'000u + static_cast<std::uint32_t>(pick(1'000'000'000)); break;  // leap second
    }
    // Moves half of the leap seconds to second 59 of their minute. The double remainder keeps the
    // second positive before 1970: for -50 it is 10, and -50 - 10 + 59 gives -1, the last second
    // of that minute.
    if (nanos >= 1'000'000'000u && pick(2) == 0) secs = secs - (secs % 60 + 60) % 60 + 59;
    e.created_at = records::DateTime{secs, nanos};
    switch (pick(4)) {
      case 0: e.duration_ms = 0; break;
      case 1: e.duration_ms = std::numeric_limits<std::uint64_t>::max(); break;
      // The random shift varies the bit length, so short and long numbers both occur.
      default: e.duration_ms = rng() >> pick(64); break;
    }
    if (pick(3) != 0) e.audio_path = "/home/user/.local/share/app/audio/" + e.id + (pick(2) ? ".flac" : ".wav");
    if (pick(4) != 0) {
      // One waveform in five has 0 to 3 values, which includes the empty one; the others have 128.
      std::vector<float> w(pick(5) == 0 ? pick(4) : 128);
      for (auto& v : w) v = a_float();
      e.waveform = std::move(w);
    }
    if (pick(3) == 0) e.error = text();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace writer_cases
