// A stand-in audio host: plays a prepared sample source through the real data and error callbacks, on a
// callback thread of its own (at real time or faster) or step by step on the test's thread.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/files.hpp"
#include "audio/host.hpp"
#include "platform/log.hpp"
#include "runtime/task.hpp"

namespace audio {

namespace {

// Converts float samples to raw bytes and feeds them to a stream's callbacks in place of a sound
// card. FakeHost lists devices made from their specs, and building a stream puts its state into a
// StreamCore shared by the stream object, its pacing thread and the host's test calls. After
// play(), buffers go out through deliver_one, called by the pacing thread or by step(). The host
// holds the cores only weakly, and destroying the stream ends delivery and takes it off the host's
// list.
template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

// NaN is handled first because std::clamp would pass it through, and rounding it to an integer has
// no defined result.
double clamp1(float x) {
  if (std::isnan(x)) return 0.0;
  return std::clamp(static_cast<double>(x), -1.0, 1.0);
}

}  // namespace

// The float formats keep the sample as given, even outside -1..1; the integer formats use the
// clamped value. Signed scaling is symmetric, so I8 runs from -127 to 127. Unsigned formats shift
// that range up by half: U8 turns -1, 0 and 1 into 1, 128 and 255.
std::vector<std::uint8_t> fake_samples(const std::vector<float>& interleaved, SampleFormat format) {
  std::vector<std::uint8_t> out;
  out.reserve(interleaved.size() * sample_format_bytes(format));
  for (float x : interleaved) {
    double c = clamp1(x);
    switch (format) {
      case SampleFormat::F32: put(out, x); break;
      case SampleFormat::F64: put(out, static_cast<double>(x)); break;
      case SampleFormat::I8: put(out, static_cast<std::int8_t>(std::lround(c * 127.0))); break;
      case SampleFormat::U8: put(out, static_cast<std::uint8_t>(std::lround(c * 127.0) + 128)); break;
      case SampleFormat::I16: put(out, static_cast<std::int16_t>(std::lround(c * 32767.0))); break;
      case SampleFormat::U16: put(out, static_cast<std::uint16_t>(std::lround(c * 32767.0) + 32768)); break;
      // The 24-bit value sits in the low bits of a 4-byte integer, matching the size
      // sample_format_bytes gives for I24.
      case SampleFormat::I24: put(out, static_cast<std::int32_t>(std::lround(c * 8388607.0))); break;
      case SampleFormat::I32: put(out, static_cast<std::int32_t>(std::llround(c * 2147483647.0))); break;
      case SampleFormat::U32:
        put(out, static_cast<std::uint32_t>(std::llround(c * 2147483647.0) + 2147483648LL));
        break;
      // At full scale the product would be 2^63, one more than an int64_t can hold; the factor
      // 0.999 keeps the cast in range.
      case SampleFormat::I64: put(out, static_cast<std::int64_t>(c * 9.2233720368547748e18 * 0.999)); break;
      case SampleFormat::U64:
        // The offset is added in unsigned arithmetic, where negative samples wrap to the lower
        // half; adding 2^63 to a signed value would overflow.
        put(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(c * 9.2233720368547748e18 * 0.999)) +
                     (std::uint64_t{1} << 63));
        break;
    }
  }
  return out;
}

// ---- streams --------------------------------------------------------------------------------------------

namespace {

// State of one stream. deliver_m guards the source position and is held through the callback;
// state_m guards the flags and is held only briefly, so a stop can be recorded while a callback is
// running. Where both are needed, deliver_m is taken first.
struct StreamCore {
  std::shared_ptr<const FakeDeviceSpec> spec;
  std::size_t device_index = 0;
  std::size_t frame_bytes = 0;
  std::size_t buffer_bytes = 0;
  std::vector<std::uint8_t> silence;  // one buffer of silence in the stream's format
  DataCallback data;
  ErrorCallback error;

  std::mutex deliver_m;  // held while the data callback runs
  std::size_t pos = 0;   // bytes of the source delivered
  bool ended = false;    // the source ran out and nothing more comes

  std::mutex state_m;
  std::condition_variable state_cv;
  bool playing = false;
  bool stopped = false;
  bool played = false;  // the whole source went out once

  void mark_played() {
    std::lock_guard lock(state_m);
    if (!played) {
      played = true;
      state_cv.notify_all();
    }
  }

