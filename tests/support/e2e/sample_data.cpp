#include "sample_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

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
