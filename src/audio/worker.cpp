/*
 * Runs one worker thread that holds the input stream and the running recording, and gives other
 * threads blocking calls to reach it. A call moves its arguments and a one-shot reply sender into
 * a command, queues it and waits; the loop handles one command at a time, so the session needs no
 * lock. Recording and probing open the device through the same function, but only a recording gets
 * a ring, filled by the device callback and emptied by a writer thread. The stream is closed
 * before the writer is stopped or the peak is read. The microphone check at the end turns a
 * probe's level into granted or denied.
 */
#include "audio/worker.hpp"

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "app/state.hpp"

namespace {

// These two texts fill the placeholder of the error messages: this one when the request could not
// be queued, the next when it was queued but no answer came back.
constexpr const char* SEND_FAILED = "the audio worker's request channel is closed";
constexpr const char* REPLY_LOST = "the reply channel closed without an answer";

// Inherits from each lambda and exposes all their call operators as one overload set, so
// std::visit picks the branch by the type of the request.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Sends one request built by `make(reply_sender)` and waits for its reply.
template <class R, class Make>
R exchange(rt::Sender<AudioCommand>& tx, Make&& make,
                                                            std::string_view lost_template) {
  auto [reply_tx, reply_rx] = rt::oneshot<R>();
  // `make` runs exactly once and takes the reply sender with it, so the worker holds the sole
  // sending end. R must be an expected with a string error, since both failures below are returned
  // through it.
  if (!tx.send(AudioCommand{make(std::move(reply_tx))})) {
    return std::unexpected(fmtx::format("audio thread gone: {}", SEND_FAILED));
  }
  auto reply = reply_rx.recv();
  if (!reply) return std::unexpected(fmtx::format(lost_template, REPLY_LOST));
  return std::move(*reply);
}

}  // namespace

std::expected<void, std::string> AudioWorkerHandle::start(std::optional<std::string> preferred_device,
                                                          std::filesystem::path writing_path,
                                                          std::filesystem::path final_path,
                                                          std::optional<PartSender> part_sender,
                                                          audio::CaptureLost on_lost) const {
  using R = std::expected<void, std::string>;
  // The same send-and-wait steps as exchange(), written out. Success means that the stream is
  // playing and the writer thread runs, because the worker replies after both.
  auto [reply_tx, reply_rx] = rt::oneshot<R>();
  AudioCommand cmd{AudioCommand::Start{std::move(writing_path), std::move(final_path), std::move(part_sender),
                                       std::move(preferred_device), std::move(reply_tx), std::move(on_lost)}};
  if (!tx_.send(std::move(cmd))) return std::unexpected(fmtx::format("audio thread gone: {}", SEND_FAILED));
  auto reply = reply_rx.recv();
  if (!reply) return std::unexpected(fmtx::format("audio start reply failed: {}", REPLY_LOST));
  return std::move(*reply);
}

std::expected<RecordingOutcome, std::string> AudioWorkerHandle::stop() const {
  using R = std::expected<RecordingOutcome, std::string>;
  return exchange<R>(tx_, [](auto reply) { return AudioCommand::Stop{std::move(reply)}; },
                     "audio stop reply failed: {}");
}

void AudioWorkerHandle::cancel() const {
  auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
  // With no worker to take the request there is nothing to wait for. Otherwise the wait below
  // holds the caller until the worker has finished with the recording, so a start() that follows
  // is not refused because of it.
  if (!tx_.send(AudioCommand{AudioCommand::Cancel{std::move(reply_tx)}})) return;
  (void)reply_rx.recv();
}

std::expected<float, std::string> AudioWorkerHandle::probe(std::optional<std::string> preferred_device) const {
  using R = std::expected<float, std::string>;
  // Capturing by reference works because exchange() calls the lambda before it returns, and moving
  // out of the parameter works because it calls it once.
  return exchange<R>(
             tx_, [&](auto reply) { return AudioCommand::Probe{std::move(preferred_device), std::move(reply)}; },
             "audio probe reply failed: {}");
}

std::expected<std::vector<AudioDeviceInfo>, std::string> AudioWorkerHandle::list_devices() const {
  using R = std::expected<std::vector<AudioDeviceInfo>, std::string>;
  return exchange<R>(tx_, [](auto reply) { return AudioCommand::ListDevices{std::move(reply)}; },
                     "audio list_devices reply failed: {}");
}

