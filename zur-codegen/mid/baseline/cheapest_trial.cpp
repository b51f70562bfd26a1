/*
 * Picks the winning trial in one linear scan, passing over unpriced trials.
 */
#include "zur-codegen/mid/baseline/cheapest_trial.hpp"

namespace zur_codegen::mid::baseline {

std::optional<std::size_t> smallest_key(std::span<const std::optional<CostKey>> keys) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Strict less-than keeps the earlier index on a tie.
    if (keys[i] && (!best || *keys[i] < *keys[*best])) best = i;
  }
  return best;
}

}  // namespace zur_codegen::mid::baseline
