#pragma once
// The running model downloads by id, kept in the application state.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/task.hpp"

// The running model downloads by id. Each start gets its own serial, so a download that ends (or was
// cancelled) removes its own entry only, never that of a newer download of the same model.
struct DownloadRegistry {
  struct Entry {
    std::uint64_t serial = 0;
    rt::TaskHandle task;
  };
  std::mutex m;
  std::map<std::string, Entry, std::less<>> running;
  std::uint64_t next_serial = 1;

  bool contains(std::string_view id);
  // Removes `id` only while it still belongs to download `serial`.
  bool remove_if_current(std::string_view id, std::uint64_t serial);
};
