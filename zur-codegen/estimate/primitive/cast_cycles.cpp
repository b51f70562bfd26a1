/*
 * Prices a precision cast as rounds of work plus a fixed overhead. F16 to F8F143 and F32 to F16
 * have their own formulas; other pairs go by the bytes read and written together. Sums and
 * products saturate, so huge counts stop at the 64-bit maximum instead of wrapping.
 */
#include "zur-codegen/estimate/primitive/cast_cycles.hpp"

#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::primitive {

namespace {

using u64 = std::uint64_t;
u64 add(u64 a, u64 b) { return zur_common::saturating_add(a, b); }
u64 mul(u64 a, u64 b) { return zur_common::saturating_mul(a, b); }
u64 ceil_div(u64 a, u64 b) { return zur_common::div_ceil(a, b); }

}  // namespace

std::uint64_t cast_cycles(const zur_codegen::mid::layout::Precision& from, const zur_codegen::mid::layout::Precision& to,
                          std::uint64_t elements, std::uint64_t rows) {
  using zur_codegen::mid::layout::Precision;
  const u64 n = elements;
  const bool from_f16 = std::holds_alternative<Precision::F16>(from.value);
  const bool from_f32 = std::holds_alternative<Precision::F32>(from.value);
  const bool to_f8 = std::holds_alternative<Precision::F8F143>(to.value);
  const bool to_f16 = std::holds_alternative<Precision::F16>(to.value);

  if (from_f16 && to_f8) {
    if (rows == 0) return add(mul(ceil_div(n, 48), 24), 330);
    const u64 h = ceil_div(n, mul(32, rows));
    if (rows > 32 || h <= 5) return add(mul(h, add(mul(72, ceil_div(rows, 6)), 120)), 330);
    // Panels go in groups of six here: 1,024 elements over 4 rows are 8 panels, so 2 groups of 408
    // cycles and 330 on top, 1,146 in all.
    return add(mul(ceil_div(h, 6), add(mul(72, rows), 120)), 330);
  }
  if (from_f32 && to_f16) return add(mul(ceil_div(n, 12), 48), 330);
  const u64 sizes = u64{from.element_size()} + to.element_size();
  return add(ceil_div(mul(n, sizes), 8), 11);
}

}  // namespace zur_codegen::estimate::primitive
