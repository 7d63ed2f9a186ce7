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

  const std::vector<HistoryEntry> entries = e2e::sample_history(count);
  auto written = vault::write_file(data / "history.json", records::write(entries));
  if (!written) {
    std::fprintf(stderr, "history_writer: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
