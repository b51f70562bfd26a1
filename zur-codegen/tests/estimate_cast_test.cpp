#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/estimate/cycles/exchange_endpoint_cycles.hpp"
#include "zur-codegen/estimate/cycles/pack_geometry_cycles.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/primitive/cast_cycles.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace estimate_cast_test {

namespace {

using namespace estimate_test;
using zur_codegen::estimate::cycles::exchange_endpoint_cycles;
using zur_codegen::estimate::cycles::ExchangeEndpointTraffic;
using zur_codegen::estimate::cycles::f16_coefficient_pack_cycles;
using zur_codegen::estimate::cycles::Geometry;
using zur_codegen::estimate::cycles::pack_geometry_cycles;
using zur_codegen::estimate::cycles::Zur21CostModel;
using zur_codegen::estimate::primitive::cast_cycles;

struct CastCase {
  Precision from;
  Precision to;
  std::uint64_t elements;
  std::uint64_t rows;
  std::uint64_t cycles;
};

TEST(CastCycles, KernelFormulas) {
  const CastCase cases[] = {
      {f16(), f8(), 48, 0, 354},            // flat: 24 + 330
      {f16(), f8(), 49, 0, 378},            // one more 48-element step
      {f16(), f8(), 512, 16, 666},          // h = 1: 72 × 3 + 120 + 330
      {f16(), f8(), 3072, 16, 1602},        // h = 6 with r ≤ 32: ceil(6 / 6) × (72 × 16 + 120) + 330
      {f16(), f8(), 3072, 33, 3 * (72 * 6 + 120) + 330},  // r > 32: h = 3 panels, never grouped by six
      {f32(), f16(), 12, 0, 378},           // 48 + 330
      {f8(3), f16(), 8, 0, 14},             // ceil(8 × 3 / 8) + 11
      {f16(), f16(), 8, 0, 15},             // 4 + 11
      {f32(), f8(), 8, 5, 16},              // rows only matter from F16 to F8F143
      {f16(), f8(), UINT64_MAX, 1, UINT64_MAX},
  };
  for (const CastCase& c : cases) {
    EXPECT_EQ(cast_cycles(c.from, c.to, c.elements, c.rows), c.cycles)
        << c.elements << " elements, " << c.rows << " rows";
  }
}

TEST(CastCycles, TensorCastReadsRowsFromTheLargestShard) {
  const Zur21CostModel model;
  // 48 row-major F16 elements per largest shard: the flat form.
  EXPECT_EQ(model.cast_cycles(tensor({2, 48}, f16(), rows_over(2)), f8()), 354u);
  // One AMP-left row of 64 (whole 32-column panels) is flat; of 48 it is one row:
  // h = ceil(48 / 32) = 2, 2 × (72 + 120) + 330.
  EXPECT_EQ(model.cast_cycles(tensor({1, 64}, f16(), single_tile(amp(AmpOrder::Left))), f8()), 378u);
  EXPECT_EQ(model.cast_cycles(tensor({1, 48}, f16(), single_tile(amp(AmpOrder::Left))), f8()), 714u);
  // Block-major shards take their column block as the row count.
  EXPECT_EQ(model.cast_cycles(tensor({16, 32}, f16(), single_tile(block_matrix(16, 16))), f8()), 666u);
  // An unresolvable layout is priced from the largest figure and saturates.
  const Layout broken = make_layout(row_major_order(), 3, {cut(from_start(0), 2)});
  EXPECT_EQ(model.cast_cycles(tensor({4, 4}, f32(), broken), f16()), UINT64_MAX);
}

TEST(PackGeometryCycles, ByElementOrder) {
  const auto pack = [](ElementOrder order, TensorShape shape, std::uint64_t n) {
    const TensorType type = tensor(std::move(shape), f16(), single_tile(std::move(order)));
    return pack_geometry_cycles(Geometry::of_tensor(type), n);
  };
  EXPECT_EQ(pack(row_major_order(), {16, 16}, 1000), 0u);
  EXPECT_EQ(pack(amp(AmpOrder::Left), {16, 16}, 100), 111u);
  EXPECT_EQ(pack(amp(AmpOrder::TransposedRight), {16, 16}, 100), 311u);
  EXPECT_EQ(pack(amp(AmpOrder::Output), {16, 16}, 100), 1011u);
  EXPECT_EQ(pack(block_transposed(16, 16), {16, 16}, 100), 1011u);
  // One 16 × 16 coefficient group: 1 × ceil(16 / 12) × 6 × 60 + 300.
  EXPECT_EQ(pack(block_matrix(16, 16), {16, 16}, 256), 1020u);
  EXPECT_EQ(f16_coefficient_pack_cycles(1, 16, 16), 1020u);
  EXPECT_EQ(f16_coefficient_pack_cycles(2, 12, 32), 2 * 1 * 6 * (140 * 2 + 12) + 300u);
  // Rows beyond the row block, or a last dimension not a multiple of 4, are packed generically.
  EXPECT_EQ(pack(block_matrix(16, 16), {32, 16}, 512), 5131u);
  EXPECT_EQ(pack(block_matrix(16, 16), {16, 18}, 288), 2891u);
  // A zero row block or an empty last dimension would make the coefficient
  // group empty; they take the generic figure instead of dividing by zero.
  EXPECT_EQ(pack(block_matrix(0, 16), {0, 16}, 0), 11u);
  EXPECT_EQ(pack(block_matrix(16, 16), {16, 0}, 0), 11u);
}

TEST(ExchangeEndpointCycles, BusiestEndpointPlusPhases) {
  ExchangeEndpointTraffic traffic;
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 1), 0u);
  traffic.add_outgoing(2, 10, 1);
  traffic.add_incoming(1, 7, 1);
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 1), 603u);
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 2), 1203u);
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 0), 0u);
}

}  // namespace

}  // namespace estimate_cast_test
