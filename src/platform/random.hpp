#pragma once
// The operating system's cryptographic random source, and random (version 4) UUIDs made from it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace platform {

// Fills `out` from getrandom(2) (interrupted and short reads are continued). The error is the system's text.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

// A new random version-4 UUID in its 36-character lower-case hyphenated form
// ("xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx", Y one of 8, 9, a, b). Ends the program with a diagnostic line
// if the random source fails, which the kernel does not do once it has booted.
std::string uuid_v4();

// Initialises the crypto library without its clean-up at exit: that clean-up frees the library's state
// while a job still encrypting a save could use it. The process's memory goes with the process instead.
// Must run before the library's first use (the task runtime does it while static objects are made).
void init_crypto_without_exit_cleanup();

}  // namespace platform
