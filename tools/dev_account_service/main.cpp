// The development account service: the account-service stand-in as a program of its own, which
// `make run` (scripts/run.sh) starts beside a development build so that a newcomer can sign in.
//
//   dev_account_service [--state FILE] [--watch-pid PID] [--key KEY] [--user EMAIL:PASSWORD[:local]]...
//                       [--expires-in SECONDS]
//
// With --state, the accounts and their sessions live in FILE (JSON, mode 0600): the first run makes one
// account with a random password, later runs take it back, so the account and a stored sign-in survive a
// restart. --user adds an account for this run only (":local" sets its local_transcription flag), and
// --expires-in sets the lifetime of the access tokens it hands out (default 3600 s). The service listens on an ephemeral port of
// 127.0.0.1 and writes one line to standard output once it accepts connections:
//
//   listening http://127.0.0.1:PORT KEY
//
// and how to sign in on standard error. It runs until the process PID ends (--watch-pid), until standard
// input reaches its end (without --watch-pid), or until SIGINT/SIGTERM. Point a test-hooks build at it
// with VOCARRA_TEST_AUTH_URL=http://127.0.0.1:PORT and VOCARRA_TEST_AUTH_KEY=KEY. It is never part of a
// release build.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "dev_account_service/account_service.hpp"
#include "platform/random.hpp"
#include "store/storage.hpp"

namespace {

constexpr const char* kEmail = "dev@vocarra.test";

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  (void)!::write(g_signal_pipe[1], &c, 1);
}

std::string random_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return {};
  std::string out;
  for (std::uint8_t b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int usage() {
  std::cerr << "usage: dev_account_service [--state FILE] [--watch-pid PID] [--key KEY] "
               "[--user EMAIL:PASSWORD[:local]]... [--expires-in SECONDS]\n";
  return 2;
}

// Waits until the watched process ends (a pidfd, or a look every half second where there is none), until
// standard input ends (no process watched), or until a signal arrives.
void wait_for_the_end(std::optional<pid_t> watched) {
  int pidfd = -1;
  if (watched) {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *watched, 0));
    if (pidfd < 0 && errno == ESRCH) return;
  }
  std::array<pollfd, 2> fds{};
  fds[0] = {g_signal_pipe[0], POLLIN, 0};
  fds[1] = {watched ? pidfd : STDIN_FILENO, POLLIN, 0};
  std::array<char, 4096> buf{};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds.data(), fds[1].fd >= 0 ? 2 : 1, 500);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (watched) {
      if (fds[1].revents) return;
      if (pidfd < 0 && ::kill(*watched, 0) != 0 && errno == ESRCH) return;
    } else if (fds[1].revents) {
      ssize_t got = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (got <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string key = FakeAuthService::kKey;
  std::optional<std::filesystem::path> state_file;
  std::optional<pid_t> watched;
  std::vector<FakeAuthService::User> extra;
  std::optional<std::uint64_t> expires_in;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string next = argv[++i];
    if (a == "--state") {
      state_file = next;
    } else if (a == "--watch-pid") {
      try {
        watched = static_cast<pid_t>(std::stol(next));
      } catch (const std::exception&) {
        return usage();
      }
    } else if (a == "--key") {
      key = next;
    } else if (a == "--user") {
      auto c1 = next.find(':');
      if (c1 == std::string::npos) return usage();
      auto c2 = next.find(':', c1 + 1);
      FakeAuthService::User u{next.substr(0, c1), next.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1)};
      u.local_transcription = c2 != std::string::npos && next.substr(c2 + 1) == "local";
      extra.push_back(u);
    } else if (a == "--expires-in") {
      try {
        expires_in = std::stoull(next);
      } catch (const std::exception&) {
        return usage();
      }
    } else {
      return usage();
    }
  }

  // The reply pipe of the caller may be gone once it has read the first line.
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 1;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  FakeAuthService service(key);
  bool created = false;
  if (state_file) {
    if (auto text = read_file(*state_file)) {
      // A file that cannot be read back is left alone: it may hold the only copy of the account.
      if (!service.restore_state(*text)) {
        std::cerr << "[dev-account] " << state_file->string()
                  << " is not a saved account; move it away to make a new account\n";
        return 1;
      }
    }
  }
  std::optional<FakeAuthService::User> account;
  if (state_file) {
    auto saved = nlohmann::json::parse(service.saved_state());
    for (const auto& u : saved["users"]) {
      if (u["email"] == kEmail) account = FakeAuthService::User{kEmail, u["password"].get<std::string>()};
    }
    if (!account) {
      account = FakeAuthService::User{kEmail, random_password()};
      if (account->password.empty()) {
        std::cerr << "[dev-account] no random source for the password\n";
        return 1;
      }
      service.add_user(*account);
      created = true;
    }
  }
  for (auto& u : extra) service.add_user(u);
  if (expires_in) service.set_expires_in(*expires_in);

  std::mutex save_m;
  std::string saved_text;
  auto save = [&] {
    if (!state_file) return;
    std::lock_guard lock(save_m);
    std::string text = service.saved_state();
    if (text == saved_text) return;
    if (auto w = storage::write_file_atomic(*state_file, text); !w) {
      std::cerr << "[dev-account] could not save " << state_file->string() << ": " << w.error() << "\n";
      return;
    }
    saved_text = std::move(text);
  };
  save();
  service.on_request_done(save);

  std::cout << "listening " << service.base_url() << " " << key << std::endl;
  if (account) {
    std::cerr << "[dev-account] Development account service on " << service.base_url() << " ("
              << (created ? "new account" : "account") << " kept in " << state_file->string() << ")\n"
              << "[dev-account] Sign in with e-mail " << account->email << ", password " << account->password
              << "\n[dev-account] or with \"Continue with Google\" / \"Continue with Apple\": the browser returns "
                 "to the program at once, signed in as that account.\n";
  } else {
    std::cerr << "[dev-account] Development account service on " << service.base_url() << "\n";
  }

  wait_for_the_end(watched);
  save();
  return 0;
}
