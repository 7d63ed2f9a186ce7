// The input callback, the sample ring and the process-wide level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/capture.hpp"

using namespace audio;

namespace {

// The level is one value for the whole process, so it is cleared on both sides of a test; a peak
// left by another test would otherwise be read here.
class PeakLevel : public ::testing::Test {
 protected:
  void SetUp() override { reset_peak_level(); }
  void TearDown() override { reset_peak_level(); }
};

// Uses EXPECT because the ASSERT macros need a function that returns void.
std::vector<float> drain_all(RingConsumer& c) {
  std::vector<float> out;
  EXPECT_TRUE(c.pop_into(out, c.readable()).has_value());
  return out;
}

// Sends the samples as one mono buffer through a ring of exactly their number, so a single drop
// would mean that the ring holds less than it was asked to.
template <class T>
std::vector<float> convert_through_ring(const std::vector<T>& in) {
  auto ring = make_sample_ring(in.size());
  std::atomic<std::uint64_t> dropped{0};
  on_input_samples(in.data(), in.size(), ring.producer.get(), 1, dropped);
  EXPECT_EQ(dropped.load(), 0u);
  return drain_all(*ring.consumer);
}

}  // namespace

using CaptureCallback = PeakLevel;

TEST_F(CaptureCallback, ConvertsEachAcceptedFormatToFullScale) {
  // Float input passes unchanged, even beyond full scale: 1.5 is not clipped.
  EXPECT_EQ(convert_through_ring<float>({0.25f, -1.0f, 1.5f}), (std::vector<float>{0.25f, -1.0f, 1.5f}));
  // Divides by 32768, so 16384 gives 0.5 and the largest value stays just below 1.
  EXPECT_EQ(convert_through_ring<std::int16_t>({0, 16384, -32768, 32767}),
            (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));
  // The divisor is 2^31 here: 2^30 gives 0.5 and the minimum exactly -1.
  EXPECT_EQ(convert_through_ring<std::int32_t>({0, 1 << 30, std::numeric_limits<std::int32_t>::min()}),
            (std::vector<float>{0.0f, 0.5f, -1.0f}));
  // Unsigned 16-bit is offset binary: 32,768 is silence, 0 the negative full scale.
  EXPECT_EQ(convert_through_ring<std::uint16_t>({32768, 0, 49152, 65535}),
            (std::vector<float>{0.0f, -1.0f, 0.5f, 32767.0f / 32768.0f}));
  EXPECT_FLOAT_EQ(take_peak_level(), 1.5f);  // the loudest of everything written above
}

TEST_F(CaptureCallback, RingHoldsExactlyFiveSecondsOfDeviceAudio) {
  // Rate times channels times five: 48000 * 2 * 5 = 480000.
  EXPECT_EQ(ring_capacity_for(48000, 2), 480000u);
  EXPECT_EQ(ring_capacity_for(44100, 1), 220500u);
  EXPECT_EQ(ring_capacity_for(16000, 0), 80000u);  // a device without channels counts as mono
  auto ring = make_sample_ring(ring_capacity_for(8000, 3));
  // The capacity is the exact number asked for, 8000 * 3 * 5, not rounded up to a power of two.
  EXPECT_EQ(ring.producer->capacity(), 120000u);
  EXPECT_EQ(ring.producer->free_slots(), 120000u);
}

TEST_F(CaptureCallback, FullRingWritesWholeFramesAndCountsTheRest) {
  // 480 stereo samples with room for 301 slots: 300 written (150 frames), 180 dropped.
  auto ring = make_sample_ring(301);
  std::vector<float> buf(480, 0.1f);
  buf[299] = 0.6f;  // last written sample
  buf[300] = 0.9f;  // first dropped one: must not become the peak
  std::atomic<std::uint64_t> dropped{0};
  on_input_samples(buf.data(), buf.size(), ring.producer.get(), 2, dropped);
  EXPECT_EQ(ring.consumer->readable(), 300u);
  EXPECT_EQ(dropped.load(), 180u);
  EXPECT_FLOAT_EQ(take_peak_level(), 0.6f);

  // With the ring full nothing is written: everything counts, and the level stays.
  on_input_samples(buf.data(), 4, ring.producer.get(), 2, dropped);
  // One slot is still free, but a stereo frame needs two, so all four samples are dropped: 180 + 4
  // = 184.
  EXPECT_EQ(dropped.load(), 184u);
  // The take above set the level back to 0, and dropped samples don't raise it.
  EXPECT_EQ(take_peak_level(), 0.0f);
}

