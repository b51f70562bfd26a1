// The layer norm split over parts: moments of every part of a row, gathered
// in [rows, parts, 2] order and applied part by part, against the host
// reference's layer norm of the whole rows (within 0.02).
#include "zur-sim/device/natives/kernels/layer_norm_moments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quorvel/diagnostic/broadcast.hpp"
#include "quorvel/diagnostic/reference_operators.hpp"
#include "zur-sim/device/tests/kernel_test_data.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using testing::host_tensor;
using testing::random_halves;

// Columns [part · width, (part + 1) · width) of every row.
std::vector<std::uint16_t> column_part(const std::vector<std::uint16_t>& values, std::uint32_t rows,
                                       std::uint32_t full_width, std::uint32_t part, std::uint32_t width) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Rows lie whole in `values`, so the row stride is `full_width` while the copy takes only
    // `width`. With a full width of 64 and parts of 32, part 1 of row 2 starts at 2 · 64 + 32 =
    // 160 and ends before 192.
    const auto begin = values.begin() + std::size_t{r} * full_width + std::size_t{part} * width;
    out.insert(out.end(), begin, begin + width);
  }
  return out;
}

// Runs moments on every part (with or without a residual), gathers them and
// applies them on every part; returns the full rows.
std::vector<std::uint16_t> distributed_norm(const std::vector<std::uint16_t>& x,
                                            const std::vector<std::uint16_t>* residual,
                                            const std::vector<std::uint16_t>& scale,
                                            const std::vector<std::uint16_t>& bias, std::uint32_t rows,
                                            std::uint32_t full_width, std::uint32_t parts) {
  // The division must be exact, because columns left over would belong to no part and stay zero in
  // the result. The cases below give widths of 32, 64, 64 and 192.
  const std::uint32_t width = full_width / parts;
  std::vector<float> gathered(std::size_t{rows} * parts * 2);
  // Each part keeps the very values its moments were taken for: the stored F16 sum when there is a
  // residual, else its slice of x. Applying the norm to plain x after a residual would mismatch
  // the moments.
  std::vector<std::vector<std::uint16_t>> normalised_inputs(parts);
  for (std::uint32_t p = 0; p < parts; ++p) {
    const auto xp = column_part(x, rows, full_width, p, width);
    std::vector<float> moments(std::size_t{rows} * 2);
    if (residual != nullptr) {
      std::vector<std::uint16_t> sum(xp.size());
      EXPECT_TRUE(
          add_layer_norm_moments(xp, column_part(*residual, rows, full_width, p, width), moments, sum, rows, width)
              .has_value());
      normalised_inputs[p] = sum;
    } else {
      EXPECT_TRUE(layer_norm_moments(xp, moments, rows, width).has_value());
      normalised_inputs[p] = xp;
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      // With 4 parts, part 2 of row 1 fills entries (1 · 4 + 2) · 2 = 12 and 13, so all the parts
      // of one row lie next to each other.
      gathered[(std::size_t{r} * parts + p) * 2] = moments[2 * r];
      gathered[(std::size_t{r} * parts + p) * 2 + 1] = moments[2 * r + 1];
    }
  }
  std::vector<std::uint16_t> y(std::size_t{rows} * full_width);
  // This needs a second loop over the parts: every apply call reads the moments of all parts, so
  // none can run until the last part has been gathered.
  for (std::uint32_t p = 0; p < parts; ++p) {
    std::vector<std::uint16_t> yp(std::size_t{rows} * width);
    // Scale and bias hold one value per column, shared by all rows, so a part takes one slice of
    // each rather than a slice per row.
    const std::vector<std::uint16_t> sp(scale.begin() + p * width, scale.begin() + (p + 1) * width);
    const std::vector<std::uint16_t> bp(bias.begin() + p * width, bias.begin() + (p + 1) * width);
    EXPECT_TRUE(layer_norm_apply(normalised_inputs[p], sp, bp, gathered, yp, rows, width, parts).has_value());
    for (std::uint32_t r = 0; r < rows; ++r) {
      // This is the inverse of `column_part`: row r of the part goes back to column p · width of
      // the full row.
      std::copy_n(yp.begin() + std::size_t{r} * width, width, y.begin() + std::size_t{r} * full_width + p * width);
    }
  }
  return y;
}

