/*
 * Works out the least share of a result that some tile must hold and reports it only when it
 * exceeds the allocation limit.
 */
#include "zur-codegen/mid/lowering/result_shortfall.hpp"

#include <algorithm>

#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"

namespace zur_codegen::mid::lowering {

std::optional<LoweringError::MemoryShortfall> result_shortfall(const graph::TensorShape& result,
                                                               std::span<const layout::TensorType> inputs,
                                                               std::uint32_t tile_count) {
  // Guards both `front()` on an empty span and the division by `tile_count`.
  if (inputs.empty() || tile_count == 0) return std::nullopt;
  std::uint64_t narrowest = inputs.front().format.precision.element_size();
  for (const layout::TensorType& input : inputs) {
    narrowest = std::min<std::uint64_t>(narrowest, input.format.precision.element_size());
  }
  const std::uint64_t elements = result.elements();
  // Saturates: a product past 64 bits is no fit either.
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, narrowest, &bytes)) bytes = UINT64_MAX;
  // Rounds up without adding to `bytes`, which may already be the 64-bit maximum: 10 bytes over 4
  // tiles give 2 + 1 = 3.
  const std::uint64_t per_tile = bytes / tile_count + (bytes % tile_count != 0 ? 1 : 0);
  // A share of exactly the limit still fits.
  if (per_tile <= kAllocationLimitBytes) return std::nullopt;
  return LoweringError::MemoryShortfall{.bytes_per_tile = per_tile, .allocation_limit = kAllocationLimitBytes};
}

}  // namespace zur_codegen::mid::lowering
