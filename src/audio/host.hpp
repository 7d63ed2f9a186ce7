#pragma once
// The audio input layer: the host's input devices, their default configuration, and input streams that
// deliver interleaved samples to a data callback on the host's own (real-time) thread.
//
// Two hosts exist: PulseAudio (also served by PipeWire) for the real program, and a fake that plays a
// prepared sample source through the same callbacks, for tests. `default_host()` picks the one to use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat f);
// Bytes of one sample in memory (I24 is carried in 4 bytes).
std::size_t sample_format_bytes(SampleFormat f);

// What a device records in when nothing else is asked for.
struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One input device as the host lists it.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The device's name; this is also its identity for the rest of the program. Can fail.
  virtual std::expected<std::string, std::string> name() const = 0;
  // What the device list shows the user (PulseAudio's description of a source); the name by default.
  virtual std::string label() const {
    auto n = name();
    return n ? *n : std::string();
  }
  virtual std::expected<InputConfig, std::string> default_input_config() const = 0;
};

// Called with `samples` interleaved samples of the stream's format (`data` points at the first one). Runs on
// the host's callback thread: must not block, lock or allocate.
using DataCallback = std::function<void(const void* data, std::size_t samples)>;
// Called for every stream error the host reports, with the host's text.
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Destroying it stops it: once the destructor has returned, the data callback is
// not running and will not run again.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Input devices in the host's order.
  virtual std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> input_devices() = 0;
  // The system's default input device, when there is one.
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
  // A stream on `device` with `config` (the host's default buffer size); it starts with play().
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputDevice& device, const InputConfig& config, DataCallback data, ErrorCallback error) = 0;
};

// The PulseAudio host: one connection (on its own threaded main loop), made at first use and made again
// when the server went away. Device names are source names, their labels the sources' descriptions; monitor
// sources are neither listed nor the default input device. No wait for the server lasts more than a few
// seconds: a server that stopped answering gives an error, and a later call works again once it answers.
std::shared_ptr<AudioHost> make_pulse_host();

// The host the program records with. In test builds, VOCARRA_TEST_AUDIO=fake:PATH.wav (read once) gives
// a fake host with one device, "Test Microphone", that plays that file in real time (silence after it).
std::shared_ptr<AudioHost> default_host();

// ---- fake host (tests) ---------------------------------------------------------------------------------

// How a fake stream delivers its source.
enum class FakePace {
  realtime,  // one buffer per buffer's worth of wall-clock time
  fast,      // `speed` times faster than real time
  manual,    // only when the test calls FakeHost::step (on the test's thread)
};

// What a fake stream does once its source is used up.
enum class FakeAfterEnd {
  stop,     // deliver nothing more
  silence,  // keep delivering zero samples at the same pace, like a quiet microphone
  loop,     // start the source again
};

struct FakeDeviceSpec {
  std::optional<std::string> name;            // nullopt: reading the name fails
  std::string name_error = "device name unavailable";
  std::optional<std::string> label;            // what the list shows (nullopt: the name)
  std::expected<InputConfig, std::string> config = InputConfig{48000, 1, SampleFormat::F32};
  // Interleaved samples in the config's format, as raw bytes (see fake_samples_* below).
  std::vector<std::uint8_t> source;
  std::size_t buffer_frames = 480;            // frames per callback
  FakePace pace = FakePace::fast;
  double speed = 1.0;                          // for FakePace::fast
  FakeAfterEnd after_end = FakeAfterEnd::stop;
  std::optional<std::string> build_error;     // build_input_stream fails with this text
  std::optional<std::string> play_error;      // play() fails with this text
};

// Raw source bytes from float samples, converted to `format` (F32, I32, I16, U16, I24, U8 ...).
std::vector<std::uint8_t> fake_samples(const std::vector<float>& interleaved, SampleFormat format);

class FakeHost : public AudioHost {
 public:
  FakeHost();
  ~FakeHost() override;

  // Devices in host order; `default_index` names the default device (nullopt: none).
  void set_devices(std::vector<FakeDeviceSpec> devices, std::optional<std::size_t> default_index = 0);
  // Makes input_devices() fail with `error` (nullopt: succeed again).
  void set_enumerate_error(std::optional<std::string> error);

  std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> input_devices() override;
  std::shared_ptr<InputDevice> default_input_device() override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputDevice& device, const InputConfig& config, DataCallback data, ErrorCallback error) override;

  // Streams built and not yet destroyed, and streams ever built.
  std::size_t open_streams() const;
  std::size_t streams_built() const;
  // Index (in set_devices) of the device the last stream was built on.
  std::optional<std::size_t> last_stream_device() const;

  // Manual pace: delivers up to `frames` frames of the newest open stream now, on the calling thread, in
  // buffers of the device's buffer size. Answers the frames delivered (0 without a playing stream).
  std::size_t step(std::size_t frames);
  // Reports `error` through the newest open stream's error callback.
  void raise_stream_error(const std::string& error);
  // Waits until the newest open stream has delivered its whole source once (false on time-out).
  bool wait_played(std::chrono::milliseconds timeout);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The fake host of the VOCARRA_TEST_AUDIO hook: "Test Microphone" playing `wav` in real time through the
// capture callback, then silence. A file that cannot be read gives a host without devices (and a line).
std::shared_ptr<FakeHost> make_test_microphone_host(const std::string& wav_path,
                                                    FakePace pace = FakePace::realtime, double speed = 1.0,
                                                    FakeAfterEnd after_end = FakeAfterEnd::silence);

}  // namespace audio
