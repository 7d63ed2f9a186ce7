/*
 * Holds the process-wide input level and the parts of the sample ring that need no template. Each
 * end publishes its own count with a release store that the other reads with acquire, so a slot
 * changes hands only once its owner is done with it. This relies on one producer and one consumer.
 */
#include "audio/capture.hpp"

#include <algorithm>

#include "platform/format.hpp"

namespace audio {

std::atomic<std::uint32_t> PEAK_LEVEL{0};

void raise_peak_level(float level) {
  // A negative value has its sign bit set and would outrank every positive one as an integer.
  if (!(level > 0.0f) || !std::isfinite(level)) return;  // also passes over NaN
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(level);
  std::uint32_t cur = PEAK_LEVEL.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once another thread has stored an equal or
  // higher level.
  while (bits > cur && !PEAK_LEVEL.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}

void reset_peak_level() { PEAK_LEVEL.store(0, std::memory_order_relaxed); }

float take_peak_level() { return std::bit_cast<float>(PEAK_LEVEL.exchange(0, std::memory_order_relaxed)); }

std::size_t RingProducer::free_slots() const {
  const auto w = core_->written.load(std::memory_order_relaxed);
  const auto r = core_->read.load(std::memory_order_acquire);
  return core_->slots.size() - static_cast<std::size_t>(w - r);
}

std::size_t RingConsumer::readable() const {
  const auto w = core_->written.load(std::memory_order_acquire);
  const auto r = core_->read.load(std::memory_order_relaxed);
  return static_cast<std::size_t>(w - r);
}

std::expected<void, std::string> RingConsumer::pop_into(std::vector<float>& out, std::size_t n) {
  const std::size_t avail = readable();
  if (n > avail) return std::unexpected(fmtx::format("{} samples asked for, {} readable", n, avail));
  if (n == 0) return {};
  auto& c = *core_;
  const std::size_t cap = c.slots.size();
  const std::uint64_t r = c.read.load(std::memory_order_relaxed);
  const std::size_t at = static_cast<std::size_t>(r % cap);
  // With capacity 10, r = 8 and n = 5, two samples come from the end and three from the start.
  const std::size_t first = std::min(n, cap - at);
  out.insert(out.end(), c.slots.begin() + static_cast<std::ptrdiff_t>(at),
             c.slots.begin() + static_cast<std::ptrdiff_t>(at + first));
  out.insert(out.end(), c.slots.begin(), c.slots.begin() + static_cast<std::ptrdiff_t>(n - first));
  // Stored after the copy, as the producer may overwrite these slots from here on.
  c.read.store(r + n, std::memory_order_release);
  return {};
}

SampleRing make_sample_ring(std::size_t capacity) {
  auto core = std::make_shared<detail::RingCore>(capacity);
  return {std::make_shared<RingProducer>(core), std::make_unique<RingConsumer>(core)};
}

}  // namespace audio
