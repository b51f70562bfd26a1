/*
 * Checks the three ways micro_panel_mappings can end: an answer holding view pairs plus one copy
 * order, a success holding no answer, and an error. The first tests build small shards by hand and
 * compare the result with exact pairs or an exact kind of error. The last test draws random shards
 * and views instead and judges each answer by its effect: it walks the answered pairs byte by byte
 * and looks up where each byte lies through an independently computed element placement. That
 * check goes through Placement, placement_of and walk, and skips rounds without an answer, so it
 * also counts outcomes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "low_panel_test_support.hpp"
#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/low/expand/materialize/micro_panel_mappings.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"

namespace zur_codegen::low::expand::materialize {
// googletest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// MicroPanelMappings; moved into the test's own namespace, it would no longer be picked for
// failure messages.
void PrintTo(const MicroPanelMappings& answer, std::ostream* os) {
  *os << zur_common::debug_string(answer.order) << " " << zur_common::debug_string(answer.pairs);
}
}  // namespace zur_codegen::low::expand::materialize

namespace low_micro_panel_mappings_test {

namespace {

using namespace panel_test;
namespace materialize = zur_codegen::low::expand::materialize;
using materialize::MicroPanelMappings;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::expand::ExpansionError;
using zur_codegen::low::expand::mapping::ViewPair;

// Each Range reads start, logical end, physical end. Here the last two agree on both axes, so a
// shard with these extents has no padding.
const std::vector<Range> kMatrix32 = {{0, 32, 32}, {0, 32, 32}};

// The two numbers are the shards' positions in the values list given to the call, which the tests
// keep equal to the index passed to shard().
ViewPair pair(std::uint32_t source, std::vector<Range> source_ranges, std::uint32_t destination,
              std::vector<Range> destination_ranges) {
  return ViewPair{view_of(source, source_ranges), view_of(destination, destination_ranges)};
}

TEST(MicroPanelMappings, PanelAlignedPairsOfOneFormatMoveWholePanels) {
  // Shards 2 and 3: the last shard of a 40-row tensor, padded to 48 rows,
  // and an 8-row tensor padded to 16.
  const std::vector<lg::BlockValue> values = {shard(0, f16_matrix(), {32, 32}, kMatrix32),
                                              shard(1, f16_matrix(), {32, 32}, kMatrix32),
                                              shard(2, f16_matrix(), {40, 16}, {{16, 40, 48}, {0, 16, 16}}),
                                              shard(3, f16_matrix(), {8, 16}, {{0, 8, 16}, {0, 16, 16}})};
  // The second pair names only its 8 logical rows: 32 to 40 in shard 2 and 0 to 8 in shard 3. Its
  // physical ends stop at the logical ones, so any padding in the answer was added by the call.
  const std::vector<ViewPair> pairs = {pair(0, {{0, 16, 16}, {16, 32, 32}}, 1, {{16, 32, 32}, {0, 16, 16}}),
                                       pair(2, {{32, 40, 40}, {0, 16, 16}}, 3, {{0, 8, 8}, {0, 16, 16}}),
                                       pair(0, {{0, 32, 32}, {0, 32, 32}}, 1, {{0, 32, 32}, {0, 32, 32}})};
  const auto answer = materialize::micro_panel_mappings(values, pairs);
  // The result is nested: the outer level is empty on an error, the inner one when there is no
  // mapping. Both are asserted before the double dereference below, which would otherwise read an
  // absent value.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  // The second pair ends at the tensor's last row and carries the padding
  // rows of its panel; the others come back unchanged.
  std::vector<ViewPair> expected = pairs;
  // Rows 32 to 40 lie in the panel spanning 32 to 48, and rows 0 to 8 in the one spanning 0 to 16.
  // Both sides grow to 16 physical rows, so they still match in shape, while the logical ends stay
  // at 40 and 8.
  expected[1].source.extents[0].physical_end = 48;
  expected[1].destination.extents[0].physical_end = 16;
  EXPECT_EQ(**answer, (MicroPanelMappings{expected, CopyOrder::Panels}));
}

TEST(MicroPanelMappings, AnOffsetDestinationIsCutIntoPhysicalPiecesInsideOnePanel) {
  const std::vector<lg::BlockValue> values = {shard(0, f16_matrix(), {32, 16}, {{0, 32, 32}, {0, 16, 16}}),
                                              shard(1, f16_matrix(), {32, 16}, {{0, 32, 32}, {0, 16, 16}})};
  // The destination starts 8 rows into its first 16-row panel.
  const auto answer =
      materialize::micro_panel_mappings(values, {pair(0, {{0, 16, 16}, {0, 16, 16}}, 1, {{8, 24, 24}, {0, 16, 16}})});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  // Destination rows 8 to 24 cross the panel boundary at 16, which is 8 rows into the view. The
  // source is therefore cut at row 8 too, although its 16 rows fill a single panel.
  EXPECT_EQ(**answer, (MicroPanelMappings{{pair(0, {{0, 8, 8}, {0, 16, 16}}, 1, {{8, 16, 16}, {0, 16, 16}}),
                                           pair(0, {{8, 16, 16}, {0, 16, 16}}, 1, {{16, 24, 24}, {0, 16, 16}})},
                                          CopyOrder::Physical}));
}

TEST(MicroPanelMappings, OnePairThatFailsSendsEveryPairThroughTheCut) {
  const std::vector<lg::BlockValue> values = {shard(0, f16_matrix(), {32, 16}, {{0, 32, 32}, {0, 16, 16}}),
                                              shard(1, f16_matrix(), {32, 16}, {{0, 32, 32}, {0, 16, 16}})};
  // The first pair moves a whole panel and would qualify for panel order alone. The second moves 8
  // rows that end at row 24 of a 32-row tensor, so no padding can complete its panel. The answer
  // has one order for all pairs, hence both come back as Physical, each still in one piece.
  const auto answer =
      materialize::micro_panel_mappings(values, {pair(0, {{0, 16, 16}, {0, 16, 16}}, 1, {{16, 32, 32}, {0, 16, 16}}),
                                                 pair(0, {{16, 24, 24}, {0, 16, 16}}, 1, {{0, 8, 8}, {0, 16, 16}})});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, (MicroPanelMappings{{pair(0, {{0, 16, 16}, {0, 16, 16}}, 1, {{16, 32, 32}, {0, 16, 16}}),
                                           pair(0, {{16, 24, 24}, {0, 16, 16}}, 1, {{0, 8, 8}, {0, 16, 16}})},
                                          CopyOrder::Physical}));
}

TEST(MicroPanelMappings, UnsuitableFormatsOrUnalignedPiecesGiveNoAnswer) {
  struct Case {
    TensorFormat source;
    TensorFormat destination;
    std::vector<Range> source_view;
    std::vector<Range> destination_view;
  };
  const std::vector<Range> whole = kMatrix32;
  // The first six cases use whole, aligned shards, so only the formats can be the cause of the
  // refusal. The last keeps one format and shifts the source by a row, so only the placement can
  // be.
  const std::vector<Case> cases = {
      // Both 16 × 16 panels, but running in different directions.
      {f16_matrix(), format(f16(), transposed_block_major(16, 16)), whole, whole},
      {format(f8(3), block_major(32, 16)), format(f8(4), block_major(32, 16)), whole, whole},
      {format(f16(), block_major(32, 16)), format(f8(0), block_major(32, 16)), whole, whole},
      {format(f32(), block_major(16, 16)), format(f32(), block_major(16, 16)), whole, whole},
      {format(f16(), row_major()), format(f16(), row_major()), whole, whole},
      {format(f16(), amp(AmpOrder::Output)), format(f16(), amp(AmpOrder::Output)), whole, whole},
      // Same format, but the FP8 columns of the one piece are runs of 31 bytes.
      {format(f8(0), block_major(32, 16)), format(f8(0), block_major(32, 16)), {{1, 32, 32}, {0, 16, 16}},
       {{0, 31, 31}, {0, 16, 16}}},
  };
  for (const Case& c : cases) {
    const std::vector<lg::BlockValue> values = {shard(0, c.source, {32, 32}, kMatrix32),
                                                shard(1, c.destination, {32, 32}, kMatrix32)};
    const auto answer = materialize::micro_panel_mappings(
        values, {ViewPair{view_of(0, c.source_view), view_of(1, c.destination_view)}});
    ASSERT_TRUE(answer.has_value()) << zur_common::debug_string(c.source);
    // A refusal is a successful result with an empty inner value, not an error; the assertion
    // above keeps the two apart.
    EXPECT_EQ(*answer, std::nullopt) << zur_common::debug_string(c.source) << " -> "
                                     << zur_common::debug_string(c.destination);
  }
}

TEST(MicroPanelMappings, AnEmptyListIsAnEmptyPhysicalAnswer) {
  // With no pairs, nothing rules out whole panels, yet the expected order is Physical, and the
  // answer is present rather than nullopt.
  const auto answer = materialize::micro_panel_mappings({}, {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (MicroPanelMappings{{}, CopyOrder::Physical}));
}

TEST(MicroPanelMappings, CompatiblePairsThatCannotBeCutAreErrors) {
  const std::vector<lg::BlockValue> values = {
      shard(0, f16_matrix(), {4, 16, 16}, {{0, 4, 4}, {0, 16, 16}, {0, 16, 16}}),
      shard(1, f16_matrix(), {4, 16, 16}, {{0, 4, 4}, {0, 16, 16}, {0, 16, 16}}),
      // 40 rows do not make whole 16-row blocks.
      shard(2, f16_matrix(), {40, 16}, {{0, 40, 40}, {0, 16, 16}})};
  // Two matrices at once on the leading axis.
  const auto wide = materialize::micro_panel_mappings(
      values, {pair(0, {{0, 2, 2}, {0, 16, 16}, {0, 16, 16}}, 1, {{2, 4, 4}, {0, 16, 16}, {0, 16, 16}})});
  // The expected error carries the tile of the destination shard and leaves operation and value
  // unset.
  EXPECT_EQ(wide, std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{
                      .operation = std::nullopt, .value = std::nullopt, .tile = values[1].tile}}));

  // Both views are whole 16-row panels inside the same shard, so the pair itself is well aligned.
  // What fails is the shard, whose physical length is 40 rows, unlike the 40-row tensor padded to
  // 48 in the first test.
  const auto unbuildable =
      materialize::micro_panel_mappings(values, {pair(2, {{0, 16, 16}, {0, 16, 16}}, 2, {{16, 32, 32}, {0, 16, 16}})});
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_TRUE(std::holds_alternative<ExpansionError::Storage>(unbuildable.error().value))
      << zur_common::debug_string(unbuildable.error());
}

// Where every byte of a rank-2 shard lies: its element's (row, column)
// relative to the shard start, by the closed-form element placement.
struct Placement {
  // Indexed by the element's position in storage, so a byte offset divided by element_size gives
  // the index. With 2-byte elements, byte 5 is the second byte of element 2.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> element;
  std::uint32_t element_size = 0;
};

Placement placement_of(const lg::BlockValue& shard) {
  const auto& format = shard.tensor_type.format;
  // Physical lengths are used because padding elements take up storage as well; with logical
  // lengths, positions behind them would fall outside the table.
  const std::vector<std::uint32_t> d = {shard.extents[0].physical_length(), shard.extents[1].physical_length()};
  Placement out{std::vector<std::pair<std::uint32_t, std::uint32_t>>(d[0] * d[1]), format.precision.element_size()};
  const std::uint32_t g = zur_codegen::storage::amp_group_length(format.precision);
  for (std::uint32_t r = 0; r < d[0]; ++r) {
    for (std::uint32_t c = 0; c < d[1]; ++c) {
      // element_position maps coordinates to a storage position, and this stores the inverse. A
      // position beyond the shard makes at() throw instead of writing out of bounds.
      out.element.at(element_position(format.layout.order, g, d, {r, c})) = {r, c};
    }
  }
  return out;
}

zur_codegen::storage::traversal::ByteTraversal walk(const lg::BlockValue& shard, const lg::ShardView& view,
                                                    CopyOrder order) {
  const zur_codegen::storage::ShardStorage storage{shard.tensor_type.format, shard.extents};
  // The traversal must match the order of the answer, since pairs answered for panels may include
  // padding rows that the view's logical range leaves out.
  auto traversal = order == CopyOrder::Panels
                       ? zur_codegen::storage::traversal::panel_byte_traversal(storage, view.extents)
                       : zur_codegen::storage::traversal::byte_traversal(storage, view.extents, true);
  // A fatal assertion needs a function returning void, so a failure is only recorded here and an
  // empty traversal is returned.
  EXPECT_TRUE(traversal.has_value()) << zur_common::debug_string(view);
  return traversal.value_or(zur_codegen::storage::traversal::ByteTraversal{});
}

// Both shards of a round share the precision and the rows flag but draw their order separately, so
// source and destination may have different layouts from the same family.
TensorFormat random_compatible(std::mt19937& rng, const Precision& precision, bool rows) {
  const std::vector<ElementOrder> row_orders = {block_major(32, 16), amp(AmpOrder::TransposedLeft)};
  const std::vector<ElementOrder> column_orders = {transposed_block_major(32, 16), amp(AmpOrder::Left),
                                                   amp(AmpOrder::TransposedRight)};
  const auto& orders = rows ? row_orders : column_orders;
  return format(precision, orders[rng() % orders.size()]);
}

// Walking every answered pair in the answered order, byte by byte, pairs
// each source element with the destination element at the same offset into
// the views, and copies every logical element of every view exactly once.
TEST(MicroPanelMappings, AnsweredWalksPairEqualElements) {
  std::mt19937 rng(5);
  // The argument must be at least 1, since it is a divisor; the calls below add 1 or pass lengths
  // that cannot be zero.
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::map<std::optional<CopyOrder>, int> outcomes;
  for (int round = 0; round < 600; ++round) {
    const Precision precision = pick(2) == 0 ? f16() : f8(static_cast<std::int8_t>(pick(3)));
    const bool rows = pick(2) == 0;
    // Extents of one shard axis: physical 32 or 64 long, padded at the end
    // of the tensor only.
    const auto axis = [&](bool tensor_end) {
      const std::uint32_t base = pick(3) * 16 + (pick(4) == 0 ? pick(16) : 0);
      const std::uint32_t physical = 32 * (1 + pick(2));
      // At most 23 is taken off a length of at least 32, so at least 9 logical elements remain.
      const std::uint32_t logical = tensor_end && pick(2) == 0 ? physical - pick(24) : physical;
      return Range{base, base + logical, base + physical};
    };
    const auto make = [&](std::uint32_t index) {
      const bool at_end = pick(2) == 0;
      const Range r = axis(at_end);
      const Range c = axis(true);
      // Away from the tensor's end the tensor gets 16 rows more than the shard holds, and
      // axis(false) leaves the rows unpadded. Columns always end with the tensor, so they may be
      // padded in either case.
      return shard(index, random_compatible(rng, precision, rows),
                   {at_end ? r.logical_end : r.logical_end + 16, c.logical_end}, {r, c});
    };
    const std::vector<lg::BlockValue> values = {make(0), make(1)};
    // The shorter logical length of the two shards bounds the view, so one shape fits into both.
    const auto logical = [&](std::size_t a) {
      return std::min(values[0].extents[a].logical_end - values[0].extents[a].start,
                      values[1].extents[a].logical_end - values[1].extents[a].start);
    };
    // Views of equal shape; in a third of the rounds whole panels of either
    // precision (32 × 32 blocks from the shard start).
    const bool aligned = pick(3) == 0;
    const auto length = [&](std::size_t a) {
      // With 50 logical elements this gives 32, with 64 either 32 or 64. An axis shorter than 32
      // falls through to an arbitrary length even in an aligned round.
      if (aligned && logical(a) >= 32) return 32 * (1 + pick(logical(a) / 32));
      return 1 + pick(logical(a));
    };
    const std::uint32_t h = length(0);
    const std::uint32_t w = length(1);
    const auto view = [&](std::uint32_t index) {
      std::vector<Range> ranges;
      for (std::size_t a = 0; a < 2; ++a) {
        const ShardExtent& e = values[index].extents[a];
        const std::uint32_t n = a == 0 ? h : w;
        // Cannot wrap below zero, because n is at most the shorter logical length. Starts reach at
        // most e.start + room, so a view never runs into padding; in an aligned round with room 32
        // the start is offset by 0 or 32.
        const std::uint32_t room = e.logical_end - e.start - n;
        const std::uint32_t start = e.start + (aligned ? 32 * pick(room / 32 + 1) : pick(room + 1));
        ranges.push_back(Range{start, start + n, start + n});
      }
      return view_of(index, ranges);
    };
    const ViewPair original{view(0), view(1)};

    const auto answer = materialize::micro_panel_mappings(values, {original});
    ASSERT_TRUE(answer.has_value()) << zur_common::debug_string(answer.error());
    ++outcomes[answer->has_value() ? std::optional((*answer)->order) : std::nullopt];
    if (!answer->has_value()) continue;

    const Placement source = placement_of(values[0]);
    const Placement destination = placement_of(values[1]);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> copied;
    for (const ViewPair& pair : (*answer)->pairs) {
      const auto from = walk(values[0], pair.source, (*answer)->order);
      const auto to = walk(values[1], pair.destination, (*answer)->order);
      const auto walked = zur_codegen::low::copy::for_each_copy_span(
          from.spans(), to.spans(), [&](std::uint32_t s, std::uint32_t d, std::uint32_t length) {
            for (std::uint32_t b = 0; b < length; ++b) {
              const auto [sr, sc] = source.element.at((s + b) / source.element_size);
              const auto [dr, dc] = destination.element.at((d + b) / destination.element_size);
              // Placements count from the shard start, views from the tensor start. For a shard
              // starting at 16, a view starting at 18 and sr = 5, the row within the view is 3.
              const std::uint32_t row = values[0].extents[0].start + sr - original.source.extents[0].start;
              const std::uint32_t column = values[0].extents[1].start + sc - original.source.extents[1].start;
              // A fatal assertion inside the lambda leaves only this call of the lambda; the walk
              // itself goes on to the next span.
              ASSERT_EQ(row, values[1].extents[0].start + dr - original.destination.extents[0].start);
              ASSERT_EQ(column, values[1].extents[1].start + dc - original.destination.extents[1].start);
              ASSERT_EQ((s + b) % source.element_size, (d + b) % destination.element_size);
              // Padding carried along with a panel must line up too, but is not counted: for h = 8
              // in a 16-row panel, rows 8 to 15 are skipped. A row before the view wraps to a huge
              // unsigned value and is skipped likewise.
              if (row < h && column < w) ++copied[{row, column}];
            }
          });
      ASSERT_TRUE(walked.has_value());
    }
    // A missed element makes the map smaller than h * w, and one copied twice shows up below as
    // twice its size in bytes.
    ASSERT_EQ(copied.size(), static_cast<std::size_t>(h) * w) << zur_common::debug_string(original);
    for (const auto& [element, bytes] : copied) ASSERT_EQ(bytes, source.element_size);
  }
  // Every outcome was met.
  EXPECT_GT(outcomes[CopyOrder::Panels], 20);
  // Rounds without an answer skip the walk, so these minimum counts keep the test from passing
  // with hardly anything checked.
  EXPECT_GT(outcomes[CopyOrder::Physical], 20);
  EXPECT_GT(outcomes[std::nullopt], 20);
}

}  // namespace

}  // namespace low_micro_panel_mappings_test
