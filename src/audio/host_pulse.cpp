// The PulseAudio audio host (PipeWire's PulseAudio service works the same way), on the asynchronous API
// with a threaded main loop. Every call from our side takes the main loop's lock; callbacks of the library
// run on the main loop's thread with that lock held, so a stream whose callbacks were removed under the
// lock can never call us again.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/host.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"

namespace audio {

namespace {

constexpr const char* APP_NAME = "Vocarra";
// Capture fragments of at most 30 ms: a source whose latency follows the request wakes us about 33 times a
// second, few enough to cost little and often enough for the level meter the page polls every 33 ms; the
// writer's 100 ms drains never wait for a large server-side buffer.
constexpr pa_usec_t FRAGMENT_USEC = 30 * 1000;
// No wait for the server lasts longer than this: a server that stopped answering must not hold up the
// caller (the window's thread waits for the audio worker).
constexpr std::chrono::milliseconds SERVER_WAIT{3000};

std::string no_answer_text() {
  return fmtx::format("the sound server did not answer within {} s", SERVER_WAIT.count() / 1000);
}

std::string pa_error_text(pa_context* ctx) {
  return ctx ? std::string(pa_strerror(pa_context_errno(ctx))) : std::string("no connection to the sound server");
}

// The accepted capture formats: the server converts from the source's own format for free, so the
// configuration asks for the closest of the four the capture callback takes.
SampleFormat closest_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    default: return SampleFormat::I16;
  }
}

std::optional<pa_sample_format_t> to_pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I24: return PA_SAMPLE_S24_32NE;
    default: return std::nullopt;  // U16 and the rest have no PulseAudio form
  }
}

class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(ml_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// A deadline for the waits under the main loop lock: a timer on the main loop wakes the waiting thread
// when it passes, so pa_threaded_mainloop_wait never sleeps beyond it.
class Deadline {
 public:
  Deadline(pa_threaded_mainloop* ml, std::chrono::milliseconds limit)
      : ml_(ml), end_(std::chrono::steady_clock::now() + limit) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
    event_ = api->time_new(api, &tv, &on_time, this);
  }
  ~Deadline() {
    if (event_) pa_threaded_mainloop_get_api(ml_)->time_free(event_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return fired_ || std::chrono::steady_clock::now() >= end_; }

  // One wait for a signal of the main loop; false (without waiting) once the deadline has passed.
  bool wait() {
    if (passed()) return false;
    pa_threaded_mainloop_wait(ml_);
    return true;
  }

 private:
  static void on_time(pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
    auto* d = static_cast<Deadline*>(ud);
    d->fired_ = true;
    pa_threaded_mainloop_signal(d->ml_, 0);
  }

  pa_threaded_mainloop* ml_;
  std::chrono::steady_clock::time_point end_;
  pa_time_event* event_ = nullptr;
  bool fired_ = false;
};

struct SourceEntry {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

struct SourceListQuery {
  pa_threaded_mainloop* ml = nullptr;
  std::vector<SourceEntry> sources;
  bool done = false;
};

struct ServerInfoQuery {
  pa_threaded_mainloop* ml = nullptr;
  std::string default_source;
  bool done = false;
};

struct SuccessQuery {
  pa_threaded_mainloop* ml = nullptr;
  int success = 0;
  bool done = false;
};

class PulseHost;

class PulseDevice : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<PulseHost> host, std::string name, std::string description)
      : host_(std::move(host)), name_(std::move(name)), description_(std::move(description)) {}
  std::expected<std::string, std::string> name() const override { return name_; }
  std::string label() const override { return description_.empty() ? name_ : description_; }
  std::expected<InputConfig, std::string> default_input_config() const override;

 private:
  std::shared_ptr<PulseHost> host_;
  std::string name_;
  std::string description_;
};

// What the library's stream callbacks reach; owned by the stream object.
struct StreamCallbacks {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  DataCallback data;
  ErrorCallback error;
  std::size_t sample_bytes = 2;
};

class PulseStream : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseHost> host, pa_stream* stream, std::unique_ptr<StreamCallbacks> cbs)
      : host_(std::move(host)), stream_(stream), cbs_(std::move(cbs)) {}
  ~PulseStream() override;
  std::expected<void, std::string> play() override;

 private:
  std::shared_ptr<PulseHost> host_;
  pa_stream* stream_;
  std::unique_ptr<StreamCallbacks> cbs_;
};

