#include "zur-sim/device/natives/kernels/gemm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"
#include "zur-sim/device/natives/kernels/shared_maps.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

float gemm_element(ElementType type, std::span<const std::uint8_t> bytes, std::uint64_t position) {
  switch (type) {
    case ElementType::F8: return f32_from_f143(bytes[position], 0);
    case ElementType::F16: {
      std::uint16_t bits = 0;
      std::memcpy(&bits, bytes.data() + 2 * position, 2);
      return f32_from_f16(bits);
    }
    case ElementType::F32: {
      float value = 0;
      std::memcpy(&value, bytes.data() + 4 * position, 4);
      return value;
    }
  }
  return 0;
}

// For every storage position of a matrix, its row-major index, or kNotOurs
// for a position outside the first `columns` columns (another run's part).
using PositionMap = std::vector<std::uint32_t>;
constexpr std::uint32_t kNotOurs = 0xFFFFFFFF;
using SharedMap = std::shared_ptr<const PositionMap>;

template <class Coordinates>
std::expected<PositionMap, ShapeError> position_map(std::uint64_t positions, std::uint32_t columns,
                                                    Coordinates&& coordinates) {
  if (positions > 0xFFFFFFFF) return std::unexpected(ShapeError::overflow());
  PositionMap map(positions);
  for (std::uint32_t p = 0; p < positions; ++p) {
    auto at = coordinates(p);
    if (!at) return std::unexpected(at.error());
    map[p] = at->column < columns ? at->row * columns + at->column : kNotOurs;
  }
  return map;
}

// The key of a product's map: its kind and the shape fields it depends on.
enum class MapKind : std::uint32_t { Left, Right, Output };
using MapKey = std::array<std::uint32_t, 5>;

template <class Build>
std::expected<SharedMap, ShapeError> cached_map(const MapKey& key, Build&& build) {
  static SharedMaps<MapKey, std::uint32_t, ShapeError> maps;
  return maps.get(key, std::forward<Build>(build));
}

