/*
 * Builds small programs by hand, runs three rewrites on them and compares operations, layouts and
 * tile offsets with values worked out in advance. A rewrite returns an optional program that is
 * empty when nothing qualifies, so the refusal tests look only at whether a value came back. Value
 * ids follow the order of the builder's value calls, and the expected step strings depend on that
 * order. The two fixtures collect values first; their run stores the operations in the program
 * just before the rewrite.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/mid/disjoint_copy_sources.hpp"
#include "zur-codegen/mid/overlapped_reductions.hpp"
#include "zur-codegen/mid/packing.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-codegen/tests/fusion_test_support.hpp"
#include "zur-common/debug.hpp"

namespace rewrites_test {

namespace {

using namespace estimate_test;
using fusion_test::steps;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::op::ReductionStaging;
using zur_codegen::mid::op::TileKernelSpec;
namespace prim = zur_codegen::mid::primitive;
using Strings = std::vector<std::string>;

// A row-major F16 [1000, 64] tensor packed by one copy into block-major
// {row_block, column_block} storage with `row_partitions` row partitions of
// 128 rows (and optionally two column partitions).
MidProgram packing_program(std::uint16_t program_tiles, std::uint16_t column_block, std::uint16_t row_partitions,
                           bool column_partitions = false) {
  ProgramBuilder b(program_tiles);
  const MidValueId s = b.value(tensor({1000, 64}, f16(), rows_over(8)));
  std::vector<AxisTiling> axes;
  if (column_partitions) axes.push_back(cut(from_end(1), 2, 16, std::nullopt, Padding::Zero));
  axes.push_back(cut(from_end(2), row_partitions, 128, std::nullopt, Padding::Zero));
  const auto tiles = static_cast<std::uint16_t>(row_partitions * (column_partitions ? 2 : 1));
  // The destination's tile offset of 3 has to reappear on the values that the rewrite adds.
  const MidValueId d = b.value(tensor({1000, 64}, f16(), make_layout(block_matrix(128, column_block), tiles, axes)), 3);
  b.program.operations = {copy_of(s, d)};
  b.program.outputs = {d};
  return std::move(b.program);
}

TEST(DistributedPacking, RowBlocksSpreadOverMoreTiles) {
  const MidProgram program = packing_program(64, 16, 8);
  const auto packed = zur_codegen::mid::packing::with_distributed_packing(program, 32);
  ASSERT_TRUE(packed.has_value());
  // Values 0 and 1 are the source and destination; the rewrite appends 2 and 3. The Rearrange text
  // is built from the result's own layouts, so this checks the chain of steps, and the layouts are
  // checked separately below.
  EXPECT_EQ(
      steps(packed->operations),
      (Strings{"Copy [0] -> [2]",
               "Rearrange { from: " + zur_common::debug_string(packed->values[2].tensor_type.format.layout) +
                   ", to: " + zur_common::debug_string(packed->values[3].tensor_type.format.layout) + " } [2] -> [3]",
               "Copy [3] -> [1]"}));
  // ceil(1,000 / 32) = 32 row partitions of 32 rows: 32 tiles, more than the 8 of the destination.
  const AxisTiling rows{.axis = from_start(0),
                        .partitions = 32,
                        .padding_groups = 1,
                        .block_size = 32,
                        .padding_multiple = 32,
                        .shard_padding_multiple = 1,
                        .padding = Padding::Zero,
                        .tile_stride = 1};
  // Both added values share this row tiling. Value 2 is still row-major and value 3 is in 32 x 16
  // blocks, so the Rearrange changes the element order without changing which rows a tile holds.
  const Layout staging = make_layout(row_major_order(), 32, {rows});
  EXPECT_EQ(packed->values[2].tensor_type, tensor({1000, 64}, f16(), staging));
  EXPECT_EQ(packed->values[3].tensor_type, tensor({1000, 64}, f16(), make_layout(block_matrix(32, 16), 32, {rows})));
  for (const std::size_t id : {2, 3}) {
    EXPECT_EQ(packed->values[id].tile_offset, 3);
    EXPECT_EQ(packed->values[id].storage_group, (MidValueId{static_cast<std::uint32_t>(id)}));
  }
  const auto& last = std::get<prim::Primitive::Copy>(std::get<prim::Primitive>(packed->operations[2].kind.value).value);
  EXPECT_TRUE(last.reuse_local);
  EXPECT_EQ(last.mapping, prim::CoordinateMapping{});
  // The stored estimates must describe the rewritten program, so a fresh analysis of it has to
  // give the same numbers.
  const auto estimate = zur_codegen::estimate::mid::analyze(*packed, {});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(packed->estimated_cycles, estimate->estimated_cycles);
  EXPECT_EQ(packed->peak_memory, estimate->peak_memory);
}

// Cutting 1,000 rows by 32 gives 32 row partitions; times the 2 column partitions that are kept,
// this makes 64 tiles, exactly what the program has. Columns come first with stride 1, so rows
// step by 2 to leave room for both column partitions.
TEST(DistributedPacking, OtherDimensionsKeepTheirTilingWithNewStrides) {
  const auto packed =
      zur_codegen::mid::packing::with_distributed_packing(packing_program(64, 16, 4, /*column_partitions=*/true), 32);
  ASSERT_TRUE(packed.has_value());
  const auto& tiling = packed->values[2].tensor_type.format.layout.tiling;
  EXPECT_EQ(tiling.tile_count, 64);
  ASSERT_EQ(tiling.axes.size(), 2u);
  EXPECT_EQ(tiling.axes[0].axis, from_end(1));
  EXPECT_EQ(tiling.axes[0].tile_stride, 1);
  EXPECT_EQ(tiling.axes[1].axis, from_start(0));
  EXPECT_EQ(tiling.axes[1].tile_stride, 2);
}

