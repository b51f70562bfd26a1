#include "zur-codegen/mid/layout/layout.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

std::expected<std::vector<resolved::TileExtents>, LayoutError> Layout::shard_extents(
    const graph::TensorShape& shape) const {
  auto resolved = resolve(shape);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return resolved->shard_extents();
}

void write_debug(zur_common::DebugWriter& w, const Layout& layout) {
  w.record("Layout")
      .field("order", layout.order)
      .field("tiling", layout.tiling)
      .field("memory_class", layout.memory_class)
      .finish();
}

void hash_append(Hasher& h, const Layout& layout) {
  hash_append(h, layout.order);
  hash_append(h, layout.tiling);
  hash_append(h, layout.memory_class);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::Layout>::operator()(
    const zur_codegen::mid::layout::Layout& layout) const noexcept {
  return zur_codegen::mid::layout::hash_of(layout);
}
