// The history through the vault at 1k, 10k and 100k dictations, each against its physical floor on the
// same bytes in the same run:
//   save: encode, encrypt, atomic write with its flush  vs  a copy of the encoded bytes at memory speed,
//         AES-GCM over them and one atomic write and flush of the result (the entries keep their text from
//         the save before);
//   first save: the same right after the file was read, when every entry is encoded  vs  the save floor;
//   load: read, decrypt, parse                          vs  reading and decrypting the same container and
//         a copy of the plaintext at memory speed;
//   insert: a new entry at the top and its save         vs  the save floor.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "records/records.hpp"
#include "store/history.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

vault::Vault bench_vault() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return vault::Vault::with_key(key);
}

// A dictation as the program makes it: a few sentences, a recording path, and 128 peaks that are 16-bit
// magnitudes over 32767 (what the recording writer stores).
HistoryEntry sample_entry(int i, const fs::path& audio) {
  HistoryEntry e = history::new_entry(
      "This is dictation number " + std::to_string(i) +
          ". It holds a sentence or two of ordinary text, the way a user would speak into the microphone.",
      5'000 + static_cast<std::uint64_t>(i));
  e.audio_path = (audio / (e.id + ".flac")).string();
  std::vector<float> peaks(128);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
  for (auto& p : peaks) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p = static_cast<float>(x % 32768) / 32767.0f;
  }
  e.waveform = std::move(peaks);
  return e;
}

// One prepared history per size, kept for the whole run (interleaved repetitions come back to it).
struct Prepared {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / "history.json";
  std::unique_ptr<HistoryStore> store;
  std::string text;  // the encoded list, for the floors

  explicit Prepared(int n) {
    fs::create_directories(data / "audio");
    std::vector<HistoryEntry> list;
    list.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) list.push_back(sample_entry(i, data / "audio"));
    text = records::write(list);
    (void)bench_vault().write_file(file, vault::Bytes(text.begin(), text.end()));
    store = std::make_unique<HistoryStore>(file, data / "audio", bench_vault());
  }
};

Prepared& prepared(int n) {
  static std::map<int, std::unique_ptr<Prepared>> cache;
  auto& slot = cache[n];
  if (!slot) slot = std::make_unique<Prepared>(n);
  return *slot;
}

void save_floor(const std::string& text, const fs::path& target, const vault::Cipher& cipher) {
  // A fresh buffer filled by one copy (no zero fill first), as a save fills a fresh buffer once.
  std::string copy;
  copy.resize_and_overwrite(text.size(), [&](char* p, std::size_t n) {
    std::memcpy(p, text.data(), n);
    return n;
  });
  benchmark::DoNotOptimize(copy.data());
  auto written = vault::vault_encrypt_in_place(
      cipher, target, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size()));
  if (!written) std::abort();
}

void BM_Save(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  for (auto _ : state) p.store->save();
  state.counters["file_MB"] = static_cast<double>(fs::file_size(p.file)) / 1e6;
}

// Bytes the allocator has handed out and not yet been given back.
double allocated_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// The first save after a start: the entries read from the file have no kept text yet and are encoded. What
// stays allocated after that save is the memory the kept texts take (the save's own buffer is given back).
void BM_FirstSave(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  double kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto loaded = std::make_unique<HistoryStore>(p.file, p.data / "audio", bench_vault());
    const double before = allocated_bytes();
    state.ResumeTiming();
    loaded->save();
    state.PauseTiming();
    kept = allocated_bytes() - before;
    loaded.reset();
    state.ResumeTiming();
  }
  state.counters["kept_B_per_entry"] = kept / static_cast<double>(state.range(0));
}

void BM_SaveFloor(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  vault::Vault v = bench_vault();
  for (auto _ : state) save_floor(p.text, p.data / "floor.json", *v.cipher());
}

void BM_Load(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  p.store->save();
  for (auto _ : state) {
    HistoryStore loaded(p.file, p.data / "audio", bench_vault());
    if (loaded.entries().size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("did not load");
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_LoadFloor(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  vault::Vault v = bench_vault();
  for (auto _ : state) {
    auto bytes = v.read_file(p.file);
    if (!bytes) state.SkipWithError("did not read");
    std::string copy(bytes->size(), '\0');
    std::memcpy(copy.data(), bytes->data(), bytes->size());
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_Insert(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    HistoryEntry e = sample_entry(-1, p.data / "audio");
    p.store->insert_front(e);
    state.PauseTiming();
    (void)p.store->remove(e.id);  // back to the same size (this save is not timed)
    state.ResumeTiming();
  }
}

// The history's share of start-up before the window: the store is made and handed on (its file is read
// on a thread of its own). A page's first request then waits for the list, after the window is up.
void BM_StartupStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Prepared& p = prepared(n > 0 ? n : 1'000);
  const fs::path file = n > 0 ? p.file : p.data / "no-history.json";
  for (auto _ : state) {
    auto store = std::make_unique<HistoryStore>(file, p.data / "audio", HistoryStore::LoadInBackground{},
                                                bench_vault());
    benchmark::DoNotOptimize(store.get());
    state.PauseTiming();
    store.reset();  // joins the reader
    state.ResumeTiming();
  }
}

void register_all() {
  // A fixed count: the untimed join of the reader would otherwise be repeated until the timed part adds up.
  benchmark::RegisterBenchmark("startup_history_step_100k_vs_empty/project", BM_StartupStep)
      ->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("startup_history_step_100k_vs_empty/anchor", BM_StartupStep)
      ->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  for (int n : {1'000, 10'000, 100'000}) {
    const std::string size = n >= 1000 ? std::to_string(n / 1000) + "k" : std::to_string(n);
    auto add = [&](const std::string& name, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark(name.c_str(), fn)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("history_save_" + size + "/project", BM_Save);
    add("history_save_" + size + "/floor", BM_SaveFloor);
    add("history_first_save_" + size + "/project", BM_FirstSave);
    add("history_first_save_" + size + "/floor", BM_SaveFloor);
    add("history_load_" + size + "/project", BM_Load);
    add("history_load_" + size + "/floor", BM_LoadFloor);
    add("history_insert_" + size + "/project", BM_Insert);
    add("history_insert_" + size + "/floor", BM_SaveFloor);
  }
}

const int registered = (register_all(), 0);

}  // namespace
