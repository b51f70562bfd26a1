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

// Blocks of the multiply loop: a strip of the right operand's rows and
// columns stays in cache while every left row passes over it.
constexpr std::uint32_t kInnerBlock = 64;
constexpr std::uint32_t kColumnBlock = 128;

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

// Four lanes of a vector register: each lane's arithmetic is the scalar
// one in the same order, so every sum rounds exactly as element by element.
using Lanes = float __attribute__((vector_size(16)));
constexpr std::uint32_t kLanes = 4;
// Columns whose sums stay in registers while a block of the inner dimension
// passes over them.
constexpr std::uint32_t kSums = 4;
constexpr std::uint32_t kStrip = kSums * kLanes;
static_assert(kColumnBlock % kStrip == 0);

Lanes load_lanes(const float* at) {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void store_lanes(float* at, Lanes v) { std::memcpy(at, &v, sizeof v); }

// c += a × b, each element summed over the inner dimension in order. The
// columns are whole strips: the right operand's order has blocks of 16
// columns, which decoding it checked.
void multiply(const GemmShape& s, const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& c) {
  for (std::uint32_t k0 = 0; k0 < s.inner; k0 += kInnerBlock) {
    const std::uint32_t k1 = std::min(s.inner, k0 + kInnerBlock);
    for (std::uint32_t j0 = 0; j0 < s.columns; j0 += kColumnBlock) {
      const std::uint32_t j1 = std::min(s.columns, j0 + kColumnBlock);
      for (std::uint32_t i = 0; i < s.rows; ++i) {
        float* out = c.data() + std::size_t{i} * s.columns;
        const float* left = a.data() + std::size_t{i} * s.inner;
        for (std::uint32_t j = j0; j < j1; j += kStrip) {
          Lanes sum[kSums];
          for (std::uint32_t l = 0; l < kSums; ++l) sum[l] = load_lanes(out + j + kLanes * l);
          for (std::uint32_t k = k0; k < k1; ++k) {
            const float x = left[k];
            const Lanes xs = {x, x, x, x};
            const float* right = b.data() + std::size_t{k} * s.columns + j;
            for (std::uint32_t l = 0; l < kSums; ++l) sum[l] += xs * load_lanes(right + kLanes * l);
          }
          for (std::uint32_t l = 0; l < kSums; ++l) store_lanes(out + j + kLanes * l, sum[l]);
        }
      }
    }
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
