/*
 * Maps positions between a broadcast result and its operands in row-major order. The sum first
 * settles the result shape, then for each flat result index decodes the coordinates and folds them
 * back into one flat index per operand.
 */
#include "quorvel/diagnostic/broadcast.hpp"

#include <algorithm>

namespace quorvel::diagnostic {

std::vector<std::uint32_t> decode_index(std::uint64_t index, std::span<const std::uint32_t> shape) {
  std::vector<std::uint32_t> coordinates(shape.size(), 0);
  // Peels off the last axis first, as it varies fastest: index 5 in shape {2, 3} gives 5 % 3 = 2,
  // then 1 % 2 = 1, so {1, 2}. An extent of 0 must not get here, because it would be a divisor.
  for (std::size_t a = shape.size(); a-- > 0;) {
    coordinates[a] = static_cast<std::uint32_t>(index % shape[a]);
    index /= shape[a];
  }
  return coordinates;
}

std::expected<std::vector<std::uint32_t>, zur_common::Error> broadcast_shape(std::span<const std::uint32_t> left,
                                                                             std::span<const std::uint32_t> right) {
  const std::size_t rank = std::max(left.size(), right.size());
  std::vector<std::uint32_t> result(rank, 1);
  for (std::size_t a = 0; a < rank; ++a) {
    // Counting from the end aligns the last axes: {4, 1, 3} with {5, 3} has no right axis at
    // distance 3, so 1 stands in and the result is {4, 5, 3}.
    const std::size_t from_end = rank - a;
    const std::uint32_t x = from_end <= left.size() ? left[left.size() - from_end] : 1;
    const std::uint32_t y = from_end <= right.size() ? right[right.size() - from_end] : 1;
    if (x != 1 && y != 1 && x != y) {
      return std::unexpected(zur_common::Error::msg("diagnostic broadcast shapes are incompatible"));
    }
    result[a] = std::max(x, y);
  }
  return result;
}

std::uint64_t broadcast_flat_index(std::span<const std::uint32_t> coordinates,
                                   std::span<const std::uint32_t> operand_shape) {
  // Skips the leading axes the operand lacks; a larger operand rank would wrap this unsigned
  // difference. Coordinates {2, 1, 2} read in {1, 3} have offset 1 and give index 0 * 3 + 2 = 2.
  const std::size_t offset = coordinates.size() - operand_shape.size();
  std::uint64_t index = 0;
  for (std::size_t a = 0; a < operand_shape.size(); ++a) {
    index = index * operand_shape[a] + (operand_shape[a] == 1 ? 0 : coordinates[a + offset]);
  }
  return index;
}

std::expected<HostTensor, zur_common::Error> add(const HostTensor& left, const HostTensor& right) {
  auto shape = broadcast_shape(left.shape, right.shape);
  if (!shape) return std::unexpected(std::move(shape).error());
  HostTensor result{std::move(*shape), {}};
  const std::uint64_t n = element_count(result.shape);
  result.values.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::vector<std::uint32_t> c = decode_index(i, result.shape);
    // The indexing is unchecked, so each operand must hold as many values as its shape describes.
    result.values[i] = left.values[broadcast_flat_index(c, left.shape)] + right.values[broadcast_flat_index(c, right.shape)];
  }
  return result;
}

}  // namespace quorvel::diagnostic
