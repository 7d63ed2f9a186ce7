// A small coverage-guided fuzzing driver for libFuzzer-style targets, built with g++.
//
// The code under test is compiled with -fsanitize-coverage=trace-pc: every basic block calls
// __sanitizer_cov_trace_pc, which marks the block (hashed by its address) in a map. An input that reaches a
// block, or a hit-count class of one, never seen before joins the corpus. Inputs are mutated from the
// corpus (bit and byte changes, interesting integers, block copies, inserts, erasures, splices).
//
//   fuzz_<name> [options] [corpus folder or file]...
//     -max_total_time=S   stop after S seconds (default 10)
//     -runs=N             stop after N inputs (default: no limit)
//     -max_len=N          largest input made (default 16384)
//     -timeout=S          one input running longer is a failure (default 25)
//     -rss_limit_mb=N     resident size over N MiB is a failure (default 1536)
//     -malloc_limit_mb=N  one allocation over N MiB is a failure (default 256)
//     -seed=N             random seed (default: from the clock)
//     -corpus_out=DIR     new inputs are written there (named by their FNV-1a hash)
//     -artifact_prefix=P  a failing input is written to P + "crash-<hash>" (default "./")
// A file argument (not a folder) is run once, with no fuzzing: that replays a failure.
// Failures end the process with status 1 after writing the input; a clean run ends with 0 (LeakSanitizer
// still checks for leaks at exit and fails the run with its own status).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// A target may add seeds of its own making (files made from code rather than kept in the corpus folder).
extern "C" __attribute__((weak)) void vc_fuzz_seeds(void (*add)(const std::uint8_t* data, std::size_t size));

extern "C" void __sanitizer_set_death_callback(void (*callback)(void));
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" void __sanitizer_print_stack_trace();

namespace {

constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t g_map[kMapSize];

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  std::uint8_t& slot = g_map[(pc * 0x9E3779B1u) & (kMapSize - 1)];
  if (slot != 0xff) ++slot;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
  double max_total_time = 10;
  std::uint64_t runs = 0;
  std::size_t max_len = 16384;
  double timeout = 25;
  std::size_t rss_limit_mb = 1536;
  std::size_t malloc_limit_mb = 256;
  std::uint64_t seed = 0;
  std::string corpus_out;
  std::string artifact_prefix = "./";
};

Options g_opt;
// The input being run, for the failure report (written before the process ends).
const std::uint8_t* volatile g_current = nullptr;
volatile std::size_t g_current_size = 0;
std::atomic<std::int64_t> g_started_ms{-1};  // when the current input started; -1 between inputs
std::atomic<bool> g_reported{false};

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void write_file(const std::string& path, const std::uint8_t* p, std::size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) break;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// Writes the current input as the failure's artifact (once) and says where.
void save_failure(const char* what) {
  if (g_reported.exchange(true)) return;
  const std::uint8_t* p = g_current;
  std::size_t n = g_current_size;
  if (!p) {
    std::fprintf(stderr, "==fuzz== %s outside of an input\n", what);
    return;
  }
  char name[64];
  std::snprintf(name, sizeof name, "crash-%016" PRIx64, fnv1a(p, n));
  std::string path = g_opt.artifact_prefix + name;
  write_file(path, p, n);
  std::fprintf(stderr, "==fuzz== %s; input of %zu bytes written to %s\n", what, n, path.c_str());
}

void on_death() { save_failure("the sanitizer reported a failure"); }

void malloc_hook(const volatile void*, std::size_t size) {
  if (g_opt.malloc_limit_mb == 0 || size <= (g_opt.malloc_limit_mb << 20)) return;
  if (g_reported.load()) return;
  std::fprintf(stderr, "==fuzz== out of memory: one allocation of %zu bytes (limit %zu MiB)\n", size,
               g_opt.malloc_limit_mb);
  __sanitizer_print_stack_trace();
  save_failure("allocation over the limit");
  std::_Exit(1);
}
void free_hook(const volatile void*) {}

std::size_t rss_mb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Checks the resident size and the running input's time every 100 ms.
void watchdog() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_opt.rss_limit_mb != 0) {
      std::size_t rss = rss_mb();
      if (rss > g_opt.rss_limit_mb) {
        std::fprintf(stderr, "==fuzz== out of memory: resident size %zu MiB (limit %zu MiB)\n", rss,
                     g_opt.rss_limit_mb);
        save_failure("resident size over the limit");
        std::_Exit(1);
      }
    }
    std::int64_t started = g_started_ms.load();
    if (started >= 0 && g_opt.timeout > 0 && static_cast<double>(now_ms() - started) > g_opt.timeout * 1000) {
      std::fprintf(stderr, "==fuzz== timeout: one input ran longer than %.0f s\n", g_opt.timeout);
      save_failure("timeout");
      std::_Exit(1);
    }
  }
}

