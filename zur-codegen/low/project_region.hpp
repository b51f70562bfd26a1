// Projects one region of the tile graph onto one work list per tile: an
// exchange phase lands in every list, a copy or kernel run in its tile's
// list, a repeat as one repeat run per binding, and (when asked, at top level
// only) a checkpoint in every list. A repeat's body is projected first, so
// inner runs get smaller indices than the runs of the repeat containing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/repeat_run.hpp"
#include "zur-codegen/low/tile_work.hpp"

namespace zur_codegen::low {

// `tile_count` lists, list i for tile i; appends the region's repeat runs to
// `repeat_runs`. A tile out of range is a broken invariant.
std::vector<TileWorkList> project_region(const graph::BlockRegion& region, std::uint16_t tile_count,
                                         std::vector<RepeatRun>& repeat_runs, bool checkpoints);

// The index the next repeat run gets when `count` runs exist; stops the build
// with "too many projected repeat instances" when it does not fit 32 bits.
std::uint32_t next_repeat_run_index(std::size_t count);

}  // namespace zur_codegen::low
