#pragma once
// One running program per user: the first launch holds a lock file and listens on a Unix socket beside it;
// a later launch finds the lock taken, hands its command line over through the socket and ends. Both live
// in a private folder under $XDG_RUNTIME_DIR. Everything here runs before the program touches its data
// folder, so a second launch never disturbs the running one's files.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace shell {

// What a later launch hands over: its arguments (the program path included) and its working folder.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// $XDG_RUNTIME_DIR/com.kelvaro.talvex, or /tmp/com.kelvaro.talvex-{uid} when XDG_RUNTIME_DIR is unset,
// relative or too long for a socket path. Created with mode 0700; an existing entry must be a folder of
// ours (not a link), and its mode is tightened to 0700.
std::expected<std::filesystem::path, std::string> instance_dir();

// The first launch's hold on the lock. Destroying it stops the listener; the lock itself is released when
// the process ends or replaces itself (every descriptor here is close-on-exec).
class InstanceGuard {
 public:
  InstanceGuard(platform::UniqueFd lock, platform::UniqueFd listener, std::filesystem::path socket_path);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts a thread that accepts later launches; `on_hand_over` runs on that thread, once per launch,
  // before the launch is told that it may end.
  void start_listening(std::function<void(HandOver)> on_hand_over);
  // Stops that thread (no-op when not started).
  void stop_listening();

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  void loop();

  platform::UniqueFd lock_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_read_;
  platform::UniqueFd wake_write_;
  std::filesystem::path socket_path_;
  std::function<void(HandOver)> on_hand_over_;
  std::thread thread_;
};

struct Acquired {
  enum class Outcome {
    primary,       // this process is the first launch and holds `guard`
    handed_over,   // a running instance took the hand-over: this process should end now
    not_answering  // an instance holds the lock but did not take the hand-over in time
  };
  Outcome outcome = Outcome::primary;
  std::unique_ptr<InstanceGuard> guard;
};

// Takes the lock in `dir`, or hands `mine` to the instance holding it. A running instance that is still
// starting (or ending) is retried until `timeout`. The error is for a folder or socket that cannot be used.
std::expected<Acquired, std::string> acquire_instance(const std::filesystem::path& dir, const HandOver& mine,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The instance folder and the outcome of taking its lock: the usual folder, or /tmp/com.kelvaro.talvex-{uid}
// when the usual one cannot be used. An error only when neither can: the program must not run unguarded then.
struct GuardedStart {
  std::filesystem::path dir;
  Acquired acquired;
};
std::expected<GuardedStart, std::string> acquire_guarded(const HandOver& mine,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace shell
