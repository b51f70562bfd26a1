/*
 * Adds staged F16 vectors onto an accumulator in a temporary binary32 buffer, then rounds the
 * totals back to F16.
 */
#include "zur-sim/device/natives/kernels/reduce_sum.hpp"

#include <vector>

#include "zur-sim/device/natives/kernels/formats.hpp"

namespace zur_sim::device::natives::kernels {

std::expected<void, ShapeError> reduce_sum_f16(std::span<const std::uint16_t> accumulator,
                                               std::span<const std::uint16_t> staging, std::span<std::uint16_t> out,
                                               std::uint32_t count, std::uint32_t partials) {
  // Zero must be refused before the next line, where partials - 1 would wrap around to 0xFFFFFFFF.
  if (partials == 0) return std::unexpected(ShapeError::parameter());
  const std::uint64_t staged = static_cast<std::uint64_t>(partials - 1) * count;
  if (accumulator.size() < count || out.size() < count || staging.size() < staged) {
    return std::unexpected(ShapeError::span_size());
  }
  // The output may be the input accumulator's storage: sum into a buffer first.
  std::vector<float> sums(count);
  for (std::uint32_t i = 0; i < count; ++i) sums[i] = f32_from_f16(accumulator[i]);
  // With count 4 and partials 3, staging holds 8 elements and k = 1 reads elements 4 to 7. With
  // partials 1 the loop is skipped and staging may be empty.
  for (std::uint64_t k = 0; k + 1 < partials; ++k) {
    const std::span<const std::uint16_t> vector = staging.subspan(k * count, count);
    for (std::uint32_t i = 0; i < count; ++i) sums[i] = sums[i] + f32_from_f16(vector[i]);
  }
  for (std::uint32_t i = 0; i < count; ++i) out[i] = f16_from_f32(sums[i]);
  return {};
}

}  // namespace zur_sim::device::natives::kernels
