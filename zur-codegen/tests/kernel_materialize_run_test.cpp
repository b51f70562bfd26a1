#include "zur-codegen/kernel/materialize_kernel_run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel_test_support.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-common/debug.hpp"

// Named, so that its helpers stay apart from the neighbouring kernel tests.
namespace materialize_test {

using namespace kernel_test;
using zur_codegen::tile::TileAddress;
using zur_codegen::tile::TileStep;
using zur_codegen::kernel::KernelMaterializationError;
using zur_codegen::kernel::materialize_kernel_run;
using zur_codegen::kernel::RepeatAddressMap;
using zur_codegen::kernel::build::KernelBuildPlan;
using zur_codegen::kernel::specialization::KernelInventory;
using Addresses = std::map<lg::BlockValueId, std::uint32_t>;
using Error = KernelMaterializationError;

constexpr lg::BlockValueId shard7{7};

// A shard table in which shard i has its own id; `shapes` gives the formats
// and extents of the shards a test reads, the others stay empty.
std::vector<lg::BlockValue> shard_table(const std::map<std::uint32_t, Operand>& shapes, std::uint32_t count = 8) {
  std::vector<lg::BlockValue> shards(count);
  for (std::uint32_t i = 0; i < count; ++i) shards[i].id = lg::BlockValueId{i};
  for (const auto& [index, shape] : shapes) {
    shards[index].tensor_type.format = shape.format;
    shards[index].extents = shape.extents;
  }
  return shards;
}

// Extents [start, end) on consecutive axes from 0, unpadded.
Extents ranges(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> bounds) {
  Extents extents;
  for (const auto& [start, end] : bounds) {
    extents.push_back({static_cast<std::uint16_t>(extents.size()), start, end, end});
  }
  return extents;
}

const zur_codegen::tile::ComputeStep& compute(const TileStep& step) {
  return std::get<zur_codegen::tile::ComputeStep>(step.value);
}

}  // namespace materialize_test

namespace zur_codegen::kernel {
void PrintTo(const KernelMaterializationError& error, std::ostream* out) { *out << zur_common::debug_string(error); }
}  // namespace zur_codegen::kernel

