#pragma once
// The one road to the main thread for replies and events: jobs run there in exactly the order they were
// posted, from whichever threads, so an event emitted before a reply reaches the page before it.
#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class MainQueue {
 public:
  // `schedule` asks the main loop to call drain() soon (g_main_context_invoke in the window shell); it is
  // called at most once per batch.
  explicit MainQueue(std::function<void(std::function<void()>)> schedule) : schedule_(std::move(schedule)) {}

  // From any thread. Jobs posted after close() are dropped.
  void post(std::function<void()> job);
  // On the main thread: runs every job queued so far, in order (jobs posted meanwhile run too).
  void drain();
  // Stops taking jobs; the queued ones are dropped.
  void close();

 private:
  std::function<void(std::function<void()>)> schedule_;
  std::mutex m_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace shell
