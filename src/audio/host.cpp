// Host-independent parts of the audio input layer, and the choice of the host.
#include <cstdlib>
#include <mutex>
#include <string>

#include "audio/host.hpp"
#include "platform/log.hpp"

namespace audio {

// Maps sample formats to their printed names and in-memory sizes, and hands out the program's
// audio host. The host is made on the first request and kept in a function-local static, so later
// callers share the same one. With VOCARRA_TEST_HOOKS defined, an environment value that starts
// with the fake prefix selects a host playing a file; otherwise the PulseAudio host is returned.
std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::size_t sample_format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

std::shared_ptr<AudioHost> default_host() {
#ifdef VOCARRA_TEST_HOOKS
  // Read once: the whole program sees one host.
  static const std::string test_audio = [] {
    // getenv gives null for an unset variable, which a std::string cannot be built from; unset and
    // empty both lead to the PulseAudio host.
    const char* v = std::getenv("VOCARRA_TEST_AUDIO");
    return std::string(v ? v : "");
  }();
  if (!test_audio.empty()) {
    constexpr std::string_view prefix = "fake:";
    if (test_audio.starts_with(prefix)) {
      // "fake:/tmp/a.wav" leaves "/tmp/a.wav" as the path.
      static std::shared_ptr<FakeHost> fake = make_test_microphone_host(test_audio.substr(prefix.size()));
      return fake;
    }
    static std::once_flag warned;
    std::call_once(warned, [] {
      diag::line("[audio] VOCARRA_TEST_AUDIO must be fake:PATH.wav; using the system's audio");
    });
  }
#endif
  static std::shared_ptr<AudioHost> pulse = make_pulse_host();
  return pulse;
}

}  // namespace audio
