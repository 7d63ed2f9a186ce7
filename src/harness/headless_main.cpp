// vocarra-headless: the program without a window, for black-box tests (test builds only).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <iostream>

#include "harness/headless_app.hpp"
#include "startup/lib.hpp"

int main(int argc, char** argv) {
  // A test that stops reading must not kill us before the exit path has run.
  std::signal(SIGPIPE, SIG_IGN);

  // Standard output carries the protocol only: it keeps a descriptor of its own, and whatever else in the
  // process writes to descriptor 1 lands on standard error with the diagnostics.
  int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("vocarra-headless: standard output");
    return 1;
  }
  auto* protocol_buf = new __gnu_cxx::stdio_filebuf<char>(protocol_fd, std::ios::out);
  auto* protocol = new std::ostream(protocol_buf);

  // Never destroyed: detached tasks may still hold the handle while the process ends.
  auto* app = new harness::HeadlessApp(std::vector<std::string>(argv, argv + argc), *protocol);
  int code = app->run(std::cin, lib::setup_app, [](AppHandle& a) { lib::on_run_event(a, lib::RunEvent::exit); });

  protocol->flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
