// The kernels build each storage map once per shape and share it between
// calls (natives/kernels/shared_maps.hpp). Shapes that differ in one field
// of a map's key (the role, the element type, the transposition, the block
// sizes, the output band) follow each other here, so a key that left a field
// out would hand one shape the other's map. The products use inexact values,
// so they also show that every output element is summed over the inner
// dimension in order, as one multiply-add after another.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/gemm.hpp"
#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

namespace kernel_shared_maps_test {
namespace {

using namespace zur_sim::device::natives::kernels;

struct MapCase {
  std::string name;
  bool amp = true;
  AmpRole role = AmpRole::Left;
  BlockMajorOrder order{};
  ElementType type = ElementType::F16;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
};

std::expected<MatrixCoordinate, ShapeError> coordinates_at(const MapCase& c, std::uint32_t p) {
  return c.amp ? amp_matrix_coordinates(c.role, c.type, c.rows, c.columns, p)
               : block_major_matrix_coordinates(c.order, c.type, c.rows, c.columns, p);
}

std::expected<SharedCoordinates, ShapeError> shared_map(const MapCase& c) {
  return c.amp ? amp_coordinate_map(c.role, c.type, c.rows, c.columns)
               : block_major_coordinate_map(c.order, c.type, c.rows, c.columns);
}

TEST(KernelSharedMaps, EveryMapIsItsOrdersPositionByPosition) {
  const std::vector<MapCase> cases = {
      {.name = "left F16", .role = AmpRole::Left, .rows = 32, .columns = 64},
      {.name = "left F8", .role = AmpRole::Left, .type = ElementType::F8, .rows = 32, .columns = 64},
      {.name = "output F16", .role = AmpRole::Output, .rows = 32, .columns = 64},
      {.name = "transposed left F16", .role = AmpRole::TransposedLeft, .rows = 32, .columns = 64},
      {.name = "transposed right F16", .role = AmpRole::TransposedRight, .rows = 32, .columns = 64},
      {.name = "left F16 swapped sizes", .role = AmpRole::Left, .rows = 64, .columns = 32},
      {.name = "blocks 32x16", .amp = false, .order = {false, 32, 16}, .rows = 64, .columns = 64},
      {.name = "blocks 32x16 transposed", .amp = false, .order = {true, 32, 16}, .rows = 64, .columns = 64},
      {.name = "blocks 64x16", .amp = false, .order = {false, 64, 16}, .rows = 64, .columns = 64},
      {.name = "blocks 32x32", .amp = false, .order = {false, 32, 32}, .rows = 64, .columns = 64},
      {.name = "blocks 32x16 F8", .amp = false, .order = {false, 32, 16}, .type = ElementType::F8, .rows = 64,
       .columns = 64},
      {.name = "left F16 refused", .role = AmpRole::Left, .rows = 4, .columns = 24},
      {.name = "blocks refused", .amp = false, .order = {false, 48, 16}, .rows = 64, .columns = 64},
  };
  // Twice over: once building each map, then from the shared maps.
  for (int pass = 0; pass < 2; ++pass) {
    for (const MapCase& c : cases) {
      SCOPED_TRACE(c.name + (pass == 0 ? " (built)" : " (shared)"));
      const auto map = shared_map(c);
      const auto first = coordinates_at(c, 0);
      if (!first) {
        ASSERT_FALSE(map.has_value());
        EXPECT_EQ(map.error().kind, first.error().kind);
        continue;
      }
      ASSERT_TRUE(map.has_value());
      ASSERT_EQ((*map)->size(), std::size_t{c.rows} * c.columns);
      for (std::uint32_t p = 0; p < c.rows * c.columns; ++p) {
        ASSERT_EQ((**map)[p], *coordinates_at(c, p)) << "position " << p;
      }
    }
  }
}

// One element of `type` at storage position p.
float element(ElementType type, const std::vector<std::uint8_t>& bytes, std::uint32_t p) {
  switch (type) {
    case ElementType::F8: return f32_from_f143(bytes[p], 0);
    case ElementType::F16: {
      std::uint16_t bits = 0;
      std::memcpy(&bits, &bytes[2 * std::size_t{p}], 2);
      return f32_from_f16(bits);
    }
    case ElementType::F32: {
      float value = 0;
      std::memcpy(&value, &bytes[4 * std::size_t{p}], 4);
      return value;
    }
  }
  return 0;
}

// `count` elements of `type` with values of either sign, whose products and
// sums round.
std::vector<std::uint8_t> random_elements(ElementType type, std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<std::uint8_t> bytes(count * element_bytes(type));
  for (std::size_t i = 0; i < count; ++i) {
    const float x = value(random);
    if (type == ElementType::F8) {
      bytes[i] = f143_from_f32(0, x);
    } else if (type == ElementType::F16) {
      const std::uint16_t bits = f16_from_f32(x);
      std::memcpy(&bytes[2 * i], &bits, 2);
    } else {
      std::memcpy(&bytes[4 * i], &x, 4);
    }
  }
  return bytes;
}

// Where output position p of the product's order holds an element of the
// run: its coordinates, or nothing for a position of another run's columns.
std::optional<MatrixCoordinate> output_element(const GemmShape& s, std::uint32_t p) {
  const ElementType out = gemm_output_type(s);
  if (s.output_group == 0) {
    return *amp_matrix_coordinates(out == ElementType::F32 ? AmpRole::Output : AmpRole::Left, out, s.rows,
                                   s.columns, p);
  }
  const std::uint32_t width = (s.columns + s.output_group - 1) / s.output_group * s.output_group;
  const auto at = *block_major_matrix_coordinates({true, s.output_group, 16}, out, s.rows, width, p);
  if (at.column >= s.columns) return std::nullopt;
  return at;
}

// Output positions up to the last one the run writes.
std::uint32_t output_positions(const GemmShape& s) {
  const std::uint32_t width =
      s.output_group == 0 ? s.columns : (s.columns + s.output_group - 1) / s.output_group * s.output_group;
  std::uint32_t positions = 0;
  for (std::uint32_t p = 0; p < s.rows * width; ++p) {
    if (output_element(s, p)) positions = p + 1;
  }
  return positions;
}

// The product as the kernel defines it, element by element through the
// orders' coordinates: each sum starts at zero and adds left × right for k =
// 0, 1, ... in binary32, then is scaled (F8), added to the output (when
// accumulating) and rounded once.
std::vector<std::uint8_t> reference_product(const GemmShape& s, const std::vector<std::uint8_t>& left,
                                            const std::vector<std::uint8_t>& right,
                                            std::vector<std::uint8_t> output) {
  std::vector<float> a(std::size_t{s.rows} * s.inner), b(std::size_t{s.inner} * s.columns);
  for (std::uint32_t p = 0; p < s.rows * s.inner; ++p) {
    const auto at = *amp_matrix_coordinates(AmpRole::Left, s.multiply, s.rows, s.inner, p);
    a[std::size_t{at.row} * s.inner + at.column] = element(s.multiply, left, p);
  }
  for (std::uint32_t p = 0; p < s.inner * s.columns; ++p) {
    const auto at = *block_major_matrix_coordinates({false, s.inner, 16}, s.multiply, s.inner, s.columns, p);
    b[std::size_t{at.row} * s.columns + at.column] = element(s.multiply, right, p);
  }
  const ElementType out = gemm_output_type(s);
  for (std::uint32_t p = 0; p < output_positions(s); ++p) {
    const auto at = output_element(s, p);
    if (!at) continue;
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < s.inner; ++k) {
      sum += a[std::size_t{at->row} * s.inner + k] * b[std::size_t{k} * s.columns + at->column];
    }
    if (s.multiply == ElementType::F8) sum = std::ldexp(sum, s.fp8_scale);
    if (s.accumulate) sum += element(out, output, p);
    if (out == ElementType::F32) {
      std::memcpy(&output[4 * std::size_t{p}], &sum, 4);
    } else {
      const std::uint16_t bits = f16_from_f32(sum);
      std::memcpy(&output[2 * std::size_t{p}], &bits, 2);
    }
  }
  return output;
}

TEST(KernelSharedMaps, ProductsThroughSharedMapsSumEveryElementInOrder) {
  struct Case {
    const char* name;
    GemmShape shape;
  };
  const std::vector<Case> cases = {
      {"F16", {ElementType::F16, 32, 64, 32}},
      {"F16 packed into part of a band of 64", {ElementType::F16, 32, 64, 32, 64}},
      {"F16 packed into bands of 16", {ElementType::F16, 32, 64, 32, 16}},
      {"F8", {ElementType::F8, 32, 64, 32}},
      {"F16 rows and inner swapped", {ElementType::F16, 64, 32, 32}},
      {"F16 over three inner and column blocks", {ElementType::F16, 8, 160, 272}},
      {"F32 accumulating", {ElementType::F32, 8, 96, 48, 0, true}},
      {"F16 again, accumulating", {ElementType::F16, 32, 64, 32, 0, true}},
      {"F8 scaled", {ElementType::F8, 32, 64, 32, 0, false, -3}},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GemmShape& s = c.shape;
    const auto left = random_elements(s.multiply, std::size_t{s.rows} * s.inner, seed++);
    const auto right = random_elements(s.multiply, std::size_t{s.inner} * s.columns, seed++);
    const std::uint32_t positions = output_positions(s);
    ASSERT_EQ(gemm_output_extent(s), std::uint64_t{positions} * element_bytes(gemm_output_type(s)));
    std::vector<std::uint8_t> output = random_elements(gemm_output_type(s), positions, seed++);
    const std::vector<std::uint8_t> expected = reference_product(s, left, right, output);
    ASSERT_TRUE(gemm(s, left, right, output).has_value());
    EXPECT_TRUE(output == expected);
  }
}

}  // namespace
}  // namespace kernel_shared_maps_test
