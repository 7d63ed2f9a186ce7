// Writes a history of N dictations into a data folder in one go, through the vault, with the storage key
// kept in a credential file the program then reads too (VOCARRA_TEST_CREDENTIALS=file:PATH). The start-up
// benchmark (startup_paint.py) seeds its long history with it.
//
//   history_writer DATA_DIR CREDENTIALS_FILE COUNT
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/credentials.hpp"
#include "platform/paths.hpp"
#include "records/datetime.hpp"
#include "records/history.hpp"
#include "records/records.hpp"
#include "store/vault.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: history_writer DATA_DIR CREDENTIALS_FILE COUNT\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const int count = std::atoi(argv[3]);
  std::filesystem::create_directories(data);
  auto store = platform::make_file_credential_store(argv[2]);
  vault::start_up(platform::kAppIdentifier, data, store.get());

  // Newest first, one a minute apart; every seventh note wraps onto a second line; 128 peaks each.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<HistoryEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    HistoryEntry e;
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    e.id = id;
    e.text = "Entry " + std::to_string(i) +
             (i % 7 == 0 ? ": a longer note that wraps onto a second line in the narrow window, so that the rows "
                           "do not all have the same height."
                         : ": a short note.");
    e.created_at = records::DateTime::from_sys(now - std::chrono::minutes(i));
    e.duration_ms = 1000 + 10 * static_cast<std::uint64_t>(i % 300);
    std::vector<float> peaks(128);
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      peaks[k] = static_cast<float>(0.08 + 0.85 * std::fabs(std::sin(0.19 * static_cast<double>(k) + i)) *
                                               (0.5 + 0.5 * std::cos(0.05 * static_cast<double>(k))));
    }
    e.waveform = std::move(peaks);
    entries.push_back(std::move(e));
  }
  auto written = vault::write_file(data / "history.json", records::write(entries));
  if (!written) {
    std::fprintf(stderr, "history_writer: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
