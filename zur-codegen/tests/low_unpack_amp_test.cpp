/*
 * Exercises the step that adds kernels rewriting a value's shards into row-major staging buffers.
 * The call has three outcomes: a list of new shards, an empty optional when a shard cannot be
 * unpacked, or an error when the value has no shards. Tests fill a builder with shards, make the
 * call, and then inspect the builder's values, kernel runs and metadata together with the
 * operations list. The decision covers the whole value, so one unsuitable shard must leave the
 * builder and the list as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/expand/conversion/unpack_amp_to_row_major.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/logged_events.hpp"

namespace low_unpack_amp_test {

namespace {

using namespace builder_test;
namespace op = zur_codegen::mid::op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using zur_codegen::low::expand::conversion::unpack_amp_to_row_major;

// The layout the staging buffers are expected to have; it serves both as the type of the new
// shards and as the target of the rearrange kernel.
layout::Layout row_major_staging() {
  return layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}}, layout::TensorTiling{1, 1, {}},
                        layout::MemoryClass::Zur21Standard};
}

// The lines logged at `zur_codegen::low::expand::conversion` while `run` runs,
// from the level on (the timestamp dropped).
std::vector<std::string> conversion_events(const std::function<void()>& run) {
  // The filter turns everything else off, so events from other modules cannot disturb the exact
  // comparison of lines.
  return zur_common::testing::logged_events("off,zur_codegen::low::expand::conversion=debug", run);
}

// Whether a shard is unpacked depends on its precision, element order, rank and physical size. The
// refused cases are as important as the others, since they must succeed with an empty result and
// not fail.
TEST(UnpackAmpToRowMajor, UnpacksTheShardsTheUnpackKernelsHandle) {
  using namespace storage_test;
  struct Case {
    const char* name;
    layout::Precision precision;
    layout::ElementOrder order;
    Extents shard;
    bool unpacks;
  };
  // For transposed left the rows decide: 40 are refused, 48 are accepted, and 40 padded to 48 are
  // accepted too, so the physical count matters and not the logical one. For output the columns
  // decide instead, which is why 40 by 48 passes and 48 by 40 does not. The F16 block-major orders
  // accept 40 by 40.
  const std::vector<Case> cases = {
      {"transposed left, 40 rows", f16(), amp(layout::AmpOrder::TransposedLeft), whole({40, 32}), false},
      {"transposed left, 40 rows padded to 48", f16(), amp(layout::AmpOrder::TransposedLeft),
       extents({{0, 40, 48}, {0, 32, 32}}), true},
      {"transposed left, 48 rows by 40 columns", f16(), amp(layout::AmpOrder::TransposedLeft), whole({48, 40}), true},
      {"output, 40 rows by 48 columns", f16(), amp(layout::AmpOrder::Output), whole({40, 48}), true},
      {"output, 48 rows by 40 columns", f16(), amp(layout::AmpOrder::Output), whole({48, 40}), false},
      {"output, batched", f16(), amp(layout::AmpOrder::Output), whole({2, 40, 48}), true},
      {"block-major", f16(), block_major(16, 16), whole({40, 40}), true},
      {"transposed block-major", f16(), transposed_block_major(32, 16), whole({40, 40}), true},
      {"F8 block-major", f8(-1), block_major(32, 16), whole({64, 64}), false},
      {"F32 block-major", f32(), block_major(16, 16), whole({64, 64}), false},
      {"F32 transposed left", f32(), amp(layout::AmpOrder::TransposedLeft), whole({48, 48}), false},
      {"row-major", f16(), row_major(), whole({48, 48}), false},
      {"left", f16(), amp(layout::AmpOrder::Left), whole({48, 48}), false},
      {"transposed right", f16(), amp(layout::AmpOrder::TransposedRight), whole({48, 48}), false},
      {"transposed output", f16(), amp(layout::AmpOrder::TransposedOutput), whole({48, 48}), false},
      {"rank 1", f16(), block_major(16, 16), whole({48}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder = empty_builder(2);
    std::vector<std::uint32_t> shape;
    // The tensor shape is taken from the padded ends, so 40 rows padded to 48 belong to a tensor
    // with 48 rows.
    for (const auto& extent : c.shard) shape.push_back(extent.physical_end);
    // Two shards of value 1, on tiles 1 and 0.
    const layout::TensorType type = tensor(c.precision, c.order, shape);
    const lg::BlockValueId first = add_value_shard(builder, 1, type, c.shard, 1);
    const lg::BlockValueId second = add_value_shard(builder, 1, type, c.shard, 0);
    std::vector<lg::BlockOperation> operations;
    const auto unpacked = unpack_amp_to_row_major(builder, MidValueId{1}, provenance(6), operations);
    ASSERT_TRUE(unpacked) << text(unpacked.error());
    // Declining is not an error: the outer result holds a value and the inner optional is empty.
    // The builder keeps just the two source shards, and no kernel, metadata or operation is left
    // behind.
    if (!c.unpacks) {
      EXPECT_EQ(*unpacked, std::nullopt);
      EXPECT_THAT(builder.values, SizeIs(2));
      EXPECT_THAT(builder.kernel_runs, IsEmpty());
      EXPECT_THAT(builder.metadata, IsEmpty());
      EXPECT_THAT(operations, IsEmpty());
      continue;
    }
    ASSERT_TRUE(unpacked->has_value());
    // The sources took ids 0 and 1, so the new shards get 2 and 3. They follow the order of the
    // source shards and not of the tiles, which the sources deliberately use as 1 and then 0.
    ASSERT_THAT(**unpacked, ElementsAre(lg::BlockValueId{2}, lg::BlockValueId{3}));
    // Shape and precision stay as they were and just the layout changes, so unpacking involves no
    // cast.
    const layout::TensorType staged{type.shape, layout::TensorFormat{c.precision, row_major_staging()}};
    const op::TileKernelSpec rearrange{op::TileKernelSpec::Rearrange{type.format.layout, row_major_staging()}};
    const std::vector<lg::BlockValueId> sources = {first, second};
    ASSERT_THAT(operations, SizeIs(2));
    for (std::size_t k = 0; k < 2; ++k) {
      const lg::BlockValue& source = builder.values[sources[k].index];
      const lg::BlockValue& target = builder.values[(**unpacked)[k].index];
      // The staging shard keeps the extents and the tile of its source. The kernel therefore reads
      // and writes on one tile, and no exchange is needed.
      EXPECT_EQ(target,
                (lg::BlockValue{staged, c.shard, {lg::ShardDefinition::Staging{}}, (**unpacked)[k], source.tile}));
      const auto [tile, run] = kernel_at(builder, operations, k);
      EXPECT_EQ(tile, source.tile);
      EXPECT_EQ(run->metadata->kernel, rearrange);
      EXPECT_EQ(run->metadata->provenance, provenance(6));
      // The kernel has a single operand with one view over the full shard, padding included,
      // because c.shard carries the physical ends.
      EXPECT_EQ(run->operands, (std::vector<lg::KernelOperand>{{{lg::ShardView{source.id, c.shard}}}}));
      EXPECT_EQ(run->output, (lg::ShardView{target.id, c.shard}));
    }
    // Both runs describe the same work.
    EXPECT_THAT(builder.metadata, SizeIs(1));
  }
}

// The first shard has 48 rows and could be unpacked, while the second covers rows 48 to 88, which
// is 40 rows, and cannot. All shards must be examined before anything is created; otherwise the
// first one would leave an unused buffer and kernel in the builder.
TEST(UnpackAmpToRowMajor, CreatesNothingWhenALaterShardDeclinesAndSaysWhy) {
  TileGraphBuilder builder = empty_builder(2);
  const layout::TensorType type =
      tensor(storage_test::f16(), storage_test::amp(layout::AmpOrder::TransposedLeft), {88, 32});
  add_value_shard(builder, 0, type, extents({{0, 48, 48}, {0, 32, 32}}), 0);
  add_value_shard(builder, 0, type, extents({{48, 88, 88}, {0, 32, 32}}), 1);
  std::vector<lg::BlockOperation> operations;
  // Declared outside the lambda so that the result survives the logged call. In its default state
  // it already holds an empty optional, so it is the logged event that proves the call ran.
  std::expected<std::optional<std::vector<lg::BlockValueId>>, ExpansionError> unpacked;
  const std::vector<std::string> events =
      conversion_events([&] { unpacked = unpack_amp_to_row_major(builder, MidValueId{0}, provenance(6), operations); });
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, std::nullopt);
  EXPECT_THAT(builder.values, SizeIs(2));
  EXPECT_THAT(builder.kernel_runs, IsEmpty());
  EXPECT_THAT(operations, IsEmpty());
  // Exactly one line is expected, and it names shard 1, the one that caused the refusal, with the
  // properties the decision depends on.
  EXPECT_THAT(events, ElementsAre("DEBUG zur_codegen::low::expand::conversion: cannot unpack source storage into "
                                  "row-major order shard=BlockValueId(1) rank=2 precision=F16 "
                                  "order=Amp(TransposedLeft) extents=[ShardExtent { axis: 0, start: 48, "
                                  "logical_end: 88, physical_end: 88 }, ShardExtent { axis: 1, start: 0, "
                                  "logical_end: 32, physical_end: 32 }]"));
}

// A shard without storage of its own is read through the view it stands for. Here value 2 is rows
// 16 to 32 of a 32 by 32 buffer, and the kernel has to name that buffer, not the alias.
TEST(UnpackAmpToRowMajor, ReadsAnAliasedShardThroughItsAlias) {
  TileGraphBuilder builder = empty_builder(1);
  const layout::TensorType type = tensor(storage_test::f16(), storage_test::block_major(16, 16), {32, 32});
  const lg::BlockValueId holder = add_buffer(builder, type, whole({32, 32}), 0);
  const lg::ShardView rows{holder, extents({{16, 32, 32}, {0, 32, 32}})};
  const lg::BlockValueId alias = add_unmaterialized(builder, 2, type, extents({{16, 32, 32}, {0, 32, 32}}), 0, rows);
  std::vector<lg::BlockOperation> operations;
  const auto unpacked = unpack_amp_to_row_major(builder, MidValueId{2}, provenance(6), operations);
  // Checks both levels, first that no error came back and then that the shard was not declined,
  // before the list is read.
  ASSERT_TRUE(unpacked && unpacked->has_value());
  ASSERT_THAT(**unpacked, SizeIs(1));
  const lg::BlockValue& target = builder.values.at((**unpacked)[0].index);
  // The result covers the same region as the alias, rows 16 to 32, and not the whole buffer behind
  // it.
  EXPECT_EQ(target.extents, builder.values[alias.index].extents);
  const auto [tile, run] = kernel_at(builder, operations, 0);
  EXPECT_EQ(run->operands, (std::vector<lg::KernelOperand>{{{rows}}}));
  EXPECT_EQ(run->output, (lg::ShardView{target.id, target.extents}));
}

// Neither value has a shard, and both must give the same error. Returning an empty optional
// instead would look like a layout that merely cannot be unpacked.
TEST(UnpackAmpToRowMajor, RefusesAValueWithoutShards) {
  TileGraphBuilder builder = empty_builder(1, 2);
  std::vector<lg::BlockOperation> operations;
  for (const std::uint32_t value : {1u, 7u}) {
    const auto unpacked = unpack_amp_to_row_major(builder, MidValueId{value}, provenance(6), operations);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(text(unpacked.error()), "value MidValueId(" + std::to_string(value) + ") does not exist");
  }
}

}  // namespace

}  // namespace low_unpack_amp_test