std::uint32_t round_up(std::uint32_t value, std::uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

std::uint32_t key_type(ElementType type) { return static_cast<std::uint32_t>(type); }

// The output's storage: how many positions the order spans and where each goes.
std::expected<SharedMap, ShapeError> output_map(const GemmShape& s) {
  const ElementType out = gemm_output_type(s);
  const MapKey key{static_cast<std::uint32_t>(MapKind::Output), key_type(out), s.rows, s.columns, s.output_group};
  return cached_map(key, [&]() -> std::expected<PositionMap, ShapeError> {
    if (s.output_group == 0) {
      const AmpRole role = out == ElementType::F32 ? AmpRole::Output : AmpRole::Left;
      return position_map(std::uint64_t{s.rows} * s.columns, s.columns, [&](std::uint32_t p) {
        return amp_matrix_coordinates(role, out, s.rows, s.columns, p);
      });
    }
    // A packed run covers whole bands of `output_group` columns, or part of
    // one band starting at its first byte; either way the positions of whole
    // bands from the first one hold every element it writes.
    if (out != ElementType::F16) return std::unexpected(ShapeError::parameter());
    const std::uint32_t width = round_up(s.columns, s.output_group);
    const BlockMajorOrder order{true, s.output_group, 16};
    auto map = position_map(std::uint64_t{s.rows} * width, s.columns, [&](std::uint32_t p) {
      return block_major_matrix_coordinates(order, out, s.rows, width, p);
    });
    if (!map) return map;
    // Positions past the last one the run writes belong to later runs.
    while (!map->empty() && map->back() == kNotOurs) map->pop_back();
    return map;
  });
}

// The operand decoded into `matrix`, a row-major F32 matrix of `rows` ×
// `columns`, through the map of its storage order.
template <class Map>
std::expected<void, ShapeError> decode_operand(ElementType type, std::span<const std::uint8_t> bytes,
                                               std::uint32_t rows, std::uint32_t columns, Map&& positions,
                                               std::vector<float>& matrix) {
  const std::uint64_t count = std::uint64_t{rows} * columns;
  if (bytes.size() < count * element_bytes(type)) return std::unexpected(ShapeError::span_size());
  auto map = positions();
  if (!map) return std::unexpected(map.error());
  const PositionMap& at = **map;
  matrix.assign(count, 0.0f);
  for (std::uint32_t p = 0; p < count; ++p) matrix[at[p]] = gemm_element(type, bytes, p);
  return {};
}

// The decoded operands and the sums of the calls on one thread: each call
// reuses the storage of the thread's call before instead of allocating and
// touching three fresh matrices.
struct Scratch {
  std::vector<float> left, right, sums;
};

// Vector registers of four and of eight lanes: each lane's arithmetic is the
// scalar one in the same order (a product rounded, then added; never fused),
// so every sum rounds exactly as element by element, whichever instructions
// carry it.
using Lanes4 = float __attribute__((vector_size(16)));
using Lanes8 = float __attribute__((vector_size(32)));
// Columns whose sums stay in registers for each of a few rows at a time:
// every right-operand load serves all of those rows.
constexpr std::uint32_t kStrip = 16;
// A block of the inner dimension: the strip's rows of the right operand it
// covers stay in the first-level cache while every left row passes over them.
constexpr std::uint32_t kInnerBlock = 256;

// Through references: a vector of eight lanes passed by value would take a
// different calling convention with and without the wide registers.
template <class Lanes>
inline __attribute__((always_inline)) void load_lanes(Lanes& v, const float* at) {
  std::memcpy(&v, at, sizeof v);
}

template <class Lanes>
inline __attribute__((always_inline)) void store_lanes(float* at, const Lanes& v) {
  std::memcpy(at, &v, sizeof v);
}

// The sums of `Rows` rows from row `i` over one strip of columns from `j`,
// adding the inner indices [k0, k1) in order.
template <class Lanes, std::uint32_t Rows>
inline __attribute__((always_inline)) void multiply_strip(const GemmShape& s, const float* a, const float* b, float* c,
                                                          std::uint32_t i, std::uint32_t j, std::uint32_t k0,
                                                          std::uint32_t k1) {
  constexpr std::uint32_t kLanes = sizeof(Lanes) / sizeof(float);
  constexpr std::uint32_t kParts = kStrip / kLanes;
  Lanes sum[Rows][kParts];
  for (std::uint32_t r = 0; r < Rows; ++r) {
    for (std::uint32_t p = 0; p < kParts; ++p) load_lanes(sum[r][p], c + std::size_t{i + r} * s.columns + j + kLanes * p);
  }
  for (std::uint32_t k = k0; k < k1; ++k) {
    const float* right = b + std::size_t{k} * s.columns + j;
    Lanes parts[kParts];
    for (std::uint32_t p = 0; p < kParts; ++p) load_lanes(parts[p], right + kLanes * p);
    for (std::uint32_t r = 0; r < Rows; ++r) {
      const float x = a[std::size_t{i + r} * s.inner + k];
      Lanes xs;
      if constexpr (kLanes == 4) {
        xs = Lanes{x, x, x, x};
      } else {
        xs = Lanes{x, x, x, x, x, x, x, x};
      }
      for (std::uint32_t p = 0; p < kParts; ++p) sum[r][p] += xs * parts[p];
    }
  }
  for (std::uint32_t r = 0; r < Rows; ++r) {
    for (std::uint32_t p = 0; p < kParts; ++p) store_lanes(c + std::size_t{i + r} * s.columns + j + kLanes * p, sum[r][p]);
  }
}

// c += a × b, each element summed over the inner dimension in order. The
// columns are whole strips: the right operand's order has blocks of 16
// columns, which decoding it checked.
template <class Lanes, std::uint32_t Rows>
inline __attribute__((always_inline)) void multiply_body(const GemmShape& s, const float* a, const float* b,
                                                         float* c) {
  for (std::uint32_t k0 = 0; k0 < s.inner; k0 += kInnerBlock) {
    const std::uint32_t k1 = std::min(s.inner, k0 + kInnerBlock);
    for (std::uint32_t j = 0; j < s.columns; j += kStrip) {
      std::uint32_t i = 0;
      for (; i + Rows <= s.rows; i += Rows) multiply_strip<Lanes, Rows>(s, a, b, c, i, j, k0, k1);
      for (; i < s.rows; ++i) multiply_strip<Lanes, 1>(s, a, b, c, i, j, k0, k1);
    }
  }
}

// Eight lanes a register where the processor has them: four rows at a time
// fit the sixteen registers; with four lanes, two rows do.
__attribute__((target("avx2"))) void multiply_wide(const GemmShape& s, const float* a, const float* b, float* c) {
  multiply_body<Lanes8, 4>(s, a, b, c);
}

void multiply_narrow(const GemmShape& s, const float* a, const float* b, float* c) {
  multiply_body<Lanes4, 2>(s, a, b, c);
}

void multiply(const GemmShape& s, const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& c) {
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    multiply_wide(s, a.data(), b.data(), c.data());
  } else {
    multiply_narrow(s, a.data(), b.data(), c.data());
  }
}

}  // namespace

