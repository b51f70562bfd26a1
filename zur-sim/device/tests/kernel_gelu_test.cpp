// The GeLU kernels against the host reference: bit-exact F16 results on
// random F16 inputs of several shapes, the bias form against the reference's
// add then GeLU, and the F8 form in both output orders with its padding.
#include "zur-sim/device/natives/kernels/gelu.hpp"

#include <gtest/gtest.h>

#include "quorvel/diagnostic/broadcast.hpp"
#include "quorvel/diagnostic/reference_operators.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"
#include "zur-common/f143.hpp"
#include "zur-sim/device/tests/kernel_test_data.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using testing::host_tensor;
using testing::random_halves;

TEST(KernelGeluTest, F16IsBitExactWithTheReference) {
  for (const std::uint32_t count : {2u, 64u, 4096u}) {
    // Wide enough to reach the saturated tails of tanh on both sides.
    const auto x = random_halves(count, 7 + count, 0.0f, 4.0f);
    // The output is sized beforehand because the kernel writes into the caller's buffer.
    std::vector<std::uint16_t> y(count);
    ASSERT_TRUE(gelu_tanh_approx_f16(x, y).has_value());
    const auto expected = quorvel::diagnostic::gelu(host_tensor({count}, x));
    for (std::uint32_t i = 0; i < count; ++i) {
      // The reference result is rounded to F16 once, here, so the kernel matches only if its own
      // result rounds to the same bits.
      ASSERT_EQ(y[i], f16_from_f32(expected.values[i])) << "element " << i << " of " << count;
    }
  }
  // Worked values: GeLU(0) = 0 and GeLU(-10) = -0.0.
  std::vector<std::uint16_t> x{f16_from_f32(0.0f), f16_from_f32(-10.0f)};
  // At -10 the tanh saturates to -1, so the factor 1 + tanh is zero, and multiplying it by a
  // negative input leaves a zero with its sign bit set.
  std::vector<std::uint16_t> y(2);
  ASSERT_TRUE(gelu_tanh_approx_f16(x, y).has_value());
  EXPECT_EQ(y[0], 0x0000);
  EXPECT_EQ(y[1], 0x8000);
}

TEST(KernelGeluTest, BiasFormAddsTheBiasPerColumnFirst) {
  struct Case {
    std::uint32_t rows;
    std::uint32_t width;
  };
  for (const Case c : {Case{1, 16}, Case{7, 32}, Case{33, 96}}) {
    const auto x = random_halves(std::size_t{c.rows} * c.width, 11 + c.rows, 0.0f, 2.0f);
    const auto bias = random_halves(c.width, 13 + c.width);
    std::vector<std::uint16_t> y(x.size());
    ASSERT_TRUE(bias_gelu_f16(x, bias, y, c.rows, c.width).has_value());
    // The one-dimensional bias broadcasts over the rows, so column j of every row gets bias[j].
    auto sum = quorvel::diagnostic::add(host_tensor({c.rows, c.width}, x), host_tensor({c.width}, bias));
    ASSERT_TRUE(sum.has_value());
    // The sum is rounded to F16 and widened again before GeLU sees it, because the kernel is
    // expected to round there too. Without this step the reference would work from a more precise
    // sum and could differ in the last bit.
    for (float& v : sum->values) v = f32_from_f16(f16_from_f32(v));
    const auto expected = quorvel::diagnostic::gelu(*sum);
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], f16_from_f32(expected.values[i])) << i;
  }
  std::vector<std::uint16_t> y(8);
  // The input and output both fit 2 rows of 4, so the 3-element bias is the only mismatch, and the
  // kernel must report it as an error.
  EXPECT_FALSE(bias_gelu_f16(random_halves(8, 1), random_halves(3, 2), y, 2, 4).has_value());
}

TEST(KernelGeluTest, F8WritesRowMajorOrAmpLeftWithZeroPadding) {
  namespace layout = zur_codegen::mid::layout;
  struct Case {
    std::uint32_t rows;
    // Columns from here up to the stride still hold random input, but their output must be zero.
    std::uint32_t logical_width;
    std::uint32_t input_stride;
    bool amp_left;
    std::int8_t scale;
  };
  const Case cases[] = {{4, 32, 32, false, 0}, {5, 40, 40, true, -2}, {16, 64, 64, true, 1}, {3, 12, 16, false, 3}};
  for (const Case& c : cases) {
    // The AMP order rounds the width up to a multiple of 32, so 40 columns become 64, while
    // row-major output keeps the input stride.
    const std::uint32_t output_width = c.amp_left ? (c.logical_width + 31) / 32 * 32 : c.input_stride;
    const auto x = random_halves(std::size_t{c.rows} * c.input_stride, 17 + c.rows, 0.0f, 3.0f);
    // The nonzero fill makes padding that the kernel failed to write show up as a mismatch with
    // 0x00.
    std::vector<std::uint8_t> y(std::size_t{c.rows} * output_width, 0xAA);
    ASSERT_TRUE(gelu_f8(x, y, c.rows, c.logical_width, c.input_stride, {c.scale, c.amp_left, output_width}));
    const auto expected = quorvel::diagnostic::gelu(host_tensor({c.rows, c.input_stride}, x));
    for (std::uint32_t p = 0; p < y.size(); ++p) {
      std::uint32_t row = p / output_width;
      std::uint32_t column = p % output_width;
      if (c.amp_left) {
        // Maps storage position p back to its matrix cell, using the padded width since padding
        // occupies positions as well.
        const auto at = zur_codegen::storage::amp_matrix_coordinates(
            layout::AmpOrder::Left, {layout::Precision::F8F143{c.scale}}, c.rows, output_width, p);
        ASSERT_TRUE(at.has_value());
        row = at->row;
        column = at->column;
      }
      // The width test also guards the lookup: with a stride of 40 and an output width of 64,
      // column 50 would otherwise read from the next row. Values go from F32 straight to F143,
      // with no F16 rounding between.
      const std::uint8_t want = column < c.logical_width ? zur_common::f143_from_f32(
                                                               c.scale, expected.values[row * c.input_stride + column])
                                                         : 0x00;
      ASSERT_EQ(y[p], want) << "position " << p << " (" << row << ", " << column << ")";
    }
  }
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
