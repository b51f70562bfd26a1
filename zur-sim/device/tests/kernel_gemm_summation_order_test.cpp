// Every output element of the GEMM kernel is one binary32 sum that starts at
// zero and adds each rounded product left(i, k) × right(k, j) for k = 0, 1,
// ... in turn, however the kernel blocks, vectorises or unrolls its loops:
// the device's results are compared bit for bit with earlier runs, so a
// faster kernel that sums in another order (blocks of the inner dimension
// summed apart, several accumulators, a reversed loop, or a fused
// multiply-add, which skips the product's rounding) changes them. The
// operands here are chosen so that each of those orders gives other bits,
// which the test checks first, so it cannot pass for a fixture that no
// longer tells the orders apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/gemm.hpp"
#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

namespace kernel_gemm_summation_order_test {
namespace {

using namespace zur_sim::device::natives::kernels;

// Row-major values, each exact in the multiply type.
struct Operands {
  std::vector<float> left;   // rows × inner
  std::vector<float> right;  // inner × columns
};

// One element's sum over the inner dimension, given its products in k order.
using Summation = std::function<float(const std::vector<float>& a_row, const std::vector<float>& b_column)>;

float in_order(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < a.size(); ++k) sum += a[k] * b[k];
  return sum;
}

float reversed(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t k = a.size(); k-- > 0;) sum += a[k] * b[k];
  return sum;
}

// Each block of 64 inner indices summed on its own, the blocks then added.
float blocks_apart(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t k0 = 0; k0 < a.size(); k0 += 64) {
    float part = 0.0f;
    for (std::size_t k = k0; k < std::min(a.size(), k0 + 64); ++k) part += a[k] * b[k];
    sum += part;
  }
  return sum;
}

// Even and odd inner indices in two accumulators, added at the end.
float two_accumulators(const std::vector<float>& a, const std::vector<float>& b) {
  float even = 0.0f, odd = 0.0f;
  for (std::size_t k = 0; k < a.size(); ++k) (k % 2 == 0 ? even : odd) += a[k] * b[k];
  return even + odd;
}

float fused(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < a.size(); ++k) sum = std::fma(a[k], b[k], sum);
  return sum;
}

std::vector<std::uint8_t> encode(ElementType type, const std::vector<float>& row_major, std::uint32_t rows,
                                 std::uint32_t columns, const std::function<MatrixCoordinate(std::uint32_t)>& at) {
  std::vector<std::uint8_t> bytes(row_major.size() * element_bytes(type));
  for (std::uint32_t p = 0; p < rows * columns; ++p) {
    const MatrixCoordinate c = at(p);
    const float x = row_major[std::size_t{c.row} * columns + c.column];
    if (type == ElementType::F16) {
      const std::uint16_t bits = f16_from_f32(x);
      EXPECT_EQ(f32_from_f16(bits), x) << "operand value not exact in F16";
      std::memcpy(&bytes[2 * std::size_t{p}], &bits, 2);
    } else {
      std::memcpy(&bytes[4 * std::size_t{p}], &x, 4);
    }
  }
  return bytes;
}

// The output bits of element (i, j) when every sum is taken by `sum`.
std::vector<std::uint32_t> result_bits(const GemmShape& s, const Operands& o, const Summation& sum) {
  std::vector<std::uint32_t> bits(std::size_t{s.rows} * s.columns);
  std::vector<float> a(s.inner), b(s.inner);
  for (std::uint32_t i = 0; i < s.rows; ++i) {
    for (std::uint32_t j = 0; j < s.columns; ++j) {
      for (std::uint32_t k = 0; k < s.inner; ++k) {
        a[k] = o.left[std::size_t{i} * s.inner + k];
        b[k] = o.right[std::size_t{k} * s.columns + j];
      }
      const float value = sum(a, b);
      std::uint32_t word = 0;
      if (gemm_output_type(s) == ElementType::F16) {
        word = f16_from_f32(value);
      } else {
        std::memcpy(&word, &value, 4);
      }
      bits[std::size_t{i} * s.columns + j] = word;
    }
  }
  return bits;
}

