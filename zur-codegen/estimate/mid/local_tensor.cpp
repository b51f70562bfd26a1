/*
 * Forms the shape of the largest share one tile holds from the resolved layout and pairs it with
 * the tensor's unchanged format.
 */
#include "zur-codegen/estimate/mid/local_tensor.hpp"

#include <cstdint>
#include <vector>

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::mid {

std::optional<zur_codegen::mid::layout::TensorType> local_tensor(const zur_codegen::mid::layout::TensorType& tensor) {
  auto resolved = tensor.format.layout.resolve(tensor.shape);
  if (!resolved) return std::nullopt;
  std::vector<std::uint32_t> dims;
  if (resolved->is_linear()) {
    const auto elements = zur_common::checked_cast<std::uint32_t>(resolved->maximum_tile_elements());
    if (!elements) return std::nullopt;
    dims.push_back(*elements);
  } else {
    // Each axis contributes its own largest length: an axis cut into shards of 4, 3 and 3 gives 4.
    dims.reserve(resolved->axes.size());
    for (const auto& axis : resolved->axes) dims.push_back(axis.maximum_extent());
  }
  return zur_codegen::mid::layout::TensorType{graph::TensorShape(std::move(dims)), tensor.format};
}

}  // namespace zur_codegen::estimate::mid
