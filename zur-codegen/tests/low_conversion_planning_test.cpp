/*
 * Checks how prepare_mapped_views sorts pairs of source and destination views into a
 * MaterializationBatch. Pairs between tiles become exchanges, and pairs on one tile become
 * deferred or trailing copies. Groups whose element orders need it go through a staging shard,
 * filled by leading copies and the exchange and emptied by a rearrange kernel or trailing copies.
 * The tests call it through the prepare helper and inspect the batch, the operations appended
 * directly, and the size of builder.values, which grows when a staging shard is added. The batch
 * is only inspected here, not emitted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/expand/conversion/prepare_mapped_views.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"

namespace low_conversion_planning_test {

namespace {

using namespace builder_test;
namespace conversion = zur_codegen::low::expand::conversion;
using conversion::DeferredCopy;
using conversion::MaterializationBatch;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::expand::mapping::ViewPair;
using Operations = std::vector<lg::BlockOperation>;

// Triples are start, end and padded end per axis, in the coordinates of the whole tensor rather
// than of the shard: a shard holding rows 8 to 16 is viewed as {8, 16, 16}. With padding the last
// two differ, as in {0, 72, 80}.
lg::ShardView view(lg::BlockValueId shard, std::vector<std::array<std::uint32_t, 3>> axes) {
  return lg::ShardView{shard, extents(std::move(axes))};
}

layout::TensorType f16(layout::ElementOrder order, std::vector<std::uint32_t> shape,
                       layout::MemoryClass memory = layout::MemoryClass::Zur21Standard) {
  return tensor(storage_test::f16(), std::move(order), std::move(shape), memory);
}

const lg::WorkProvenance kProvenance = provenance(4, lg::WorkReason::LayoutRearrangement);

// Fixes the provenance for all tests. The two orders are adjacent and of the same type, so a
// swapped pair would still compile. The batch, the operations and the builder are all changed in
// place, and a second call with the same batch adds to what the first one left.
std::expected<void, ExpansionError> prepare(TileGraphBuilder& builder, std::vector<ViewPair> pairs,
                                            CopyOrder source_order, CopyOrder exchange_order,
                                            MaterializationBatch& batch, Operations& operations) {
  return conversion::prepare_mapped_views(builder, std::move(pairs), source_order, exchange_order, kProvenance, batch,
                                          operations);
}

// Which kind each operation is: 'x' exchange, 'c' copy, 'k' kernel.
std::string kinds(const Operations& operations) {
  std::string out;
  // Letters are chosen by variant index, so they must stay in step with the order of the operation
  // alternatives.
  for (const auto& op : operations) out += "xck??"[op.value.index()];
  return out;
}

TEST(PrepareMappedViews, AnEmptyListDoesNothing) {
  TileGraphBuilder builder = empty_builder(2);
  MaterializationBatch batch;
  Operations operations;
  ASSERT_TRUE(prepare(builder, {}, CopyOrder::Semantic, CopyOrder::Semantic, batch, operations).has_value());
  EXPECT_TRUE(operations.empty());
  // Not even an empty map for the requested order may be created.
  EXPECT_TRUE(batch.exchanges.empty());
  EXPECT_TRUE(batch.local_copies.empty());
  // No buffer was added beforehand, so an empty table means that no staging shard was created.
  EXPECT_TRUE(builder.values.empty());
}

// Both sides are block-major with 16 x 16 blocks, so a 32 x 16 matrix is two panels of 16 rows.
// All pairs ask for Semantic order, but the results carry Panels where whole panels line up and
// Physical where they do not.
TEST(PrepareMappedViews, PanelCompatibleGroupsDeferOnTilePairsAndSendTheRest) {
  TileGraphBuilder builder = empty_builder(2);
  const auto matrix = f16(storage_test::block_major(16, 16), {32, 16});
  const auto local = add_buffer(builder, matrix, whole({32, 16}), 0);
  const auto remote = add_buffer(builder, matrix, whole({32, 16}), 1);
  const auto whole_panels = add_buffer(builder, matrix, whole({32, 16}), 0);
  const auto offset = add_buffer(builder, matrix, whole({32, 16}), 0);
  MaterializationBatch batch;
  Operations operations;
  // top is the first panel, on the destinations' tile; bottom is the second panel, on the other
  // tile.
  const auto top = view(local, {{0, 16, 16}, {0, 16, 16}});
  const auto bottom = view(remote, {{16, 32, 32}, {0, 16, 16}});
  ASSERT_TRUE(prepare(builder,
                      {{top, view(whole_panels, {{0, 16, 16}, {0, 16, 16}})},
                       {bottom, view(whole_panels, {{16, 32, 32}, {0, 16, 16}})},
                       // Eight rows into a panel: cut at both sides' panel boundaries.
                       {top, view(offset, {{8, 24, 24}, {0, 16, 16}})}},
                      CopyOrder::Semantic, CopyOrder::Semantic, batch, operations)
                  .has_value());

  // One copy comes from the whole-panel pair and two from the offset pair. The pair sent from tile
  // 1 is not among them.
  ASSERT_EQ(batch.local_copies.size(), 3u) << zur_common::debug_string(batch.local_copies);
  EXPECT_EQ(batch.local_copies[0],
            (DeferredCopy{top, view(whole_panels, {{0, 16, 16}, {0, 16, 16}}), CopyOrder::Panels}));
  // Source rows 0 to 16 go to destination rows 8 to 24. The destination panel ends at row 16,
  // which is source row 8, so the pair is cut into 0-8 to 8-16 and 8-16 to 16-24. This is the
  // first half, and the next entry is the second, of which only the order is checked.
  EXPECT_EQ(batch.local_copies[1],
            (DeferredCopy{view(local, {{0, 8, 8}, {0, 16, 16}}), view(offset, {{8, 16, 16}, {0, 16, 16}}),
                          CopyOrder::Physical}));
  EXPECT_EQ(batch.local_copies[2].order, CopyOrder::Physical);
  // The Physical entry exists but is empty, because the offset group has no pair from another
  // tile; it still counts towards the size.
  ASSERT_EQ(batch.exchanges.size(), 2u);
  EXPECT_TRUE(batch.exchanges.at(CopyOrder::Physical).empty());
  EXPECT_EQ(batch.exchanges.at(CopyOrder::Panels),
            (zur_codegen::low::expand::emit::SourceMap{
                {bottom, {view(whole_panels, {{16, 32, 32}, {0, 16, 16}})}}}));
  EXPECT_TRUE(batch.leading_copies.empty());
  EXPECT_TRUE(batch.trailing_copies.empty());
  EXPECT_TRUE(batch.kernel_runs.empty());
  // The offset destination's rows outside [8, 24) are zeroed first.
  EXPECT_FALSE(operations.empty());
  // Every operation is a kernel run, however many the clearing takes. They go straight into
  // operations, ahead of anything the batch will produce, which is why batch.kernel_runs is still
  // empty.
  EXPECT_EQ(kinds(operations), std::string(operations.size(), 'k'));
  // Just the four buffers added above, so no staging shard was needed.
  EXPECT_EQ(builder.values.size(), 4u);
}

// Uses two pairs that Semantic order would treat specially: one changes the element order, the
// other is shifted by half a panel. Under Physical order each must come through as a single
// deferred copy of the views it was given.
TEST(PrepareMappedViews, APhysicalRequestKeepsItsPairsAndNeverStages) {
  TileGraphBuilder builder = empty_builder(1);
  const auto source = add_buffer(builder, f16(storage_test::row_major(), {16, 32}), whole({16, 32}), 0);
  const auto left = add_buffer(builder, f16(storage_test::amp(layout::AmpOrder::Left), {16, 32}), whole({16, 32}), 0);
  const auto matrix = f16(storage_test::block_major(16, 16), {32, 16});
  const auto panels_from = add_buffer(builder, matrix, whole({32, 16}), 0);
  const auto panels_to = add_buffer(builder, matrix, whole({32, 16}), 0);
  const ViewPair retile{view(source, {{0, 16, 16}, {0, 32, 32}}), view(left, {{0, 16, 16}, {0, 32, 32}})};
  const ViewPair offset{view(panels_from, {{0, 16, 16}, {0, 16, 16}}), view(panels_to, {{8, 24, 24}, {0, 16, 16}})};

  // In element order the matrix-unit destination is staged and rearranged.
  {
    // Works on a copy of the builder, so the staging shard added here does not disturb the count
    // checked for the physical request.
    TileGraphBuilder semantic = builder;
    MaterializationBatch batch;
    Operations operations;
    ASSERT_TRUE(prepare(semantic, {retile}, CopyOrder::Semantic, CopyOrder::Semantic, batch, operations).has_value());
    // The four buffers plus one staging shard.
    EXPECT_EQ(semantic.values.size(), 5u);
    EXPECT_EQ(batch.kernel_runs.size(), 1u);
  }
  MaterializationBatch batch;
  Operations operations;
  // The offset pair has the same shape as the one cut in two by the panel test, but here it must
  // stay whole.
  ASSERT_TRUE(
      prepare(builder, {retile, offset}, CopyOrder::Physical, CopyOrder::Physical, batch, operations).has_value());
  EXPECT_EQ(builder.values.size(), 4u);
  EXPECT_TRUE(batch.kernel_runs.empty());
  EXPECT_THAT(batch.local_copies,
              ::testing::ElementsAre(DeferredCopy{retile.source, retile.destination, CopyOrder::Physical},
                                     DeferredCopy{offset.source, offset.destination, CopyOrder::Physical}));
}

// An on-tile pair is deferred, and so may later join an exchange, only if its source is in
// standard memory and the source and exchange orders agree. Otherwise it goes into the batch as a
// concrete trailing copy.
TEST(PrepareMappedViews, OnTilePairsAreCopiedAtOnceFromInterleavedMemoryOrAcrossOrders) {
  struct Case {
    const char* name;
    layout::MemoryClass memory;
    CopyOrder exchange_order;
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"standard", layout::MemoryClass::Zur21Standard, CopyOrder::Semantic, true},
      {"interleaved", layout::MemoryClass::Zur21Interleaved, CopyOrder::Semantic, false},
      {"orders differ", layout::MemoryClass::Zur21Standard, CopyOrder::Physical, false},
  };
  for (const Case& c : cases) {
    TileGraphBuilder builder = empty_builder(1);
    // Only the source takes the memory class of the case; the destination stays in standard
    // memory.
    const auto source = add_buffer(builder, f16(storage_test::row_major(), {8, 16}, c.memory), whole({8, 16}), 0);
    const auto destination = add_buffer(builder, f16(storage_test::row_major(), {8, 16}), whole({8, 16}), 0);
    MaterializationBatch batch;
    Operations operations;
    const ViewPair pair{view(source, {{0, 8, 8}, {0, 16, 16}}), view(destination, {{0, 8, 8}, {0, 16, 16}})};
    // The source order is fixed to Semantic, so a Physical exchange order is what makes the orders
    // differ.
    ASSERT_TRUE(prepare(builder, {pair}, CopyOrder::Semantic, c.exchange_order, batch, operations).has_value())
        << c.name;
    EXPECT_EQ(batch.local_copies.size(), c.deferred ? 1u : 0u) << c.name;
    EXPECT_EQ(batch.trailing_copies.size(), c.deferred ? 0u : 1u) << c.name;
    EXPECT_TRUE(batch.leading_copies.empty()) << c.name;
    // Even the copies that are not deferred wait in the batch; none is appended to operations.
    EXPECT_TRUE(operations.empty()) << c.name;
  }
}

TEST(PrepareMappedViews, AStagedGroupArrivesInTheStagingShardAndMovesAfterThePhase) {
  struct Case {
    const char* name;
    layout::TensorType destination;
    bool kernel;
  };
  // Row-major sources into a matrix-unit left destination (rearranged by a
  // kernel), and into a transposed-left one (no kernel: copied back in
  // element order).
  const std::vector<Case> cases = {
      {"left", f16(storage_test::amp(layout::AmpOrder::Left), {16, 32}), true},
      {"transposed left", f16(storage_test::amp(layout::AmpOrder::TransposedLeft), {16, 32}), false},
  };
  for (const Case& c : cases) {
    TileGraphBuilder builder = empty_builder(2);
    const auto rows = f16(storage_test::row_major(), {16, 32});
    // near holds rows 0 to 8 on the destination's tile and far holds rows 8 to 16 on the other
    // tile, so one destination is fed by a local and a remote pair.
    const auto near = add_buffer(builder, rows, extents({{0, 8, 8}, {0, 32, 32}}), 0);
    const auto far = add_buffer(builder, rows, extents({{8, 16, 16}, {0, 32, 32}}), 1);
    const auto destination = add_buffer(builder, c.destination, whole({16, 32}), 0);
    MaterializationBatch batch;
    Operations operations;
    ASSERT_TRUE(prepare(builder,
                        {{view(near, {{0, 8, 8}, {0, 32, 32}}), view(destination, {{0, 8, 8}, {0, 32, 32}})},
                         {view(far, {{8, 16, 16}, {0, 32, 32}}), view(destination, {{8, 16, 16}, {0, 32, 32}})}},
                        CopyOrder::Semantic, CopyOrder::Semantic, batch, operations)
                    .has_value())
        << c.name;

    // Three buffers were added, so the staging shard is the fourth value, at index 3. One shard
    // serves both pairs.
    ASSERT_EQ(builder.values.size(), 4u) << c.name;
    const lg::BlockValue& staging = builder.values[3];
    // Staging sits on the destination's tile, so the step after the exchange is local.
    EXPECT_EQ(staging.tile, 0u);
    EXPECT_TRUE(std::holds_alternative<lg::ShardDefinition::Staging>(staging.definition.value));
    EXPECT_TRUE(std::holds_alternative<layout::ElementOrder::RowMajor>(staging.tensor_type.format.layout.order.value));
    // The near rows arrive by leading copies, the far rows by the exchange.
    ASSERT_FALSE(batch.leading_copies.empty()) << c.name;
    // The near rows are written to staging before the phase, so that staging is complete when the
    // kernel or the trailing copies read it.
    for (const auto& [tile, copy] : batch.leading_copies) {
      EXPECT_EQ(tile, 0u);
      EXPECT_EQ(copy.source, near);
      EXPECT_EQ(copy.destination, staging.id);
    }
    // The near pair is on one tile but is not deferred, since its bytes go to staging instead of
    // the destination.
    EXPECT_TRUE(batch.local_copies.empty());
    // The far rows keep their coordinates but are addressed to the staging shard, not to the
    // destination.
    EXPECT_EQ(batch.exchanges.at(CopyOrder::Semantic),
              (zur_codegen::low::expand::emit::SourceMap{
                  {view(far, {{8, 16, 16}, {0, 32, 32}}), {view(staging.id, {{8, 16, 16}, {0, 32, 32}})}}}));
    if (c.kernel) {
      ASSERT_EQ(batch.kernel_runs.size(), 1u);
      const auto& [tile, run] = batch.kernel_runs[0];
      EXPECT_EQ(tile, 0u);
      // The operand spans all 16 rows, though they arrived as two halves by different routes: one
      // kernel handles the whole group.
      const lg::KernelOperand staged{{view(staging.id, {{0, 16, 16}, {0, 32, 32}})}};
      EXPECT_EQ(run.operands, std::vector<lg::KernelOperand>{staged});
      EXPECT_EQ(run.output, view(destination, {{0, 16, 16}, {0, 32, 32}}));
      EXPECT_TRUE(std::holds_alternative<zur_codegen::mid::op::TileKernelSpec::Rearrange>(run.metadata->kernel.value));
      EXPECT_TRUE(batch.trailing_copies.empty());
    } else {
      EXPECT_TRUE(batch.kernel_runs.empty());
      // Without a kernel, staging is emptied by copies that must follow the phase, as the far rows
      // are not there earlier. Their number is left open; only the two ends are checked.
      ASSERT_FALSE(batch.trailing_copies.empty()) << c.name;
      for (const auto& [tile, copy] : batch.trailing_copies) {
        EXPECT_EQ(copy.source, staging.id);
        EXPECT_EQ(copy.destination, destination);
      }
    }
    // Every byte is written: nothing to clear.
    EXPECT_TRUE(operations.empty()) << c.name;
  }
}

TEST(PrepareMappedViews, TheRearrangeKernelWritesAPaddedDestinationWhole) {
  // Two rows of 72 columns padded to 80 in matrix-unit left order: the
  // logical part is no single byte run, so the kernel's output view keeps
  // the padding (the kernel writes it, and takes the physical sizes from it).
  TileGraphBuilder builder = empty_builder(2);
  const auto rows = f16(storage_test::row_major(), {2, 72});
  const auto near = add_buffer(builder, rows, extents({{0, 1, 1}, {0, 72, 72}}), 0);
  const auto far = add_buffer(builder, rows, extents({{1, 2, 2}, {0, 72, 72}}), 1);
  // The shard has 72 logical columns and is padded to 80, while the pairs below name the 72
  // logical columns only.
  const auto destination = add_buffer(builder, f16(storage_test::amp(layout::AmpOrder::Left), {2, 72}),
                                      extents({{0, 2, 2}, {0, 72, 80}}), 0);
  MaterializationBatch batch;
  Operations operations;
  ASSERT_TRUE(prepare(builder,
                      {{view(near, {{0, 1, 1}, {0, 72, 72}}), view(destination, {{0, 1, 1}, {0, 72, 72}})},
                       {view(far, {{1, 2, 2}, {0, 72, 72}}), view(destination, {{1, 2, 2}, {0, 72, 72}})}},
                      CopyOrder::Semantic, CopyOrder::Semantic, batch, operations)
                  .has_value());
  // The two one-row pairs give a single run covering both rows.
  ASSERT_EQ(batch.kernel_runs.size(), 1u);
  const auto& run = batch.kernel_runs[0].second;
  ASSERT_TRUE(std::holds_alternative<zur_codegen::mid::op::TileKernelSpec::Rearrange>(run.metadata->kernel.value));
  // The view is widened from the pairs' column end of 72 to the padded end of 80.
  EXPECT_EQ(run.output, view(destination, {{0, 2, 2}, {0, 72, 80}}));
  // Walks the output view over the destination shard's storage and requires it to collapse to one
  // contiguous byte run, which the logical columns alone would not do.
  const lg::BlockValue& shard = builder.values[destination.index];
  const auto traversal = zur_codegen::storage::traversal::byte_traversal(
      zur_codegen::storage::ShardStorage{shard.tensor_type.format, shard.extents}, run.output.extents, true);
  ASSERT_TRUE(traversal.has_value());
  EXPECT_TRUE(traversal->contiguous_span().has_value());
}

// The batch is shared by two calls, as when separate groups are prepared one after the other.
TEST(PrepareMappedViews, GroupsSendingTheSameSourceViewShareOneTransfer) {
  TileGraphBuilder builder = empty_builder(3);
  const auto rows = f16(storage_test::row_major(), {8, 16});
  const auto source = add_buffer(builder, rows, whole({8, 16}), 0);
  const auto first = add_buffer(builder, rows, whole({8, 16}), 1);
  const auto second = add_buffer(builder, rows, whole({8, 16}), 2);
  // Both calls pass this same view, so they meet in one entry of the source map.
  const auto all = view(source, {{0, 8, 8}, {0, 16, 16}});
  MaterializationBatch batch;
  Operations operations;
  ASSERT_TRUE(prepare(builder, {{all, view(second, {{0, 8, 8}, {0, 16, 16}})}}, CopyOrder::Semantic,
                      CopyOrder::Semantic, batch, operations)
                  .has_value());
  ASSERT_TRUE(prepare(builder, {{all, view(first, {{0, 8, 8}, {0, 16, 16}})}}, CopyOrder::Semantic,
                      CopyOrder::Semantic, batch, operations)
                  .has_value());
  // One entry for the source with both destinations, in the order of the calls: the shard on tile
  // 2 comes before the one on tile 1, so the list is not sorted at this stage.
  EXPECT_EQ(batch.exchanges,
            (zur_codegen::low::expand::emit::OrderedSourceMaps{
                {CopyOrder::Semantic,
                 {{all, {view(second, {{0, 8, 8}, {0, 16, 16}}), view(first, {{0, 8, 8}, {0, 16, 16}})}}}}}));
}

}  // namespace

}  // namespace low_conversion_planning_test