bool run_one(const Bytes& input) {
  // The target gets its own copy, so that reads past the end are caught.
  std::uint8_t* copy = new std::uint8_t[input.size() ? input.size() : 1];
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  g_current = copy;
  g_current_size = input.size();
  g_started_ms = now_ms();
  LLVMFuzzerTestOneInput(copy, input.size());
  g_started_ms = -1;
  g_current = nullptr;
  g_current_size = 0;
  delete[] copy;
  return true;
}

// The hit count of a block in classes (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+), as one bit each.
std::uint8_t count_class(std::uint8_t n) {
  if (n == 0) return 0;
  if (n <= 3) return static_cast<std::uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

struct Fuzzer {
  std::vector<Bytes> corpus;
  std::uint8_t seen[kMapSize] = {};
  std::set<std::uint64_t> hashes;
  std::mt19937_64 rng;
  std::uint64_t executed = 0;
  std::size_t features = 0;

  // Runs the input and keeps it when it reached anything new.
  bool try_input(const Bytes& input, bool is_seed) {
    std::memset(g_map, 0, sizeof g_map);
    run_one(input);
    ++executed;
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      if (!g_map[i]) continue;
      std::uint8_t c = count_class(g_map[i]);
      if ((seen[i] | c) != seen[i]) {
        if (!seen[i]) ++features;
        seen[i] |= c;
        fresh = true;
      }
    }
    if (!fresh && !(is_seed && corpus.empty())) return false;
    std::uint64_t h = fnv1a(input.data(), input.size());
    if (!hashes.insert(h).second) return false;
    corpus.push_back(input);
    if (!g_opt.corpus_out.empty() && !is_seed) {
      char name[32];
      std::snprintf(name, sizeof name, "/%016" PRIx64, h);
      write_file(g_opt.corpus_out + name, input.data(), input.size());
    }
    return true;
  }

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }

  void mutate(Bytes& b) {
    static const std::uint32_t kInteresting[] = {0,          1,          0x7f,       0x80,      0xff,
                                                 0x100,      0x7fff,     0x8000,     0xffff,    0x10000,
                                                 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 0x7ffffff0};
    const int steps = 1 + static_cast<int>(pick(4));
    for (int s = 0; s < steps; ++s) {
      switch (pick(b.empty() ? 2 : 10)) {
        case 0: {  // insert random bytes
          std::size_t at = pick(b.size() + 1), n = 1 + pick(8);
          Bytes ins(n);
          for (auto& x : ins) x = static_cast<std::uint8_t>(rng());
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
          break;
        }
        case 1: {  // splice with another corpus entry
          if (corpus.empty()) break;
          const Bytes& other = corpus[pick(corpus.size())];
          std::size_t keep = pick(b.size() + 1), from = pick(other.size() + 1);
          b.resize(keep);
          b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
          break;
        }
        case 2:
          b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 3:
          b[pick(b.size())] = static_cast<std::uint8_t>(rng());
          break;
        case 4: {  // an interesting integer, little or big endian, of 1, 2 or 4 bytes
          std::uint32_t v = kInteresting[pick(std::size(kInteresting))];
          std::size_t width = std::size_t{1} << pick(3);
          if (b.size() < width) break;
          std::size_t at = pick(b.size() - width + 1);
          bool big = pick(2) == 0;
          for (std::size_t i = 0; i < width; ++i) {
            std::size_t shift = 8 * (big ? width - 1 - i : i);
            b[at + i] = static_cast<std::uint8_t>(v >> shift);
          }
          break;
        }
        case 5: {  // erase a block
          std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(b.size() - at, 64));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
          break;
        }
        case 6: {  // copy a block elsewhere (overwrite)
          std::size_t from = pick(b.size()), to = pick(b.size());
          std::size_t n = 1 + pick(std::min(b.size() - from, b.size() - to));
          std::memmove(b.data() + to, b.data() + from, n);
          break;
        }
        case 7: {  // duplicate a block in place
          std::size_t from = pick(b.size()), n = 1 + pick(std::min<std::size_t>(b.size() - from, 32));
          Bytes block(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), block.begin(), block.end());
          break;
        }
        case 8:  // add or subtract a little
          b[pick(b.size())] += static_cast<std::uint8_t>(static_cast<int>(pick(35)) - 17);
          break;
        default:  // cut the end
          b.resize(pick(b.size() + 1));
          break;
      }
    }
    if (b.size() > g_opt.max_len) b.resize(g_opt.max_len);
  }
};

