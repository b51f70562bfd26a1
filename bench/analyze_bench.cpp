// The mid-program analysis is the planner's hot loop: every candidate plan's
// implementation and every rewrite is analysed. Keep the cost of one analysis
// of a few hundred operations on the full 1,472-tile topology visible.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace analyze_bench {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace prim = zur_codegen::mid::primitive;
using zur_codegen::graph::TensorShape;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValue;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::op::TileKernelSpec;

// Times the mid-program analysis on a program built by hand, so no planner or graph input takes
// part. One helper makes the tensor type that all values share, another wraps a primitive as an
// operation, and the builder strings these into a chain in which each step reads the result of the
// step before. The benchmark builds the chain once, ahead of the timed loop, and then analyses the
// same constant program in each iteration.
constexpr std::uint16_t kTiles = 1472;

// Axis 0 has exactly as many rows as partitions, 1472 / 1472 = 1 row per tile, so nothing has to
// be padded and Padding::Reject holds. With width 256 a tile's shard is 256 F16 elements, or 512
// bytes. Changing the row count or kTiles alone would break this even split.
layout::TensorType row_tensor(std::uint32_t width) {
  layout::Layout rows{.order = layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                      .tiling = layout::TensorTiling{.tile_count = kTiles,
                                                     .replicas = 1,
                                                     .axes = {layout::AxisTiling{
                                                         .axis = layout::TensorAxis{layout::TensorAxis::FromStart{0}},
                                                         .partitions = kTiles,
                                                         .padding_groups = 1,
                                                         .block_size = 1,
                                                         .padding_multiple = 1,
                                                         .shard_padding_multiple = 1,
                                                         .padding = layout::Padding::Reject,
                                                         .tile_stride = std::nullopt}}},
                      .memory_class = layout::MemoryClass::Zur21Standard};
  return layout::TensorType{TensorShape{kTiles, width}, {layout::Precision{layout::Precision::F16{}}, rows}};
}

// Wraps one primitive with a single result; both cycle estimates start at zero.
MidOperation step(prim::Primitive primitive, std::vector<MidValueId> inputs, MidValueId result) {
  return MidOperation{.source = std::nullopt,
                      .inputs = std::move(inputs),
                      .results = {result},
                      .kind = {std::move(primitive)},
                      .estimated_cycles = 0,
                      .estimated_exchange_cycles = 0};
}

// A chain of `operations` steps: GeLU, addition of a parameter, and copies
// that rotate the tiles (and so cross the exchange), in turn.
MidProgram synthetic_program(std::size_t operations) {
  MidProgram program;
  program.tile_count = kTiles;
  const auto add_value = [&](std::uint16_t offset) {
    // The id is the value's position in program.values, so it must be taken before the push_back.
    // It is returned by value and stays valid when the vector grows.
    const MidValueId id{static_cast<std::uint32_t>(program.values.size())};
    program.values.push_back(MidValue{.id = id,
                                      .tile_offset = offset,
                                      .tensor_type = row_tensor(256),
                                      .origin = {id.index},
                                      .storage_group = id});
    return id;
  };
  // The bias is created once and read by each addition, so it stays live up to the last one.
  const MidValueId bias = add_value(0);
  program.inputs.push_back({"bias", zur_codegen::graph::GraphInputKind::Parameter, bias});
  MidValueId current = add_value(0);
  program.inputs.push_back({"x", zur_codegen::graph::GraphInputKind::Host, current});
  for (std::size_t i = 0; i < operations; ++i) {
    // Only the result of a copy gets offset 1: steps 0 and 1 write at offset 0, step 2 at offset
    // 1, step 3 at 0 again.
    const MidValueId next = add_value(i % 3 == 2 ? 1 : 0);
    switch (i % 3) {
      case 0:
        program.operations.push_back(step({prim::Primitive::Compute{.kernel = {TileKernelSpec::Gelu{}},
                                                                     .operands = {{}},
                                                                     .product = std::nullopt,
                                                                     .output_aliases = {}}},
                                          {current}, next));
        break;
      case 1:
        // The operand list has one entry per input, two here against one for GeLU; keep both lists
        // the same length.
        program.operations.push_back(step({prim::Primitive::Compute{.kernel = {TileKernelSpec::Add{}},
                                                                     .operands = {{}, {}},
                                                                     .product = std::nullopt,
                                                                     .output_aliases = {}}},
                                          {current, bias}, next));
        break;
      default:
        program.operations.push_back(step({prim::Primitive::Copy{}}, {current}, next));
        break;
    }
    current = next;
  }
  // With zero operations the output is the input "x" itself.
  program.outputs = {current};
  return program;
}

void BM_AnalyzeSyntheticProgram(benchmark::State& state) {
  const MidProgram program = synthetic_program(static_cast<std::size_t>(state.range(0)));
  const zur_codegen::estimate::mid::ValueCopies copies;
  for (auto _ : state) {
    auto estimate = zur_codegen::estimate::mid::analyze(program, copies);
    if (!estimate) state.SkipWithError("analysis failed");
    benchmark::DoNotOptimize(estimate);
  }
  // Items are operations, so the reported rate is operations analysed per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 300 operations give 100 of each kind and 302 values, counting "bias" and "x".
BENCHMARK(BM_AnalyzeSyntheticProgram)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace analyze_bench