namespace audio {

std::expected<OpenedInput, std::string> open_input(AudioHost& host, const std::optional<std::string>& preferred,
                                                   bool for_recording) {
  std::shared_ptr<InputDevice> device;
  std::string name;
  if (preferred) {
    // The list is fetched only for a named device. A failed enumeration is an error here and does
    // not fall back to the default, unlike a name that is missing from the list.
    auto devices = host.input_devices();
    if (!devices) return std::unexpected(fmtx::format("enumerate input devices failed: {}", devices.error()));
    for (auto& d : *devices) {
      auto n = d->name();
      // A device whose name cannot be read is passed over, and the first of several devices with
      // the same name wins.
      if (n && *n == *preferred) {
        device = d;
        name = *n;
        break;
      }
    }
    if (!device) {
      diag::linef("[audio] preferred input device '{}' not found; falling back to system default", *preferred);
    }
  }
  // Reached with no device both when none was preferred and when the preferred one was not found.
  if (!device) {
    device = host.default_input_device();
    if (!device) return std::unexpected(std::string("no default input device"));
    auto n = device->name();
    name = n ? *n : std::string("<unknown default>");
  }

  auto config = device->default_input_config();
  if (!config) return std::unexpected(fmtx::format("no default input config for '{}': {}", name, config.error()));
  // A configuration without a sample rate cannot be recorded (nothing could be converted from it).
  if (config->sample_rate == 0) {
    return std::unexpected(fmtx::format("no default input config for '{}': {}", name, "the sample rate is 0 Hz"));
  }
  const std::uint32_t rate = config->sample_rate;
  // A reported channel count of 0 is treated as mono, so the ring size, the callback and the
  // writer get at least 1.
  const std::uint16_t ch = config->channels == 0 ? 1 : config->channels;
  const SampleFormat fmt = config->format;
  diag::linef("[audio] start_stream: device='{}' rate={} ch={} fmt={}", name, rate, ch, sample_format_name(fmt));

  // Must come before the stream is built: a probe reads this level afterwards, and a peak left
  // from an earlier stream would count as sound from this one.
  reset_peak_level();

  OpenedInput out;
  out.device_name = name;
  out.sample_rate = rate;
  out.channels = ch;
  out.format = fmt;
  // Stays null for a probe; the callback then hands on a null producer, and the peak level is what
  // the probe reads.
  std::shared_ptr<RingProducer> producer;
  if (for_recording) {
    auto ring = make_sample_ring(ring_capacity_for(rate, ch));
    producer = std::move(ring.producer);
    out.ring = std::move(ring.consumer);
  }
  out.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  out.health = std::make_shared<CaptureHealth>();

  DataCallback data;
  auto dropped = out.dropped;
  auto health = out.health;
  // Builds the callback for one sample type, so the format is decided once here and not at each
  // delivery. Captures are by value because the callback outlives this function; the shared
  // pointers keep the ring's producer and the counters alive as long as it does.
  auto typed = [&]<class T>() {
    return [producer, ch, dropped, health](const void* p, std::size_t n) {
      on_input_samples(static_cast<const T*>(p), n, producer.get(), ch, *dropped);
      // Relaxed order is enough: the writer's watch only compares this count with the last one it
      // saw, and no other data is published through it.
      health->delivered.fetch_add(n, std::memory_order_relaxed);
    };
  };
  // An unsupported format returns before a stream exists, so the device has not been opened for
  // capture.
  switch (fmt) {
    case SampleFormat::F32: data = typed.operator()<float>(); break;
    case SampleFormat::I32: data = typed.operator()<std::int32_t>(); break;
    case SampleFormat::I16: data = typed.operator()<std::int16_t>(); break;
    case SampleFormat::U16: data = typed.operator()<std::uint16_t>(); break;
    default: return std::unexpected(fmtx::format("unsupported sample format: {}", sample_format_name(fmt)));
  }
  ErrorCallback error = [name, health](const std::string& e) {
    try {
      // Recorded before logging, so the writer's watch can still learn of the failure if
      // formatting or logging throws.
      health->report_error(e);
      diag::linef("[audio] stream error on '{}': {}", name, e);
    } catch (...) {  // runs on the host's thread: nothing may escape
    }
  };

  auto stream = host.build_input_stream(*device, *config, std::move(data), std::move(error));
  if (!stream) return std::unexpected(fmtx::format("build input stream failed on '{}': {}", name, stream.error()));
  // A stream that was built but will not play is closed before the error is returned.
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected(fmtx::format("stream play failed on '{}': {}", name, played.error()));
  }
  out.stream = std::move(*stream);
  return out;
}

namespace {

// The state is whether session_ holds a value: start() fills it, stop() and cancel() empty it, and
// probe() refuses while it is set. Everything here runs on the worker's thread.
class Worker {
 public:
  explicit Worker(WorkerConfig config) : config_(std::move(config)) {}

