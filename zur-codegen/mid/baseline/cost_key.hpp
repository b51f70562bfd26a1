// The four figures plan selection ranks a candidate plan by, compared in
// order, the first first. Planning on its own puts memory first; planning
// guided by a recipe (one that chose plans or left boundaries open) puts time
// first.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zur-codegen/mid/mid_operation.hpp"

namespace zur_codegen::mid::baseline {

using CostKey = std::array<std::uint64_t, 4>;

// The key of a trial taking `cycles`, with a memory peak of `memory` bytes,
// `rows` exchange rows and a largest standard allocation of `allocation` bytes.
CostKey make_cost_key(bool recipe_guided, std::uint64_t cycles, std::uint64_t memory, std::uint64_t rows,
                      std::uint64_t allocation);

// The key of exchange-lean selection: the operand conversions a trial
// needs, its memory peak with its exchange rows added (saturating), its
// allocation figure, then its cycles.
CostKey lean_cost_key(std::uint64_t conversions, std::uint64_t cycles, std::uint64_t memory, std::uint64_t rows,
                      std::uint64_t allocation);

// The estimated cycles of the operations, added with saturation.
std::uint64_t total_cycles(const std::vector<MidOperation>& operations);

}  // namespace zur_codegen::mid::baseline