// The kernel's output bits of element (i, j).
std::vector<std::uint32_t> kernel_bits(const GemmShape& s, const Operands& o) {
  const auto left = encode(s.multiply, o.left, s.rows, s.inner, [&](std::uint32_t p) {
    return *amp_matrix_coordinates(AmpRole::Left, s.multiply, s.rows, s.inner, p);
  });
  const auto right = encode(s.multiply, o.right, s.inner, s.columns, [&](std::uint32_t p) {
    return *block_major_matrix_coordinates({false, s.inner, 16}, s.multiply, s.inner, s.columns, p);
  });
  const ElementType out = gemm_output_type(s);
  std::vector<std::uint8_t> output(std::size_t{s.rows} * s.columns * element_bytes(out), 0xEE);
  EXPECT_TRUE(gemm(s, left, right, output).has_value());
  std::vector<std::uint32_t> bits(std::size_t{s.rows} * s.columns);
  const AmpRole role = out == ElementType::F32 ? AmpRole::Output : AmpRole::Left;
  for (std::uint32_t p = 0; p < s.rows * s.columns; ++p) {
    const MatrixCoordinate c = *amp_matrix_coordinates(role, out, s.rows, s.columns, p);
    std::uint32_t word = 0;
    std::memcpy(&word, &output[std::size_t{p} * element_bytes(out)], element_bytes(out));
    bits[std::size_t{c.row} * s.columns + c.column] = word;
  }
  return bits;
}

// F16 operands, whose products are exact in binary32: a product of 2^12
// absorbs every later product of 2^-12 (half its last place) until one of
// -2^12 cancels it, after which the small ones count again. Where the large
// pair sits differs by row, and the right operand scales each column by a
// power of two, so every lane and row of a vector loop sees its own case.
Operands absorbing_f16(const GemmShape& s) {
  Operands o{std::vector<float>(std::size_t{s.rows} * s.inner), std::vector<float>(std::size_t{s.inner} * s.columns)};
  for (std::uint32_t i = 0; i < s.rows; ++i) {
    for (std::uint32_t k = 0; k < s.inner; ++k) {
      float x = std::ldexp(1.0f, -12);
      if (k == 5 * i) x = 4096.0f;
      if (k == s.inner - 20 - 7 * i) x = -4096.0f;
      o.left[std::size_t{i} * s.inner + k] = x;
    }
  }
  for (std::uint32_t k = 0; k < s.inner; ++k) {
    for (std::uint32_t j = 0; j < s.columns; ++j) {
      o.right[std::size_t{k} * s.columns + j] = std::ldexp(k % 7 == 3 ? -1.0f : 1.0f, static_cast<int>(j % 5));
    }
  }
  return o;
}

// F32 operands of either sign whose products and sums round.
Operands rounding_f32(const GemmShape& s) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  Operands o{std::vector<float>(std::size_t{s.rows} * s.inner), std::vector<float>(std::size_t{s.inner} * s.columns)};
  for (float& x : o.left) x = value(random);
  for (float& x : o.right) x = value(random);
  return o;
}

TEST(KernelGemmSummationOrder, EverySumAddsItsProductsInOrderUnfused) {
  struct Alternative {
    const char* name;
    Summation sum;
  };
  struct Case {
    const char* name;
    GemmShape shape;
    std::function<Operands(const GemmShape&)> operands;
    // The orders these operands tell apart from the kernel's.
    std::vector<Alternative> alternatives;
  };
  const Alternative reversed_order{"reversed", reversed}, by_blocks{"blocks of 64 apart", blocks_apart},
      two_sums{"two accumulators", two_accumulators}, fused_sums{"fused multiply-add", fused};
  // Six rows leave a remainder for a loop over several rows at a time; 320
  // inner indices span several blocks of the inner dimension; 48 columns are
  // three strips of 16.
  const std::vector<Case> cases = {
      {"F16 absorbed and cancelled", {ElementType::F16, 6, 320, 48}, absorbing_f16,
       {reversed_order, by_blocks, two_sums}},
      {"F32 rounding products", {ElementType::F32, 6, 320, 48}, rounding_f32,
       {reversed_order, by_blocks, two_sums, fused_sums}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Operands o = c.operands(c.shape);
    const std::vector<std::uint32_t> expected = result_bits(c.shape, o, in_order);
    for (const Alternative& other : c.alternatives) {
      EXPECT_NE(result_bits(c.shape, o, other.sum), expected) << "the operands do not tell " << other.name
                                                              << " from the sum in order";
    }
    const std::vector<std::uint32_t> got = kernel_bits(c.shape, o);
    for (std::uint32_t i = 0; i < c.shape.rows; ++i) {
      for (std::uint32_t j = 0; j < c.shape.columns; ++j) {
        const std::size_t e = std::size_t{i} * c.shape.columns + j;
        ASSERT_EQ(got[e], expected[e]) << "row " << i << " column " << j;
      }
    }
  }
}

}  // namespace
}  // namespace kernel_gemm_summation_order_test
