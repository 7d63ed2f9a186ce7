// History with 10,000 dictations through the vault: a save (encode, encrypt, atomic write with its flush)
// and a load (read, decrypt, parse).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "store/history.hpp"
#include "records/records.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 10'000;

vault::Vault bench_vault() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return vault::Vault::with_key(key);
}

// A realistic entry: a couple of sentences, a recording path and a 128-peak waveform.
HistoryEntry sample_entry(int i, const fs::path& audio) {
  HistoryEntry e = history::new_entry(
      "This is dictation number " + std::to_string(i) +
          ". It holds a sentence or two of ordinary text, the way a user would speak into the microphone.",
      5'000 + static_cast<std::uint64_t>(i));
  e.audio_path = (audio / (e.id + ".flac")).string();
  std::vector<float> peaks(128);
  for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = static_cast<float>((k * 37 + i) % 101) / 100.0f;
  e.waveform = std::move(peaks);
  return e;
}

struct Prepared {
  TempDir dir;
  fs::path data = dir / "data";
  std::unique_ptr<HistoryStore> store;

  Prepared() {
    fs::create_directories(data);
    // Write the list once as history.json, then load it through the store.
    std::vector<HistoryEntry> list;
    list.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) list.push_back(sample_entry(i, data / "audio"));
    std::string json = records::write(list);
    (void)bench_vault().write_file(data / "history.json", vault::Bytes(json.begin(), json.end()));
    store = std::make_unique<HistoryStore>(data / "history.json", data / "audio", bench_vault());
  }
};

void BM_HistorySave10k(benchmark::State& state) {
  Prepared p;
  if (p.store->entries().size() != kEntries) {
    state.SkipWithError("history did not load");
    return;
  }
  for (auto _ : state) p.store->save();
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(p.data / "history.json"));
}
BENCHMARK(BM_HistorySave10k)->Unit(benchmark::kMillisecond);

void BM_HistoryLoad10k(benchmark::State& state) {
  Prepared p;
  for (auto _ : state) {
    HistoryStore loaded(p.data / "history.json", p.data / "audio", bench_vault());
    if (loaded.entries().size() != kEntries) {
      state.SkipWithError("history did not load");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_HistoryLoad10k)->Unit(benchmark::kMillisecond);

}  // namespace
