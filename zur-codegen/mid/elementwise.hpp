// The residual/statistics and elementwise fusions of a planned program,
// kept only when they lower its estimated cycles. Not yet rewriting: it
// returns nothing, so callers keep their program unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::mid::elementwise {

std::optional<MidProgram> with_elementwise_fusions(const MidProgram& program);

}  // namespace zur_codegen::mid::elementwise
