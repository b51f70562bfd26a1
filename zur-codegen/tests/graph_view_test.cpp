/*
 * Checks how AxisFactorView carries index ranges of a viewed tensor back to ranges of its source,
 * in both directions of the view. Hand-written boxes cover the refusals, and a sweep over single
 * elements compares map_slice with index arithmetic worked out in the test. A last test covers
 * source_extents, which returns the source box together with an offset along the split axis.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-common/debug.hpp"

namespace graph_view_test {

namespace {

using namespace zur_codegen::graph;
using view::AxisFactorView;
using view::IndexRange;
using zur_codegen::mid::layout::ShardExtent;

// On a {2, 16, 64} source this cuts axis 2 into 4 blocks of 16 and lays them along axis 0, giving
// {8, 16, 16}.
const AxisFactorView kSplit{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = false};
// The same axes and factor run backwards, so {8, 16, 16} returns to {2, 16, 64}.
const AxisFactorView kMerge{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = true};

TEST(AxisFactorView, MapSliceExamples) {
  const TensorShape source{2, 16, 64};
  const TensorShape viewed{8, 16, 16};
  using Ranges = std::vector<IndexRange>;
  struct Case {
    // A reference is enough because the rows bind to the two constants above, which outlive the
    // table.
    const AxisFactorView& view;
    TensorShape from, to;
    Ranges box;
    std::optional<Ranges> want;
  };
  // First row: merge index 5 is source row 5 / 4 = 1 and block 5 % 4 = 1, so split range 4 to 12
  // shifts by 1 * 16 to 20 to 28. Going back, 20 to 28 lies in block 1, which gives merge index 1
  // * 4 + 1 = 5. A box that does not map to one contiguous source box yields nullopt.
  const std::vector<Case> cases = {
      {kSplit, source, viewed, {{5, 6}, {0, 16}, {4, 12}}, Ranges{{1, 2}, {0, 16}, {20, 28}}},
      {kSplit, source, viewed, {{4, 6}, {0, 16}, {4, 12}}, std::nullopt},   // two merge indices
      {kSplit, source, viewed, {{5, 6}, {0, 16}}, std::nullopt},            // one range short
      {kSplit, source, viewed, {{5, 6}, {0, 16}, {4, 4}}, std::nullopt},    // empty range
      {kSplit, source, viewed, {{5, 6}, {0, 17}, {4, 12}}, std::nullopt},   // outside the view
      {kSplit, source, TensorShape{8, 16, 8}, {{5, 6}, {0, 16}, {4, 8}}, std::nullopt},  // not this view
      {kMerge, viewed, source, {{1, 2}, {0, 16}, {20, 28}}, Ranges{{5, 6}, {0, 16}, {4, 12}}},
      {kMerge, viewed, source, {{1, 2}, {0, 16}, {12, 20}}, std::nullopt},  // straddles two blocks
      {kMerge, viewed, source, {{1, 2}, {3, 4}, {48, 64}}, Ranges{{7, 8}, {3, 4}, {0, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zur_common::debug_string(c.box));
    EXPECT_EQ(c.view.map_slice(c.from, c.to, c.box), c.want);
  }
}

// Every single element of the view maps to the source element the view's
// definition names, both ways round.
TEST(AxisFactorView, MapSliceAgreesWithElementDefinition) {
  const TensorShape source{3, 5, 12};
  for (bool reversed : {false, true}) {
    const AxisFactorView view{.split_axis = 2, .merge_axis = 0, .factor = 3, .reversed = reversed};
    const TensorShape from = reversed ? TensorShape{9, 5, 4} : source;
    // Both source shapes divide evenly by 3, so the result can be dereferenced: {3, 5, 12} gives
    // {9, 5, 4}, and the reversed view gives the opposite.
    const TensorShape to = *view.output_shape(from);
    for (std::uint32_t vm = 0; vm < to.dims[0]; ++vm) {
      for (std::uint32_t vs = 0; vs < to.dims[2]; ++vs) {
        std::uint32_t sm, ss;
        // Forward, view element (7, 2) comes from row 7 / 3 = 2 and column (7 % 3) * 4 + 2 = 6.
        // Reversed, view element (2, 6) comes from column 6 % 4 = 2 and row 2 * 3 + 6 / 4 = 7.
        if (!reversed) {
          sm = vm / 3;
          ss = (vm % 3) * to.dims[2] + vs;
        } else {
          ss = vs % from.dims[2];
          sm = vm * 3 + vs / from.dims[2];
        }
        // The middle axis takes no part in the view, so one fixed index there must come through
        // unchanged.
        const std::vector<IndexRange> box{{vm, vm + 1}, {2, 3}, {vs, vs + 1}};
        const std::vector<IndexRange> want{{sm, sm + 1}, {2, 3}, {ss, ss + 1}};
        EXPECT_EQ(view.map_slice(from, to, box), want) << reversed << " " << vm << " " << vs;
      }
    }
  }
}

// Merge index 5 again selects row 1 and block 1, so the split start 4 moves to 20 and the returned
// offset is 16. The last number of the split extent comes back as the shifted end 28, not as 16 +
// 16 = 32.
TEST(AxisFactorView, SourceExtents) {
  const std::vector<ShardExtent> box{{0, 5, 6, 6}, {1, 0, 16, 16}, {2, 4, 12, 16}};
  auto got = kSplit.source_extents({2, 16, 64}, {8, 16, 16}, box);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, (std::vector<ShardExtent>{{0, 1, 2, 2}, {1, 0, 16, 16}, {2, 20, 28, 28}}));
  EXPECT_EQ(got->second, 16u);

  // Reversed: a split-axis start in the first block maps with offset 0; later
  // blocks would need a negative offset.
  const std::vector<ShardExtent> first_block{{0, 1, 2, 2}, {1, 0, 16, 16}, {2, 4, 12, 12}};
  auto reversed = kMerge.source_extents({8, 16, 16}, {2, 16, 64}, first_block);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(reversed->first, (std::vector<ShardExtent>{{0, 4, 5, 5}, {1, 0, 16, 16}, {2, 4, 12, 12}}));
  EXPECT_EQ(reversed->second, 0u);
  const std::vector<ShardExtent> later_block{{0, 1, 2, 2}, {1, 0, 16, 16}, {2, 20, 28, 28}};
  EXPECT_FALSE(kMerge.source_extents({8, 16, 16}, {2, 16, 64}, later_block).has_value());
  // Two extents for a shape of rank three must be refused.
  EXPECT_FALSE(kSplit.source_extents({2, 16, 64}, {8, 16, 16}, std::vector<ShardExtent>(box.begin(), box.end() - 1)));
}

}  // namespace

}  // namespace graph_view_test
