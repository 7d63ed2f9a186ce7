// Writes a history of N dictations into a data folder in one go, through the vault, with the storage key
// kept in a credential file the program then reads too (VOCARRA_TEST_CREDENTIALS=file:PATH): the window
// tests' sample data as a command. The start-up benchmark (startup_paint.py) seeds its long history with it.
//
//   history_writer DATA_DIR CREDENTIALS_FILE COUNT
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "store/vault.hpp"
#include "support/e2e/sample_data.hpp"

int main(int argc, char** argv) {
  const int count = argc == 4 ? std::atoi(argv[3]) : -1;
  if (count < 0) {
    std::fprintf(stderr, "usage: history_writer DATA_DIR CREDENTIALS_FILE COUNT\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  auto store = e2e::open_storage(data, argv[2]);

  // Newest first, one a minute apart; every seventh note wraps onto a second line.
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
    e.created_at = e2e::minutes_ago(i);
    e.duration_ms = 1000 + 10 * static_cast<std::uint64_t>(i % 300);
    e.waveform = e2e::sample_peaks(i);
    entries.push_back(std::move(e));
  }
  auto written = vault::write_file(data / "history.json", records::write(entries));
  if (!written) {
    std::fprintf(stderr, "history_writer: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
