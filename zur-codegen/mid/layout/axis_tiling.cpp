#include "zur-codegen/mid/layout/axis_tiling.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

void write_debug(zur_common::DebugWriter& w, Padding padding) { w.unit(padding == Padding::Reject ? "Reject" : "Zero"); }

void write_debug(zur_common::DebugWriter& w, const AxisTiling& tiling) {
  w.record("AxisTiling")
      .field("axis", tiling.axis)
      .field("partitions", tiling.partitions)
      .field("padding_groups", tiling.padding_groups)
      .field("block_size", tiling.block_size)
      .field("padding_multiple", tiling.padding_multiple)
      .field("shard_padding_multiple", tiling.shard_padding_multiple)
      .field("padding", tiling.padding)
      .field("tile_stride", tiling.tile_stride)
      .finish();
}

void hash_append(Hasher& h, const AxisTiling& tiling) {
  hash_append(h, tiling.axis);
  h.word(tiling.partitions);
  h.word(tiling.padding_groups);
  h.word(tiling.block_size);
  h.word(tiling.padding_multiple);
  h.word(tiling.shard_padding_multiple);
  h.word(static_cast<std::uint8_t>(tiling.padding));
  h.word(tiling.tile_stride.has_value());
  if (tiling.tile_stride) h.word(*tiling.tile_stride);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::AxisTiling>::operator()(
    const zur_codegen::mid::layout::AxisTiling& tiling) const noexcept {
  return zur_codegen::mid::layout::hash_of(tiling);
}
