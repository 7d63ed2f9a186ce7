#pragma once
// A part of a long recording: at most 300 s of 16 kHz mono 16-bit audio, cut in the quietest 100 ms of its
// last 30 s, and the channel that carries parts from the recording writer to their transcription.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/channel.hpp"

// One part handed to transcription. The samples move (never copy) from the chunker through the channel
// to the encoder.
struct AudioPart {
  std::vector<std::int16_t> samples;
  bool as_wav = false;  // uploaded as "part.wav" when true, as "part.flac" otherwise
};

using PartSender = rt::Sender<AudioPart>;
using PartReceiver = rt::Receiver<AudioPart>;

// The cutting state of one recording or one file; used by one thread only.
class part_chunker {
 public:
  static constexpr std::size_t PART_SAMPLES = 4'800'000;      // 300 s
  static constexpr std::size_t WINDOW_SAMPLES = 1'600;        // 100 ms
  static constexpr std::size_t SEARCH_FROM = 4'320'000;       // 270 s
  static constexpr std::size_t WINDOWS = 300;
  static constexpr std::size_t REMAINDER_ROOM = 5'280'000;    // 330 s

  // The buffer has room for a whole part from the start, so that it never grows by copying (untouched room
  // costs address space only).
  part_chunker() { buffer_.reserve(REMAINDER_ROOM); }

  // Appends the block; answers the samples of a cut part when one is due (at most one cut per call).
  std::optional<std::vector<std::int16_t>> push(std::span<const std::int16_t> block);

  const std::vector<std::int16_t>& buffer() const { return buffer_; }
  std::vector<std::int16_t> take_buffer() { return std::move(buffer_); }
  std::uint64_t parts_cut() const { return parts_cut_; }

 private:
  std::vector<std::int16_t> buffer_;
  std::uint64_t parts_cut_ = 0;
};
