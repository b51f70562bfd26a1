/*
 * Checks how append_materialization turns a hand-filled MaterializationBatch into an ordered list
 * of block operations, with the copies, exchange phases and kernel runs recorded in the builder.
 * Each test takes its shards from a fresh EmitFixture, fills the batch, moves it into the call,
 * and then compares the kinds string and the builder's tables. Together they pin the emission
 * order, the absence of a phase when nothing is transferred, the conditions under which a deferred
 * copy travels with an exchange, and the result of an invalid view.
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
#include "zur-codegen/low/expand/conversion/append_materialization.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"

namespace low_conversion_materialization_test {

namespace {

using namespace builder_test;
namespace conversion = zur_codegen::low::expand::conversion;
using conversion::DeferredCopy;
using conversion::MaterializationBatch;
using zur_codegen::low::copy::CopyOrder;
using Operations = std::vector<lg::BlockOperation>;

lg::ShardView view(lg::BlockValueId shard, std::vector<std::array<std::uint32_t, 3>> axes) {
  // Each triple is start, end and padded end along one axis; the last two are equal when the axis
  // has no padding.
  return lg::ShardView{shard, extents(std::move(axes))};
}

layout::TensorType f16(layout::ElementOrder order, std::vector<std::uint32_t> shape,
                       layout::MemoryClass memory = layout::MemoryClass::Zur21Standard) {
  return tensor(storage_test::f16(), std::move(order), std::move(shape), memory);
}

const lg::WorkProvenance kProvenance = provenance(4, lg::WorkReason::LayoutRearrangement);

// Which kind each operation is: 'x' exchange, 'c' copy, 'k' kernel.
std::string kinds(const Operations& operations) {
  std::string out;
  // The index of the held variant alternative picks the letter, so the literal has to follow the
  // order in which the variant declares its alternatives; the fourth and fifth show as '?'.
  for (const auto& op : operations) out += "xck??"[op.value.index()];
  return out;
}

// Member order matters here: the shards are added through builder and typed by rows, so both must
// be initialized before source and local.
struct EmitFixture {
  TileGraphBuilder builder = empty_builder(4);
  layout::TensorType rows = f16(storage_test::row_major(), {8, 16});
  lg::BlockValueId source = add_buffer(builder, rows, whole({8, 16}), 0);
  // A shard on tile 0 whose byte layout matches the source's.
  lg::BlockValueId local = add_buffer(builder, rows, whole({8, 16}), 0);

  lg::ShardView all(lg::BlockValueId shard) { return view(shard, {{0, 8, 8}, {0, 16, 16}}); }
  // Adds a new shard on every call, so two calls for one tile give views of different shards.
  lg::ShardView on(std::uint16_t tile) { return all(add_buffer(builder, rows, whole({8, 16}), tile)); }
};

TEST(AppendMaterialization, EmitsLeadingCopiesThenOnePhaseThenTrailingCopiesThenKernels) {
  EmitFixture f;
  const auto remote = f.on(1);
  MaterializationBatch batch;
  Operations operations;
  auto run = zur_codegen::low::expand::primitive::kernel_run(
      f.builder, kProvenance, zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::Gelu{}},
      {lg::KernelOperand{{f.all(f.local)}}}, f.all(f.local));
  ASSERT_TRUE(run.has_value());
  batch.kernel_runs.emplace_back(0, *run);
  // Source and offset, destination and offset, then the byte count: this moves bytes 0 to 64, and
  // the trailing copy moves 32 bytes from offset 64 in the other direction.
  zur_codegen::low::copy::CopyOperation<lg::BlockValueId> leading{f.source, 0, f.local, 0, 64, {}};
  zur_codegen::low::copy::CopyOperation<lg::BlockValueId> trailing{f.local, 64, f.source, 64, 32, {}};
  batch.trailing_copies = {{0, trailing}};
  // The same copy is listed twice and must come out twice, so equal leading copies are not merged.
  // The batch is also filled in a different order from the one expected in the output.
  batch.leading_copies = {{0, leading}, {0, leading}};
  batch.exchanges[CopyOrder::Physical][f.all(f.source)] = {remote};
  batch.exchanges[CopyOrder::Semantic][f.all(f.local)] = {remote};
  ASSERT_TRUE(conversion::append_materialization(f.builder, std::move(batch), kProvenance, operations).has_value());

  // Two leading copies, one phase holding the transfers of both orders, the trailing copy, then
  // the kernel.
  EXPECT_EQ(kinds(operations), "ccxck");
  EXPECT_EQ(f.builder.copies,
            (std::vector<zur_codegen::low::copy::CopyOperation<lg::BlockValueId>>{leading, leading, trailing}));
  // The leading copies take ids 0 and 1 in builder.copies, so the trailing one is id 2 although it
  // is the fourth operation.
  EXPECT_EQ(operations[3], (lg::BlockOperation{lg::BlockOperation::Copy{0, lg::LocalCopyId{2}}}));
  ASSERT_EQ(f.builder.exchange_phases.size(), 1u);
  // Orders ascending: the semantic transfer first.
  EXPECT_EQ(f.builder.exchange_phases[0].exchanges,
            (std::vector<lg::LogicalExchange>{{f.all(f.local), {remote}, CopyOrder::Semantic},
                                              {f.all(f.source), {remote}, CopyOrder::Physical}}));
  EXPECT_EQ(f.builder.kernel_runs.size(), 1u);
}

TEST(AppendMaterialization, ABatchWithoutTransfersAppendsNoPhase) {
  EmitFixture f;
  MaterializationBatch batch;
  Operations operations;
  // Indexing the map creates an entry with no sources, so exchanges is not empty, yet no phase may
  // come of it.
  batch.exchanges[CopyOrder::Semantic];
  batch.local_copies = {DeferredCopy{f.all(f.source), f.all(f.local), CopyOrder::Semantic}};
  ASSERT_TRUE(conversion::append_materialization(f.builder, std::move(batch), kProvenance, operations).has_value());
  EXPECT_EQ(kinds(operations), "c");
  EXPECT_TRUE(f.builder.exchange_phases.empty());
  // With no transfer to join, the deferred view becomes one run of 8 x 16 two-byte elements, 256
  // bytes.
  EXPECT_EQ(f.builder.copies,
            (std::vector<zur_codegen::low::copy::CopyOperation<lg::BlockValueId>>{{f.source, 0, f.local, 0, 256, {}}}));
}

TEST(AppendMaterialization, ADeferredCopyJoinsAWideTransferOfItsSourceWithTheSameLayout) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> transfer_tiles;
    // The local destination is a narrower window of a wider shard.
    bool other_layout;
    bool joins;
  };
  // Joining needs a transfer of the same source view to several tiles, none of them the copy's
  // own, and matching span lengths. The third case also has three destinations, so there it is the
  // one on tile 0 that prevents the join.
  const std::vector<Case> cases = {
      {"three remote destinations", {1, 2, 3}, false, true},
      {"one destination", {1}, false, false},
      {"a destination on the copy's tile", {1, 2, 0}, false, false},
      {"no transfer of the source", {}, false, false},
      {"other span lengths", {1, 2, 3}, true, false},
  };
  for (const Case& c : cases) {
    EmitFixture f;
    lg::ShardView local = f.all(f.local);
    if (c.other_layout) {
      // Sixteen columns of a 32-column row-major shard form a separate 32-byte run per row, while
      // the source is a single 256-byte run.
      local = view(add_buffer(f.builder, f16(storage_test::row_major(), {8, 32}), whole({8, 32}), 0),
                   {{0, 8, 8}, {0, 16, 16}});
    }
    MaterializationBatch batch;
    std::vector<lg::ShardView> destinations;
    for (const std::uint16_t tile : c.transfer_tiles) destinations.push_back(f.on(tile));
    // The guard keeps the no-transfer case free of even an empty entry for the source.
    if (!destinations.empty()) batch.exchanges[CopyOrder::Semantic][f.all(f.source)] = destinations;
    batch.local_copies = {DeferredCopy{f.all(f.source), local, CopyOrder::Semantic}};
    Operations operations;
    ASSERT_TRUE(conversion::append_materialization(f.builder, std::move(batch), kProvenance, operations).has_value())
        << c.name;
    if (c.joins) {
      destinations.push_back(local);
      // The joined list is expected in ascending view order, not with the local view simply added
      // at the end, and the vector comparison below depends on that order.
      std::ranges::sort(destinations);
      EXPECT_EQ(kinds(operations), "x") << c.name;
      ASSERT_EQ(f.builder.exchange_phases.size(), 1u);
      EXPECT_EQ(f.builder.exchange_phases[0].exchanges[0].destinations, destinations) << c.name;
    } else {
      // A copy that does not join is emitted after the phase, or alone when there is no phase.
      EXPECT_EQ(kinds(operations), destinations.empty() ? "c" : "xc") << c.name;
      EXPECT_FALSE(f.builder.copies.empty()) << c.name;
    }
  }
}

TEST(AppendMaterialization, ADeferredCopyOfAViewOfAnotherShardFailsWithStorage) {
  EmitFixture f;
  MaterializationBatch batch;
  // The source view reaches a row past its shard.
  batch.local_copies = {DeferredCopy{view(f.source, {{0, 9, 9}, {0, 16, 16}}), f.all(f.local), CopyOrder::Semantic}};
  Operations operations;
  const auto result = conversion::append_materialization(f.builder, std::move(batch), kProvenance, operations);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<ExpansionError::Storage>(result.error().value));
  // The failure must leave the caller's operation list untouched.
  EXPECT_TRUE(operations.empty());
}

}  // namespace

}  // namespace low_conversion_materialization_test
