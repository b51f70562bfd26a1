/*
 * Checks, one table row at a time, whether the narrowing cast can turn a tensor's shard in one
 * layout directly into its shard in another. The answer depends on the order, the padded width and
 * the tile count of the two layouts together.
 */
#include <gtest/gtest.h>

#include <vector>

#include "baseline_test_support.hpp"
#include "zur-codegen/mid/lowering/narrowing_cast_geometry.hpp"

namespace lowering_narrowing_cast_geometry_test {

namespace {

using namespace baseline_test;
using mid::layout::AmpOrder;

// One tile holding the whole tensor, its last dimension padded to `block`.
Layout left(std::uint16_t block) { return Layout::amp_left(block, 1); }
Layout rows(std::uint16_t block) { return with_order(left(block), row_major()); }

TEST(NarrowingCastGeometry, FollowsTheCastKernelsShardRules) {
  struct Case {
    const char* name;
    graph::TensorShape shape;
    Layout from;
    Layout to;
    bool fits;
  };
  const Layout block = Layout::block_major_matrix(64, 1);
  // Width is the last dimension after padding: 48 columns stay 48 under blocks of 16 and become 64
  // under blocks of 32. So `left(16)` fits into `left(32)` but not into itself, and 40 columns
  // padded to 96 are too wide for the target's 64.
  const std::vector<Case> cases{
      {"row-major into AMP left of whole panels", {64, 64}, rows(64), left(64), true},
      {"row-major 48 wide into AMP left padded to 64", {64, 48}, rows(16), left(32), true},
      {"row-major into AMP left that is not whole panels", {64, 48}, rows(16), left(16), false},
      {"row-major rows of 6 elements", {64, 6}, rows(1), left(32), false},
      {"row-major wider than its AMP-left target", {64, 40}, rows(96), left(32), false},
      {"AMP left into the same AMP left", {64, 64}, left(64), left(64), false},
      {"AMP left into the same AMP left of 48", {64, 48}, left(16), left(16), false},
      {"AMP left of 48 into AMP left 16 wider", {64, 48}, left(16), left(32), true},
      {"block-major into the same block-major", {64, 64}, block, block, true},
      {"block-major into AMP left", {64, 64}, block, left(64), false},
      {"rows split over other tiles", {64, 64}, rows(64), Layout::amp_left(64, 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mid::lowering::narrowing_cast_fits(c.shape, c.from, c.to), c.fits) << c.name;
  }
}

}  // namespace

}  // namespace lowering_narrowing_cast_geometry_test
