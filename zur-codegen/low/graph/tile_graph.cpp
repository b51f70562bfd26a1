/*
 * Provides equality, copying and debug output for a whole tile graph. Equality and the debug
 * record each list the fields by hand, so a field added to the struct must be added to both, or
 * comparisons and dumps silently leave it out; copying picks it up by itself.
 */
#include "zur-codegen/low/graph/tile_graph.hpp"

#include <algorithm>

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {
namespace {

// Mid-level values have no equality of their own.
bool same_mid_value(const mid::MidValue& a, const mid::MidValue& b) {
  return a.id == b.id && a.tile_offset == b.tile_offset && a.tensor_type == b.tensor_type && a.origin == b.origin &&
         a.storage_group == b.storage_group;
}

}  // namespace

// The mid-level tables go through std::ranges::equal with same_mid_value; tables of different
// lengths compare unequal. The chain stops at the first field that differs.
bool operator==(const TileGraph& a, const TileGraph& b) {
  return a.values == b.values && a.exchange_phases == b.exchange_phases && a.inputs == b.inputs && a.body == b.body &&
         a.kernel_runs == b.kernel_runs && a.copies == b.copies && a.value_blocks == b.value_blocks &&
         a.outputs == b.outputs &&
         std::ranges::equal(a.mid_values, b.mid_values, same_mid_value) && a.operations == b.operations &&
         a.estimate == b.estimate && a.tile_count == b.tile_count;
}

// The implicit copy duplicates each vector, so changing the copy's lists leaves the original as it
// was.
TileGraph deep_copy(const TileGraph& graph) { return graph; }

void write_debug(zur_common::DebugWriter& w, const TileGraph& graph) {
  w.record("TileGraph")
      .field("values", graph.values)
      .field("exchange_phases", graph.exchange_phases)
      .field("inputs", graph.inputs)
      .field("body", graph.body)
      .field("kernel_runs", graph.kernel_runs)
      .field("copies", graph.copies)
      .field("value_blocks", graph.value_blocks)
      .field("outputs", graph.outputs)
      .field("mid_values", graph.mid_values)
      .field("operations", graph.operations)
      .field("estimate", graph.estimate)
      .field("tile_count", graph.tile_count)
      .finish();
}

}  // namespace zur_codegen::low::graph
