#include "sample_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/paths.hpp"
#include "records/records.hpp"
#include "store/vault.hpp"

namespace e2e {

void write_wav(const std::filesystem::path& path, double seconds, double hz) {
  const std::uint32_t rate = 16000;
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + n * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(n * 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double env = 0.15 + 0.6 * std::fabs(std::sin(t * 2.1));
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(env * 12000 * std::sin(2 * M_PI * hz * t))));
  }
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
