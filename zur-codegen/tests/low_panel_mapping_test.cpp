/*
 * Tests the mapping step that cuts a pair of equally shaped views into pieces that stay inside one
 * exchange panel on both sides. Fixed cases cover its building blocks: intersecting boxes,
 * splitting one axis at panel boundaries, and growing row padding up to a boundary; the full split
 * applies the padding and the axis split to rows and columns. Two randomized tests then compare
 * the axis split with a simple element-by-element version and check the full split by its
 * properties. Extents are written as start, logical end and physical end, with padding lying
 * between the two ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "low_panel_test_support.hpp"
#include "zur-codegen/low/expand/mapping/extend_panel_row_padding.hpp"
#include "zur-codegen/low/expand/mapping/intersect_extents.hpp"
#include "zur-codegen/low/expand/mapping/split_mapping_at_panel_boundaries.hpp"

namespace low_panel_mapping_test {

namespace {

using namespace panel_test;
namespace mapping = zur_codegen::low::expand::mapping;
using mapping::ViewPair;
using zur_codegen::low::expand::ExpansionError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pieces = std::vector<std::pair<ShardExtent, ShardExtent>>;

// Names the axis explicitly, for the tests that work on a single extent.
ShardExtent ext(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end, std::uint32_t physical_end) {
  return ShardExtent{axis, start, logical_end, physical_end};
}

// Carries no operation, value or tile. The axis split reports this bare form, whereas the split of
// whole views adds the destination's tile.
const ExpansionError kInvalidPlan{ExpansionError::InvalidOperatorPlan{}};

TEST(PanelMapping, IntersectionsKeepOnlyThePaddingBothBoxesShare) {
  struct Case {
    std::vector<Range> a;
    std::vector<Range> b;
    // Expected from intersect_extents, which drops padding. An empty optional stands for no
    // intersection.
    std::optional<std::vector<Range>> plain;
    // Expected from the variant that keeps padding where both boxes have it.
    std::optional<std::vector<Range>> shared;
  };
  // Padding is shared only if both boxes end logically at the common end. In the first case the
  // second box still has data from 10 to 12, so the first box's padding there is dropped. In the
  // second both end at 10, and the smaller physical end, min(16, 12) = 12, remains.
  const std::vector<Case> cases = {
      {{{0, 10, 16}}, {{4, 12, 12}}, {{{4, 10, 10}}}, {{{4, 10, 10}}}},
      {{{0, 10, 16}}, {{4, 10, 12}}, {{{4, 10, 10}}}, {{{4, 10, 12}}}},
      {{{4, 10, 12}}, {{0, 10, 16}}, {{{4, 10, 10}}}, {{{4, 10, 12}}}},
      // A box without padding past the common end shares none.
      {{{0, 10, 10}}, {{4, 10, 12}}, {{{4, 10, 10}}}, {{{4, 10, 10}}}},
      // Touching boxes, and an empty axis anywhere, intersect in nothing.
      {{{0, 4, 4}}, {{4, 8, 8}}, std::nullopt, std::nullopt},
      {{{0, 8, 8}, {0, 4, 8}}, {{2, 6, 6}, {4, 8, 8}}, std::nullopt, std::nullopt},
      {{{0, 8, 8}, {0, 4, 8}}, {{2, 6, 6}, {3, 4, 6}}, {{{2, 6, 6}, {3, 4, 4}}}, {{{2, 6, 6}, {3, 4, 6}}}},
      // Only as many axes as the shorter box has.
      {{{0, 8, 8}, {0, 4, 4}}, {{2, 6, 6}}, {{{2, 6, 6}}}, {{{2, 6, 6}}}},
      {{}, {{0, 4, 4}}, {{}}, {{}}},
  };
  for (const Case& c : cases) {
    // Converts an expectation to the functions' return type and keeps the absent case absent, so
    // one comparison covers both outcomes.
    const auto expect = [](const std::optional<std::vector<Range>>& ranges) {
      return ranges ? std::optional<Extents>(extents(*ranges)) : std::nullopt;
    };
    EXPECT_EQ(mapping::intersect_extents(extents(c.a), extents(c.b)), expect(c.plain));
    EXPECT_EQ(mapping::intersect_extents_with_shared_padding(extents(c.a), extents(c.b)), expect(c.shared));
  }
}

TEST(PanelMapping, IntersectionTakesTheFirstBoxsAxes) {
  // Different axis numbers show that boxes are matched by position: the result starts at max(0, 2)
  // = 2, ends at min(8, 6) = 6, and carries axis 3 from the first box.
  const Extents a = {ext(3, 0, 8, 8)};
  const Extents b = {ext(5, 2, 6, 6)};
  EXPECT_EQ(mapping::intersect_extents(a, b), std::optional<Extents>(Extents{ext(3, 2, 6, 6)}));
}

TEST(PanelMapping, AxisSplitCutsAtThePanelBoundariesOfBothSides) {
  // Measured from the start of the views, the source's 32-row panels cut at 32, and the
  // destination, starting at row 8 with 16-row panels, cuts at 8, 24 and 40. Together they give
  // lengths 8, 16, 8, 8 and 8. The last piece is padding alone, so its logical end equals its
  // start.
  const auto pieces = mapping::split_axis_at_panel_boundaries(ext(0, 0, 40, 48), 0, 32, ext(0, 8, 48, 56), 0, 16);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_THAT(*pieces, ElementsAre(std::pair{ext(0, 0, 8, 8), ext(0, 8, 16, 16)},
                                   std::pair{ext(0, 8, 24, 24), ext(0, 16, 32, 32)},
                                   std::pair{ext(0, 24, 32, 32), ext(0, 32, 40, 40)},
                                   std::pair{ext(0, 32, 40, 40), ext(0, 40, 48, 48)},
                                   std::pair{ext(0, 40, 40, 48), ext(0, 48, 48, 56)}));
}

TEST(PanelMapping, AxisSplitCountsPanelsFromTheShardStart) {
  // Rows 20..52 of a shard starting at row 20 begin a panel there; counted
  // from row 0 they would be cut at 32 and 48.
  const auto pieces = mapping::split_axis_at_panel_boundaries(ext(1, 20, 52, 52), 20, 16, ext(1, 0, 32, 32), 0, 16);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_THAT(*pieces, ElementsAre(std::pair{ext(1, 20, 36, 36), ext(1, 0, 16, 16)},
                                   std::pair{ext(1, 36, 52, 52), ext(1, 16, 32, 32)}));
}

TEST(PanelMapping, AxisSplitRefusesMismatchedOrMisplacedExtents) {
  struct Case {
    ShardExtent source;
    std::uint32_t source_base;
    ShardExtent destination;
    std::uint32_t destination_base;
  };
  // Both lengths must agree, a view may not begin before its shard, and the ends must be in order.
  // In the last case the logical end 4 lies before the start 8 although the two sides agree with
  // each other.
  const std::vector<Case> cases = {
      {ext(0, 0, 16, 16), 0, ext(0, 0, 8, 16), 0},   // logical lengths differ
      {ext(0, 0, 16, 16), 0, ext(0, 0, 16, 24), 0},  // physical lengths differ
      {ext(0, 4, 20, 20), 8, ext(0, 0, 16, 16), 0},  // starts before its shard
      {ext(0, 0, 16, 16), 0, ext(0, 4, 20, 20), 8},
      {ext(0, 8, 4, 24), 0, ext(0, 8, 4, 24), 0},    // ends run backwards
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapping::split_axis_at_panel_boundaries(c.source, c.source_base, 16, c.destination,
                                                      c.destination_base, 16),
              std::unexpected(kInvalidPlan));
  }
  // An empty axis is no error: it has no pieces, wherever it lies.
  EXPECT_THAT(*mapping::split_axis_at_panel_boundaries(ext(0, 4, 4, 4), 8, 16, ext(0, 0, 0, 0), 0, 16), IsEmpty());
}

TEST(PanelMapping, SplitGivesRowPiecesOuterAndColumnPiecesInner) {
  // FP8 panels of 32 rows on the source, F16 panels of 16 on the destination.
  const auto source = shard(0, format(f8(), block_major(32, 16)), {100, 64}, {{0, 48, 48}, {0, 64, 64}});
  const auto destination = shard(1, f16_matrix(), {100, 64}, {{0, 56, 56}, {0, 32, 32}});
  // The rows split into five pieces as in the axis test. The columns have 16-wide panels: the
  // source view starts at 8 and crosses the boundary at 16, so it is cut once, and 5 * 2 = 10
  // pairs result.
  const auto pairs = mapping::split_mapping_at_panel_boundaries(source, view_of(0, {{0, 40, 48}, {8, 24, 24}}),
                                                                destination, view_of(1, {{8, 48, 56}, {0, 16, 16}}));
  ASSERT_TRUE(pairs.has_value());
  // Builds an expected pair on shards 0 and 1, so that the list below shows nothing but ranges.
  const auto pair = [](Range source_rows, Range source_columns, Range destination_rows, Range destination_columns) {
    return ViewPair{view_of(0, {source_rows, source_columns}), view_of(1, {destination_rows, destination_columns})};
  };
  EXPECT_THAT(*pairs, ElementsAre(pair({0, 8, 8}, {8, 16, 16}, {8, 16, 16}, {0, 8, 8}),
                                  pair({0, 8, 8}, {16, 24, 24}, {8, 16, 16}, {8, 16, 16}),
                                  pair({8, 24, 24}, {8, 16, 16}, {16, 32, 32}, {0, 8, 8}),
                                  pair({8, 24, 24}, {16, 24, 24}, {16, 32, 32}, {8, 16, 16}),
                                  pair({24, 32, 32}, {8, 16, 16}, {32, 40, 40}, {0, 8, 8}),
                                  pair({24, 32, 32}, {16, 24, 24}, {32, 40, 40}, {8, 16, 16}),
                                  pair({32, 40, 40}, {8, 16, 16}, {40, 48, 48}, {0, 8, 8}),
                                  pair({32, 40, 40}, {16, 24, 24}, {40, 48, 48}, {8, 16, 16}),
                                  pair({40, 40, 48}, {8, 16, 16}, {48, 48, 56}, {0, 8, 8}),
                                  pair({40, 40, 48}, {16, 24, 24}, {48, 48, 56}, {8, 16, 16})));
}

TEST(PanelMapping, SplitRefusesViewsItCannotCutIntoPanels) {
  // Takes the physical ends as the tensor shape, so the shard spans the whole tensor and the case
  // tables only have to describe views.
  const auto matrix = [](std::uint32_t index, std::vector<Range> ranges, std::uint16_t tile = 0) {
    std::vector<std::uint32_t> shape;
    for (const Range& r : ranges) shape.push_back(r.physical_end);
    return shard(index, f16_matrix(), std::move(shape), ranges, tile);
  };
  const auto m3 = matrix(0, {{0, 4, 4}, {0, 16, 16}, {0, 16, 16}});
  // Tile 6 differs from the default tile 0 of the other shards, so an error naming the source's
  // tile would be noticed.
  const auto m2 = matrix(1, {{0, 16, 16}, {0, 16, 16}}, 6);
  const auto float_shard = shard(2, format(f32(), block_major(16, 16)), {16, 16}, {{0, 16, 16}, {0, 16, 16}});
  const auto row_major_shard = shard(3, format(f16(), row_major()), {16, 16}, {{0, 16, 16}, {0, 16, 16}});
  const auto m1 = matrix(4, {{0, 16, 16}});
  struct Case {
    // Points at the shards declared above, which have to outlive the table.
    const lg::BlockValue* source;
    lg::ShardView source_view;
    const lg::BlockValue* destination;
    lg::ShardView destination_view;
  };
  // Axes before the last two must hold exactly one element. The first three cases break this with
  // two elements or none, on the source side and then on the destination side; the remaining ones
  // are invalid for the reasons given beside them.
  const std::vector<Case> cases = {
      // A leading axis of two elements, and one of none.
      {&m3, view_of(0, {{0, 2, 2}, {0, 16, 16}, {0, 16, 16}}), &m2, view_of(1, {{0, 16, 16}, {0, 16, 16}})},
      {&m3, view_of(0, {{1, 1, 1}, {0, 16, 16}, {0, 16, 16}}), &m2, view_of(1, {{0, 16, 16}, {0, 16, 16}})},
      {&m2, view_of(1, {{0, 16, 16}, {0, 16, 16}}), &m3, view_of(0, {{0, 2, 2}, {0, 16, 16}, {0, 16, 16}})},
      // Fewer than two axes; fewer axes than the shard.
      {&m1, view_of(4, {{0, 16, 16}}), &m1, view_of(4, {{0, 16, 16}})},
      {&m3, view_of(0, {{0, 16, 16}, {0, 16, 16}}), &m2, view_of(1, {{0, 16, 16}, {0, 16, 16}})},
      // A side without an exchange panel shape.
      {&float_shard, view_of(2, {{0, 16, 16}, {0, 16, 16}}), &m2, view_of(1, {{0, 16, 16}, {0, 16, 16}})},
      {&m2, view_of(1, {{0, 16, 16}, {0, 16, 16}}), &row_major_shard, view_of(3, {{0, 16, 16}, {0, 16, 16}})},
      // Different shapes on the two sides.
      {&m2, view_of(1, {{0, 16, 16}, {0, 16, 16}}), &m2, view_of(1, {{0, 8, 8}, {0, 16, 16}})},
  };
  for (const Case& c : cases) {
    // The refusal names the destination's tile.
    const ExpansionError on_tile{ExpansionError::InvalidOperatorPlan{.operation = std::nullopt,
                                                                     .value = std::nullopt,
                                                                     .tile = c.destination->tile}};
    EXPECT_EQ(mapping::split_mapping_at_panel_boundaries(*c.source, c.source_view, *c.destination,
                                                         c.destination_view),
              std::unexpected(on_tile))
        << zur_common::debug_string(c.source_view) << " -> " << zur_common::debug_string(c.destination_view);
  }
}

TEST(PanelMapping, RowPaddingCompletesThePartialPanelAtTheTensorEnd) {
  struct Case {
    TensorFormat source_format;
    Range source_shard_rows;
    Range source_rows;
    TensorFormat destination_format;
    Range destination_shard_rows;
    Range destination_rows;
    std::uint32_t tensor_rows;
    // The expected physical ends of the two views. Nothing else in the extents may change.
    std::uint32_t source_end;
    std::uint32_t destination_end;
  };
  const TensorFormat m = f16_matrix();
  // Both sides grow by the same amount, the smallest of what either needs to reach its panel
  // boundary and what either shard has left as padding. In the first case this is min(8, 8, 8, 8)
  // = 8; in the second the destination has 4 left, so 40 becomes 44 on both sides although that
  // completes no panel.
  const std::vector<Case> cases = {
      // 8 rows missing to the panel boundary at 48, 8 padding rows on both sides.
      {m, {0, 40, 48}, {32, 40, 40}, m, {0, 40, 48}, {8, 40, 40}, 40, 48, 48},
      // The destination has only 4 padding rows: both sides stop at 44.
      {m, {0, 40, 48}, {32, 40, 40}, m, {0, 40, 44}, {8, 40, 40}, 40, 44, 44},
      // A 32-row FP8 panel needs 24 rows, the F16 side only 8.
      {format(f8(), block_major(32, 16)), {0, 40, 64}, {0, 40, 40}, m, {0, 40, 48}, {0, 40, 40}, 40, 48, 48},
      // Counted from the shard start (row 8), 32 rows are whole panels.
      {m, {8, 40, 48}, {8, 40, 40}, m, {8, 40, 48}, {8, 40, 40}, 40, 40, 40},
      // A view that already has its padding keeps it.
      {m, {0, 40, 48}, {32, 40, 48}, m, {0, 40, 44}, {8, 40, 44}, 40, 48, 44},
      // Views that stop before the tensor's last row are left alone.
      {m, {0, 40, 48}, {32, 40, 40}, m, {0, 40, 48}, {8, 40, 40}, 64, 40, 40},
      // An F32 or row-major side has no panels.
      {format(f32(), block_major(16, 16)), {0, 40, 48}, {32, 40, 40}, m, {0, 40, 48}, {8, 40, 40}, 40, 40, 40},
      {m, {0, 40, 48}, {32, 40, 40}, format(f16(), row_major()), {0, 40, 48}, {8, 40, 40}, 40, 40, 40},
  };
  for (const Case& c : cases) {
    const auto source = shard(0, c.source_format, {c.tensor_rows, 16}, {c.source_shard_rows, {0, 16, 16}});
    const auto destination =
        shard(1, c.destination_format, {c.tensor_rows, 16}, {c.destination_shard_rows, {0, 16, 16}});
    // The extents are modified in place, so they are local copies and the case's own ranges remain
    // available for the expectations.
    Extents source_view = extents({c.source_rows, {0, 16, 16}});
    Extents destination_view = extents({c.destination_rows, {0, 16, 16}});
    mapping::extend_panel_row_padding(source, source_view, destination, destination_view);
    // Start, logical end and the column axis are compared as well, which catches an extension that
    // treats padding as data.
    EXPECT_EQ(source_view, extents({{c.source_rows.start, c.source_rows.logical_end, c.source_end}, {0, 16, 16}}));
    EXPECT_EQ(destination_view, extents({{c.destination_rows.start, c.destination_rows.logical_end,
                                          c.destination_end},
                                         {0, 16, 16}}));
  }
}

TEST(PanelMapping, SplitCarriesTheRowPaddingIntoAPaddingOnlyPiece) {
  const auto source = shard(0, f16_matrix(), {40, 16}, {{0, 40, 48}, {0, 16, 16}});
  const auto destination = shard(1, f16_matrix(), {40, 16}, {{0, 40, 48}, {0, 16, 16}});
  // The views end at row 40 without padding, but the shards hold padding up to 48 and the tensor
  // ends at 40. The result matches views extended to 48 and cut at the boundary 32. Row 40 is no
  // boundary, so the padding joins the last eight data rows in one piece.
  const auto pairs = mapping::split_mapping_at_panel_boundaries(source, view_of(0, {{24, 40, 40}, {0, 16, 16}}),
                                                                destination, view_of(1, {{24, 40, 40}, {0, 16, 16}}));
  ASSERT_TRUE(pairs.has_value());
  EXPECT_THAT(*pairs, ElementsAre(ViewPair{view_of(0, {{24, 32, 32}, {0, 16, 16}}),
                                           view_of(1, {{24, 32, 32}, {0, 16, 16}})},
                                  ViewPair{view_of(0, {{32, 40, 48}, {0, 16, 16}}),
                                           view_of(1, {{32, 40, 48}, {0, 16, 16}})}));
}

// The axis split element by element: a new piece wherever either side
// crosses a panel boundary, and each piece's logical end found by counting
// the logical elements it holds.
Pieces split_one_by_one(const ShardExtent& s, std::uint32_t bs, std::uint32_t us, const ShardExtent& d,
                        std::uint32_t bd, std::uint32_t ud) {
  // Here bs and bd are the shard starts from which panels are counted, and us and ud the panel
  // lengths of source and destination.
  Pieces pieces;
  // Walks physical elements, so padding is cut like data. The length comes from s alone; d has to
  // have the same one.
  for (std::uint32_t k = 0; k < s.physical_end - s.start; ++k) {
    const std::uint32_t os = s.start + k;
    const std::uint32_t od = d.start + k;
    // The case k == 0 opens the first piece even when a view starts in the middle of a panel, and
    // so guarantees that pieces.back() exists. The starts must not lie before their bases, or the
    // unsigned differences would wrap.
    if (k == 0 || (os - bs) % us == 0 || (od - bd) % ud == 0) {
      // A new piece starts with zero length, and the increments below extend it by the current
      // element.
      pieces.emplace_back(ShardExtent{s.axis, os, os, os}, ShardExtent{d.axis, od, od, od});
    }
    auto& [source, destination] = pieces.back();
    ++source.physical_end;
    ++destination.physical_end;
    // Logical elements precede padding, so counting them yields the logical end. A piece that
    // begins in the padding never passes this test and keeps its logical end at its start, like
    // {40, 40, 48} above.
    if (os < s.logical_end) ++source.logical_end;
    if (od < d.logical_end) ++destination.logical_end;
  }
  return pieces;
}

TEST(PanelMapping, AxisSplitMatchesTheElementByElementCut) {
  // The fixed seed repeats the same sequence of rounds on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    // Zero is possible, so empty axes are covered as well and must give no pieces.
    const std::uint32_t logical = pick(50);
    // About a quarter of the rounds draw padding, of at most 19 elements; both sides get the same
    // amount because unequal lengths would be refused.
    const std::uint32_t padding = pick(4) == 0 ? pick(20) : 0;
    const std::uint32_t bs = pick(40);
    const std::uint32_t bd = pick(40);
    const std::uint32_t us = pick(2) == 0 ? 16 : 32;
    const std::uint32_t ud = pick(2) == 0 ? 16 : 32;
    // Adding to the base keeps each view start at or behind its shard start, as both
    // implementations require.
    const std::uint32_t ss = bs + pick(40);
    const std::uint32_t ds = bd + pick(40);
    const ShardExtent source{1, ss, ss + logical, ss + logical + padding};
    const ShardExtent destination{1, ds, ds + logical, ds + logical + padding};
    const auto pieces = mapping::split_axis_at_panel_boundaries(source, bs, us, destination, bd, ud);
    ASSERT_TRUE(pieces.has_value());
    ASSERT_EQ(*pieces, split_one_by_one(source, bs, us, destination, bd, ud))
        << "source " << zur_common::debug_string(source) << " from " << bs << " by " << us << ", destination "
        << zur_common::debug_string(destination) << " from " << bd << " by " << ud;
  }
}

// One side of a random pair: a shard (start, logical end, physical end) and
// a view inside it, for one axis.
struct Side {
  Range shard;
  Range view;
};

// Lengths come from the caller so that the two sides of a pair can match, while position and
// surrounding shard are drawn here. The generator is passed by reference so that successive calls
// continue one sequence.
Side random_side(std::mt19937& rng, std::uint32_t logical, std::uint32_t padding) {
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::uint32_t base = pick(40);
  const std::uint32_t start = base + pick(24);
  const std::uint32_t shard_end = start + logical + (pick(2) == 0 ? 0 : pick(10));
  // The shard has to contain the view's padding as well as its own data. With start 10, logical
  // length 20 and padding 8 the view ends physically at 38, so the shard's physical end is at
  // least 38 even if its data stops at 30.
  const std::uint32_t shard_physical = std::max(shard_end, start + logical + padding) + pick(12);
  return Side{{base, shard_end, shard_physical}, {start, start + logical, start + logical + padding}};
}

TensorFormat random_panel_format(std::mt19937& rng) {
  // Limited to element orders that have an exchange panel shape with the F16 and F8 types drawn
  // below, since the test dereferences that shape without checking it.
  const std::vector<ElementOrder> orders = {block_major(32, 16), transposed_block_major(32, 16), amp(AmpOrder::Left),
                                            amp(AmpOrder::TransposedLeft), amp(AmpOrder::TransposedRight)};
  return format(rng() % 2 == 0 ? f16() : f8(static_cast<std::int8_t>(rng() % 3)), orders[rng() % orders.size()]);
}

bool inside_one_panel(const ShardExtent& piece, std::uint32_t base, std::uint32_t unit) {
  // Compares the panel numbers of the first and last element. From base 0 with unit 16, a piece 24
  // to 32 gives 1 and 1, while 24 to 40 gives 1 and 2. The piece must not be empty, or the last
  // element would lie before the first.
  return (piece.start - base) / unit == (piece.physical_end - 1 - base) / unit;
}

TEST(PanelMapping, SplitPiecesCoverBothViewsWithoutCrossingAPanel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    // Row and column lengths are drawn once for both sides, as is the presence of a leading axis,
    // because the views have to agree in shape. At least one element avoids pairs without pieces.
    const std::uint32_t rows = 1 + rng() % 48;
    const std::uint32_t columns = 1 + rng() % 48;
    const std::uint32_t row_padding = rng() % 3 == 0 ? rng() % 12 : 0;
    const std::uint32_t column_padding = rng() % 3 == 0 ? rng() % 12 : 0;
    const bool leading = rng() % 2 == 0;
    const auto make = [&](std::uint32_t index) {
      const Side r = random_side(rng, rows, row_padding);
      const Side c = random_side(rng, columns, column_padding);
      // Often the shard ends at the tensor's last row, so that row padding can grow.
      const std::uint32_t tensor_rows = r.shard.logical_end + (rng() % 2 == 0 ? 0 : 8);
      std::vector<std::uint32_t> shape = {tensor_rows, c.shard.logical_end};
      std::vector<Range> shard_ranges = {r.shard, c.shard};
      std::vector<Range> view_ranges = {r.view, c.view};
      // The added axis has three elements, of which the view takes exactly one, as the split
      // demands. The index may differ between source and destination.
      if (leading) {
        const std::uint32_t at = rng() % 3;
        shape.insert(shape.begin(), 3);
        shard_ranges.insert(shard_ranges.begin(), Range{0, 3, 3});
        view_ranges.insert(view_ranges.begin(), Range{at, at + 1, at + 1});
      }
      return std::pair{shard(index, random_panel_format(rng), shape, shard_ranges), view_of(index, view_ranges)};
    };
    // Source and destination become shards 0 and 1 with independent positions, formats and tensor
    // sizes.
    const auto [source, source_view] = make(0);
    const auto [destination, destination_view] = make(1);

    // The views the pieces must cover: with their row padding completed.
    lg::ShardView source_padded = source_view;
    lg::ShardView destination_padded = destination_view;
    mapping::extend_panel_row_padding(source, source_padded.extents, destination, destination_padded.extents);

    const auto pairs = mapping::split_mapping_at_panel_boundaries(source, source_view, destination, destination_view);
    ASSERT_TRUE(pairs.has_value()) << zur_common::debug_string(source_view) << " -> "
                                   << zur_common::debug_string(destination_view);

    const std::size_t n = source_view.extents.size();
    // Rows are the second-last axis and columns the last, with or without a leading axis.
    const std::size_t r = n - 2;
    const auto source_panel = *source.tensor_type.format.exchange_panel_shape();
    const auto destination_panel = *destination.tensor_type.format.exchange_panel_shape();
    const ShardExtent& sr = source_padded.extents[r];
    const ShardExtent& sc = source_padded.extents[r + 1];
    const ShardExtent& dr = destination_padded.extents[r];
    const ShardExtent& dc = destination_padded.extents[r + 1];
    // Every element of the padded source view, and the destination element
    // at the same offset, lies in exactly one piece pair.
    std::vector<int> hits(static_cast<std::size_t>(sr.physical_length()) * sc.physical_length(), 0);
    std::pair<std::uint32_t, std::uint32_t> previous{0, 0};
    for (std::size_t i = 0; i < pairs->size(); ++i) {
      const ViewPair& pair = (*pairs)[i];
      ASSERT_EQ(pair.source.shard, source_view.shard);
      ASSERT_EQ(pair.destination.shard, destination_view.shard);
      // Leading axes are not cut, so a piece must repeat them unchanged from its view.
      for (std::size_t a = 0; a < r; ++a) {
        ASSERT_EQ(pair.source.extents[a], source_view.extents[a]);
        ASSERT_EQ(pair.destination.extents[a], destination_view.extents[a]);
      }
      const ShardExtent& pr = pair.source.extents[r];
      const ShardExtent& pc = pair.source.extents[r + 1];
      const ShardExtent& qr = pair.destination.extents[r];
      const ShardExtent& qc = pair.destination.extents[r + 1];
      // Same offsets into both views, same lengths.
      ASSERT_EQ(pr.start - sr.start, qr.start - dr.start);
      ASSERT_EQ(pc.start - sc.start, qc.start - dc.start);
      ASSERT_EQ(pr.physical_length(), qr.physical_length());
      ASSERT_EQ(pc.physical_length(), qc.physical_length());
      // Besides ruling out useless pieces, this establishes what inside_one_panel needs before it
      // subtracts one from the physical end.
      ASSERT_GT(pr.physical_length(), 0u);
      ASSERT_GT(pc.physical_length(), 0u);
      // Row pieces outer, column pieces inner.
      const std::pair<std::uint32_t, std::uint32_t> at{pr.start - sr.start, pc.start - sc.start};
      if (i > 0) {
        ASSERT_LT(previous, at);
      }
      previous = at;
      // Each piece inside one panel of its own shard, counted from the shard start.
      const std::uint32_t sb_rows = source.extents[r].start;
      const std::uint32_t sb_columns = source.extents[r + 1].start;
      const std::uint32_t db_rows = destination.extents[r].start;
      const std::uint32_t db_columns = destination.extents[r + 1].start;
      // Source and destination panels can differ in size and are counted from different starts, so
      // both sides have to be checked.
      ASSERT_TRUE(inside_one_panel(pr, sb_rows, source_panel.rows));
      ASSERT_TRUE(inside_one_panel(pc, sb_columns, source_panel.columns));
      ASSERT_TRUE(inside_one_panel(qr, db_rows, destination_panel.rows));
      ASSERT_TRUE(inside_one_panel(qc, db_columns, destination_panel.columns));
      // Logical ends clamped into the piece.
      ASSERT_EQ(pr.logical_end, std::clamp(sr.logical_end, pr.start, pr.physical_end));
      ASSERT_EQ(qc.logical_end, std::clamp(dc.logical_end, qc.start, qc.physical_end));
      for (std::uint32_t y = pr.start; y < pr.physical_end; ++y) {
        for (std::uint32_t x = pc.start; x < pc.physical_end; ++x) {
          ++hits[static_cast<std::size_t>(y - sr.start) * sc.physical_length() + (x - sc.start)];
        }
      }
    }
    // A 0 would be an element left out and a 2 an element covered by two pieces.
    for (const int h : hits) ASSERT_EQ(h, 1);
  }
}

}  // namespace

}  // namespace low_panel_mapping_test
