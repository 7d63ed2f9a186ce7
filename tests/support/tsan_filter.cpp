// Under ThreadSanitizer only: drops a data race report when every frame of every racing access lies in a
// library that is not built with ThreadSanitizer (listed in tests/tsan.supp as "# uninstrumented: <name>").
// ThreadSanitizer's own suppressions match a report when any one frame matches, which would also hide
// races of our own code called from such a library; this looks at all frames instead.
#if defined(__SANITIZE_THREAD__) || defined(VC_TSAN_FILTER)
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace __tsan {
struct ReportDesc;
}

extern "C" int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                                      int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                                      int* unique_tid_count, void** sleep_trace, unsigned long trace_size);
extern "C" int __tsan_get_report_mop(void* report, unsigned long idx, int* tid, void** addr, int* size, int* write,
                                     int* atomic, void** trace, unsigned long trace_size);

namespace {

// The library names of the suppression file named in TSAN_OPTIONS, read once before main. The report hook
// runs inside ThreadSanitizer's report lock: it must touch nothing the runtime watches (no instrumented
// code, no lazily made statics), or the report it triggers waits for that same lock. So the names live in a
// plain array written before any thread starts, and this file is compiled without instrumentation.
constexpr int kMaxNames = 16;
constexpr int kMaxName = 96;
char g_names[kMaxNames][kMaxName];
int g_name_count = 0;

__attribute__((constructor)) void read_uninstrumented_names() {
  const char* opts = std::getenv("TSAN_OPTIONS");
  if (!opts) return;
  const char* at = std::strstr(opts, "suppressions=");
  if (!at) return;
  at += std::strlen("suppressions=");
  std::string path(at, std::strcspn(at, " :"));
  std::ifstream in(path);
  const std::string tag = "# uninstrumented: ";
  for (std::string line; std::getline(in, line) && g_name_count < kMaxNames;) {
    if (line.rfind(tag, 0) != 0) continue;
    std::string name = line.substr(tag.size());
    if (name.empty() || name.size() >= static_cast<std::size_t>(kMaxName)) continue;
    std::memcpy(g_names[g_name_count], name.c_str(), name.size() + 1);
    ++g_name_count;
  }
}

bool in_listed_library(void* pc) {
  Dl_info info{};
  if (!dladdr(pc, &info) || !info.dli_fname) return false;
  const char* base = std::strrchr(info.dli_fname, '/');
  base = base ? base + 1 : info.dli_fname;
  for (int i = 0; i < g_name_count; ++i) {
    if (std::strncmp(base, g_names[i], std::strlen(g_names[i])) == 0) return true;
  }
  return false;
}

bool in_sanitizer(void* pc) {
  Dl_info info{};
  return dladdr(pc, &info) && info.dli_fname && std::strstr(info.dli_fname, "libtsan");
}

}  // namespace

namespace __tsan {
// Called by ThreadSanitizer for every report (weak in the runtime); true drops the report.
bool OnReport(const ReportDesc* rep, bool suppressed) {
  if (suppressed) return true;
  void* report = const_cast<ReportDesc*>(rep);
  const char* description = nullptr;
  int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, tids = 0;
  void* sleep[1] = {};
  if (!__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locs, &mutexes, &threads, &tids,
                              sleep, 1) ||
      !description || std::strcmp(description, "data-race") != 0 || mops == 0) {
    return false;
  }
  for (int i = 0; i < mops; ++i) {
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* addr = nullptr;
    void* trace[64] = {};
    if (!__tsan_get_report_mop(report, static_cast<unsigned long>(i), &tid, &addr, &size, &write, &atomic, trace,
                               64)) {
      return false;
    }
    bool any_library_frame = false;
    for (void* pc : trace) {
      if (!pc) break;
      if (in_sanitizer(pc)) continue;
      if (!in_listed_library(pc)) return false;
      any_library_frame = true;
    }
    if (!any_library_frame) return false;
  }
  return true;
}
}  // namespace __tsan
#endif
