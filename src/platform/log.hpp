#pragma once
// Diagnostics: one line each on standard error ("[area] text"). Tests can capture them.
// Never pass a command argument, token, key, password or other secret to these functions.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.hpp"

namespace diag {

// Writes one line (a newline is added) to standard error, or to the installed capture.
void line(std::string_view text);

template <typename... Args>
void linef(std::string_view tmpl, const Args&... args) {
  line(fmtx::format(tmpl, args...));
}

// While alive, every diagnostic line is also recorded here (process-wide; for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
  void clear();
};

}  // namespace diag
