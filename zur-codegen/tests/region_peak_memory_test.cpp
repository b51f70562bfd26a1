// Region peak memory: the single-tile bound returned while it stays within
// the planner's limits, the per-tile analysis one byte beyond them, and the
// failure value.

#include "zur-codegen/estimate/mid/region_peak_memory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "estimate_test_support.hpp"

namespace region_peak_memory_test {

namespace {

using namespace estimate_test;
namespace est = zur_codegen::estimate::mid;
namespace op = zur_codegen::mid::op;
using zur_codegen::estimate::memory::MemoryPeaks;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidOperationKind;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidRepeat;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::OperatorOperation;
using zur_codegen::mid::PipelineConfig;

// The largest value a byte count can hold; it marks a peak that could not be worked out.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Only the three peaks are saturated. The exchange rows and the largest allocation stay 0, so a
// comparison against this value checks those two as well.
const MemoryPeaks kFailure{.standard = kMax, .interleaved = kMax, .total = kMax, .exchange_rows = 0,
                           .maximum_standard_allocation = 0};

// `bytes` F8 elements on one layout tile, held on program tile `tile`.
struct Stored {
  // An F8 element takes one byte, so this number serves as the element count of the tensor too.
  std::uint32_t bytes;
  MemoryClass memory_class;
  std::uint16_t tile;
  // Multiplies the bytes of the value; 1 leaves it out of the copies map.
  std::uint32_t copies = 1;
};

// Every value is a region argument and a yield; one free step reads them all.
struct Region {
  ProgramBuilder b{2};
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;
  est::ValueCopies copies;

  // Turns the entries of `stored` into values in order, so arguments[i] belongs to stored[i]. The
  // tile of an entry becomes the tile offset of its value, which is how two values land on
  // different tiles.
  explicit Region(const std::vector<Stored>& stored) {
    for (const Stored& s : stored) {
      const MidValueId id = b.value(tensor({s.bytes}, f8(), single_tile(row_major_order(), s.memory_class)), s.tile);
      arguments.push_back(id);
      // Only counts other than 1 are entered, so the cases also rely on a value without an entry
      // counting once.
      if (s.copies != 1) copies[id] = s.copies;
    }
    // The repeat has an empty body and adds no values of its own. It is still needed: with no
    // operation at all the peaks come out as zero, as the last block of the failure test shows.
    // Naming the arguments as its inputs keeps them all in use at this one step.
    MidOperation step = repeat(1, {});
    step.inputs = arguments;
    operations.push_back(std::move(step));
  }

