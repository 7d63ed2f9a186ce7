/*
 * Writes each diagnostic as one line to standard error and also stores it while a Capture exists.
 * One mutex guards the store and stays locked during the write, so lines from different threads
 * don't mix.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <mutex>

namespace diag {
namespace {
std::mutex g_mutex;
int g_captures = 0;
// Non-null exactly while g_captures is above zero. Overlapping captures share this list, so
// clearing one clears it for all.
std::vector<std::string>* g_lines = nullptr;
}  // namespace

void line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  out.push_back('\n');
  std::lock_guard lock(g_mutex);
  if (g_lines) g_lines->push_back(out.substr(0, out.size() - 1));
  size_t off = 0;
  // A write may take only part of the text, so the loop continues from there; on an error the rest
  // is dropped.
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

Capture::Capture() {
  std::lock_guard lock(g_mutex);
  if (g_captures++ == 0) g_lines = new std::vector<std::string>();
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  if (--g_captures == 0) {
    delete g_lines;
    g_lines = nullptr;
  }
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(g_mutex);
  return g_lines ? *g_lines : std::vector<std::string>{};
}

bool Capture::contains(std::string_view fragment) const { return count(fragment) > 0; }

size_t Capture::count(std::string_view fragment) const {
  std::lock_guard lock(g_mutex);
  size_t n = 0;
  if (g_lines) {
    for (const auto& l : *g_lines) {
      if (l.find(fragment) != std::string::npos) ++n;
    }
  }
  return n;
}

void Capture::clear() {
  std::lock_guard lock(g_mutex);
  if (g_lines) g_lines->clear();
}

}  // namespace diag
