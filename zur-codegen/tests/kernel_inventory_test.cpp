// Collecting what a program's kernel runs need: parameter sets derived per
// run, recorded once however often and wherever they run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_test_support.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-common/debug.hpp"

namespace kernel_inventory_test {

namespace {

using namespace kernel_test;
using call::KernelAbiError;
using layout::AmpOrder;
using zur_codegen::kernel::specialization::Fp8Cast;
using zur_codegen::kernel::specialization::GemmEntry;
using zur_codegen::kernel::specialization::GemmKey;
using zur_codegen::kernel::specialization::KernelInventory;
using zur_codegen::kernel::specialization::KernelRunSite;
using zur_codegen::kernel::specialization::KernelSpecialization;
using zur_codegen::kernel::specialization::RearrangeTarget;
using zur_codegen::kernel::specialization::UnpackSource;
using zur_common::debug_string;
using K = KernelSpecialization;

// Every tile's list collected in tile order; the first error stops.
std::expected<KernelInventory, KernelAbiError> collect(const low::LowProgram& program) {
  // One inventory takes the records of all tiles in turn, so a kernel needed on several tiles ends
  // up as a single entry.
  KernelInventory inventory;
  for (const auto& tile : program.tiles) {
    // On failure only the error goes out and the partly filled inventory is dropped. A test that
    // wants to see what was recorded before the failure has to call KernelInventory::collect
    // itself.
    if (auto collected = inventory.collect(program, tile); !collected) return std::unexpected(collected.error());
  }
  return inventory;
}

// One tile running every run once.
std::expected<KernelInventory, KernelAbiError> collect_runs(std::vector<lg::KernelRun> runs) {
  // Work item i refers to the run at index i, so the list must be built before runs is moved into
  // the program below.
  std::vector<low::TileWork> work;
  for (std::uint32_t i = 0; i < runs.size(); ++i) work.push_back(kernel_work(i));
  return collect(program_of(std::move(runs), {std::move(work)}));
}

TEST(KernelInventory, WorkWithoutKernelRunsNeedsNothing) {
  // The second tile has no work at all, so an empty list has to be accepted as well as one holding
  // only exchange, copy and checkpoint work.
  const auto inventory = collect(program_of({}, {{exchange_work(0), copy_work(0), checkpoint_work()}, {}}));
  ASSERT_TRUE(inventory);
  EXPECT_EQ(*inventory, KernelInventory{});
}

TEST(KernelInventory, GemmRunsGroupByFamily) {
  using op::GemmKernelMode;
  // Row count and mode are not part of the family key; they form the entry within it. The seven
  // runs therefore give three keys and five entries: the repeated 16-row Initialize run adds
  // nothing, while Accumulate with the same 16 rows is an entry of its own.
  const auto inventory = collect_runs({
      gemm_run(gemm_spec(f16()), 16),
      gemm_run(gemm_spec(f16()), 48),
      gemm_run(gemm_spec(f16(), 64, 64, GemmKernelMode::Accumulate), 16),
      gemm_run(gemm_spec(f16()), 16),
      // FP8 GEMMs of every scale share one family.
      gemm_run(gemm_spec(f8(-3)), 32),
      gemm_run(gemm_spec(f8(5)), 32),
      // A packed output: block-major blocks of 32 rows by 16 columns.
      gemm_run(gemm_spec(f16()), 64, block(matrix(32, 16))),
  });
  ASSERT_TRUE(inventory) << inventory.error().message();
  const GemmKey f16_key{f16(), op::GemmWeightLoad::Standard, 64, 64, 0};
  // The key holds scale 0 in place of the run's own scale, which is how the runs with scales -3
  // and 5 meet in one entry of 32 rows.
  const GemmKey f8_key{f8(0), op::GemmWeightLoad::Standard, 64, 64, 0};
  // The last field is the row block of a packed output, here 32, and 0 when the output is not
  // packed. It alone keeps this family apart from f16_key.
  const GemmKey packed_key{f16(), op::GemmWeightLoad::Standard, 64, 64, 32};
  const std::map<GemmKey, std::set<GemmEntry>> expected = {
      {f8_key, {{32, GemmKernelMode::Initialize}}},
      {f16_key, {{16, GemmKernelMode::Initialize}, {16, GemmKernelMode::Accumulate}, {48, GemmKernelMode::Initialize}}},
      // 64 x 64 values in blocks of 16 columns: the column axis is second from the end.
      {packed_key, {{64, GemmKernelMode::Initialize}}},
  };
  EXPECT_EQ(inventory->gemms, expected);
  // GEMMs are recorded only by family, so they must not also show up among the symbols.
  EXPECT_TRUE(inventory->symbols.empty());
}

TEST(KernelInventory, CastsRecordTheirSymbolsAndFp8Pairs) {
  const auto inventory = collect_runs({cast_run(f32(), f16()), cast_run(f16(), f8(2)), cast_run(f32(), f8(0)),
                                       cast_run(f8(-1), f32()), cast_run(f8(1), f8(3)), cast_run(f16(), f8(4))});
  ASSERT_TRUE(inventory) << inventory.error().message();
  // Six casts leave five symbols, because the F16 to F8 casts with scales 2 and 4 share one: the
  // scale is not part of the name.
  EXPECT_EQ(inventory->symbols,
            (std::set<std::string_view>{"cast_f16_f8", "cast_f32_f16", "cast_f32_f8", "cast_f8_f32", "cast_f8_f8"}));
  // Each pair matches the element sizes in bytes of source and destination, so F16 to F8 is {2, 1}
  // and F8 to F32 is {1, 4}. F32 to F16 has no FP8 side and adds no pair.
  EXPECT_EQ(inventory->fp8_casts, (std::set<Fp8Cast>{{1, 1}, {1, 4}, {2, 1}, {4, 1}}));

  const auto f32_only = collect_runs({cast_run(f32(), f16())});
  ASSERT_TRUE(f32_only);
  EXPECT_EQ(f32_only->symbols, (std::set<std::string_view>{"cast_f32_f16"}));
  EXPECT_TRUE(f32_only->fp8_casts.empty());
}

TEST(KernelInventory, KernelsWithoutDeviceImplementationAreUnavailable) {
  struct Case {
    lg::KernelRun run;
    std::string message;
  };
  // An empty message means that only the structured error is compared, as for the row-major to
  // row-major case.
  const Case cases[] = {
      {cast_run(f16(), f32()), "kernel Cast { from: F16, to: F32 } has no device implementation"},
      {cast_run(f16(), f16()), "kernel Cast { from: F16, to: F16 } has no device implementation"},
      {merge_run(f16(), true, false),
       "kernel AttentionMerge { value_dimension: 64, padded_value_dimension: 64, key_block_columns: 128, "
       "initial: true, final_block: false } has no device implementation"},
      {rearrange_run(row_major(), row_major(), dims({32, 16})), ""},
      {make_run(Spec{Spec::Add{}}, {{format(f32()), dims({4})}, {format(f32()), dims({4})}}, {format(f32()), dims({4})}),
       "kernel Add has no device implementation"},
  };
  for (const Case& c : cases) {
    // The failing run comes after one that is recorded.
    const auto inventory = collect_runs({gemm_run(gemm_spec(f16()), 16), c.run});
    ASSERT_FALSE(inventory);
    // The error carries the whole kernel of the refused run, not just its kind, so this also
    // proves that the GEMM before it was not the one refused.
    EXPECT_EQ(inventory.error(), (KernelAbiError{KernelAbiError::Unavailable{c.run.metadata->kernel}}));
    if (!c.message.empty()) {
      EXPECT_EQ(inventory.error().message(), c.message);
    }
  }
}

TEST(KernelInventory, ConversionsRecordTheirRowMajorShapes) {
  const Extents ten_of_64 = padded({{10, 64}, {16, 16}});
  // Extents are given as used and padded sizes, so the rows are 10 padded to 64. The last run has
  // a leading axis of 5, which does not appear in its record: only the last two axes do.
  const auto inventory = collect_runs({
      rearrange_run(row_major(), amp(AmpOrder::TransposedRight), ten_of_64),
      rearrange_run(row_major(), amp(AmpOrder::Left), ten_of_64),
      rearrange_run(row_major(), block(matrix(64, 16)), ten_of_64),
      rearrange_run(row_major(), block(matrix(32, 16)), padded({{10, 32}, {16, 16}})),
      rearrange_run(amp(AmpOrder::TransposedLeft), row_major(), ten_of_64),
      rearrange_run(block(transposed(32, 16)), row_major(), padded({{5, 5}, {10, 64}, {16, 16}})),
  });
  ASSERT_TRUE(inventory) << inventory.error().message();
  const RearrangeTarget right{RearrangeTarget::AmpTransposedRight{}};
  // The 10 used rows are kept for AmpLeft and for blocks of 32 rows, but recorded as 0 for
  // AmpTransposedRight and for blocks of 64 rows. The padded row count is kept in all four.
  EXPECT_EQ(inventory->rearranges,
            (std::set<K::Rearrange>{{RearrangeTarget{RearrangeTarget::AmpLeft{}}, 10, 64, 16, 16},
                                    {right, 0, 64, 16, 16},
                                    {RearrangeTarget{RearrangeTarget::BlockMajor{32, 16}}, 10, 32, 16, 16},
                                    {RearrangeTarget{RearrangeTarget::BlockMajor{64, 16}}, 0, 64, 16, 16}}));
  // Unpacks keep their rows as they are.
  EXPECT_EQ(inventory->unpacks,
            (std::set<K::Unpack>{{UnpackSource{UnpackSource::AmpTransposedLeft{}}, 10, 64, 16, 16},
                                 {UnpackSource{UnpackSource::BlockMajor{transposed(32, 16)}}, 10, 64, 16, 16}}));
}

TEST(KernelInventory, ConversionsWithoutASpecialisedKernelMismatch) {
  // These go straight to from_run, which answers with a mismatch where collect reports an
  // unavailable kernel for the same row-major to row-major conversion. The cast is here because it
  // is recorded by symbol and has no specialization, and the one-axis shape because a conversion
  // needs rows and columns.
  const lg::KernelRun runs[] = {
      rearrange_run(row_major(), block(transposed(16, 16)), dims({16, 16})),
      rearrange_run(block(matrix(16, 16)), block(matrix(32, 16)), dims({32, 16})),
      rearrange_run(row_major(), row_major(), dims({16, 16})),
      rearrange_run(row_major(), amp(AmpOrder::Output), dims({16, 16})),
      rearrange_run(amp(AmpOrder::Left), row_major(), dims({16, 16})),
      rearrange_run(row_major(), amp(AmpOrder::Left), dims({16})),
      cast_run(f32(), f16()),
  };
  for (const lg::KernelRun& run : runs) {
    EXPECT_EQ(error_of(K::from_run(run)), (KernelAbiError{KernelAbiError::RequirementMismatch{}}))
        << debug_string(run.metadata->kernel);
  }
  // With the operands gone there is no source layout to look at, and from_run must return the
  // mismatch instead of reading the first operand.
  lg::KernelRun no_operand = rearrange_run(amp(AmpOrder::Output), row_major(), dims({16, 16}));
  no_operand.operands.clear();
  EXPECT_EQ(error_of(K::from_run(no_operand)), (KernelAbiError{KernelAbiError::RequirementMismatch{}}));
}

TEST(KernelInventory, RepeatBodiesAndAttentionBlocksAreRecordedOnce) {
  // The two merges differ only in their initial and final flags and share one record. The softmax
  // runs stay apart, since 100 and 120 key columns are distinct even though both pad to 128.
  const lg::KernelRun runs[] = {
      merge_run(f32(), true, false), merge_run(f32(), false, true), softmax_run(64, 100, 128),
      softmax_run(64, 120, 128),     attention_run(12),             attention_run(12),
      make_run(Spec{Spec::Gelu{}}, {{format(f16()), dims({4, 8})}}, {format(f16()), dims({4, 8})}),
  };
  // Tile 0 runs the first merge and repeat 0, whose body runs everything
  // else and repeat 1 twice; tile 1 runs repeat 0 again.
  const low::LowProgram program = program_of(
      std::vector<lg::KernelRun>(std::begin(runs), std::end(runs)), {{kernel_work(0), repeat_work(0)}, {repeat_work(0)}},
      {{kernel_work(1), kernel_work(2), kernel_work(3), repeat_work(1), repeat_work(1)},
       {kernel_work(4), kernel_work(5), kernel_work(6)}});
  const auto inventory = collect(program);
  ASSERT_TRUE(inventory) << inventory.error().message();
  // Comparing the whole printed inventory also catches entries that should not be there. It
  // depends on the printed form, so a new or renamed field changes this string.
  EXPECT_EQ(debug_string(*inventory),
            "KernelInventory { symbols: {\"gelu_tanh_approx_f16\"}, gemms: {}, fp8_casts: {}, rearranges: {}, "
            "unpacks: {}, attention: {AttentionKernelShape { batch: 12, query_rows: 64, key_rows: 64, "
            "head_dimension: 64, value_dimension: 64, scale: 0.125 }}, attention_kernels: {AttentionSoftmax { "
            "head_dimension: 64, key_columns: 100, padded_key_columns: 128 }, AttentionSoftmax { head_dimension: 64, "
            "key_columns: 120, padded_key_columns: 128 }, AttentionMerge { value_dimension: 64, "
            "padded_value_dimension: 64, key_block_columns: 128, output: F32 }} }");

  // Tile 1 only runs repeat 0, which tile 0 has already gone through, so collecting it into the
  // same inventory must change nothing.
  KernelInventory tile_by_tile;
  ASSERT_TRUE(tile_by_tile.collect(program, program.tiles[0]));
  const KernelInventory after_first = tile_by_tile;
  ASSERT_TRUE(tile_by_tile.collect(program, program.tiles[1]));
  EXPECT_EQ(tile_by_tile, after_first);
}

// The inventory keeps what it recorded before the failing run.
TEST(KernelInventory, StopsAtTheFirstFailingRunInWorkOrder) {
  // The fill fails because 100 is not a multiple of 8 (12 x 8 = 96). It sits between a valid cast
  // and a valid GEMM, so the result shows both what is kept and what is never reached.
  const low::LowProgram program =
      program_of({cast_run(f32(), f16()), fill_zero_run(100), gemm_run(gemm_spec(f16()), 16)},
                 {{kernel_work(0), kernel_work(1), kernel_work(2)}});
  KernelInventory inventory;
  const auto collected = inventory.collect(program, program.tiles[0]);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "kernel fill_zero_u64 requires an element count divisible by 8, got 100");
  EXPECT_EQ(inventory.symbols, (std::set<std::string_view>{"cast_f32_f16"}));
  EXPECT_TRUE(inventory.gemms.empty());

  // Collected for a tile, the refusal names the run's kernel, its work and the tile.
  KernelInventory on_tile;
  // The program has a single tile, yet 9 is passed: the number is only copied into the reported
  // site and does not select the work.
  const auto refused = on_tile.collect_tile(program, program.tiles[0], 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, collected.error());
  // The site is taken from run 1, the fill that failed, and not from the cast recorded before it.
  EXPECT_EQ(refused.error().site, (KernelRunSite{.kernel = program.graph->kernel_runs[1].metadata->kernel,
                                                 .provenance = program.graph->kernel_runs[1].metadata->provenance,
                                                 .tile = 9}));
}

}  // namespace

}  // namespace kernel_inventory_test
