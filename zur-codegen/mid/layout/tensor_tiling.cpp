/*
 * Works out the tile stride of each axis tiling, recognises linear tilings, and prints and hashes
 * the whole tiling.
 */
#include "zur-codegen/mid/layout/tensor_tiling.hpp"

#include <utility>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {
namespace {

std::unexpected<LayoutError> fail(LayoutError error) { return std::unexpected(std::move(error)); }

}  // namespace

bool TensorTiling::is_linear() const {
  // The size test comes first because front() on an empty vector is undefined.
  return axes.size() == 1 && std::holds_alternative<TensorAxis::Linear>(axes.front().axis.value);
}

std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  // Starting at `replicas` reserves the lowest strides for the replica index: 2 replicas with
  // partitions 3 and 4 give strides 2 and 6.
  std::uint32_t running = replicas;
  for (const AxisTiling& axis : axes) {
    // The product grows past axes with explicit strides as well, and an overflow is reported even
    // on the last axis, whose product no stride uses.
    auto next = zur_common::checked_mul<std::uint32_t>(running, axis.partitions);
    if (!next) return fail({LayoutError::TileCountOverflow{}});
    const std::uint32_t stride = axis.tile_stride ? *axis.tile_stride : running;
    // Strides serve as divisors in check_tile_mapping. A zero can come from an explicit stride,
    // zero replicas or an earlier axis with zero partitions.
    if (stride == 0) return fail({LayoutError::EmptyAxisTiling{}});
    strides.push_back(stride);
    running = *next;
  }
  return strides;
}

void write_debug(zur_common::DebugWriter& w, const TensorTiling& tiling) {
  w.record("TensorTiling")
      .field("tile_count", tiling.tile_count)
      .field("replicas", tiling.replicas)
      .field("axes", tiling.axes)
      .finish();
}

void hash_append(Hasher& h, const TensorTiling& tiling) {
  h.word(tiling.tile_count);
  h.word(tiling.replicas);
  h.word(tiling.axes.size());
  for (const AxisTiling& axis : tiling.axes) hash_append(h, axis);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::TensorTiling>::operator()(
    const zur_codegen::mid::layout::TensorTiling& tiling) const noexcept {
  return zur_codegen::mid::layout::hash_of(tiling);
}
