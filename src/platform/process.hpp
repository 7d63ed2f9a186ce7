#pragma once
// Child processes: started with posix_spawn from an argument vector (never through a shell), standard input
// from /dev/null, standard output and error each piped, sent to /dev/null or inherited. Every descriptor
// this program opens is close-on-exec, and the child additionally closes everything above 2 before it runs,
// so it holds nothing of ours (no lock file, no other child's pipe).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name (no "/") that is looked up in PATH. Passed verbatim.
  std::vector<std::string> argv;
  // Set in the child on top of the inherited environment (a name given here replaces the inherited value).
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; the program's own when unset.
  std::optional<std::filesystem::path> cwd;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // The child leads a process group of its own, so that kill() also ends whatever it started.
  bool new_process_group = false;
  // Dropping the Child while the process still runs kills it (its group, when it has one).
  bool kill_on_drop = false;
  // The child is killed (SIGKILL) when this program ends in any way, a crash or kill -9 included. Such
  // children are started from one thread that lives as long as the program, since the kernel signals a
  // child when the thread that started it ends.
  bool end_with_parent = false;
};

struct ExitStatus {
  int code = 0;    // exit code when signal == 0
  int signal = 0;  // the signal that ended the process, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit code 3" or "signal 9"
  std::string describe() const;
};

// A started child process. Safe to use from several threads at once (kill() while another thread waits).
// A child that is dropped unreaped is handed to a background reaper, so it never stays a zombie.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  bool has_own_group() const;

  // The parent's ends of the pipes (empty when that stream is not piped, or already taken).
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // SIGKILL to the process, or to its whole group when it has one. A process that has already ended (or
  // was reaped) is not an error.
  std::expected<void, std::string> kill();

  // The exit status once the process has ended (reaping it), std::nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits until the process ends.
  std::expected<ExitStatus, std::string> wait();
  // Waits at most `timeout`; std::nullopt when the process still runs after it.
  std::expected<std::optional<ExitStatus>, std::string> wait(std::chrono::milliseconds timeout);
  // kill(), then wait at most `timeout` for the end (std::nullopt when it did not come in time; the
  // process is then reaped in the background once the Child is dropped). Never waits longer than `timeout`.
  std::expected<std::optional<ExitStatus>, std::string> kill_and_wait(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> s);
  void release_state();
  std::unique_ptr<State> s_;
  friend std::expected<Child, std::string> spawn(const SpawnOptions& options);
};

// Starts a child. The error is the system's text (for instance "No such file or directory").
std::expected<Child, std::string> spawn(const SpawnOptions& options);

// Starts a program and forgets it: no pipes, standard streams on /dev/null, its own process group; a
// background thread reaps it when it ends.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Reads what is there (blocking until something is); 0 at the end of the stream.
std::expected<std::size_t, std::string> read_some(int fd, std::span<char> buf);

// Reads to the end of the stream. Past `limit` bytes the rest is read and dropped, so the writer never
// blocks on a full pipe.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit = 16u << 20);

// Splits one stream into lines ("\n" removed; a "\r" before it is kept). A line longer than `max_line`
// bytes is handed out in pieces of that size; a last line without "\n" is handed out at the end.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t buffer_size = 8192, std::size_t max_line = 1u << 20);
  // The next line; std::nullopt at the end of the stream.
  std::expected<std::optional<std::string>, std::string> next();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::vector<char> buf_;
  std::string pending_;
  std::size_t max_line_;
  bool ended_ = false;
};

// Reads several streams (a child's standard output and error) at once from one thread, line by line, in
// the order the lines arrive. A stream ends at its end or at a read error; the others go on. A stream the
// caller no longer wants is still drained (discard()), so the child never blocks writing to it.
class OutputReader {
 public:
  struct Event {
    enum class Kind {
      Line,      // `stream` produced the line `text`
      Ended,     // `stream` reached its end; `text` holds the read error's text, empty at a plain end
      AllEnded,  // every stream has ended
      Timeout,   // nothing arrived within the wait
      Stopped,   // the stop token was requested
    };
    Kind kind;
    std::size_t stream = 0;
    std::string text;
  };

  explicit OutputReader(std::vector<UniqueFd> streams, std::size_t buffer_size = 8192,
                        std::size_t max_line = 1u << 20);

  // The next event, waiting at most `max_wait` (forever when unset).
  std::expected<Event, std::string> next(std::optional<std::chrono::milliseconds> max_wait = std::nullopt);
  // As next(), but gives up with Stopped once `stop` is requested (checked at least every 50 ms).
  std::expected<Event, std::string> next(std::stop_token stop);
  // Drops the lines of `stream` from now on while still reading it to its end.
  void discard(std::size_t stream);
  bool all_ended() const;

 private:
  struct Stream {
    UniqueFd fd;
    std::string pending;
    bool ended = false;
    bool discard = false;
  };
  void push_line(std::size_t i, std::string line);
  void end_stream(std::size_t i, std::string error);
  std::vector<Stream> streams_;
  std::deque<Event> queue_;
  std::vector<char> buf_;
  std::size_t max_line_;
};

struct RunOutput {
  ExitStatus status;
  std::string stdout_text;  // empty unless stdout_mode is Pipe
  std::string stderr_text;  // empty unless stderr_mode is Pipe
};

// Runs a child to its end, collecting the piped streams (each capped at `limit` bytes; the rest is drained
// and dropped). With a timeout, a child still running after it is killed and reaped, and the error is
// "timed out after {} ms".
std::expected<RunOutput, std::string> run(const SpawnOptions& options,
                                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                          std::size_t limit = 16u << 20);

}  // namespace platform