struct PackingCase {
  const char* name;
  MidProgram program;
  std::uint16_t rows;
};

TEST(DistributedPacking, CopiesThatDoNotQualifyStay) {
  // Each case changes one number of the first test's successful call (64 program tiles, column
  // block 16, 8 row partitions, 32 rows). A destination with 32 row partitions already uses the
  // ceil(1,000 / 32) = 32 tiles that staging would get, and a program of 16 tiles cannot hold
  // those 32.
  const PackingCase cases[] = {
      {"row block not above the row count", packing_program(64, 16, 8), 128},
      {"column block of 32", packing_program(64, 32, 8), 32},
      {"no more tiles than the destination", packing_program(64, 16, 32), 32},
      {"more tiles than the program", packing_program(16, 16, 8), 32},
      {"row count 0", packing_program(64, 16, 8), 0},
  };
  for (const PackingCase& c : cases) {
    EXPECT_FALSE(zur_codegen::mid::packing::with_distributed_packing(c.program, c.rows).has_value()) << c.name;
  }
}

// Partial sums reduced into [64, 64] results on 16 tiles each, every result
// read by a copy; a product kernel can stand between them.
struct Reductions {
  ProgramBuilder b{64};
  std::vector<MidValueId> results;

  // Creates two values per call, partials and then result. The operation is returned rather than
  // stored, so the caller decides where it stands in the program.
  MidOperation sum(std::uint16_t tiles = 16) {
    const MidValueId partials = b.value(tensor({2, 64, 64}, f32(), rows_over(2)));
    const MidValueId result = b.value(tensor({64, 64}, f32(), rows_over(tiles)));
    results.push_back(result);
    return sum_of(partials, result, 0, ReductionStaging{ReductionStaging::Complete{}});
  }
  MidOperation read(MidValueId value) { return copy_of(value, b.value(b.program.values[value.index].tensor_type)); }
  // The kernel is Gelu with or without axes, so the product axes alone decide whether it may stand
  // between two batched sums.
  MidOperation product(bool with_axes = true) {
    const MidValueId a = b.value(tensor({64, 64}, f16(), rows_over(4)));
    const MidValueId c = b.value(tensor({64, 64}, f16(), rows_over(4)));
    std::optional<prim::ProductAxes> axes;
    if (with_axes) axes = prim::ProductAxes{from_end(1), from_end(2), from_end(1), {}, {}};
    return compute(TileKernelSpec{TileKernelSpec::Gelu{}}, {a}, c, axes);
  }
  std::optional<MidProgram> run(std::vector<MidOperation> operations, std::uint64_t n) {
    b.program.operations = std::move(operations);
    return zur_codegen::mid::with_overlapped_reductions(b.program, n);
  }
  // Uses a builder id to index the rewritten program, which works as long as the rewrite leaves
  // value ids unchanged.
  std::uint16_t offset(const MidProgram& program, std::size_t result) const {
    return program.values[results[result].index].tile_offset;
  }
};

