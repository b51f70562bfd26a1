/*
 * Walks a region once in operation order and appends each operation to the lists of the tiles it
 * concerns, so every tile keeps the region's relative order. `project_region` and `append_repeat`
 * call each other for nested repeats: the body is projected to full per-tile lists, then one run
 * per binding is appended to the flat table and its index put in the bound tile's list. All
 * nesting levels share that table.
 */
#include "zur-codegen/low/project_region.hpp"

#include <limits>
#include <utility>

#include "zur-common/error.hpp"

namespace zur_codegen::low {
namespace {

// Needs `lists` to hold one entry per tile, as its size is taken as the tile count.
void append_repeat(const graph::BlockRepeat& repeat, std::vector<TileWorkList>& lists,
                   std::vector<RepeatRun>& repeat_runs) {
  const auto tile_count = static_cast<std::uint16_t>(lists.size());
  // Checkpoints never reach a repeat body.
  const std::vector<TileWorkList> body = project_region(repeat.body, tile_count, repeat_runs, false);
  for (const graph::BlockRepeatBinding& binding : repeat.bindings) {
    ZUR_ASSERT(binding.tile < tile_count, "repeat binding names a tile beyond the tile count");
    // Read after the body's projection and just before the push, so it is the slot the new run
    // lands in. If the body added runs 0 and 1 to an empty table, the first binding gets 2.
    const std::uint32_t index = next_repeat_run_index(repeat_runs.size());
    // Only bound tiles get a run, and each run owns its own copy of the tile's body list.
    repeat_runs.push_back(RepeatRun{binding.carried, binding.invariant, binding.iterated, body[binding.tile],
                                    repeat.provenance, repeat.count});
    lists[binding.tile].work.push_back({TileWork::Repeat{index}});
  }
}

}  // namespace

std::uint32_t next_repeat_run_index(std::size_t count) {
  // A count of 4294967295 still passes and is itself the last index handed out.
  ZUR_ASSERT(count <= std::numeric_limits<std::uint32_t>::max(), "too many projected repeat instances");
  return static_cast<std::uint32_t>(count);
}

std::vector<TileWorkList> project_region(const graph::BlockRegion& region, std::uint16_t tile_count,
                                         std::vector<RepeatRun>& repeat_runs, bool checkpoints) {
  std::vector<TileWorkList> lists(tile_count);
  // Tiles without work still get a list carrying their number, so position and `tile` agree.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) lists[tile].tile = tile;

  for (const graph::BlockOperation& operation : region.operations) {
    const auto& op = operation.value;
    if (const auto* exchange = std::get_if<graph::BlockOperation::Exchange>(&op)) {
      for (TileWorkList& list : lists) list.work.push_back({TileWork::Exchange{exchange->phase}});
    } else if (const auto* copy = std::get_if<graph::BlockOperation::Copy>(&op)) {
      ZUR_ASSERT(copy->tile < tile_count, "on-tile copy names a tile beyond the tile count");
      lists[copy->tile].work.push_back({TileWork::Copy{copy->copy}});
    } else if (const auto* kernel = std::get_if<graph::BlockOperation::Kernel>(&op)) {
      ZUR_ASSERT(kernel->tile < tile_count, "kernel run names a tile beyond the tile count");
      lists[kernel->tile].work.push_back({TileWork::Kernel{kernel->run}});
    } else if (const auto* repeat = std::get_if<graph::BlockOperation::Repeat>(&op)) {
      ZUR_ASSERT(repeat->repeat != nullptr, "repeat operation without its repeat");
      append_repeat(*repeat->repeat, lists, repeat_runs);
    } else if (const auto* checkpoint = std::get_if<graph::BlockOperation::Checkpoint>(&op)) {
      if (!checkpoints) continue;
      for (TileWorkList& list : lists) {
        list.work.push_back({TileWork::Checkpoint{checkpoint->parity, checkpoint->operation}});
      }
    }
  }
  return lists;
}

}  // namespace zur_codegen::low