  // Delivers the next buffer (or less at the end of the source). Answers the frames delivered.
  std::size_t deliver_one(std::size_t max_frames) {
    std::lock_guard lock(deliver_m);
    {
      std::lock_guard s(state_m);
      if (stopped || !playing) return 0;
    }
    if (ended || frame_bytes == 0) return 0;
    // With 480-frame buffers, a request for 100 frames gives 100 and one for 1000 gives 480. The
    // limit also keeps reads inside the silence buffer, which is exactly one buffer long.
    std::size_t want = std::min(buffer_bytes, max_frames * frame_bytes);
    const auto& src = spec->source;
    if (pos >= src.size()) {
      switch (spec->after_end) {
        case FakeAfterEnd::stop:
          ended = true;
          mark_played();
          return 0;
        case FakeAfterEnd::silence:
          data(silence.data(), want / sample_format_bytes(spec->config->format));
          return want / frame_bytes;
        case FakeAfterEnd::loop:
          pos = 0;
          break;
      }
      // After a rewind an empty source still has nothing to give; `ended` stays false here.
      if (src.empty()) return 0;
    }
    std::size_t n = std::min(want, src.size() - pos);
    // Only whole frames go out, so the channels stay aligned from one buffer to the next.
    n -= n % frame_bytes;
    if (n == 0) {  // a trailing partial frame of the source
      pos = src.size();
      mark_played();
      return 0;
    }
    // The callback counts samples, not frames: 480 stereo I16 frames are 1920 bytes and are passed
    // as 960 samples.
    data(src.data() + pos, n / sample_format_bytes(spec->config->format));
    pos += n;
    // A remainder shorter than a frame is skipped. With 4-byte frames and a 10-byte source, 8
    // bytes go out, then pos jumps to 10 and the source counts as played.
    if (src.size() - pos < frame_bytes) {
      pos = src.size();
      mark_played();
    }
    return n / frame_bytes;
  }
};

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<StreamCore> core, std::shared_ptr<FakeHost::Shared> host)
      : core_(std::move(core)), host_(std::move(host)) {}
  ~FakeInputStream() override;
  std::expected<void, std::string> play() override;

 private:
  void run();
  void pace();
  std::shared_ptr<StreamCore> core_;
  // Keeps the host's shared state alive for the destructor, even if the FakeHost object goes
  // first.
  std::shared_ptr<FakeHost::Shared> host_;
  std::thread thread_;
};

}  // namespace

// State shared by the host and its streams, with m guarding the fields. Streams are held weakly,
// so being listed here does not keep one alive.
struct FakeHost::Shared {
  mutable std::mutex m;
  std::vector<std::shared_ptr<const FakeDeviceSpec>> devices;
  std::optional<std::size_t> default_index;
  std::optional<std::string> enumerate_error;
  std::vector<std::weak_ptr<StreamCore>> streams;  // newest last
  std::size_t built = 0;
  std::optional<std::size_t> last_device;

  // The returned pointer keeps the core alive after m is released, so callers can use it without
  // holding the host's lock.
  std::shared_ptr<StreamCore> newest() const {
    std::lock_guard lock(m);
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if (auto s = it->lock()) return s;
    }
    return nullptr;
  }
};

namespace {

class FakeDevice : public InputDevice {
 public:
  FakeDevice(std::shared_ptr<const FakeDeviceSpec> spec, std::size_t index) : spec_(std::move(spec)), index_(index) {}
  std::expected<std::string, std::string> name() const override {
    if (!spec_->name) return std::unexpected(spec_->name_error);
    return *spec_->name;
  }
  std::string label() const override {
    if (spec_->label) return *spec_->label;
    return spec_->name.value_or(std::string());
  }
  std::expected<InputConfig, std::string> default_input_config() const override { return spec_->config; }
  const std::shared_ptr<const FakeDeviceSpec>& spec() const { return spec_; }
  std::size_t index() const { return index_; }

 private:
  std::shared_ptr<const FakeDeviceSpec> spec_;
  std::size_t index_;
};

// The order matters: set `stopped` under state_m so the pacing thread cannot miss it, wake that
// thread, then join it. A stream must not be destroyed from its own callback, as this would wait
// for that same call to finish.
FakeInputStream::~FakeInputStream() {
  {
    std::lock_guard lock(core_->state_m);
    core_->stopped = true;
  }
  core_->state_cv.notify_all();
  if (thread_.joinable()) thread_.join();
  // A manual step may be delivering on another thread: wait for it to leave the callback.
  std::lock_guard wait_delivery(core_->deliver_m);
  std::lock_guard lock(host_->m);
  // Expired entries are cleared along with this stream's own.
  std::erase_if(host_->streams, [&](const std::weak_ptr<StreamCore>& w) {
    auto s = w.lock();
    return !s || s == core_;
  });
}

std::expected<void, std::string> FakeInputStream::play() {
  if (core_->spec->play_error) return std::unexpected(*core_->spec->play_error);
  {
    std::lock_guard lock(core_->state_m);
    // A second play() succeeds without doing anything; assigning a new thread over a running one
    // would terminate the program.
    if (core_->playing) return {};
    // Set before the thread starts, because deliver_one gives nothing while it is false.
    core_->playing = true;
  }
  if (core_->spec->pace != FakePace::manual) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string("fake audio thread: ") + e.what());
    }
  }
  return {};
}

