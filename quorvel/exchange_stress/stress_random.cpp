/*
 * Produces the reproducible random draws of a stress build, and the word counts and buffer
 * positions made from them. Everything advances the same state, so adding, removing or reordering
 * a draw changes all that follows for a given seed.
 */
#include "quorvel/exchange_stress/stress_random.hpp"

#include <fmt/format.h>

#include "zur-common/error.hpp"

namespace quorvel::exchange_stress {

using u128 = unsigned __int128;

std::uint64_t StressRandom::next() {
  // The odd increment takes the state through all 2^64 values before it repeats.
  state_ += 0x2d358dccaa6c78a5ULL;
  const u128 p = static_cast<u128>(state_) * static_cast<u128>(state_ ^ 0x8bb84b93962eacc9ULL);
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::uint64_t StressRandom::uniform64(std::uint64_t n) {
  ZUR_ASSERT(n >= 1);
  u128 m = static_cast<u128>(next()) * n;
  if (static_cast<std::uint64_t>(m) < n) {
    // This is 2^64 mod n; redrawing low halves below it gives each result equally many accepted
    // draws. For n = 3 it is 1. Being less than n, it is only computed when the low half is too.
    const std::uint64_t t = (0 - n) % n;
    while (static_cast<std::uint64_t>(m) < t) m = static_cast<u128>(next()) * n;
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::uint32_t StressRandom::uniform32(std::uint32_t n) {
  ZUR_ASSERT(n >= 1);
  std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * n;
  if (static_cast<std::uint32_t>(m) < n) {
    const std::uint32_t t = (0U - n) % n;
    while (static_cast<std::uint32_t>(m) < t) m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * n;
  }
  return static_cast<std::uint32_t>(m >> 32);
}

bool StressRandom::coin() { return (next() & 1) == 0; }

bool StressRandom::quarter() { return (next() >> 62) == 0; }

std::uint32_t random_words(StressRandom& random, std::uint32_t max_words) {
  ZUR_ASSERT(max_words >= 1);
  if ((random.next() & 1) == 1) return 1 + random.uniform32(max_words);
  std::uint64_t m = 0;
  // The table ascends, so the m entries that fit are its first m: a maximum of 20 leaves 1, 2, 3,
  // 15 and 16. Entry 1 always fits, so m is at least 1, as uniform64 requires.
  for (const std::uint32_t entry : kEdgeWordCounts) m += entry <= max_words ? 1 : 0;
  return kEdgeWordCounts[random.uniform64(m)];
}

std::string exhausted_tile_message(std::uint16_t tile) {
  return fmt::format("random stress data exhausted tile {}; reduce --exchange-cases or --exchange-max-words", tile);
}

std::expected<std::uint32_t, zur_common::Error> allocate(std::span<std::uint32_t> cursors, std::uint16_t tile,
                                                         std::uint32_t bytes, std::uint32_t limit,
                                                         StressRandom& random) {
  ZUR_ASSERT(tile < cursors.size());
  const std::uint64_t gap = 4ULL * random.uniform32(9);
  // Summed in 64 bits so that passing the 32-bit range is detected instead of wrapping.
  const std::uint64_t start = cursors[tile] + gap;
  const std::uint64_t end = start + bytes;
  if (start > UINT32_MAX || end > UINT32_MAX) return std::unexpected(zur_common::Error::msg("test allocation overflow"));
  // Moved before the limit check, so a tile that ran full keeps the advanced cursor, while an
  // overflow leaves it as it was.
  cursors[tile] = static_cast<std::uint32_t>(end);
  if (end > limit) return std::unexpected(zur_common::Error::msg(exhausted_tile_message(tile)));
  return static_cast<std::uint32_t>(start);
}

}  // namespace quorvel::exchange_stress
