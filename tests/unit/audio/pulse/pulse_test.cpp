// The PulseAudio host against PulseAudio itself (scripts/with-pulse.sh).
#include "server_cases.hpp"

pid_t stalled_server_pid() {
  const char* pid = std::getenv("VOCARRA_TEST_PULSE_PID");
  return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}
