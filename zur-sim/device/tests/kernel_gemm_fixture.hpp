// GEMM operands for the kernel tests, laid out through the compiler's storage
// maps (the oracle the device's own decoding must agree with), with values
// chosen so that every product and sum is exact in F32: the only rounding
// left is the kernel's one rounding of the result.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"
#include "zur-sim/device/tests/kernel_tile.hpp"

namespace zur_sim::device::testing {

namespace layout = zur_codegen::mid::layout;
namespace specialization = zur_codegen::kernel::specialization;

// Row-major matrix of doubles.
struct Matrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<double> values;
  double& at(std::uint32_t r, std::uint32_t c) { return values[std::size_t{r} * columns + c]; }
  double at(std::uint32_t r, std::uint32_t c) const { return values[std::size_t{r} * columns + c]; }
};

// Multiples of 1/8 in [-2, 2]: exact in F16 and F143.
inline Matrix random_matrix(std::uint32_t rows, std::uint32_t columns, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> eighths(-16, 16);
  Matrix m{rows, columns, std::vector<double>(std::size_t{rows} * columns)};
  for (double& v : m.values) v = eighths(rng) / 8.0;
  return m;
}

inline Matrix product(const Matrix& a, const Matrix& b) {
  Matrix c{a.rows, b.columns, std::vector<double>(std::size_t{a.rows} * b.columns, 0.0)};
  for (std::uint32_t i = 0; i < a.rows; ++i) {
    for (std::uint32_t k = 0; k < a.columns; ++k) {
      for (std::uint32_t j = 0; j < b.columns; ++j) c.at(i, j) += a.at(i, k) * b.at(k, j);
    }
  }
  return c;
}

inline Matrix transposed(const Matrix& m) {
  Matrix t{m.columns, m.rows, std::vector<double>(m.values.size())};
  for (std::uint32_t r = 0; r < m.rows; ++r) {
    for (std::uint32_t c = 0; c < m.columns; ++c) t.at(c, r) = m.at(r, c);
  }
  return t;
}

// Test-side element codes, written from the formats' definitions.
inline std::uint16_t f16_bits(double value) {
  const float f = static_cast<float>(value);
  std::uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  const std::uint32_t sign = (u >> 16) & 0x8000;
  const std::uint32_t magnitude = u & 0x7FFFFFFF;
  if (magnitude == 0) return static_cast<std::uint16_t>(sign);
  int exponent = 0;
  const double m = std::frexp(std::fabs(value), &exponent);  // value = m * 2^exponent, m in [0.5, 1)
  // Normal F16: value = (1 + f/1024) * 2^(e - 15), e in 1..30; subnormals below.
  const int biased = exponent - 1 + 15;
  if (biased >= 1) {
    const double fraction = std::nearbyint((m * 2 - 1) * 1024);  // ties to even under the default mode
    std::uint32_t bits = static_cast<std::uint32_t>(biased) << 10;
    bits += static_cast<std::uint32_t>(fraction);  // a carry moves into the exponent, as rounding does
    return static_cast<std::uint16_t>(sign | std::min<std::uint32_t>(bits, 0x7C00));
  }
  return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(std::fabs(value) * 16777216.0)));
}

inline double f16_value(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  const double magnitude = exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
  return bits & 0x8000 ? -magnitude : magnitude;
}

// The F143 code of an exactly representable value: (1 + m/8) * 2^(e - 8), e in 1..15.
inline std::uint8_t f143_code(double value) {
  if (value == 0) return 0;
  int exponent = 0;
  const double m = std::frexp(std::fabs(value), &exponent);
  const int e = exponent - 1 + 8;
  const int mantissa = static_cast<int>((m * 2 - 1) * 8);
  return static_cast<std::uint8_t>((value < 0 ? 0x80 : 0) | (e << 3) | mantissa);
}

enum class Storage { AmpLeft, AmpTransposedLeft, AmpOutput, BlockMajor, TransposedBlockMajor };

