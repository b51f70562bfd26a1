// How a whole tensor is spread over tiles 0 .. tile_count - 1 of its tile
// group: `replicas` tiles hold each shard, and the axis tilings, in an order
// that matters (it fixes the implied tile strides), cut the named dimensions.
// Valid when tile_count = replicas × the product of all partitions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "zur-codegen/mid/layout/axis_tiling.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

struct TensorTiling {
  std::uint16_t tile_count = 0;
  std::uint16_t replicas = 1;
  std::vector<AxisTiling> axes;

  // Exactly one axis tiling, over TensorAxis::Linear.
  bool is_linear() const;

  // One tile stride per axis tiling: the explicit `tile_stride`, else replicas
  // × the partitions of the axis tilings listed before it, so the replica index
  // varies fastest.
  std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

  friend bool operator==(const TensorTiling&, const TensorTiling&) = default;
};

void write_debug(zur_common::DebugWriter& w, const TensorTiling& tiling);
void hash_append(Hasher& h, const TensorTiling& tiling);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::TensorTiling> {
  std::size_t operator()(const zur_codegen::mid::layout::TensorTiling& tiling) const noexcept;
};
