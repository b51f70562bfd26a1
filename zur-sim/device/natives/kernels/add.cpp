/*
 * Computes the F16 sum in one loop that indexes each operand modulo its own length, so with three
 * elements in b, y[4] takes b[1]. Empty operands are rejected first, since a modulo by zero is
 * undefined.
 */
#include "zur-sim/device/natives/kernels/add.hpp"

#include "zur-sim/device/natives/kernels/formats.hpp"

namespace zur_sim::device::natives::kernels {

std::expected<void, ShapeError> add_f16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b,
                                        std::span<std::uint16_t> y) {
  if (a.empty() || b.empty()) return std::unexpected(ShapeError::parameter());
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = f16_from_f32(f32_from_f16(a[i % a.size()]) + f32_from_f16(b[i % b.size()]));
  }
  return {};
}

}  // namespace zur_sim::device::natives::kernels
