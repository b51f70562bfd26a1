// How a tensor is stored and spread over tiles: the order of elements inside
// each shard, the tiling, and the class of tile memory. Resolution against a
// concrete shape (padded_shape, resolve) is implemented with the resolved
// layout in mid/resolved/.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"
#include "zur-codegen/mid/resolved/resolved_layout.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Zur21Standard;

  // The padded dimensions, after the full validation of this layout against `shape`.
  std::expected<std::vector<std::uint32_t>, LayoutError> padded_shape(const graph::TensorShape& shape) const;

  // Every dimension's shard extents and tile stride for `shape`.
  std::expected<resolved::ResolvedLayout, LayoutError> resolve(const graph::TensorShape& shape) const;

  // Resolves, then lists every tile's shard extents in tile order.
  std::expected<std::vector<resolved::TileExtents>, LayoutError> shard_extents(const graph::TensorShape& shape) const;

  friend bool operator==(const Layout&, const Layout&) = default;
};

void write_debug(zur_common::DebugWriter& w, const Layout& layout);
void hash_append(Hasher& h, const Layout& layout);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::Layout> {
  std::size_t operator()(const zur_codegen::mid::layout::Layout& layout) const noexcept;
};
