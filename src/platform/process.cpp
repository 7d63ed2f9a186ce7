/*
 * Starts child processes, tracks each through a Child handle until it is reaped, and reads what it
 * writes to its pipes. spawn() checks its input, builds argv, environment and pipes, then starts
 * the child with posix_spawn or, for a child that must end with this program, through a forked
 * child launched from one permanent thread. The handle's mutex orders signalling and reaping, so a
 * pid is signalled only while it is still unreaped. A dropped handle passes a running child to a
 * background reaper. LineReader, OutputReader and run() turn the parent's pipe ends into lines,
 * events or collected text.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/format.hpp"
#include "platform/log.hpp"

extern char** environ;

namespace platform {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Gives a descriptor that polls readable once the process ends, or -1 when the system call is
// absent or fails. Child::wait() takes -1 as the cue to sleep between checks instead, so a failure
// here costs only latency.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  return -1;
#endif
}

// Turns waitpid's raw status into code and signal. A child that returns 3 gives code 3, signal 0;
// one ended by SIGKILL gives code -1, signal 9. The -1 keeps code from reading as a normal exit,
// so success() is false by either field.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
    s.code = -1;
  } else {
    s.code = -1;
  }
  return s;
}

// Reaps children nobody waits for any more. One thread, started on first use and never joined (it must not
// hold up the end of the program); it polls its list with WNOHANG, so it never reaps anyone else's child.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // deliberately never destroyed
    return *r;
  }

  void adopt(pid_t pid) {
    {
      std::lock_guard lock(m_);
      // The pid is stored before the thread is started. If the start fails, the pid stays in the
      // list and started_ stays false, so the next adopt() tries again and the new thread then
      // finds both pids.
      pids_.push_back(pid);
      if (!started_) {
        try {
          std::thread([this] { loop(); }).detach();
          started_ = true;
        } catch (...) {
          diag::line("[process] could not start the reaper thread");
        }
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(m_);
    while (true) {
      cv_.wait(lock, [&] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        int raw = 0;
        pid_t r;
        do {
          r = ::waitpid(pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        return r == pid || r < 0;  // reaped, or not ours to reap any more
      });
      // Sleeps with the mutex released, so adopt() can add pids meanwhile, and its notify ends the
      // pause early. With an empty list the loop goes back to the untimed wait above and uses no
      // processor time.
      if (!pids_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  bool started_ = false;
};

// Moves `fd` to a number above 2, so that placing the child's standard streams cannot clobber it.
std::expected<UniqueFd, std::string> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno_text(errno));
  return UniqueFd(moved);
}

// Both ends are close-on-exec and numbered above 2. The child's copies on 1 and 2 are made with
// dup2, which leaves that flag off the copy, so just the copies survive exec.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto r = above_stdio(std::move(p.read_end));
  if (!r) return std::unexpected(r.error());
  auto w = above_stdio(std::move(p.write_end));
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// Takes ownership of both raw descriptors at once, so they are closed on every return path. A
// failed move is answered as EMFILE, an errno value and not a text, since fork_and_exec() reports
// numbers.
std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe_ends_above_stdio(int fds[2]) {
  UniqueFd r(fds[0]), w(fds[1]);
  auto r2 = above_stdio(std::move(r));
  if (!r2) return std::unexpected(EMFILE);
  auto w2 = above_stdio(std::move(w));
  if (!w2) return std::unexpected(EMFILE);
  return std::pair<UniqueFd, UniqueFd>(std::move(*r2), std::move(*w2));
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Destroys just what was initialised: each flag is set after its init call succeeds, so an early
// return from spawn() between the two calls does not destroy an uninitialised object.
class SpawnResources {
 public:
  SpawnResources() = default;
  ~SpawnResources() {
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  bool fa_ok = false;
  bool attr_ok = false;
};

// ---- children that end with this program ----

// Everything the child needs between fork and exec, prepared beforehand: the child may only make
// async-signal-safe calls, since other threads of ours may hold locks (the allocator's among them).
struct ForkPlan {
  const char* path = nullptr;  // the program, already looked up in PATH
  // The pointers in this plan are borrowed from strings and vectors in spawn(). They must stay
  // valid until LongLivedSpawner::run() returns, which is after the child has copied or used them.
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  int stdout_fd = -1;  // the pipe's writing end when piped
  int stderr_fd = -1;
  const char* cwd = nullptr;
  bool new_group = false;
  int max_fd = 1024;  // the highest descriptor to close when close_range is not there
};

void close_from(unsigned first, unsigned last, int max_fd) {
  // The range is empty when the report pipe sits at 3: the first call then asks for 3 to 2.
  // Without this test the wrong order would reach close_range, which rejects it, and then the
  // fallback loop for nothing.
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  // Here last can be UINT_MAX, so max_fd is what bounds the loop. The counter is a long so that
  // stepping past the end of the range does not wrap.
  for (long fd = first; fd <= last && fd <= max_fd; ++fd) ::close(static_cast<int>(fd));
}

// Places `fd` (or /dev/null opened with `flags`) as descriptor `target` of the child.
bool place_stream(int target, int fd, int flags) {
  if (fd < 0) {
    fd = ::open("/dev/null", flags);
    if (fd < 0) return false;
    // If the target was closed beforehand, open() may return that very number. It is then already
    // in place, and closing it as a temporary would undo the work. The flags carry no O_CLOEXEC,
    // so it stays open across exec.
    if (fd == target) return true;
    bool ok = ::dup2(fd, target) >= 0;
    ::close(fd);
    return ok;
  }
  // A pipe end passed in here is above 2 and so differs from target. With equal numbers dup2 would
  // do nothing and leave close-on-exec set, and the stream would vanish at exec.
  return ::dup2(fd, target) >= 0;
}

// Sends the errno as one int, small enough for a pipe to take in one piece, which is what the
// reading side in fork_and_exec() checks for. It leaves with _exit so that no atexit handlers or
// stdio buffers copied from the parent run or flush a second time.
[[noreturn]] void report_and_exit(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side. Only async-signal-safe calls; every failure is reported through `report` as an errno.
[[noreturn]] void run_forked_child(const ForkPlan& p, int report, pid_t parent) {
  auto fail = [report](int err) { report_and_exit(report, err); };
  // Every signal at its default (the parent's handlers mean nothing here); all stay blocked until exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // reserved numbers just fail
  }
  // Makes the child's pid its group number as well, which is what lets Child::kill() address the
  // group as -pid. It happens before exec, so whatever the program starts later is born into the
  // group.
  if (p.new_group && ::setpgid(0, 0) != 0) fail(errno);
  // Killed when the thread that forked us ends, which lives as long as the program. A parent that died
  // before this line would never send it: then the child is already an orphan and gives up.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The death signal is requested first and the parent checked second. In the opposite order a
  // parent dying between the two steps would go unnoticed and the child would outlive it.
  if (::getppid() != parent) ::_exit(127);
  if (!place_stream(0, -1, O_RDONLY)) fail(errno);
  if (p.stdout_mode != Stdio::Inherit && !place_stream(1, p.stdout_fd, O_WRONLY)) fail(errno);
  if (p.stderr_mode != Stdio::Inherit && !place_stream(2, p.stderr_fd, O_WRONLY)) fail(errno);
  // Only 0, 1 and 2 go on (and the report pipe, which is close-on-exec).
  close_from(3, static_cast<unsigned>(report) - 1, p.max_fd);
  // Closing comes after the streams are placed, because the pipe ends being copied lie in the
  // closed ranges. The report pipe is skipped so that a failing chdir or execve can still be told
  // to the parent. With report at 7, the two calls close 3 to 6 and then 8 upwards.
  close_from(static_cast<unsigned>(report) + 1, UINT_MAX, p.max_fd);
  if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
  // Signals are let through just before exec, when every handler is already back at its default.
  // The emptied mask is inherited across exec, so the new program starts with nothing blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  // execve returns only on failure, so reaching this line means the program did not start.
  report_and_exit(report, errno);
}

// Forks and execs the plan; answers the child's pid, or the errno of what failed (in the child included).
std::expected<pid_t, int> fork_and_exec(const ForkPlan& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto report = make_pipe_ends_above_stdio(fds);
  if (!report) return std::unexpected(report.error());
  UniqueFd read_end = std::move(report->first);
  UniqueFd write_end = std::move(report->second);

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours may run in the child
  // Read before the fork, so the child can compare it with getppid(). Asking for the parent only
  // inside the child could already give the number of whoever adopted it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_forked_child(p, write_end.get(), parent);
  // Saved at once, since restoring the signal mask may change errno.
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(fork_err);
  // The parent must drop its own writing end before reading. Otherwise the pipe would never reach
  // its end after a successful exec and the read below would block forever.
  write_end.reset();

  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int raw = 0;
    // The failed child is reaped here because its pid is not handed to anyone: the caller gets
    // just the error, so nobody else would collect the zombie.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_err != 0 ? child_err : ECHILD);
  }
  return pid;  // the report pipe closed on exec
}

// The one thread that starts children which end with the program. The kernel sends a child's parent-death
// signal when the *thread* that forked it ends, so the forks must come from a thread that never ends: the
// threads that ask (tasks, command workers) come and go. Started on first use, never joined.
class LongLivedSpawner {
 public:
  static LongLivedSpawner& instance() {
    static auto* s = new LongLivedSpawner();  // deliberately never destroyed
    return *s;
  }

  std::expected<pid_t, int> run(const ForkPlan& plan) {
    // The job lives on the caller's stack and the queue holds its address. That is sound because
    // this method does not return after queueing until done is set, which also keeps the plan
    // alive for the spawner thread.
    Job job{&plan};
    std::unique_lock lock(m_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (...) {
        // Returns before the job is queued, so no pointer to this stack frame is left behind.
        // started_ is still false, and the next call tries to start the thread again.
        return std::unexpected(EAGAIN);
      }
    }
    queue_.push_back(&job);
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const ForkPlan* plan;
    bool done = false;
    std::expected<pid_t, int> result = std::unexpected(0);
  };

  void loop() {
    ::pthread_setname_np(::pthread_self(), "child-spawner");
    std::unique_lock lock(m_);
    while (true) {
      work_cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      // The mutex is released for the fork, which blocks until the child execs, so other callers
      // can queue meanwhile. The jobs themselves are still handled one at a time, in queue order.
      lock.unlock();
      auto result = fork_and_exec(*job->plan);
      lock.lock();
      job->result = result;
      job->done = true;
      // Waiting callers share this condition variable, each looking at its own job. Waking a
      // single one could pick a caller whose job is not finished and leave the right one asleep.
      done_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;
  bool started_ = false;
};

// The program a bare name (no "/") stands for, looked up in PATH as posix_spawnp would.
std::expected<std::string, int> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env && *path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry means the current directory, so the bare name itself is tried. With PATH
    // "/a::/b" and name "x" the candidates are "/a/x", "x" and "/b/x".
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(err);
}

// The usual start: posix_spawn with the file actions and a clean signal state.
std::expected<pid_t, std::string> posix_spawn_child(const SpawnOptions& options, SpawnResources& res,
                                                    std::vector<char*>& argv, std::vector<char*>& envp,
                                                    const std::optional<Pipe>& out_pipe,
                                                    const std::optional<Pipe>& err_pipe) {
  // The file actions run in the child in the order they are added here. rc holds the first
  // failure: later steps are skipped once it is set, and the single test after them reports it. An
  // inherited stream adds no action and so keeps the parent's descriptor.
  int rc = posix_spawn_file_actions_addopen(&res.fa, 0, "/dev/null", O_RDONLY, 0);
  auto place = [&](int target, Stdio mode, const std::optional<Pipe>& pipe) {
    if (rc != 0) return;
    if (mode == Stdio::Pipe) {
      rc = posix_spawn_file_actions_adddup2(&res.fa, pipe->write_end.get(), target);
    } else if (mode == Stdio::Null) {
      rc = posix_spawn_file_actions_addopen(&res.fa, target, "/dev/null", O_WRONLY, 0);
    }
  };
  place(1, options.stdout_mode, out_pipe);
  place(2, options.stderr_mode, err_pipe);
  // Whatever another library may have left inheritable, the child gets only 0, 1 and 2.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&res.fa, 3);
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&res.fa, options.cwd->c_str());
  if (rc != 0) return std::unexpected(errno_text(rc));

  // A clean signal state: nothing blocked, every signal at its default (an ignored SIGPIPE would otherwise
  // be inherited across exec).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered after the child's own pid, matching what the forked path
    // does with setpgid.
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  posix_spawnattr_setsigmask(&res.attr, &none);
  posix_spawnattr_setsigdefault(&res.attr, &all);
  posix_spawnattr_setflags(&res.attr, flags);

  pid_t pid = -1;
  const bool search = options.argv[0].find('/') == std::string::npos;
  rc = search ? ::posix_spawnp(&pid, argv[0], &res.fa, &res.attr, argv.data(), envp.data())
              : ::posix_spawn(&pid, argv[0], &res.fa, &res.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_text(rc));

  return pid;
}

}  // namespace

void UniqueFd::reset(int fd) {
  // Resetting to the number already held keeps it open; closing it first would leave this object
  // owning a closed descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::describe() const {
  if (signal != 0) return fmtx::format("signal {}", signal);
  return fmtx::format("exit code {}", code);
}

// The state shared by a Child's methods, kept on the heap so that the handle can move while the
// mutex stays put. m guards reaped, status, out and err; pid, group, kill_on_drop and pidfd are
// set in spawn() before the handle is returned and not changed afterwards.
struct Child::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool group = false;
  bool kill_on_drop = false;
  std::mutex m;
  bool reaped = false;  // once true the pid may belong to someone else: never signal it again
  std::optional<ExitStatus> status;
  UniqueFd out;
  UniqueFd err;
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far is let go first, with the same kill or hand-over as in the destructor.
    // The source is left without state, and its methods then report no process or an empty result.
    release_state();
    s_ = std::move(o.s_);
  }
  return *this;
}
Child::~Child() { release_state(); }

// Lets go of the child without blocking. A WNOHANG wait reaps it if it has already ended; a result
// of 0 means it still exists, which is common right after SIGKILL, and then the reaper takes the
// pid over. Any other result leaves nothing to hand on.
void Child::release_state() {
  if (!s_) return;
  bool hand_over = false;
  {
    std::lock_guard lock(s_->m);
    if (!s_->reaped) {
      if (s_->kill_on_drop) {
        if (s_->group) ::kill(-s_->pid, SIGKILL);
        ::kill(s_->pid, SIGKILL);
      }
      int raw = 0;
      pid_t r;
      do {
        r = ::waitpid(s_->pid, &raw, WNOHANG);
      } while (r < 0 && errno == EINTR);
      hand_over = (r == 0);
      s_->reaped = true;
    }
  }
  if (hand_over) Reaper::instance().adopt(s_->pid);
  s_.reset();
}

pid_t Child::pid() const { return s_ ? s_->pid : -1; }
bool Child::has_own_group() const { return s_ && s_->group; }

UniqueFd Child::take_stdout() {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  // Moving out leaves -1 behind, so a second call returns an empty UniqueFd. The caller owns the
  // pipe end from here on, and it may outlive the Child.
  return std::move(s_->out);
}

UniqueFd Child::take_stderr() {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  return std::move(s_->err);
}

std::expected<void, std::string> Child::kill() {
  if (!s_) return std::unexpected(std::string("no process"));
  // Held across both the test and the signal. If another thread could reap in between, the kernel
  // might give the pid to a new process and the signal would hit that one.
  std::lock_guard lock(s_->m);
  if (s_->reaped) return {};
  int rc = s_->group ? ::kill(-s_->pid, SIGKILL) : ::kill(s_->pid, SIGKILL);
  // If no group with that number is found, the process is tried alone. ESRCH from that as well
  // counts as success, because there is nothing left to kill.
  if (rc != 0 && s_->group && errno == ESRCH) rc = ::kill(s_->pid, SIGKILL);
  if (rc != 0 && errno != ESRCH) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (!s_) return std::unexpected(std::string("no process"));
  std::lock_guard lock(s_->m);
  // waitpid gives a status just once, so it is cached and later calls answer from here. A child
  // reaped without a known status gives ECHILD on the next line.
  if (s_->status) return s_->status;
  if (s_->reaped) return std::unexpected(errno_text(ECHILD));
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ExitStatus>{};
  if (r < 0) {
    int err = errno;
    s_->reaped = true;  // someone else reaped it: the pid is no longer ours
    return std::unexpected(errno_text(err));
  }
  s_->reaped = true;
  s_->status = decode_status(raw);
  return s_->status;
}

// Alternates a non-blocking try_wait() with a bounded sleep. The mutex is not held while sleeping,
// so kill() from another thread gets through. A zero or negative timeout still checks once before
// giving up.
std::expected<std::optional<ExitStatus>, std::string> Child::wait(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  auto backoff = std::chrono::milliseconds(1);
  while (true) {
    auto st = try_wait();
    if (!st || *st) return st;
    auto now = clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    // Rounded up, so that 0.4 ms left becomes a 1 ms sleep. Rounding down would give 0 and spin
    // until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    int pidfd = -1;
    {
      std::lock_guard lock(s_->m);
      pidfd = s_->pidfd.get();
    }
    if (pidfd >= 0) {
      // The pidfd lives as long as the Child, so it cannot be closed under this poll.
      struct pollfd p {pidfd, POLLIN, 0};
      // A poll lasts at most a second, after which the child is checked again. Its result is
      // ignored because try_wait() alone decides whether the child has ended.
      int slice = static_cast<int>(std::min<long long>(left.count(), 1000));
      ::poll(&p, 1, slice);
    } else {
      std::this_thread::sleep_for(std::min(backoff, left));
      // Without a pidfd the pauses grow as 1, 2, 4, 8, 16, 32 and then 50 ms, so a short-lived
      // child is noticed quickly and a long-lived one costs few wakeups.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    }
  }
}

std::expected<ExitStatus, std::string> Child::wait() {
  while (true) {
    // Repeats bounded waits instead of passing a huge timeout, which would overflow when added to
    // the current time. A round that expires simply starts another.
    auto st = wait(std::chrono::hours(1));
    if (!st) return std::unexpected(st.error());
    if (*st) return **st;
  }
}

std::expected<std::optional<ExitStatus>, std::string> Child::kill_and_wait(std::chrono::milliseconds timeout) {
  if (auto k = kill(); !k) return std::unexpected(k.error());
  return wait(timeout);
}

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return std::unexpected(std::string("no program given"));
  // Arguments and environment entries reach the child as C strings, so a NUL would silently cut
  // them short. A "=" inside a variable name would move the split between name and value.
  for (const auto& a : options.argv) {
    if (has_nul(a)) return std::unexpected(std::string("an argument contains a NUL character"));
  }
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(std::string("invalid environment variable name or value"));
    }
  }
  if (options.cwd && has_nul(options.cwd->string())) {
    return std::unexpected(std::string("the working folder contains a NUL character"));
  }

  // The environment: the program's own, with the given names replaced or added.
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                [&](const auto& p) { return p.first == name; });
    if (!replaced) env_storage.emplace_back(kv);
  }
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  // Pointers are taken once env_storage is complete. Another push_back could reallocate it and
  // move the strings, leaving the pointers dangling. The same holds for argv_storage below, which
  // is also a copy because exec wants non-const char pointers.
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage = options.argv;
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnResources res;
  if (int rc = posix_spawn_file_actions_init(&res.fa); rc != 0) return std::unexpected(errno_text(rc));
  res.fa_ok = true;
  if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return std::unexpected(errno_text(rc));
  res.attr_ok = true;

  std::optional<Pipe> out_pipe, err_pipe;
  if (options.stdout_mode == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out_pipe = std::move(*p);
  }
  if (options.stderr_mode == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err_pipe = std::move(*p);
  }

  pid_t pid = -1;
  if (options.end_with_parent) {
    auto program = resolve_program(argv_storage[0]);
    if (!program) return std::unexpected(errno_text(program.error()));
    ForkPlan plan;
    plan.path = program->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.stdout_mode = options.stdout_mode;
    plan.stderr_mode = options.stderr_mode;
    plan.stdout_fd = out_pipe ? out_pipe->write_end.get() : -1;
    plan.stderr_fd = err_pipe ? err_pipe->write_end.get() : -1;
    // Declared outside the conditional so that the text plan.cwd points to lasts until run() below
    // has returned.
    std::string cwd_text = options.cwd ? options.cwd->string() : std::string();
    plan.cwd = options.cwd ? cwd_text.c_str() : nullptr;
    plan.new_group = options.new_process_group;
    long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;
    auto forked = LongLivedSpawner::instance().run(plan);
    if (!forked) return std::unexpected(errno_text(forked.error()));
    pid = *forked;
  } else {
    auto started = posix_spawn_child(options, res, argv, envp, out_pipe, err_pipe);
    if (!started) return std::unexpected(started.error());
    pid = *started;
  }

  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  // The child has not been reaped yet, so its pid cannot have been reused even if it has already
  // ended. A pidfd opened now refers to the right process.
  state->pidfd = UniqueFd(pidfd_open(pid));
  state->group = options.new_process_group;
  state->kill_on_drop = options.kill_on_drop;
  // Just the reading ends are kept. The writing ends close when the local pipes are destroyed on
  // return; if the parent kept one open, a reader would never see the end of the stream.
  if (out_pipe) state->out = std::move(out_pipe->read_end);
  if (err_pipe) state->err = std::move(err_pipe->read_end);
  return Child(std::move(state));
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.new_process_group = true;
  auto child = spawn(o);
  if (!child) return std::unexpected(child.error());
  return {};  // dropping the Child hands it to the reaper
}

// Hides interrupted reads and, on a non-blocking descriptor, waits in poll for data. The buffer
// must not be empty: a read of 0 bytes returns 0, which callers take as the end of the stream.
std::expected<std::size_t, std::string> read_some(int fd, std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      struct pollfd p {fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(errno_text(errno));
  }
}

std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  std::vector<char> buf(8192);
  while (true) {
    auto n = read_some(fd, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Keeps just what still fits: with limit 10 and 8 bytes held, a read of 5 adds 2. Later reads
    // add nothing, but the loop goes on to the end of the stream. A read error discards the text
    // collected so far.
    if (out.size() < limit) out.append(buf.data(), std::min(*n, limit - out.size()));
  }
}

LineReader::LineReader(UniqueFd fd, std::size_t buffer_size, std::size_t max_line)
    : fd_(std::move(fd)), buf_(std::max<std::size_t>(buffer_size, 1)), max_line_(std::max<std::size_t>(max_line, 1)) {}

std::expected<std::optional<std::string>, std::string> LineReader::next() {
  while (true) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // No newline is buffered at this point, so memory is bounded by handing out a piece. With
    // max_line_ 4 and "abcdefghi" pending, successive calls give "abcd" and "efgh", and "i" stays
    // for more input.
    if (pending_.size() >= max_line_) {
      std::string piece = pending_.substr(0, max_line_);
      pending_.erase(0, max_line_);
      return piece;
    }
    if (ended_ || !fd_) {
      if (pending_.empty()) return std::optional<std::string>{};
      return std::exchange(pending_, {});
    }
    auto n = read_some(fd_.get(), buf_);
    if (!n) {
      // Set on an error too, so the descriptor is not read again. The next call returns any
      // leftover text as a last line, and the one after that reports the end.
      ended_ = true;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      ended_ = true;
      continue;
    }
    pending_.append(buf_.data(), *n);
  }
}

OutputReader::OutputReader(std::vector<UniqueFd> streams, std::size_t buffer_size, std::size_t max_line)
    : buf_(std::max<std::size_t>(buffer_size, 1)), max_line_(std::max<std::size_t>(max_line, 1)) {
  streams_.reserve(streams.size());
  for (auto& fd : streams) {
    Stream s;
    // Tested before the descriptor is moved away. An empty descriptor counts as ended from the
    // start and produces no Ended event, but it keeps its index, so stream numbers match the
    // caller's vector.
    s.ended = !fd;
    s.fd = std::move(fd);
    streams_.push_back(std::move(s));
  }
}

void OutputReader::push_line(std::size_t i, std::string line) {
  if (streams_[i].discard) return;
  queue_.push_back(Event{Event::Kind::Line, i, std::move(line)});
}

// Queues an unfinished last line before the Ended event, so a caller has all the text of a stream
// by the time it learns of the end. Closing the descriptor and setting ended takes the stream out
// of later polls.
void OutputReader::end_stream(std::size_t i, std::string error) {
  Stream& s = streams_[i];
  if (!s.pending.empty()) push_line(i, std::exchange(s.pending, {}));
  s.ended = true;
  s.fd.reset();
  queue_.push_back(Event{Event::Kind::Ended, i, std::move(error)});
}

void OutputReader::discard(std::size_t stream) {
  if (stream >= streams_.size()) return;
  streams_[stream].discard = true;
  streams_[stream].pending.clear();
  // Removes just the lines already queued. An Ended event stays, so the caller still learns when a
  // discarded stream finishes.
  std::erase_if(queue_, [&](const Event& e) { return e.kind == Event::Kind::Line && e.stream == stream; });
}

bool OutputReader::all_ended() const {
  return std::all_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.ended; });
}

std::expected<OutputReader::Event, std::string> OutputReader::next(std::optional<std::chrono::milliseconds> max_wait) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  while (true) {
    // Queued events go out before anything else is looked at, since one read can yield many lines.
    // AllEnded therefore comes after the last Line and Ended events, and is repeated on each later
    // call.
    if (!queue_.empty()) {
      Event e = std::move(queue_.front());
      queue_.pop_front();
      return e;
    }
    if (all_ended()) {
      return Event{Event::Kind::AllEnded, 0, {}};
    }
    std::vector<struct pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].ended) continue;
      fds.push_back({streams_[i].fd.get(), POLLIN, 0});
      // Ended streams are left out of fds, so positions there differ from stream numbers. If
      // stream 0 has ended, fds[0] belongs to stream 1 and index[0] is 1.
      index.push_back(i);
    }
    int wait_ms = -1;
    if (max_wait) {
      // Measured from the start of the call, so input that completes no line does not extend the
      // wait. A max_wait of zero answers from the queue or with Timeout, without polling.
      auto left = *max_wait - std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
      if (left.count() <= 0) return Event{Event::Kind::Timeout, 0, {}};
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (rc == 0) continue;  // the deadline check above answers Timeout
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // Any event leads to a read, hang-ups and errors included: the read then returns the
      // remaining data, 0 or an error, and that result decides what happens to the stream.
      if (fds[k].revents == 0) continue;
      std::size_t i = index[k];
      Stream& s = streams_[i];
      ssize_t n;
      do {
        n = ::read(s.fd.get(), buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) {
        end_stream(i, errno_text(errno));
        continue;
      }
      if (n == 0) {
        end_stream(i, {});
        continue;
      }
      if (s.discard) continue;
      s.pending.append(buf_.data(), static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = s.pending.find('\n')) != std::string::npos) {
        push_line(i, s.pending.substr(0, pos));
        s.pending.erase(0, pos + 1);
      }
      while (s.pending.size() >= max_line_) {
        push_line(i, s.pending.substr(0, max_line_));
        s.pending.erase(0, max_line_);
      }
    }
  }
}

std::expected<OutputReader::Event, std::string> OutputReader::next(std::stop_token stop) {
  while (true) {
    if (stop.stop_requested()) return Event{Event::Kind::Stopped, 0, {}};
    // Short waits let the stop token be checked between them. Timeout is the one event swallowed
    // here; everything else, errors included, goes to the caller.
    auto e = next(std::chrono::milliseconds(50));
    if (!e || e->kind != Event::Kind::Timeout) return e;
  }
}

// Drains both pipes in one poll loop before waiting for the exit. Waiting first could deadlock,
// with the child blocked on a full pipe. One deadline covers both phases: with a 1000 ms timeout
// and 700 ms spent reading, about 300 ms remain for the exit.
std::expected<RunOutput, std::string> run(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
                                          std::size_t limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  RunOutput out;
  UniqueFd fds[2] = {child->take_stdout(), child->take_stderr()};
  std::string* texts[2] = {&out.stdout_text, &out.stderr_text};
  // Runs only when a timeout was given, since time_left_ms() answers -1 without one, so timeout
  // holds a value here. The wait after the kill is bounded; a child not gone by then passes to the
  // reaper when the handle is dropped.
  auto timed_out = [&]() -> std::expected<RunOutput, std::string> {
    (void)child->kill_and_wait(std::chrono::seconds(2));
    return std::unexpected(fmtx::format("timed out after {} ms", timeout->count()));
  };
  auto time_left_ms = [&]() -> int {
    if (!timeout) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  };
  std::vector<char> buf(8192);
  while (fds[0] || fds[1]) {
    struct pollfd p[2];
    std::size_t which[2];
    nfds_t n = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!fds[i]) continue;
      p[n] = {fds[i].get(), POLLIN, 0};
      which[n++] = i;
    }
    int wait_ms = time_left_ms();
    if (wait_ms == 0) return timed_out();
    int rc = ::poll(p, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      std::size_t i = which[k];
      ssize_t got;
      do {
        got = ::read(fds[i].get(), buf.data(), buf.size());
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        // An empty descriptor drops out of the next round, and the loop ends when both are empty.
        // A process started by the child that still holds a writing end keeps the stream open even
        // after the child itself has exited.
        fds[i].reset();  // end of the stream, or a read error that ends it
        continue;
      }
      std::string& t = *texts[i];
      if (t.size() < limit) t.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(got), limit - t.size()));
    }
  }
  if (timeout) {
    // With no time left this still checks once, so a child that ended right at the deadline gives
    // its status instead of a timeout.
    auto st = child->wait(std::chrono::milliseconds(time_left_ms()));
    if (!st) return std::unexpected(st.error());
    if (!*st) return timed_out();
    out.status = **st;
  } else {
    auto st = child->wait();
    if (!st) return std::unexpected(st.error());
    out.status = *st;
  }
  return out;
}

}  // namespace platform