  // The arguments are passed a second time as the yields, so the values live from the start of the
  // region to its end and their sizes add up without any of them being freed.
  MemoryPeaks peaks(const PipelineConfig& config) const {
    return est::region_peak_memory_with_multiplicity(config, arguments, operations, arguments, b.program.values,
                                                     copies);
  }
};

// The budget is the only setting the cases vary; the rest of the configuration keeps its defaults
// for 2 tiles.
PipelineConfig config_with_budget(std::uint64_t budget) {
  PipelineConfig config(2);
  config.tile_memory_budget_bytes = budget;
  return config;
}

// Builds an expected result. The exchange rows are fixed at 0 because the region moves no data
// between tiles.
MemoryPeaks peaks(std::uint64_t standard, std::uint64_t interleaved, std::uint64_t total, std::uint64_t allocation) {
  return MemoryPeaks{.standard = standard, .interleaved = interleaved, .total = total, .exchange_rows = 0,
                     .maximum_standard_allocation = allocation};
}

// Three limits are crossed in turn: interleaved bytes, the largest standard allocation, and the
// total plus the reservation. For the last one, 300,000 + 237,808 = 537,808, and with 49,152 added
// that is exactly 586,960, so the sum is returned. One more byte switches to the exact analysis,
// which reports the fuller tile alone, 300,000.
TEST(RegionPeakMemory, ReturnsTheBoundWithinTheLimitsAndTheExactFigureBeyond) {
  constexpr auto S = MemoryClass::Zur21Standard;
  constexpr auto I = MemoryClass::Zur21Interleaved;
  // The values sit on different tiles: the bound adds their largest shards,
  // the exact analysis sees each tile alone. Reservation 49,152 throughout.
  struct Case {
    const char* name;
    // The limit on the total is the smaller of this budget and 586,960: a budget of 1,000,000
    // changes nothing, while 400,000 takes over.
    std::uint64_t budget;
    std::vector<Stored> values;
    MemoryPeaks expected;
  };
  // In each pair of cases the second adds one byte to one value. In the first pair the total with
  // the reservation is only 474,032, so the interleaved limit alone decides. With the lower
  // budget, 350,848 + 49,152 = 400,000 still fits and 350,849 does not. In the last case 3 copies
  // of 1,000 bytes count as one allocation of 3,000.
  const std::vector<Case> cases{
      {"interleaved at 424,880", 586'960, {{212'440, I, 0}, {212'440, I, 1}}, peaks(0, 424'880, 424'880, 0)},
      {"interleaved one byte above", 586'960, {{212'440, I, 0}, {212'441, I, 1}}, peaks(0, 212'441, 212'441, 0)},
      {"standard allocation at 424,880", 586'960, {{424'880, S, 0}, {100, S, 1}},
       peaks(424'980, 0, 424'980, 424'880)},
      {"standard allocation one byte above", 586'960, {{424'881, S, 0}, {100, S, 1}},
       peaks(424'881, 0, 424'881, 424'881)},
      {"total plus reservation at 586,960", 586'960, {{300'000, S, 0}, {237'808, S, 1}},
       peaks(537'808, 0, 537'808, 300'000)},
      {"total plus reservation one byte above", 586'960, {{300'000, S, 0}, {237'809, S, 1}},
       peaks(300'000, 0, 300'000, 300'000)},
      {"a budget above 586,960 still stops there", 1'000'000, {{300'000, S, 0}, {237'809, S, 1}},
       peaks(300'000, 0, 300'000, 300'000)},
      {"a lower budget is the limit", 400'000, {{200'000, S, 0}, {150'848, S, 1}},
       peaks(350'848, 0, 350'848, 200'000)},
      {"a lower budget, one byte above", 400'000, {{200'000, S, 0}, {150'849, S, 1}},
       peaks(200'000, 0, 200'000, 200'000)},
      {"copies multiply a value's bytes", 586'960, {{1'000, S, 0, 3}, {500, I, 1}}, peaks(3'000, 500, 3'500, 3'000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Region(c.values).peaks(config_with_budget(c.budget)), c.expected) << c.name;
  }
}

// A deferred output is optional here because only the ResolvedRegion test needs one; the failure
// test uses the plain plan.
op::OperatorPlan gelu_plan(std::optional<op::DeferredOutputPlan> deferred = std::nullopt) {
  return op::OperatorPlan{.op = op::MidOperator{op::MidOperator::Gelu{}},
                          .dispatch = op::OperatorDispatch{op::OperatorDispatch::Pointwise{
                              op::TileKernelSpec{op::TileKernelSpec::Gelu{}}}},
                          .requirements = {},
                          .deferred_output = std::move(deferred)};
}

// The implementation is left null, so the step can only be resolved through the implementer handed
// to the function under test.
MidOperation planned(op::OperatorPlan plan, std::vector<MidValueId> inputs, std::vector<MidValueId> results) {
  return operation(MidOperationKind{OperatorOperation{std::move(plan), {}, nullptr}}, std::move(inputs),
                   std::move(results));
}

// A one-kernel implementation of a single-input operator.
zur_codegen::mid::implementation::Implementer one_kernel() {
  // Builds the program from the types it is asked for, so it fits whatever operator calls it,
  // provided there is at least one input: inputs[0] is read without a check.
  return [](const op::OperatorPlan&, std::span<const TensorType> inputs, const TensorType& output) {
    ProgramBuilder b(2);
    const MidValueId x = b.input(inputs[0], zur_codegen::graph::GraphInputKind::Host);
    const MidValueId y = b.value(output);
    b.program.operations.push_back(compute(op::TileKernelSpec{op::TileKernelSpec::Gelu{}}, {x}, y));
    b.program.outputs = {y};
    return std::make_shared<const MidProgram>(std::move(b.program));
  };
}

TEST(RegionPeakMemory, GivesTheFailureValueWhenPeaksCannotBeDetermined) {
  const PipelineConfig config(2);
  {
    // A value spread over more tiles than the program has.
    ProgramBuilder b(2);
    // The rows are cut over 4 tiles while the program has 2, so the value cannot be placed.
    const MidValueId wide = b.value(tensor({4, 8}, f16(), rows_over(4)));
    const std::vector<MidValueId> arguments{wide};
    std::vector<MidOperation> operations{repeat(1, {})};
    operations[0].inputs = arguments;
    EXPECT_EQ(est::region_peak_memory_with_multiplicity(config, arguments, operations, {}, b.program.values, {}),
              kFailure);
  }
  {
    // An operator without an implementation.
    ProgramBuilder b(2);
    const MidValueId x = b.value(tensor({8}, f16(), single_tile()));
    const MidValueId y = b.value(tensor({8}, f16(), single_tile()));
    const std::vector<MidValueId> arguments{x};
    const std::vector<MidValueId> yields{y};
    const std::vector<MidOperation> operations{planned(gelu_plan(), {x}, {y})};
    // Answers with an empty pointer, which is how an implementer says that it has no
    // implementation.
    const auto none = [](const op::OperatorPlan&, std::span<const TensorType>, const TensorType&) {
      return std::shared_ptr<const MidProgram>();
    };
    EXPECT_EQ(est::region_peak_memory_with_multiplicity(config, arguments, operations, yields, b.program.values, {},
                                                        none),
              kFailure);
    // The same region asked for directly gives an empty result, where the peak function above
    // gives the failure value.
    EXPECT_FALSE(est::resolved_region(2, arguments, operations, yields, b.program.values, none));
  }
  {
    // Nothing runs: nothing is counted.
    ProgramBuilder b(2);
    const MidValueId x = b.value(tensor({8}, f16(), single_tile()));
    const std::vector<MidValueId> arguments{x};
    // Without operations the result is all zeros, even though x is both an argument and a yield.
    // An empty region is therefore distinct from a failed one.
    EXPECT_EQ(est::region_peak_memory_with_multiplicity(config, arguments, {}, arguments, b.program.values, {}),
              MemoryPeaks{});
  }
}

// A yielded value whose computation is deferred still depends on the operand it will be computed
// from, so that operand has to outlive the region. The test has one deferred output that is
// yielded and one that is not, to show that only the first keeps its source.
TEST(ResolvedRegion, KeepsTheSourceOfAYieldedDeferredOutput) {
  ProgramBuilder b(2);
  const MidValueId x = b.value(tensor({8}, f16(), single_tile()));
  const MidValueId y = b.value(tensor({8}, f16(), single_tile()));
  const MidValueId z = b.value(tensor({8}, f16(), single_tile()));
  const MidValueId w = b.value(tensor({8}, f16(), single_tile()));
  // source_input is a position in the operator's own input list: 0 means x for the first operator
  // and z for the second.
  const op::DeferredOutputPlan deferred{.source_input = 0, .transform = {}, .unfused_cycles = 0,
                                        .unfused_exchange_cycles = 0};
  // x -> y deferred and yielded; z -> w deferred but not yielded.
  const std::vector<MidOperation> operations{planned(gelu_plan(deferred), {x}, {y}),
                                             planned(gelu_plan(deferred), {z}, {w})};
  const std::vector<MidValueId> arguments{x, z};
  const std::vector<MidValueId> yields{y};

  const auto program = est::resolved_region(2, arguments, operations, yields, b.program.values, one_kernel());
  ASSERT_TRUE(program);
  EXPECT_EQ(program->tile_count, 2);
  // The yield comes first and its source x is appended. z is missing because w, computed from it,
  // is not yielded.
  EXPECT_EQ(program->outputs, (std::vector<MidValueId>{y, x}));
  ASSERT_EQ(program->inputs.size(), 2u);
  EXPECT_EQ(program->inputs[1].value, z);
  // The region arguments become program inputs in their given order, with an empty name and the
  // Host kind.
  EXPECT_EQ(program->inputs[1].name, "");
  EXPECT_EQ(program->inputs[1].kind, zur_codegen::graph::GraphInputKind::Host);
  // The implementation has one kernel, so two operators become two steps, and the loop below
  // checks that no operator is left unresolved.
  ASSERT_EQ(program->operations.size(), 2u);
  for (const MidOperation& step : program->operations) {
    EXPECT_TRUE(std::holds_alternative<zur_codegen::mid::primitive::Primitive>(step.kind.value));
  }
}

}  // namespace

}  // namespace region_peak_memory_test