TEST_F(CaptureCallback, RingKeepsOrderAcrossTheWrap) {
  auto ring = make_sample_ring(10);
  std::atomic<std::uint64_t> dropped{0};
  std::vector<float> a{1, 2, 3, 4, 5, 6, 7};
  on_input_samples(a.data(), a.size(), ring.producer.get(), 1, dropped);
  std::vector<float> out;
  // Leaves 6 and 7 in the ring. The next six samples start at the eighth of ten slots, so they run
  // over the end and go on at the start.
  ASSERT_TRUE(ring.consumer->pop_into(out, 5).has_value());
  std::vector<float> b{8, 9, 10, 11, 12, 13};
  on_input_samples(b.data(), b.size(), ring.producer.get(), 1, dropped);
  EXPECT_EQ(dropped.load(), 0u);
  // pop_into appends to the vector, so the first five values have to go before the comparison.
  out.clear();
  ASSERT_TRUE(ring.consumer->pop_into(out, 8).has_value());
  EXPECT_EQ(out, (std::vector<float>{6, 7, 8, 9, 10, 11, 12, 13}));
  // Asking for more than is readable is refused and takes nothing.
  EXPECT_FALSE(ring.consumer->pop_into(out, 1).has_value());
  EXPECT_EQ(ring.producer->free_slots(), 10u);
}

TEST_F(CaptureCallback, PeakSkipsNaNAndInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> samples;
    float peak;
  };
  const Case cases[] = {
      {{nan, 0.2f, -0.3f}, 0.3f},
      {{-inf, inf, 0.1f}, 0.1f},
      {{nan, nan}, 0.0f},
      {{}, 0.0f},
      {{-0.75f, 0.5f}, 0.75f},
  };
  // Without a ring the callback only measures, and it must find the same peak as when it also
  // writes.
  for (bool with_ring : {true, false}) {
    for (const auto& c : cases) {
      auto ring = make_sample_ring(16);
      std::atomic<std::uint64_t> dropped{0};
      on_input_samples(c.samples.data(), c.samples.size(), with_ring ? ring.producer.get() : nullptr, 1, dropped);
      // Exact equality works because the peak is one of the samples with its sign removed, not a
      // computed value.
      EXPECT_EQ(take_peak_level(), c.peak) << "ring=" << with_ring << " peak " << c.peak;
    }
  }
}

TEST_F(CaptureCallback, LevelOnlyRisesUntilTaken) {
  std::atomic<std::uint64_t> dropped{0};
  std::vector<float> loud{0.8f}, soft{0.1f};
  on_input_samples(loud.data(), 1, nullptr, 1, dropped);
  on_input_samples(soft.data(), 1, nullptr, 1, dropped);
  EXPECT_FLOAT_EQ(take_peak_level(), 0.8f);
  EXPECT_EQ(take_peak_level(), 0.0f);  // a second read without samples in between answers 0

  // Concurrent raisers end at the largest value.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The values cycle through 0 to 0.999 in steps of 0.001. Only the thread with t = 3 reaches
      // 999, first at i = 249 (249 * 4 + 3), so a lost raise could show as a smaller result.
      for (int i = 0; i < 10000; ++i) raise_peak_level(static_cast<float>((i * 4 + t) % 1000) / 1000.0f);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FLOAT_EQ(take_peak_level(), 0.999f);
}

TEST_F(CaptureCallback, ProducerAndConsumerOnTwoThreadsLoseNothing) {
  auto ring = make_sample_ring(1000);
  // 200000 / 64 = 3125 buffers, so the producer stops exactly at the total. Every number stays
  // below 2^24 and is therefore exact as a float.
  constexpr int total = 200000;  // a whole number of 64-sample buffers
  std::atomic<std::uint64_t> dropped{0};
  std::thread producer([&] {
    std::vector<float> buf(64);
    int next = 0;
    while (next < total) {
      // Waits for room for a whole buffer, because the callback drops what doesn't fit instead of
      // waiting. Only this thread fills the ring, so the room can't shrink before the write.
      if (ring.producer->free_slots() < buf.size()) {
        std::this_thread::yield();
        continue;
      }
      for (auto& v : buf) v = static_cast<float>(next++);
      on_input_samples(buf.data(), buf.size(), ring.producer.get(), 1, dropped);
    }
  });
  std::vector<float> got;
  while (got.size() < static_cast<std::size_t>(total)) {
    // This thread is the only reader, so at least n samples are still there when they are popped.
    std::size_t n = ring.consumer->readable();
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(ring.consumer->pop_into(got, n).has_value());
  }
  producer.join();
  EXPECT_EQ(dropped.load(), 0u);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(total));
  // Each value is its own index, so a lost, repeated or swapped sample shows at the first wrong
  // position.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i));
}
