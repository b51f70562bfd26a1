// The attention kernels against the host reference's attention (within
// 0.02): the one-kernel flash attention, and the blocked form driven block by
// block as the compiler lays it out (scores and products as Amp(Left) F16
// matrices, made here with a plain host product), with full and tail key
// blocks and both result precisions.
#include "zur-sim/device/natives/kernels/attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "quorvel/diagnostic/reference_operators.hpp"
#include "zur-sim/device/natives/kernels/rearrange.hpp"
#include "zur-sim/device/tests/kernel_test_data.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using testing::host_tensor;
using testing::random_halves;
using testing::widen;

struct AttentionCase {
  std::uint32_t matrices;
  std::uint32_t query_rows;
  std::uint32_t key_rows;
  std::uint32_t query_dimension;
  std::uint32_t value_dimension;
};

// Full blocks only, a tail block, several blocks with a tail, and one
// attention-smoke shard (two query rows of a head of width 72, 19 keys).
constexpr AttentionCase kCases[] = {
    {2, 16, 64, 32, 32}, {1, 24, 100, 64, 40}, {2, 8, 200, 16, 24}, {1, 2, 19, 72, 72}};

struct Operands {
  std::vector<std::uint16_t> q, k, v;
  quorvel::diagnostic::HostTensor expected;
};

Operands operands(const AttentionCase& c, const zur_codegen::graph::AttentionScale& scale) {
  Operands o;
  o.q = random_halves(std::size_t{c.matrices} * c.query_rows * c.query_dimension, 110 + c.key_rows);
  o.k = random_halves(std::size_t{c.matrices} * c.key_rows * c.query_dimension, 111 + c.key_rows);
  o.v = random_halves(std::size_t{c.matrices} * c.key_rows * c.value_dimension, 112 + c.key_rows);
  auto expected = quorvel::diagnostic::flash_attention({.causal = false, .scale = scale},
                                                       host_tensor({c.matrices, c.query_rows, c.query_dimension}, o.q),
                                                       host_tensor({c.matrices, c.key_rows, c.query_dimension}, o.k),
                                                       host_tensor({c.matrices, c.key_rows, c.value_dimension}, o.v));
  EXPECT_TRUE(expected.has_value());
  o.expected = *expected;
  return o;
}

TEST(KernelAttentionTest, FlashAttentionMatchesTheReference) {
  using Scale = zur_codegen::graph::AttentionScale;
  for (const AttentionCase& c : kCases) {
    for (const bool value_bits : {false, true}) {
      const Scale scale = value_bits ? Scale{Scale::ValueBits{std::bit_cast<std::uint32_t>(0.3f)}}
                                     : Scale{Scale::InverseSqrtQueryWidth{}};
      const Operands o = operands(c, scale);
      std::vector<float> out(o.expected.values.size());
      const float factor = value_bits ? 0.3f : 1.0f / std::sqrt(static_cast<float>(c.query_dimension));
      ASSERT_TRUE(
          flash_attention_f16(o.q, o.k, o.v, out,
                              {c.matrices, c.query_rows, c.key_rows, c.query_dimension, c.value_dimension, factor})
              .has_value());
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], o.expected.values[i], 0.02f) << c.key_rows << " keys, element " << i;
      }
    }
  }
}

// rows × columns row-major F16 into Amp(Left) with the columns padded to a
// multiple of 16 (zeros).
std::vector<std::uint16_t> amp_left(const std::vector<std::uint16_t>& row_major, std::uint32_t rows,
                                    std::uint32_t columns, std::uint32_t padded_columns) {
  std::vector<std::uint16_t> out(std::size_t{rows} * padded_columns);
  EXPECT_TRUE(rearrange_f16(row_major, out, AmpRole::Left, {1, rows, rows, columns, padded_columns}).has_value());
  return out;
}

// An Amp(Left) matrix back in row-major order.
std::vector<std::uint16_t> row_major_of(const std::vector<std::uint16_t>& amp, std::uint32_t rows,
                                        std::uint32_t columns) {
  std::vector<std::uint16_t> out(amp.size());
  EXPECT_TRUE(unpack_f16(amp, out, AmpRole::Left, {1, rows, rows, columns, columns}).has_value());
  return out;
}