  void run(rt::Receiver<AudioCommand> rx) {
    while (auto cmd = rx.recv()) {
      std::visit(Overloaded{
                     [&](AudioCommand::Start& c) { c.reply.send(guarded([&] { return start(c); })); },
                     [&](AudioCommand::Stop& c) { c.reply.send(guarded([&] { return stop(); })); },
                     [&](AudioCommand::Cancel& c) {
                       // This reply type has no room for an error, so an exception is logged and
                       // the caller is answered all the same. Letting it escape would end the loop
                       // and leave the caller without a reply.
                       try {
                         cancel();
                       } catch (const std::exception& e) {
                         diag::linef("[audio] cancelling the recording failed: {}", e.what());
                       }
                       c.reply.send(std::monostate{});
                     },
                     [&](AudioCommand::Probe& c) { c.reply.send(guarded([&] { return probe(c); })); },
                     [&](AudioCommand::ListDevices& c) { c.reply.send(guarded([&] { return list_devices(); })); },
                 },
                 cmd->request);
    }
    // Every sender is gone: a recording still running is cancelled (its writing file deleted).
    session_.reset();
  }

 private:
  // Runs one request; an exception becomes its error reply instead of ending the worker.
  template <class F>
  static auto guarded(F&& f) -> decltype(f()) {
    // The return type is that of `f`, so `f` must return an expected with a string error for the
    // catch branch to convert to it.
    try {
      return f();
    } catch (const std::exception& e) {
      return std::unexpected(fmtx::format("audio worker failed: {}", e.what()));
    }
  }

  // Opens the device, then the file, then the writer, and fills session_ last, so a failure at any
  // step leaves the worker idle. The stream already plays while the file is created; the ring
  // holds those samples until the writer's first pass.
  std::expected<void, std::string> start(AudioCommand::Start& c) {
    if (session_) return std::unexpected(std::string("already recording"));
    auto in = open_input(*config_.host, c.preferred_device, true);
    if (!in) return std::unexpected(in.error());
    if (!in->ring) return std::unexpected(std::string("capture buffer missing"));

    auto file_error = [](const std::string& e) {
      return std::unexpected(fmtx::format("Couldn't create the recording file: {}", e));
    };
    std::error_code ec;
    // A bare file name has an empty parent, and there is no directory to create for it.
    if (auto parent = c.writing_path.parent_path(); !parent.empty()) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return file_error(ec.message());
    }
    auto file = BufferedFile::create(c.writing_path);
    if (!file) return file_error(file.error());
    auto flac = flac_open_stream(std::move(*file));
    if (!flac) {
      // The file was created above and would stay behind empty or partial. The removal's own error
      // is ignored so that the caller gets the encoder's.
      std::filesystem::remove(c.writing_path, ec);
      return file_error(flac.error());
    }

    auto writer = std::make_unique<RecordingWriter>(
        std::move(in->ring), in->channels, in->sample_rate, std::move(*flac),
        RecordingWriter::Files{c.writing_path, c.final_path}, std::move(c.part_sender));
    // Shares the health record with the stream's callbacks: they write to it on the host's thread,
    // and the writer thread reads it between passes.
    CaptureWatch watch{in->health, std::move(c.on_lost), config_.capture_stall};
    auto thread = start_writer(std::move(writer), config_.drain_interval, std::move(watch));
    // The writer was moved into the call and is gone here, so what remains to undo is the file on
    // disk and the open stream.
    if (!thread) {
      std::filesystem::remove(c.writing_path, ec);
      in->stream.reset();
      return std::unexpected(fmtx::format("couldn't start the recording writer: {}", thread.error()));
    }
    // From here the session's destructor covers cleanup: if it is destroyed with a writer still in
    // it, it closes the stream and cancels the recording.
    CaptureSession s;
    s.stream = std::move(in->stream);
    s.dropped = in->dropped;
    s.writer = std::move(*thread);
    session_.emplace(std::move(s));
    return {};
  }

  std::expected<RecordingOutcome, std::string> stop() {
    if (!session_) return std::unexpected(std::string("not recording"));
    // The callback stops here, so every delivered sample is already in the ring for the last pass.
    session_->stream.reset();
    // Blocks until the writer has made its last pass, closed the file and been joined. An error
    // such as "empty recording" is returned to the caller, but the session ends either way.
    auto result = stop_writer(*session_, StopMode::finish);
    // Read after the stream is closed, so the callback can no longer add to the count.
    if (auto d = session_->dropped ? session_->dropped->load() : 0; d > 0) {
      diag::linef("[audio] {} input samples were dropped because the writer fell behind", d);
    }
    // stop_writer() has already taken the writer out, so the destructor finds nothing to cancel
    // and the finished file stays.
    session_.reset();
    return result;
  }

