#pragma once
// The capture path on the audio host's real-time thread: samples become floats, whole frames go into a
// lock-free single-producer single-consumer ring, and the loudest sample raises the process-wide level.
// Nothing here blocks, locks or allocates once a ring exists.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace audio {

// ---- PEAK_LEVEL ---------------------------------------------------------------------------------------

// The bit pattern of a non-negative float: the largest absolute input sample since the last reset.
// Non-negative floats order like their bit patterns read as unsigned integers.
extern std::atomic<std::uint32_t> PEAK_LEVEL;

// Atomic maximum; NaN and infinities never become the level.
void raise_peak_level(float level);
void reset_peak_level();
// Exchanges the level with 0 and answers the old value.
float take_peak_level();

// ---- sample ring --------------------------------------------------------------------------------------

namespace detail {
struct RingCore {
  explicit RingCore(std::size_t capacity) : slots(capacity) {}
  std::vector<float> slots;
  // Monotonic counts of samples written and read; their difference is the fill.
  alignas(64) std::atomic<std::uint64_t> written{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
};
}  // namespace detail

// The producing end: used only by the input callback.
class RingProducer {
 public:
  explicit RingProducer(std::shared_ptr<detail::RingCore> core) : core_(std::move(core)) {}
  std::size_t capacity() const { return core_->slots.size(); }
  std::size_t free_slots() const;
  // Converts and appends `n` samples with `convert(i)` for i in [0, n) (n <= free_slots()), then publishes
  // them in one step. Answers the largest absolute finite value among them.
  template <class Convert>
  float write_converted(std::size_t n, Convert&& convert);
  // The same for `n` samples of the host's type (n <= free_slots()), converted with sample_to_f32, in at
  // most two contiguous runs the compiler can vectorise.
  template <class T>
  float write_samples(const T* data, std::size_t n);

 private:
  std::shared_ptr<detail::RingCore> core_;
};

// The consuming end: used only by the recording writer.
class RingConsumer {
 public:
  explicit RingConsumer(std::shared_ptr<detail::RingCore> core) : core_(std::move(core)) {}
  std::size_t capacity() const { return core_->slots.size(); }
  std::size_t readable() const;
  // Copies the `n` oldest samples to the end of `out` (two pieces when they wrap) and releases them.
  // Refuses (and takes nothing) when fewer than `n` are readable.
  std::expected<void, std::string> pop_into(std::vector<float>& out, std::size_t n);

 private:
  std::shared_ptr<detail::RingCore> core_;
};

struct SampleRing {
  std::shared_ptr<RingProducer> producer;
  std::unique_ptr<RingConsumer> consumer;
};

// A ring of exactly `capacity` samples.
SampleRing make_sample_ring(std::size_t capacity);

// Five seconds of device audio: 5 x rate x channels samples.
inline std::size_t ring_capacity_for(std::uint32_t rate, std::uint16_t channels) {
  return std::size_t{5} * rate * (channels == 0 ? 1u : channels);
}

// ---- the stream's health -------------------------------------------------------------------------------

// What a recording's watch reads about its stream: samples delivered so far (counted by the data callback,
// one relaxed add per buffer) and the first error the host reported (set by the error callback).
struct CaptureHealth {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::string error;  // under m

  void report_error(const std::string& e) {
    {
      std::lock_guard lock(m);
      if (!failed.load(std::memory_order_relaxed)) error = e;
    }
    failed.store(true, std::memory_order_release);
  }
  std::string first_error() {
    std::lock_guard lock(m);
    return error;
  }
};

// ---- the input callback -------------------------------------------------------------------------------

// Sample conversion to full scale 1.0: F32 unchanged; I32 x 2^-31; I16 x 2^-15; U16 (x - 32,768) x 2^-15.
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_f32(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
inline float sample_to_f32(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15f; }

inline float abs_peak_candidate(float v) {
  float a = std::fabs(v);
  return std::isfinite(a) ? a : 0.0f;
}

namespace detail {

// The largest absolute finite value of `n` samples after sample_to_f32. Integer samples are always finite
// and the conversion keeps their order, so the extremes are found on the integers (a loop the compiler
// vectorises) and only those two are converted.
template <class T>
float peak_of(const T* data, std::size_t n) {
  if (n == 0) return 0.0f;
  if constexpr (std::is_integral_v<T>) {
    T lo = data[0], hi = data[0];
    for (std::size_t i = 1; i < n; ++i) {
      lo = data[i] < lo ? data[i] : lo;
      hi = data[i] > hi ? data[i] : hi;
    }
    return std::max(std::fabs(sample_to_f32(lo)), std::fabs(sample_to_f32(hi)));
  } else {
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      float a = abs_peak_candidate(sample_to_f32(data[i]));
      if (a > peak) peak = a;
    }
    return peak;
  }
}

}  // namespace detail

// One buffer of `n` interleaved samples from the host. With a ring (recording) the whole frames that fit
// are written and the rest counted in `dropped` (the newest samples are the ones lost); the peak is
// taken over what was written. Without a ring (probe) the peak is taken over all n samples.
template <class T>
void on_input_samples(const T* data, std::size_t n, RingProducer* ring, std::size_t channels,
                      std::atomic<std::uint64_t>& dropped) {
  float peak = 0.0f;
  if (ring) {
    const std::size_t ch = channels == 0 ? 1 : channels;
    std::size_t w = std::min(ring->free_slots(), n);
    w -= w % ch;
    if (w > 0) peak = ring->write_samples(data, w);
    if (w < n) dropped.fetch_add(n - w, std::memory_order_relaxed);
  } else {
    peak = detail::peak_of(data, n);
  }
  raise_peak_level(peak);
}

// ---- implementation -----------------------------------------------------------------------------------

template <class Convert>
float RingProducer::write_converted(std::size_t n, Convert&& convert) {
  auto& c = *core_;
  const std::size_t cap = c.slots.size();
  float peak = 0.0f;
  if (cap == 0 || n == 0) return peak;
  const std::uint64_t w = c.written.load(std::memory_order_relaxed);
  std::size_t at = static_cast<std::size_t>(w % cap);
  float* slots = c.slots.data();
  for (std::size_t i = 0; i < n; ++i) {
    float v = convert(i);
    slots[at] = v;
    if (++at == cap) at = 0;
    float a = abs_peak_candidate(v);
    if (a > peak) peak = a;
  }
  c.written.store(w + n, std::memory_order_release);
  return peak;
}

template <class T>
float RingProducer::write_samples(const T* data, std::size_t n) {
  auto& c = *core_;
  const std::size_t cap = c.slots.size();
  if (cap == 0 || n == 0) return 0.0f;
  const std::uint64_t w = c.written.load(std::memory_order_relaxed);
  const std::size_t at = static_cast<std::size_t>(w % cap);
  const std::size_t first = std::min(n, cap - at);
  float* slots = c.slots.data();
  for (std::size_t i = 0; i < first; ++i) slots[at + i] = sample_to_f32(data[i]);
  for (std::size_t i = first; i < n; ++i) slots[i - first] = sample_to_f32(data[i]);
  const float peak = detail::peak_of(data, n);
  c.written.store(w + n, std::memory_order_release);
  return peak;
}

}  // namespace audio