// An exception leaving a thread's function would end the whole program, so one derived from
// std::exception is logged and ends only this thread.
void FakeInputStream::run() {
  try {
    pace();
  } catch (const std::exception& e) {
    diag::linef("[audio] the fake audio thread stopped: {}", e.what());
  }
}

// Sends the first buffer at once, then waits until the frames sent so far are due. Due times count
// from the fixed start, so delays do not add up and a late thread catches up. At 48000 Hz with 480
// frames, buffers are due every 10 ms, or every 1 ms at speed 10.
void FakeInputStream::pace() {
  rt::set_thread_name("fake-audio");
  const auto& spec = *core_->spec;
  const double rate = static_cast<double>(std::max<std::uint32_t>(spec.config->sample_rate, 1));
  // The lower bound keeps the division below away from zero and negative speeds.
  const double speed = spec.pace == FakePace::realtime ? 1.0 : std::max(spec.speed, 1e-3);
  const auto start = std::chrono::steady_clock::now();
  double frames_sent = 0;
  for (;;) {
    std::size_t n = core_->deliver_one(spec.buffer_frames);
    if (n == 0 && core_->ended) {
      // With the source used up, the thread sleeps until the destructor sets `stopped`.
      std::unique_lock lock(core_->state_m);
      core_->state_cv.wait(lock, [&] { return core_->stopped; });
      return;
    }
    // An empty round still counts as one buffer of time; otherwise a looping empty source would
    // spin without pause.
    frames_sent += static_cast<double>(n == 0 ? spec.buffer_frames : n);
    auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(frames_sent / rate / speed));
    std::unique_lock lock(core_->state_m);
    if (core_->state_cv.wait_until(lock, due, [&] { return core_->stopped; })) return;
  }
}

}  // namespace

FakeHost::FakeHost() : shared_(std::make_shared<Shared>()) {}
FakeHost::~FakeHost() = default;

void FakeHost::set_devices(std::vector<FakeDeviceSpec> devices, std::optional<std::size_t> default_index) {
  std::lock_guard lock(shared_->m);
  shared_->devices.clear();
  // Specs are immutable and shared, so devices and streams made earlier keep their old spec when
  // the list is replaced.
  for (auto& d : devices) shared_->devices.push_back(std::make_shared<const FakeDeviceSpec>(std::move(d)));
  shared_->default_index = default_index;
}

void FakeHost::set_enumerate_error(std::optional<std::string> error) {
  std::lock_guard lock(shared_->m);
  shared_->enumerate_error = std::move(error);
}

std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> FakeHost::input_devices() {
  std::lock_guard lock(shared_->m);
  if (shared_->enumerate_error) return std::unexpected(*shared_->enumerate_error);
  std::vector<std::shared_ptr<InputDevice>> out;
  for (std::size_t i = 0; i < shared_->devices.size(); ++i) {
    out.push_back(std::make_shared<FakeDevice>(shared_->devices[i], i));
  }
  return out;
}

