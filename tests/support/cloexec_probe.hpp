#pragma once
// Checks that a reader opens its input close-on-exec, so that a child started meanwhile (by any library)
// never inherits it. The input is a FIFO: a reader that opens it for a blocking read stays inside the read
// while the probe holds the writing end, long enough to look at the descriptor's flags in /proc; a reader
// that refuses a FIFO (as the project's own open does) returns at once, holding nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace test_files {

// The descriptors of this process that are open on `target`, except `skip`.
inline std::vector<int> fds_open_on(const std::filesystem::path& target, int skip) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    if (fd == skip) continue;
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == target) out.push_back(fd);
  }
  return out;
}

inline bool fd_is_close_on_exec(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return (std::stoul(octal, nullptr, 8) & O_CLOEXEC) != 0;
    }
  }
  return false;
}

inline ::testing::AssertionResult reader_opens_close_on_exec(const std::filesystem::path& fifo,
                                                             const std::function<void()>& read) {
  using namespace std::chrono_literals;
  if (::mkfifo(fifo.c_str(), 0600) != 0) return ::testing::AssertionFailure() << "mkfifo failed";
  const std::filesystem::path target = std::filesystem::canonical(fifo);
  auto done = std::async(std::launch::async, read);
  std::vector<int> leaking;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done.wait_for(0ms) == std::future_status::ready) break;  // refused the FIFO: nothing held
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) {
      std::this_thread::sleep_for(5ms);  // no reader has it open yet
      continue;
    }
    // A reader is there: wait for its descriptor to show, look at it, then let the reader see the end.
    std::vector<int> held;
    while (held.empty() && std::chrono::steady_clock::now() < deadline &&
           done.wait_for(0ms) != std::future_status::ready) {
      held = fds_open_on(target, w);
      if (held.empty()) std::this_thread::sleep_for(2ms);
    }
    for (int fd : held) {
      if (!fd_is_close_on_exec(fd)) leaking.push_back(fd);
    }
    ::close(w);
    break;
  }
  done.wait();
  if (!leaking.empty()) return ::testing::AssertionFailure() << leaking.size() << " descriptor(s) without close-on-exec";
  return ::testing::AssertionSuccess();
}

}  // namespace test_files
