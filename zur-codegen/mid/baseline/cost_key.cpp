/*
 * Packs a trial's figures into arrays whose lexicographic comparison does the ranking, so position
 * alone sets priority.
 */
#include "zur-codegen/mid/baseline/cost_key.hpp"

#include "zur-common/checked.hpp"

namespace zur_codegen::mid::baseline {

CostKey make_cost_key(bool recipe_guided, std::uint64_t cycles, std::uint64_t memory, std::uint64_t rows,
                      std::uint64_t allocation) {
  // Unguided, {10, 5, 0, 90} beats {10, 6, 0, 20}: memory ties, so allocation decides before
  // cycles.
  return recipe_guided ? CostKey{cycles, allocation, rows, memory} : CostKey{memory, allocation, rows, cycles};
}

CostKey lean_cost_key(std::uint64_t conversions, std::uint64_t cycles, std::uint64_t memory, std::uint64_t rows,
                      std::uint64_t allocation) {
  // Saturation keeps an overflowing sum at the maximum instead of wrapping to a small, winning
  // value.
  return CostKey{conversions, zur_common::saturating_add(memory, rows), allocation, cycles};
}

std::uint64_t total_cycles(const std::vector<MidOperation>& operations) {
  std::uint64_t cycles = 0;
  for (const auto& operation : operations) cycles = zur_common::saturating_add(cycles, operation.estimated_cycles);
  return cycles;
}

}  // namespace zur_codegen::mid::baseline