namespace materialize_test {

Error error_of(const std::expected<TileStep, Error>& result) {
  if (result) {
    ADD_FAILURE() << "succeeded with " << zur_common::debug_string(*result);
    return Error::address_overflow();
  }
  return result.error();
}

// A cast reading rows [2, 4) of shard 7 ([4, 64] F32) into shard 0 ([2, 64] F16).
struct CastFixture {
  lg::KernelRun run = [] {
    lg::KernelRun run = cast_run(f32(), f16(), 2, 64);
    run.operands[0].views[0] = lg::ShardView{shard7, ranges({{2, 4}, {0, 64}})};
    return run;
  }();
  std::vector<lg::BlockValue> shards =
      shard_table({{0, {format(f16()), dims({2, 64})}}, {7, {format(f32()), dims({4, 64})}}});
  Addresses placed = {{lg::BlockValueId{0}, 0x70000}, {shard7, 0x60000}};
  KernelBuildPlan plan;
};

TEST(MaterializeKernelRun, OperandsTakeTheirRepeatOrPlacedAddressPlusTheSpanOffset) {
  CastFixture f;
  // Outside any repeat: the placed address plus the view's offset (2 rows of 256 bytes).
  const auto placed = materialize_kernel_run(f.run, f.shards, f.placed, f.plan, {});
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(compute(*placed).symbol, "cast_f32_f16");
  EXPECT_EQ(compute(*placed).arguments, std::vector<std::uint32_t>{128});
  EXPECT_EQ(compute(*placed).operands, std::vector<TileAddress>{TileAddress::absolute(0x60200)});
  EXPECT_EQ(compute(*placed).output, TileAddress::absolute(0x70000));
  // The two samples must stay absent: an address there, even 0, is sampled.
  EXPECT_FALSE(placed->start_sample.has_value());
  EXPECT_FALSE(placed->end_sample.has_value());

  // Iterated by a repeat: relative to that entry's pointer, the entry's offset plus the span's.
  const RepeatAddressMap repeat = {{shard7, TileAddress::relative(1, 0x20)}};
  const auto relative = materialize_kernel_run(f.run, f.shards, f.placed, f.plan, repeat);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(compute(*relative).operands, std::vector<TileAddress>{TileAddress::relative(1, 0x220)});
  EXPECT_EQ(compute(*relative).output, TileAddress::absolute(0x70000));
}

TEST(MaterializeKernelRun, OperandFailures) {
  struct Case {
    const char* name;
    // The cast reads rows [2, 4) and columns [0, columns) of shard 7 ([4, 64] F32).
    std::uint32_t columns;
    Addresses placed;
    std::string message;
    Error error;
  };
  const Case cases[] = {
      {"two byte runs", 32, {{lg::BlockValueId{0}, 0x70000}, {shard7, 0x60000}},
       "kernel operand view of shard 7 has 2 physical byte spans", Error::fragmented_view(7, 2)},
      {"no address", 64, {{lg::BlockValueId{0}, 0x70000}}, "shard 7 has no assigned address",
       Error::unplaced_shard(7)},
      {"overflow", 64, {{lg::BlockValueId{0}, 0x70000}, {shard7, 0xFFFFFF00}}, "placed kernel address overflowed",
       Error::address_overflow()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lg::KernelRun run = cast_run(f32(), f16(), 2, c.columns);
    run.operands[0].views[0] = lg::ShardView{shard7, ranges({{2, 4}, {0, c.columns}})};
    const auto shards = shard_table({{0, {format(f16()), dims({2, c.columns})}}, {7, {format(f32()), dims({4, 64})}}});
    const Error error = error_of(materialize_kernel_run(run, shards, c.placed, KernelBuildPlan{}, {}));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(MaterializeKernelRun, FillZeroWritesWholeWordsInsideItsSpan) {
  // A 64-byte F16 output at 0x70000.
  const auto fill = [](std::uint32_t offset, std::uint32_t bytes) {
    return make_run(Spec{Spec::FillZero{offset, bytes, false}}, {}, {format(f16()), dims({32})});
  };
  const auto shards = shard_table({{0, {format(f16()), dims({32})}}});
  const Addresses placed = {{lg::BlockValueId{0}, 0x70000}};
  const KernelBuildPlan plan;

  const auto inside = materialize_kernel_run(fill(8, 56), shards, placed, plan, {});
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(compute(*inside).symbol, "fill_zero_u64");
  EXPECT_EQ(compute(*inside).output, TileAddress::absolute(0x70008));
  EXPECT_TRUE(compute(*inside).operands.empty());

  const Error invalid = Error::storage(zur_codegen::storage::StorageError::invalid_view());
  EXPECT_EQ(error_of(materialize_kernel_run(fill(4, 56), shards, placed, plan, {})), invalid);
  EXPECT_EQ(error_of(materialize_kernel_run(fill(16, 56), shards, placed, plan, {})), invalid);
  EXPECT_EQ(error_of(materialize_kernel_run(fill(0xFFFFFFF8, 8), shards, placed, plan, {})), invalid);
}

// A blocked F16 GEMM (row block 32, column block 16) writing rows [first, end)
// of a [64, 64] output shard; its operands are shards 1 and 2.
lg::KernelRun blocked_gemm(std::uint32_t first, std::uint32_t end) {
  lg::KernelRun run = gemm_run(gemm_spec(f16()), end - first, block(matrix(32, 16)));
  run.output.extents = ranges({{first, end}, {0, 64}});
  return run;
}

TEST(MaterializeKernelRun, BlockedGemmOutputMayCrossRunsInsideOneRowBlock) {
  const std::vector<lg::KernelRun> runs = {blocked_gemm(16, 32), blocked_gemm(8, 24), blocked_gemm(16, 48)};
  const low::LowProgram program = program_of(runs, {{kernel_work(0), kernel_work(1), kernel_work(2)}});
  KernelInventory inventory;
  const auto collected = inventory.collect(program, program.tiles[0]);
  ASSERT_TRUE(collected) << collected.error().message();
  const auto plan = KernelBuildPlan::from_inventory(inventory);
  ASSERT_TRUE(plan);
  const auto shards = shard_table({{0, {format(f16(), block(matrix(32, 16))), dims({64, 64})}},
                                   {1, {format(f16(), amp(layout::AmpOrder::Left)), dims({16, 64})}},
                                   {2, {format(f16(), block(matrix(64, 16))), dims({64, 64})}}});
  const Addresses placed = {{lg::BlockValueId{0}, 0x70000}, {lg::BlockValueId{1}, 0x60000}, {lg::BlockValueId{2}, 0x62000}};

  // Rows 16..31: the first run starts 16 rows (16 x 16 x 2 bytes) into block (0, 0).
  const auto accepted = materialize_kernel_run(runs[0], shards, placed, *plan, {});
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(compute(*accepted).output, TileAddress::absolute(0x70200));
  EXPECT_EQ(compute(*accepted).operands.size(), 2u);

  const Error mismatch = Error::abi(call::KernelAbiError{call::KernelAbiError::RequirementMismatch{}});
  // Starting at row 8, or crossing from row block 0 into row block 1.
  EXPECT_EQ(error_of(materialize_kernel_run(runs[1], shards, placed, *plan, {})), mismatch);
  EXPECT_EQ(error_of(materialize_kernel_run(runs[2], shards, placed, *plan, {})), mismatch);
  // Not the whole column extent of the shard.
  lg::KernelRun narrow = runs[0];
  narrow.output.extents[1] = {1, 0, 32, 32};
  EXPECT_EQ(error_of(materialize_kernel_run(narrow, shards, placed, *plan, {})), mismatch);
}

TEST(MaterializeKernelRun, TheEarliestFailingStepDecides) {
  CastFixture f;
  // The call ABI comes first: a cast without a device form, whatever else is wrong.
  lg::KernelRun unavailable = f.run;
  unavailable.metadata = cast_run(f16(), f16(), 2, 64).metadata;
  EXPECT_TRUE(std::holds_alternative<Error::Abi>(
      error_of(materialize_kernel_run(unavailable, f.shards, {}, f.plan, {})).value));

  // The output before the operands: both unplaced, the output's shard is named.
  EXPECT_EQ(error_of(materialize_kernel_run(f.run, f.shards, {}, f.plan, {})), Error::unplaced_shard(0));

  // A fragmented view is reported before a missing address of the same shard.
  lg::KernelRun fragmented = cast_run(f32(), f16(), 2, 32);
  fragmented.operands[0].views[0] = lg::ShardView{shard7, ranges({{2, 4}, {0, 32}})};
  f.shards[0].extents = dims({2, 32});
  EXPECT_EQ(error_of(materialize_kernel_run(fragmented, f.shards, {{lg::BlockValueId{0}, 0x70000}}, f.plan, {})),
            Error::fragmented_view(7, 2));

  // A shard that is not its table entry.
  f.shards[0].extents = dims({2, 64});
  f.shards[7].id = lg::BlockValueId{3};
  EXPECT_EQ(error_of(materialize_kernel_run(f.run, f.shards, f.placed, f.plan, {})),
            Error::storage(zur_codegen::storage::StorageError::wrong_shard()));
}

}  // namespace materialize_test
