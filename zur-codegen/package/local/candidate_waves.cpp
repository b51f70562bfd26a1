/*
 * Turns the measured memory growth of one build and the room left into a wave's width, the step
 * rule narrowing the general one.
 */
#include "zur-codegen/package/local/candidate_waves.hpp"

#include <algorithm>

namespace zur_codegen::package::local {

std::size_t wave_size(std::uint64_t bytes_per_candidate, std::optional<std::uint64_t> room, std::size_t threads) {
  const std::size_t widest = std::max<std::size_t>(1, threads);
  if (bytes_per_candidate == 0 || !room) return widest;
  // Half the room is divided: 16 GiB of room at 3 GiB per candidate gives 8 / 3 = 2. A quotient of
  // 0 becomes 1 below, so a wave is never empty.
  const std::uint64_t fitting = *room / 2 / bytes_per_candidate;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fitting, 1, widest));
}

std::size_t step_wave_size(std::size_t begin, std::optional<std::uint64_t> bytes_per_candidate,
                           std::optional<std::uint64_t> room, std::size_t threads) {
  if (!bytes_per_candidate) return 1;
  const std::size_t fitting = wave_size(*bytes_per_candidate, room, threads);
  return begin == 0 ? std::min(fitting, kFirstWaveCandidates) : fitting;
}

}  // namespace zur_codegen::package::local
