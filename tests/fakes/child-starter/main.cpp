// A parent for the tests of children that end with it: starts the program given on its command line from a
// thread that ends at once, waits until that thread is gone, and prints "{pid} alive" (or "{pid} dead") of
// the child. Then it waits until it is killed.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: child-starter PROGRAM [ARG...]\n";
    return 2;
  }
  platform::SpawnOptions o;
  for (int i = 1; i < argc; ++i) o.argv.emplace_back(argv[i]);
  o.end_with_parent = true;
  o.new_process_group = true;

  std::optional<platform::Child> child;
  std::string error;
  pid_t thread_id = 0;
  std::thread starter([&] {
    thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = platform::spawn(o);
    if (started) child.emplace(std::move(*started));
    else error = started.error();
  });
  starter.join();
  if (!child) {
    std::cerr << "spawn failed: " << error << "\n";
    return 1;
  }
  // The thread is gone once its entry under /proc leaves; a child tied to that thread would be dead by then.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto status = child->try_wait();
  const bool alive = status && !*status;
  std::cout << child->pid() << (alive ? " alive" : " dead") << std::endl;
  while (true) ::pause();
}
