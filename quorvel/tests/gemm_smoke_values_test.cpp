// The GEMM smoke workloads' inputs and expected output: one-hot left rows
// selecting rows of a right matrix of five exactly representable values.
#include "quorvel/gemm_smoke_values.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

namespace {

namespace dx = quorvel::diagnostic;
using zur_codegen::graph::ValueId;

dx::DiagnosticTensor smoke_tensor(std::vector<std::uint32_t> shape, std::optional<std::string> name,
                                  std::uint32_t value) {
  dx::DiagnosticTensor t;
  t.shape = std::move(shape);
  t.name = std::move(name);
  t.value = ValueId{value};
  return t;
}

// Row (b, r) of "left" [B, R, 64] holds its single 1.0 in column (r + 7b) mod 64.
std::uint32_t one_hot_column(const dx::HostTensor& left, std::uint32_t b, std::uint32_t r) {
  const std::uint32_t rows = left.shape[1];
  std::uint32_t ones = 0;
  std::uint32_t column = 64;
  for (std::uint32_t k = 0; k < 64; ++k) {
    const float v = left.values[(std::size_t{b} * rows + r) * 64 + k];
    EXPECT_TRUE(v == 0.0f || v == 1.0f);
    if (v == 1.0f) {
      ++ones;
      column = k;
    }
  }
  EXPECT_EQ(ones, 1u) << "row (" << b << ", " << r << ")";
  return column;
}

TEST(GemmSmokeValues, LeftRowsSelectRightRowsShiftedBySevenPerBatch) {
  // batched-gemm-smoke at 64 tiles: left [3, 64, 64], right [1, 64, 4096].
  const std::vector<dx::DiagnosticTensor> inputs = {smoke_tensor({3, 64, 64}, "left", 1),
                                                    smoke_tensor({1, 64, 4096}, "right", 2)};
  auto values = quorvel::gemm_smoke_inputs(inputs);
  ASSERT_TRUE(values) << values.error().message;
  ASSERT_EQ(values->size(), 2u);
  const dx::HostTensor& left = values->at(ValueId{1});
  const dx::HostTensor& right = values->at(ValueId{2});
  EXPECT_EQ(left.shape, (std::vector<std::uint32_t>{3, 64, 64}));
  EXPECT_EQ(right.values.size(), 64u * 4096u);
  for (std::uint32_t b = 0; b < 3; ++b) {
    for (std::uint32_t r = 0; r < 64; ++r) EXPECT_EQ(one_hot_column(left, b, r), (r + 7 * b) % 64);
  }
  EXPECT_EQ(one_hot_column(left, 1, 0), 7u);
  EXPECT_EQ(one_hot_column(left, 2, 60), 10u);
  const std::array<float, 5> table = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
  for (std::uint32_t k = 0; k < 64; k += 9) {
    for (std::uint32_t n = 0; n < 4096; n += 37) EXPECT_EQ(right.values[k * 4096 + n], table[(3 * k + n) % 5]);
  }

  auto expected = quorvel::gemm_smoke_expected_output({3, 64, 4096});
  ASSERT_TRUE(expected) << expected.error().message;
  ASSERT_EQ(expected->size(), 3u * 64u * 4096u);
  // Output row (b, r) is right row (r + 7b) mod 64, element for element.
  for (const auto& [b, r] : {std::pair{0u, 0u}, std::pair{0u, 63u}, std::pair{1u, 0u}, std::pair{2u, 60u}}) {
    const std::uint32_t k = one_hot_column(left, b, r);
    for (std::uint32_t n = 0; n < 4096; ++n) {
      ASSERT_EQ((*expected)[(std::size_t{b} * 64 + r) * 4096 + n], right.values[std::size_t{k} * 4096 + n])
          << b << " " << r << " " << n;
    }
  }
}

TEST(GemmSmokeValues, IdentityAtOneBatchAndRightValuesForAnyWidth) {
  // gemm-smoke: left [1, 64, 64] is the identity. A right of 7 columns (not a
  // multiple of 5) and an unnamed tensor follow the right rule; a repeated
  // value id keeps the later tensor.
  const std::vector<dx::DiagnosticTensor> inputs = {
      smoke_tensor({1, 64, 64}, "left", 4), smoke_tensor({1, 3, 7}, "right", 5),
      smoke_tensor({1, 2, 3}, std::nullopt, 6), smoke_tensor({1, 2, 2}, "again", 5)};
  auto values = quorvel::gemm_smoke_inputs(inputs);
  ASSERT_TRUE(values) << values.error().message;
  for (std::uint32_t r = 0; r < 64; ++r) EXPECT_EQ(one_hot_column(values->at(ValueId{4}), 0, r), r);
  EXPECT_EQ(values->at(ValueId{6}).values, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, -1.0f}));
  EXPECT_EQ(values->at(ValueId{5}), (dx::HostTensor{{1, 2, 2}, {-1.0f, -0.5f, 0.5f, 1.0f}}));
  const std::vector<dx::DiagnosticTensor> wide = {smoke_tensor({1, 64, 7}, "right", 1)};
  const auto right = quorvel::gemm_smoke_inputs(wide)->at(ValueId{1});
  EXPECT_EQ(std::set<float>(right.values.begin(), right.values.end()),
            (std::set<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}));
}

TEST(GemmSmokeValues, ShapesTheRulesCannotIndexAreRefused) {
  for (const auto& shape : std::vector<std::vector<std::uint32_t>>{{64, 64}, {1, 0, 64}, {1, 64, 0}, {1, 1, 1, 1}}) {
    const std::vector<dx::DiagnosticTensor> inputs = {smoke_tensor(shape, "left", 1)};
    auto values = quorvel::gemm_smoke_inputs(inputs);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message, "GEMM input left is not a rank-3 tensor with nonzero extents");
    auto expected = quorvel::gemm_smoke_expected_output(shape);
    ASSERT_FALSE(expected);
    EXPECT_EQ(expected.error().message, "GEMM output is not a rank-3 tensor with nonzero extents");
  }
}

}  // namespace
