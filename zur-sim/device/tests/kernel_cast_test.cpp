// The casts: element conversions against the host reference's encodings, and
// the F16 to F8 cast between matrix orders (its call words as the compiler
// forms them) checked element by element through the compiler's coordinate
// maps: every output element holds the F143 code of the source element at the
// same (row, column), padding 0x00.
#include "zur-sim/device/natives/kernels/cast.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <optional>
#include <random>
#include <utility>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"
#include "zur-common/f143.hpp"
#include "zur-sim/device/tests/kernel_test_data.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

namespace layout = zur_codegen::mid::layout;
using testing::random_halves;

TEST(KernelCastTest, ElementConversionsMatchTheHostEncodings) {
  std::mt19937 random(80);
  std::normal_distribution<float> normal(0.0f, 30.0f);
  std::vector<float> wide(512);
  for (float& v : wide) v = normal(random);
  wide[0] = 70000.0f;  // beyond F16 and F8
  wide[1] = -0.0f;
  std::vector<std::uint16_t> halves(wide.size());
  ASSERT_TRUE(cast_f32_f16(wide, halves).has_value());
  for (std::size_t i = 0; i < wide.size(); ++i) ASSERT_EQ(halves[i], quorvel::diagnostic::half_from_float(wide[i]));

  for (const std::int8_t source : {std::int8_t{-3}, std::int8_t{0}, std::int8_t{2}}) {
    for (const std::int8_t target : {std::int8_t{-1}, std::int8_t{0}, std::int8_t{3}}) {
      std::vector<std::uint8_t> codes(wide.size());
      ASSERT_TRUE(cast_f32_f8(wide, codes, target).has_value());
      std::vector<std::uint8_t> recoded(codes.size());
      ASSERT_TRUE(cast_f8_f8(codes, recoded, target, source).has_value());
      std::vector<std::uint16_t> as_halves(codes.size());
      std::vector<float> as_floats(codes.size());
      ASSERT_TRUE(cast_f8_f16(codes, as_halves, target).has_value());
      ASSERT_TRUE(cast_f8_f32(codes, as_floats, target).has_value());
      for (std::size_t i = 0; i < wide.size(); ++i) {
        ASSERT_EQ(codes[i], zur_common::f143_from_f32(target, wide[i]));
        const float value = quorvel::diagnostic::float_from_f143(codes[i], target);
        ASSERT_EQ(recoded[i], zur_common::f143_from_f32(source, value));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(as_floats[i]), std::bit_cast<std::uint32_t>(value));
        ASSERT_EQ(as_halves[i], quorvel::diagnostic::half_from_float(value));
      }
    }
  }
  std::vector<std::uint16_t> short_output(3);
  EXPECT_FALSE(cast_f32_f16(wide, short_output).has_value());
}

// A matrix of rows × columns in one of the compiler's orders (or row-major,
// with a row stride), as a map from storage position to (row, column).
struct Storage {
  std::optional<layout::ElementOrder> order;  // none: row-major
  std::uint32_t rows;
  std::uint32_t columns;  // physical columns (the row stride when row-major)

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> positions(const layout::Precision& p) const {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> out;
    for (std::uint32_t i = 0; i < rows * columns; ++i) out[at(p, i)] = i;
    return out;
  }
  std::pair<std::uint32_t, std::uint32_t> at(const layout::Precision& p, std::uint32_t i) const {
    if (!order) return {i / columns, i % columns};
    if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order->value)) {
      const auto c = zur_codegen::storage::amp_matrix_coordinates(amp->order, p, rows, columns, i);
      EXPECT_TRUE(c.has_value());
      return {c->row, c->column};
    }
    const auto& block = std::get<layout::ElementOrder::BlockMajor>(order->value);
    const auto c = zur_codegen::storage::block_major_matrix_coordinates(block.order, p, rows, columns, i);
    EXPECT_TRUE(c.has_value());
    return {c->row, c->column};
  }
};

layout::ElementOrder amp_order(layout::AmpOrder role) { return {layout::ElementOrder::Amp{role}}; }
layout::ElementOrder block_major_order(std::uint16_t rb, std::uint16_t cb, bool transposed = false) {
  if (transposed) return {layout::ElementOrder::BlockMajor{{layout::BlockMajorOrder::TransposedMatrix{rb, cb}}}};
  return {layout::ElementOrder::BlockMajor{{layout::BlockMajorOrder::Matrix{rb, cb}}}};
}

