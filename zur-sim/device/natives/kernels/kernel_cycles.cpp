/*
 * Prices one GEMM call in tile cycles from its shape alone. The inner dimension is cut into blocks
 * of 16, each block is charged by rows and columns, and 294 is added once; the grouped F16 form is
 * handed to the estimator instead.
 */
#include "zur-sim/device/natives/kernels/kernel_cycles.hpp"

#include <limits>

#include "zur-codegen/estimate/kernel/kernel_cost.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating arithmetic: a figure that would pass 64 bits stays at the largest value.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// Testing the remainder instead of adding d - 1 keeps an n near the 64-bit limit from wrapping; d
// must not be zero.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

}  // namespace

std::uint64_t gemm_kernel_cycles(const GemmShape& s, bool interleaved_weights) {
  const std::uint64_t rows = s.rows, columns = s.columns;
  // An F8 multiply moves two elements per F16 lane.
  const std::uint64_t inner = s.multiply == ElementType::F8 ? ceil_div(s.inner, 2) : s.inner;
  const std::uint64_t blocks = ceil_div(inner, 16);
  if (s.multiply == ElementType::F32) {
    const std::uint64_t per = sat_add(ceil_div(sat_mul(sat_mul(4, rows), columns), 4),
                                      ceil_div(sat_mul(2126, ceil_div(columns, 16)), 4));
    return sat_add(sat_mul(blocks, per), 294);
  }
  if (s.multiply == ElementType::F16 && s.output_group != 0) {
    return zur_codegen::estimate::kernel::f16_packed_gemm_cycles(rows, s.inner, columns, interleaved_weights);
  }
  if (interleaved_weights) {
    return sat_add(sat_mul(sat_mul(blocks, ceil_div(columns, 16)), sat_add(sat_mul(4, rows), 160)), 294);
  }
  // Ungrouped F16 with 8 rows, inner 16 and 16 columns: one block costs 32 + 266 = 298, so the
  // call costs 592.
  const std::uint64_t per =
      sat_add(ceil_div(sat_mul(rows, columns), 4), ceil_div(sat_mul(1063, ceil_div(columns, 16)), 4));
  return sat_add(sat_mul(blocks, per), 294);
}

}  // namespace zur_sim::device::natives::kernels
