// The single-kernel layer norms against the host reference: bit-exact F16
// rows on random F16 inputs of several widths, the residual form as the
// reference's add then layer norm, and the F8 form in both output orders.
#include "zur-sim/device/natives/kernels/layer_norm.hpp"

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

struct NormShape {
  std::uint32_t rows;
  std::uint32_t width;
};
// The shapes run from a single row of 4 to rows of 768. A width of 100 leaves 4 columns over for
// steps of 8, 16 or 32, so a vector loop's tail is covered as well.
constexpr NormShape kShapes[] = {{1, 4}, {3, 64}, {17, 100}, {8, 768}};

// The reference result is rounded to F16 once, at the end, and compared as bits. A kernel that
// rounds an intermediate value differently can fail here even when its error is tiny.
TEST(KernelNormTest, F16IsBitExactWithTheReference) {
  for (const NormShape s : kShapes) {
    // An offset mean and a spread of scales make the mean and the variance matter.
    const auto x = random_halves(std::size_t{s.rows} * s.width, 21 + s.width, 3.0f, 2.5f);
    const auto scale = random_halves(s.width, 22 + s.width, 1.0f, 0.5f);
    const auto bias = random_halves(s.width, 23 + s.width);
    std::vector<std::uint16_t> y(x.size());
    ASSERT_TRUE(layer_norm_f16(x, scale, bias, y, s.rows, s.width).has_value());
    const auto expected = quorvel::diagnostic::layer_norm(host_tensor({s.rows, s.width}, x),
                                                          host_tensor({s.width}, scale), host_tensor({s.width}, bias));
    for (std::size_t i = 0; i < y.size(); ++i)
      ASSERT_EQ(y[i], f16_from_f32(expected.values[i])) << s.width << ": " << i;
  }
  // A row of zeros gives exactly the bias.
  const std::vector<std::uint16_t> zeros(16, 0);
  const auto bias = random_halves(16, 5);
  std::vector<std::uint16_t> y(16);
  // Every centred value is zero, so the scale has no effect and only the bias remains. The
  // variance is zero too, so this also checks that the division does not become 0 / 0.
  ASSERT_TRUE(layer_norm_f16(zeros, random_halves(16, 4), bias, y, 1, 16).has_value());
  EXPECT_EQ(y, bias);
}

TEST(KernelNormTest, ResidualFormNormalisesTheRoundedSum) {
  for (const NormShape s : kShapes) {
    const auto x = random_halves(std::size_t{s.rows} * s.width, 31 + s.width, 1.0f, 2.0f);
    const auto residual = random_halves(x.size(), 32 + s.width, -0.5f, 1.0f);
    const auto scale = random_halves(s.width, 33 + s.width, 1.0f, 0.5f);
    const auto bias = random_halves(s.width, 34 + s.width);
    std::vector<std::uint16_t> y(x.size());
    ASSERT_TRUE(add_layer_norm_f16(x, residual, scale, bias, y, s.rows, s.width).has_value());
    auto sum = quorvel::diagnostic::add(host_tensor({s.rows, s.width}, x), host_tensor({s.rows, s.width}, residual));
    ASSERT_TRUE(sum.has_value());
    // The sum is rounded before the norm, not only after it. For example 2048 + 1 has no F16
    // value, as neighbours there are 2 apart, so normalising the unrounded sum could give other
    // output bits.
    for (float& v : sum->values) v = f32_from_f16(f16_from_f32(v));
    const auto expected =
        quorvel::diagnostic::layer_norm(*sum, host_tensor({s.width}, scale), host_tensor({s.width}, bias));
    for (std::size_t i = 0; i < y.size(); ++i)
      ASSERT_EQ(y[i], f16_from_f32(expected.values[i])) << s.width << ": " << i;
  }
}

TEST(KernelNormTest, F8OutputInRowMajorAndAmpLeftOrder) {
  namespace layout = zur_codegen::mid::layout;
  struct Case {
    NormShape shape;
    bool amp_left;
    std::int8_t scale;
  };
  // Of the two AMP-left cases, width 48 needs padding and width 64 does not; the row-major width
  // 12 shows that this order is not padded.
  const Case cases[] = {{{4, 32}, false, 0}, {{5, 48}, true, -2}, {{16, 64}, true, 0}, {{2, 12}, false, -3}};
  for (const Case& c : cases) {
    const auto [rows, width] = c.shape;
    // AMP-left rows are padded to a multiple of 32 columns: 48 becomes (48 + 31) / 32 · 32 = 64,
    // and 64 stays 64.
    const std::uint32_t output_width = c.amp_left ? (width + 31) / 32 * 32 : width;
    const auto x = random_halves(std::size_t{rows} * width, 41 + width, 2.0f, 1.5f);
    const auto scale = random_halves(width, 42 + width, 1.0f, 0.5f);
    const auto bias = random_halves(width, 43 + width);
    // The fill differs from the 0x00 expected in padding, so a kernel that leaves the padding
    // unwritten fails.
    std::vector<std::uint8_t> y(std::size_t{rows} * output_width, 0xAA);
    ASSERT_TRUE(layer_norm_f8(x, scale, bias, y, rows, width, c.scale, c.amp_left).has_value());
    const auto expected = quorvel::diagnostic::layer_norm(host_tensor({rows, width}, x), host_tensor({width}, scale),
                                                          host_tensor({width}, bias));
    for (std::uint32_t p = 0; p < y.size(); ++p) {
      std::uint32_t row = p / output_width;
      std::uint32_t column = p % output_width;
      if (c.amp_left) {
        // The order is asked for over the padded width, since the padding columns take up
        // positions of their own in the output.
        const auto at = zur_codegen::storage::amp_matrix_coordinates(
            layout::AmpOrder::Left, {layout::Precision::F8F143{c.scale}}, rows, output_width, p);
        ASSERT_TRUE(at.has_value());
        row = at->row;
        column = at->column;
      }
      // The reference has no padding, so it is indexed by `width`. In the 5 × 48 case, row 1
      // column 50 would otherwise read entry 98, which is row 2 column 2. The reference's binary32
      // value goes straight to F8 at the case's scale, with no F16 rounding between.
      const std::uint8_t want =
          column < width ? zur_common::f143_from_f32(c.scale, expected.values[row * width + column]) : 0x00;
      ASSERT_EQ(y[p], want) << "position " << p;
    }
  }
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
