#include "audio/part.hpp"

#include <algorithm>

std::optional<std::vector<std::int16_t>> part_chunker::push(std::span<const std::int16_t> block) {
  buffer_.insert(buffer_.end(), block.begin(), block.end());
  if (buffer_.size() < PART_SAMPLES) return std::nullopt;

  // Score the 100 ms windows of 270..300 s by their summed magnitude; the earliest of the quietest wins.
  std::size_t best = 0;
  std::uint64_t best_score = 0;
  for (std::size_t k = 0; k < WINDOWS; ++k) {
    const std::int16_t* w = buffer_.data() + SEARCH_FROM + k * WINDOW_SAMPLES;
    std::uint64_t score = 0;
    for (std::size_t i = 0; i < WINDOW_SAMPLES; ++i) {
      score += static_cast<std::uint64_t>(w[i] < 0 ? -static_cast<std::int32_t>(w[i]) : w[i]);
    }
    if (k == 0 || score < best_score) {
      best = k;
      best_score = score;
    }
  }
  const std::size_t cut = SEARCH_FROM + WINDOW_SAMPLES / 2 + best * WINDOW_SAMPLES;

  // The part keeps the buffer's storage; only the remainder is copied into fresh room.
  std::vector<std::int16_t> rest;
  rest.reserve(std::max(REMAINDER_ROOM, buffer_.size() - cut));
  rest.insert(rest.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut), buffer_.end());
  buffer_.resize(cut);
  std::vector<std::int16_t> part = std::move(buffer_);
  buffer_ = std::move(rest);
  ++parts_cut_;
  return part;
}
