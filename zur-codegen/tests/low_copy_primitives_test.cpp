/*
 * Checks how a tensor copy is lowered into shard-level work: borrowed storage, pairs of source and
 * destination boxes, zero fills and rearrange kernels. Some tests run the whole step through
 * prepare and inspect the batch, the operations and the graph builder it leaves behind; others
 * call the offset or view mapping directly to see the raw pairs. The builder is the shared state:
 * shards must be added to it first, the lowering then writes aliases and kernel runs into it, and
 * the tests read these back. Box extents are given per axis as start, end and padded end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/expand/conversion/materialization_batch.hpp"
#include "zur-codegen/low/expand/materialize/offset_copy_mappings.hpp"
#include "zur-codegen/low/expand/materialize/prepare_copy_tensor.hpp"
#include "zur-codegen/low/expand/materialize/window_view_mappings.hpp"
#include "zur-codegen/tests/low_expand_printers.hpp"

namespace low_copy_primitives_test {

namespace {

using namespace builder_test;
namespace mid = zur_codegen::mid;
namespace materialize = zur_codegen::low::expand::materialize;
namespace conversion = zur_codegen::low::expand::conversion;
using zur_codegen::graph::view::AxisFactorView;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::expand::mapping::ViewPair;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Value ids that double as indices: builder.blocks[kSource] later yields the shards added under
// this id.
constexpr std::uint32_t kSource = 0;
constexpr std::uint32_t kDestination = 1;

// Builds a well-formed copy with one input and one result; the rejection test starts from it and
// breaks one part at a time. Operation id 7 reappears in the provenance expected of the zero fill,
// so the two must change together.
mid::MidOperation copy_operation(std::vector<std::uint32_t> offsets, std::optional<AxisFactorView> view = std::nullopt,
                                 bool reuse_local = false) {
  return mid::MidOperation{
      .source = zur_codegen::graph::OperationId{7},
      .inputs = {MidValueId{kSource}},
      .results = {MidValueId{kDestination}},
      .kind = {mid::primitive::Primitive{mid::primitive::Primitive::Copy{{std::move(offsets), view}, reuse_local}}}};
}

// Keeps the outputs beside the result, so a test can check what was emitted as well as whether the
// call succeeded. Check result before relying on the other two.
struct Prepared {
  std::expected<void, ExpansionError> result;
  conversion::MaterializationBatch batch;
  std::vector<lg::BlockOperation> operations;
};

// Unpacks the mapping and reuse_local from the operation, so both arguments agree with the
// operation passed along with them. An operation that is not a Copy primitive makes std::get
// throw.
Prepared prepare(TileGraphBuilder& builder, const mid::MidOperation& operation) {
  Prepared out;
  // A reference into operation, not a copy, so it is valid only while the caller's operation
  // lives; a temporary argument lasts long enough for this call.
  const auto& copy =
      std::get<mid::primitive::Primitive::Copy>(std::get<mid::primitive::Primitive>(operation.kind.value).value);
  out.result = materialize::prepare_copy_tensor(builder, operation, copy.mapping, copy.reuse_local, out.batch,
                                                out.operations);
  return out;
}

// True when none of the five containers holds work. A container added to the batch later has to be
// added here too, or the alias test would miss work placed in it.
bool batch_empty(const conversion::MaterializationBatch& batch) {
  return batch.leading_copies.empty() && batch.trailing_copies.empty() && batch.kernel_runs.empty() &&
         batch.local_copies.empty() && batch.exchanges.empty();
}

// A kernel operation carries only the index of its run; the spec sits in that run's metadata in
// the builder. Pass the builder that produced the operation, since the index means nothing in
// another one. An operation of another kind makes std::get throw.
const mid::op::TileKernelSpec& kernel_of(const TileGraphBuilder& builder, const lg::BlockOperation& operation) {
  return builder.kernel_runs.at(std::get<lg::BlockOperation::Kernel>(operation.value).run).metadata->kernel;
}

// Two F16 row-major [32, 16] values, each cut into rows [0, 16) on tile 0 and
// [16, 32) on tile 1.
struct TwoHalves {
  TileGraphBuilder builder = empty_builder(2);
  std::vector<lg::BlockValueId> sources;
  std::vector<lg::BlockValueId> destinations;

  // Only the destination type can be chosen; sources are always F16 row-major, so a test that
  // needs another source type has to rewrite the shards afterwards.
  explicit TwoHalves(layout::TensorType destination_type = f16_rows({32, 16})) {
    for (std::uint16_t half = 0; half < 2; ++half) {
      // For half 1 this gives rows {16, 32, 32}: the end equals the padded end, so the shards
      // start out without padding. The half is also passed as the tile.
      const Extents box = extents({{16u * half, 16u * half + 16, 16u * half + 16}, {0, 16, 16}});
      sources.push_back(add_value_shard(builder, kSource, f16_rows({32, 16}), box, half));
      destinations.push_back(add_value_shard(builder, kDestination, destination_type, box, half));
    }
  }
};

// Covers the case where a copy costs nothing: source and destination halves share tile, type and
// box, the offsets are zero and reuse is allowed.
TEST(CopyPrimitiveMappings, ReusedLocalShardBecomesAnAliasOfItsSource) {
  TwoHalves v;
  // The first source shard itself borrows the bytes of a buffer.
  const lg::BlockValueId holder = add_buffer(v.builder, f16_rows({32, 16}), whole({32, 16}), 0);
  // This makes a chain of destination, source and holder. The expected alias skips the middle
  // link, so a reader of view_aliases finds the stored bytes after one lookup.
  v.builder.view_aliases.emplace(v.sources[0], lg::ShardView{holder, whole({32, 16})});
  Prepared p = prepare(v.builder, copy_operation({0, 0}, std::nullopt, true));
  ASSERT_TRUE(p.result.has_value()) << text(p.result.error());
  EXPECT_TRUE(batch_empty(p.batch));
  EXPECT_THAT(p.operations, IsEmpty());
  EXPECT_TRUE(v.builder.copies.empty());
  for (std::size_t half = 0; half < 2; ++half) {
    const lg::BlockValue& d = v.builder.values[v.destinations[half].index];
    // An aliased destination has no definition of its own; its bytes are found through
    // view_aliases alone.
    EXPECT_EQ(d.definition, lg::ShardDefinition{lg::ShardDefinition::Unmaterialized{}});
    // The alias names the shard holding the bytes, with the destination's own extents.
    const lg::BlockValueId target = half == 0 ? holder : v.sources[1];
    EXPECT_EQ(v.builder.view_aliases.at(v.destinations[half]), (lg::ShardView{target, d.extents}));
  }
}

// Takes away one condition for borrowing at a time and expects real copies instead, then checks
// which element order the planned copies use.
TEST(CopyPrimitiveMappings, DestinationsThatCannotBorrowGetOnePairEach) {
  // The defaults describe a copy that could borrow, so each row differs from them in one respect
  // and a failure points at that condition.
  struct Case {
    const char* name;
    std::function<void(TwoHalves&)> change;
    bool reuse_local = true;
    std::vector<std::uint32_t> offsets = {0, 0};
  };
  // The offset list {0, 0, 0} moves nothing on these two-axis shards, yet it still rules out
  // borrowing. In the storage row, the second flag belongs to value 1, the destination.
  const std::vector<Case> cases = {
      {"reuse_local clear", [](TwoHalves&) {}, false},
      {"trailing offset 0 listed", [](TwoHalves&) {}, false, {0, 0, 0}},
      {"value keeps its own storage", [](TwoHalves& v) { v.builder.own_storage = {false, true}; }},
      {"replica on the other tile", [](TwoHalves& v) {
         // The xor swaps tiles 0 and 1, so destination half 0 lands on tile 1 while its source
         // stays on tile 0.
         for (const auto d : v.destinations) v.builder.values[d.index].tile ^= 1;
       }},
      {"other padding", [](TwoHalves& v) {
         // The columns still end at 16 but are now padded to 32, so the element box is unchanged
         // and only the storage footprint differs from the source.
         for (const auto d : v.destinations) v.builder.values[d.index].extents[1].physical_end = 32;
       }},
      {"other FP8 scale", [](TwoHalves& v) {
         // Both sides become FP8 so that the scale argument, 1 against 2, is the only difference
         // in type.
         for (const auto s : v.sources) v.builder.values[s.index].tensor_type.format.precision = storage_test::f8(1);
         for (const auto d : v.destinations) {
           v.builder.values[d.index].tensor_type.format.precision = storage_test::f8(2);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, because change edits the builder in place.
    TwoHalves v;
    c.change(v);
    std::vector<lg::BlockOperation> operations;
    const auto pairs = materialize::offset_copy_mappings(v.builder, copy_operation(c.offsets), v.sources,
                                                         v.destinations, c.offsets, c.reuse_local, operations);
    ASSERT_TRUE(pairs.has_value()) << text(pairs.error());
    EXPECT_TRUE(v.builder.view_aliases.empty());
    ASSERT_EQ(pairs->size(), 2u);
    for (std::size_t half = 0; half < 2; ++half) {
      const lg::BlockValue& d = v.builder.values[v.destinations[half].index];
      EXPECT_EQ((*pairs)[half].destination.shard, d.id);
      // With zero offsets both sides must name the same box, padding included, even where the
      // destination shard itself is padded further.
      EXPECT_EQ((*pairs)[half].source.extents, (*pairs)[half].destination.extents);
    }
  }
  // Through the whole step the pairs are planned in storage order, which
  // names the batch's phase.
  TwoHalves v;
  Prepared p = prepare(v.builder, copy_operation({0, 0}));
  ASSERT_TRUE(p.result.has_value()) << text(p.result.error());
  // One copy per half is required, but not which of the three lists it lands in.
  EXPECT_EQ(p.batch.leading_copies.size() + p.batch.trailing_copies.size() + p.batch.local_copies.size(), 2u);
  ASSERT_EQ(p.batch.exchanges.size(), 1u);
  EXPECT_EQ(p.batch.exchanges.begin()->first, CopyOrder::Physical);
  // Other element orders are copied element by element.
  TwoHalves blocked(tensor(storage_test::f16(), storage_test::block_major(16, 16), {32, 16}));
  // Reuse is allowed here, so the differing element order alone has to prevent the alias.
  p = prepare(blocked.builder, copy_operation({0, 0}, std::nullopt, true));
  ASSERT_TRUE(p.result.has_value()) << text(p.result.error());
  EXPECT_TRUE(blocked.builder.view_aliases.empty());
  ASSERT_EQ(p.batch.exchanges.size(), 1u);
  EXPECT_EQ(p.batch.exchanges.begin()->first, CopyOrder::Semantic);
  // Equal block orders moved by an offset straddle blocks differently on the
  // two sides, so storage order would pair the wrong elements.
  const layout::TensorType block_type = tensor(storage_test::f16(), storage_test::block_major(16, 16), {32, 16});
  TwoHalves shifted(block_type);
  // The fixture made the sources row-major; retyping them gives both sides the same block order,
  // leaving the offset as the reason for the order expected below.
  for (const auto s : shifted.sources) shifted.builder.values[s.index].tensor_type = block_type;
  // With offset 1, destination row 15, the last of its block, reads source row 16, the first of
  // the next block.
  p = prepare(shifted.builder, copy_operation({1, 0}));
  ASSERT_TRUE(p.result.has_value()) << text(p.result.error());
  ASSERT_EQ(p.batch.exchanges.size(), 1u);
  EXPECT_EQ(p.batch.exchanges.begin()->first, CopyOrder::Semantic);
}

// Follows a window that runs past the end of the source. Destination rows [0, 32) map to source
// rows [16, 48), which are cut at 40, leaving 24 rows to copy.
TEST(CopyPrimitiveMappings, OffsetWindowsReadTheirSourcesAndUncoveredShardsAreCleared) {
  TileGraphBuilder builder = empty_builder(2);
  const lg::BlockValueId source = add_value_shard(builder, kSource, f16_rows({40, 16}), whole({40, 16}), 0);
  // Rows [32, 48) read rows [48, 64) of the source after the offset 16: nothing.
  const lg::BlockValueId inside =
      add_value_shard(builder, kDestination, f16_rows({48, 16}), extents({{0, 32, 32}, {0, 16, 16}}), 1);
  const lg::BlockValueId outside =
      add_value_shard(builder, kDestination, f16_rows({48, 16}), extents({{32, 40, 48}, {0, 16, 16}}), 1);
  std::vector<lg::BlockOperation> operations;
  // The offset list names only axis 0; the column range comes through unshifted. Reuse is allowed,
  // but the shifted window yields a pair and not an alias.
  const auto pairs = materialize::offset_copy_mappings(builder, copy_operation({16}), builder.blocks[kSource],
                                                       builder.blocks[kDestination], std::vector<std::uint32_t>{16},
                                                       true, operations);
  ASSERT_TRUE(pairs.has_value()) << text(pairs.error());
  EXPECT_THAT(*pairs, ElementsAre(ViewPair{lg::ShardView{source, extents({{16, 40, 40}, {0, 16, 16}})},
                                           lg::ShardView{inside, extents({{0, 24, 24}, {0, 16, 16}})}}));
  // Only the shard with no overlap gets a fill. Rows [24, 32) of the partly covered shard add no
  // operation here.
  ASSERT_EQ(operations.size(), 1u);
  // The fill runs on the tile that holds the shard being cleared.
  EXPECT_EQ(std::get<lg::BlockOperation::Kernel>(operations[0].value).tile, 1);
  EXPECT_EQ(builder.kernel_runs.back().output.shard, outside);
  // 16 by 16 elements of 2 bytes, padding included.
  EXPECT_EQ(kernel_of(builder, operations[0]),
            (mid::op::TileKernelSpec{mid::op::TileKernelSpec::FillZero{0, 512, false}}));
  EXPECT_EQ(builder.kernel_runs.back().metadata->provenance,
            (lg::WorkProvenance{zur_codegen::graph::OperationId{7}, MidValueId{kDestination},
                                lg::WorkReason::OperatorInputs}));
}

TEST(CopyPrimitiveMappings, RejectsMalformedCopies) {
  // This is 4294967287, so adding a 16-wide box gives 4294967303, which is 8 more than 32 bits can
  // hold.
  const std::uint32_t near_max = std::numeric_limits<std::uint32_t>::max() - 8;
  struct Case {
    const char* name;
    mid::MidOperation operation;
    ExpansionError error;
  };
  mid::MidOperation two_results = copy_operation({0});
  two_results.results.push_back(MidValueId{2});
  // A missing input is reported with the same arity error as a surplus result.
  mid::MidOperation no_input = copy_operation({0});
  no_input.inputs.clear();
  // Ids 3 and 9 fail for different reasons, no shards against no such value, but both errors carry
  // the offending id.
  mid::MidOperation unused_result = copy_operation({0});
  unused_result.results = {MidValueId{3}};
  mid::MidOperation outside = copy_operation({0});
  outside.inputs = {MidValueId{9}};
  const std::vector<Case> cases = {
      {"two results", two_results, {ExpansionError::ResultArity{}}},
      {"no input", no_input, {ExpansionError::ResultArity{}}},
      {"result without shards", unused_result, {ExpansionError::UnknownValue{MidValueId{3}}}},
      {"input outside the table", outside, {ExpansionError::UnknownValue{MidValueId{9}}}},
      {"window past 2^32 - 1", copy_operation({0, near_max}), {ExpansionError::IdOverflow{}}},
      {"view window past 2^32 - 1", copy_operation({near_max}, AxisFactorView{1, 0, 4, false}),
       {ExpansionError::IdOverflow{}}},
      {"view that does not divide", copy_operation({0}, AxisFactorView{1, 0, 3, false}),
       {ExpansionError::InvalidOperatorPlan{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHalves v;
    // Only the error is checked, so nothing is promised about the batch or the operations after a
    // failure.
    Prepared p = prepare(v.builder, c.operation);
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error(), c.error) << text(p.result.error());
  }
}

// Source [8, 64] seen through a factor-4 view: not reversed it is [32, 16]
// (source row r, column chunk j at view row 4r + j).
TEST(CopyPrimitiveMappings, ViewCopiesReadOneSourceBoxPerMergeIndex) {
  TileGraphBuilder builder = empty_builder(2);
  const lg::BlockValueId source = add_value_shard(builder, kSource, f16_rows({8, 64}), whole({8, 64}), 0);
  // A second full replica on tile 1. The checks below rely on its index following directly after
  // the first one's.
  add_value_shard(builder, kSource, f16_rows({8, 64}), whole({8, 64}), 1);
  std::vector<lg::BlockValueId> destinations;
  for (std::uint16_t half = 0; half < 2; ++half) {
    const Extents rows = extents({{16u * half, 16u * half + 16, 16u * half + 16}, {0, 16, 16}});
    destinations.push_back(add_value_shard(builder, kDestination, f16_rows({32, 16}), rows, half));
  }
  const auto pairs = materialize::window_view_mappings(builder, builder.blocks[kSource], destinations,
                                                       AxisFactorView{1, 0, 4, false}, std::vector<std::uint32_t>{});
  ASSERT_TRUE(pairs.has_value()) << text(pairs.error());
  ASSERT_EQ(pairs->size(), 32u);
  // For m = 6 the source is row 1, columns [32, 48), read from the first replica into destination
  // 0. For m = 17 it is row 4, columns [16, 32), read from the second replica into destination 1.
  for (std::uint32_t m = 0; m < 32; ++m) {
    SCOPED_TRACE(m);
    const ViewPair& pair = (*pairs)[m];
    // Each destination reads the replica on its own tile.
    EXPECT_EQ(pair.source.shard.index, source.index + (m < 16 ? 0u : 1u));
    const std::uint32_t column = m % 4 * 16;
    EXPECT_EQ(pair.source.extents, extents({{m / 4, m / 4 + 1, m / 4 + 1}, {column, column + 16, column + 16}}));
    EXPECT_EQ(pair.destination, (lg::ShardView{destinations[m / 16], extents({{m, m + 1, m + 1}, {0, 16, 16}})}));
  }
}

// Source [32, 16] through the reversed view is [8, 64]: view row g, column
// c holds source row 4g + c / 16, column c mod 16.
TEST(CopyPrimitiveMappings, ReversedViewCopiesCutSplitRangesAtSourceBlocks) {
  TileGraphBuilder builder = empty_builder(1);
  const layout::TensorType type = f16_rows({32, 16});
  // The cut at row 6 falls inside the range that the destination reads, so the pairs have to
  // switch shards between source rows 5 and 6.
  const lg::BlockValueId top = add_value_shard(builder, kSource, type, extents({{0, 6, 6}, {0, 16, 16}}), 0);
  const lg::BlockValueId rest = add_value_shard(builder, kSource, type, extents({{6, 32, 32}, {0, 16, 16}}), 0);
  // Columns [40, 48) are padding. No pair covers them, and the last pair ends at 40 on both
  // counts.
  const lg::BlockValueId d =
      add_value_shard(builder, kDestination, f16_rows({8, 64}), extents({{1, 2, 2}, {8, 40, 48}}), 0);
  const auto pairs = materialize::window_view_mappings(builder, builder.blocks[kSource], builder.blocks[kDestination],
                                                       AxisFactorView{1, 0, 4, true}, std::vector<std::uint32_t>{});
  ASSERT_TRUE(pairs.has_value()) << text(pairs.error());
  // View row 1, columns [8, 16), [16, 32), [32, 40): source rows 4 (in `top`), 5 (in `top`), 6 (in `rest`).
  EXPECT_THAT(*pairs, ElementsAre(ViewPair{lg::ShardView{top, extents({{4, 5, 5}, {8, 16, 16}})},
                                           lg::ShardView{d, extents({{1, 2, 2}, {8, 16, 16}})}},
                                  ViewPair{lg::ShardView{top, extents({{5, 6, 6}, {0, 16, 16}})},
                                           lg::ShardView{d, extents({{1, 2, 2}, {16, 32, 32}})}},
                                  ViewPair{lg::ShardView{rest, extents({{6, 7, 7}, {0, 8, 8}})},
                                           lg::ShardView{d, extents({{1, 2, 2}, {32, 40, 40}})}}));
}

// A block-major source read through a view into a row-major destination: no
// panel mapping joins the two, so F16 sources are unpacked first.
TEST(CopyPrimitiveMappings, BlockMajorViewSourcesAreUnpackedOrRejected) {
  // Both precisions use the same shapes, so the outcome depends on the precision alone: F16 gets a
  // staging shard, F32 is refused.
  for (const bool f16 : {true, false}) {
    SCOPED_TRACE(f16 ? "F16" : "F32");
    TileGraphBuilder builder = empty_builder(2);
    const layout::Precision precision = f16 ? storage_test::f16() : storage_test::f32();
    const layout::TensorType source_type = tensor(precision, storage_test::block_major(16, 16), {16, 64});
    add_value_shard(builder, kSource, source_type, whole({16, 64}), 0);
    const layout::TensorType destination_type = tensor(precision, storage_test::row_major(), {64, 16});
    for (std::uint16_t half = 0; half < 2; ++half) {
      add_value_shard(builder, kDestination, destination_type,
                      extents({{32u * half, 32u * half + 32, 32u * half + 32}, {0, 16, 16}}), half);
    }
    Prepared p = prepare(builder, copy_operation({}, AxisFactorView{1, 0, 4, false}));
    if (!f16) {
      ASSERT_FALSE(p.result.has_value());
      EXPECT_EQ(p.result.error(), ExpansionError{ExpansionError::InvalidOperatorPlan{}});
      // A refused copy has no staging shard or copies to examine.
      continue;
    }
    ASSERT_TRUE(p.result.has_value()) << text(p.result.error());
    // One rearrange onto a row-major staging shard, then the copies read it.
    ASSERT_EQ(p.operations.size(), 1u);
    const auto& rearrange = std::get<mid::op::TileKernelSpec::Rearrange>(kernel_of(builder, p.operations[0]).value);
    EXPECT_TRUE(std::holds_alternative<layout::ElementOrder::RowMajor>(rearrange.to.order.value));
    const lg::KernelRun& run = builder.kernel_runs.back();
    EXPECT_EQ(run.metadata->provenance.reason, lg::WorkReason::LayoutRearrangement);
    // Every local copy must name this shard as its source, which shows that the copies read the
    // unpacked data and not the block-major original.
    const lg::BlockValueId staged = run.output.shard;
    // One piece per view row, all on the first destination's tile.
    ASSERT_EQ(p.batch.local_copies.size(), 32u);
    for (const auto& copy : p.batch.local_copies) {
      EXPECT_EQ(copy.source.shard, staged);
      EXPECT_EQ(copy.order, CopyOrder::Semantic);
    }
    ASSERT_EQ(p.batch.exchanges.size(), 1u);
    EXPECT_EQ(p.batch.exchanges.begin()->first, CopyOrder::Semantic);
  }
}

}  // namespace

}  // namespace low_copy_primitives_test
