// Marks the shards one work item of a tile uses as live at the current step,
// then moves the step on. A repeat run takes one step for its bindings before
// its body and one after it, its body walked once however often it runs, so
// the bindings stay live across the whole body.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/lifetime.hpp"
#include "zur-codegen/place/shards_by_tile.hpp"

namespace zur_codegen::place {

// `lifetimes` has one entry per shard; `phase_shards` one entry per exchange
// phase: the shards each tile sends or receives in it. The step saturates at
// END_STEP.
void touch_work(const low::LowProgram& program, const low::TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& step, std::vector<Lifetime>& lifetimes, std::span<const ShardsByTile> phase_shards);

}  // namespace zur_codegen::place
