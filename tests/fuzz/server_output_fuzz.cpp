// The local server's output, through the line reader the program uses on the server's pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "engines/server.hpp"
#include "platform/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) size = 60000;  // stays within the pipe's buffer, so one thread can write and then read
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
  for (std::size_t off = 0; off < size;) {
    ssize_t n = ::write(fds[1], data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  platform::LineReader reader(platform::UniqueFd(fds[0]), 8192);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) break;
    (void)whisper::parse_listening_line(**line);
  }
  return 0;
}
