/*
 * Expands mid operations into tile-level regions and checks the order, the aliases, the repeat
 * bindings and the errors. Each test gives its values shards in a TileGraphBuilder, builds
 * operations by hand and passes both to build_region. The shards must be added first, because a
 * value without them is an error. The returned region holds the ordered operations, while kernel
 * runs, exchange phases and changed shard definitions are found in the builder, so most tests
 * inspect both. The logging tests also redirect the shared log to a string and must restore it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/expand/build_region.hpp"
#include "zur-codegen/low/expand/pointwise/broadcast_view.hpp"
#include "zur-codegen/low/expand/repeat/body_storage_requirement.hpp"
#include "zur-codegen/low/expand/repeat/value_can_alias.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace low_region_expansion_test {

namespace {

using namespace builder_test;
namespace mid = zur_codegen::mid;
using mid::MidOperation;
using mid::op::TileKernelSpec;
using mid::primitive::OperandWindow;
using mid::primitive::Primitive;
using zur_codegen::low::expand::build_region;
using zur_codegen::low::expand::ExpansionError;

// With these sizes a value from add_rows has the shape [8, 8], and each tile holds a [4, 8] block
// of it.
constexpr std::uint16_t kTiles = 2;
constexpr std::uint32_t kRows = 4;
constexpr std::uint32_t kColumns = 8;

zur_codegen::graph::OperationId source(std::uint32_t id) { return zur_codegen::graph::OperationId{id}; }

// Value `value` as [kRows × tiles, kColumns] rows, one block of rows per tile.
void add_rows(TileGraphBuilder& builder, std::uint32_t value, layout::Precision precision = storage_test::f16()) {
  const layout::TensorType type = tensor(precision, storage_test::row_major(), {kRows * kTiles, kColumns});
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    // Tile 0 covers rows 0 to 4 and tile 1 rows 4 to 8, end excluded. The logical and physical
    // ends are equal, so the shards carry no padding.
    add_value_shard(builder, value, type, extents({{t * kRows, (t + 1) * kRows, (t + 1) * kRows}, {0, kColumns, kColumns}}),
                    t);
  }
}

MidOperation compute(TileKernelSpec kernel, std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> results,
                     std::optional<std::uint32_t> from = std::nullopt, std::size_t windows = 0,
                     std::vector<std::pair<std::size_t, std::size_t>> aliases = {}) {
  // A window count of 0 means one window per input. An in-place operation passes its own count,
  // because it lists an input that only serves as the alias target and is not read as a further
  // operand.
  const std::size_t count = windows == 0 ? inputs.size() : windows;
  // Each alias is a pair of result position and input position. The second number indexes the
  // inputs and not the windows, so (0, 1) is valid with two inputs and one window.
  MidOperation op{.source = {}, .inputs = {}, .results = {},
                  .kind = {Primitive{Primitive::Compute{std::move(kernel), OperandWindow{}.copies(count), std::nullopt,
                                                        std::move(aliases)}}}};
  // Without `from` the operation belongs to no graph operation, and then it gets no checkpoint.
  if (from) op.source = source(*from);
  for (const std::uint32_t v : inputs) op.inputs.push_back(MidValueId{v});
  for (const std::uint32_t v : results) op.results.push_back(MidValueId{v});
  return op;
}

MidOperation gelu(std::uint32_t input, std::uint32_t result, std::optional<std::uint32_t> from = std::nullopt) {
  return compute({TileKernelSpec::Gelu{}}, {input}, {result}, from);
}

MidOperation convert(std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> results, layout::Precision from,
                     layout::Precision to, mid::op::ConversionStrategy strategy = mid::op::ConversionStrategy::LocalKernel) {
  // Only the two formats and the strategy are set; the rest of the plan keeps its defaults. The
  // number of inputs and results is not checked here, so that tests can build conversions of the
  // wrong arity.
  mid::op::ConversionPlan plan;
  plan.input.format = storage_test::format(from, storage_test::row_major());
  plan.output.format = storage_test::format(to, storage_test::row_major());
  plan.strategy = strategy;
  MidOperation op{.source = source(1), .inputs = {}, .results = {}, .kind = {std::move(plan)}};
  for (const std::uint32_t v : inputs) op.inputs.push_back(MidValueId{v});
  for (const std::uint32_t v : results) op.results.push_back(MidValueId{v});
  return op;
}

std::vector<lg::BlockOperation::Checkpoint> checkpoints(const lg::BlockRegion& region) {
  // Only the region's own operations are searched; checkpoints inside a repeat body would not be
  // found.
  std::vector<lg::BlockOperation::Checkpoint> found;
  for (const lg::BlockOperation& op : region.operations) {
    if (const auto* c = std::get_if<lg::BlockOperation::Checkpoint>(&op.value)) found.push_back(*c);
  }
  return found;
}

// --------------------------------------------------------------- region walk

TEST(RegionWalk, OneCheckpointPerGraphOperationWithAlternatingParity) {
  TileGraphBuilder builder = empty_builder(kTiles, 6);
  for (std::uint32_t v = 0; v < 6; ++v) add_rows(builder, v);
  // Three operations come from graph operation 5, one has no source and the last comes from
  // operation 6. That gives two checkpoints: one closes the group of three, and the operation
  // without a source adds none.
  const std::vector<MidOperation> ops{gelu(0, 1, 5), gelu(1, 2, 5), gelu(2, 3, 5), gelu(3, 4), gelu(4, 5, 6)};
  auto region = build_region(builder, ops, true);
  ASSERT_TRUE(region.has_value()) << text(region.error());
  const auto found = checkpoints(*region);
  ASSERT_EQ(found.size(), 2u);
  // Parity starts at 0 and flips with each checkpoint, not with each mid operation.
  EXPECT_EQ(found[0], (lg::BlockOperation::Checkpoint{0, source(5)}));
  EXPECT_EQ(found[1], (lg::BlockOperation::Checkpoint{1, source(6)}));
  // The first checkpoint follows the third operation's runs (two per operation).
  const auto first = std::ranges::find_if(region->operations, [](const lg::BlockOperation& op) {
    return std::holds_alternative<lg::BlockOperation::Checkpoint>(op.value);
  });
  // Three operations on two tiles give runs at positions 0 to 5, so the checkpoint stands at
  // position 6.
  EXPECT_EQ(first - region->operations.begin(), 6);

  // A second builder is needed because the first already holds the runs and definitions of the
  // earlier expansion.
  TileGraphBuilder plain = empty_builder(kTiles, 6);
  for (std::uint32_t v = 0; v < 6; ++v) add_rows(plain, v);
  auto without = build_region(plain, ops, false);
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(checkpoints(*without).empty());
}

TEST(RegionWalk, ConversionArity) {
  TileGraphBuilder builder = empty_builder(kTiles, 3);
  for (std::uint32_t v = 0; v < 3; ++v) add_rows(builder, v);
  const auto f16 = storage_test::f16();
  // The two mistakes have different errors: a surplus result is a fault of arity, while a surplus
  // input makes the conversion plan invalid.
  auto two_results = build_region(builder, std::vector{convert({0}, {1, 2}, f16, f16)}, false);
  ASSERT_FALSE(two_results.has_value());
  EXPECT_EQ(two_results.error(), ExpansionError{ExpansionError::ResultArity{}});
  auto two_inputs = build_region(builder, std::vector{convert({0, 1}, {2}, f16, f16)}, false);
  ASSERT_FALSE(two_inputs.has_value());
  EXPECT_EQ(two_inputs.error(), ExpansionError{ExpansionError::InvalidConversionPlan{}});
}

TEST(RegionWalk, LocalKernelCastsBetweenPrecisionsAndRearrangesWithinOne) {
  struct Case {
    layout::Precision from, to;
    std::string kernel;
  };
  const auto f16 = storage_test::f16();
  const auto f32 = storage_test::f32();
  // The kernel follows from the precisions alone in these cases: f16 to f32 and back need a cast,
  // and equal precisions only a rearrangement.
  for (const Case& c : {Case{f16, f32, "Cast"}, Case{f32, f16, "Cast"}, Case{f16, f16, "Rearrange"}}) {
    // Each case starts from an empty builder; otherwise the count of kernel runs below would
    // include the earlier cases.
    TileGraphBuilder builder = empty_builder(kTiles, 2);
    add_rows(builder, 0, c.from);
    add_rows(builder, 1, c.to);
    auto region = build_region(builder, std::vector{convert({0}, {1}, c.from, c.to)}, false);
    ASSERT_TRUE(region.has_value()) << text(region.error());
    ASSERT_EQ(builder.kernel_runs.size(), kTiles);
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      // The region holds one kernel operation per tile in tile order, so position t must name tile
      // t.
      const auto [tile, run] = kernel_at(builder, region->operations, t);
      EXPECT_EQ(tile, t);
      // Only the start of the text is compared, so the kernel's parameters do not matter here.
      EXPECT_TRUE(zur_common::debug_string(run->metadata->kernel).starts_with(c.kernel));
      // The block table is indexed by value and then by tile. Both the operand and the output must
      // be the blocks lying on the run's own tile.
      EXPECT_EQ(run->operands.at(0).views.at(0).shard, builder.blocks[0][t]);
      EXPECT_EQ(run->output.shard, builder.blocks[1][t]);
    }
  }
}

TEST(RegionWalk, EmptyOutputShardGetsNoRunAndAddBroadcastsARow) {
  TileGraphBuilder builder = empty_builder(kTiles, 3);
  add_rows(builder, 0);
  // The bias [1, kColumns], replicated on both tiles.
  const layout::TensorType bias = f16_rows({1, kColumns});
  // Both tiles hold the complete bias row, so adding it needs no exchange.
  for (std::uint16_t t = 0; t < kTiles; ++t) add_value_shard(builder, 1, bias, whole({1, kColumns}), t);
  // The output: rows on tile 0, an empty shard on tile 1.
  const layout::TensorType out = f16_rows({kRows, kColumns});
  add_value_shard(builder, 2, out, extents({{0, kRows, kRows}, {0, kColumns, kColumns}}), 0);
  // On tile 1 the start equals both ends, 4, which makes a shard of zero rows.
  add_value_shard(builder, 2, out, extents({{kRows, kRows, kRows}, {0, kColumns, kColumns}}), 1);

  auto region = build_region(builder, std::vector{compute({TileKernelSpec::Add{}}, {0, 1}, {2})}, false);
  ASSERT_TRUE(region.has_value()) << text(region.error());
  // Only tile 0 has output to write, so a single run is made even though tile 1 holds inputs.
  ASSERT_EQ(builder.kernel_runs.size(), 1u);
  const lg::KernelRun& run = builder.kernel_runs[0];
  const lg::ShardView& row = run.operands.at(1).views.at(0);
  EXPECT_EQ(row.shard, builder.blocks[1][0]);
  // The bias operand must be the view that broadcast_view gives for this output block, since a
  // plain view of one row would not say how it serves all four output rows.
  EXPECT_EQ(row, *zur_codegen::low::expand::pointwise::broadcast_view(builder, builder.blocks[1][0], builder.blocks[2][0]));
}

TEST(RegionWalk, InPlaceComputeWritesOverItsOperand) {
  TileGraphBuilder builder = empty_builder(kTiles, 2);
  add_rows(builder, 0);
  add_rows(builder, 1);
  // As the planner emits a GELU in place: inputs [v, v], one window, output alias (0, 1).
  auto region = build_region(builder, std::vector{compute({TileKernelSpec::Gelu{}}, {0, 0}, {1}, 3, 1, {{0, 1}})}, false);
  ASSERT_TRUE(region.has_value()) << text(region.error());
  ASSERT_EQ(builder.kernel_runs.size(), kTiles);
  // The input is listed twice but has one window, so the kernel reads one operand. The second
  // listing is only the target of the alias.
  for (const lg::KernelRun& run : builder.kernel_runs) EXPECT_EQ(run.operands.size(), 1u);
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    // The result's shard on each tile is redefined as a writable alias of the input's shard on
    // that same tile, which is how the kernel comes to write over its operand.
    EXPECT_EQ(builder.values[builder.blocks[1][t].index].definition,
              (lg::ShardDefinition{lg::ShardDefinition::WritableAlias{builder.blocks[0][t]}}));
  }
}

TEST(RegionWalk, UnmatchedAliasAndOperatorsAreInvalidPlans) {
  TileGraphBuilder builder = empty_builder(kTiles, 3);
  add_rows(builder, 0);
  add_rows(builder, 1);
  // An operand of other extents than the output.
  const layout::TensorType small = f16_rows({kTiles, kColumns});
  // Tile t holds the single row t of this value, while the output has four rows per tile, so the
  // output cannot be laid over it.
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    add_value_shard(builder, 2, small, extents({{t, t + 1u, t + 1u}, {0, kColumns, kColumns}}), t);
  }
  // The failure names the step that failed: its graph operation and result.
  MidOperation gelu = compute({TileKernelSpec::Gelu{}}, {2}, {1}, 3, 1, {{0, 0}});
  // This replaces the source 3 given above, and the expected error names 4.
  gelu.source = zur_codegen::graph::OperationId{4};
  auto unmatched = build_region(builder, std::vector{gelu}, false);
  ASSERT_FALSE(unmatched.has_value());
  // The tile stays unset because the mismatch is reported for the operation as a whole.
  EXPECT_EQ(unmatched.error(), (ExpansionError{ExpansionError::InvalidOperatorPlan{
                                   .operation = zur_codegen::graph::OperationId{4}, .value = MidValueId{1}, .tile = std::nullopt}}));

  // An operation that is still an operator has no expansion. It has no source either, so the error
  // can identify it only by its result.
  MidOperation op{.source = {}, .inputs = {MidValueId{0}}, .results = {MidValueId{1}}, .kind = {mid::OperatorOperation{}}};
  auto operator_op = build_region(builder, std::vector{op}, false);
  ASSERT_FALSE(operator_op.has_value());
  EXPECT_EQ(operator_op.error(), (ExpansionError{ExpansionError::InvalidOperatorPlan{
                                     .operation = std::nullopt, .value = MidValueId{1}, .tile = std::nullopt}}));
}

TEST(RegionWalk, LogsEverySuccessfulStepAndASingleOperationsFailure) {
  TileGraphBuilder builder = empty_builder(kTiles, 4);
  // The builder has room for four values but only 0 to 2 get shards, which makes the second
  // operation fail while the first succeeds.
  for (std::uint32_t v = 0; v < 3; ++v) add_rows(builder, v);
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  // The sink is static and keeps its text between runs of the test, so it is emptied before use.
  sink.str("");
  zur_common::log::install(
      {*zur_common::log::Filter::parse("zur_codegen::low::expand=debug"), zur_common::log::Format::Json}, &sink);
  // Value 3 has no shards.
  auto region = build_region(builder, std::vector{gelu(0, 1, 4), gelu(1, 3, 4)}, true);
  // Logging is switched back before the first assertion, because a failed ASSERT leaves the test
  // at once and would keep the sink installed.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(region.error(), (ExpansionError{ExpansionError::UnknownValue{MidValueId{3}}}));

  std::vector<zur_common::testing::JsonValue> events;
  std::istringstream lines(sink.str());
  for (std::string line; std::getline(lines, line);) events.push_back(zur_common::testing::JsonValue::parse(line));
  // One line reports the finished first operation and one the failed second. Both come from graph
  // operation 4, so sharing a source does not merge them: the second reads value 1, which the
  // first writes.
  ASSERT_EQ(events.size(), 2u) << sink.str();
  const std::string text = sink.str();
  EXPECT_NE(events[0].dump().find("lowered mid operation to tile work"), std::string::npos);
  EXPECT_NE(events[1].dump().find("failed to lower mid operation to tile work"), std::string::npos);
  EXPECT_NE(events[1].dump().find("UnknownValue"), std::string::npos);
}

// Value `value` as add_rows lays it out, but with tile t holding the rows of tile kTiles - 1 - t.
void add_swapped_rows(TileGraphBuilder& builder, std::uint32_t value) {
  const layout::TensorType type = tensor(storage_test::f16(), storage_test::row_major(), {kRows * kTiles, kColumns});
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    // Rows 0 to 4 go to tile 1 and rows 4 to 8 to tile 0. Copying from an add_rows value into this
    // one therefore has to move every row to the other tile, which forces an exchange.
    add_value_shard(builder, value, type, extents({{t * kRows, (t + 1) * kRows, (t + 1) * kRows}, {0, kColumns, kColumns}}),
                    static_cast<std::uint16_t>(kTiles - 1 - t));
  }
}

MidOperation copy_of(std::uint32_t input, std::uint32_t result, std::uint32_t from) {
  return MidOperation{.source = source(from), .inputs = {MidValueId{input}}, .results = {MidValueId{result}},
                      .kind = {Primitive{Primitive::Copy{}}}};
}

// What one expansion of two copies left behind: the number of logged steps, of checkpoints and of
// exchange phases. Together they show whether the copies were merged.
struct CopyStep {
  std::size_t events = 0;
  std::size_t checkpoints = 0;
  // The values each exchange phase of the region delivers into, in phase order.
  std::vector<std::set<std::uint32_t>> phases;
};

CopyStep two_copies(std::uint32_t first_source, std::uint32_t second_source) {
  TileGraphBuilder builder = empty_builder(kTiles, 4);
  // Each value gets a storage group of its own, so no two of the four values share one.
  for (std::uint32_t v = 0; v < 4; ++v) builder.storage_groups[v] = v;
  add_rows(builder, 0);
  add_rows(builder, 1);
  add_swapped_rows(builder, 2);
  add_swapped_rows(builder, 3);
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  sink.str("");
  zur_common::log::install(
      {*zur_common::log::Filter::parse("zur_codegen::low::expand=debug"), zur_common::log::Format::Json}, &sink);
  // The copies 0 to 2 and 1 to 3 have no value in common, so nothing but their sources decides
  // whether they form one step.
  auto region = build_region(builder, std::vector{copy_of(0, 2, first_source), copy_of(1, 3, second_source)}, true);
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  EXPECT_TRUE(region.has_value()) << text(region.error());
  // The expectation above does not end the function, so this return keeps the code below from
  // reading a region that does not exist. The empty result then fails the caller's comparisons.
  if (!region) return {};

  CopyStep step;
  std::istringstream lines(sink.str());
  for (std::string line; std::getline(lines, line);) {
    // Only successful steps are counted; other debug lines of the same log target are passed over.
    if (line.find("lowered mid operation to tile work") != std::string::npos) ++step.events;
  }
  step.checkpoints = checkpoints(*region).size();
  for (const lg::BlockOperation& op : region->operations) {
    const auto* exchange = std::get_if<lg::BlockOperation::Exchange>(&op.value);
    if (exchange == nullptr) continue;
    // A set is used because both tiles receive a part of the same value, which should count once.
    std::set<std::uint32_t> delivered;
    for (const lg::LogicalExchange& transfer : builder.exchange_phases.at(exchange->phase.index).exchanges) {
      for (const lg::ShardView& destination : transfer.destinations) {
        for (std::uint32_t v = 0; v < 4; ++v) {
          // Transfers name shards and not values, so the value is found by searching each value's
          // list of blocks for the destination.
          if (std::ranges::find(builder.blocks[v], destination.shard) != builder.blocks[v].end()) delivered.insert(v);
        }
      }
    }
    step.phases.push_back(std::move(delivered));
  }
  return step;
}

TEST(RegionWalk, IndependentCopiesOfOneGraphOperationAreOneStep) {
  const CopyStep together = two_copies(7, 7);
  EXPECT_EQ(together.events, 1u);
  EXPECT_EQ(together.checkpoints, 1u);
  // One phase delivers into both results, so the two copies share a single exchange instead of
  // running one after the other.
  EXPECT_EQ(together.phases, (std::vector<std::set<std::uint32_t>>{{2, 3}}));

  // Copies of two graph operations stay two steps, each with its own phase.
  const CopyStep apart = two_copies(7, 8);
  EXPECT_EQ(apart.events, 2u);
  EXPECT_EQ(apart.checkpoints, 2u);
  EXPECT_EQ(apart.phases, (std::vector<std::set<std::uint32_t>>{{2}, {3}}));
}

// -------------------------------------------------------------------- repeats

MidOperation repeat_of(std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> results, std::size_t carried,
                       std::size_t invariant, std::vector<std::vector<std::uint32_t>> iterated, std::uint32_t count,
                       std::vector<std::uint32_t> arguments, std::vector<MidOperation> body,
                       std::vector<std::uint32_t> yields) {
  const auto ids = [](const std::vector<std::uint32_t>& values) {
    std::vector<MidValueId> out;
    for (const std::uint32_t v : values) out.push_back(MidValueId{v});
    return out;
  };
  mid::MidRepeat repeat;
  repeat.count = count;
  // These two are counts that divide up `inputs`. Iterated values are not part of `inputs`; they
  // come as separate lists with one value per iteration.
  repeat.carried_inputs = carried;
  repeat.invariant_inputs = invariant;
  for (const auto& values : iterated) repeat.iterated_inputs.push_back(ids(values));
  repeat.body.arguments = ids(arguments);
  repeat.body.operations = std::move(body);
  repeat.body.yields = ids(yields);
  // Every repeat built here comes from graph operation 9.
  return MidOperation{.source = source(9), .inputs = ids(inputs), .results = ids(results), .kind = {std::move(repeat)}};
}

const lg::BlockRepeat& only_repeat(const lg::BlockRegion& region) {
  // Reads the first operation and throws if the region is empty or starts with something else. The
  // reference points into the region's repeat, so the region must outlive its use.
  return *std::get<lg::BlockOperation::Repeat>(region.operations.at(0).value).repeat;
}

TEST(Repeats, CarriedYieldThatIsItsArgumentBindsEveryTile) {
  // 0: initial, 1: result, 2: argument (= yield).
  TileGraphBuilder builder = empty_builder(kTiles, 3);
  for (std::uint32_t v = 0; v < 3; ++v) add_rows(builder, v);
  // The body is empty and yields its own argument, so the value passes through all three
  // iterations unchanged.
  auto region = build_region(builder, std::vector{repeat_of({0}, {1}, 1, 0, {}, 3, {2}, {}, {2})}, false);
  ASSERT_TRUE(region.has_value()) << text(region.error());
  const lg::BlockRepeat& repeat = only_repeat(*region);
  EXPECT_EQ(repeat.count, 3u);
  ASSERT_EQ(repeat.bindings.size(), kTiles);
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    const lg::BlockValueId initial = builder.blocks[0][t];
    ASSERT_EQ(repeat.bindings[t].carried.size(), 1u);
    // The order is initial, argument, yield, result. Argument and yield are both value 2, so the
    // same block appears twice.
    EXPECT_EQ(repeat.bindings[t].carried[0],
              (lg::RepeatCarried{initial, builder.blocks[2][t], builder.blocks[2][t], builder.blocks[1][t]}));
    // The argument and the result both alias the initial block, so the value stays in one place
    // from before the first iteration until after the last.
    EXPECT_EQ(builder.values[builder.blocks[2][t].index].definition, (lg::ShardDefinition{lg::ShardDefinition::Alias{initial}}));
    EXPECT_EQ(builder.values[builder.blocks[1][t].index].definition, (lg::ShardDefinition{lg::ShardDefinition::Alias{initial}}));
  }
}

TEST(Repeats, InPlaceCheck) {
  const MidValueId arg{2};
  // The new value written over the argument by an operator that may alias it.
  mid::OperatorOperation aliasing;
  // Output 0 may share storage with input 0, which is the body argument in the operation below.
  aliasing.plan.requirements.output_aliasing = {mid::op::OutputAliasing::MayAliasInputs{{0}}};
  MidOperation in_place{.source = {}, .inputs = {arg}, .results = {MidValueId{3}}, .kind = {aliasing}};
  EXPECT_TRUE(zur_codegen::low::expand::repeat::value_can_alias(MidValueId{3}, arg, std::vector{in_place}));
  // A value that is the argument itself needs no operation to allow the alias, so an empty body is
  // enough.
  EXPECT_TRUE(zur_codegen::low::expand::repeat::value_can_alias(arg, arg, {}));

  // A fresh value while a later operation still reads the old one.
  TileGraphBuilder builder = empty_builder(kTiles, 5);
  for (std::uint32_t v = 0; v < 5; ++v) add_rows(builder, v);
  auto region = build_region(
      builder, std::vector{repeat_of({0}, {1}, 1, 0, {}, 2, {2}, {gelu(2, 3), gelu(2, 4)}, {3})}, false);
  // Value 3 would have to be written over value 2, but the second GELU still needs value 2 to
  // compute value 4. The 0 in the error is the position among the carried values, not a value
  // number.
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(region.error(), (ExpansionError{ExpansionError::RepeatRequiresInPlace{0}}));
  EXPECT_EQ(region.error().message(), "repeat carried value 0 cannot alias its body argument");
}

TEST(Repeats, IteratedBlocksAndStructure) {
  // 0, 1: per-iteration values; 2: argument.
  TileGraphBuilder builder = empty_builder(kTiles, 4);
  for (std::uint32_t v = 0; v < 3; ++v) add_rows(builder, v);
  // One iterated input takes value 0 in the first iteration and value 1 in the second, so its list
  // must be as long as the count of 2.
  auto region = build_region(builder, std::vector{repeat_of({}, {}, 0, 0, {{0, 1}}, 2, {2}, {}, {})}, false);
  ASSERT_TRUE(region.has_value()) << text(region.error());
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    const auto& iterated = only_repeat(*region).bindings[t].iterated;
    ASSERT_EQ(iterated.size(), 1u);
    EXPECT_EQ(iterated[0].blocks, (std::vector{builder.blocks[0][t], builder.blocks[1][t]}));
    // The stride is in bytes: 4 rows of 8 columns at 2 bytes per f16 element give 64.
    EXPECT_EQ(iterated[0].stride, kRows * kColumns * 2);
  }

  // One value for two iterations leaves the second without a block, so the repeat itself is
  // rejected.
  auto short_list = build_region(builder, std::vector{repeat_of({}, {}, 0, 0, {{0}}, 2, {2}, {}, {})}, false);
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error(), ExpansionError{ExpansionError::InvalidRepeat{}});

  // The second iteration's blocks hold the same elements in twice the bytes.
  TileGraphBuilder uneven = empty_builder(kTiles, 4);
  add_rows(uneven, 0);
  // An f32 block takes 4 * 8 * 4 = 128 bytes against 64 for the f16 one, so no single stride can
  // step through both.
  add_rows(uneven, 1, storage_test::f32());
  add_rows(uneven, 2);
  auto different = build_region(uneven, std::vector{repeat_of({}, {}, 0, 0, {{0, 1}}, 2, {2}, {}, {})}, false);
  ASSERT_FALSE(different.has_value());
  EXPECT_EQ(different.error(), (ExpansionError{ExpansionError::InvalidIteratedBlocks{0}}));
  EXPECT_EQ(different.error().message(), "repeat iterated input 0 cannot be represented as equal contiguous blocks");
}

TEST(Repeats, TileWithoutArgumentsGetsAnEmptyBinding) {
  TileGraphBuilder builder = empty_builder(kTiles, 3);
  const layout::TensorType type = f16_rows({kRows, kColumns});
  // All three values live on tile 0 alone, which leaves tile 1 outside the repeat's data.
  for (std::uint32_t v = 0; v < 3; ++v) add_value_shard(builder, v, type, whole({kRows, kColumns}), 0);
  auto region = build_region(builder, std::vector{repeat_of({0}, {1}, 1, 0, {}, 2, {2}, {}, {2})}, false);
  ASSERT_TRUE(region.has_value()) << text(region.error());
  const auto& bindings = only_repeat(*region).bindings;
  // Bindings are indexed by tile, so tile 1 must have one even without data. It is empty except
  // for its tile number.
  ASSERT_EQ(bindings.size(), kTiles);
  EXPECT_EQ(bindings[1], (lg::BlockRepeatBinding{{}, {}, {}, 1}));
  EXPECT_EQ(bindings[0].carried.size(), 1u);
}

TEST(Repeats, GemmFirstOperandNeedsAlignmentAndTail) {
  using zur_codegen::low::expand::repeat::body_storage_requirement;
  using zur_codegen::low::expand::repeat::StorageRequirement;
  const TileKernelSpec gemm{TileKernelSpec::Gemm{storage_test::f16()}};
  const std::vector body{compute(gemm, {2, 3}, {4})};
  // The first number is the alignment and the second the tail. Value 2 is the first operand of the
  // Gemm and needs both.
  EXPECT_EQ(body_storage_requirement(MidValueId{2}, body), (StorageRequirement{32, 16}));
  // The second operand needs the same alignment but no tail, so the position within the operation
  // matters, not just its kernel.
  EXPECT_EQ(body_storage_requirement(MidValueId{3}, body), (StorageRequirement{32, 0}));
  // No operation in the body uses value 5, so it gets the base requirement of alignment 8 and no
  // tail.
  EXPECT_EQ(body_storage_requirement(MidValueId{5}, body), (StorageRequirement{8, 0}));
}

}  // namespace

}  // namespace low_region_expansion_test