// Runs the blocked form over key blocks of `kb` and returns the result
// (F32 accumulator columns, or the F16 output widened). The accumulator and
// the F16 output are laid out as the compiler lays out the attention result:
// rows padded to a multiple of 16 columns (value dimension + 2 for the
// accumulator); the F16 output's padding columns must come out 0.
std::vector<float> blocked_attention(const AttentionCase& c, const Operands& o, std::uint32_t kb, bool f16_output) {
  const std::uint32_t rows = c.matrices * c.query_rows;
  const std::uint32_t dv = c.value_dimension;
  const std::uint32_t pv = (dv + 15) / 16 * 16;
  const std::uint32_t blocks = (c.key_rows + kb - 1) / kb;
  const auto q = widen(o.q);
  const auto k = widen(o.k);
  const auto v = widen(o.v);
  const std::uint32_t pa = (dv + 2 + 15) / 16 * 16;
  std::vector<float> accumulator(std::size_t{rows} * pa, std::nanf(""));
  std::vector<std::uint16_t> softmax(std::size_t{rows} * (kb + kSoftmaxStatisticsColumns));
  std::vector<std::uint16_t> result(std::size_t{rows} * pv, 0xFFFF);
  for (std::uint32_t j = 0; j < blocks; ++j) {
    const std::uint32_t offset = j * kb;
    const std::uint32_t length = std::min(kb, c.key_rows - offset);
    // Scores of the block: F16 products of the query rows with the block's keys.
    std::vector<std::uint16_t> scores(std::size_t{rows} * kb, 0);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t m = r / c.query_rows;
      for (std::uint32_t key = 0; key < length; ++key) {
        float dot = 0.0f;
        for (std::uint32_t d = 0; d < c.query_dimension; ++d) {
          dot += q[std::size_t{r} * c.query_dimension + d] *
                 k[(std::size_t{m} * c.key_rows + offset + key) * c.query_dimension + d];
        }
        scores[std::size_t{r} * kb + key] = f16_from_f32(dot);
      }
    }
    const AttentionSoftmaxShape softmax_shape{rows, c.query_dimension, length, kb};
    EXPECT_TRUE(attention_softmax_f16(amp_left(scores, rows, kb, kb), softmax, softmax_shape).has_value());
    // The product reads the first kb columns of the softmax value.
    const auto probabilities = row_major_of(softmax, rows, kb + kSoftmaxStatisticsColumns);
    std::vector<std::uint16_t> product(std::size_t{rows} * dv);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t m = r / c.query_rows;
      for (std::uint32_t col = 0; col < dv; ++col) {
        float dot = 0.0f;
        for (std::uint32_t key = 0; key < length; ++key) {
          dot += f32_from_f16(probabilities[std::size_t{r} * (kb + kSoftmaxStatisticsColumns) + key]) *
                 v[(std::size_t{m} * c.key_rows + offset + key) * dv + col];
        }
        product[std::size_t{r} * dv + col] = f16_from_f32(dot);
      }
    }
    const AttentionMergeShape merge{rows, dv, pv, kb, j == 0, j + 1 == blocks};
    const auto product_amp = amp_left(product, rows, dv, pv);
    if (f16_output && merge.final_block) {
      EXPECT_TRUE(attention_merge_f16(product_amp, softmax, accumulator, result, merge).has_value());
    } else {
      EXPECT_TRUE(attention_merge_f32(product_amp, softmax, accumulator, merge).has_value());
    }
  }
  std::vector<float> out(std::size_t{rows} * dv);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t col = 0; col < dv; ++col) {
      out[std::size_t{r} * dv + col] =
          f16_output ? f32_from_f16(result[std::size_t{r} * pv + col]) : accumulator[std::size_t{r} * pa + col];
    }
    for (std::uint32_t col = dv; col < pv && f16_output; ++col) {
      EXPECT_EQ(result[std::size_t{r} * pv + col], 0) << "padding of row " << r << ", column " << col;
    }
  }
  return out;
}

TEST(KernelAttentionTest, BlockedSoftmaxAndMergeMatchTheReference) {
  for (const AttentionCase& c : kCases) {
    const Operands o = operands(c, {zur_codegen::graph::AttentionScale::InverseSqrtQueryWidth{}});
    for (const std::uint32_t kb : {64u, 128u}) {
      for (const bool f16_output : {false, true}) {
        const auto out = blocked_attention(c, o, kb, f16_output);
        for (std::size_t i = 0; i < out.size(); ++i) {
          ASSERT_NEAR(out[i], o.expected.values[i], 0.02f)
              << c.key_rows << " keys in blocks of " << kb << (f16_output ? ", F16" : ", F32") << ", element " << i;
        }
      }
    }
  }
}

TEST(KernelAttentionTest, SoftmaxMasksTheTailAndRecordsItsStatistics) {
  // One row, a block of 16 columns of which 3 are keys; scores 0, 1, 2 at
  // head dimension 1 (scale 1): probabilities e^-2, e^-1, 1 relative to 2.
  std::vector<std::uint16_t> scores(16, f16_from_f32(50.0f));
  scores[0] = f16_from_f32(0.0f);
  scores[1] = f16_from_f32(1.0f);
  scores[2] = f16_from_f32(2.0f);
  std::vector<std::uint16_t> out(32, 0xFFFF);
  ASSERT_TRUE(attention_softmax_f16(scores, out, {1, 1, 3, 16}).has_value());
  EXPECT_EQ(out[0], f16_from_f32(std::exp(-2.0f)));
  EXPECT_EQ(out[2], f16_from_f32(1.0f));
  for (std::uint32_t c = 3; c < 16; ++c) EXPECT_EQ(out[c], 0) << c;
  const float maximum = std::bit_cast<float>(out[16] | (std::uint32_t{out[17]} << 16));
  const float sum = std::bit_cast<float>(out[18] | (std::uint32_t{out[19]} << 16));
  EXPECT_EQ(maximum, 2.0f);
  EXPECT_NEAR(sum, std::exp(-2.0f) + std::exp(-1.0f) + 1.0f, 1e-3f);
  EXPECT_FALSE(attention_softmax_f16(scores, out, {1, 1, 17, 16}).has_value());
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