// The product reads neither sum, so it can move ahead of both. The second result then starts at
// tile 0 + 16 = 16, just past the 16 tiles of the first, and the two sums occupy disjoint tiles.
TEST(OverlappedReductions, SumsAroundAProductBecomeAdjacentOnConsecutiveTiles) {
  Reductions f;
  auto first = f.sum();
  auto between = f.product();
  auto second = f.sum();
  // Elements of a braced list are evaluated left to right, so the two reads get ids 6 and 7 in the
  // order the step strings expect.
  const auto regrouped = f.run({first, between, second, f.read(f.results[0]), f.read(f.results[1])}, 2);
  ASSERT_TRUE(regrouped.has_value());
  EXPECT_EQ(steps(regrouped->operations),
            (Strings{"Gelu [2] -> [3]", "Sum [0] -> [1]", "Sum [4] -> [5]", "Copy [1] -> [6]", "Copy [5] -> [7]"}));
  EXPECT_EQ(f.offset(*regrouped, 0), 0);
  EXPECT_EQ(f.offset(*regrouped, 1), 16);
  EXPECT_EQ(regrouped->estimated_cycles, f.b.program.estimated_cycles);
}

TEST(OverlappedReductions, BatchesHoldAtMostNSums) {
  Reductions f;
  auto a = f.sum();
  auto b = f.sum();
  auto c = f.sum();
  const auto regrouped = f.run({a, b, c, f.read(f.results[0]), f.read(f.results[1]), f.read(f.results[2])}, 2);
  ASSERT_TRUE(regrouped.has_value());
  EXPECT_EQ(f.offset(*regrouped, 1), 16);
  // The third starts a batch of its own, which stays alone.
  EXPECT_EQ(f.offset(*regrouped, 2), 0);

  Reductions g;
  auto x = g.sum();
  auto y = g.sum();
  auto z = g.sum();
  // With a limit of 3 the same sums form one batch at offsets 0, 16 and 32, which takes 48 of the
  // 64 tiles.
  const auto three = g.run({x, y, z, g.read(g.results[0]), g.read(g.results[1]), g.read(g.results[2])}, 3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(g.offset(*three, 1), 16);
  EXPECT_EQ(g.offset(*three, 2), 32);
}

TEST(OverlappedReductions, SumsThatCannotBatchStay) {
  {
    Reductions f;
    auto first = f.sum();
    auto between = f.product(/*with_axes=*/false);
    auto second = f.sum();
    EXPECT_FALSE(f.run({first, between, second, f.read(f.results[0]), f.read(f.results[1])}, 2)) << "plain compute";
  }
  {
    Reductions f;
    auto first = f.sum();
    auto second = f.sum();
    f.b.program.outputs = {f.results[0]};
    EXPECT_FALSE(f.run({first, second, f.read(f.results[0]), f.read(f.results[1])}, 2)) << "output";
  }
  {
    Reductions f;
    auto first = f.sum();
    auto second = f.sum();
    auto reader = compute(TileKernelSpec{TileKernelSpec::Gelu{}}, {f.results[1]},
                          f.b.value(tensor({64, 64}, f32(), rows_over(16))));
    EXPECT_FALSE(f.run({first, second, f.read(f.results[0]), reader}, 2)) << "read by a kernel";
  }
  {
    Reductions f;
    // Side by side these would need 48 + 32 = 80 tiles, more than the program's 64.
    auto first = f.sum(48);
    auto second = f.sum(32);
    EXPECT_FALSE(f.run({first, second, f.read(f.results[0]), f.read(f.results[1])}, 2)) << "too many tiles";
  }
  {
    Reductions f;
    EXPECT_FALSE(f.run({}, 2)) << "empty";
  }
}

// Partial sums in transposed-left AMP order on 16 tiles each, read once
// through viewing copies.
struct CopySources {
  ProgramBuilder b{64};
  std::vector<MidValueId> sources;
  std::vector<MidOperation> operations;

  void add(std::uint16_t tile_offset = 0, std::optional<std::uint32_t> source = std::nullopt) {
    const MidValueId partials = b.value(tensor({2, 64, 64}, f32(), rows_over(2)));
    const MidValueId summed =
        b.value(tensor({64, 64}, f16(), rows_over(16, amp(AmpOrder::TransposedLeft))), tile_offset);
    sources.push_back(summed);
    // Sums go to the front and copies to the back: after two calls the order is second sum, first
    // sum, first copy, second copy. The copies therefore stay adjacent and form one run, in the
    // order of sources.
    operations.insert(operations.begin(), sum_of(partials, summed, 0, ReductionStaging{ReductionStaging::Complete{}}));
    const MidValueId viewed = b.value(tensor({32, 128}, f16(), rows_over(4)));
    MidOperation copy =
        copy_of(summed, viewed, prim::CoordinateMapping{{}, zur_codegen::graph::view::AxisFactorView{0, 1, 2, false}});
    if (source) copy.source = zur_codegen::graph::OperationId{*source};
    operations.push_back(std::move(copy));
  }
  std::optional<MidProgram> run(bool stop_at_source_change = false) {
    // The list is copied, not moved, because a test may call run twice or compare the operation
    // count afterwards.
    b.program.operations = operations;
    return zur_codegen::mid::with_disjoint_copy_sources(b.program, stop_at_source_change);
  }
};

// The first source keeps its offset and the next ones follow 16 tiles apart: 5, 5 + 16 = 21, 21 +
// 16 = 37. The last ends before tile 53, so the run fits into 64 tiles without wrapping.
TEST(DisjointCopySources, SourcesOfARunGetConsecutiveRotations) {
  CopySources f;
  f.add(5);
  f.add(5);
  f.add(5);
  const auto placed = f.run();
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->values[f.sources[0].index].tile_offset, 5);
  EXPECT_EQ(placed->values[f.sources[1].index].tile_offset, 21);
  EXPECT_EQ(placed->values[f.sources[2].index].tile_offset, 37);
  EXPECT_EQ(placed->operations.size(), f.operations.size());
}