std::shared_ptr<InputDevice> FakeHost::default_input_device() {
  std::lock_guard lock(shared_->m);
  // The index may lie past the end, as with the default of 0 and an empty list; that means no
  // default device.
  if (!shared_->default_index || *shared_->default_index >= shared_->devices.size()) return nullptr;
  return std::make_shared<FakeDevice>(shared_->devices[*shared_->default_index], *shared_->default_index);
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeHost::build_input_stream(
    const InputDevice& device, const InputConfig& config, DataCallback data, ErrorCallback error) {
  // A device from another host has no spec to play, so the cast turns it away with an error.
  const auto* fake = dynamic_cast<const FakeDevice*>(&device);
  if (!fake) return std::unexpected(std::string("not a device of this host"));
  const auto& spec = fake->spec();
  if (spec->build_error) return std::unexpected(*spec->build_error);
  // Past this check the spec's config holds a value, which deliver_one and pace() rely on when
  // they dereference it.
  if (!spec->config) return std::unexpected(spec->config.error());
  if (config.format != spec->config->format) {
    return std::unexpected(std::string("the fake device only delivers its default format"));
  }
  auto core = std::make_shared<StreamCore>();
  core->spec = spec;
  core->device_index = fake->index();
  std::size_t ch = std::max<std::uint16_t>(spec->config->channels, 1);
  core->frame_bytes = ch * sample_format_bytes(spec->config->format);
  core->buffer_bytes = std::max<std::size_t>(spec->buffer_frames, 1) * core->frame_bytes;
  // Silence goes through the same conversion because it is not zero bytes in every format: U8
  // silence is 128 and U16 silence is 32768.
  core->silence = fake_samples(std::vector<float>(std::max<std::size_t>(spec->buffer_frames, 1) * ch, 0.0f),
                               spec->config->format);
  core->data = std::move(data);
  core->error = std::move(error);
  {
    std::lock_guard lock(shared_->m);
    shared_->streams.push_back(core);
    ++shared_->built;
    shared_->last_device = fake->index();
  }
  return std::make_unique<FakeInputStream>(std::move(core), shared_);
}

std::size_t FakeHost::open_streams() const {
  std::lock_guard lock(shared_->m);
  std::size_t n = 0;
  for (auto& w : shared_->streams) n += w.expired() ? 0 : 1;
  return n;
}

std::size_t FakeHost::streams_built() const {
  std::lock_guard lock(shared_->m);
  return shared_->built;
}

std::optional<std::size_t> FakeHost::last_stream_device() const {
  std::lock_guard lock(shared_->m);
  return shared_->last_device;
}

// Repeats deliver_one until the request is met or a call gives nothing. With 480-frame buffers and
// enough source, step(1000) makes callbacks of 480, 480 and 40 frames.
std::size_t FakeHost::step(std::size_t frames) {
  auto s = shared_->newest();
  if (!s) return 0;
  std::size_t done = 0;
  while (done < frames) {
    std::size_t n = s->deliver_one(frames - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

void FakeHost::raise_stream_error(const std::string& error) {
  if (auto s = shared_->newest()) {
    // Holding deliver_m keeps the error callback from overlapping a data callback of the same
    // stream.
    std::lock_guard lock(s->deliver_m);
    if (s->error) s->error(error);
  }
}

// The predicate is checked before sleeping, so a source that has already played returns true at
// once.
bool FakeHost::wait_played(std::chrono::milliseconds timeout) {
  auto s = shared_->newest();
  if (!s) return false;
  std::unique_lock lock(s->state_m);
  return s->state_cv.wait_for(lock, timeout, [&] { return s->played; });
}

// ---- the VOCARRA_TEST_AUDIO microphone ----------------------------------------------------------------------

std::shared_ptr<FakeHost> make_test_microphone_host(const std::string& wav_path, FakePace pace, double speed,
                                                    FakeAfterEnd after_end) {
  auto host = std::make_shared<FakeHost>();
  // Failures still return a usable host, but with no devices and no default, so callers see a
  // machine without a microphone.
  auto fail = [&](const std::string& why) {
    diag::linef("[audio] the test microphone has no sound ({}): {}", wav_path, why);
    host->set_devices({}, std::nullopt);
    return host;
  };
  std::ifstream in(wav_path, std::ios::binary);
  if (!in) return fail("the file cannot be opened");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_wav(bytes);
  if (!parsed) return fail(parsed.error());
  auto samples = read_wav_samples(*parsed);
  if (!samples) return fail(samples.error());
  const WavSpec& ws = parsed->spec;
  if (ws.channels == 0 || ws.sample_rate == 0) return fail("no channels or no sample rate");

  FakeDeviceSpec d;
  d.name = "Test Microphone";
  // 16-bit integer files are delivered as I16; other readable files are delivered as F32.
  SampleFormat fmt = (ws.format == WavSampleFormat::Int && ws.bits_per_sample == 16) ? SampleFormat::I16
                                                                                        : SampleFormat::F32;
  d.config = InputConfig{ws.sample_rate, ws.channels, fmt};
  d.source = fake_samples(*samples, fmt);
  // 44100 Hz gives 441 frames; rates below 100 would divide to 0 and are raised to one frame.
  d.buffer_frames = std::max<std::size_t>(ws.sample_rate / 100, 1);  // 10 ms buffers
  d.pace = pace;
  d.speed = speed;
  d.after_end = after_end;
  std::vector<FakeDeviceSpec> list;
  list.push_back(std::move(d));
  host->set_devices(std::move(list), 0);
  return host;
}

}  // namespace audio
