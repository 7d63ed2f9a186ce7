#pragma once
// The audio worker: the one thread that touches input devices. It serves Start, Stop, Cancel, Probe and
// ListDevices strictly one at a time from an unbounded request channel; every request carries its own
// reply channel and gets exactly one reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "audio/host.hpp"
#include "audio/part.hpp"
#include "audio/writer.hpp"
#include "records/status.hpp"
#include "runtime/channel.hpp"

struct AppState;

// A request to the worker.
struct AudioCommand {
  struct Start {
    std::filesystem::path writing_path;  // <id>.writing.flac
    std::filesystem::path final_path;    // <id>.flac
    std::optional<PartSender> part_sender;
    std::optional<std::string> preferred_device;
    rt::OneshotSender<std::expected<void, std::string>> reply;
    // Called once (on the writer's thread) when the stream fails or delivers nothing for a while.
    audio::CaptureLost on_lost;
  };
  struct Stop {
    rt::OneshotSender<std::expected<RecordingOutcome, std::string>> reply;
  };
  struct Cancel {
    rt::OneshotSender<std::monostate> reply;
  };
  struct Probe {
    std::optional<std::string> preferred_device;
    rt::OneshotSender<std::expected<float, std::string>> reply;
  };
  struct ListDevices {
    rt::OneshotSender<std::expected<std::vector<AudioDeviceInfo>, std::string>> reply;
  };
  std::variant<Start, Stop, Cancel, Probe, ListDevices> request;
};

// The sending end of the worker's request channel; shared by every client. Each operation blocks until
// the worker answers.
class AudioWorkerHandle {
 public:
  explicit AudioWorkerHandle(rt::Sender<AudioCommand> tx) : tx_(std::move(tx)) {}

  std::expected<void, std::string> start(std::optional<std::string> preferred_device,
                                         std::filesystem::path writing_path, std::filesystem::path final_path,
                                         std::optional<PartSender> part_sender,
                                         audio::CaptureLost on_lost = {}) const;
  std::expected<RecordingOutcome, std::string> stop() const;
  // Failures of the exchange are ignored.
  void cancel() const;
  std::expected<float, std::string> probe(std::optional<std::string> preferred_device) const;
  std::expected<std::vector<AudioDeviceInfo>, std::string> list_devices() const;

 private:
  mutable rt::Sender<AudioCommand> tx_;
};

namespace audio {

inline constexpr float MIC_GRANTED_LEVEL = 5e-5f;
inline constexpr std::chrono::milliseconds PROBE_LISTEN{350};
// The worker's answer to a probe while a recording runs.
inline constexpr std::string_view PROBE_REFUSED = "cannot probe while recording";

struct WorkerConfig {
  std::shared_ptr<AudioHost> host;                          // default_host() when empty
  std::chrono::milliseconds drain_interval = DRAIN_INTERVAL;
  std::chrono::milliseconds probe_listen = PROBE_LISTEN;
  std::chrono::milliseconds capture_stall = CAPTURE_STALL;  // see CaptureWatch
};

// What opening a device yields.
struct OpenedInput {
  std::unique_ptr<InputStream> stream;
  std::string device_name;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  std::unique_ptr<RingConsumer> ring;  // only when opened for recording
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<CaptureHealth> health;  // fed by the stream's callbacks
};

// Opens the preferred device (exact, case-sensitive name; falls back to the default with a line when no
// device has it) or the default device, resets PEAK_LEVEL and starts a stream. For recording, a ring of
// five seconds of device audio goes with it.
std::expected<OpenedInput, std::string> open_input(AudioHost& host, const std::optional<std::string>& preferred,
                                                   bool for_recording);

// Creates the request channel and starts the worker loop on a new, unnamed, detached thread. The loop
// ends when every handle is gone (a running recording is then cancelled).
std::expected<std::shared_ptr<AudioWorkerHandle>, std::string> spawn_audio_worker(WorkerConfig config = {});

// The start-up microphone probe over its parts: probes `device` and answers whether the microphone is
// granted, or nothing when the probe was refused because a recording runs (the flag then stays as it is).
std::optional<bool> probe_mic_granted(const AudioWorkerHandle& worker, const std::optional<std::string>& device);

// Copies the preferred device under the settings read lock, probes it through the worker, stores granted
// or denied in the microphone flag and logs "[mic] initial probe granted={}".
void initial_mic_probe(AppState& state);

}  // namespace audio
