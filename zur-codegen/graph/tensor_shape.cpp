/*
 * Computes the element count, debug print and hash of a shape from its dimension list alone.
 */
#include "zur-codegen/graph/tensor_shape.hpp"

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/hash_combine.hpp"

namespace zur_codegen::graph {

std::uint64_t TensorShape::elements() const {
  std::uint64_t n = 1;
  // Saturating keeps a huge shape from wrapping round to a small count.
  for (std::uint32_t d : dims) n = zur_common::saturating_mul<std::uint64_t>(n, d);
  return n;
}

void write_debug(zur_common::DebugWriter& w, const TensorShape& shape) { w.value(shape.dims); }

}  // namespace zur_codegen::graph

std::size_t std::hash<zur_codegen::graph::TensorShape>::operator()(
    const zur_codegen::graph::TensorShape& shape) const noexcept {
  // The rank is mixed in ahead of the dimensions.
  std::size_t h = zur_common::hash_combine(0, shape.dims.size());
  for (std::uint32_t d : shape.dims) h = zur_common::hash_combine(h, d);
  return h;
}