class PulseHost : public AudioHost, public std::enable_shared_from_this<PulseHost> {
 public:
  PulseHost() {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) {
      init_error_ = "couldn't create the PulseAudio main loop";
      return;
    }
    if (pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
      init_error_ = "couldn't start the PulseAudio main loop";
    }
  }

  ~PulseHost() override {
    if (!ml_) return;
    {
      MainloopLock lock(ml_);
      drop_context();
    }
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> input_devices() override {
    auto sources = list_sources();
    if (!sources) return std::unexpected(sources.error());
    std::vector<std::shared_ptr<InputDevice>> out;
    for (auto& s : *sources) {
      out.push_back(std::make_shared<PulseDevice>(shared_from_this(), s.name, s.description));
    }
    return out;
  }

  // The server's default source, unless it is a monitor (what a sink plays is no input, as in the list).
  std::shared_ptr<InputDevice> default_input_device() override {
    if (!ml_) return nullptr;
    MainloopLock lock(ml_);
    if (auto c = connect_locked(); !c) {
      diag::linef("[audio] no default input device: {}", c.error());
      return nullptr;
    }
    ServerInfoQuery q{ml_, {}, false};
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* ud) noexcept {
          auto* q = static_cast<ServerInfoQuery*>(ud);
          try {
            if (info && info->default_source_name) q->default_source = info->default_source_name;
          } catch (...) {  // no default then
          }
          q->done = true;
          pa_threaded_mainloop_signal(q->ml, 0);
        },
        &q);
    if (auto w = wait_op(op, "the server information"); !w || !q.done || q.default_source.empty()) return nullptr;
    auto source = source_locked(q.default_source);
    if (!source || source->empty()) return nullptr;
    return std::make_shared<PulseDevice>(shared_from_this(), source->front().name, source->front().description);
  }

  std::expected<InputConfig, std::string> source_config(const std::string& name) {
    if (!ml_) return std::unexpected(init_error_);
    MainloopLock lock(ml_);
    if (auto c = connect_locked(); !c) return std::unexpected(c.error());
    auto sources = source_locked(name);
    if (!sources) return std::unexpected(sources.error());
    if (sources->empty()) return std::unexpected(fmtx::format("no source named '{}'", name));
    const pa_sample_spec& ss = sources->front().spec;
    return InputConfig{ss.rate, ss.channels, closest_format(ss.format)};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputDevice& device, const InputConfig& config, DataCallback data, ErrorCallback error) override {
    if (!ml_) return std::unexpected(init_error_);
    auto name = device.name();
    if (!name) return std::unexpected(name.error());
    auto fmt = to_pa_format(config.format);
    if (!fmt) {
      return std::unexpected(fmtx::format("PulseAudio cannot capture {} samples", sample_format_name(config.format)));
    }
    pa_sample_spec ss{};
    ss.format = *fmt;
    ss.rate = config.sample_rate;
    ss.channels = static_cast<std::uint8_t>(std::clamp<std::uint16_t>(config.channels, 1, PA_CHANNELS_MAX));
    if (!pa_sample_spec_valid(&ss)) {
      return std::unexpected(fmtx::format("invalid capture format ({} Hz, {} channels)", config.sample_rate,
                                          config.channels));
    }

    MainloopLock lock(ml_);
    if (auto c = connect_locked(); !c) return std::unexpected(c.error());
    pa_stream* s = pa_stream_new(ctx_, "Dictation", &ss, nullptr);
    if (!s) return std::unexpected(pa_error_text(ctx_));

    auto cbs = std::make_unique<StreamCallbacks>();
    cbs->ml = ml_;
    cbs->ctx = ctx_;
    cbs->data = std::move(data);
    cbs->error = std::move(error);
    cbs->sample_bytes = pa_sample_size(&ss);
    pa_stream_set_state_callback(s, &on_stream_state, cbs.get());
    pa_stream_set_read_callback(s, &on_stream_read, cbs.get());

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &ss));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    auto fail = [&](std::string why) -> std::unexpected<std::string> {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      return std::unexpected(std::move(why));
    };
    if (pa_stream_connect_record(s, name->c_str(), &attr, flags) < 0) return fail(pa_error_text(ctx_));
    Deadline deadline(ml_, SERVER_WAIT);
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return fail(pa_error_text(ctx_));
      if (!deadline.wait()) {
        diag::linef("[audio] the capture stream on '{}' did not start: {}", *name, no_answer_text());
        return fail(no_answer_text());
      }
    }
    return std::make_unique<PulseStream>(shared_from_this(), s, std::move(cbs));
  }

  pa_threaded_mainloop* mainloop() const { return ml_; }

  // Waits (lock held) for `op` to finish, at most SERVER_WAIT: fails when the connection broke meanwhile or
  // the server did not answer in time (the operation is cancelled then; the connection is kept, so a server
  // that answers again later serves the next call). `what` names the request in the log line.
  std::expected<void, std::string> wait_op(pa_operation* op, std::string_view what) {
    if (!op) return std::unexpected(pa_error_text(ctx_));
    std::expected<void, std::string> result{};
    Deadline deadline(ml_, SERVER_WAIT);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!ctx_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        pa_operation_cancel(op);
        result = std::unexpected(pa_error_text(ctx_));
        break;
      }
      if (!deadline.wait()) {
        pa_operation_cancel(op);
        diag::linef("[audio] asking for {}: {}", what, no_answer_text());
        result = std::unexpected(no_answer_text());
        break;
      }
    }
    if (result && pa_operation_get_state(op) == PA_OPERATION_CANCELLED) result = std::unexpected(pa_error_text(ctx_));
    pa_operation_unref(op);
    return result;
  }

 private:
  static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* ud) noexcept {
    auto* q = static_cast<SourceListQuery*>(ud);
    if (eol != 0 || !info) {
      q->done = true;
      pa_threaded_mainloop_signal(q->ml, 0);
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // what a sink plays, not an input
    try {
      q->sources.push_back({info->name ? info->name : "", info->description ? info->description : "",
                            info->sample_spec});
    } catch (...) {
      // Out of memory: the list simply ends up shorter.
    }
  }

  // Nothing may escape into the library: the error report is best effort.
  static void report(StreamCallbacks* cbs) noexcept {
    try {
      if (cbs->error) cbs->error(pa_error_text(cbs->ctx));
    } catch (...) {
    }
  }

  static void on_stream_state(pa_stream* s, void* ud) noexcept {
    auto* cbs = static_cast<StreamCallbacks*>(ud);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) report(cbs);
    pa_threaded_mainloop_signal(cbs->ml, 0);
  }

  // Takes the `readable` bytes the library announces, fragment by fragment; what arrives later comes with a
  // call of its own, so no last peek is spent finding the queue empty.
  static void on_stream_read(pa_stream* s, std::size_t readable, void* ud) noexcept {
    auto* cbs = static_cast<StreamCallbacks*>(ud);
    while (readable > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        report(cbs);
        return;
      }
      if (bytes == 0) return;  // nothing more readable
      if (data && cbs->data) cbs->data(data, bytes / cbs->sample_bytes);
      pa_stream_drop(s);  // also for a hole (data == nullptr)
      readable -= std::min(readable, bytes);
    }
  }

  static void on_context_state(pa_context*, void* ud) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0);
  }

  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // Connects (lock held) unless a working connection exists; a broken one is replaced.
  std::expected<void, std::string> connect_locked() {
    if (!ml_) return std::unexpected(init_error_);
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
    drop_context();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), APP_NAME);
    if (!ctx_) return std::unexpected(std::string("couldn't create a PulseAudio context"));
    pa_context_set_state_callback(ctx_, &on_context_state, ml_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      std::string why = pa_error_text(ctx_);
      drop_context();
      return std::unexpected(fmtx::format("couldn't connect to the sound server: {}", why));
    }
    Deadline deadline(ml_, SERVER_WAIT);
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) {
        std::string why = pa_error_text(ctx_);
        drop_context();
        return std::unexpected(fmtx::format("couldn't connect to the sound server: {}", why));
      }
      if (!deadline.wait()) {
        // A half-made connection is dropped; the next call starts a new one.
        drop_context();
        diag::linef("[audio] connecting: {}", no_answer_text());
        return std::unexpected(fmtx::format("couldn't connect to the sound server: {}", no_answer_text()));
      }
    }
  }

  // The source named `name` (lock held, connected): empty when there is none or it is a monitor.
  std::expected<std::vector<SourceEntry>, std::string> source_locked(const std::string& name) {
    SourceListQuery q{ml_, {}, false};
    pa_operation* op = pa_context_get_source_info_by_name(ctx_, name.c_str(), &on_source_info, &q);
    if (auto w = wait_op(op, "the source's information"); !w) return std::unexpected(w.error());
    if (!q.done) return std::unexpected(pa_error_text(ctx_));
    return std::move(q.sources);
  }

  std::expected<std::vector<SourceEntry>, std::string> list_sources() {
    if (!ml_) return std::unexpected(init_error_);
    MainloopLock lock(ml_);
    if (auto c = connect_locked(); !c) return std::unexpected(c.error());
    SourceListQuery q{ml_, {}, false};
    pa_operation* op = pa_context_get_source_info_list(ctx_, &on_source_info, &q);
    if (auto w = wait_op(op, "the list of sources"); !w) return std::unexpected(w.error());
    if (!q.done) return std::unexpected(pa_error_text(ctx_));
    return std::move(q.sources);
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::string init_error_;
};

std::expected<InputConfig, std::string> PulseDevice::default_input_config() const {
  return host_->source_config(name_);
}

PulseStream::~PulseStream() {
  MainloopLock lock(host_->mainloop());
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

std::expected<void, std::string> PulseStream::play() {
  MainloopLock lock(host_->mainloop());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(pa_error_text(cbs_->ctx));
  SuccessQuery q{host_->mainloop(), 0, false};
  pa_operation* op = pa_stream_cork(
      stream_, 0,
      [](pa_stream*, int success, void* ud) noexcept {
        auto* q = static_cast<SuccessQuery*>(ud);
        q->success = success;
        q->done = true;
        pa_threaded_mainloop_signal(q->ml, 0);
      },
      &q);
  if (auto w = host_->wait_op(op, "the start of the capture stream"); !w) return std::unexpected(w.error());
  if (!q.done || !q.success) return std::unexpected(pa_error_text(cbs_->ctx));
  return {};
}

}  // namespace

std::shared_ptr<AudioHost> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace audio