TEST(DisjointCopySources, NothingToPlace) {
  {
    CopySources f;
    f.add();
    EXPECT_FALSE(f.run()) << "single source";
  }
  {
    CopySources f;
    f.add(0);
    f.add(16);
    EXPECT_FALSE(f.run()) << "already consecutive";
  }
  {
    CopySources f;
    f.add(0, 1);
    f.add(0, 2);
    // The copies carry different graph operation ids, so each run holds a single source with
    // nothing to be placed beside. When the ids are ignored, both copies join one run and the same
    // fixture yields a program.
    EXPECT_FALSE(f.run(/*stop_at_source_change=*/true)) << "runs end where the graph operation changes";
    EXPECT_TRUE(f.run(false)) << "one run without checkpoints";
  }
  {
    CopySources f;
    f.add();
    f.add();
    f.b.program.values[f.sources[1].index].tensor_type.format.layout.order = amp(AmpOrder::Left);
    EXPECT_FALSE(f.run()) << "other order";
  }
  {
    CopySources f;
    f.add();
    f.add();
    // The second source now has two readers. That rules out the placement even though the added
    // reader is a copy as well.
    f.operations.push_back(copy_of(f.sources[1], f.b.value(f.b.program.values[f.sources[1].index].tensor_type)));
    EXPECT_FALSE(f.run()) << "read twice";
  }
}

}  // namespace

}  // namespace rewrites_test
