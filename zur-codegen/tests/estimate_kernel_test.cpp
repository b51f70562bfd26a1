/*
 * Pins the cycle figures that the cost model gives for tile kernels. The first tests call the
 * formulas directly with element, row and key counts. The later ones go through kernel_cycles,
 * which picks a formula from the kernel spec and the geometries of its inputs and output. The
 * expected values are exact, so changing a constant or a rounding step in a formula shows up here.
 * UINT64_MAX is the answer for a kernel whose required inputs are absent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/estimate/kernel/kernel_cost.hpp"
#include "zur-codegen/estimate/primitive/kernel_cycles.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace estimate_kernel_test {

namespace {

using namespace estimate_test;
using zur_codegen::estimate::cycles::Geometry;
using zur_codegen::estimate::kernel::f16_gelu_cycles;
using zur_codegen::estimate::kernel::f16_packed_gemm_cycles;
using zur_codegen::estimate::kernel::f16_softmax_cycles;
using zur_codegen::estimate::kernel::f16_softmax_split_rows;
using zur_codegen::estimate::kernel::fp8_elementwise_cycles;
using zur_codegen::estimate::primitive::kernel_cycles;
using zur_codegen::mid::op::TileKernelSpec;

// Cost does not rise steadily with the element count: 8 elements cost 822 cycles, more than the
// 810 for 17. Zero elements cost nothing, not even a fixed start-up part.
TEST(KernelCost, F16Gelu) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {96, 792}, {17, 810}, {8, 822}, {100, 1062}};
  for (const auto& [elements, cycles] : cases) EXPECT_EQ(f16_gelu_cycles(elements), cycles) << elements;
}

// The padded count is the stored row width and is never below keys in these tests. The cycles are
// those of the cheaper way to run, and split tells whether that way is the row split.
struct SoftmaxCase {
  std::uint64_t rows, keys, padded, cycles;
  bool split;
};

// Splitting pays for one row of 128 keys but not for twelve. At 127 keys the unsplit cost is 216 +
// 6 × 339 = 2,250, above the 2,076 for 128 keys, because the split is not available there.
TEST(KernelCost, F16SoftmaxAndItsRowSplit) {
  const SoftmaxCase cases[] = {
      {6, 64, 64, 1476, false},
      {1, 128, 128, 2076, true},     // unsplit 2,508 against split 2,076
      {12, 128, 128, 4800, false},   // unsplit 4,800 against split 9,912
      {1, 127, 127, 216 + 6 * (43 * 7 + 38), false},  // below 128 keys never splits
      {0, 256, 256, 0, false},
  };
  for (const SoftmaxCase& c : cases) {
    EXPECT_EQ(f16_softmax_cycles(c.rows, c.keys, c.padded), c.cycles) << c.rows << " rows of " << c.keys;
    EXPECT_EQ(f16_softmax_split_rows(c.rows, c.keys, c.padded), c.split) << c.rows << " rows of " << c.keys;
  }
  // Padded keys: k = 40 stored 64 wide, q = 2, h = 4, m = 4, P = 4:
  // per = 86 + 68 + 15 + 2 + 40 + 1 + 1 + 10, base 234.
  EXPECT_EQ(f16_softmax_cycles(6, 40, 64), 234u + 6u * 223u);
}

// Setting the last argument saves 512 cycles on the 16 × 64 × 64 case. A first argument of zero
// still costs the fixed 202 + 342 = 544 cycles, unlike the gelu and softmax formulas, which drop
// to 0.
TEST(KernelCost, F16PackedGemm) {
  EXPECT_EQ(f16_packed_gemm_cycles(16, 64, 64, false), 7670u);
  EXPECT_EQ(f16_packed_gemm_cycles(16, 64, 64, true), 7158u);
  EXPECT_EQ(f16_packed_gemm_cycles(7, 16, 16, false), 776u);
  EXPECT_EQ(f16_packed_gemm_cycles(0, 16, 16, false), 202u + 342u);
}

// The first figure, 5,634, returns in the dispatch tests as the price of a Gelu from F16 into an
// F8 output of {4, 192}, which ties the dispatcher to this formula.
TEST(KernelCost, Fp8Elementwise) {
  EXPECT_EQ(fp8_elementwise_cycles(true, 4, 192, false), 5634u);
  EXPECT_EQ(fp8_elementwise_cycles(false, 4, 96, false), 9264u);
  EXPECT_EQ(fp8_elementwise_cycles(false, 4, 96, true), 11760u);
}

// Kernel dispatch over whole-tensor geometries.
class KernelCycles : public ::testing::Test {
 protected:
  // Each geometry covers its whole tensor and is always present in the optional. Tests express a
  // missing input by passing a shorter list.
  std::uint64_t price(const TileKernelSpec& kernel, const std::vector<TensorType>& inputs, const TensorType& output) {
    std::vector<std::optional<Geometry>> geometries;
    for (const TensorType& input : inputs) geometries.emplace_back(Geometry::of_tensor(input));
    return kernel_cycles(kernel, geometries, Geometry::of_tensor(output));
  }
  static TensorType rows(TensorShape shape, Precision precision = f16(), ElementOrder order = row_major_order()) {
    return tensor(std::move(shape), std::move(precision), single_tile(std::move(order)));
  }
};

TEST_F(KernelCycles, SimpleRows) {
  EXPECT_EQ(price({TileKernelSpec::FillZero{0, 100, false}}, {}, rows({4})), 14u);
  // A single partial is nothing to add, whatever the geometry.
  EXPECT_EQ(price({TileKernelSpec::ReductionSum{1}}, {rows({1000})}, rows({1000})), 0u);
  EXPECT_EQ(price({TileKernelSpec::ReductionSum{3}}, {rows({96})}, rows({96})), 6u * 2u * 15u + 282u);
  // Into a row-major F32 geometry the rearrangement falls back to 10E + 11.
  const TileKernelSpec rearrange{TileKernelSpec::Rearrange{single_tile(amp(AmpOrder::Left)), single_tile()}};
  // E is 4 × 8 = 32, so 10 × 32 + 11 = 331.
  EXPECT_EQ(price(rearrange, {rows({4, 8}, f32())}, rows({4, 8}, f32())), 331u);
  // From transposed-left into row-major F16: a × ceil(s / 12) × (90 × ceil(l / 2) + 100) + 300.
  const TileKernelSpec transposed{
      TileKernelSpec::Rearrange{single_tile(amp(AmpOrder::TransposedLeft)), single_tile()}};
  // With a = 2, s = 24 and l = 8, ceil(24 / 12) is 2 and 90 × 4 + 100 is 460, for a total of
  // 2,140.
  EXPECT_EQ(price(transposed, {rows({2, 24, 8})}, rows({2, 24, 8})), 2u * 2u * 460u + 300u);
  EXPECT_EQ(price({TileKernelSpec::Gelu{}}, {rows({96})}, rows({96})), 792u);
  // The F32 figure fits the same fallback, 10 × 96 + 11 = 971, instead of the F16 gelu formula.
  EXPECT_EQ(price({TileKernelSpec::Gelu{}}, {rows({96}, f32())}, rows({96}, f32())), 971u);
}

TEST_F(KernelCycles, F16AddTilesByTheBroadcastInput) {
  const TileKernelSpec add{TileKernelSpec::Add{}};
  EXPECT_EQ(price(add, {rows({4, 96}), rows({4, 96})}, rows({4, 96})), 876u);
  // Broadcasting one operand along the first axis costs 1,578 against 876 for equal shapes, so the
  // dispatcher must look at the input shapes and not only at the output.
  EXPECT_EQ(price(add, {rows({4, 96}), rows({96})}, rows({4, 96})), 1578u);
  // Neither operand matches the output: the general form.
  EXPECT_EQ(price(add, {rows({96}), rows({96})}, rows({4, 96})), 54u * 32u + 450u);
  EXPECT_EQ(price(add, {rows({4, 96}, f32()), rows({4, 96}, f32())}, rows({4, 96}, f32())), 3u * 384u + 11u);
}

TEST_F(KernelCycles, MissingRequiredInputsCostTheMost) {
  const TileKernelSpec attention{TileKernelSpec::FlashAttention{}};
  EXPECT_EQ(price(attention, {rows({2, 8, 16}), rows({2, 8, 16})}, rows({2, 8, 16})), UINT64_MAX);
  // Three inputs are present, but the second lacks the leading axis of 2. That is answered like a
  // missing input.
  EXPECT_EQ(price(attention, {rows({2, 8, 16}), rows({8, 16}), rows({2, 8, 16})}, rows({2, 8, 16})), UINT64_MAX);
  // x = (2 × 8) × 8 × (16 + 16); ceil(4x / 6) + 11.
  EXPECT_EQ(price(attention, {rows({2, 8, 16}), rows({2, 8, 16}), rows({2, 8, 16})}, rows({2, 8, 16})), 2742u);
  EXPECT_EQ(price({TileKernelSpec::LayerNormMoments{}}, {}, rows({4, 96})), UINT64_MAX);
  EXPECT_EQ(price({TileKernelSpec::Gelu{}}, {}, rows({4, 192}, f8())), UINT64_MAX);
  // The same F8 output as above becomes priceable once its input is given.
  EXPECT_EQ(price({TileKernelSpec::Gelu{}}, {rows({4, 192})}, rows({4, 192}, f8())), 5634u);
}

TEST_F(KernelCycles, CastRowsFigure) {
  const TileKernelSpec cast{TileKernelSpec::Cast{f16(), f8()}};
  // AMP left: E / W rows; a single row is 0 when it is the whole input, else 1.
  EXPECT_EQ(price(cast, {rows({2, 64})}, rows({2, 64}, f8(), amp(AmpOrder::Left))), 2u * 192u + 330u);
  // One row that is also the whole input takes the cheap figure, 2 × 24 + 330 = 378, against 714
  // for two rows.
  EXPECT_EQ(price(cast, {rows({1, 64})}, rows({1, 64}, f8(), amp(AmpOrder::Left))), 2u * 24u + 330u);
  // The output is again a single row, but the input holds two, so the row counts as 1 rather than
  // 0 and the price returns to 714.
  EXPECT_EQ(price(cast, {rows({2, 64})}, rows({1, 64}, f8(), amp(AmpOrder::Left))), 2u * 192u + 330u);
  // An empty last dimension has no elements and no rows: no division by zero.
  EXPECT_EQ(price(cast, {rows({4, 0})}, rows({4, 0}, f8(), amp(AmpOrder::Left))), 330u);
  // Only the fixed 330 cycles remain, in the transposed order as well.
  EXPECT_EQ(price(cast, {rows({4, 0})}, rows({4, 0}, f8(), amp(AmpOrder::TransposedLeft))), 330u);
}

}  // namespace

}  // namespace estimate_kernel_test