  void cancel() {
    // Cancelling with no recording does nothing and still counts as done. Below, the writer's
    // result is dropped because a cancelled writer returns an error by design.
    if (!session_) return;
    session_->stream.reset();
    (void)stop_writer(*session_, StopMode::cancel);
    session_.reset();
  }

  std::expected<float, std::string> probe(AudioCommand::Probe& c) {
    // A running recording is left alone, its level included.
    if (session_) return std::unexpected(std::string(PROBE_REFUSED));
    auto in = open_input(*config_.host, c.preferred_device, false);
    if (!in) return std::unexpected(in.error());
    // Holds the worker for the whole listening time, 350 ms by default, so requests sent meanwhile
    // wait in the queue.
    std::this_thread::sleep_for(config_.probe_listen);
    // Closed before the level is taken, so no late callback can raise the peak after it was read.
    in->stream.reset();
    float level = take_peak_level();
    diag::linef("[audio] probe: device='{}' peak={:.4}", in->device_name, level);
    return level;
  }

  std::expected<std::vector<AudioDeviceInfo>, std::string> list_devices() {
    // The list first: a server that does not answer then costs one bounded wait, not two.
    auto devices = config_.host->input_devices();
    if (!devices) return std::unexpected(fmtx::format("enumerate input devices failed: {}", devices.error()));
    std::optional<std::string> default_name;
    // Without a default device, or when its name cannot be read, the list is still returned and no
    // entry is marked as default.
    if (auto d = config_.host->default_input_device()) {
      if (auto n = d->name()) default_name = *n;
    }
    std::vector<AudioDeviceInfo> out;
    for (auto& d : *devices) {
      auto n = d->name();
      if (!n) continue;
      bool seen = false;
      // Keeps the first device of each name. A second entry could not be selected anyway, since
      // open_input() looks devices up by name and stops at the first match.
      for (auto& o : out) seen = seen || o.id == *n;
      if (seen) continue;
      // The name stays the identity (and the stored setting); the user reads the host's label.
      std::string label = d->label();
      out.push_back(AudioDeviceInfo{*n, label.empty() ? *n : std::move(label), default_name && *default_name == *n});
    }
    return out;
  }

  WorkerConfig config_;
  // Holds a value exactly while a recording runs.
  std::optional<CaptureSession> session_;
};

}  // namespace

std::expected<std::shared_ptr<AudioWorkerHandle>, std::string> spawn_audio_worker(WorkerConfig config) {
  // Filled in before the thread starts, because the worker uses the host without checking it.
  if (!config.host) config.host = default_host();
  auto [tx, rx] = rt::unbounded<AudioCommand>();
  try {
    std::thread([rx = std::move(rx), config = std::move(config)]() mutable {
      try {
        // The worker is built and destroyed on this thread, its session included. An exception
        // leaving a thread's function would terminate the program, so both handlers below log it
        // and let the thread end.
        Worker(std::move(config)).run(std::move(rx));
      } catch (const std::exception& e) {
        diag::linef("[audio] the audio worker stopped: {}", e.what());
      } catch (...) {
        diag::line("[audio] the audio worker stopped");
      }
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("failed to spawn thread: {}", e.what()));
  }
  return std::make_shared<AudioWorkerHandle>(std::move(tx));
}

std::optional<bool> probe_mic_granted(const AudioWorkerHandle& worker, const std::optional<std::string>& device) {
  auto level = worker.probe(device);
  if (!level) {
    // The refusal is recognised by its exact text, so the worker must return PROBE_REFUSED
    // unchanged. Any other error, a missing device or a stopped worker included, counts as not
    // granted.
    if (level.error() == PROBE_REFUSED) return std::nullopt;
    return false;
  }
  // The threshold is 0.00005: a peak of 0.001 is granted, while 0.00002 or pure silence is not.
  return *level >= MIC_GRANTED_LEVEL;  // NaN counts as below
}

void initial_mic_probe(AppState& state) {
  std::optional<std::string> device;
  {
    // The name is copied and the lock released before the probe, which blocks for at least the
    // listening time and would otherwise hold up writers of the settings.
    std::shared_lock lock(state.settings_m);
    device = state.settings.input_device;
  }
  // Without an audio worker the answer is false, not empty, so the microphone is stored as denied.
  std::optional<bool> granted = state.audio ? probe_mic_granted(*state.audio, device) : std::optional<bool>(false);
  if (!granted) {
    // A recording holds the microphone, which says nothing against it: leave the flag for a later check.
    diag::line("[mic] initial probe skipped: a recording is running");
    return;
  }
  {
    std::lock_guard lock(state.mic_m);
    state.mic = *granted ? MicAccess::granted : MicAccess::denied;
  }
  diag::linef("[mic] initial probe granted={}", *granted);
}

}  // namespace audio
