/*
 * Checks the helpers that turn shards into buffers, views and zero-fill kernels. Each test fills a
 * small `TileGraphBuilder` with shards of known extents and compares what a helper returns, or the
 * kernel runs it appends, with values worked out by hand. Extents given as three numbers are
 * start, logical end and physical end, and helpers differ in whether padding counts. Shards
 * without bytes of their own are another recurring point: views resolve to the shard that holds
 * the bytes, while lookups return the alias itself. Failures show up as typed errors, message
 * texts or empty optionals, depending on the helper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/expand/buffers/push_packed_buffer.hpp"
#include "zur-codegen/low/expand/buffers/shard_stride.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/buffers/value_shards.hpp"
#include "zur-codegen/low/expand/buffers/zero_fills.hpp"
#include "zur-codegen/low/expand/pointwise/broadcast_view.hpp"
#include "zur-codegen/low/expand/primitive/window.hpp"

namespace low_shard_buffers_test {

namespace {

using namespace builder_test;
namespace buffers = zur_codegen::low::expand::buffers;
namespace op = zur_codegen::mid::op;
using buffers::ViewRange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Spelled out so that the refusal test notices a change of the message as well as a change of the
// error kind.
constexpr const char* kInvalidPlan = "operator plan is incompatible with its values or block dimensions";

// A range is {position, start, end} in tensor coordinates, not relative to the shard: {0, 4, 8} on
// an extent that starts at 2 gives [4, 8). The range's end becomes the physical end. The logical
// end is the smaller of the old one and the range's end, but never below the new start: [6, 14)
// keeps 10, and [12, 16) gets 12, an empty logical part.
TEST(NarrowView, AppliesRangesInOrderAndClampsTheLogicalEnd) {
  struct Case {
    const char* name;
    std::vector<ViewRange> ranges;
    Extents expected;
  };
  // Axis 0: [2, 10) logical, physical to 16; axis 1: [0, 8).
  const Extents shard_extents = extents({{2, 10, 16}, {0, 8, 8}});
  // In the repeated-axis case the first range leaves [4, 10) with physical end 12. The second
  // starts at 11, past that logical end, which is therefore lifted to 11.
  const std::vector<Case> cases = {
      {"the whole extent", {{0, 2, 16}}, shard_extents},
      {"inside the logical part", {{0, 4, 8}}, extents({{4, 8, 8}, {0, 8, 8}})},
      {"across the logical end", {{0, 6, 14}}, extents({{6, 10, 14}, {0, 8, 8}})},
      {"padding only: logical end clamped up to the start", {{0, 12, 16}}, extents({{12, 12, 16}, {0, 8, 8}})},
      {"two axes", {{1, 3, 5}, {0, 2, 3}}, extents({{2, 3, 3}, {3, 5, 5}})},
      {"the same axis twice narrows the narrowed extent",
       {{0, 4, 12}, {0, 11, 12}},
       extents({{11, 11, 12}, {0, 8, 8}})},
      {"no ranges", {}, shard_extents},
  };
  TileGraphBuilder builder = empty_builder(1);
  const lg::BlockValueId shard = add_buffer(builder, f16_rows({16, 8}), shard_extents, 0);
  for (const Case& c : cases) {
    const auto view = buffers::narrow_view(builder, shard, c.ranges);
    ASSERT_TRUE(view) << c.name << ": " << text(view.error());
    EXPECT_EQ(*view, (lg::ShardView{shard, c.expected})) << c.name;
  }
}

// The upper bound is the physical end, not the logical one: 17 is refused here, while ranges up to
// 16 are accepted above although the logical part stops at 10. One bad range refuses the whole
// view, even after a good one.
TEST(NarrowView, RefusesEmptyOutsideAndMissingRanges) {
  TileGraphBuilder builder = empty_builder(1);
  const lg::BlockValueId shard = add_buffer(builder, f16_rows({16, 8}), extents({{2, 10, 16}, {0, 8, 8}}), 0);
  const std::vector<std::vector<ViewRange>> cases = {
      {{0, 5, 5}},             // empty
      {{0, 6, 5}},             // reversed
      {{0, 1, 8}},             // starts before the extent
      {{0, 4, 17}},            // ends past the physical end
      {{2, 0, 1}},             // no such position
      {{1, 0, 8}, {0, 3, 3}},  // a good range followed by an empty one
  };
  for (const auto& ranges : cases) {
    const auto view = buffers::narrow_view(builder, shard, ranges);
    ASSERT_FALSE(view) << zur_common::debug_string(*view);
    EXPECT_EQ(view.error(), ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    EXPECT_EQ(text(view.error()), kInvalidPlan);
  }
}

TEST(ShardViews, UnmaterializedShardsAreSeenThroughTheirAliasButLookupsIgnoreIt) {
  TileGraphBuilder builder = empty_builder(2);
  // Value 0 holds the bytes; value 1's shard on tile 1 is rows [4, 8) of it.
  const lg::BlockValueId holder = add_value_shard(builder, 0, f16_rows({8, 16}), whole({8, 16}), 1);
  // The holder's rows [4, 8) and the alias's own rows [0, 4) do not overlap, so a result in the
  // wrong coordinates cannot match by chance.
  const lg::ShardView target{holder, extents({{4, 8, 8}, {0, 16, 16}})};
  const lg::BlockValueId alias = add_unmaterialized(builder, 1, f16_rows({4, 16}), whole({4, 16}), 1, target);

  // For the alias the full view is the target given when it was added; a shard with bytes of its
  // own is seen through itself at its full extents.
  EXPECT_EQ(buffers::full_view(builder, alias), target);
  EXPECT_EQ(buffers::full_view(builder, holder), (lg::ShardView{holder, whole({8, 16})}));

  // Columns are numbered alike in both shards, so this range shows only that narrowing starts from
  // the holder's view.
  const std::vector<ViewRange> columns = {{1, 4, 12}};
  const auto narrowed = buffers::narrow_view(builder, alias, columns);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(*narrowed, (lg::ShardView{holder, extents({{4, 8, 8}, {4, 12, 12}})}));
  // Positions and ranges are those of the holder's view: rows [4, 8), not [0, 4).
  const std::vector<ViewRange> low_rows = {{0, 0, 2}};
  // Rows [0, 2) lie within the alias's own extents but before the holder view's start at 4, hence
  // the refusal.
  EXPECT_FALSE(buffers::narrow_view(builder, alias, low_rows));

  // The window of a primitive resolves the same way: {0, 6, 8} selects rows 6 and 7 of the holder,
  // and the axis it does not name stays whole.
  const zur_codegen::mid::primitive::OperandWindow window{{{0, 6, 8}}};
  const auto windowed = zur_codegen::low::expand::primitive::window(builder, alias, window);
  ASSERT_TRUE(windowed);
  EXPECT_EQ(*windowed, (lg::ShardView{holder, extents({{6, 8, 8}, {0, 16, 16}})}));

  // Lookups go by the shard's own value, tile and extents, so they return the alias and leave it
  // to the view helpers to reach the holder.
  const auto local = buffers::find_local_shard(builder, MidValueId{1}, 1);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, alias);
  const auto corresponding = buffers::corresponding_shard(builder, MidValueId{1}, alias);
  ASSERT_TRUE(corresponding);
  EXPECT_EQ(*corresponding, alias);

  // The fill is requested on the alias, but the run has to name the holder's view as its output,
  // because that is where the bytes are.
  std::vector<lg::BlockOperation> operations;
  ASSERT_TRUE(buffers::append_zero_range(builder, operations, alias, 0, 64, false, provenance(3)));
  const auto [tile, run] = kernel_at(builder, operations, 0);
  EXPECT_EQ(tile, 1);
  EXPECT_EQ(run->output, target);
}

TEST(BroadcastView, PairsEveryOutputElementWithItsSourceElement) {
  TileGraphBuilder builder = empty_builder(1);
  // A [1, 8] bias, a [8] vector and a [4, 8] output whose shard holds rows
  // [2, 4) and columns [0, 6) padded to 8.
  const lg::BlockValueId bias = add_buffer(builder, f16_rows({1, 8}), whole({1, 8}), 0);
  const lg::BlockValueId vector = add_buffer(builder, f16_rows({8}), whole({8}), 0);
  const Extents output_extents = extents({{2, 4, 4}, {0, 6, 8}});
  const lg::BlockValueId output = add_buffer(builder, f16_rows({4, 8}), output_extents, 0);
  // Same extents as the output, padding included, for the case in which nothing has to be cut.
  const lg::BlockValueId same = add_buffer(builder, f16_rows({4, 8}), output_extents, 0);

  // The size-1 axis is read at [0, 1) although the output's rows start at 2. The other axis
  // follows the output's logical range, so the view ends at 6 without the padding to 8.
  EXPECT_EQ(zur_codegen::low::expand::pointwise::broadcast_view(builder, bias, output),
            (lg::ShardView{bias, extents({{0, 1, 1}, {0, 6, 6}})}));
  // Axes are matched from the last one.
  EXPECT_EQ(zur_codegen::low::expand::pointwise::broadcast_view(builder, vector, output),
            (lg::ShardView{vector, extents({{0, 6, 6}})}));
  // Equal extents: the source view as it is, padding included.
  EXPECT_EQ(zur_codegen::low::expand::pointwise::broadcast_view(builder, same, output),
            (lg::ShardView{same, output_extents}));
}

TEST(BroadcastView, ReadsAnAliasedSourceInItsHolderAndRefusesWhatCannotBroadcast) {
  TileGraphBuilder builder = empty_builder(1);
  const Extents output_extents = extents({{2, 4, 4}, {0, 6, 8}});
  const lg::BlockValueId output = add_buffer(builder, f16_rows({4, 8}), output_extents, 0);
  const lg::BlockValueId holder = add_buffer(builder, f16_rows({4, 8}), whole({4, 8}), 0);
  const lg::BlockValueId alias =
      add_unmaterialized(builder, 0, f16_rows({4, 8}), output_extents, 0, lg::ShardView{holder, output_extents});
  const lg::BlockValueId holder_view =
      add_unmaterialized(builder, 0, f16_rows({4, 8}), output_extents, 0, lg::ShardView{holder, whole({4, 8})});
  // Columns [0, 4) cannot supply the output's [0, 6).
  const lg::BlockValueId narrow = add_buffer(builder, f16_rows({4, 8}), extents({{0, 4, 4}, {0, 4, 4}}), 0);
  // A rank-3 source against a rank-2 output.
  const lg::BlockValueId deeper = add_buffer(builder, f16_rows({2, 4, 8}), whole({2, 4, 8}), 0);
  // A broadcast axis whose extent starts past 0.
  const lg::BlockValueId offset_bias = add_buffer(builder, f16_rows({1, 8}), extents({{1, 1, 1}, {0, 8, 8}}), 0);

  namespace pointwise = zur_codegen::low::expand::pointwise;
  // This target already has the output's extents, so it comes back with its padding to 8. The next
  // source sees the whole holder and is cut to rows [2, 4) and the logical columns [0, 6).
  EXPECT_EQ(pointwise::broadcast_view(builder, alias, output), (lg::ShardView{holder, output_extents}));
  EXPECT_EQ(pointwise::broadcast_view(builder, holder_view, output),
            (lg::ShardView{holder, extents({{2, 4, 4}, {0, 6, 6}})}));
  // A source that cannot broadcast gives an empty optional, not an `ExpansionError`.
  EXPECT_EQ(pointwise::broadcast_view(builder, narrow, output), std::nullopt);
  EXPECT_EQ(pointwise::broadcast_view(builder, deeper, output), std::nullopt);
  EXPECT_EQ(pointwise::broadcast_view(builder, offset_bias, output), std::nullopt);
}

TEST(ValueShards, FindTheShardOnATileOrTheOneCoveringTheSameElements) {
  TileGraphBuilder builder = empty_builder(4);
  // Value 0 on tiles 2 and 3; value 1 replicated: rows [0, 4) on tiles 0 and
  // 1, rows [4, 8) on tile 3. Value 2 has no shards.
  const lg::BlockValueId reference_0 =
      add_value_shard(builder, 0, f16_rows({8, 4}), extents({{0, 4, 4}, {0, 4, 4}}), 2);
  const lg::BlockValueId reference_1 =
      add_value_shard(builder, 0, f16_rows({8, 4}), extents({{0, 4, 4}, {0, 4, 4}}), 1);
  const lg::BlockValueId reference_2 =
      add_value_shard(builder, 0, f16_rows({8, 4}), extents({{4, 8, 8}, {0, 4, 4}}), 2);
  const lg::BlockValueId replica_0 = add_value_shard(builder, 1, f16_rows({8, 4}), extents({{0, 4, 4}, {0, 4, 4}}), 0);
  const lg::BlockValueId replica_1 = add_value_shard(builder, 1, f16_rows({8, 4}), extents({{0, 4, 4}, {0, 4, 4}}), 1);
  const lg::BlockValueId rows_4_8 = add_value_shard(builder, 1, f16_rows({8, 4}), extents({{4, 8, 8}, {0, 4, 4}}), 3);
  const lg::BlockValueId padded = add_value_shard(builder, 3, f16_rows({8, 4}), extents({{0, 4, 8}, {0, 4, 4}}), 1);

  // Rows [0, 4) of value 1 exist on tiles 0 and 1. The reference on tile 1 gets the replica beside
  // it; the one on tile 2 has none there and falls back to the replica on tile 0.
  EXPECT_EQ(buffers::corresponding_shard(builder, MidValueId{1}, reference_1), replica_1);
  EXPECT_EQ(buffers::corresponding_shard(builder, MidValueId{1}, reference_0), replica_0);
  // Value 1 has no shard on tile 2, so equal extents alone lead to the one on tile 3.
  EXPECT_EQ(buffers::corresponding_shard(builder, MidValueId{1}, reference_2), rows_4_8);
  // Extents must match in all four fields: padding counts.
  EXPECT_EQ(buffers::corresponding_shard(builder, MidValueId{3}, reference_1),
            std::unexpected(ExpansionError{ExpansionError::UnknownValue{MidValueId{3}}}));
  // The logical rows [0, 4) agree, but the physical end is 8 against 4. The error names the value
  // that was searched, not the reference's.
  EXPECT_EQ(buffers::corresponding_shard(builder, MidValueId{0}, padded),
            std::unexpected(ExpansionError{ExpansionError::UnknownValue{MidValueId{0}}}));
  EXPECT_EQ(buffers::corresponding_shard(builder, MidValueId{2}, reference_0),
            std::unexpected(ExpansionError{ExpansionError::UnknownValue{MidValueId{2}}}));

  using Found = std::expected<std::optional<lg::BlockValueId>, ExpansionError>;
  // Tile 2 holds two shards of value 0, rows [0, 4) and rows [4, 8); the one added first is
  // returned.
  EXPECT_EQ(buffers::find_local_shard(builder, MidValueId{0}, 2), Found{reference_0});
  EXPECT_EQ(buffers::find_local_shard(builder, MidValueId{1}, 3), Found{rows_4_8});
  // No shard on this tile is a normal answer, an empty optional, as long as the value has shards
  // elsewhere. A value with none at all, such as 2 and 9 below, is an error.
  EXPECT_EQ(buffers::find_local_shard(builder, MidValueId{1}, 2), Found{std::nullopt});
  EXPECT_EQ(buffers::find_local_shard(builder, MidValueId{2}, 0),
            (Found{std::unexpect, ExpansionError{ExpansionError::UnknownValue{MidValueId{2}}}}));
  EXPECT_EQ(buffers::find_local_shard(builder, MidValueId{9}, 0),
            (Found{std::unexpect, ExpansionError{ExpansionError::UnknownValue{MidValueId{9}}}}));
}

TEST(PushPackedBuffer, MakesAnUnpaddedRowMajorF16VectorOnOneTile) {
  TileGraphBuilder builder = empty_builder(4);
  // Takes id 0, so the id 1 below shows that a new buffer is numbered by its position in
  // `builder.values`.
  add_buffer(builder, f16_rows({4}), whole({4}), 0);
  // The 96 is a count of elements, not bytes: the buffer has shape [96] in F16, which is 192
  // bytes.
  const auto id = buffers::push_packed_buffer(builder, 3, 96, {lg::ShardDefinition::ExchangeStaging{}});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, lg::BlockValueId{1});
  const lg::BlockValue& buffer = builder.values.at(1);
  EXPECT_EQ(buffer.id, *id);
  EXPECT_EQ(buffer.tile, 3);
  EXPECT_EQ(buffer.tensor_type, f16_rows({96}));
  EXPECT_EQ(buffer.extents, whole({96}));
  EXPECT_EQ(buffer.definition, lg::ShardDefinition{lg::ShardDefinition::ExchangeStaging{}});
}

// The stride is the padded size plus the extra bytes, rounded up to the alignment: 10 × 3 × 2 =
// 60, plus 4 is 64, already a multiple of 8. Alignment 0 acts like 1, and an alignment need not be
// a power of two: 60 stays 60 at alignment 60.
TEST(ShardStride, CountsPaddedBytesAndExtraBytesRoundedToTheAlignment) {
  struct Case {
    layout::TensorType type;
    Extents shard_extents;
    std::uint32_t alignment;
    std::uint32_t extra;
    // Empty where the stride does not fit in 32 bits, which has to come back as `IdOverflow`.
    std::optional<std::uint32_t> expected;
  };
  using namespace storage_test;
  // 65535 × 65537 is 2^32 − 1, the largest stride that fits. One extra byte exceeds it, and so
  // does rounding up to an alignment of 2, so the limit has to hold for the rounded result and not
  // just for the size.
  const std::vector<Case> cases = {
      {f16_rows({10, 3}), whole({10, 3}), 8, 4, 64},
      {f16_rows({10, 3}), whole({10, 3}), 0, 3, 63},
      {f16_rows({10, 3}), whole({10, 3}), 1, 3, 63},
      {f16_rows({10, 3}), whole({10, 3}), 64, 0, 64},
      {f16_rows({10, 3}), whole({10, 3}), 60, 0, 60},
      // Padding counts: 6 x 4 elements.
      {f16_rows({10, 3}), extents({{4, 10, 10}, {0, 3, 4}}), 1, 0, 48},
      {tensor(f8(), row_major(), {65535, 65537}), whole({65535, 65537}), 1, 0, 4'294'967'295u},
      {tensor(f8(), row_major(), {65535, 65537}), whole({65535, 65537}), 1, 1, std::nullopt},
      {tensor(f8(), row_major(), {65535, 65537}), whole({65535, 65537}), 2, 0, std::nullopt},
      {tensor(f32(), row_major(), {65536, 16384}), whole({65536, 16384}), 1, 0, std::nullopt},
      // Beyond 64 bits before the size is even multiplied by the element size.
      {tensor(f32(), row_major(), {1u << 31, 1u << 31, 1u << 31}), whole({1u << 31, 1u << 31, 1u << 31}), 1, 0,
       std::nullopt},
  };
  TileGraphBuilder builder = empty_builder(1);
  for (const Case& c : cases) {
    const lg::BlockValueId shard = add_buffer(builder, c.type, c.shard_extents, 0);
    const auto stride = buffers::shard_stride(builder, shard, c.alignment, c.extra);
    if (c.expected) {
      EXPECT_EQ(stride, *c.expected) << zur_common::debug_string(c.shard_extents);
    } else {
      EXPECT_EQ(stride, std::unexpected(ExpansionError{ExpansionError::IdOverflow{}}))
          << zur_common::debug_string(c.shard_extents);
    }
  }
}

// The FillZero kernels of the runs `operations` appended, each with its tile.
std::vector<std::pair<std::uint16_t, op::TileKernelSpec::FillZero>> fills(
    const TileGraphBuilder& builder, const std::vector<lg::BlockOperation>& operations) {
  std::vector<std::pair<std::uint16_t, op::TileKernelSpec::FillZero>> out;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto [tile, run] = kernel_at(builder, operations, i);
    // `std::get` throws for a kernel of another kind, so a stray one fails the test instead of
    // being left out of the list.
    out.emplace_back(tile, std::get<op::TileKernelSpec::FillZero>(run->metadata->kernel.value));
  }
  return out;
}

using Fill = op::TileKernelSpec::FillZero;
using Clears = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The distance runs from the end of one clear to the start of the next: 544 − 16 = 528 joins, 545
// − 16 = 529 does not. A joined fill zeroes the gap as well, so anything already written between
// the two clears is lost.
TEST(AppendCopyClears, JoinsClearsAtMost528BytesApart) {
  struct Case {
    Clears clears;
    std::vector<Fill> expected;
  };
  // The third case, traced: 16 to 40 is a gap of 24 and joins into [8, 48); 48 to 600 is 552 and
  // splits; 624 to 1128 is 504 and joins into [600, 1136), 536 bytes; 1136 to 2000 is 864 and
  // splits.
  const std::vector<Case> cases = {
      {{{0, 16}, {544, 16}}, {Fill{0, 560, false}}},
      {{{0, 16}, {545, 16}}, {Fill{0, 16, false}, Fill{545, 16, false}}},
      {{{8, 8}, {40, 8}, {600, 24}, {1128, 8}, {2000, 16}},
       {Fill{8, 40, false}, Fill{600, 536, false}, Fill{2000, 16, false}}},
      {{{0, 4096}}, {Fill{0, 4096, false}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Each case needs its own builder, because the loop over `builder.kernel_runs` below must see
    // only the runs of that case.
    TileGraphBuilder builder = empty_builder(3);
    const lg::BlockValueId shard = add_buffer(builder, f16_rows({2048}), whole({2048}), 2);
    std::vector<lg::BlockOperation> operations;
    ASSERT_TRUE(buffers::append_copy_clears(builder, operations, shard, c.clears, provenance(5)));
    std::vector<std::pair<std::uint16_t, Fill>> expected;
    for (const Fill& fill : c.expected) expected.emplace_back(2, fill);
    EXPECT_EQ(fills(builder, operations), expected) << zur_common::debug_string(c.clears);
    // The byte range is carried by the kernel alone: the run's output is the full view of the
    // shard whatever part is cleared. A fill has no operands and carries no flop count.
    for (const lg::KernelRun& run : builder.kernel_runs) {
      EXPECT_THAT(run.operands, IsEmpty());
      EXPECT_EQ(run.output, (lg::ShardView{shard, whole({2048})}));
      EXPECT_EQ(run.metadata->provenance, provenance(5));
      EXPECT_EQ(run.flops, std::nullopt);
    }
  }
}

TEST(AppendCopyClears, MarksFillsPaddingOnlyExactlyWhenTheClearsAreThePadding) {
  // Four rows of 12 F16 columns padded to 16: bytes 24..32 of every 32-byte row.
  const Extents padded = extents({{0, 4, 4}, {0, 12, 16}});
  // A row takes 16 × 2 = 32 bytes with data in the first 24, so the padding of row r starts at 32
  // × r + 24.
  const Clears padding = {{24, 8}, {56, 8}, {88, 8}, {120, 8}};
  struct Case {
    Clears clears;
    bool padding_only;
  };
  // The flag depends on the whole list of clears. One row's padding missing, one range too many,
  // or one range reaching back into the data at byte 16 is enough to turn it off.
  const std::vector<Case> cases = {
      {padding, true},
      {{{24, 8}, {56, 8}, {88, 8}}, false},
      {{{24, 8}, {56, 8}, {88, 8}, {120, 8}, {200, 8}}, false},
      {{{16, 16}, {56, 8}, {88, 8}, {120, 8}}, false},
  };
  for (const Case& c : cases) {
    TileGraphBuilder builder = empty_builder(1);
    const lg::BlockValueId shard = add_buffer(builder, f16_rows({4, 12}), padded, 0);
    std::vector<lg::BlockOperation> operations;
    ASSERT_TRUE(buffers::append_copy_clears(builder, operations, shard, c.clears, provenance(1)));
    // The loop below would pass without checking anything if no fill had been appended.
    ASSERT_THAT(operations, ::testing::Not(IsEmpty()));
    for (const auto& [tile, fill] : fills(builder, operations)) {
      EXPECT_EQ(fill.padding_only, c.padding_only) << zur_common::debug_string(c.clears);
    }
  }

  // An unpadded shard has no padding: no clears are ever padding only.
  TileGraphBuilder builder = empty_builder(1);
  const lg::BlockValueId shard = add_buffer(builder, f16_rows({4, 16}), whole({4, 16}), 0);
  std::vector<lg::BlockOperation> operations;
  ASSERT_TRUE(buffers::append_copy_clears(builder, operations, shard, Clears{{0, 8}}, provenance(1)));
  EXPECT_THAT(fills(builder, operations), ElementsAre(std::pair{std::uint16_t{0}, Fill{0, 8, false}}));
}

// The shard's padding has to be known to set `padding_only`, so a shard whose size overflows is an
// error even though the requested clear is only 8 bytes long.
TEST(AppendCopyClears, ReportsAShardWhosePaddingCannotBeComputed) {
  TileGraphBuilder builder = empty_builder(1);
  // 2^32 bytes of F8.
  const lg::BlockValueId shard =
      add_buffer(builder, builder_test::tensor(storage_test::f8(), storage_test::row_major(), {65536, 65536}),
                 whole({65536, 65536}), 0);
  std::vector<lg::BlockOperation> operations;
  const auto cleared = buffers::append_copy_clears(builder, operations, shard, Clears{{0, 8}}, provenance(1));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(text(cleared.error()), "invalid tensor storage view: tensor storage size overflowed");
  // The error has to come before anything is appended, so the caller is left with neither an
  // operation nor a kernel run to undo.
  EXPECT_THAT(operations, IsEmpty());
  EXPECT_THAT(builder.kernel_runs, IsEmpty());
}

}  // namespace

}  // namespace low_shard_buffers_test