ElementType gemm_output_type(const GemmShape& shape) {
  return shape.multiply == ElementType::F32 ? ElementType::F32 : ElementType::F16;
}

std::uint64_t gemm_left_bytes(const GemmShape& s) {
  return std::uint64_t{s.rows} * s.inner * element_bytes(s.multiply);
}

std::uint64_t gemm_right_bytes(const GemmShape& s) {
  return std::uint64_t{s.inner} * s.columns * element_bytes(s.multiply);
}

std::expected<std::uint64_t, ShapeError> gemm_output_extent(const GemmShape& shape) {
  auto map = output_map(shape);
  if (!map) return std::unexpected(map.error());
  return std::uint64_t{(*map)->size()} * element_bytes(gemm_output_type(shape));
}

std::expected<void, ShapeError> gemm(const GemmShape& s, std::span<const std::uint8_t> left,
                                     std::span<const std::uint8_t> right, std::span<std::uint8_t> output) {
  if (s.rows == 0 || s.inner == 0 || s.columns == 0) return std::unexpected(ShapeError::empty_matrix());
  thread_local Scratch scratch;
  auto a = decode_operand(s.multiply, left, s.rows, s.inner, [&] {
    const MapKey key{static_cast<std::uint32_t>(MapKind::Left), key_type(s.multiply), s.rows, s.inner, 0};
    return cached_map(key, [&] {
      return position_map(std::uint64_t{s.rows} * s.inner, s.inner, [&](std::uint32_t p) {
        return amp_matrix_coordinates(AmpRole::Left, s.multiply, s.rows, s.inner, p);
      });
    });
  }, scratch.left);
  if (!a) return std::unexpected(a.error());
  auto b = decode_operand(s.multiply, right, s.inner, s.columns, [&] {
    const MapKey key{static_cast<std::uint32_t>(MapKind::Right), key_type(s.multiply), s.inner, s.columns, 0};
    return cached_map(key, [&] {
      const BlockMajorOrder weights{false, s.inner, 16};
      return position_map(std::uint64_t{s.inner} * s.columns, s.columns, [&](std::uint32_t p) {
        return block_major_matrix_coordinates(weights, s.multiply, s.inner, s.columns, p);
      });
    });
  }, scratch.right);
  if (!b) return std::unexpected(b.error());
  auto shared = output_map(s);
  if (!shared) return std::unexpected(shared.error());
  const PositionMap* map = shared->get();
  const ElementType out = gemm_output_type(s);
  if (output.size() < map->size() * element_bytes(out)) return std::unexpected(ShapeError::span_size());

  std::vector<float>& c = scratch.sums;
  c.assign(std::size_t{s.rows} * s.columns, 0.0f);
  multiply(s, scratch.left, scratch.right, c);
  for (std::uint32_t p = 0; p < map->size(); ++p) {
    const std::uint32_t at = (*map)[p];
    if (at == kNotOurs) continue;
    float value = c[at];
    if (s.multiply == ElementType::F8) value = std::ldexp(value, s.fp8_scale);
    if (s.accumulate) value += gemm_element(out, output, p);
    if (out == ElementType::F32) {
      std::memcpy(output.data() + 4 * std::size_t{p}, &value, 4);
    } else {
      const std::uint16_t bits = f16_from_f32(value);
      std::memcpy(output.data() + 2 * std::size_t{p}, &bits, 2);
    }
  }
  return {};
}

}  // namespace zur_sim::device::natives::kernels