bool read_file(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool parse_option(const char* arg) {
  auto value = [&](const char* name) -> const char* {
    std::size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
  };
  if (const char* v = value("-max_total_time")) return g_opt.max_total_time = std::atof(v), true;
  if (const char* v = value("-runs")) return g_opt.runs = std::strtoull(v, nullptr, 10), true;
  if (const char* v = value("-max_len")) return g_opt.max_len = std::strtoull(v, nullptr, 10), true;
  if (const char* v = value("-timeout")) return g_opt.timeout = std::atof(v), true;
  if (const char* v = value("-rss_limit_mb")) return g_opt.rss_limit_mb = std::strtoull(v, nullptr, 10), true;
  if (const char* v = value("-malloc_limit_mb")) return g_opt.malloc_limit_mb = std::strtoull(v, nullptr, 10), true;
  if (const char* v = value("-seed")) return g_opt.seed = std::strtoull(v, nullptr, 10), true;
  if (const char* v = value("-corpus_out")) return g_opt.corpus_out = v, true;
  if (const char* v = value("-artifact_prefix")) return g_opt.artifact_prefix = v, true;
  return false;
}

Fuzzer* g_fuzzer = nullptr;

void add_builtin_seed(const std::uint8_t* data, std::size_t size) { g_fuzzer->try_input(Bytes(data, data + size), true); }

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      if (!parse_option(argv[i])) {
        std::fprintf(stderr, "unknown option %s\n", argv[i]);
        return 2;
      }
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  __sanitizer_set_death_callback(on_death);
  __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
  std::thread(watchdog).detach();
  if (!g_opt.corpus_out.empty()) ::mkdir(g_opt.corpus_out.c_str(), 0755);

  auto* fuzzer = new Fuzzer;  // its maps are large; never destroyed
  g_fuzzer = fuzzer;
  fuzzer->rng.seed(g_opt.seed ? g_opt.seed : static_cast<std::uint64_t>(now_ms()));

  // Files given one by one are replayed; folders are seed corpora.
  bool replay = false;
  std::vector<Bytes> seeds;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;  // a corpus folder not made yet
    if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(p.c_str());
      std::vector<std::string> names;
      while (d) {
        dirent* e = ::readdir(d);
        if (!e) break;
        if (e->d_name[0] != '.') names.emplace_back(p + "/" + e->d_name);
      }
      if (d) ::closedir(d);
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        Bytes b;
        if (read_file(n, b)) seeds.push_back(std::move(b));
      }
    } else {
      Bytes b;
      if (!read_file(p, b)) continue;
      replay = true;
      std::fprintf(stderr, "==fuzz== running %s (%zu bytes)\n", p.c_str(), b.size());
      run_one(b);
    }
  }
  if (replay) return 0;

  const auto start = std::chrono::steady_clock::now();
  fuzzer->try_input(Bytes{}, true);
  if (vc_fuzz_seeds) vc_fuzz_seeds(add_builtin_seed);
  for (auto& s : seeds) {
    if (s.size() > g_opt.max_len) s.resize(g_opt.max_len);
    fuzzer->try_input(s, true);
  }
  std::fprintf(stderr, "==fuzz== %zu seed inputs, corpus %zu, %zu blocks\n", seeds.size(), fuzzer->corpus.size(),
               fuzzer->features);

  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  double next_report = 5;
  while (elapsed() < g_opt.max_total_time && (g_opt.runs == 0 || fuzzer->executed < g_opt.runs)) {
    Bytes b = fuzzer->corpus[fuzzer->pick(fuzzer->corpus.size())];
    fuzzer->mutate(b);
    fuzzer->try_input(b, false);
    if (elapsed() > next_report) {
      std::fprintf(stderr, "==fuzz== %.0f s: %" PRIu64 " inputs, corpus %zu, %zu blocks\n", elapsed(),
                   fuzzer->executed, fuzzer->corpus.size(), fuzzer->features);
      next_report += 5;
    }
  }
  std::fprintf(stderr, "==fuzz== done: %" PRIu64 " inputs in %.1f s, corpus %zu, %zu blocks\n", fuzzer->executed,
               elapsed(), fuzzer->corpus.size(), fuzzer->features);
  return 0;
}
