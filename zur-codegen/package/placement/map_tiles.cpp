/*
 * Rewrites the tile numbers held in a graph by looking each one up in a table, either in place or
 * while copying. Values form a flat list and are renumbered directly, while the operation tree
 * goes through map_region, which calls itself for repeat bodies. A graph must pass through once
 * per mapping, since a second pass would look up numbers that have already moved.
 */
#include "zur-codegen/package/placement/map_tiles.hpp"

#include <variant>

#include "zur-codegen/low/graph/block_repeat_binding.hpp"
#include "zur-common/error.hpp"
#include "zur-common/parallel_invoke.hpp"

namespace zur_codegen::package::placement {

namespace {

std::uint16_t mapped_tile(std::span<const std::uint16_t> mapping, std::uint16_t tile) {
  ZUR_ASSERT(tile < mapping.size(), "a tile of the graph has a mapping entry");
  return mapping[tile];
}

}  // namespace

void map_tiles(low::graph::TileGraph& graph, std::span<const std::uint16_t> mapping) {
  for (low::graph::BlockValue& value : graph.values) value.tile = mapped_tile(mapping, value.tile);
  map_region(graph.body, mapping);
}

low::graph::TileGraph mapped_copy(const low::graph::TileGraph& graph, std::span<const std::uint16_t> mapping) {
  // A member added to TileGraph has to be copied here as well, or the result stops matching a
  // plain copy followed by map_tiles.
  low::graph::TileGraph mapped;
  // Each task writes members no other task touches.
  zur_common::parallel_invoke(
      [&] {
        mapped.values = graph.values;
        for (low::graph::BlockValue& value : mapped.values) value.tile = mapped_tile(mapping, value.tile);
      },
      [&] {
        mapped.body = graph.body;
        map_region(mapped.body, mapping);
      },
      [&] { mapped.exchange_phases = graph.exchange_phases; }, [&] { mapped.copies = graph.copies; },
      [&] {
        mapped.inputs = graph.inputs;
        mapped.kernel_runs = graph.kernel_runs;
        mapped.value_blocks = graph.value_blocks;
        mapped.outputs = graph.outputs;
      },
      [&] {
        mapped.mid_values = graph.mid_values;
        mapped.operations = graph.operations;
      });
  mapped.estimate = graph.estimate;
  mapped.tile_count = graph.tile_count;
  return mapped;
}

void map_region(low::graph::BlockRegion& region, std::span<const std::uint16_t> mapping) {
  for (low::graph::BlockOperation& operation : region.operations) {
    if (auto* copy = std::get_if<low::graph::BlockOperation::Copy>(&operation.value)) {
      copy->tile = mapped_tile(mapping, copy->tile);
    } else if (auto* kernel = std::get_if<low::graph::BlockOperation::Kernel>(&operation.value)) {
      kernel->tile = mapped_tile(mapping, kernel->tile);
    } else if (auto* repeat = std::get_if<low::graph::BlockOperation::Repeat>(&operation.value)) {
      // Bindings carry tile numbers of their own, apart from those in the body, so both must move
      // together. With the mapping {2, 0, 1}, a binding on tile 0 and a kernel on tile 0 both end
      // up on tile 2.
      for (low::graph::BlockRepeatBinding& binding : repeat->repeat->bindings) {
        binding.tile = mapped_tile(mapping, binding.tile);
      }
      map_region(repeat->repeat->body, mapping);
    }
  }
}

}  // namespace zur_codegen::package::placement
