// The PulseAudio host against PipeWire's PulseAudio service (scripts/with-pipewire.sh). The stalled server
// is PipeWire's core: its PulseAudio service still answers from what it knows, but no stream can start
// or deliver.
#include "../pulse/server_cases.hpp"

pid_t stalled_server_pid() {
  const char* pid = std::getenv("VOCARRA_TEST_PIPEWIRE_PID");
  return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}
