/*
 * Answers shape questions alike for a whole tensor and for one shard: format, rank and dimension
 * branch on the variant, and the other methods build on them.
 */
#include "zur-codegen/estimate/cycles/geometry.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::estimate::cycles {

const zur_codegen::mid::layout::TensorFormat& Geometry::format() const {
  if (const auto* tensor = std::get_if<Tensor>(&value)) return tensor->tensor->format;
  return *std::get<Shard>(value).format;
}

std::size_t Geometry::rank() const {
  if (const auto* tensor = std::get_if<Tensor>(&value)) return tensor->tensor->shape.rank();
  return std::get<Shard>(value).extents.size();
}

std::uint64_t Geometry::dimension(std::size_t i) const {
  ZUR_ASSERT(i < rank());
  if (const auto* tensor = std::get_if<Tensor>(&value)) return tensor->tensor->shape.dims[i];
  const zur_codegen::mid::layout::ShardExtent& extent = std::get<Shard>(value).extents[i];
  // An extent that ends before it starts counts as width 0 instead of wrapping around in unsigned
  // arithmetic.
  return extent.physical_end >= extent.start ? extent.physical_end - extent.start : 0;
}

std::optional<std::uint64_t> Geometry::trailing_dimension(std::size_t k) const {
  const std::size_t n = rank();
  // Must come before the subtraction below, which would wrap once k reaches the rank.
  if (n < k + 1) return std::nullopt;
  return dimension(n - 1 - k);
}

std::uint64_t Geometry::elements() const { return widths(0, rank()); }

std::uint64_t Geometry::widths(std::size_t first, std::size_t count) const {
  // Clamps the range to the rank: at rank 3, first 2 and count 5 cover axis 2 only.
  const std::size_t last = first + std::min(count, rank() > first ? rank() - first : 0);
  std::uint64_t product = 1;
  for (std::size_t i = first; i < last; ++i) product = zur_common::saturating_mul(product, dimension(i));
  return product;
}

}  // namespace zur_codegen::estimate::cycles
