#pragma once
// Sample data for the window tests: recordings, waveforms, times and a data folder whose storage key lies in
// a credential file that the program reads too.
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/credentials.hpp"
#include "records/datetime.hpp"
#include "records/history.hpp"

namespace e2e {

// 16 kHz mono 16-bit PCM: a tone of `hz` that swells and fades, so its waveform has a shape.
void write_wav(const std::filesystem::path& path, double seconds, double hz);
// `n` peaks in 0..1 of a varied shape picked by `seed`.
std::vector<float> sample_peaks(int seed, std::size_t n = 128);
records::DateTime minutes_ago(int minutes);
// `count` dictations, newest ("Entry 0") first, one a minute apart; every seventh text wraps onto a second
// line, so that the rows do not all have the same height.
std::vector<HistoryEntry> sample_history(int count);

// Settles the storage key of `data` in the credential file `credentials` (the process-wide vault of the test
// then reads and writes with it, as the program will); the store, for further entries.
std::shared_ptr<platform::CredentialStore> open_storage(const std::filesystem::path& data,
                                                        const std::filesystem::path& credentials);
// Writes `entries` (newest first) as the data folder's history.json in one go, through the vault.
void write_history(const std::filesystem::path& data, const std::vector<HistoryEntry>& entries);

}  // namespace e2e
