// Distributed packing: a copy that packs a row-major F16 tensor into a
// block-major matrix layout is split into a copy onto more tiles, an on-tile
// rearrangement into small row blocks there, and a copy into the destination,
// so the packing work is spread over more tiles than the destination has.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/mid_value.hpp"

namespace zur_codegen::mid::packing {

// The program with every qualifying copy split over row blocks of `rows`
// rows, re-analysed; none when nothing qualified, `rows` is 0, or the
// analysis of the result fails.
std::optional<MidProgram> with_distributed_packing(const MidProgram& program, std::uint16_t rows);

// Splits the qualifying copies of one region (and of its repeat bodies) in
// place, appending the staging values to `values`. True when anything changed.
bool distribute_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::uint16_t tile_count,
                       std::uint16_t rows);

}  // namespace zur_codegen::mid::packing
