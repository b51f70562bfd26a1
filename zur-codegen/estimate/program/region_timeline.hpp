// The walk of one region of a tile graph into its Timeline: exchange phases
// are barriers for every tile, copies and kernel runs add to their tile's
// current work, and a repeat folds its body's timeline in as if unrolled.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/estimate/program/kernel_cycle_memo.hpp"
#include "zur-codegen/estimate/program/timeline.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::estimate::program {

// `phase_cycles` covers every phase id the region names; the memo serves
// every region of one estimate.
Timeline region_timeline(const low::graph::TileGraph& graph, const low::graph::BlockRegion& region,
                         std::span<const std::uint64_t> phase_cycles, KernelCycleMemo& kernels);

}  // namespace zur_codegen::estimate::program