TEST(KernelMomentsTest, PartsCombineIntoTheWholeRowNorm) {
  struct Case {
    std::uint32_t rows;
    std::uint32_t width;
    std::uint32_t parts;
    bool residual;
  };
  // Both part counts run with and without a residual, and the odd row counts 9 and 3 are included.
  const Case cases[] = {{4, 64, 2, false}, {9, 256, 4, false}, {3, 128, 2, true}, {6, 768, 4, true}};
  for (const Case& c : cases) {
    // Parts with clearly different means, so combining them needs the shift term.
    auto x = random_halves(std::size_t{c.rows} * c.width, 51 + c.width, 0.0f, 1.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The step falls at half the row, which is a part boundary for 2 and for 4 parts, so the
      // shift is constant within a part. The two halves end up 6 apart, each 3 from the middle,
      // which alone adds 9 to the row's variance; parts normalised by their own means would lose
      // it.
      x[i] = f16_from_f32(f32_from_f16(x[i]) + (i % c.width < c.width / 2 ? 4.0f : -2.0f));
    }
    const auto residual = random_halves(x.size(), 52 + c.width, 0.5f, 1.0f);
    const auto scale = random_halves(c.width, 53 + c.width, 1.0f, 0.5f);
    const auto bias = random_halves(c.width, 54 + c.width);
    const auto y = distributed_norm(x, c.residual ? &residual : nullptr, scale, bias, c.rows, c.width, c.parts);
    auto input = host_tensor({c.rows, c.width}, x);
    if (c.residual) {
      auto sum = quorvel::diagnostic::add(input, host_tensor({c.rows, c.width}, residual));
      ASSERT_TRUE(sum.has_value());
      // The kernel hands its sum on as F16, so the reference's sum is rounded to F16 too before it
      // is normalised.
      for (float& v : sum->values) v = f32_from_f16(f16_from_f32(v));
      input = *sum;
    }
    const auto expected =
        quorvel::diagnostic::layer_norm(input, host_tensor({c.width}, scale), host_tensor({c.width}, bias));
    for (std::size_t i = 0; i < y.size(); ++i) {
      // A failure prints the full width, the part count and the row-major index i; i / width is
      // the row, and i % width divided by the part width is the part.
      ASSERT_NEAR(f32_from_f16(y[i]), expected.values[i], 0.02f) << c.width << "/" << c.parts << ": " << i;
    }
  }
}

TEST(KernelMomentsTest, MomentsAreSumAndCentredSquaresAndTheResidualSumIsStored) {
  const std::vector<std::uint16_t> x{f16_from_f32(1.0f), f16_from_f32(2.0f), f16_from_f32(3.0f), f16_from_f32(6.0f)};
  const std::vector<std::uint16_t> r{f16_from_f32(1.0f), f16_from_f32(0.0f), f16_from_f32(-1.0f), f16_from_f32(0.5f)};
  std::vector<float> moments(4);
  // The four values are read as two rows of two. Row {1, 2} has sum 3 and mean 1.5, so 0.25 + 0.25
  // = 0.5; row {3, 6} has sum 9 and mean 4.5, so 2.25 + 2.25 = 4.5. Every step is exact in
  // binary32, which allows an exact comparison.
  ASSERT_TRUE(layer_norm_moments(x, moments, 2, 2).has_value());
  EXPECT_EQ(moments, (std::vector<float>{3.0f, 0.5f, 9.0f, 4.5f}));
  std::vector<std::uint16_t> sum(4);
  // Now the same values form a single row of four, so only the first two moments are checked
  // afterwards.
  ASSERT_TRUE(add_layer_norm_moments(x, r, moments, sum, 1, 4).has_value());
  EXPECT_EQ(testing::widen(sum), (std::vector<float>{2.0f, 2.0f, 2.0f, 6.5f}));
  // Mean 3.125; squares 3 · 1.265625 + 11.390625.
  EXPECT_EQ(moments[0], 12.5f);
  EXPECT_EQ(moments[1], 15.1875f);
  std::vector<std::uint16_t> y(4);
  // Two rows of one part need 2 · 1 · 2 = 4 gathered floats. Only three are passed, and the call
  // must report failure.
  EXPECT_FALSE(layer_norm_apply(x, x, x, std::vector<float>(3), y, 2, 2, 1).has_value());
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
