/*
 * Checks that hand-written and planned mid-level programs survive expansion into a tile graph and
 * lowering to per-tile programs. The hand-written ones are also executed: expand_and_run fills the
 * input shards from element_value and interprets the graph body, and the test then recomputes the
 * expected numbers from the same function. The planned ones start as compute graphs, pass through
 * planned and expand_check_project, and are judged on structure alone, with no numbers run. For
 * them, for_each_operation searches nested bodies for the kernels and sums that the planner chose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "layout_fixtures.hpp"
#include "low_region_interpreter.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/region_builder.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-common/debug.hpp"

namespace {

namespace mid = zur_codegen::mid;
namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
using region_interpreter::Coordinates;
using region_interpreter::RegionInterpreter;

constexpr std::uint16_t kTiles = 4;
// Also the radix with which element_value folds coordinates into a position, so every axis after
// the first must stay at or below this extent for positions to remain distinct.
constexpr std::uint32_t kColumns = 16;

layout::Precision f16() { return layout::Precision{layout::Precision::F16{}}; }
layout::Precision f32() { return layout::Precision{layout::Precision::F32{}}; }

// [kTiles, kColumns], one row per tile, starting `offset` tiles along.
mid::MidValue rows(std::uint32_t index, layout::Precision precision, std::uint16_t offset = 0) {
  using namespace layout_fixtures;
  mid::MidValue value;
  value.id = mid::MidValueId{index};
  value.tile_offset = offset;
  // Each value is its own storage group, so no two values built here are declared to share
  // storage. Code that copies a value under a new id has to change this field along with the id.
  value.storage_group = mid::MidValueId{index};
  // Cutting 4 rows into kTiles = 4 parts leaves a [1, 16] block per tile. The row count equals the
  // tile count, so the cut is even and Padding::Reject has nothing to refuse.
  value.tensor_type = layout::TensorType{
      zur_codegen::graph::TensorShape{kTiles, kColumns},
      layout::TensorFormat{precision, layout_fixtures::row_major(kTiles, 1, {cut(from_start(0), kTiles, 1, Padding::Reject)})}};
  return value;
}

// Builds an operation with exactly one input and one result. `from` is the graph operation it is
// attributed to, not a value, and several operations may carry the same one.
mid::MidOperation operation(std::uint32_t from, std::uint32_t input, std::uint32_t result, mid::MidOperationKind kind) {
  return mid::MidOperation{.source = zur_codegen::graph::OperationId{from}, .inputs = {mid::MidValueId{input}},
                           .results = {mid::MidValueId{result}}, .kind = std::move(kind)};
}

mid::MidOperationKind copy() { return {mid::primitive::Primitive{mid::primitive::Primitive::Copy{}}}; }

// Both formats are taken from rows, so the cut and the element order agree and only the precision
// differs. No element has to change tile, which is what lets the plan use a local kernel. The id 0
// passed to rows is irrelevant, since only the format is read.
mid::MidOperationKind cast(layout::Precision from, layout::Precision to) {
  mid::op::ConversionPlan plan;
  plan.input.format = rows(0, from).tensor_type.format;
  plan.output.format = rows(0, to).tensor_type.format;
  plan.strategy = mid::op::ConversionStrategy::LocalKernel;
  return {std::move(plan)};
}

// The element at `x` of input `input`: distinct per coordinate, exact in F16
// alone and in sums of a few.
float element_value(std::uint32_t input, const Coordinates& x) {
  std::uint32_t position = 0;
  // Folds the coordinates from the outermost axis inwards: {2, 3} gives 2, then 2 * 16 + 3 = 35.
  // For input 1 the element is then 100 + 35 - 40.5 = 94.5. Over a [4, 16] value, input 0 spans
  // -40.5 to 22.5 and input 1 spans 59.5 to 122.5, so a result delivered from the wrong input
  // cannot compare equal.
  for (const std::uint32_t coordinate : x) position = position * kColumns + coordinate;
  return static_cast<float>(input * 100 + position % 512) - 40.5f;
}

// Finds the entry by the value's index with a linear search, not by its position in the list. The
// returned reference points into `graph`, which must outlive it. A value without an entry throws,
// which ends the test as a failure instead of letting a loop over no shards pass unnoticed.
const lg::ValueBlocks& blocks_of(const lg::TileGraph& graph, std::uint32_t value) {
  for (const lg::ValueBlocks& blocks : graph.value_blocks) {
    if (blocks.value.index == value) return blocks;
  }
  throw std::out_of_range("value " + std::to_string(value) + " has no shards");
}

// Expands the program, checks and projects the graph, fills every input
// shard, runs the body and returns the interpreter's view of the result.
struct Expanded {
  // Declared before the interpreter so that it is destroyed after it: the interpreter is built
  // from this graph.
  std::shared_ptr<const lg::TileGraph> graph;
  std::unique_ptr<RegionInterpreter> interpreter;
};

// Returns an empty Expanded when expansion fails. The function has a result, so it cannot use the
// ASSERT macros, and callers must test `graph` for null before touching either member.
Expanded expand_and_run(const mid::MidProgram& program) {
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto graph = zur_codegen::low::expand::expand_tiles_analyzed(
      program, true, std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>(), analysis);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a graph that exists. The same holds for the other messages built from error() in these tests.
  EXPECT_TRUE(graph.has_value()) << zur_common::debug_string(graph.error());
  if (!graph) return {};
  EXPECT_EQ(lg::check_tile_graph(**graph), std::vector<std::string>{});
  // The lowered program is used only to confirm that there is one entry per tile. The interpreter
  // below executes the body of the tile graph, not this result.
  const zur_codegen::low::LowProgram low = zur_codegen::low::lower_to_tiles(*graph, true);
  EXPECT_EQ(low.tiles.size(), program.tile_count);

  Expanded run{*graph, std::make_unique<RegionInterpreter>(**graph)};
  for (const mid::MidInput& input : program.inputs) {
    // Fills each shard over its own extents, and the element depends only on the input and the
    // coordinate. If two shards cover the same element they therefore receive the same number.
    for (const lg::BlockValueId shard : blocks_of(**graph, input.value.index).blocks) {
      RegionInterpreter::for_each_logical((*graph)->values[shard.index].extents, [&](const Coordinates& x) {
        EXPECT_TRUE(run.interpreter->set_number(shard, x, element_value(input.value.index, x)));
      });
    }
  }
  // Must follow the filling of the inputs, because the body reads them. The numbers checked later
  // are whatever this run leaves in the result shards.
  const auto done = run.interpreter->run((*graph)->body.operations);
  EXPECT_TRUE(done.has_value()) << done.error();
  return run;
}

// Every element of every shard of `result` equals the element of `input` at its coordinates.
void expect_delivered(Expanded& run, std::uint32_t input, std::uint32_t result) {
  // Compares exactly, without a tolerance. That is valid because the test elements are multiples
  // of one half and small enough for F16 to hold, so neither a copy nor a cast to F32 and back may
  // change them.
  for (const lg::BlockValueId shard : blocks_of(*run.graph, result).blocks) {
    RegionInterpreter::for_each_logical(run.graph->values[shard.index].extents, [&](const Coordinates& x) {
      EXPECT_EQ(run.interpreter->number(shard, x), element_value(input, x))
          << "value " << result << " at " << zur_common::debug_string(x);
    });
  }
}

// Two copies of one graph operation into values placed one tile along, and
// a cast there and back between F16 and F32.
TEST(SmallPrograms, IndependentCopiesAndCastsDeliverTheirElements) {
  mid::MidProgram program;
  program.tile_count = kTiles;
  // The position in this list equals each value's id, and the operations refer to values by that
  // id. Values 2 and 3 are the shifted copy targets, while 4 and 5 keep the placement of value 0
  // and change precision only.
  program.values = {rows(0, f16()), rows(1, f16()), rows(2, f16(), 1), rows(3, f16(), 1), rows(4, f32()),
                    rows(5, f16())};
  program.inputs = {mid::MidInput{"a", zur_codegen::graph::GraphInputKind::Host, mid::MidValueId{0}},
                    mid::MidInput{"b", zur_codegen::graph::GraphInputKind::Host, mid::MidValueId{1}}};
  // The two copies share source operation 1 yet have separate inputs and results, so neither
  // depends on the other. The casts form a chain, 0 to 4 to 5, and must stay in this order because
  // the second reads what the first writes.
  program.operations = {operation(1, 0, 2, copy()), operation(1, 1, 3, copy()), operation(2, 0, 4, cast(f16(), f32())),
                        operation(3, 4, 5, cast(f32(), f16()))};
  program.outputs = {mid::MidValueId{2}, mid::MidValueId{3}, mid::MidValueId{4}, mid::MidValueId{5}};

  Expanded run = expand_and_run(program);
  ASSERT_NE(run.graph, nullptr);
  // The copy targets lie one tile along from their sources, so rows have to cross between tiles.
  // Without an exchange phase the copies would not have moved anything.
  EXPECT_FALSE(run.graph->exchange_phases.empty());
  expect_delivered(run, 0, 2);
  expect_delivered(run, 1, 3);
  expect_delivered(run, 0, 4);
  // Value 5 is compared with input 0 directly, which covers both casts of the chain at once.
  expect_delivered(run, 0, 5);
}

// A conversion of each copying strategy through the region walk: rows moved
// one tile along by `DirectRetile` (equal element orders), and rows gathered
// onto one untiled tile by `StageLogicalThenTransform`.
TEST(SmallPrograms, ConversionsDeliverTheirElements) {
  using namespace layout_fixtures;
  // Keeps the shape from rows and replaces the format with one that has no cuts, so all 4 rows
  // form a single [4, 16] block. Three of the rows have to leave their tile to reach it.
  const mid::MidValue gathered = [] {
    mid::MidValue value = rows(2, f16());
    value.tensor_type.format = layout::TensorFormat{f16(), layout_fixtures::row_major(1, 1, {})};
    return value;
  }();
  for (const auto& [strategy, output] :
       {std::pair{mid::op::ConversionStrategy::DirectRetile, rows(1, f16(), 1)},
        std::pair{mid::op::ConversionStrategy::StageLogicalThenTransform, gathered}}) {
    SCOPED_TRACE(zur_common::debug_string(strategy));
    mid::MidProgram program;
    program.tile_count = kTiles;
    mid::MidValue result = output;
    // The outputs come in with different ids, 1 from rows and 2 from `gathered`. Both the id and
    // the storage group are set to 1, which is the result the operation names and the value's
    // place in program.values.
    result.id = mid::MidValueId{1};
    result.storage_group = mid::MidValueId{1};
    program.values = {rows(0, f16()), result};
    program.inputs = {mid::MidInput{"a", zur_codegen::graph::GraphInputKind::Host, mid::MidValueId{0}}};
    mid::op::ConversionPlan plan;
    // The plan's formats are read back from the program's values, so the conversion cannot
    // disagree with the layouts of its own input and output.
    plan.input.format = program.values[0].tensor_type.format;
    plan.output.format = result.tensor_type.format;
    plan.strategy = strategy;
    program.operations = {operation(1, 0, 1, {std::move(plan)})};
    program.outputs = {mid::MidValueId{1}};

    Expanded run = expand_and_run(program);
    ASSERT_NE(run.graph, nullptr);
    EXPECT_FALSE(run.graph->exchange_phases.empty());
    expect_delivered(run, 0, 1);
  }
}

// Partials [kTiles, 2, kColumns], one per tile, summed over their first
// axis into one [2, kColumns] block on tile 0, with each staging.
TEST(SmallPrograms, PackedSumDeliversTheTotals) {
  using namespace layout_fixtures;
  using Staging = mid::op::ReductionStaging;
  for (const Staging& staging :
       {Staging{Staging::Complete{}}, Staging{Staging::Streamed{}}, Staging{*Staging::Batched::create(2)}}) {
    SCOPED_TRACE(zur_common::debug_string(staging));
    mid::MidProgram program;
    program.tile_count = kTiles;
    // Takes the id, placement and storage group from rows and replaces only the tensor type. The
    // cut on axis 0 gives each tile one [1, 2, 16] partial.
    mid::MidValue partials = rows(0, f16());
    partials.tensor_type = layout::TensorType{
        zur_codegen::graph::TensorShape{kTiles, 2, kColumns},
        layout::TensorFormat{f16(), layout_fixtures::row_major(kTiles, 1, {cut(from_start(0), kTiles, 1, Padding::Reject)})}};
    mid::MidValue total = rows(1, f16());
    total.tensor_type = layout::TensorType{zur_codegen::graph::TensorShape{2, kColumns},
                                           layout::TensorFormat{f16(), layout_fixtures::row_major(1, 1, {})}};
    program.values = {partials, total};
    program.inputs = {mid::MidInput{"partials", zur_codegen::graph::GraphInputKind::Host, mid::MidValueId{0}}};
    // The 0 is the summed axis. It disappears from the result, taking [4, 2, 16] to [2, 16], so
    // `total` must be declared with that shape.
    program.operations = {
        operation(1, 0, 1, {mid::primitive::Primitive{mid::primitive::Primitive::Sum{0, staging}}})};
    program.outputs = {mid::MidValueId{1}};

    Expanded run = expand_and_run(program);
    ASSERT_NE(run.graph, nullptr);
    for (const lg::BlockValueId shard : blocks_of(*run.graph, 1).blocks) {
      RegionInterpreter::for_each_logical(run.graph->values[shard.index].extents, [&](const Coordinates& x) {
        float expected = 0;
        // A result coordinate {row, column} is prefixed with the partial's index p. At {0, 0} the
        // positions are 0, 256, 512 and 768, which modulo 512 give -40.5, 215.5, -40.5 and 215.5,
        // a total of 350. These sums stay exact in F16, so the order in which a staging adds the
        // partials cannot affect the comparison.
        for (std::uint32_t p = 0; p < kTiles; ++p) expected += element_value(0, {p, x[0], x[1]});
        EXPECT_EQ(run.interpreter->number(shard, x), expected) << zur_common::debug_string(x);
      });
    }
  }
}

// Planned programs: small graphs planned by the baseline on a few tiles must
// expand, pass the tile-graph checker and project onto every tile.
mid::MidProgram planned(const zur_codegen::graph::ComputeGraph& graph, const mid::PipelineConfig& config) {
  // The cost model is created for the same tile count as the configuration, so that the planner's
  // estimates and its plan refer to one machine size.
  const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(
      config.tile_count);
  auto program = mid::lower_baseline(graph, config, model);
  EXPECT_TRUE(program.has_value()) << program.error().message();
  // A failed plan is already recorded as a test failure above. The empty program only lets the
  // function return a value.
  return program ? std::move(*program) : mid::MidProgram{};
}

// Takes the same route as expand_and_run but stops before interpretation, so it proves nothing
// about computed numbers. The ASSERT leaves only this helper, and the calling test continues after
// it.
void expand_check_project(const mid::MidProgram& program) {
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto graph = zur_codegen::low::expand::expand_tiles_analyzed(
      program, true, std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>(), analysis);
  ASSERT_TRUE(graph.has_value()) << zur_common::debug_string(graph.error());
  EXPECT_EQ(lg::check_tile_graph(**graph), std::vector<std::string>{});
  // Guards against a graph that passes the checker merely because it contains no computation.
  EXPECT_FALSE((*graph)->kernel_runs.empty());
  const zur_codegen::low::LowProgram low = zur_codegen::low::lower_to_tiles(*graph, true);
  EXPECT_EQ(low.tiles.size(), program.tile_count);
}

// Calls `visit` on every operation of `operations`, of repeat bodies and of
// operator implementations, depth first.
void for_each_operation(const std::vector<mid::MidOperation>& operations,
                        const std::function<void(const mid::MidOperation&)>& visit) {
  for (const mid::MidOperation& operation : operations) {
    // Visits the enclosing operation before what it contains. A repeat's body is walked once
    // whatever its count, so anything counted through this walk is an occurrence in the program,
    // not an execution.
    visit(operation);
    if (const auto* repeat = std::get_if<mid::MidRepeat>(&operation.kind.value)) {
      for_each_operation(repeat->body.operations, visit);
    }
    // An operator may have no implementation attached, hence the null test before descending.
    if (const auto* op = std::get_if<mid::OperatorOperation>(&operation.kind.value); op && op->implementation) {
      for_each_operation(op->implementation->operations, visit);
    }
  }
}

// The modes of the program's GEMM kernels, in order.
std::vector<mid::op::GemmKernelMode> gemm_modes(const mid::MidProgram& program) {
  std::vector<mid::op::GemmKernelMode> modes;
  // A GEMM kernel sits three variants deep: the operation must be a primitive, the primitive a
  // compute, and its kernel a GEMM. Anything else is passed over, and the order of the walk
  // becomes the order of the result.
  for_each_operation(program.operations, [&](const mid::MidOperation& operation) {
    if (const auto* primitive = std::get_if<mid::primitive::Primitive>(&operation.kind.value)) {
      if (const auto* compute = std::get_if<mid::primitive::Primitive::Compute>(&primitive->value)) {
        if (const auto* gemm = std::get_if<mid::op::TileKernelSpec::Gemm>(&compute->kernel.value)) {
          modes.push_back(gemm->mode);
        }
      }
    }
  });
  return modes;
}

// Counts the `Sum` primitives, including those inside repeat bodies and operator implementations.
std::size_t sums(const mid::MidProgram& program) {
  std::size_t count = 0;
  for_each_operation(program.operations, [&](const mid::MidOperation& operation) {
    if (const auto* primitive = std::get_if<mid::primitive::Primitive>(&operation.kind.value)) {
      count += std::holds_alternative<mid::primitive::Primitive::Sum>(primitive->value) ? 1 : 0;
    }
  });
  return count;
}

// "left" [1, rows, inner] by the parameter "right" [1, inner, columns].
struct GemmGraph {
  zur_codegen::graph::ComputeGraph graph;
  mid::PipelineConfig config;
  std::uint32_t gemm_operation = 0;

  GemmGraph(std::uint16_t tiles, std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) : config(tiles) {
    const auto left = *graph.host_input("left", zur_codegen::graph::TensorShape{1, rows, inner});
    const auto right = *graph.parameter("right", zur_codegen::graph::TensorShape{1, inner, columns});
    (void)graph.set_outputs({*graph.gemm(left, right)});
    gemm_operation = graph.operations.back().id.index;
    // Needs the ids returned when the inputs were created, so it has to come after them. Both
    // operands are registered as F16.
    config = std::move(config).with_automatic_input(left, f16()).with_automatic_input(right, f16());
  }
};

// The inner dimension split over the tiles, the partial products summed by
// the plan's own `Sum`.
TEST(SmallPrograms, ParallelReductionGemmWithItsSumExpands) {
  // The product is [64, 512] by [512, 256]. An even split of the inner 512 over 4 tiles is 128 per
  // tile, and each part yields a full [64, 256] partial that still has to be added to the others.
  GemmGraph gemm(4, 64, 512, 256);
  const mid::MidProgram program = planned(gemm.graph, gemm.config);
  EXPECT_FALSE(gemm_modes(program).empty());
  EXPECT_EQ(sums(program), 1u) << zur_common::debug_string(program);
  expand_check_project(program);
}

// Without parallel reductions, this product on 8 tiles is planned output
// stationary in two steps over the inner dimension: an initialising GEMM
// call, then an accumulating one, and no `Sum`.
TEST(SmallPrograms, SteppedOutputStationaryGemmExpands) {
  GemmGraph gemm(8, 256, 128, 256);
  // Must be set before planning, which is where the configuration is read. It rules out the
  // partial-product plan of the previous test.
  gemm.config.max_parallel_reductions = 0;
  const mid::MidProgram program = planned(gemm.graph, gemm.config);
  // Compares order as well as number. The initialising call has to come first, because an
  // accumulating call adds to what its output block already holds.
  EXPECT_EQ(gemm_modes(program),
            (std::vector<mid::op::GemmKernelMode>{mid::op::GemmKernelMode::Initialize, mid::op::GemmKernelMode::Accumulate}))
      << zur_common::debug_string(program);
  EXPECT_EQ(sums(program), 0u);
  expand_check_project(program);
}

// A repeat of three steps on 8 tiles with one input of each kind: the carried
// value, an invariant parameter and a sequence of three host inputs, each
// step adding both to the carried value before a GELU.
TEST(SmallPrograms, RepeatWithCarriedInvariantAndIteratedInputsExpands) {
  namespace graph = zur_codegen::graph;
  graph::ComputeGraph g;
  mid::PipelineConfig config(8);
  const auto carried = *g.parameter("carried", graph::TensorShape{64, 64});
  const auto invariant = *g.parameter("invariant", graph::TensorShape{64, 64});
  config = std::move(config).with_automatic_input(carried, f16()).with_automatic_input(invariant, f16());
  std::vector<graph::ValueId> steps;
  // Three inputs for three steps: the sequence supplies one entry per iteration, so its length has
  // to match the repeat count given below.
  for (const char* name : {"s0", "s1", "s2"}) {
    steps.push_back(*g.host_input(name, graph::TensorShape{64, 64}));
    config = std::move(config).with_automatic_input(steps.back(), f16());
  }
  const auto sequence = *g.value_sequence("s", steps);
  // The body is recorded once, with placeholders for its arguments. The first step computes
  // gelu(carried + s0 + invariant), the second takes that result as its carried value and adds s1,
  // and the third adds s2.
  const auto results = g.repeat(
      3, {carried}, {invariant}, {sequence},
      [](graph::RegionBuilder& body,
         const graph::RepeatArguments& args) -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
        auto with_step = body.inferred_result(graph::OperationKind{graph::Add{}}, {args.carried[0], args.iterated[0]});
        if (!with_step) return std::unexpected(with_step.error());
        auto with_invariant = body.inferred_result(graph::OperationKind{graph::Add{}}, {*with_step, args.invariant[0]});
        if (!with_invariant) return std::unexpected(with_invariant.error());
        auto y = body.gelu(*with_invariant);
        if (!y) return std::unexpected(y.error());
        // One result for the one carried value. It feeds the next step, so it must keep the
        // carried shape, which two additions of [64, 64] values and an elementwise GELU do.
        return std::vector<graph::ValueId>{*y};
      });
  ASSERT_TRUE(results.has_value());
  ASSERT_TRUE(g.set_outputs(*results).has_value());

  const mid::MidProgram program = planned(g, config);
  // Points into `program`, which therefore has to stay alive and unchanged while it is used. If
  // there were several repeats, the last one visited would be kept.
  const mid::MidRepeat* repeat = nullptr;
  for_each_operation(program.operations, [&](const mid::MidOperation& operation) {
    if (const auto* r = std::get_if<mid::MidRepeat>(&operation.kind.value)) repeat = r;
  });
  ASSERT_NE(repeat, nullptr) << zur_common::debug_string(program);
  EXPECT_EQ(repeat->count, 3u);
  EXPECT_EQ(repeat->carried_inputs, 1u);
  EXPECT_EQ(repeat->invariant_inputs, 1u);
  // Has to be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(repeat->iterated_inputs.size(), 1u);
  EXPECT_EQ(repeat->iterated_inputs[0].size(), 3u);
  expand_check_project(program);
}

}  // namespace
