// The one seeded random source of a stress build: every draw advances one
// 64-bit state, so a seed reproduces a package bit for bit. Also the draws
// built on it that every randomized builder shares: word counts and gapped
// allocations from per-tile cursors.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zur-common/error.hpp"

namespace quorvel::exchange_stress {

class StressRandom {
 public:
  explicit StressRandom(std::uint64_t seed) : state_(seed) {}

  std::uint64_t state() const { return state_; }

  std::uint64_t next();
  // Uniform in 0 .. n - 1 by multiply-and-reject; n must be at least 1.
  std::uint64_t uniform64(std::uint64_t n);
  std::uint32_t uniform32(std::uint32_t n);
  // True when the lowest bit of one draw is 0.
  bool coin();
  // True when the two highest bits of one draw are 0.
  bool quarter();

  template <class T>
  void shuffle(std::vector<T>& list) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const auto j = static_cast<std::size_t>(uniform64(i + 1));
      std::swap(list[i], list[j]);
    }
  }

 private:
  std::uint64_t state_;
};

// The word counts worth hitting: small, around 4-word and 64-word
// boundaries, and the largest point-to-point payload.
inline constexpr std::uint32_t kEdgeWordCounts[] = {1,   2,   3,   15,  16,   31,   32,   51,
                                                    52,  53,  63,  64,  65,   127,  128,  255,
                                                    256, 511, 512, 1023, 1024, 4095, 4148};

// A word count in 1 ..= max_words (max_words in 1 ..= 4148): half the draws
// uniform, half from the edge table.
std::uint32_t random_words(StressRandom& random, std::uint32_t max_words);

// Places `bytes` after the tile's cursor with a random gap of 0 to 32 bytes
// and moves the cursor past them; fails when the end passes `limit`.
std::expected<std::uint32_t, zur_common::Error> allocate(std::span<std::uint32_t> cursors, std::uint16_t tile,
                                                         std::uint32_t bytes, std::uint32_t limit,
                                                         StressRandom& random);

// The message of a tile whose region ran full.
std::string exhausted_tile_message(std::uint16_t tile);

}  // namespace quorvel::exchange_stress