// Where each element of `m` goes: its storage position in the compiler's order.
inline std::vector<std::uint32_t> storage_positions(Storage storage, const layout::Precision& precision,
                                                    std::uint32_t rows, std::uint32_t columns,
                                                    std::uint16_t row_block = 0, std::uint16_t column_block = 0) {
  std::vector<std::uint32_t> position(std::size_t{rows} * columns);
  for (std::uint32_t p = 0; p < position.size(); ++p) {
    std::expected<zur_codegen::storage::MatrixCoordinate, zur_codegen::storage::StorageError> at;
    switch (storage) {
      case Storage::AmpLeft:
        at = zur_codegen::storage::amp_matrix_coordinates(layout::AmpOrder::Left, precision, rows, columns, p);
        break;
      case Storage::AmpTransposedLeft:
        at = zur_codegen::storage::amp_matrix_coordinates(layout::AmpOrder::TransposedLeft, precision, rows, columns, p);
        break;
      case Storage::AmpOutput:
        at = zur_codegen::storage::amp_matrix_coordinates(layout::AmpOrder::Output, precision, rows, columns, p);
        break;
      case Storage::BlockMajor:
        at = zur_codegen::storage::block_major_matrix_coordinates(
            layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{row_block, column_block}}, precision, rows, columns, p);
        break;
      case Storage::TransposedBlockMajor:
        at = zur_codegen::storage::block_major_matrix_coordinates(
            layout::BlockMajorOrder{layout::BlockMajorOrder::TransposedMatrix{row_block, column_block}}, precision, rows,
            columns, p);
        break;
    }
    if (!at) fail_fixture("storage oracle: " + at.error().message());
    position[std::size_t{at->row} * columns + at->column] = p;
  }
  return position;
}

enum class Element { F8, F16, F32 };

inline std::uint32_t element_size(Element e) { return e == Element::F8 ? 1 : e == Element::F16 ? 2 : 4; }

inline layout::Precision oracle_precision(Element e) {
  if (e == Element::F8) return layout::Precision{layout::Precision::F8F143{0}};
  if (e == Element::F16) return layout::Precision{layout::Precision::F16{}};
  return layout::Precision{layout::Precision::F32{}};
}

// The bytes of `m` stored at `positions` (row-major index -> position).
inline std::vector<std::uint8_t> encode(const Matrix& m, Element e, const std::vector<std::uint32_t>& positions) {
  std::vector<std::uint8_t> bytes(m.values.size() * element_size(e));
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    std::uint8_t* at = bytes.data() + std::size_t{positions[i]} * element_size(e);
    if (e == Element::F8) {
      *at = f143_code(m.values[i]);
    } else if (e == Element::F16) {
      const std::uint16_t bits = f16_bits(m.values[i]);
      std::memcpy(at, &bits, 2);
    } else {
      const float f = static_cast<float>(m.values[i]);
      std::memcpy(at, &f, 4);
    }
  }
  return bytes;
}

inline double decode_element(Element e, std::span<const std::uint8_t> bytes, std::uint32_t position) {
  if (e == Element::F16) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + 2 * std::size_t{position}, 2);
    return f16_value(bits);
  }
  float f = 0;
  std::memcpy(&f, bytes.data() + 4 * std::size_t{position}, 4);
  return f;
}

// The inventory of one GEMM family with its (rows, mode) needs.
inline specialization::KernelInventory gemm_inventory(Element multiply, bool interleaved, std::uint32_t inner,
                                            std::uint32_t columns, std::uint32_t group,
                                            std::vector<specialization::GemmEntry> entries) {
  specialization::KernelInventory inventory;
  specialization::GemmKey key{oracle_precision(multiply),
                    interleaved ? zur_codegen::mid::op::GemmWeightLoad::Interleaved
                                : zur_codegen::mid::op::GemmWeightLoad::Standard,
                    inner, columns, group};
  inventory.gemms[key].insert(entries.begin(), entries.end());
  return inventory;
}

// The entry symbol the plan maps the GEMM (rows, mode) of the only key to.
inline std::string gemm_symbol(const zur_codegen::kernel::build::KernelBuildPlan& plan, std::uint32_t rows,
                               zur_codegen::mid::op::GemmKernelMode mode) {
  for (const auto& [needed, symbol] : plan.symbols) {
    const auto* g = std::get_if<specialization::KernelSpecialization::Gemm>(&needed.value);
    if (g && g->rows == rows && g->mode == mode) return symbol;
  }
  fail_fixture("no GEMM entry for the rows");
  return {};
}

}  // namespace zur_sim::device::testing
