/*
 * Resolves both layouts over the shape and compares the physical shard lengths of every tile,
 * dimension by dimension. Element orders, tile counts and axis counts are checked first, so the
 * loops can index both tilings alike. A single misfit on one tile rejects the whole cast.
 */
#include "zur-codegen/mid/lowering/narrowing_cast_geometry.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>

#include "zur-codegen/mid/layout/element_order.hpp"

namespace zur_codegen::mid::lowering {

namespace {

bool is_amp_left(const layout::ElementOrder& order) {
  return order == layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}};
}

// Whether the kernel accepts the last-dimension lengths `in` (F16) and `out` (FP8).
bool last_lengths_fit(bool row_major_into_amp_left, bool into_amp_left, std::uint32_t in, std::uint32_t out) {
  // A source of 20 fits a target of 32, but 18 is not a multiple of 4 and 40 is too long.
  if (row_major_into_amp_left) return in % 4 == 0 && in <= out && out % 32 == 0;
  // A source of 48 needs a target of 64. The sum is taken in 64 bits so that it cannot wrap.
  if (into_amp_left) return in % 32 == 16 && std::uint64_t{out} == std::uint64_t{in} + 16;
  return in == out;
}

}  // namespace

bool narrowing_cast_fits(const graph::TensorShape& shape, const layout::Layout& from, const layout::Layout& to) {
  const bool row_major_into_amp_left =
      std::holds_alternative<layout::ElementOrder::RowMajor>(from.order.value) && is_amp_left(to.order);
  if (!row_major_into_amp_left && from.order != to.order) return false;
  const auto source = from.resolve(shape);
  const auto target = to.resolve(shape);
  if (!source || !target || source->is_linear() || target->is_linear()) return false;
  if (source->tile_count != target->tile_count || source->axes.size() != target->axes.size()) return false;
  // Without an axis, the index of the last one would wrap below zero.
  if (source->axes.empty()) return false;
  const bool into_amp_left = is_amp_left(to.order);
  const std::size_t last = source->axes.size() - 1;
  for (std::uint32_t tile = 0; tile < source->tile_count; ++tile) {
    for (std::size_t d = 0; d <= last; ++d) {
      const std::uint32_t in = source->axes[d].tile_extent(tile).physical_length();
      const std::uint32_t out = target->axes[d].tile_extent(tile).physical_length();
      const bool fits = d < last ? in == out : last_lengths_fit(row_major_into_amp_left, into_amp_left, in, out);
      if (!fits) return false;
    }
  }
  return true;
}

}  // namespace zur_codegen::mid::lowering
