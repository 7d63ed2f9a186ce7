// A 10,000-entry history.json, read and written: the record reader against nlohmann::json::parse of the
// same text (a document tree only, no record built), the record writer against nlohmann's dump of that
// tree. The peaks are 16-bit magnitudes over 32767, as the recording writer stores them.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.hpp"

namespace {

// Builds one sample history on the first call and keeps its encoded text for the whole process, so
// the read and write benchmarks work from identical bytes. Each benchmark fetches it before its
// timed loop, which keeps generation out of the figures. The fixed seed makes the peaks repeat
// from run to run.
const std::string& history_text() {
  static const std::string text = [] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> peak(0, 32767);
    std::vector<HistoryEntry> entries;
    entries.reserve(10'000);
    for (int i = 0; i < 10'000; ++i) {
      HistoryEntry e;
      e.id = "3f2b8c1e-0d4a-4e6b-9a7c-" + std::to_string(100000000000 + i);
      // The quotes and the line break make the writer escape and the readers unescape; the
      // accented letter is two bytes of UTF-8.
      e.text = "This is dictation number " + std::to_string(i) +
               ", with a few sentences of text. It mentions caf\xC3\xA9s, \"quotes\" and a line\nbreak.";
      // Entry 1234 gets 1'700'074'040 and 234'000'000; the second value peaks at 999'000'000,
      // below one billion.
      e.created_at = records::DateTime{1'700'000'000 + i * 60, static_cast<std::uint32_t>(i % 1000) * 1'000'000};
      e.duration_ms = 1000 + static_cast<std::uint64_t>(i) * 37;
      // Entries 0, 10, 20 and so on carry an error instead of audio and peaks, so 9,000 of the
      // 10,000 hold 128 floats each.
      if (i % 10 != 0) {
        e.audio_path = "/home/user/.local/share/com.kelvaro.talvex/audio/" + e.id + ".flac";
        std::vector<float> w(128);
        for (auto& p : w) p = static_cast<float>(peak(rng)) / 32767.0f;
        e.waveform = std::move(w);
      } else {
        e.error = "Transcription was interrupted.";
      }
      entries.push_back(std::move(e));
    }
    return records::write(entries);
  }();
  return text;
}

void BM_RecordReader(benchmark::State& state) {
  const std::string& text = history_text();
  for (auto _ : state) {
    auto entries = records::read_text<std::vector<HistoryEntry>>(text);
    // The count check also catches a read that succeeds but loses entries.
    if (!entries || entries->size() != 10'000) state.SkipWithError("history did not read");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReader)->Name("records_read_10k/project")->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = history_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    // The tree is destroyed at the end of each iteration, so freeing it is timed, as it is for the
    // reader's entries.
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Name("records_read_10k/anchor")->Unit(benchmark::kMillisecond);

void BM_RecordWriter(benchmark::State& state) {
  // Decoded once before the loop, so only the encoding is timed.
  auto entries = *records::read_text<std::vector<HistoryEntry>>(history_text());
  for (auto _ : state) {
    std::string text = records::write(entries);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RecordWriter)->Name("records_write_10k/project")->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto doc = nlohmann::json::parse(history_text());
  for (auto _ : state) {
    // Without an indent argument the dump is compact.
    std::string text = doc.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDump)->Name("records_write_10k/anchor")->Unit(benchmark::kMillisecond);

}  // namespace