TEST(KernelCastTest, F16ToF8KeepsEveryElementAtItsCoordinate) {
  struct Case {
    const char* name;
    Storage source;
    Storage output;
    std::uint32_t logical_rows;     // source rows holding data (of each matrix of matrix_rows rows)
    std::uint32_t logical_columns;  // source columns holding data
    F16ToF8Cast words;              // element count and scale filled below
    std::uint32_t matrix_rows = 0;  // 0: one matrix
  };
  const layout::Precision f16{layout::Precision::F16{}};
  const std::int8_t scale = -2;
  const layout::Precision f8{layout::Precision::F8F143{scale}};
  std::vector<Case> cases = {
      {"row-major", {std::nullopt, 6, 40}, {std::nullopt, 6, 40}, 6, 40, {0, 0, 0, 0, 240, 0}},
      // Row-major into Amp(Left): 28 valid of 32 columns, rows 10 of 16, width 64.
      {"row-major into Amp(Left)",
       {std::nullopt, 16, 32},
       {amp_order(layout::AmpOrder::Left), 16, 64},
       10,
       28,
       {0, (16u << 16) | 10u, 0, 16, 28, 32}},
      // Two matrices of 6 valid rows of 8 stacked into one Amp(Left) matrix.
      {"batch into Amp(Left)",
       {std::nullopt, 16, 32},
       {amp_order(layout::AmpOrder::Left), 16, 32},
       6,
       32,
       {0, (8u << 16) | 6u, 0, 16, 32, 32},
       8},
      // One unpadded row: the output block is 0.
      {"one row into Amp(Left)",
       {std::nullopt, 1, 48},
       {amp_order(layout::AmpOrder::Left), 1, 64},
       1,
       48,
       {0, 0, 0, 0, 48, 48}},
      // F16 Amp(Left) 48 wide into F8 Amp(Left) 64 wide: the last 16 columns are padding.
      {"Amp(Left)",
       {amp_order(layout::AmpOrder::Left), 8, 48},
       {amp_order(layout::AmpOrder::Left), 8, 64},
       8,
       48,
       {0, 0, 0, 8, 8 * 48, 0}},
      {"Amp(TransposedLeft)",
       {amp_order(layout::AmpOrder::TransposedLeft), 64, 24},
       {amp_order(layout::AmpOrder::TransposedLeft), 64, 24},
       64,
       24,
       {0, 0, 0, 24, 64 * 24, 0}},
      {"Amp(TransposedRight)",
       {amp_order(layout::AmpOrder::TransposedRight), 32, 64},
       {amp_order(layout::AmpOrder::TransposedRight), 32, 64},
       32,
       64,
       {0, 0, 0, 16, 32 * 64, 0}},
      {"block-major",
       {block_major_order(64, 16), 128, 48},
       {block_major_order(64, 16), 128, 48},
       128,
       48,
       {0, 0, 0, 16, 128 * 48, 0}},
      {"block-major transposed",
       {block_major_order(64, 16, true), 48, 128},
       {block_major_order(64, 16, true), 48, 128},
       48,
       128,
       {0, 0, 0, 16, 48 * 128, 0}},
  };
  for (Case& c : cases) {
    c.words.element_count = c.output.rows * c.output.columns;
    c.words.target_scale = scale;
    const auto x = random_halves(std::size_t{c.source.rows} * c.source.columns, 90, 0.0f, 4.0f);
    std::vector<std::uint8_t> y(c.words.element_count, 0xAA);
    ASSERT_TRUE(cast_f16_f8(x, y, c.words).has_value()) << c.name;
    const auto source_positions = c.source.positions(f16);
    for (std::uint32_t p = 0; p < y.size(); ++p) {
      const auto [row, column] = c.output.at(f8, p);
      std::uint8_t want = 0x00;
      const std::uint32_t matrix_row = c.matrix_rows != 0 ? row % c.matrix_rows : row;
      if (matrix_row < c.logical_rows && column < c.logical_columns) {
        want = zur_common::f143_from_f32(scale, f32_from_f16(x[source_positions.at({row, column})]));
      }
      ASSERT_EQ(y[p], want) << c.name << " position " << p << " (" << row << ", " << column << ")";
    }
  }
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
