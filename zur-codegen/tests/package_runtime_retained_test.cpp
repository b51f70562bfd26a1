// The runtime routines a program's link keeps: the fixed names by what the
// program contains, then the routines its tiles' work calls, collected once
// each in ascending order, repeat bodies included.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "low_graph_test_support.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/package/runtime_retained_symbols.hpp"

namespace {

namespace lg = zur_codegen::low::graph;
using zur_codegen::low::LowProgram;
using zur_codegen::package::retained_runtime_routines;
using Names = std::vector<std::string>;

// Takes the graph by value, because the program is lowered from a shared const graph that the
// caller's copy must not be tied to. The check comes first, so that a mistake in a hand-built
// graph is reported as such and not only as a wrong list of names.
LowProgram lowered_for_retained(lg::TileGraph graph) {
  EXPECT_EQ(lg::check_tile_graph(graph), std::vector<std::string>{});
  return zur_codegen::low::lower_to_tiles(std::make_shared<const lg::TileGraph>(std::move(graph)), false);
}

// The sample graph, its top-level exchanges or repeats left out on request.
lg::TileGraph sample_without(bool exchanges, bool repeats) {
  lg::TileGraph graph = low_test::sample_graph();
  std::vector<lg::BlockOperation> kept;
  for (lg::BlockOperation& op : graph.body.operations) {
    // Only the outermost operations are looked at; whatever a kept repeat holds in its body stays
    // as it is.
    const bool exchange = std::holds_alternative<lg::BlockOperation::Exchange>(op.value);
    const bool repeat = std::holds_alternative<lg::BlockOperation::Repeat>(op.value);
    if ((exchange && !exchanges) || (repeat && !repeats)) continue;
    kept.push_back(std::move(op));
  }
  // Kept operations were moved out of the old list, which is replaced here together with the
  // skipped ones.
  graph.body.operations = std::move(kept);
  // The phase table is emptied along with the operations, so the graph no longer lists phases for
  // exchanges that were taken out.
  if (!exchanges) graph.exchange_phases.clear();
  return graph;
}

// The completion routine is in each list. Exchanges add the worker barrier and row patching, and
// the two repeat patch routines need exchanges and repeats together. Profiling adds the cycle
// sampler, and an input or an output adds the host routine.
TEST(RuntimeRetainedRoutines, FixedNamesFollowWhatTheProgramContains) {
  // The sample graph: an exchange phase, nested repeats, a host input, an
  // output, and a 32-byte copy on tile 1 (inside a repeat as well).
  lg::TileGraph inputs_only = low_test::sample_graph();
  inputs_only.outputs.clear();
  lg::TileGraph outputs_only = low_test::sample_graph();
  outputs_only.inputs.clear();
  // Copied from the graph whose inputs are already cleared, so clearing the outputs leaves no host
  // tensors.
  lg::TileGraph neither = outputs_only;
  neither.outputs.clear();
  struct Case {
    const char* what;
    lg::TileGraph graph;
    bool profiling;
    Names names;
  };
  // The lists are compared in order: fixed names first, in a set sequence, then the called
  // routines. Note that tarnwick_static_repeat_call goes with the host tensors, not with repeats:
  // it is present in the case without repeats and absent in the last case, which has them.
  const Case cases[] = {
      {"everything",
       low_test::sample_graph(),
       false,
       {"tarnwick_static_complete", "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
        "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "tarnwick_static_host_run",
        "tarnwick_static_repeat_call", "static_copy_u32"}},
      {"everything, profiled",
       low_test::sample_graph(),
       true,
       {"tarnwick_static_complete", "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
        "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "tarnwick_static_sample_cycle",
        "tarnwick_static_host_run", "tarnwick_static_repeat_call", "static_copy_u32"}},
      {"repeats without exchanges patch nothing",
       sample_without(false, true),
       false,
       {"tarnwick_static_complete", "tarnwick_static_host_run", "tarnwick_static_repeat_call", "static_copy_u32"}},
      {"exchanges without repeats",
       sample_without(true, false),
       false,
       {"tarnwick_static_complete", "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
        "tarnwick_static_host_run", "tarnwick_static_repeat_call", "static_copy_u32"}},
      {"an input alone runs the host",
       inputs_only,
       false,
       {"tarnwick_static_complete", "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
        "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "tarnwick_static_host_run",
        "tarnwick_static_repeat_call", "static_copy_u32"}},
      {"an output alone runs the host",
       outputs_only,
       false,
       {"tarnwick_static_complete", "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
        "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "tarnwick_static_host_run",
        "tarnwick_static_repeat_call", "static_copy_u32"}},
      {"no host tensors",
       neither,
       false,
       {"tarnwick_static_complete", "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
        "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "static_copy_u32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const, so the graph is copied here and the lowering consumes the copy.
    const LowProgram program = lowered_for_retained(c.graph);
    EXPECT_EQ(retained_runtime_routines(program, c.profiling), c.names);
  }
}

// Each shard covers the whole 8 by 8 tensor of 2-byte elements, 8 * 8 * 2 = 128 bytes, and is
// defined by the same mid value 0. The index has to match the shard's position in the graph's
// value list.
lg::BlockValue square_shard(std::uint32_t index, std::uint16_t tile) {
  return lg::BlockValue{low_test::f16_row_major({8, 8}), low_test::whole({8, 8}),
                        lg::ShardDefinition{lg::ShardDefinition::Value{zur_codegen::mid::MidValueId{0}}},
                        lg::BlockValueId{index}, tile};
}

// Three tiles with two 128-byte shards each: a 6-byte copy on tile 0, a
// 48-byte copy on every tile, a 3-byte copy no routine moves on tile 2 and a
// zero fill on tile 1 inside a repeat; no exchanges and no host tensors.
lg::TileGraph copies_graph() {
  lg::TileGraph graph;
  graph.tile_count = 3;
  graph.mid_values = {low_test::mid_value(0)};
  graph.mid_values[0].tensor_type = low_test::f16_row_major({8, 8});
  // Tile t gets values 2t and 2t + 1: 0 and 1 on tile 0, 2 and 3 on tile 1, 4 and 5 on tile 2. The
  // copies below rely on this numbering to stay within one tile.
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    graph.values.push_back(square_shard(2 * tile, tile));
    graph.values.push_back(square_shard(2 * tile + 1, tile));
  }
  // Operations refer to these by position: 0 and 1 belong to tile 0, 2 to tile 1, 3 and 4 to tile
  // 2. Reordering the list means changing the copy operations below.
  graph.copies = {low_test::local_copy(0, 1, 6), low_test::local_copy(0, 1, 48), low_test::local_copy(2, 3, 48),
                  low_test::local_copy(4, 5, 48), low_test::local_copy(4, 5, 3)};
  lg::KernelRunMetadata metadata;
  metadata.kernel = zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::FillZero{0, 128, false}};
  metadata.requirements.output =
      zur_codegen::low::call::KernelAccess{low_test::f16_row_major({8, 8}).format, 8, 0};
  lg::KernelRun fill;
  fill.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  // Value 3 is tile 1's second shard, so the fill has to run on tile 1, as the kernel operation in
  // the repeat does.
  fill.output = lg::ShardView{lg::BlockValueId{3}, low_test::whole({8, 8})};
  graph.kernel_runs = {fill};
  // Each copy operation names its tile and then its position in the copy list. The fill appears
  // nowhere but in the repeat body, so a collector that skipped bodies would miss it.
  graph.body.operations = {low_test::copy_op(0, 0), low_test::copy_op(0, 1), low_test::copy_op(1, 2),
                           low_test::copy_op(2, 3), low_test::copy_op(2, 4),
                           low_test::repeat(low_test::empty_bindings(3), {low_test::kernel(1, 0)}, 2)};
  return graph;
}

// The three 48-byte copies share one copy_u64 entry, the 6-byte copy needs static_copy_u16, and
// the 3-byte copy adds no name. With no exchanges and no host tensors, the completion routine is
// the one fixed name, and it stays in front of the sorted ones.
TEST(RuntimeRetainedRoutines, CalledRoutinesComeOnceInAscendingOrder) {
  const LowProgram program = lowered_for_retained(copies_graph());
  EXPECT_EQ(retained_runtime_routines(program, false),
            (Names{"tarnwick_static_complete", "copy_u64", "fill_zero_u64", "static_copy_u16"}));

  // One tile's work alone: the zero fill is found inside tile 1's repeat body.
  std::set<std::string> tile1;
  zur_codegen::package::runtime_retained_symbols::collect(program, program.tiles[1], tile1);
  EXPECT_EQ(tile1, (std::set<std::string>{"copy_u64", "fill_zero_u64"}));
  // Starts with an entry to show that collect adds to the caller's set without clearing it, which
  // lets one set gather the routines of several tiles. Tile 2 adds copy_u64 for its 48-byte copy
  // and nothing for its 3-byte one.
  std::set<std::string> tile2{"already there"};
  zur_codegen::package::runtime_retained_symbols::collect(program, program.tiles[2], tile2);
  EXPECT_EQ(tile2, (std::set<std::string>{"already there", "copy_u64"}));
}

}  // namespace
