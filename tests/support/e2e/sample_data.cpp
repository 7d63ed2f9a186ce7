/*
 * Makes up dictations and tones for window tests and puts them where the program will read them.
 * sample_history builds its entries from sample_peaks and minutes_ago, and write_history turns a
 * list of them into one file through the process-wide vault. That vault gets its key store in
 * open_storage, so open_storage has to run for a data folder before write_history does.
 */
#include "sample_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/paths.hpp"
#include "records/records.hpp"
#include "store/vault.hpp"
#include "support/tone_wav.hpp"

namespace e2e {

void write_wav(const std::filesystem::path& path, double seconds, double hz) {
  test_audio::write_tone_wav(path, seconds, hz);
}

std::vector<float> sample_peaks(int seed, std::size_t n) {
  std::vector<float> p(n);
  // The sine part and the cosine part both stay within 0..1, so a peak lies between 0.08 and 0.93.
  // With seed 1 the first peak is 0.08 + 0.85 * 0.84 * 1, about 0.80.
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<float>(0.08 + 0.85 * std::fabs(std::sin(0.19 * static_cast<double>(i) + seed)) *
                                         (0.5 + 0.5 * std::cos(0.05 * static_cast<double>(i))));
  }
  return p;
}

records::DateTime minutes_ago(int minutes) {
  return records::DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                                     std::chrono::minutes(minutes));
}

std::vector<HistoryEntry> sample_history(int count) {
  std::vector<HistoryEntry> entries;
  // A negative count would turn into a huge size here; clamped to 0 it gives an empty list, as the
  // loop does not run either.
  entries.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    HistoryEntry e;
    char id[40];
    // The counter fills the last group: entry 7 ends in 000000000007. The 36 characters and the
    // closing zero fit into the 40 bytes.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    e.id = id;
    e.text = "Entry " + std::to_string(i) +
             (i % 7 == 0 ? ": a longer note that wraps onto a second line in the narrow window, so that the rows "
                           "do not all have the same height."
                         : ": a short note.");
    e.created_at = minutes_ago(i);
    e.duration_ms = 1000 + 10 * static_cast<std::uint64_t>(i % 300);
    e.waveform = sample_peaks(i);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::shared_ptr<platform::CredentialStore> open_storage(const std::filesystem::path& data,
                                                        const std::filesystem::path& credentials) {
  std::filesystem::create_directories(data);
  auto store = platform::make_file_credential_store(credentials);
  vault::reset_for_tests();
  vault::start_up(platform::kAppIdentifier, data, store.get());
  return store;
}

void write_history(const std::filesystem::path& data, const std::vector<HistoryEntry>& entries) {
  auto written = vault::write_file(data / "history.json", records::write(entries));
  EXPECT_TRUE(written) << (written ? "" : written.error());
}

}  // namespace e2e
