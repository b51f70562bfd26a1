// Distributed packing of operator outputs over `rows` rows, so the
// rearrangement into blocks runs on more tiles than the destination has. Not
// yet rewriting: it returns nothing, so callers keep their program unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::mid::packing {

std::optional<MidProgram> with_distributed_packing(const MidProgram& program, std::uint16_t rows);

}  // namespace zur_codegen::mid::packing
