/*
 * Checks cycle and memory estimates of small hand-built programs against numbers worked out by
 * hand. analyze_observed reports to a Recorder, first the values in id order and then the steps
 * with the storage live at each, while plain analyze serves where only the result matters. Cycles
 * add up over steps and repeat counts; memory is a peak over steps. Sizes follow from shape,
 * element type, layout and copy count, so the tests edit those fields and read the effect in the
 * recorded usage.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace estimate_analyze_test {

namespace {

using namespace estimate_test;
using zur_codegen::estimate::memory::MemoryPeaks;
using zur_codegen::estimate::memory::MemoryUsage;
using zur_codegen::estimate::mid::analyze;
using zur_codegen::estimate::mid::analyze_observed;
using zur_codegen::estimate::mid::operation_cost;
using zur_codegen::estimate::mid::ProgramEstimate;
using zur_codegen::estimate::mid::ValueCopies;
using zur_codegen::graph::GraphInputKind;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidValue;
using zur_codegen::mid::op::ReductionStaging;
using zur_codegen::mid::op::TileKernelSpec;

// Remembers what an analysis reported, in order.
struct Recorder {
  // `bytes` includes the copies: a 64-byte value with `copies` 3 records 192.
  struct Value {
    std::uint32_t id;
    std::size_t root;
    std::uint64_t shard_bytes, aligned_bytes, bytes;
    std::uint32_t copies;
  };
  // `live` has one flag per value id and `tile_usage` one entry per tile; `usage` is the entry of
  // the busiest tile.
  struct Step {
    std::size_t index;
    std::uint64_t execution_count;
    std::vector<bool> live;
    MemoryUsage usage;
    std::vector<MemoryUsage> tile_usage;
  };
  std::vector<std::string> events;
  std::vector<Value> values;
  std::vector<Step> steps;

  void value(const MidValue& value, std::size_t root, std::uint64_t shard_bytes, std::uint64_t aligned_bytes,
             std::uint32_t copies, std::uint64_t bytes, std::span<const std::uint64_t>,
             std::span<const std::uint64_t>) {
    events.push_back("value " + std::to_string(value.id.index));
    values.push_back({value.id.index, root, shard_bytes, aligned_bytes, bytes, copies});
  }
  // Two usages of the same type stand side by side and only the second is recorded, so swapping
  // them would still compile but store the wrong one.
  void step(std::size_t index, const MidOperation&, std::uint64_t execution_count, std::span<const bool> live,
            MemoryUsage, MemoryUsage usage, std::span<const MemoryUsage> tile_usage,
            std::span<const MemoryUsage>) {
    events.push_back("step " + std::to_string(index));
    // Spans do not own their elements, so the contents are copied to stay readable after the
    // analysis has returned.
    steps.push_back({index, execution_count, {live.begin(), live.end()}, usage, {tile_usage.begin(), tile_usage.end()}});
  }
};

// Has no entries, and a value without an entry counts as one copy.
const ValueCopies kOnce;

// Bytes are per tile: 4 elements over 4 tiles leave one F32, or 4 bytes, and 8 over 2 tiles leave
// four, or 16 bytes. Values are reported although no step uses them, but they add nothing to the
// estimate.
TEST(Analyze, ProgramWithoutStepsIsAllZerosAndReportsEveryValue) {
  ProgramBuilder b(4);
  b.input(tensor({4}, f32(), rows_over(4)), GraphInputKind::Host);
  b.value(tensor({8}, f32(), rows_over(2)));
  Recorder recorder;
  EXPECT_EQ(analyze_observed(b.program, kOnce, recorder), ProgramEstimate{});
  EXPECT_EQ(analyze(b.program, kOnce), ProgramEstimate{});
  ASSERT_EQ(recorder.events, (std::vector<std::string>{"value 0", "value 1"}));
  EXPECT_EQ(recorder.values[0].bytes, 4u);
  EXPECT_EQ(recorder.values[1].bytes, 16u);

  // Whatever the values hold: one that does not resolve ends the reports, not the zeros.
  b.input(tensor({4}, f32(), make_layout(row_major_order(), 3, {cut(from_start(0), 2)})), GraphInputKind::Host);
  // Has the same type as value 0, which was reported, so its absence below shows that the reports
  // stop at the first value that fails.
  b.value(tensor({4}, f32(), rows_over(4)));
  Recorder broken;
  EXPECT_EQ(analyze_observed(b.program, kOnce, broken), ProgramEstimate{});
  EXPECT_EQ(analyze(b.program, kOnce), ProgramEstimate{});
  EXPECT_EQ(broken.events, (std::vector<std::string>{"value 0", "value 1"}));
}

// A host input nobody reads, a parameter copied twice; 64 bytes each on one tile.
struct CopyChain {
  // Ids follow the order of creation: host 0, parameter 1, middle 2, last 3. The tests index
  // `live` and the recorded values by these numbers.
  ProgramBuilder b{1};
  zur_codegen::mid::MidValueId host, parameter, middle, last;
  CopyChain() {
    host = b.input(tensor({16}, f32(), single_tile()), GraphInputKind::Host);
    parameter = b.input(tensor({16}, f32(), single_tile()), GraphInputKind::Parameter);
    middle = b.value(tensor({16}, f32(), single_tile()));
    last = b.value(tensor({16}, f32(), single_tile()));
    b.program.operations = {copy_of(parameter, middle), copy_of(middle, last)};
    b.program.outputs = {last};
  }
};

// Step 0 holds host, parameter and middle, step 1 holds parameter, middle and last: 3 × 64 = 192
// bytes both times. If the unread host input stayed, step 1 would reach 256.
TEST(Analyze, InputsLiveFromTheStartAndUnusedHostInputsLeaveAfterStepZero) {
  CopyChain chain;
  Recorder recorder;
  const auto estimate = analyze_observed(chain.b.program, kOnce, recorder);
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate, analyze(chain.b.program, kOnce));
  EXPECT_EQ(estimate->estimated_cycles, 2u * (8 + 288));
  EXPECT_EQ(estimate->estimated_exchange_cycles, 0u);
  EXPECT_EQ(estimate->peak_memory, (MemoryPeaks{192, 0, 192, 0, 64}));
  ASSERT_EQ(recorder.steps.size(), 2u);
  EXPECT_EQ(recorder.steps[0].live, (std::vector<bool>{true, true, true, false}));
  // The host input is gone, the parameter stays, the middle value is read once more.
  EXPECT_EQ(recorder.steps[1].live, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(recorder.steps[0].usage, (MemoryUsage{192, 0}));
  EXPECT_EQ(recorder.steps[1].usage, (MemoryUsage{192, 0}));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"value 0", "value 1", "value 2", "value 3", "step 0", "step 1"}));
}

// A count of 3 keeps the unread host input live through step 1, where it would otherwise be gone.
// Step 0 then holds 192 + 64 bytes and step 1 holds 192 + 64 + 64. The middle value is still
// flagged live but adds 0 bytes.
TEST(Analyze, CopyCountsMultiplyAndPinStorage) {
  CopyChain chain;
  Recorder recorder;
  const auto estimate = analyze_observed(chain.b.program, ValueCopies{{chain.host, 3}, {chain.middle, 0}}, recorder);
  ASSERT_TRUE(estimate);
  // Three copies of the host input stay; the middle value counts nothing.
  EXPECT_EQ(recorder.steps[1].live, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(recorder.steps[0].usage, (MemoryUsage{3 * 64 + 64, 0}));
  EXPECT_EQ(recorder.steps[1].usage, (MemoryUsage{3 * 64 + 64 + 64, 0}));
  EXPECT_EQ(recorder.values[0].bytes, 192u);
  EXPECT_EQ(recorder.values[0].copies, 3u);
  EXPECT_EQ(recorder.values[2].bytes, 0u);
  // The copies of a value count as one allocation, so the largest is 3 × 64 rather than 64.
  EXPECT_EQ(estimate->peak_memory.maximum_standard_allocation, 192u);
}

// The sum runs 3 × 10 = 30 times, which multiplies its cycles. Its exchange rows and its storage
// are those of a single run, because every run uses the same ones again.
TEST(Analyze, NestedRepeatsMultiplyCyclesButNotRowsOrMemory) {
  ProgramBuilder b(1);
  const auto partials = b.input(tensor({9, 48}, f32(), single_tile()), GraphInputKind::Parameter);
  const auto total = b.value(tensor({48}, f32(), single_tile()));
  const MidOperation sum = sum_of(partials, total, 0, {*ReductionStaging::Batched::create(3)});
  // Priced separately from the analysis, so the expectations below follow the cost model and check
  // only the multiplication.
  const auto one = operation_cost(sum, b.program.values);
  ASSERT_TRUE(one);
  b.program.operations = {repeat(3, {repeat(10, {sum})})};
  Recorder recorder;
  const auto estimate = analyze_observed(b.program, kOnce, recorder);
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->estimated_cycles, 30 * one->cycles);
  EXPECT_EQ(estimate->estimated_exchange_cycles, 30 * one->exchange_cycles);
  EXPECT_EQ(estimate->peak_memory.exchange_rows, one->exchange_rows);
  // The partials (1,728 bytes), the sum (192) and its scratch (960) of one execution.
  EXPECT_EQ(estimate->peak_memory.standard, 1728u + 192u + 960u);
  // Steps are reported from the inside out: the sum with 30 executions, the inner repeat with 3,
  // the outer one with 1.
  ASSERT_EQ(recorder.steps.size(), 3u);
  EXPECT_EQ(recorder.steps[0].execution_count, 30u);
  EXPECT_EQ(recorder.steps[1].execution_count, 3u);
  EXPECT_EQ(recorder.steps[2].execution_count, 1u);

  // A repeat that runs zero times costs no cycles, yet its body still counts fully towards the
  // memory peak.
  b.program.operations = {repeat(0, {sum})};
  const auto never = analyze(b.program, kOnce);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->estimated_cycles, 0u);
  EXPECT_EQ(never->peak_memory.standard, 1728u + 192u + 960u);
}

// The left operand holds 500 × 2 = 1000 bytes and is rounded up to one whole bank of its own
// memory class, 16384 or 32768 bytes. The right operand keeps its 1000 bytes. The result is in
// standard memory in both passes, so its bank size does not change.
TEST(Analyze, GemmOperandsTakeTheirTailAndWholeBanks) {
  for (MemoryClass memory_class : {MemoryClass::Zur21Standard, MemoryClass::Zur21Interleaved}) {
    ProgramBuilder b(1);
    const auto left = b.value(tensor({500}, f16(), single_tile(row_major_order(), memory_class)));
    const auto right = b.value(tensor({500}, f16(), single_tile()));
    const auto out = b.value(tensor({32}, f16(), single_tile()));
    b.program.operations = {compute({TileKernelSpec::Gemm{.multiply = f16(), .inner_block = 16, .output_columns = 16}},
                                    {left, right}, out)};
    Recorder recorder;
    ASSERT_TRUE(analyze_observed(b.program, kOnce, recorder));
    const std::uint64_t bank = memory_class == MemoryClass::Zur21Standard ? 16384 : 32768;
    EXPECT_EQ(recorder.values[0].shard_bytes, 1000u);
    EXPECT_EQ(recorder.values[0].aligned_bytes, bank);
    EXPECT_EQ(recorder.values[1].aligned_bytes, 1000u);
    // The result is rounded to a standard bank without a tail.
    EXPECT_EQ(recorder.values[2].aligned_bytes, 16384u);
  }
}

// The two tiles use different memory classes, so the recorded usage shows which tile was chosen
// even when the totals are equal.
TEST(Analyze, BusiestTileIsTheLastOfEqualTotals) {
  ProgramBuilder b(2);
  const auto standard = b.input(tensor({16}, f32(), single_tile()), GraphInputKind::Parameter);
  const auto interleaved = b.input(
      tensor({16}, f32(), single_tile(row_major_order(), MemoryClass::Zur21Interleaved)), GraphInputKind::Parameter);
  // Layouts made by single_tile() start on tile 0; the offset moves a value to another tile
  // without changing its size.
  b.program.values[interleaved.index].tile_offset = 1;
  const auto copy = b.value(tensor({16}, f32(), single_tile()));
  b.program.operations = {copy_of(standard, copy)};
  b.program.values[copy.index].tile_offset = 1;
  b.program.values[copy.index].tensor_type.format.layout.memory_class = MemoryClass::Zur21Interleaved;
  Recorder recorder;
  const auto estimate = analyze_observed(b.program, kOnce, recorder);
  ASSERT_TRUE(estimate);
  ASSERT_EQ(recorder.steps.size(), 1u);
  EXPECT_EQ(recorder.steps[0].tile_usage, (std::vector<MemoryUsage>{{64, 0}, {0, 128}}));
  EXPECT_EQ(recorder.steps[0].usage, (MemoryUsage{0, 128}));

  // Equal totals on both tiles: the later tile is the busiest.
  b.program.values[copy.index].tile_offset = 0;
  b.program.values[copy.index].tensor_type.format.layout.memory_class = MemoryClass::Zur21Standard;
  b.program.values[copy.index].tensor_type.shape = TensorShape{16};
  b.program.values[interleaved.index].tensor_type.shape = TensorShape{32};
  Recorder equal;
  ASSERT_TRUE(analyze_observed(b.program, kOnce, equal));
  EXPECT_EQ(equal.steps[0].tile_usage, (std::vector<MemoryUsage>{{128, 0}, {0, 128}}));
  EXPECT_EQ(equal.steps[0].usage, (MemoryUsage{0, 128}));
}

// Each case starts from the valid chain and spoils one thing, so the failure can be traced to that
// change.
TEST(Analyze, FailuresGiveNoResult) {
  CopyChain chain;
  // 2^33 F32 elements times 2^30 copies leaves 64 bits.
  chain.b.program.values[chain.host.index].tensor_type.shape = TensorShape{4294967295u, 2};
  EXPECT_FALSE(analyze(chain.b.program, ValueCopies{{chain.host, 1u << 30}}));

  CopyChain wide;
  wide.b.program.values[wide.middle.index].tensor_type.format.layout = rows_over(2);
  wide.b.program.values[wide.middle.index].tensor_type.shape = TensorShape{2, 8};
  EXPECT_FALSE(analyze(wide.b.program, kOnce));  // two tiles in a one-tile program

  CopyChain unpriced;
  // The step comes after two valid copies, so the observer receives their reports before the
  // analysis fails. Reports alone therefore do not mean that a result follows.
  unpriced.b.program.operations.push_back(
      operation({zur_codegen::mid::OperatorOperation{}}, {unpriced.last}, {unpriced.last}));
  Recorder recorder;
  EXPECT_FALSE(analyze_observed(unpriced.b.program, kOnce, recorder));
  // The observer heard every value and the two priced steps, nothing after.
  EXPECT_EQ(recorder.events.size(), 4u + 2u);

  CopyChain empty_iteration;
  auto loop = repeat(2, {});
  // One iterated input that lists no values.
  std::get<zur_codegen::mid::MidRepeat>(loop.kind.value).iterated_inputs = {{}};
  empty_iteration.b.program.operations.push_back(loop);
  EXPECT_FALSE(analyze(empty_iteration.b.program, kOnce));
}

}  // namespace

}  // namespace estimate_analyze_test
